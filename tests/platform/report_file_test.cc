// Report files and the reporters' error policy: what a report path may be,
// what is left of it afterwards, and what a failing report does to a stress.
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
#include <pugixml.hpp>

#include "race_harness.h"
#include "report/reporter.h"
#include "stress/scheduler.h"
#include "report/summary_json.h"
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
std::mutex g_disk_calls_lock;
std::vector<DiskCall>* g_disk_calls = nullptr;  ///< Recorded only while set.

void record_flush(const char* call, int fd) {
  std::lock_guard guard(g_disk_calls_lock);
  if (g_disk_calls == nullptr) return;
  DiskCall seen{call, {}, {}, {}};
  std::error_code error;
  seen.path = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd), error).string();
  char buffer[65536];
  for (off_t at = 0;;) {
    const ssize_t got = ::pread(fd, buffer, sizeof buffer, at);
    if (got <= 0) break;
    seen.content.append(buffer, static_cast<std::size_t>(got));
    at += got;
  }
  g_disk_calls->push_back(std::move(seen));
}
}  // namespace

extern "C" {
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
    std::lock_guard guard(g_disk_calls_lock);
    if (g_disk_calls != nullptr) g_disk_calls->push_back({"rename", from, {}, to});
  }
  return __real_rename(from, to);
}
}

namespace {

/// Records the disk calls made while it lives.
struct DiskCallRecorder {
  std::vector<DiskCall> calls;
  DiskCallRecorder() {
    std::lock_guard guard(g_disk_calls_lock);
    g_disk_calls = &calls;
  }
  DiskCallRecorder(const DiskCallRecorder&) = delete;
  DiskCallRecorder& operator=(const DiskCallRecorder&) = delete;
  ~DiskCallRecorder() {
    std::lock_guard guard(g_disk_calls_lock);
    g_disk_calls = nullptr;
  }
};

/// What a path looked like: its kind, and for a link its target text.
struct Entry {
  char kind = '-';  ///< 'f' file, 'l' link, 'c' character device, 'p' FIFO, 'd' folder, '-' nothing.
  std::string link;
  dev_t device = 0;
  bool operator==(const Entry&) const = default;
};

Entry look_at(const fs::path& path) {
  struct stat status{};
  if (::lstat(path.c_str(), &status) == -1) return {};
  Entry entry;
  if (S_ISLNK(status.st_mode)) {
    entry.kind = 'l';
    entry.link = fs::read_symlink(path).string();
  } else if (S_ISREG(status.st_mode)) {
    entry.kind = 'f';
  } else if (S_ISCHR(status.st_mode)) {
    entry.kind = 'c';
    entry.device = status.st_rdev;
  } else if (S_ISFIFO(status.st_mode)) {
    entry.kind = 'p';
  } else if (S_ISDIR(status.st_mode)) {
    entry.kind = 'd';
  }
  return entry;
}

/// A report path made ready in a folder of its own, and where its text must land.
struct TargetCase {
  const char* name;
  /// Makes the path in `dir` and returns it.
  std::function<fs::path(const fs::path& dir)> make;
  ReportTargetKind kind;
  /// Where the report's text must be found afterwards, relative to `dir`.
  const char* lands_in;
  char kind_afterwards;  ///< What the path itself is afterwards (see Entry::kind).
};

void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.name; }

class ReportTargetKinds : public testing::TestWithParam<TargetCase> {
 protected:
  PrivateDir dir_;
};

TEST_P(ReportTargetKinds, TakeTheWholeReportAndStayWhatTheyWere) {
  const TargetCase& c = GetParam();
  const fs::path path = c.make(dir_.path());
  const ReportTarget target = inspect_report_target(path);
  EXPECT_EQ(target.kind, c.kind);
  write_report(target, "the whole report\n", -1);
  EXPECT_EQ(look_at(path).kind, c.kind_afterwards);
  EXPECT_EQ(read_whole_file(dir_.path() / c.lands_in), "the whole report\n");
  for (const auto& entry : fs::recursive_directory_iterator(dir_.path()))
    EXPECT_FALSE(contains(entry.path().filename().string(), ".partial")) << entry.path();
}

// A crash or a power cut right after the rename must not leave an empty or
// half report where a whole one was: the file is on disk before its name is.
TEST_P(ReportTargetKinds, AreOnDiskBeforeTheyAreRenamedIntoPlace) {
  const TargetCase& c = GetParam();
  const fs::path path = c.make(dir_.path());
  const ReportTarget target = inspect_report_target(path);
  DiskCallRecorder recorder;
  {
    ReportFile file(target, -1);
    file.write("the whole ");
    file.write("report\n");
    file.commit();
  }
  const fs::path lands = fs::canonical(dir_.path() / c.lands_in);
  const auto renamed = std::find_if(recorder.calls.begin(), recorder.calls.end(), [&](const DiskCall& call) {
    return call.call == "rename" && fs::weakly_canonical(call.to) == lands;
  });
  ASSERT_NE(renamed, recorder.calls.end()) << "no rename onto " << lands;
  const bool flushed_first = std::any_of(recorder.calls.begin(), renamed, [&](const DiskCall& call) {
    return call.call != "rename" && fs::weakly_canonical(call.path) == fs::weakly_canonical(renamed->path) &&
           call.content == "the whole report\n";
  });
  EXPECT_TRUE(flushed_first) << "the whole of " << renamed->path << " was not flushed before its rename";
  EXPECT_EQ(read_whole_file(lands), "the whole report\n");
}

const TargetCase kTargetCases[] = {
    TargetCase{"absent", [](const fs::path& d) { return d / "report.xml"; }, ReportTargetKind::absent,
               "report.xml", 'f'},
    TargetCase{"regular",
               [](const fs::path& d) {
                 std::ofstream(d / "report.xml") << "an old and much longer report\n";
                 return d / "report.xml";
               },
               ReportTargetKind::regular, "report.xml", 'f'},
    TargetCase{"link_to_a_file_elsewhere",
               [](const fs::path& d) {
                 fs::create_directory(d / "real");
                 std::ofstream(d / "real" / "report.xml") << "old\n";
                 fs::create_symlink("real/report.xml", d / "report.xml");
                 return d / "report.xml";
               },
               ReportTargetKind::regular, "real/report.xml", 'l'},
    TargetCase{"link_to_nothing_yet",
               [](const fs::path& d) {
                 fs::create_directory(d / "real");
                 fs::create_symlink("real/new.xml", d / "report.xml");
                 return d / "report.xml";
               },
               ReportTargetKind::absent, "real/new.xml", 'l'},
    TargetCase{"link_through_a_linked_folder",
               [](const fs::path& d) {
                 fs::create_directory(d / "real");
                 fs::create_directory_symlink("real", d / "alias");
                 return d / "alias" / "report.xml";
               },
               ReportTargetKind::absent, "real/report.xml", 'f'}};

INSTANTIATE_TEST_SUITE_P(ReportFile, ReportTargetKinds, testing::ValuesIn(kTargetCases),
                         [](const auto& info) { return std::string(info.param.name); });

/// A path that cannot take a report, and the reason given.
struct RefusalCase {
  const char* name;
  std::function<fs::path(const fs::path& dir)> make;
  const char* reason;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class ReportTargetRefusals : public testing::TestWithParam<RefusalCase> {
 protected:
  PrivateDir dir_;
};

TEST_P(ReportTargetRefusals, NameTheReasonAndTouchNothing) {
  const fs::path path = GetParam().make(dir_.path());
  const Entry before = look_at(path);
  try {
    inspect_report_target(path);
    ADD_FAILURE() << "accepted " << path;
  } catch (const ReportPathError& error) {
    EXPECT_TRUE(contains(error.what(), GetParam().reason)) << error.what();
  }
  EXPECT_EQ(look_at(path), before);
}

INSTANTIATE_TEST_SUITE_P(
    ReportFile, ReportTargetRefusals,
    testing::Values(
        RefusalCase{"directory", [](const fs::path& d) { return d; }, "is a directory"},
        RefusalCase{"link_to_a_directory",
                    [](const fs::path& d) {
                      fs::create_directory_symlink(".", d / "report.xml");
                      return d / "report.xml";
                    },
                    "is a directory"},
        RefusalCase{"missing_folder", [](const fs::path& d) { return d / "missing" / "report.xml"; },
                    "cannot be used: No such file or directory"},
        RefusalCase{"file_as_folder",
                    [](const fs::path& d) {
                      std::ofstream(d / "plain") << "x";
                      return d / "plain" / "report.xml";
                    },
                    "Not a directory"},
        RefusalCase{"link_loop",
                    [](const fs::path& d) {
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
                      path.string().copy(address.sun_path, sizeof address.sun_path - 1);
                      EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
                      ::close(fd);
                      return path;
                    },
                    "is not a regular file, a character device or a FIFO"},
        RefusalCase{"empty", [](const fs::path&) { return fs::path(); }, "an empty path"}),
    [](const auto& info) { return std::string(info.param.name); });

/// A name for one of this program's open descriptors.
struct DescriptorName {
  const char* name;
  std::function<fs::path(const fs::path& dir, int fd)> spell;
};

void PrintTo(const DescriptorName& c, std::ostream* os) { *os << c.name; }

class OpenDescriptorTargets : public testing::TestWithParam<DescriptorName> {
 protected:
  PrivateDir dir_;
};

// A file handed to the program open (a shell's `3>>log`) is the opener's:
// the report goes through the descriptor, after what the file held.
TEST_P(OpenDescriptorTargets, AreWrittenInPlaceAfterWhatTheFileHeld) {
  const fs::path log = dir_.path() / "log";
  std::ofstream(log) << "earlier\n";
  struct stat before{};
  ASSERT_EQ(::stat(log.c_str(), &before), 0);
  Fd appending(::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  ASSERT_TRUE(appending);
  const ReportTarget target = inspect_report_target(GetParam().spell(dir_.path(), appending.get()));
  EXPECT_EQ(target.kind, ReportTargetKind::open_descriptor);
  write_report(target, "the whole report\n", -1);
  EXPECT_EQ(read_whole_file(log), "earlier\nthe whole report\n");
  struct stat after{};
  ASSERT_EQ(::stat(log.c_str(), &after), 0);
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

TEST(ReportFile, DescriptorOpenForReadingOnlyIsRefused) {
  PrivateDir dir;
  const fs::path input = dir.path() / "input";
  std::ofstream(input) << "input\n";
  Fd reading(::open(input.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(reading);
  try {
    inspect_report_target(fmt::format("/dev/fd/{}", reading.get()));
    ADD_FAILURE() << "accepted a descriptor open for reading";
  } catch (const ReportPathError& error) {
    EXPECT_EQ(std::string(error.what()), fmt::format("names descriptor {}, which is not open for writing", reading.get()));
  }
  EXPECT_EQ(read_whole_file(input), "input\n");
}

TEST(ReportFile, DeviceIsWrittenInPlaceAndStaysADevice) {
  keep_devices_private();
  const Entry before = look_at("/dev/null");
  ASSERT_EQ(before.kind, 'c');
  const ReportTarget target = inspect_report_target("/dev/null");
  EXPECT_EQ(target.kind, ReportTargetKind::stream);
  write_report(target, std::string(1 << 20, 'x'), -1);
  EXPECT_EQ(look_at("/dev/null"), before);
}

TEST(ReportFile, FullDeviceFailsWithItsReason) {
  keep_devices_private();
  try {
    write_report(inspect_report_target("/dev/full"), "report", -1);
    ADD_FAILURE() << "a write to /dev/full succeeded";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::no_space_on_device);
  }
}

TEST(ReportFile, FifoGetsTheReportWhileSomeoneReads) {
  PrivateDir dir;
  const fs::path fifo = dir.path() / "report.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string received;
  // A report larger than a pipe's buffer: the writer must wait for the reader.
  const std::string report(1 << 20, 'r');
  std::thread reader([&] {
    Fd in(::open(fifo.c_str(), O_RDONLY | O_CLOEXEC));
    received = read_to_end(in);
  });
  write_report(inspect_report_target(fifo), report, -1);
  reader.join();
  EXPECT_EQ(received.size(), report.size());
  EXPECT_EQ(look_at(fifo).kind, 'p');
}

TEST(ReportFile, FifoWithoutAReaderGivesWayToAnInterruption) {
  PrivateDir dir;
  const fs::path fifo = dir.path() / "report.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  Fd interrupt_read(fds[0]);
  Fd interrupt_write(fds[1]);
  const ReportTarget target = inspect_report_target(fifo);
  std::thread interrupter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    write_all(interrupt_write, "!");
  });
  try {
    ReportFile file(target, interrupt_read.get());
    ADD_FAILURE() << "opened a FIFO nobody reads";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::operation_canceled);
  }
  interrupter.join();
  EXPECT_EQ(look_at(fifo).kind, 'p');
}

TEST(ReportFile, AbandonedReportLeavesTheTargetAsItWas) {
  PrivateDir dir;
  const fs::path folder = dir.path() / "out";
  fs::create_directory(folder);
  const fs::path path = folder / "summary.json";
  std::ofstream(path) << "old";
  {
    ReportFile file(inspect_report_target(path), -1);
    file.write("new and unfinished");
  }
  EXPECT_EQ(read_whole_file(path), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST(ReportFile, ReplacedFileKeepsItsPermissions) {
  PrivateDir dir;
  const fs::path path = dir.path() / "summary.json";
  std::ofstream(path) << "old";
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  write_report(inspect_report_target(path), "new", -1);
  struct stat status{};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST(ReportFile, SameFileByAnyName) {
  PrivateDir dir;
  const fs::path file = dir.path() / "a.json";
  std::ofstream(file) << "x";
  fs::create_symlink("a.json", dir.path() / "link.json");
  fs::create_hard_link(file, dir.path() / "hard.json");
  auto same = [](const fs::path& a, const fs::path& b) {
    return same_file(inspect_report_target(a), inspect_report_target(b));
  };
  EXPECT_TRUE(same(file, dir.path() / "link.json"));
  EXPECT_TRUE(same(file, dir.path() / "hard.json"));
  EXPECT_TRUE(same(dir.path() / "new.json", dir.path() / "." / "new.json"));
  EXPECT_TRUE(same("/dev/null", "/dev/null"));
  EXPECT_FALSE(same(file, dir.path() / "new.json"));
  EXPECT_FALSE(same(dir.path() / "new.json", dir.path() / "other.json"));
  EXPECT_FALSE(same("/dev/null", "/dev/full"));
}

TEST(ReportFile, AnonymousFileLeavesNoName) {
  PrivateDir dir;
  const fs::path folder = dir.path() / "spool";
  fs::create_directory(folder);
  {
    Fd file = anonymous_file(folder);
    write_all(file, "spooled");
    EXPECT_TRUE(fs::is_empty(folder));
  }
  EXPECT_TRUE(fs::is_empty(folder));
}

/// A report that records what it is told and throws where asked.
struct ScriptedReport : Reporter {
  std::vector<std::string>* calls;
  std::string name;
  std::uint64_t fail_at_run = ~std::uint64_t{0};

  ScriptedReport(std::vector<std::string>* seen, std::string label, std::uint64_t fail_at = ~std::uint64_t{0})
      : calls(seen), name(std::move(label)), fail_at_run(fail_at) {}

  void on_result(const RaceResult& result) override {
    if (result.run == fail_at_run) throw std::system_error(std::make_error_code(std::errc::io_error), "cannot write");
    calls->push_back(fmt::format("{} {}", name, result.run));
  }
  void on_finish(const StressEnd& end) override {
    calls->push_back(fmt::format("{} finish, errors: {}", name, end.report_errors));
  }
};

TEST(Reporters, FailingReportIsGivenUpAloneAndOnce) {
  std::vector<std::string> calls;
  Reporters reporters;
  reporters.add("--first a.xml", std::make_unique<ScriptedReport>(&calls, "first", 1));
  reporters.add("--second b.json", std::make_unique<ScriptedReport>(&calls, "second"));
  for (std::uint64_t run = 0; run < 3; ++run) {
    RaceResult result;
    result.run = run;
    reporters.result(result);
  }
  StressPlan plan;
  StressSummary summary;
  StressOutcome outcome;
  reporters.finish(StressEnd{plan, {}, summary, outcome, false, "", ""});
  const std::string error = "error: --first a.xml: cannot write: Input/output error\n";
  EXPECT_EQ(calls, (std::vector<std::string>{"first 0", "second 0", "second 1", "second 2",
                                             "second finish, errors: " + error}));
  EXPECT_TRUE(reporters.failed());
  EXPECT_EQ(reporters.errors(), error);
}

// ---- The reports of a whole stress, against the fake tool. ----

ProgramRun stress_with(const PrivateDir& dir, const std::string& mode, std::vector<std::string> args) {
  RaceLaunch launch;
  launch.mode = mode;
  launch.args = std::move(args);
  return run_race(launch, dir);
}

void expect_nothing_left(const ProgramRun& run) {
  EXPECT_TRUE(run.left_running.empty()) << run.left_running.front();
  EXPECT_TRUE(run.left_in_tmpdir.empty()) << run.left_in_tmpdir.front();
}

/// One report file on a full disk, the other beside it.
struct FullDiskCase {
  const char* name;
  const char* full_option;
  const char* other_option;
};

void PrintTo(const FullDiskCase& c, std::ostream* os) { *os << c.name; }

class ReportOnAFullDisk : public testing::TestWithParam<FullDiskCase> {};

TEST_P(ReportOnAFullDisk, IsGivenUpWhileTheStressAndTheOtherReportGoOn) {
  keep_devices_private();
  const FullDiskCase& c = GetParam();
  PrivateDir dir;
  const fs::path other = dir.path() / "other";
  ProgramRun run = stress_with(dir, "", {"--runs", "3", "-j", "3", c.full_option, "/dev/full", c.other_option, other.string()});
  EXPECT_EQ(run.exit_code, 101) << run.err;
  EXPECT_EQ(count_occurrences(run.err, "error: "), 1u) << run.err;
  EXPECT_TRUE(contains(run.err, fmt::format("error: {} /dev/full: ", c.full_option))) << run.err;
  EXPECT_TRUE(contains(run.err, "No space left on device")) << run.err;
  EXPECT_TRUE(contains(run.out, "\nresult: ok. 3 passed; 0 failed; 0 interrupted; ")) << excerpt(run.out);
  const std::string written = read_whole_file(other);
  if (std::string(c.other_option) == "--junit") {
    pugi::xml_document document;
    ASSERT_TRUE(document.load_string(written.c_str())) << written;
    EXPECT_EQ(document.child("testsuites").child("testsuite").attribute("tests").as_int(), 3);
    // JUnit is written last of the files: it names the report that failed.
    EXPECT_TRUE(contains(document.child("testsuites").child("testsuite").child_value("system-err"),
                         "error: --summary-json /dev/full: "));
  } else {
    EXPECT_EQ(nlohmann::json::parse(written)["runs_done"], 3) << written;
  }
  EXPECT_EQ(look_at("/dev/full").kind, 'c');
  expect_nothing_left(run);
}

INSTANTIATE_TEST_SUITE_P(Stress, ReportOnAFullDisk,
                         testing::Values(FullDiskCase{"junit", "--junit", "--summary-json"},
                                         FullDiskCase{"summary_json", "--summary-json", "--junit"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StressReports, DeviceAndLinkTargetsStayWhatTheyWere) {
  keep_devices_private();
  PrivateDir dir;
  fs::create_directory(dir.path() / "real");
  fs::create_symlink("real/summary.json", dir.path() / "summary.json");
  const Entry null_before = look_at("/dev/null");
  ProgramRun run = stress_with(dir, "", {"--runs", "2", "--junit", "/dev/null", "--summary-json",
                                         (dir.path() / "summary.json").string()});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(look_at("/dev/null"), null_before);
  EXPECT_EQ(look_at(dir.path() / "summary.json").kind, 'l');
  EXPECT_EQ(nlohmann::json::parse(read_whole_file(dir.path() / "real" / "summary.json"))["runs_done"], 2);
  expect_nothing_left(run);
}

/// Report options that must be refused before any tool runs.
struct PathRefusal {
  const char* name;
  std::vector<std::string> args;  ///< "DIR" stands for the test's folder.
  std::string line;               ///< The one line on stderr, "DIR" as above.
  std::string absent;             ///< A path, "DIR" as above, that must not exist afterwards.
};

void PrintTo(const PathRefusal& c, std::ostream* os) { *os << c.name; }

class StressPathRefusal : public testing::TestWithParam<PathRefusal> {};

TEST_P(StressPathRefusal, ComesBeforeAnyToolRuns) {
  PrivateDir dir;
  fs::create_directory(dir.path() / "sub");
  std::ofstream(dir.path() / "old.xml") << "old";
  fs::create_symlink("old.xml", dir.path() / "alias.xml");
  fs::create_directory_symlink("sub", dir.path() / "linked");
  auto place = [&](std::string text) {
    for (std::size_t at; (at = text.find("DIR")) != std::string::npos;) text.replace(at, 3, dir.path().string());
    return text;
  };
  std::vector<std::string> args;
  for (const std::string& arg : GetParam().args) args.push_back(place(arg));
  ProgramRun run = stress_with(dir, "", args);
  EXPECT_EQ(run.exit_code, 101);
  EXPECT_EQ(run.err, place(GetParam().line));
  EXPECT_TRUE(run.commands.empty()) << run.commands.front();
  EXPECT_EQ(read_whole_file(dir.path() / "old.xml"), "old");
  if (!GetParam().absent.empty()) {
    EXPECT_FALSE(fs::exists(place(GetParam().absent)));
  }
  expect_nothing_left(run);
}

INSTANTIATE_TEST_SUITE_P(
    Stress, StressPathRefusal,
    testing::Values(
        PathRefusal{"same_path_twice",
                    {"--runs", "2", "--junit", "DIR/r", "--summary-json", "DIR/r"},
                    "error: --junit DIR/r: the same file as --summary-json DIR/r\n", ""},
        PathRefusal{"same_file_through_a_link",
                    {"--runs", "2", "--junit", "DIR/old.xml", "--summary-json", "DIR/alias.xml"},
                    "error: --junit DIR/old.xml: the same file as --summary-json DIR/alias.xml\n", ""},
        PathRefusal{"directory", {"--runs", "2", "--junit", "DIR/sub"}, "error: --junit DIR/sub: is a directory\n", ""},
        PathRefusal{"missing_folder",
                    {"--runs", "2", "--summary-json", "DIR/none/s.json"},
                    "error: --summary-json DIR/none/s.json: its folder 'DIR/none' cannot be used: No such file or "
                    "directory\n",
                    ""},
        // A report where --artifacts makes its folder: the folder would take
        // the report's name, and the report, renamed onto it, be lost.
        PathRefusal{"report_is_the_artifacts_folder",
                    {"--runs", "2", "--record", "DIR/r", "--artifacts", "DIR/r"},
                    "error: --record DIR/r: the same path as --artifacts DIR/r\n",
                    "DIR/r"},
        PathRefusal{"report_is_the_artifacts_folder_by_another_name",
                    {"--runs", "2", "--html", "DIR/h", "--artifacts", "DIR/h/."},
                    "error: --html DIR/h: the same path as --artifacts DIR/h/.\n",
                    "DIR/h"},
        PathRefusal{"report_inside_the_artifacts_folder",
                    {"--runs", "2", "--html", "DIR/sub/page.html", "--artifacts", "DIR/sub"},
                    "error: --html DIR/sub/page.html: inside the --artifacts folder DIR/sub\n",
                    "DIR/sub/page.html"},
        PathRefusal{"report_inside_the_artifacts_folder_through_a_link",
                    {"--runs", "2", "--summary-json", "DIR/linked/s.json", "--artifacts", "DIR/sub"},
                    "error: --summary-json DIR/linked/s.json: inside the --artifacts folder DIR/sub\n",
                    "DIR/sub/s.json"},
        PathRefusal{"artifacts_folder_inside_a_report",
                    {"--runs", "2", "--record", "DIR/r", "--artifacts", "DIR/r/runs"},
                    "error: --record DIR/r: the --artifacts folder DIR/r/runs would be inside it\n",
                    "DIR/r"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StressReports, HugeToolStderrGivesBoundedMessages) {
  PrivateDir dir;
  const fs::path junit = dir.path() / "report.xml";
  ProgramRun run = stress_with(dir, "send_stderr_flood", {"--runs", "1", "--junit", junit.string()});
  EXPECT_EQ(run.exit_code, 101);
  // The console's line for the run is one short line.
  const std::size_t at = run.out.find("\nrun-0000 error: ");
  ASSERT_NE(at, std::string::npos) << excerpt(run.out);
  const std::size_t end = run.out.find('\n', at + 1);
  EXPECT_LE(end - at - 1, 300u);
  EXPECT_LT(run.out.size(), 200'000u);
  // JUnit keeps both ends of it and says how much is left out, and a parser
  // with its default limits reads it.
  pugi::xml_document document;
  ASSERT_TRUE(document.load_file(junit.c_str()));
  const std::string body = document.child("testsuites").child("testsuite").child("testcase").child("error").child_value();
  EXPECT_TRUE(contains(body, "send must exit 0; stderr: flood begins fff")) << excerpt(body);
  EXPECT_TRUE(contains(body, " bytes left out)")) << excerpt(body);
  EXPECT_LT(fs::file_size(junit), 200'000u);
  expect_nothing_left(run);
}

TEST(StressReports, ShortHelpIsHelp) {
  PrivateDir dir;
  ProgramRun run = stress_with(dir, "", {"-h"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_TRUE(contains(run.out, "usage: ")) << run.out;
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(run.commands.empty());
}

/// A tmpfs of its own at `dir`, its data blocks filled so that every write
/// fails with ENOSPC while new empty files can still be made; unmounted when
/// released. Only where the test may mount (as root).
struct FullTmpfs {
  fs::path dir;
  bool mounted = false;

  explicit FullTmpfs(fs::path where) : dir(std::move(where)) {
    fs::create_directory(dir);
    mounted = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=256k,mode=0755") == 0;
    if (!mounted) return;
    Fd filler(::open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    const std::string block(4096, 'f');
    while (::write(filler.get(), block.data(), block.size()) > 0) {
    }
  }
  FullTmpfs(const FullTmpfs&) = delete;
  FullTmpfs& operator=(const FullTmpfs&) = delete;
  ~FullTmpfs() {
    if (mounted) ::umount2(dir.c_str(), MNT_DETACH);
  }
};

TEST(StressReports, FullDiskGivesUpTheReportsOnItAndKeepsTheRest) {
  PrivateDir dir;
  FullTmpfs full(dir.path() / "full");
  if (!full.mounted) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::generic_category().message(errno);
  const fs::path summary = dir.path() / "summary.json";
  // Every run fails, so that each has artifacts to write.
  ProgramRun run = stress_with(dir, "neither",
                               {"--runs", "2", "-j", "2", "--junit", (full.dir / "report.xml").string(), "--artifacts",
                                (full.dir / "artifacts").string(), "--summary-json", summary.string()});
  EXPECT_EQ(run.exit_code, 101) << run.err;
  EXPECT_EQ(count_occurrences(run.err, "error: "), 2u) << run.err;
  EXPECT_TRUE(contains(run.err, fmt::format("error: --junit {}: ", (full.dir / "report.xml").string()))) << run.err;
  EXPECT_TRUE(contains(run.err, fmt::format("error: --artifacts {}: ", (full.dir / "artifacts").string()))) << run.err;
  EXPECT_EQ(count_occurrences(run.err, "No space left on device"), 2u) << run.err;
  EXPECT_EQ(nlohmann::json::parse(read_whole_file(summary))["runs_done"], 2);
  EXPECT_TRUE(contains(run.out, "\nresult: FAILED. 0 passed; 2 failed; ")) << excerpt(run.out);
  // Nothing half-written stays on the full disk: the report is absent, not partial.
  for (const auto& entry : fs::directory_iterator(full.dir))
    EXPECT_TRUE(entry.path().filename() == "filler" || entry.path().filename() == "artifacts") << entry.path();
  expect_nothing_left(run);
}

/// A summary of shard `index` of `total` in which every run passed.
StressSummary passed_shard(std::uint64_t index, std::uint64_t total) {
  StressSummary summary;
  summary.program_version = "1";
  summary.tool = "/opt/zarn";
  summary.shard_index = index;
  summary.shard_total = total;
  summary.runs_requested = 4;
  summary.counts[RaceClass::stream] = 2;
  summary.delay_buckets[std::nullopt][RaceClass::stream] = 2;
  return summary;
}

/// --merge's page aimed at one of its own inputs, by some name.
struct MergeCollision {
  const char* name;
  /// The --html path for inputs `first` and `second`, made in `dir` when needed.
  std::function<fs::path(const fs::path& dir, const fs::path& first, const fs::path& second)> page;
  bool first;  ///< Whether it names the first input, else the second.
};

void PrintTo(const MergeCollision& c, std::ostream* os) { *os << c.name; }

class MergePageOnAnInput : public testing::TestWithParam<MergeCollision> {};

TEST_P(MergePageOnAnInput, IsRefusedBeforeAnythingIsWritten) {
  PrivateDir dir;
  const fs::path first = dir.path() / "s0.json";
  const fs::path second = dir.path() / "s1.json";
  std::ofstream(first) << to_json(passed_shard(0, 2)).dump();
  std::ofstream(second) << to_json(passed_shard(1, 2)).dump();
  const std::string first_before = read_whole_file(first);
  const std::string second_before = read_whole_file(second);
  const fs::path page = GetParam().page(dir.path(), first, second);
  ProgramRun run = stress_with(dir, "", {"--merge", first.string(), second.string(), "--html", page.string()});
  EXPECT_EQ(run.exit_code, 101);
  EXPECT_EQ(run.err, fmt::format("error: --html {}: the same file as --merge {}\n", page.string(),
                                 (GetParam().first ? first : second).string()));
  EXPECT_EQ(run.out, "");  // Not even the merged summary: nothing is written.
  EXPECT_EQ(read_whole_file(first), first_before);
  EXPECT_EQ(read_whole_file(second), second_before);
  EXPECT_TRUE(run.commands.empty());
  expect_nothing_left(run);
}

INSTANTIATE_TEST_SUITE_P(
    Merge, MergePageOnAnInput,
    testing::Values(MergeCollision{"first_input", [](const fs::path&, const fs::path& a, const fs::path&) { return a; },
                                   true},
                    MergeCollision{"second_input_through_a_link",
                                   [](const fs::path& d, const fs::path&, const fs::path& b) {
                                     fs::create_symlink(b.filename(), d / "page.html");
                                     return d / "page.html";
                                   },
                                   false},
                    MergeCollision{"first_input_by_a_longer_name",
                                   [](const fs::path&, const fs::path& a, const fs::path&) {
                                     return a.parent_path() / "." / a.filename();
                                   },
                                   true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Reports aimed at the program's own stdout. ----

/// Where stdout goes, and how the report names it.
struct StdoutCase {
  const char* name;
  bool appended_file;  ///< stdout is a file opened with `>>`, holding earlier text; else a pipe.
  const char* path;    ///< The --record path; "LOG" is that file's own path.
};

void PrintTo(const StdoutCase& c, std::ostream* os) { *os << c.name; }

class RecordOnStdout : public testing::TestWithParam<StdoutCase> {};

/// The lines of `text`, each parsed as JSON; a line that does not parse fails the test.
std::vector<nlohmann::json> json_lines(const std::string& text) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << "not a JSON line: " << excerpt(line, 300);
    lines.push_back(std::move(parsed));
  }
  return lines;
}

TEST_P(RecordOnStdout, TakesStdoutWhileTheConsoleGoesToStderr) {
  const StdoutCase& c = GetParam();
  PrivateDir dir;
  const fs::path log = dir.path() / "log";
  RaceLaunch launch;
  std::string path = c.path;
  if (path == "LOG") path = log.string();
  launch.args = {"--runs", "2", "-j", "2", "--record", path};
  struct stat before{};
  if (c.appended_file) {
    std::ofstream(log) << "earlier\n";
    ASSERT_EQ(::stat(log.c_str(), &before), 0);
    // As a shell user writes it: stream_hook_race ... >>log
    launch.wrapper = {"/bin/sh", "-c", "exec \"$@\" >>\"$0\"", log.string()};
  }
  ProgramRun run = run_race(launch, dir);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  std::string records = run.out;
  if (c.appended_file) {
    EXPECT_EQ(run.out, "");
    const std::string written = read_whole_file(log);
    ASSERT_TRUE(written.starts_with("earlier\n")) << excerpt(written);
    records = written.substr(std::string("earlier\n").size());
    struct stat after{};
    ASSERT_EQ(::stat(log.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced";
  }
  const std::vector<nlohmann::json> lines = json_lines(records);
  ASSERT_EQ(lines.size(), 2u) << excerpt(records);
  std::set<std::uint64_t> runs;
  for (const nlohmann::json& line : lines) runs.insert(line.value("run", std::uint64_t{99}));
  EXPECT_EQ(runs, (std::set<std::uint64_t>{0, 1}));
  EXPECT_TRUE(contains(run.err, "running 2 runs on 2 jobs\n")) << excerpt(run.err);
  EXPECT_TRUE(contains(run.err, "\nresult: ok. 2 passed; 0 failed; 0 interrupted; ")) << excerpt(run.err);
  expect_nothing_left(run);
}

INSTANTIATE_TEST_SUITE_P(
    Stress, RecordOnStdout,
    testing::Values(StdoutCase{"appended_file_as_dev_stdout", true, "/dev/stdout"},
                    StdoutCase{"appended_file_as_dev_fd_1", true, "/dev/fd/1"},
                    StdoutCase{"appended_file_as_proc_self_fd_1", true, "/proc/self/fd/1"},
                    StdoutCase{"appended_file_by_its_own_name", true, "LOG"},
                    StdoutCase{"pipe_as_dev_stdout", false, "/dev/stdout"},
                    StdoutCase{"pipe_as_proc_self_fd_1", false, "/proc/self/fd/1"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A FIFO whose reader stopped reading, after Ctrl-C. ----

TEST(StressReports, StalledFifoReaderHoldsAnInterruptedStressForSecondsOnly) {
  PrivateDir dir;
  const fs::path fifo = dir.path() / "record.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A reader that never reads, and a pipe already full: the first line the
  // program writes waits.
  Fd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  Fd filler(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader && filler);
  ::fcntl(filler.get(), F_SETPIPE_SZ, 4096);
  const std::string block(4096, '.');
  while (::write(filler.get(), block.data(), block.size()) > 0) {
  }
  RaceLaunch launch;
  launch.args = {"--runs", "1000", "-j", "2", "--record", fifo.string()};
  std::optional<std::chrono::steady_clock::time_point> interrupted_at;
  launch.while_running = [&](pid_t pid, const std::function<bool()>& exited) {
    // Ctrl-C once the program has the FIFO open, generously bounded.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const fs::path fds = fmt::format("/proc/{}/fd", pid);
    auto holds_fifo = [&] {
      std::error_code error;
      // Not before exec: until then the child holds copies of our own ends.
      if (fs::read_symlink(fmt::format("/proc/{}/exe", pid), error) != fs::path(RACE_PROGRAM_FAKE)) return false;
      for (const auto& entry : fs::directory_iterator(fds, error)) {
        std::error_code ignored;
        if (fs::read_symlink(entry.path(), ignored) == fifo) return true;
      }
      return false;
    };
    while (!exited() && !holds_fifo() && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (exited()) return;
    ::kill(pid, SIGINT);
    interrupted_at = std::chrono::steady_clock::now();
  };
  ProgramRun run = run_race(launch, dir);
  ASSERT_TRUE(interrupted_at.has_value()) << excerpt(run.err);
  const auto held = std::chrono::steady_clock::now() - *interrupted_at;
  EXPECT_EQ(run.signal, SIGINT) << run.err;
  // The bound without an interruption is 60 s; with one, 5 s and the runs' ending.
  EXPECT_LT(held, std::chrono::seconds(30));
  EXPECT_TRUE(contains(run.err, fmt::format("error: --record {}: nothing was read for 5 s", fifo.string())))
      << excerpt(run.err);
  EXPECT_TRUE(contains(run.out, "\nresult: interrupted. ")) << excerpt(run.out);
  expect_nothing_left(run);
}

// ---- JUnit's test cases while a tool fills the temporary directory's disk. ----

TEST(StressReports, JunitSurvivesAToolThatFillsTheTemporaryDisk) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's runtime keeps a file of its own in TMPDIR, which this test fills";
#endif
  PrivateDir dir;
  // The temporary directory on a small disk of its own, which the tool fills
  // from outside that directory, so that only the disk is shared.
  const fs::path disk = dir.path() / "disk";
  fs::create_directory(disk);
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::generic_category().message(errno);
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};
  fs::create_directory(disk / "tmp");
  const fs::path junit = dir.path() / "report.xml";
  RaceLaunch launch;
  // The send fills the disk, then fails with a long stderr: the run's test
  // case holds 64 KiB of it, more than removing the run's sandbox frees.
  launch.mode = "fill_disk,send_stderr_flood";
  launch.args = {"--runs", "1", "--junit", junit.string()};
  launch.env = {{"TMPDIR", (disk / "tmp").string()}, {"FAKE_ZARN_FILL", (disk / "filler").string()}};
  ProgramRun run = run_race(launch, dir);
  EXPECT_GT(fs::file_size(disk / "filler"), 512u * 1024);
  EXPECT_EQ(run.exit_code, 101) << run.err;
  EXPECT_EQ(run.err, "");  // No report was given up.
  pugi::xml_document document;
  ASSERT_TRUE(document.load_file(junit.c_str())) << excerpt(read_whole_file(junit));
  const pugi::xml_node suite = document.child("testsuites").child("testsuite");
  EXPECT_EQ(suite.attribute("tests").as_int(), 1);
  EXPECT_TRUE(contains(suite.child("testcase").child("error").child_value(), "send must exit 0; stderr: flood begins"));
  EXPECT_TRUE(fs::is_empty(disk / "tmp"));
  expect_nothing_left(run);
}

}  // namespace
