// Report files: what a report path may be and what is left of it
// afterwards, down to the calls that put the file on disk.
#include "platform/report_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "path_entry.h"
#include "platform/sandbox_directory.h"
#include "test_support.h"
#include "text/text.h"

namespace fs = std::filesystem;

// The calls that put a file on disk, seen as the library makes them: this
// test program is linked with --wrap for each (tests/CMakeLists.txt).

/// A flush of a file to disk, or a rename, with what the file held then.
struct DiskCall {
  std::string call;     ///< "fsync", "fdatasync" or "rename".
  std::string path;     ///< The file flushed, or the one renamed.
  std::string content;  ///< A flushed file's whole content at the flush.
  std::string to;       ///< Where a rename put it.
};

namespace {
// Guards both the pointer and the vector it leads to, so calls made on different threads are
// appended one at a time and a recorder cannot be taken away in the middle of an append.
std::mutex g_disk_calls_lock;
std::vector<DiskCall>* g_disk_calls = nullptr;  ///< Recorded only while set.

// Called before the real flush, so the content noted is what that flush is about to put on disk.
// The file's name comes from the descriptor's link under /proc/self/fd, since a flush is given no
// path.
void record_flush(const char* call, int fd) {
  std::lock_guard guard(g_disk_calls_lock);
  if (g_disk_calls == nullptr) return;
  DiskCall seen{call, {}, {}, {}};
  std::error_code error;
  // With an error code a failed lookup leaves the path empty instead of throwing out through the C
  // wrapper that called this.
  seen.path = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd), error).string();
  char buffer[65536];
  for (off_t at = 0;;) {
    // pread takes its own offset, so the position the library's next write depends on does not
    // move. For a 17-byte file the first round reads 17 bytes and the second, at offset 17, gets 0
    // and ends the loop. A descriptor not open for reading gives -1, which leaves the content
    // empty.
    const ssize_t got = ::pread(fd, buffer, sizeof buffer, at);
    if (got <= 0) break;
    seen.content.append(buffer, static_cast<std::size_t>(got));
    at += got;
  }
  g_disk_calls->push_back(std::move(seen));
}
}  // namespace

extern "C" {
// With --wrap=fsync the linker sends calls of fsync to __wrap_fsync and resolves __real_fsync to
// the C library's own function. It matches plain symbol names, so these declarations and the
// wrappers need C linkage.
int __real_fsync(int fd);
int __real_fdatasync(int fd);
int __real_rename(const char* from, const char* to);

int __wrap_fsync(int fd) {
  record_flush("fsync", fd);
  return __real_fsync(fd);
}
int __wrap_fdatasync(int fd) {
  record_flush("fdatasync", fd);
  return __real_fdatasync(fd);
}
int __wrap_rename(const char* from, const char* to) {
  {
    // The inner block releases the lock before the real rename runs. The call is noted whether or
    // not the rename then succeeds.
    std::lock_guard guard(g_disk_calls_lock);
    // The old name goes into `path`, the same field a flush fills, so a rename can be matched with
    // an earlier flush of the same file.
    if (g_disk_calls != nullptr) g_disk_calls->push_back({"rename", from, {}, to});
  }
  return __real_rename(from, to);
}
}

namespace {

/// Records the disk calls made while it lives.
struct DiskCallRecorder {
  // Kept in the order the calls were made, which the search for a flush ahead of the rename relies
  // on.
  std::vector<DiskCall> calls;
  // One recorder may live at a time: a second would take over the global pointer, and its end
  // would clear it, leaving the first recording nothing more.
  DiskCallRecorder() {
    std::lock_guard guard(g_disk_calls_lock);
    g_disk_calls = &calls;
  }
  // The global pointer holds the address of this object's own vector, so a copy would not be the
  // one recording. Declaring the copy operations also keeps the compiler from supplying moves.
  DiskCallRecorder(const DiskCallRecorder&) = delete;
  DiskCallRecorder& operator=(const DiskCallRecorder&) = delete;
  // This body runs before `calls` is destroyed, so no wrapper can append to a vector that is gone.
  ~DiskCallRecorder() {
    std::lock_guard guard(g_disk_calls_lock);
    g_disk_calls = nullptr;
  }
};

/// A report path made ready in a folder of its own, and where its text must land.
struct TargetCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  /// Makes the path in `dir` and returns it.
  std::function<fs::path(const fs::path& dir)> make;
  // What the inspection must answer for the path. For a link this is the kind of what it leads to,
  // so a link to a regular file counts as regular.
  ReportTargetKind kind;
  /// Where the report's text must be found afterwards, relative to `dir`.
  const char* lands_in;
  char kind_afterwards;  ///< What the path itself is afterwards (see Entry::kind).
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the type's own namespace.
// Without it a failure would show the case as raw bytes.
void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.name; }

class ReportTargetKinds : public testing::TestWithParam<TargetCase> {
 protected:
  // GoogleTest builds a new fixture for each case, so no case sees files another one made.
  Sandbox dir_ = make_sandbox();
};

// The path and the place of its text are checked apart. For link_to_a_file_elsewhere the path must
// still be a link, 'l', while real/report.xml holds the new text.
TEST_P(ReportTargetKinds, TakeTheWholeReportAndStayWhatTheyWere) {
  const TargetCase& c = GetParam();
  const fs::path path = c.make(dir_.path());
  const ReportTarget target = inspect_report_target(path);
  EXPECT_EQ(target.kind, c.kind);
  write_report(target, "the whole report\n", Interruption{});
  EXPECT_EQ(look_at(path).kind, c.kind_afterwards);
  EXPECT_EQ(read_whole_file(dir_.path() / c.lands_in), "the whole report\n");
  // The walk goes into subfolders because a leftover may lie beside the real file, such as in
  // real/, and not beside the link.
  for (const auto& entry : fs::recursive_directory_iterator(dir_.path()))
    EXPECT_FALSE(contains(entry.path().filename().string(), ".partial")) << entry.path();
}

// A crash or a power cut right after the rename must not leave an empty or
// half report where a whole one was: the file is on disk before its name is.
TEST_P(ReportTargetKinds, AreOnDiskBeforeTheyAreRenamedIntoPlace) {
  const TargetCase& c = GetParam();
  const fs::path path = c.make(dir_.path());
  const ReportTarget target = inspect_report_target(path);
  // Started after the path is set up and inspected, so that only calls made while writing and
  // committing are in the list.
  DiskCallRecorder recorder;
  {
    ReportFile file(target, Interruption{});
    // Written in two pieces so that a flush made after the first, holding just "the whole ",
    // cannot pass for a flush of the complete report.
    file.write("the whole ");
    file.write("report\n");
    file.commit();
  }
  // canonical needs an existing file, so this has to come after the commit. It also resolves
  // links, which lets real/report.xml and alias/report.xml compare equal.
  const fs::path lands = fs::canonical(dir_.path() / c.lands_in);
  const auto renamed = std::find_if(recorder.calls.begin(), recorder.calls.end(), [&](const DiskCall& call) {
    return call.call == "rename" && fs::weakly_canonical(call.to) == lands;
  });
  // This must be an ASSERT: the code below dereferences `renamed`, which is not allowed for the
  // end iterator.
  ASSERT_NE(renamed, recorder.calls.end()) << "no rename onto " << lands;
  // Searches only the calls ahead of the rename, so a flush made afterwards does not count. Either
  // fsync or fdatasync will do, provided it was of the renamed file and saw the full text.
  const bool flushed_first = std::any_of(recorder.calls.begin(), renamed, [&](const DiskCall& call) {
    // The renamed file's old name no longer exists by now, so canonical would throw;
    // weakly_canonical accepts a missing last part.
    return call.call != "rename" && fs::weakly_canonical(call.path) == fs::weakly_canonical(renamed->path) &&
           call.content == "the whole report\n";
  });
  EXPECT_TRUE(flushed_first) << "the whole of " << renamed->path << " was not flushed before its rename";
  EXPECT_EQ(read_whole_file(lands), "the whole report\n");
}

const TargetCase kTargetCases[] = {TargetCase{"absent", [](const fs::path& d) { return d / "report.xml"; },
                                              ReportTargetKind::absent, "report.xml", 'f'},
                                   TargetCase{"regular",
                                              [](const fs::path& d) {
                                                // The old text has 30 bytes and the new one 17, so
                                                // writing over it without truncating would leave 13
                                                // old bytes behind and fail the comparison.
                                                std::ofstream(d / "report.xml") << "an old and much longer report\n";
                                                return d / "report.xml";
                                              },
                                              ReportTargetKind::regular, "report.xml", 'f'},
                                   TargetCase{"link_to_a_file_elsewhere",
                                              [](const fs::path& d) {
                                                fs::create_directory(d / "real");
                                                std::ofstream(d / "real" / "report.xml") << "old\n";
                                                // A relative link is resolved from the folder that
                                                // holds it, so this one leads to real/report.xml
                                                // inside `d`.
                                                fs::create_symlink("real/report.xml", d / "report.xml");
                                                return d / "report.xml";
                                              },
                                              ReportTargetKind::regular, "real/report.xml", 'l'},
                                   TargetCase{"link_to_nothing_yet",
                                              [](const fs::path& d) {
                                                fs::create_directory(d / "real");
                                                // The link exists but its target does not, so the
                                                // kind is absent. The report must create
                                                // real/new.xml and leave the link in place.
                                                fs::create_symlink("real/new.xml", d / "report.xml");
                                                return d / "report.xml";
                                              },
                                              ReportTargetKind::absent, "real/new.xml", 'l'},
                                   TargetCase{"link_through_a_linked_folder",
                                              [](const fs::path& d) {
                                                fs::create_directory(d / "real");
                                                fs::create_directory_symlink("real", d / "alias");
                                                // Only the folder is reached through a link here;
                                                // the last part is an ordinary name, so the path
                                                // itself ends up as a file, 'f', and not as a link.
                                                return d / "alias" / "report.xml";
                                              },
                                              ReportTargetKind::absent, "real/report.xml", 'f'}};

INSTANTIATE_TEST_SUITE_P(ReportFile, ReportTargetKinds, testing::ValuesIn(kTargetCases),
                         [](const auto& info) { return std::string(info.param.name); });

/// A path that cannot take a report, and the reason given.
struct RefusalCase {
  const char* name;
  std::function<fs::path(const fs::path& dir)> make;
  // Looked for as a part of the error's text. Some of these are the system's own wording for an
  // error number, such as "Not a directory" for ENOTDIR.
  const char* reason;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class ReportTargetRefusals : public testing::TestWithParam<RefusalCase> {
 protected:
  Sandbox dir_ = make_sandbox();
};

TEST_P(ReportTargetRefusals, NameTheReasonAndTouchNothing) {
  const fs::path path = GetParam().make(dir_.path());
  const Entry before = look_at(path);
  try {
    // The refusal must come from the inspection alone, before any report file is opened.
    // ADD_FAILURE does not throw, so it cannot land in the handler below.
    inspect_report_target(path);
    ADD_FAILURE() << "accepted " << path;
  } catch (const ReportPathError& error) {
    EXPECT_TRUE(contains(error.what(), GetParam().reason)) << error.what();
  }
  // Compares the whole entry with the one taken after the set-up, so a refusal that replaced or
  // changed the path would show.
  EXPECT_EQ(look_at(path), before);
}

INSTANTIATE_TEST_SUITE_P(
    ReportFile, ReportTargetRefusals,
    testing::Values(RefusalCase{"link_to_a_directory",
                                [](const fs::path& d) {
                                  // "." is resolved from the link's own folder, so the link leads
                                  // back to the directory it lies in.
                                  fs::create_directory_symlink(".", d / "report.xml");
                                  return d / "report.xml";
                                },
                                "is a directory"},
                    RefusalCase{"file_as_folder",
                                [](const fs::path& d) {
                                  std::ofstream(d / "plain") << "x";
                                  return d / "plain" / "report.xml";
                                },
                                "Not a directory"},
                    RefusalCase{"link_loop",
                                [](const fs::path& d) {
                                  // The target "b" does not exist yet, which is fine, as making a
                                  // link does not check it. Once the next line adds b, following a
                                  // leads to b, back to a, and so on until the system gives up.
                                  fs::create_symlink("b", d / "a");
                                  fs::create_symlink("a", d / "b");
                                  return d / "a";
                                },
                                "Too many levels of symbolic links"},
                    RefusalCase{"socket",
                                [](const fs::path& d) {
                                  const fs::path path = d / "report.sock";
                                  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                                  sockaddr_un address{};
                                  address.sun_family = AF_UNIX;
                                  // string::copy adds no terminator. The address was zeroed and
                                  // the last byte is left out of the copy, so the path stays
                                  // null-terminated.
                                  path.string().copy(address.sun_path, sizeof address.sun_path - 1);
                                  // bind is what creates the socket's file, and closing the
                                  // descriptor does not remove it. EXPECT is used because ASSERT
                                  // returns without a value, which a lambda that returns a path
                                  // does not allow.
                                  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
                                  ::close(fd);
                                  return path;
                                },
                                "is not a regular file, a character device or a FIFO"}),
    [](const auto& info) { return std::string(info.param.name); });

/// A name for one of this program's open descriptors.
struct DescriptorName {
  const char* name;
  // Gets the open descriptor's number and spells a path that leads to it; `dir` serves the case
  // that needs a link on disk.
  std::function<fs::path(const fs::path& dir, int fd)> spell;
};

void PrintTo(const DescriptorName& c, std::ostream* os) { *os << c.name; }

class OpenDescriptorTargets : public testing::TestWithParam<DescriptorName> {
 protected:
  Sandbox dir_ = make_sandbox();
};

// A file handed to the program open (a shell's `3>>log`) is the opener's:
// the report goes through the descriptor, after what the file held.
TEST_P(OpenDescriptorTargets, AreWrittenInPlaceAfterWhatTheFileHeld) {
  const fs::path log = dir_.path() / "log";
  std::ofstream(log) << "earlier\n";
  struct stat before {};
  ASSERT_EQ(::stat(log.c_str(), &before), 0);
  // With O_APPEND each write goes to the end of the file, so the 17 bytes of the report follow the
  // 8 already there. The descriptor must stay open until the report is written, because the path
  // names it by number.
  Fd appending(::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  ASSERT_TRUE(appending);
  const ReportTarget target = inspect_report_target(GetParam().spell(dir_.path(), appending.get()));
  EXPECT_EQ(target.kind, ReportTargetKind::open_descriptor);
  write_report(target, "the whole report\n", Interruption{});
  EXPECT_EQ(read_whole_file(log), "earlier\nthe whole report\n");
  struct stat after {};
  ASSERT_EQ(::stat(log.c_str(), &after), 0);
  // Renaming a new file over the log would give the name another inode; the same inode shows that
  // the opener's file was written itself.
  EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced";
  for (const auto& entry : fs::recursive_directory_iterator(dir_.path()))
    EXPECT_FALSE(contains(entry.path().filename().string(), ".partial")) << entry.path();
}

INSTANTIATE_TEST_SUITE_P(
    ReportFile, OpenDescriptorTargets,
    testing::Values(
        DescriptorName{"dev_fd", [](const fs::path&, int fd) { return fs::path(fmt::format("/dev/fd/{}", fd)); }},
        DescriptorName{"proc_self_fd",
                       [](const fs::path&, int fd) { return fs::path(fmt::format("/proc/self/fd/{}", fd)); }},
        DescriptorName{"proc_thread_self_fd",
                       [](const fs::path&, int fd) { return fs::path(fmt::format("/proc/thread-self/fd/{}", fd)); }},
        DescriptorName{"link_to_dev_fd",
                       [](const fs::path& d, int fd) {
                         fs::create_symlink(fmt::format("/dev/fd/{}", fd), d / "report.xml");
                         return d / "report.xml";
                       }}),
    [](const auto& info) { return std::string(info.param.name); });

// The inspection has to look at how the descriptor was opened: the file's permissions would allow
// writing, but this descriptor does not.
TEST(ReportFile, DescriptorOpenForReadingOnlyIsRefused) {
  Sandbox dir = make_sandbox();
  const fs::path input = dir.path() / "input";
  std::ofstream(input) << "input\n";
  Fd reading(::open(input.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(reading);
  try {
    inspect_report_target(fmt::format("/dev/fd/{}", reading.get()));
    ADD_FAILURE() << "accepted a descriptor open for reading";
  } catch (const ReportPathError& error) {
    EXPECT_EQ(std::string(error.what()),
              fmt::format("names descriptor {}, which is not open for writing", reading.get()));
  }
  EXPECT_EQ(read_whole_file(input), "input\n");
}

TEST(ReportFile, DeviceIsWrittenInPlaceAndStaysADevice) {
  keep_devices_private();
  const Entry before = look_at("/dev/null");
  // Makes sure the path is a character device before anything is written to it.
  ASSERT_EQ(before.kind, 'c');
  const ReportTarget target = inspect_report_target("/dev/null");
  EXPECT_EQ(target.kind, ReportTargetKind::stream);
  write_report(target, std::string(1 << 20, 'x'), Interruption{});
  EXPECT_EQ(look_at("/dev/null"), before);
}

// On Linux every write to /dev/full fails with ENOSPC, so this shows that the system's error code
// reaches the caller.
TEST(ReportFile, FullDeviceFailsWithItsReason) {
  keep_devices_private();
  try {
    write_report(inspect_report_target("/dev/full"), "report", Interruption{});
    ADD_FAILURE() << "a write to /dev/full succeeded";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::no_space_on_device);
  }
}

TEST(ReportFile, FifoGetsTheReportWhileSomeoneReads) {
  Sandbox dir = make_sandbox();
  const fs::path fifo = dir.path() / "report.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string received;
  // A report larger than a pipe's buffer: the writer must wait for the reader.
  const std::string report(1 << 20, 'r');
  // Opening a FIFO for reading waits until someone opens it for writing, so the reader needs a
  // thread of its own. It sees the end of the data only once the writer has closed its side.
  std::thread reader([&] {
    Fd in(::open(fifo.c_str(), O_RDONLY | O_CLOEXEC));
    received = read_to_end(in);
  });
  write_report(inspect_report_target(fifo), report, Interruption{});
  // The join must come before `received` is read, since the other thread fills it.
  reader.join();
  EXPECT_EQ(received.size(), report.size());
  EXPECT_EQ(look_at(fifo).kind, 'p');
}

// Between the look at the start and the write at the end, a FIFO in a
// folder others write may become a link to a file of theirs choosing: that
// file is opened, never written.
TEST(ReportFile, StreamReplacedSinceItWasLookedAtIsNotWritten) {
  Sandbox dir = make_sandbox();
  const fs::path fifo = dir.path() / "report.fifo";
  const fs::path other = dir.path() / "other";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The order matters: the target is inspected while the path is still a FIFO, and the swap for a
  // link follows, so the write meets a different file from the one inspected.
  const ReportTarget target = inspect_report_target(fifo);
  std::ofstream(other) << "untouched\n";
  fs::remove(fifo);
  fs::create_symlink(other, fifo);
  try {
    write_report(target, "the whole report\n", Interruption{});
    ADD_FAILURE() << "written";
  } catch (const std::system_error& error) {
    EXPECT_TRUE(contains(error.what(), "was replaced by another file since it was looked at")) << error.what();
  }
  EXPECT_EQ(read_whole_file(other), "untouched\n");
}

TEST(ReportFile, FifoWithoutAReaderGivesWayToAnInterruption) {
  Sandbox dir = make_sandbox();
  const fs::path fifo = dir.path() / "report.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The reading end serves as the signal to stop: it becomes readable once a byte is written to
  // the other end.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  Fd interrupt_read(fds[0]);
  Fd interrupt_write(fds[1]);
  const ReportTarget target = inspect_report_target(fifo);
  std::thread interrupter([&] {
    // The delay gives the main thread time to be waiting on the FIFO already, so the interruption
    // has to end a wait in progress.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    write_all(interrupt_write, "!");
  });
  try {
    // Nobody opens the FIFO for reading, so the constructor itself must wait and then throw,
    // before any text is written.
    ReportFile file(target, Interruption::when_readable(interrupt_read));
    ADD_FAILURE() << "opened a FIFO nobody reads";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::operation_canceled);
  }
  interrupter.join();
  EXPECT_EQ(look_at(fifo).kind, 'p');
}

TEST(ReportFile, ReplacedFileKeepsItsPermissions) {
  Sandbox dir = make_sandbox();
  const fs::path path = dir.path() / "summary.json";
  std::ofstream(path) << "old";
  // Under a common umask of 022 a new file would get 0644, so 0600 can only survive if the old
  // file's mode is carried over.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  write_report(inspect_report_target(path), "new", Interruption{});
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  // The mask drops the file type bits, which st_mode holds as well.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST(ReportFile, SameFileByAnyName) {
  Sandbox dir = make_sandbox();
  const fs::path file = dir.path() / "a.json";
  std::ofstream(file) << "x";
  fs::create_symlink("a.json", dir.path() / "link.json");
  fs::create_hard_link(file, dir.path() / "hard.json");
  auto same = [](const fs::path& a, const fs::path& b) {
    return same_file(inspect_report_target(a), inspect_report_target(b));
  };
  EXPECT_TRUE(same(file, dir.path() / "link.json"));
  // A hard link is no symbolic link to resolve: both names belong to one inode, so comparing
  // resolved paths would not find them equal.
  EXPECT_TRUE(same(file, dir.path() / "hard.json"));
  // Neither path exists, so there is no inode to compare; the two must be matched by folder and
  // name, with the "." making no difference.
  EXPECT_TRUE(same(dir.path() / "new.json", dir.path() / "." / "new.json"));
  EXPECT_TRUE(same("/dev/null", "/dev/null"));
  EXPECT_FALSE(same(file, dir.path() / "new.json"));
  EXPECT_FALSE(same(dir.path() / "new.json", dir.path() / "other.json"));
  EXPECT_FALSE(same("/dev/null", "/dev/full"));
}

TEST(ReportFile, AnonymousFileLeavesNoName) {
  Sandbox dir = make_sandbox();
  const fs::path folder = dir.path() / "spool";
  fs::create_directory(folder);
  {
    Fd file = anonymous_file(folder);
    write_all(file, "spooled");
    // Checked while the descriptor is still open and holds data, so a file that is merely deleted
    // on closing would fail here.
    EXPECT_TRUE(fs::is_empty(folder));
  }
  EXPECT_TRUE(fs::is_empty(folder));
}

}  // namespace
