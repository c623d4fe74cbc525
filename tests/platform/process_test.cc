#include "platform/process.h"
#include "platform/cgroup.h"
#include "platform/sandbox_directory.h"
#include "test_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <cstring>
#include <string>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

namespace {

Command helper(std::vector<std::string> args) { return captured_command(CHILD_HELPER, std::move(args)); }

/// Runs the command to its end: output, then exit code.
std::pair<FinishedRun, int> run(const Command& command, std::string_view input = {}) {
  FinishedRun finished = run_to_end(command, input);
  return {finished, finished.exit_code};
}

using namespace std::chrono_literals;

RunLimits within(std::chrono::milliseconds limit, std::chrono::milliseconds grace = 1000ms) {
  return RunLimits{std::chrono::steady_clock::now() + limit, grace, Interruption{}};
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

/// True once `pid` is gone or a zombie (nobody may have reaped it yet).
bool gone(pid_t pid) {
  std::string text = read_whole_file("/proc/" + std::to_string(pid) + "/stat");
  std::size_t close = text.rfind(')');
  return text.empty() || (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z');
}

/// True where sets get a cgroup each in this process.
bool sets_have_cgroups() { return process_ownership().starts_with("a cgroup"); }

/// A spawn alone, or into a set (by clone3 where a cgroup tracks it): the
/// child must come out the same either way.
enum class Where { alone, in_set };

class Spawn : public testing::TestWithParam<Where> {
 protected:
  ProcessSet set = open_process_set("PROCESS_TEST_SPAWN=1", Interruption{});
  Child start(const Command& command) { return GetParam() == Where::in_set ? spawn(command, set) : spawn(command); }
  /// Runs the command to its end: output, then exit code.
  std::pair<FinishedRun, int> run(const Command& command, std::string_view input = {}) {
    Child child = start(command);
    CapturedRun captured = capture_child(child, input, within(120s));
    int code = exit_code(captured.end.wait_status);
    return {FinishedRun{code, std::move(captured.out), std::move(captured.err), captured.end.timed_out}, code};
  }
};

TEST_P(Spawn, MissingExecutableFailsWithTheSystemsDescription) {
  Command command = helper({});
  command.program = "/nonexistent/program";
  try {
    start(command);
    FAIL() << "spawn succeeded";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), ENOENT);
    EXPECT_EQ(error.code().message(), "No such file or directory");
  }
}

TEST_P(Spawn, PassesArgumentsVerbatimWithoutAShell) {
  auto [output, code] = run(helper({"args", "two words", "", "$HOME;|*", "--x"}));
  EXPECT_EQ(output.out, "[two words][][$HOME;|*][--x]");
  EXPECT_EQ(code, 0);
}

TEST_P(Spawn, SetsVariablesOverTheInheritedEnvironmentOnce) {
  Command command = helper({"env"});
  set_env(command, "HOME", "/first");
  set_env(command, "PROCESS_TEST_VAR", "a=b");
  set_env(command, "HOME", "/sandbox");
  auto [output, code] = run(command);
  EXPECT_EQ(code, 0);
  EXPECT_NE(output.out.find("\nHOME=/sandbox\n"), std::string::npos);
  EXPECT_EQ(output.out.find("HOME=/first"), std::string::npos);
  EXPECT_EQ(output.out.find("\nHOME="), output.out.rfind("\nHOME="));
  EXPECT_NE(output.out.find("PROCESS_TEST_VAR=a=b\n"), std::string::npos);
  // Everything else is inherited.
  if (const char* path = std::getenv("PATH")) {
    EXPECT_NE(output.out.find(std::string("PATH=") + path + "\n"), std::string::npos);
  }
}

TEST_P(Spawn, PipedStdinSeesExactlyTheBytesThenEnd) {
  Command command = helper({"echo-stdin"});
  command.stdin_wiring = Wiring::pipe;
  std::string big(300'000, 'z');  // more than a pipe holds: write and read must overlap
  auto [output, code] = run(command, big + "\n");
  EXPECT_EQ(output.out, big + "\n");
  EXPECT_EQ(code, 0);
}

TEST_P(Spawn, NullDeviceStdinIsEmpty) {
  auto [output, code] = run(helper({"echo-stdin"}));
  EXPECT_EQ(output.out, "");
  EXPECT_EQ(code, 0);
}

TEST_P(Spawn, ChildInheritsNoDescriptorBesidesItsStandardStreams) {
  // Another child's pipes are open in this process while this one starts.
  Command other = helper({"sleep"});
  other.stdin_wiring = Wiring::pipe;
  Child sleeping = start(other);
  auto [output, code] = run(helper({"fds"}));
  // Only what this process itself was given to pass on (a test harness may
  // hand us some) reaches the child.
  std::string expected;
  for (int fd : inheritable_fds()) expected += std::to_string(fd) + " ";
  EXPECT_EQ(output.out, expected);
}

TEST_P(Spawn, ChildGetsDefaultSigpipeAndNoBlockedSignals) {
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, nullptr), 0);
  auto [output, code] = run(helper({"signals"}));
  pthread_sigmask(SIG_UNBLOCK, &block, nullptr);
  EXPECT_EQ(output.out, "default unblocked");
}

TEST_P(Spawn, ChildLeadsAGroupOfItsOwnAndHasAnExitNotice) {
  Child child = start(helper({"sleep"}));
  EXPECT_EQ(::getpgid(child.pid), child.pid);
  EXPECT_TRUE(child.exit_notice) << "no pidfd";
  EXPECT_FALSE(has_exited(child));
  end_child(child);
  EXPECT_EQ(exit_code(*child.wait_status), -1);
}

/// The descriptors of this process that refer to the same file as `fd`, `fd` among them.
int copies_of(const Fd& fd) {
  struct stat wanted {};
  if (::fstat(fd.get(), &wanted) != 0) return -1;
  int copies = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    struct stat seen {};
    if (::stat(entry.path().c_str(), &seen) == 0 && seen.st_dev == wanted.st_dev && seen.st_ino == wanted.st_ino)
      ++copies;
  }
  return copies;
}

int open_descriptor_count() {
  auto listing = std::filesystem::directory_iterator("/proc/self/fd");
  return static_cast<int>(std::distance(begin(listing), end(listing)));
}

TEST_P(Spawn, AChildStartedAmongManyDescriptorsGetsOnlyItsStreamsAndWeKeepNoCopyOfItsPipes) {
  // As a stress holds them: a child copies a small part of our table for
  // its own, and finds its pipe ends where we put them for it.
  std::vector<Pipe> held;
  for (int i = 0; i < 300; ++i) held.push_back(make_pipe());
  Command command = helper({"fds"});
  command.stdin_wiring = Wiring::pipe;
  Child child = start(command);
  // Only the Child's own ends are left here: any other copy would keep the
  // child's stdin from its end, or its output from ours.
  EXPECT_EQ(copies_of(child.in), 1);
  EXPECT_EQ(copies_of(child.out), 1);
  EXPECT_EQ(copies_of(child.err), 1);
  CapturedRun captured = capture_child(child, "", within(120s));
  std::string expected;
  for (int fd : inheritable_fds()) expected += std::to_string(fd) + " ";
  EXPECT_EQ(captured.out, expected);
  EXPECT_EQ(exit_code(captured.end.wait_status), 0);
}

TEST_P(Spawn, ADescriptorOpenedLaterWithoutCloseOnExecDoesNotReachTheChild) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "under ThreadSanitizer a child is started by posix_spawn or fork, which copy the whole table";
#endif
  // As a library or a sanitizer's runtime may open one, at the lowest free
  // number: among those a child copies for its own table.
  const int plain = ::open("/dev/null", O_RDONLY);
  ASSERT_NE(plain, -1);
  Child child = start(helper({"fds"}));
  CapturedRun captured = capture_child(child, "", within(120s));
  ::close(plain);
  std::string expected;
  for (int fd : inheritable_fds())
    if (fd != plain) expected += std::to_string(fd) + " ";
  EXPECT_EQ(captured.out, expected) << "opened at " << plain;
  EXPECT_EQ(exit_code(captured.end.wait_status), 0);
}

/// A program that cannot be run, and the error its exec gives.
struct Unrunnable {
  const char* name;
  int error;
  std::function<std::string(const std::filesystem::path& folder)> make;  ///< Its path.
};

class ExecErrors : public testing::TestWithParam<Unrunnable> {};

TEST_P(ExecErrors, ComeBackAsTheExecsErrorAndLeaveNothingOpen) {
  const Unrunnable& c = GetParam();
  Sandbox folder = make_sandbox();
  Command command = helper({});
  command.program = c.make(folder.path());
  command.stdin_wiring = Wiring::pipe;
  ProcessSet set = open_process_set("PROCESS_TEST_EXEC_ERROR=1", Interruption{});
  const int open_before = open_descriptor_count();
  for (bool in_set : {false, true}) {
    try {
      Child child = in_set ? spawn(command, set) : spawn(command);
      ADD_FAILURE() << "spawn succeeded";
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code().value(), c.error) << error.what();
    }
    EXPECT_EQ(open_descriptor_count(), open_before);
  }
}

INSTANTIATE_TEST_SUITE_P(
    ByCause, ExecErrors,
    testing::Values(Unrunnable{"missing", ENOENT, [](const auto&) { return std::string("/nonexistent/program"); }},
                    Unrunnable{"a_folder", EACCES, [](const auto& folder) { return folder.string(); }},
                    Unrunnable{"not_executable", EACCES,
                               [](const auto& folder) {
                                 write_whole_file(folder / "plain", "#!/bin/sh\n", kReadableByAll);
                                 return (folder / "plain").string();
                               }},
                    Unrunnable{"missing_interpreter", ENOENT,
                               [](const auto& folder) {
                                 write_whole_file(folder / "script", "#!/nonexistent/interpreter\n", kReadableByAll);
                                 std::filesystem::permissions(folder / "script", std::filesystem::perms::owner_all);
                                 return (folder / "script").string();
                               }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ManyStarts, ThreadsStartingAtOnceEachGetTheirOwnStreams) {
  // More threads than a start's reserved low descriptors serve at once:
  // some starts share them in turn, others copy the whole table, and no
  // child may get another's pipes.
  constexpr int kThreads = 40;
  constexpr int kRunsEach = 5;
  std::vector<std::string> wrong(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int run = 0; run < kRunsEach; ++run) {
        const std::string input = "thread " + std::to_string(t) + " run " + std::to_string(run);
        Command command = helper({"echo-stdin"});
        command.stdin_wiring = Wiring::pipe;
        Child child = spawn(command);
        CapturedRun captured = capture_child(child, input, within(120s));
        if (captured.out != input || !captured.err.empty()) wrong[t] += "[" + captured.out + "|" + captured.err + "]";
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], "") << "thread " << t;
}

INSTANTIATE_TEST_SUITE_P(AloneAndInASet, Spawn, testing::Values(Where::alone, Where::in_set),
                         [](const auto& info) { return std::string(info.param == Where::alone ? "alone" : "in_set"); });

TEST(RunChild, ReadsBothStreamsConcurrently) {
  auto [output, code] = run(helper({"flood"}));
  EXPECT_EQ(output.out.size(), 256u * 4096u);
  EXPECT_EQ(output.err.size(), 256u * 4096u);
  EXPECT_EQ(code, 0);
}

TEST(RunChild, WritesInputWhileTheChildWritesOutputFirst) {
  // The child fills its stdout before it reads anything: writing all the
  // input before reading would deadlock.
  Command command = helper({"output-first"});
  command.stdin_wiring = Wiring::pipe;
  Child child = spawn(command);
  CapturedRun run = capture_child(child, std::string(1 << 20, 'i'), within(60s));
  EXPECT_FALSE(run.end.timed_out);
  EXPECT_EQ(run.out.size(), std::size_t{1} << 20);
  EXPECT_EQ(run.err, std::to_string(1 << 20));
}

TEST(RunChild, InputTheChildNeverTakesIsAWriteErrorNotAHang) {
  Command command = helper({"close-stdin-and-exit"});
  command.stdin_wiring = Wiring::pipe;
  Child child = spawn(command);
  RunEnd end = run_child(child, std::string(1 << 20, 'i'), nullptr, nullptr, within(60s));
  EXPECT_EQ(end.write_error, EPIPE);
  EXPECT_FALSE(end.timed_out);
  EXPECT_EQ(exit_code(end.wait_status), 0);
}

TEST(RunChild, KillsAChildStillRunningAtTheDeadline) {
  Child child = spawn(helper({"sleep"}));
  pid_t pid = child.pid;
  RunEnd end = run_child(child, {}, nullptr, nullptr, within(50ms));
  EXPECT_TRUE(end.timed_out);
  EXPECT_EQ(exit_code(end.wait_status), -1);
  EXPECT_TRUE(child.wait_status.has_value());
  EXPECT_TRUE(gone(pid));
}

TEST(RunChild, AnExitedChildIsNotTimedOutByWhatItLeftHoldingItsOutput) {
  Child child = spawn(helper({"leave-holder"}));
  auto started = std::chrono::steady_clock::now();
  CapturedRun run = capture_child(child, {}, within(60s, 200ms));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_FALSE(run.end.timed_out);
  EXPECT_EQ(exit_code(run.end.wait_status), 0);
  EXPECT_EQ(run.out, "parent done\n");
}

TEST(RunChild, StopsAtOnceWhenInterrupted) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  Fd interrupt_read(fds[0]);
  Fd interrupt_write(fds[1]);
  ASSERT_EQ(::write(interrupt_write.get(), "!", 1), 1);
  Child child = spawn(helper({"sleep"}));
  RunEnd end =
      run_child(child, {}, nullptr, nullptr,
                RunLimits{std::chrono::steady_clock::now() + 60s, 1000ms, Interruption::when_readable(interrupt_read)});
  EXPECT_TRUE(end.interrupted);
  EXPECT_TRUE(child.wait_status.has_value());
  EXPECT_FALSE(pause_for(60s, Interruption::when_readable(interrupt_read)));
  EXPECT_TRUE(pause_for(1ms, Interruption{}));
}

struct ExitCase {
  std::vector<std::string> args;
  int expected;
};

TEST(ExitCode, FollowsTheExitStatusAndGivesMinusOneForASignal) {
  for (const ExitCase& c :
       std::vector<ExitCase>{{{"exit", "0"}, 0}, {{"exit", "2"}, 2}, {{"exit", "255"}, 255}, {{"kill-self"}, -1}}) {
    EXPECT_EQ(run(helper(c.args)).second, c.expected) << c.args[0];
  }
}

TEST(Child, ReleasingTheHandleKillsItsWholeGroup) {
  pid_t pid = 0;
  pid_t grandchild = 0;
  {
    Child child = spawn(helper({"grandchild"}));
    pid = child.pid;
    std::string line;
    char byte;
    while (::read(child.out.get(), &byte, 1) == 1 && byte != '\n') line += byte;
    grandchild = std::stoi(line);
    EXPECT_EQ(::getpgid(grandchild), pid) << "the child leads a group of its own";
    EXPECT_NE(::getpgid(pid), ::getpgid(0));
  }
  EXPECT_FALSE(alive(pid)) << "the child was not reaped";
  // The grandchild, orphaned to us, dies with the group.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!gone(grandchild) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(gone(grandchild));
  end_all_orphans();
}

TEST(Child, HasExitedLeavesTheChildToBeReapedOnce) {
  Child child = spawn(helper({"exit", "4"}));
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!has_exited(child) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(has_exited(child));
  EXPECT_FALSE(child.wait_status.has_value());
  int status = end_child(child);
  EXPECT_EQ(exit_code(status), 4);
  EXPECT_EQ(end_child(child), status);  // reaped once: never signals a recycled pid
}

TEST(Orphans, ADescendantThatLeftItsGroupIsEndedByItsEnvironment) {
  Command command = helper({"setsid-orphan"});
  set_env(command, "PROCESS_TEST_RUN", "orphan-test");
  FinishedRun finished = run_to_end(command);
  ASSERT_EQ(finished.exit_code, 0);
  pid_t orphan = std::stoi(finished.out);
  EXPECT_TRUE(alive(orphan)) << "the orphan should have outlived its group";
  end_orphans_with("PROCESS_TEST_RUN=other");
  EXPECT_TRUE(alive(orphan)) << "an orphan of another run was ended";
  end_orphans_with("PROCESS_TEST_RUN=orphan-test");
  EXPECT_FALSE(alive(orphan)) << "still alive, or not reaped";
}

// ---------------------------------------------------------------------------
// Process sets: what the end of a set reaches, by how it is tracked.

/// The pid a helper printed on the first line of its stdout; -1 for none.
pid_t printed_pid(Child& child) {
  std::string line;
  char byte;
  while (::read(child.out.get(), &byte, 1) == 1 && byte != '\n') line += byte;
  return line.empty() ? -1 : std::stoi(line);
}

/// Runs the helper `action` in `set`, `marker` in its environment, and ends
/// it; the pid of what it left running.
pid_t left_by(const char* action, ProcessSet& set, const std::string& marker) {
  Command command = helper({action});
  std::size_t equals = marker.find('=');
  set_env(command, marker.substr(0, equals), marker.substr(equals + 1));
  Child child = spawn(command, set);
  pid_t left = printed_pid(child);
  end_child(child);
  return left;
}

struct SetCase {
  const char* name;
  SetTracking tracking;
  /// The helper that leaves a process: "setsid-orphan" keeps the marker in
  /// its environment, "escape" clears it, re-executed in a session of its own.
  const char* leaves;
  /// Whether the set's end kills and reaps it; else only end_all_orphans does.
  bool ended_with_the_set;
};

void PrintTo(const SetCase& c, std::ostream* os) { *os << c.name; }

class SetEnd : public testing::TestWithParam<SetCase> {};

TEST_P(SetEnd, KillsAndReapsWhatItsChildrenLeftWhereItCanSeeIt) {
  const SetCase& c = GetParam();
  if (c.tracking == SetTracking::best && !sets_have_cgroups()) GTEST_SKIP() << "no cgroup: " << process_ownership();
  std::string marker = std::string("PROCESS_TEST_SET=") + c.name;
  ProcessSet set = open_process_set(marker, Interruption{}, c.tracking);
  std::string cgroup = set.cgroup;
  EXPECT_EQ(cgroup.empty(), c.tracking == SetTracking::environment_only);
  pid_t left = left_by(c.leaves, set, marker);
  ASSERT_GT(left, 0);
  ASSERT_TRUE(alive(left)) << "it should have outlived its parent's group";
  EXPECT_NE(::getsid(left), ::getsid(0));

  end_process_set(set);
  EXPECT_EQ(alive(left), !c.ended_with_the_set) << "alive means running, or dead and not reaped";
  if (!cgroup.empty()) {
    EXPECT_FALSE(std::filesystem::exists(cgroup)) << "the set's cgroup was left";
  }
  end_all_orphans();
  EXPECT_FALSE(alive(left));
}

INSTANTIATE_TEST_SUITE_P(
    ByTracking, SetEnd,
    testing::Values(SetCase{"cgroup_escapee", SetTracking::best, "escape", true},
                    SetCase{"cgroup_orphan", SetTracking::best, "setsid-orphan", true},
                    SetCase{"environment_orphan", SetTracking::environment_only, "setsid-orphan", true},
                    // What no cgroup tracks and its environment no longer names
                    // lives until the program's end.
                    SetCase{"environment_escapee", SetTracking::environment_only, "escape", false}),
    [](const auto& info) { return std::string(info.param.name); });

class SetsInFlight : public testing::TestWithParam<SetCase> {};

TEST_P(SetsInFlight, EndingOneLeavesTheOthersProcessesAlone) {
  const SetCase& c = GetParam();
  if (c.tracking == SetTracking::best && !sets_have_cgroups()) GTEST_SKIP() << "no cgroup: " << process_ownership();
  std::string first_marker = std::string("PROCESS_TEST_SET=first_") + c.name;
  std::string second_marker = std::string("PROCESS_TEST_SET=second_") + c.name;
  ProcessSet first = open_process_set(first_marker, Interruption{}, c.tracking);
  ProcessSet second = open_process_set(second_marker, Interruption{}, c.tracking);
  pid_t first_left = left_by(c.leaves, first, first_marker);
  pid_t second_left = left_by(c.leaves, second, second_marker);
  ASSERT_GT(first_left, 0);
  ASSERT_GT(second_left, 0);

  end_process_set(first);
  EXPECT_FALSE(alive(first_left));
  EXPECT_TRUE(alive(second_left)) << "the first set's end reached the second's process";
  end_process_set(second);
  EXPECT_FALSE(alive(second_left));
  end_all_orphans();
}

INSTANTIATE_TEST_SUITE_P(ByTracking, SetsInFlight,
                         testing::Values(SetCase{"cgroup", SetTracking::best, "escape", true},
                                         SetCase{"environment", SetTracking::environment_only, "setsid-orphan", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ProcessSets, AChildRunsInTheSetsCgroupFromItsStart) {
  if (!sets_have_cgroups()) GTEST_SKIP() << "no cgroup: " << process_ownership();
  ProcessSet set = open_process_set("PROCESS_TEST_SET=cgroup", Interruption{});
  Child child = spawn(helper({"sleep"}), set);
  std::string cgroups = read_whole_file("/proc/" + std::to_string(child.pid) + "/cgroup");
  std::size_t line = cgroups.find("0::/");
  ASSERT_NE(line, std::string::npos) << cgroups;
  std::string v2 = cgroups.substr(line, cgroups.find('\n', line) - line);
  EXPECT_TRUE(v2.ends_with("/" + std::filesystem::path(set.cgroup).filename().string())) << v2 << " in " << set.cgroup;
}

TEST(ProcessSets, ReleasingTheHandleEndsTheSet) {
  if (!sets_have_cgroups()) GTEST_SKIP() << "no cgroup: " << process_ownership();
  std::string cgroup;
  pid_t left = -1;
  {
    ProcessSet set = open_process_set("PROCESS_TEST_SET=handle", Interruption{});
    cgroup = set.cgroup;
    left = left_by("escape", set, "PROCESS_TEST_SET=handle");
    ProcessSet moved = std::move(set);
    EXPECT_TRUE(set.cgroup.empty());
    EXPECT_TRUE(alive(left)) << "moving the handle ended the set";
  }
  EXPECT_FALSE(alive(left));
  EXPECT_FALSE(std::filesystem::exists(cgroup));
}

TEST(ProcessSets, WhatAnEndCutShortLeftIsEndedAtTheProgramsEnd) {
  if (!sets_have_cgroups()) GTEST_SKIP() << "no cgroup: " << process_ownership();
  ProcessSet set = open_process_set("PROCESS_TEST_SET=abandoned", Interruption{});
  std::string cgroup = set.cgroup;
  std::string home = std::filesystem::path(cgroup).parent_path().string();
  pid_t left = left_by("escape", set, "PROCESS_TEST_SET=abandoned");
  // As an interruption leaves it: forgotten, its processes alive.
  set.cgroup.clear();
  set.cgroup_dir.close();
  end_all_process_sets();
  end_all_orphans();
  EXPECT_FALSE(alive(left));
  EXPECT_FALSE(std::filesystem::exists(cgroup));
  EXPECT_FALSE(std::filesystem::exists(home)) << "this process's cgroup of sets was left";
  // Sets opened later still get a cgroup.
  ProcessSet later = open_process_set("PROCESS_TEST_SET=later", Interruption{});
  EXPECT_FALSE(later.cgroup.empty());
}

/// Cgroups a tool makes inside its set's cgroup: how deep, under what name,
/// and whether one of the set's processes is moved into the innermost.
struct NestedCase {
  const char* name;
  int levels;
  std::size_t name_length;
  bool member_inside;
};

void PrintTo(const NestedCase& c, std::ostream* os) { *os << c.name; }

class NestedCgroups : public testing::TestWithParam<NestedCase> {};

// A tool may make cgroups of its own below its set's (as root, or with the
// cgroup delegated) and put its processes there; they end with the set,
// cgroups and all, however deep.
TEST_P(NestedCgroups, AreKilledAndRemovedWithTheSet) {
  const NestedCase& c = GetParam();
  if (!sets_have_cgroups()) GTEST_SKIP() << "no cgroup: " << process_ownership();
  ProcessSet set = open_process_set("PROCESS_TEST_SET=nested", Interruption{});
  std::string cgroup = set.cgroup;
  Child child = spawn(helper({"sleep"}), set);
  Fd innermost = make_nested_directories(cgroup, std::string(c.name_length, 'n'), c.levels);
  ASSERT_TRUE(innermost) << "cannot make cgroups below " << cgroup << ": " << std::strerror(errno);
  if (c.member_inside) {
    Fd procs(::openat(innermost.get(), "cgroup.procs", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(procs);
    write_all(procs, std::to_string(child.pid));
  }
  innermost.close();

  end_process_set(set);
  EXPECT_TRUE(gone(child.pid)) << "the set's process lives on";
  EXPECT_FALSE(std::filesystem::exists(cgroup)) << "the set's cgroup was left";
  end_child(child);
  // Nothing is left for a later sweep either.
  if (std::filesystem::exists(cgroup)) remove_cgroup(cgroup);
}

INSTANTIATE_TEST_SUITE_P(ByDepth, NestedCgroups,
                         testing::Values(NestedCase{"two_levels_holding_a_process", 2, 5, true},
                                         // 20 names of 250 characters: over 5000, past PATH_MAX.
                                         NestedCase{"deeper_than_a_path_can_name", 20, 250, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ProcessSets, OwnershipSaysHowSetsAreTracked) {
  std::string_view ownership = process_ownership();
  EXPECT_TRUE(ownership.starts_with("a cgroup per process set, under /") ||
              ownership.starts_with("process groups and environment matching ("))
      << ownership;
}

}  // namespace
