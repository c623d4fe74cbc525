// A program killed outright leaves nothing running and nothing on disk: its
// watchdog ends and removes what it owned; and when the watchdog is killed
// with it, the next program's start sweeps what they left.
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/cgroup.h"
#include "private_cgroup.h"
#include "race_harness.h"
#include "platform/report_file.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

/// Listeners that only SIGKILL ends, each with a process in a session of
/// its own: runs stay in flight, and what they started left their groups.
const std::string kInFlightMode = "stubborn,listener_setsid_sleeper";
const std::vector<std::string> kInFlightArgs = {"--runs", "8", "-j", "4"};

/// Processes whose HOME is below the private TMPDIR, or that name it
/// (a daemon that cleared its environment).
std::vector<std::string> run_processes(const PrivateDir& dir) {
  std::string tmp = dir.tmpdir().string() + "/";
  return processes_with_environment({}, {"HOME=" + tmp}, {tmp});
}

/// The children of this process (a subreaper, as the program is), which
/// gets what a killed program started.
std::vector<pid_t> our_children() {
  std::vector<pid_t> children;
  std::istringstream list(read_whole_file("/proc/self/task/" + std::to_string(::getpid()) + "/children"));
  for (pid_t pid = 0; list >> pid;) children.push_back(pid);
  return children;
}

/// Reaps the children of ours that have exited, but `keep`.
void reap_exited_children(pid_t keep) {
  for (pid_t pid : our_children()) {
    int status = 0;
    if (pid != keep && process_state(pid) == 'Z') ::waitpid(pid, &status, WNOHANG);
  }
}

/// Whatever a failed test left: its processes killed and reaped.
struct LeftoverKiller {
  const PrivateDir& dir;
  ~LeftoverKiller() {
    kill_listed_processes(run_processes(dir));
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!run_processes(dir).empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    reap_exited_children(-1);
  }
};

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::size_t count_lines_starting(const fs::path& path, const std::string& word) {
  std::size_t count = 0;
  std::istringstream lines(read_whole_file(path));
  for (std::string line; std::getline(lines, line);) count += line.starts_with(word + " ");
  return count;
}

/// Report temporaries beside `target`, by name.
std::vector<std::string> temporaries_beside(const fs::path& target) {
  std::vector<std::string> found;
  std::error_code error;
  for (fs::directory_iterator it(target.parent_path(), error), end; !error && it != end; it.increment(error))
    if (contains(it->path().filename().string(), ".partial.")) found.push_back(it->path().filename().string());
  return found;
}

/// Every run in flight has its listener going, each with what it started,
/// and the --record report is being written.
bool runs_in_flight(const PrivateDir& dir, const fs::path& record) {
  if (count_lines_starting(dir.report(), "poll") < 4 || temporaries_beside(record).empty()) return false;
  std::vector<std::string> running = run_processes(dir);
  return std::count_if(running.begin(), running.end(),
                       [](const std::string& line) { return contains(line, " /bin/sleep 1000"); }) >= 4 &&
         running.size() >= 8;
}

/// The program's watchdog: its child named so; -1 when there is none.
pid_t watchdog_of(pid_t program) {
  std::istringstream list(
      read_whole_file("/proc/" + std::to_string(program) + "/task/" + std::to_string(program) + "/children"));
  for (pid_t pid = 0; list >> pid;)
    if (read_whole_file("/proc/" + std::to_string(pid) + "/comm") == "race-watchdog\n") return pid;
  return -1;
}

bool all_threads_stopped(pid_t pid) {
  std::error_code error;
  bool any = false;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", error), end; !error && it != end;
       it.increment(error)) {
    any = true;
    if (process_state(static_cast<pid_t>(std::stol(it->path().filename().string()))) != 'T') return false;
  }
  return any;
}

/// Two SIGTERMs that both reach the program: held stopped, it has both
/// pending when it goes on (one for the process, one for its main thread).
void send_two_sigterms(pid_t pid) {
  ::kill(pid, SIGSTOP);
  wait_until([&] { return all_threads_stopped(pid); }, 10s);
  ::kill(pid, SIGTERM);
  ::syscall(SYS_tgkill, pid, pid, SIGTERM);
  ::kill(pid, SIGCONT);
}

enum class Ending { sigkill, two_sigterms };

struct EndingCase {
  std::string name;
  Ending ending;
  bool cgroups;
  std::string mode;
};

void PrintTo(const EndingCase& c, std::ostream* os) { *os << c.name; }

class KilledProgram : public testing::TestWithParam<EndingCase> {};

// The program ended at once with runs in flight: within a bound, its
// watchdog has killed every process of the runs (what they started in
// sessions of their own too), removed the cgroups, the sandboxes and the
// report's temporary, and exited.
TEST_P(KilledProgram, LeavesNothingOnceItsWatchdogHasCleanedUp) {
  const EndingCase& c = GetParam();
  PrivateDir dir;
  LeftoverKiller killer{dir};
  PrivateCgroup cgroup;
  fs::path record = dir.path() / "runs.jsonl";
  RaceLaunch launch;
  launch.mode = c.mode;
  launch.args = kInFlightArgs;
  launch.args.insert(launch.args.end(), {"--record", record.string()});
  if (c.cgroups) {
    if (cgroup.path.empty()) GTEST_SKIP() << cgroup.why_not;
    launch.wrapper = cgroup.wrapper();
  } else {
    launch.env = {kNoCgroups};
  }
  pid_t watchdog = -1;
  bool in_flight = false;
  bool watchdog_exited = false;
  std::vector<std::string> cgroups_left, temporaries_left, processes_left;
  launch.while_running = [&](pid_t pid, const std::function<bool()>& exited) {
    in_flight = wait_until([&] { return runs_in_flight(dir, record) || exited(); }) && !exited();
    watchdog = watchdog_of(pid);
    if (!in_flight || watchdog == -1) return;
    if (c.ending == Ending::sigkill) {
      ::kill(pid, SIGKILL);
    } else {
      send_two_sigterms(pid);
    }
    wait_until(exited);
    // The program's watchdog is this process's child now.
    watchdog_exited = wait_until([&] {
      int status = 0;
      return ::waitpid(watchdog, &status, WNOHANG) == watchdog;
    });
    if (c.cgroups) cgroups_left = child_cgroups(cgroup.path);
    temporaries_left = temporaries_beside(record);
    processes_left = run_processes(dir);
    reap_exited_children(pid);
  };
  ProgramRun run = run_race(launch, dir);
  ASSERT_TRUE(in_flight) << "the runs were never all in flight\n" << excerpt(run.out) << run.err;
  ASSERT_NE(watchdog, -1) << "the program had no watchdog";
  EXPECT_EQ(run.signal, c.ending == Ending::sigkill ? SIGKILL : SIGTERM) << excerpt(run.out);
  EXPECT_TRUE(watchdog_exited) << "the watchdog was still running 30 s after the program died";
  EXPECT_EQ(run.homes.size(), 4u) << "the runs in flight";
  EXPECT_TRUE(cgroups_left.empty()) << testing::PrintToString(cgroups_left);
  EXPECT_TRUE(temporaries_left.empty()) << testing::PrintToString(temporaries_left);
  EXPECT_TRUE(processes_left.empty()) << testing::PrintToString(processes_left);
}

INSTANTIATE_TEST_SUITE_P(ByEndingAndOwnership, KilledProgram,
                         testing::Values(
                             // A daemon that left its session and cleared its environment, making
                             // its home again whenever it goes: only a cgroup finds it.
                             EndingCase{"sigkill_cgroup_per_run", Ending::sigkill, true, kInFlightMode + ",daemon"},
                             EndingCase{"sigkill_environment_matching", Ending::sigkill, false, kInFlightMode},
                             // Without cgroups, one that stayed in its run's group with no
                             // environment dies with the group.
                             EndingCase{"sigkill_group_without_environment", Ending::sigkill, false,
                                        kInFlightMode + ",group_no_environment"},
                             EndingCase{"two_sigterms_cgroup_per_run", Ending::two_sigterms, true, kInFlightMode},
                             EndingCase{"two_sigterms_environment_matching", Ending::two_sigterms, false,
                                        kInFlightMode}),
                         [](const auto& info) { return info.param.name; });

class KilledWithItsWatchdog : public testing::TestWithParam<bool> {};

// The program and its watchdog killed together leave runs going, their
// sandboxes, their cgroup and the report's temporary; the next program
// ends and removes them all before it races, and says so in one line.
TEST_P(KilledWithItsWatchdog, LeavesWhatTheNextProgramSweeps) {
  const bool cgroups = GetParam();
  PrivateDir dir;
  LeftoverKiller killer{dir};
  PrivateCgroup cgroup;
  if (cgroups && cgroup.path.empty()) GTEST_SKIP() << cgroup.why_not;
  fs::path record = dir.path() / "runs.jsonl";

  WatchedLaunch first;
  if (cgroups) first.argv = cgroup.wrapper();
  first.argv.push_back(RACE_PROGRAM_FAKE);
  first.argv.insert(first.argv.end(), kInFlightArgs.begin(), kInFlightArgs.end());
  first.argv.insert(first.argv.end(), {"--record", record.string()});
  first.unset_env = {"TMP", "TEMP", "TEMPDIR"};
  first.set_env = {{"TMPDIR", dir.tmpdir().string()},
                   {"FAKE_ZARN_MODE", kInFlightMode},
                   {"FAKE_ZARN_REPORT", dir.report().string()},
                   {"FAKE_ZARN_CALLS", dir.calls().string()}};
  if (!cgroups) first.set_env.push_back(kNoCgroups);
  bool killed = false;
  first.while_running = [&](pid_t pid, const std::function<bool()>& exited) {
    if (!wait_until([&] { return runs_in_flight(dir, record) || exited(); }) || exited()) return;
    pid_t watchdog = watchdog_of(pid);
    if (watchdog == -1) return;
    ::kill(watchdog, SIGKILL);
    ::kill(pid, SIGKILL);
    killed = true;
    wait_until(exited);
  };
  WatchedExit ended = run_watched(first);
  reap_exited_children(-1);  // the watchdog, reparented to us
  ASSERT_TRUE(killed) << "the runs were never all in flight, or no watchdog\n" << excerpt(ended.out) << ended.err;
  std::size_t processes_left = run_processes(dir).size();
  std::size_t sandboxes_left = static_cast<std::size_t>(std::distance(fs::directory_iterator(dir.tmpdir()), {}));
  ASSERT_GE(processes_left, 8u) << "four listeners and what each started";
  ASSERT_EQ(sandboxes_left, 4u);
  ASSERT_EQ(temporaries_beside(record).size(), 1u);
  if (cgroups) {
    ASSERT_EQ(child_cgroups(cgroup.path).size(), 1u);
  }

  RaceLaunch next;
  next.mode = "exactly_once";
  next.args = {"--runs", "1", "--record", record.string()};
  if (cgroups) {
    next.wrapper = cgroup.wrapper();
  } else {
    next.env = {kNoCgroups};
  }
  // Its checks take in the first program's homes too: the fake's report
  // names them all.
  ProgramRun run = run_race(next, dir);
  reap_exited_children(-1);
  EXPECT_EQ(run.exit_code, 0) << excerpt(run.out) << run.err;
  std::string expected =
      "stream_hook_race: cleared what earlier runs killed outright left behind: " + std::to_string(processes_left) +
      " processes killed, " + (cgroups ? "1 cgroup, " : "") + "4 sandboxes, 1 report temporary\n";
  EXPECT_EQ(run.err, expected);
  EXPECT_TRUE(temporaries_beside(record).empty()) << testing::PrintToString(temporaries_beside(record));
  if (cgroups) {
    EXPECT_TRUE(child_cgroups(cgroup.path).empty()) << testing::PrintToString(child_cgroups(cgroup.path));
  }
}

INSTANTIATE_TEST_SUITE_P(ByOwnership, KilledWithItsWatchdog, testing::Values(true, false), [](const auto& info) {
  return std::string(info.param ? "cgroup_per_run" : "environment_matching");
});

/// Runs what follows as pid 1 of a PID namespace of its own, with a /proc
/// that shows only that namespace; `kill_child` also ends the program
/// with SIGINT when the unshare command dies.
std::vector<std::string> in_own_pid_namespace(bool kill_child = false) {
  std::vector<std::string> words = {"/usr/bin/unshare", "-pf", "--mount-proc"};
  if (kill_child) words.push_back("--kill-child=SIGINT");
  return words;
}

/// Why a PID namespace of the test's own cannot be made here, or empty.
std::string why_no_pid_namespace() {
  if (::geteuid() != 0) return "making a PID namespace takes root";
  if (!fs::exists("/usr/bin/unshare")) return "no /usr/bin/unshare";
  if (std::system("/usr/bin/unshare -pf --mount-proc /bin/true >/dev/null 2>&1") != 0)
    return "unshare -pf --mount-proc fails here";
  return {};
}

struct LiveCase {
  std::string name;
  bool watchdog_killed;      ///< Only the program's own lock shows it alive.
  bool other_pid_namespace;  ///< The second program cannot see the first's pid.
};

void PrintTo(const LiveCase& c, std::ostream* os) { *os << c.name; }

/// A program with runs in flight, recording them to `record`, in `cgroup`.
RaceLaunch in_flight_launch(const fs::path& record, const PrivateCgroup& cgroup) {
  RaceLaunch launch;
  launch.mode = kInFlightMode;
  launch.args = kInFlightArgs;
  launch.args.insert(launch.args.end(), {"--record", record.string()});
  launch.wrapper = cgroup.wrapper();
  return launch;
}

class StartUpSweep : public testing::TestWithParam<LiveCase> {};

// A live program's things are never a leftover: a second program started
// while the first has runs in flight sweeps nothing of it, whether or not
// the first's watchdog lives and whether or not the second sees its pid.
TEST_P(StartUpSweep, LeavesALiveProgramsThingsAlone) {
  const LiveCase& c = GetParam();
  if (c.other_pid_namespace)
    if (std::string why = why_no_pid_namespace(); !why.empty()) GTEST_SKIP() << why;
  PrivateDir dir;
  LeftoverKiller killer{dir};
  PrivateCgroup cgroup;
  if (cgroup.path.empty()) GTEST_SKIP() << cgroup.why_not;
  fs::path record = dir.path() / "runs.jsonl";
  RaceLaunch launch = in_flight_launch(record, cgroup);
  std::optional<ProgramRun> second;
  std::vector<std::string> before, after;
  std::size_t sandboxes = 0, cgroups = 0, temporaries = 0;
  bool watchdog_gone = !c.watchdog_killed;
  launch.while_running = [&](pid_t pid, const std::function<bool()>& exited) {
    if (!wait_until([&] { return runs_in_flight(dir, record) || exited(); }) || exited()) return;
    if (c.watchdog_killed) {
      pid_t watchdog = watchdog_of(pid);
      if (watchdog == -1) return;
      ::kill(watchdog, SIGKILL);
      watchdog_gone = wait_until([&] { return process_state(watchdog) == 'Z' || process_state(watchdog) == 0; });
    }
    before = run_processes(dir);
    RaceLaunch other;
    other.args = {"--list", "--record", record.string()};
    other.wrapper = cgroup.wrapper();
    if (c.other_pid_namespace) {
      std::vector<std::string> unshare = in_own_pid_namespace();
      other.wrapper.insert(other.wrapper.end(), unshare.begin(), unshare.end());
    }
    PrivateDir other_dir;
    other.env = {{"TMPDIR", dir.tmpdir().string()}};
    second = run_race(other, other_dir);
    after = run_processes(dir);
    sandboxes = static_cast<std::size_t>(std::distance(fs::directory_iterator(dir.tmpdir()), {}));
    cgroups = child_cgroups(cgroup.path).size();
    temporaries = temporaries_beside(record).size();
    ::kill(pid, SIGINT);
  };
  ProgramRun run = run_race(launch, dir);
  reap_exited_children(-1);  // a killed watchdog, reparented to us
  ASSERT_TRUE(second) << "the runs were never all in flight, or no watchdog\n" << excerpt(run.out) << run.err;
  ASSERT_TRUE(watchdog_gone);
  EXPECT_EQ(second->err, "");
  EXPECT_EQ(second->exit_code, 0);
  EXPECT_EQ(before, after);
  EXPECT_EQ(sandboxes, 4u);
  EXPECT_EQ(cgroups, 1u);
  EXPECT_EQ(temporaries, 1u);
  EXPECT_EQ(run.signal, SIGINT) << excerpt(run.out);
  EXPECT_EQ(count_lines_starting(dir.report(), "poll"), 4u) << "a run was started again";
}

INSTANTIATE_TEST_SUITE_P(ByWhatShowsItAlive, StartUpSweep,
                         testing::Values(LiveCase{"its_watchdog", false, false}, LiveCase{"its_own_lock", true, false},
                                         LiveCase{"its_own_lock_seen_from_another_pid_namespace", true, true}),
                         [](const auto& info) { return info.param.name; });

// Two programs that are each pid 1 of a PID namespace share no name: the
// one that ends first ends and removes nothing of the other's.
TEST(ProgramCgroup, IsNoOtherProgramsWithTheSamePid) {
  if (std::string why = why_no_pid_namespace(); !why.empty()) GTEST_SKIP() << why;
  PrivateDir dir;
  LeftoverKiller killer{dir};
  PrivateCgroup cgroup;
  if (cgroup.path.empty()) GTEST_SKIP() << cgroup.why_not;
  fs::path record = dir.path() / "runs.jsonl";
  RaceLaunch launch = in_flight_launch(record, cgroup);
  std::vector<std::string> unshare = in_own_pid_namespace(true);
  launch.wrapper.insert(launch.wrapper.end(), unshare.begin(), unshare.end());
  std::optional<ProgramRun> second;
  std::vector<std::string> before, after;
  std::vector<std::string> cgroups_during;
  bool ended_tidily = false;
  launch.while_running = [&](pid_t pid, const std::function<bool()>& exited) {
    if (!wait_until([&] { return runs_in_flight(dir, record) || exited(); }) || exited()) return;
    before = run_processes(dir);
    RaceLaunch other;
    other.mode = "exactly_once";
    other.args = {"--runs", "1"};
    other.wrapper = cgroup.wrapper();
    other.wrapper.insert(other.wrapper.end(), unshare.begin(), unshare.end());
    PrivateDir other_dir;
    second = run_race(other, other_dir);
    after = run_processes(dir);
    cgroups_during = child_cgroups(cgroup.path);
    // The unshare command, which ignores SIGINT and SIGTERM: its child, the
    // program, gets SIGINT as it dies.
    ::kill(pid, SIGKILL);
    // It ends its runs as at any interruption, after unshare has gone.
    ended_tidily = wait_until([&] { return run_processes(dir).empty() && child_cgroups(cgroup.path).empty(); });
  };
  ProgramRun run = run_race(launch, dir);
  reap_exited_children(-1);
  ASSERT_TRUE(second) << "the runs were never all in flight\n" << excerpt(run.out) << run.err;
  EXPECT_EQ(second->exit_code, 0) << excerpt(second->out) << second->err;
  EXPECT_EQ(before, after);
  EXPECT_EQ(cgroups_during.size(), 1u) << testing::PrintToString(cgroups_during);
  EXPECT_EQ(count_lines_starting(dir.report(), "poll"), 4u) << "a run was started again";
  EXPECT_TRUE(ended_tidily) << testing::PrintToString(child_cgroups(cgroup.path));
}

// A watchdog that stopped reading (SIGSTOP) never holds the program up:
// notes of many runs fill its pipe, and the program gives up telling it
// rather than wait, and ends its races as ever.
TEST(StoppedWatchdog, HoldsNothingUp) {
  PrivateDir dir;
  LeftoverKiller killer{dir};
  RaceLaunch launch;
  launch.mode = "exactly_once";
  // Long homes: each run's notes are large, and 64 KiB are soon full.
  const fs::path tmpdir = dir.path() / std::string(200, 't');
  fs::create_directory(tmpdir);
  launch.env = {{"TMPDIR", tmpdir.string()}, kNoCgroups};
  launch.args = {"--runs", "160", "-j", "8"};
  launch.limit = std::chrono::seconds(60);
  pid_t watchdog = -1;
  launch.while_running = [&](pid_t pid, const std::function<bool()>& exited) {
    wait_until([&] { return (watchdog = watchdog_of(pid)) != -1 || exited(); }, 10s);
    if (watchdog != -1) ::kill(watchdog, SIGSTOP);
    wait_until(exited, 60s);
  };
  ProgramRun run = run_race(launch, dir);
  reap_exited_children(-1);
  ASSERT_NE(watchdog, -1) << "the program had no watchdog";
  EXPECT_FALSE(run.killed_at_limit) << "held up by its stopped watchdog";
  EXPECT_EQ(run.exit_code, 0) << excerpt(run.out) << run.err;
  EXPECT_EQ(count_lines_starting(dir.report(), "poll"), 160u);
}

}  // namespace
