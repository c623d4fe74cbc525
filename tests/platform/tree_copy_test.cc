// The copy of a tool's state and the artifacts folder against what a tool,
// or an earlier stress, may leave there, where it takes POSIX: FIFOs, odd
// link targets, trees deeper than a path can name, sizes past the default
// bounds, any mode, and links planted in a reused artifacts folder. What
// every platform shares is in tree_copy_portable_test.cc.
#include "platform/tree_copy.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tree_listing.h"

#include "report/artifacts.h"
#include "race_harness.h"
#include "report/run_report.h"
#include "race/sandbox.h"
#include "race/tool_state.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

/// A fresh directory, removed at the end with everything below it however
/// deep and whatever its modes: by chmod and rm, which walk by descriptor.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (temporary_directory() / "tree_copy_test.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    run_to_end(captured_command("/bin/chmod", {"-R", "u+rwx", path.string()}));
    run_to_end(captured_command("/bin/rm", {"-rf", path.string()}));
  }
};

Fd open_dir(const fs::path& path) {
  Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) throw std::system_error(errno, std::generic_category(), path.string());
  return dir;
}

void write_file(const fs::path& path, const std::string& text) {
  Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!file) throw std::system_error(errno, std::generic_category(), path.string());
  write_all(file, text);
}

using tree_listing::at;
using tree_listing::copied_into;
using tree_listing::listing;

/// A tool's home with a `.qmr` to copy, a directory outside it holding a
/// secret, and a run's folder to copy into.
struct CopyScene {
  TempDir dir;
  fs::path home = dir.path / "home";
  fs::path qmr = home / ".qmr";
  fs::path outside = dir.path / "outside";
  fs::path run = dir.path / "artifacts" / "run-0001";
  CopyScene() {
    fs::create_directories(home);
    fs::create_directories(outside / "inner");
    fs::create_directories(run);
    write_file(outside / "secret", "not to be copied");
    write_file(outside / "inner" / "more", "nor this");
  }
  CopyOutcome copy(const CopyLimits& limits = {}) {
    Fd from = open_dir(home);
    Fd to = open_dir(run);
    return copy_tree_at(from, ".qmr", to, "qmr", limits);
  }
};

TEST(CopyTree, KeepsLinksAsTheirTargetTextNeverAsLinksAndNeverOpensWhatCouldBlock) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& qmr, const fs::path& outside)> build;
    std::set<std::string> expected;  ///< The copy's listing, "@" for the outside directory.
    std::uint64_t skipped = 0;
  };
  std::vector<Case> cases = {
      {"a link whose target holds a line feed",
       [](const fs::path& qmr, const fs::path&) {
         fs::create_directories(qmr);
         fs::create_symlink("two\nlines", qmr / "odd");
       },
       {"dir qmr", "file qmr/odd.link = two\nlines"}},
      {"a FIFO inside is left unopened",
       [](const fs::path& qmr, const fs::path&) {
         fs::create_directories(qmr);
         write_file(qmr / "state", "kept");
         ASSERT_EQ(::mkfifo((qmr / "fifo").c_str(), 0644), 0);
       },
       {"dir qmr", "file qmr/state = kept"},
       1},
      {"the root is a FIFO",
       [](const fs::path& qmr, const fs::path&) { ASSERT_EQ(::mkfifo(qmr.c_str(), 0644), 0); },
       {},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CopyScene scene;
    c.build(scene.qmr, scene.outside);
    std::set<std::string> outside_before = listing(scene.outside);
    CopyOutcome outcome = scene.copy();
    // A live link would show as "link ...": none may be there.
    EXPECT_EQ(copied_into(scene.run), at(scene.outside, c.expected));
    EXPECT_EQ(outcome.skipped, c.skipped);
    EXPECT_EQ(outcome.failed, 0u);
    EXPECT_EQ(copy_cut_note(outcome, CopyLimits{}), "");
    EXPECT_EQ(listing(scene.outside), outside_before);
  }
}

TEST(KeepToolState, LeavesANoteWhenTheDefaultBoundsCutTheCopy) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& qmr)> build;
    std::string note;  ///< What the note says; empty: no note.
    std::function<void(const fs::path& copy)> check;
  };
  std::vector<Case> cases = {
      {"a file past 16 MiB",
       [](const fs::path& qmr) {
         fs::create_directories(qmr);
         write_file(qmr / "big", "");
         fs::resize_file(qmr / "big", (std::uintmax_t{16} << 20) + 1);
       },
       "- 1 file was cut at 16 MiB\n",
       [](const fs::path& copy) { EXPECT_EQ(fs::file_size(copy / "big"), std::uintmax_t{16} << 20); }},
      {"more than 10000 entries",
       [](const fs::path& qmr) {
         fs::create_directories(qmr);
         Fd dir = open_dir(qmr);
         for (int i = 0; i < 10001; ++i)
           Fd(::openat(dir.get(), std::to_string(i).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
       },
       "- it stopped at 10000 entries: the rest of the tree was not copied\n",
       [](const fs::path& copy) {
         std::size_t files = 0;
         for (const auto& entry : fs::directory_iterator(copy)) files += entry.is_regular_file();
         EXPECT_EQ(files, 9999u);  // the root is an entry too
       }},
      {"a small tree",
       [](const fs::path& qmr) {
         fs::create_directories(qmr / "zarnery");
         write_file(qmr / "pending", "body");
       },
       "", [](const fs::path& copy) { EXPECT_EQ(read_whole_file(copy / "pending"), "body"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CopyScene scene;
    c.build(scene.qmr);
    keep_tool_state(scene.home, scene.run);
    c.check(scene.run / "qmr");
    fs::path note = scene.run / kToolStateCutNote;
    if (c.note.empty()) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(note)));
    } else {
      EXPECT_TRUE(contains(read_whole_file(note), c.note)) << read_whole_file(note);
    }
  }
}

TEST(CopyTree, GivesNothingMorePermissionThanItsSource) {
  mode_t saved_umask = ::umask(022);
  struct Case {
    mode_t source;
    bool directory;
    mode_t expected;
  };
  for (const Case& c : std::vector<Case>{
           {0600, false, 0600},
           {0644, false, 0644},
           {0400, false, 0400},
           {0666, false, 0644},  // files are made under the umask
           {04755, false, 0755},
           {02755, false, 0755},
           {0700, true, 0700},
           {0500, true, 0500},  // filled before it takes its mode
           {0555, true, 0555},
           {0750, true, 0750},
           {01777, true, 0777},
           {02775, true, 0775},
       }) {
    SCOPED_TRACE(testing::Message() << std::oct << c.source << (c.directory ? " directory" : " file"));
    CopyScene scene;
    fs::create_directories(scene.qmr);
    fs::path source = scene.qmr / "entry";
    if (c.directory) {
      fs::create_directories(source);
      write_file(source / "inside", "kept");
    } else {
      write_file(source, "kept");
    }
    ASSERT_EQ(::chmod(source.c_str(), c.source), 0);
    CopyOutcome outcome = scene.copy();
    EXPECT_EQ(outcome.failed, 0u);
    struct stat copy {};
    ASSERT_EQ(::lstat((scene.run / "qmr" / "entry").c_str(), &copy), 0);
    EXPECT_EQ(copy.st_mode & 07777, c.expected);
    EXPECT_EQ(copy.st_mode & 07777 & ~c.source, 0u) << "more than the source";
    if (c.directory) {
      EXPECT_EQ(read_whole_file(scene.run / "qmr" / "entry" / "inside"), "kept");
    }
  }
  ::umask(saved_umask);
}

std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

TEST(CopyTree, WalksATreeDeeperThanAPathCanName) {
  // ".qmr/d/d/...": 4205 characters, past PATH_MAX. No deeper: removing a
  // directory is slow on some file systems, and the test removes two trees.
  constexpr int kDepth = 2100;
  CopyScene scene;
  fs::create_directories(scene.qmr);
  {
    Fd dir = open_dir(scene.qmr);
    for (int level = 0; level < kDepth; ++level) {
      ASSERT_EQ(::mkdirat(dir.get(), "d", 0755), 0);
      dir = Fd(::openat(dir.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_TRUE(dir);
    }
    Fd file(::openat(dir.get(), "deepest", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    write_all(file, "bottom");
  }
  std::size_t descriptors_before = open_descriptors();
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  CopyOutcome outcome = scene.copy();
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);

  EXPECT_EQ(outcome.failed, 0u);
  EXPECT_EQ(outcome.entries, kDepth + 2u);
  EXPECT_EQ(copy_cut_note(outcome, CopyLimits{}), "");
  EXPECT_EQ(open_descriptors(), descriptors_before);
  // Paths rebuilt at every level would take hundreds of MiB here; the
  // sanitizers' runtimes keep freed memory for a while and add shadow.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr long kPeakGrowthKib = 128 * 1024;
#else
  constexpr long kPeakGrowthKib = 16 * 1024;
#endif
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, kPeakGrowthKib) << "KiB more at the peak";

  Fd dir = open_dir(scene.run / "qmr");
  for (int level = 0; level < kDepth; ++level) {
    dir = Fd(::openat(dir.get(), "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    ASSERT_TRUE(dir) << "level " << level;
  }
  Fd file(::openat(dir.get(), "deepest", O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  ASSERT_TRUE(file);
  EXPECT_EQ(read_to_end(file), "bottom");

  // A run's folder holding it is emptied as well.
  Fd artifacts = open_dir(scene.run.parent_path());
  Fd emptied = open_folder_at(artifacts, "run-0001", Existing::empty);
  EXPECT_TRUE(fs::is_empty(scene.run));
}

/// Whether the string at `address` in the stopped tracee `pid` is "..".
bool names_parent(pid_t pid, std::uint64_t address) {
  errno = 0;
  long word = ::ptrace(PTRACE_PEEKDATA, pid, address, nullptr);
  if (errno != 0) return false;
  char bytes[sizeof word];
  std::memcpy(bytes, &word, sizeof word);
  return bytes[0] == '.' && bytes[1] == '.' && bytes[2] == '\0';
}

// The copy leaves a finished directory through "..", and checks it comes
// back to the directory it entered from. Here the directory being copied is
// moved out of the tree, next to other files, at the very moment the copy
// first steps up (the copy runs traced and is held at that call): the rest
// of the tree is given up, and nothing from where ".." now leads is copied.
TEST(CopyTree, StepsUpOnlyIntoTheDirectoryItCameFrom) {
  CopyScene scene;
  fs::create_directories(scene.qmr / "a" / "b");
  write_file(scene.qmr / "a" / "b" / "inside", "kept");
  write_file(scene.qmr / "a" / "later", "the tree's");
  // What a walk that trusted ".." would take for a/later.
  write_file(scene.outside / "later", "not to be copied");
  pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == -1) ::_exit(200);
    ::raise(SIGSTOP);
    CopyOutcome outcome = scene.copy();
    ::_exit(static_cast<int>(std::min<std::uint64_t>(outcome.failed, 100)));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 200) GTEST_SKIP() << "no ptrace here";
  ASSERT_TRUE(WIFSTOPPED(status));
  ASSERT_EQ(::ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL), 0);
  bool moved = false;
  for (;;) {
    ASSERT_EQ(::ptrace(PTRACE_SYSCALL, child, nullptr, nullptr), 0);
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    if (moved || !WIFSTOPPED(status) || WSTOPSIG(status) != (SIGTRAP | 0x80)) continue;
    __ptrace_syscall_info info{};
    if (::ptrace(PTRACE_GET_SYSCALL_INFO, child, sizeof info, &info) <= 0) continue;
    if (info.op == PTRACE_SYSCALL_INFO_ENTRY && info.entry.nr == SYS_openat &&
        names_parent(child, info.entry.args[1])) {
      fs::rename(scene.qmr / "a" / "b", scene.outside / "b");
      moved = true;
    }
  }
  ASSERT_TRUE(moved) << "the copy never stepped up through \"..\"";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << "entries that could not be copied";
  EXPECT_EQ(copied_into(scene.run),
            (std::set<std::string>{"dir qmr", "dir qmr/a", "dir qmr/a/b", "file qmr/a/b/inside = kept"}));
}

/// A reused artifacts folder: what an earlier stress (or someone) left in
/// it must not turn any write of this one outside it.
TEST(Artifacts, NothingLeftInAReusedFolderRedirectsAWrite) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& run, const fs::path& outside)> plant;
  };
  std::vector<Case> cases = {
      {"the run's folder is a link to a directory outside",
       [](const fs::path& run, const fs::path& outside) { fs::create_directory_symlink(outside, run); }},
      {"the run's folder is a dangling link",
       [](const fs::path& run, const fs::path& outside) { fs::create_directory_symlink(outside / "new", run); }},
      {"the run's folder is a file", [](const fs::path& run, const fs::path&) { write_file(run, "stale"); }},
      {"report.txt links to a file outside",
       [](const fs::path& run, const fs::path& outside) {
         fs::create_directories(run);
         fs::create_symlink(outside / "secret", run / "report.txt");
       }},
      {"every file's name links outside, one to where nothing is yet",
       [](const fs::path& run, const fs::path& outside) {
         fs::create_directories(run);
         for (const char* name : {"timeline.txt", "listener-stdout.txt", "listener-stderr.txt", "hook-stdout.txt"})
           fs::create_symlink(outside / "secret", run / name);
         fs::create_symlink(outside / "created", run / "report.txt");
         fs::create_symlink(outside / "note", run / kToolStateCutNote);
       }},
      {"qmr links to a directory outside",
       [](const fs::path& run, const fs::path& outside) {
         fs::create_directories(run);
         fs::create_directory_symlink(outside, run / "qmr");
       }},
      {"an earlier copy with read-only directories, links and a FIFO",
       [](const fs::path& run, const fs::path& outside) {
         fs::create_directories(run / "qmr" / "locked" / "deeper");
         write_file(run / "qmr" / "locked" / "deeper" / "old", "stale");
         fs::create_directory_symlink(outside, run / "qmr" / "locked" / "out");
         ASSERT_EQ(::mkfifo((run / "qmr" / "fifo").c_str(), 0644), 0);
         fs::create_directories(run / "report.txt" / "inside");
         ASSERT_EQ(::chmod((run / "qmr" / "locked" / "deeper").c_str(), 0), 0);
         ASSERT_EQ(::chmod((run / "qmr" / "locked").c_str(), 0500), 0);
       }},
  };
  RaceResult result;
  result.run = 1;
  result.verdict = RaceClass::duplicated;
  result.message = "exactly-once invariant violated";
  result.listener_out = {"RACE_TOKEN_body_1\n", 0};
  result.hook_out = {"RACE_TOKEN_body_1\n", 0};
  for (bool copied_first : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (copied_first ? ", after the copy" : ", without a copy"));
      CopyScene scene;
      fs::create_directories(scene.qmr);
      write_file(scene.qmr / "pending", "body");
      fs::remove(scene.run);
      c.plant(scene.run, scene.outside);
      std::set<std::string> outside_before = listing(scene.outside);

      if (copied_first) keep_tool_state(scene.home, scene.run);
      write_artifacts(scene.run.parent_path(), result, "stream_hook_race");

      EXPECT_EQ(listing(scene.outside), outside_before);
      ASSERT_TRUE(fs::is_directory(fs::symlink_status(scene.run)));
      for (const char* name :
           {"report.txt", "timeline.txt", "listener-stdout.txt", "listener-stderr.txt", "hook-stdout.txt"})
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(scene.run / name))) << name;
      EXPECT_EQ(read_whole_file(scene.run / "report.txt"), run_report(result, "stream_hook_race"));
      EXPECT_EQ(read_whole_file(scene.run / "hook-stdout.txt"), "RACE_TOKEN_body_1\n");
      if (copied_first) {
        // Emptied first: this run's files and its copy, nothing older.
        EXPECT_EQ(listing(scene.run), (std::set<std::string>{
                                          "dir run-0001",
                                          "dir run-0001/qmr",
                                          "file run-0001/qmr/pending = body",
                                          "file run-0001/report.txt = " + run_report(result, "stream_hook_race"),
                                          "file run-0001/timeline.txt = " + timeline_text(result.timeline),
                                          "file run-0001/listener-stdout.txt = RACE_TOKEN_body_1\n",
                                          "file run-0001/listener-stderr.txt = ",
                                          "file run-0001/hook-stdout.txt = RACE_TOKEN_body_1\n",
                                      }));
      }
    }
  }
}

/// The whole program: a tool that keeps its state behind a link to a
/// directory elsewhere gets the link's target kept as text, not that
/// directory, and no live link: the folder is made to be uploaded, and an
/// upload, `cp -rL` or `tar -h` would follow one.
TEST(Artifacts, AToolStateBehindALinkIsKeptAsItsTargetTextNeverAsALiveLink) {
  PrivateDir dir;
  fs::path outside = dir.path() / "outside";
  fs::path artifacts = dir.path() / "artifacts";
  fs::create_directories(outside);
  write_file(outside / "secret", "not to be copied");
  RaceLaunch launch;
  launch.mode = "both,qmr_link";
  launch.args = {"--runs", "1", "--artifacts", artifacts.string()};
  launch.env = {{"FAKE_ZARN_OUTSIDE", outside.string()}};
  ProgramRun run = run_race(launch, dir);
  EXPECT_EQ(run.exit_code, 101) << excerpt(run.out) << run.err;

  fs::path kept = artifacts / "run-0000";
  EXPECT_TRUE(contains(read_whole_file(kept / "report.txt"), "duplicated")) << excerpt(run.out);
  EXPECT_FALSE(fs::exists(fs::symlink_status(kept / "qmr")));
  ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(kept / "qmr.link")));
  EXPECT_EQ(read_whole_file(kept / "qmr.link"), outside.string());
  // As `find <folder> -type l` would look.
  for (const auto& entry : fs::recursive_directory_iterator(artifacts))
    EXPECT_FALSE(entry.is_symlink()) << entry.path() << " is a live link";
  // The tool's state really was out there, and none of it came in.
  EXPECT_TRUE(fs::exists(outside / "pending"));
  for (const auto& entry : fs::recursive_directory_iterator(artifacts))
    EXPECT_NE(entry.path().filename(), "secret") << entry.path();
}

}  // namespace
