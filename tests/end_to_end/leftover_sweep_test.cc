// The start-up sweep acts only on what this user's programs made as the
// program makes it: things another user planted in a shared sticky folder
// under a leftover's name (folders, files, FIFOs, links, thousands of them)
// are neither opened in a way that blocks nor removed, and another user's
// process is not killed; a dead program's own leftovers beside them go.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "private_cgroup.h"
#include "race_harness.h"

namespace fs = std::filesystem;

namespace {

constexpr uid_t kNobody = 65534;
/// A program that is none here: no pid has ten digits on Linux.
const std::string kOtherProgram = "2000000000.0123456789abcdef";

enum class Planted { folder, file, fifo, link };

struct PlantCase {
  std::string name;
  Planted what;
  bool as_sandbox;  ///< In TMPDIR under a sandbox's name, else beside the report as its temporary.
  uid_t owner;
  mode_t mode;
  int count = 1;
  bool with_nobodys_process = false;  ///< A process of nobody's with the folder as HOME.
  std::string swept;                  ///< What the sweep's line names, or empty: nothing goes.
};

void PrintTo(const PlantCase& c, std::ostream* os) { *os << c.name; }

/// A process of nobody's with HOME=`home`, killed and reaped at the end.
struct NobodysProcess {
  pid_t pid = -1;
  explicit NobodysProcess(const fs::path& home) {
    pid = ::fork();
    if (pid == 0) {
      std::string entry = "HOME=" + home.string();
      char* const env[] = {entry.data(), nullptr};
      if (::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0)
        ::execle("/bin/sleep", "sleep", "1000", nullptr, env);
      ::_exit(127);
    }
  }
  bool alive() const { return pid > 0 && ::kill(pid, 0) == 0 && process_state(pid) != 'Z'; }
  /// Once it runs sleep, its HOME is in its environment.
  bool started() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (!alive()) return false;
      if (contains(read_whole_file("/proc/" + std::to_string(pid) + "/environ"), "HOME=")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  ~NobodysProcess() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
};

class PlantedLeftover : public testing::TestWithParam<PlantCase> {};

TEST_P(PlantedLeftover, IsSweptOnlyWhenThisUsersProgramMadeIt) {
  const PlantCase& c = GetParam();
  if (::geteuid() != 0) GTEST_SKIP() << "planting things as another user takes root";
  PrivateDir dir;
  PrivateCgroup cgroup;
  if (cgroup.path.empty()) GTEST_SKIP() << cgroup.why_not;
  // Shared as /tmp is: anyone may make names in it, none remove another's.
  const fs::path shared = dir.path() / "shared";
  fs::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const fs::path record = shared / "runs.jsonl";
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directory(elsewhere);

  std::vector<fs::path> planted;
  for (int i = 0; i < c.count; ++i) {
    // Six characters, as the random part of a name is.
    const std::string unique = fmt::format("u{:05}", i % 100000);
    const fs::path path = c.as_sandbox ? shared / ("stream_hook_race." + kOtherProgram + "." + unique)
                                       : shared / ("runs.jsonl.partial." + kOtherProgram + "." + unique);
    switch (c.what) {
      case Planted::folder: ASSERT_EQ(::mkdir(path.c_str(), c.mode), 0); break;
      case Planted::file: ASSERT_EQ(::close(::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, c.mode)), 0); break;
      case Planted::fifo: ASSERT_EQ(::mkfifo(path.c_str(), c.mode), 0); break;
      case Planted::link: fs::create_directory_symlink(elsewhere, path); break;
    }
    ASSERT_EQ(::fchmodat(AT_FDCWD, path.c_str(), c.mode, 0) == 0 || c.what == Planted::link, true);
    ASSERT_EQ(::lchown(path.c_str(), c.owner, c.owner), 0);
    planted.push_back(path);
  }
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0700), 0);
  std::optional<NobodysProcess> process;
  if (c.with_nobodys_process) process.emplace(planted.front());
  if (process) {
    ASSERT_TRUE(process->started()) << "no process of nobody's";
  }

  RaceLaunch launch;
  launch.mode = "exactly_once";
  launch.args = {"--runs", "1", "--record", record.string()};
  launch.env = {{"TMPDIR", shared.string()}};
  launch.wrapper = cgroup.wrapper();
  launch.limit = std::chrono::seconds(60);
  ProgramRun run = run_race(launch, dir);

  EXPECT_FALSE(run.killed_at_limit) << "the sweep blocked";
  EXPECT_EQ(run.exit_code, 0) << excerpt(run.out) << run.err;
  const std::string line =
      c.swept.empty() ? ""
                      : "stream_hook_race: cleared what earlier runs killed outright left behind: " + c.swept + "\n";
  EXPECT_EQ(run.err, line);
  std::size_t left = 0;
  for (const fs::path& path : planted) left += fs::exists(fs::symlink_status(path));
  EXPECT_EQ(left, c.swept.empty() ? planted.size() : 0u);
  EXPECT_TRUE(fs::is_directory(elsewhere)) << "a link was followed";
  if (process) {
    EXPECT_TRUE(process->alive()) << "another user's process was killed";
  }
  for (const fs::path& path : planted) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
}

INSTANTIATE_TEST_SUITE_P(
    ByWhatAndWhose, PlantedLeftover,
    testing::Values(
        // Another user's, in its name and mode as the program would make it.
        PlantCase{"nobodys_sandbox_and_its_process", Planted::folder, true, kNobody, 0700, 1, true, ""},
        PlantCase{"nobodys_report_temporary", Planted::file, false, kNobody, 0600, 1, false, ""},
        PlantCase{"thousands_of_nobodys_sandboxes", Planted::folder, true, kNobody, 0700, 3000, false, ""},
        // Ours, but nothing the program makes so.
        PlantCase{"a_fifo_named_as_a_report_temporary", Planted::fifo, false, 0, 0600, 1, false, ""},
        PlantCase{"a_file_named_as_a_sandbox", Planted::file, true, 0, 0700, 1, false, ""},
        PlantCase{"a_sandbox_others_may_write", Planted::folder, true, 0, 0777, 1, false, ""},
        PlantCase{"a_link_named_as_a_sandbox", Planted::link, true, 0, 0777, 1, false, ""},
        PlantCase{"a_report_temporary_others_may_write", Planted::file, false, 0, 0666, 1, false, ""},
        // A dead program's own: swept, another user's process in it left alone.
        PlantCase{"a_dead_programs_sandbox", Planted::folder, true, 0, 0700, 1, true, "1 sandbox"},
        PlantCase{"a_dead_programs_report_temporary", Planted::file, false, 0, 0600, 1, false, "1 report temporary"}),
    [](const auto& info) { return info.param.name; });

// The sweep is bounded by the program's interruption like every wait: a
// dead program's home whose processes something keeps starting again
// holds its rounds of kills up to its bound, and SIGTERM ends them, and
// the program, long before that.
TEST(StartUpSweep, EndsAtTheInterruption) {
  PrivateDir dir;
  PrivateCgroup cgroup;
  if (cgroup.path.empty()) GTEST_SKIP() << cgroup.why_not;
  // Beside the run's TMPDIR, which the harness checks is left empty.
  const fs::path tmpdir = dir.path() / "swept";
  fs::create_directory(tmpdir);
  const fs::path home = tmpdir / ("stream_hook_race." + kOtherProgram + ".respwn");
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  const fs::path kills = dir.path() / "kills";
  // Starts a process in the home again each time one is killed; itself not in it.
  pid_t starter = ::fork();
  if (starter == 0) {
    ::execl("/bin/sh", "sh", "-c",
            "exec 2>/dev/null; while :; do HOME=\"$0\" /bin/sleep 1000 & wait $!; echo >> \"$1\"; done", home.c_str(),
            kills.c_str(), nullptr);
    ::_exit(127);
  }
  bool sweeping = false, ended = false;
  RaceLaunch launch;
  launch.mode = "exactly_once";
  launch.args = {"--runs", "1"};
  launch.env = {{"TMPDIR", tmpdir.string()}};
  launch.wrapper = cgroup.wrapper();
  launch.while_running = [&](pid_t pid, const std::function<bool()>& exited) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!(sweeping = fs::exists(kills) && fs::file_size(kills) >= 3) && !exited() &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!sweeping || exited()) return;
    ::kill(pid, SIGTERM);
    // The sweep's own bound is 30 s.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(ended = exited()) && std::chrono::steady_clock::now() < bound)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  ProgramRun run = run_race(launch, dir);
  ::kill(starter, SIGKILL);
  int status = 0;
  ::waitpid(starter, &status, 0);
  kill_listed_processes(processes_with_environment({"HOME=" + home.string()}));
  ASSERT_TRUE(sweeping) << "the program never killed the home's processes\n" << run.err;
  EXPECT_TRUE(ended) << "still sweeping 10 s after SIGTERM";
  EXPECT_EQ(run.signal, SIGTERM) << run.err;
}

struct OwnerCase {
  std::string name;
  bool owner_exits;   ///< Exited, and left unreaped: a zombie holds no lock.
  std::string swept;  ///< What the sweep's line names, or empty.
};

void PrintTo(const OwnerCase& c, std::ostream* os) { *os << c.name; }

class SandboxOwner : public testing::TestWithParam<OwnerCase> {};

// Whether a sandbox's owner is gone is its lock's to say: a live owner
// holding it keeps the sandbox, one that has exited, though not yet
// reaped, does not.
TEST_P(SandboxOwner, IsGoneOnceItsLockIsFree) {
  const OwnerCase& c = GetParam();
  PrivateDir dir;
  PrivateCgroup cgroup;
  if (cgroup.path.empty()) GTEST_SKIP() << cgroup.why_not;
  const fs::path tmpdir = dir.path() / "swept";
  fs::create_directory(tmpdir);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  int hold[2];
  ASSERT_EQ(::pipe(hold), 0);
  const fs::path named = tmpdir / "named";
  const pid_t owner = ::fork();
  if (owner == 0) {
    // Makes the sandbox under its own pid and locks it, as a program does.
    ::close(ready[0]);
    ::close(hold[1]);
    const fs::path home = tmpdir / ("stream_hook_race." + std::to_string(::getpid()) + ".0123456789abcdef.ownerx");
    int fd = ::mkdir(home.c_str(), 0700) == 0 ? ::open(home.c_str(), O_RDONLY | O_DIRECTORY) : -1;
    if (fd < 0 || ::flock(fd, LOCK_SH) != 0) ::_exit(1);
    char byte = 'x';
    if (::write(ready[1], &byte, 1) != 1 || c.owner_exits) ::_exit(0);
    ::read(hold[0], &byte, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  char byte = 0;
  const bool locked = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  const fs::path home = tmpdir / ("stream_hook_race." + std::to_string(owner) + ".0123456789abcdef.ownerx");
  if (c.owner_exits) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (process_state(owner) != 'Z' && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const char state = process_state(owner);

  RaceLaunch launch;
  launch.mode = "exactly_once";
  launch.args = {"--runs", "1"};
  launch.env = {{"TMPDIR", tmpdir.string()}};
  launch.wrapper = cgroup.wrapper();
  ProgramRun run = run_race(launch, dir);
  const bool kept = fs::exists(home);
  ::close(hold[1]);
  int status = 0;
  ::waitpid(owner, &status, 0);
  std::error_code ignored;
  fs::remove_all(home, ignored);

  ASSERT_TRUE(locked) << "the owner could not make and lock its sandbox";
  ASSERT_EQ(state == 'Z', c.owner_exits) << state;
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const std::string line =
      c.swept.empty() ? ""
                      : "stream_hook_race: cleared what earlier runs killed outright left behind: " + c.swept + "\n";
  EXPECT_EQ(run.err, line);
  EXPECT_EQ(kept, c.swept.empty());
}

INSTANTIATE_TEST_SUITE_P(ByOwnerState, SandboxOwner,
                         testing::Values(OwnerCase{"alive", false, ""},
                                         OwnerCase{"an_unreaped_zombie", true, "1 sandbox"}),
                         [](const auto& info) { return info.param.name; });

// A dead program's cgroup that held no process is removed without a word:
// the line counts only those whose processes it killed.
TEST(StartUpSweep, NamesOnlyCgroupsThatHeldProcesses) {
  PrivateDir dir;
  PrivateCgroup cgroup;
  if (cgroup.path.empty()) GTEST_SKIP() << cgroup.why_not;
  const std::string left = cgroup.path + "/stream_hook_race." + kOtherProgram;
  ASSERT_EQ(make_cgroup(left), 0);
  RaceLaunch launch;
  launch.mode = "exactly_once";
  launch.args = {"--runs", "1"};
  launch.wrapper = cgroup.wrapper();
  ProgramRun run = run_race(launch, dir);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_FALSE(fs::exists(left)) << "the empty cgroup was not swept";
}

}  // namespace
