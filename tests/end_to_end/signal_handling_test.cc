// Signals beyond one interruption: one ignored from the start, a second
// interrupting signal, and a stop from the terminal (Ctrl-Z) and its `fg`.
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "race_harness.h"
#include "test_support.h"
#include "text/text.h"

namespace fs = std::filesystem;

namespace {

/// Waits until `done` holds (true), or the program has exited or `limit`
/// has passed (false).
bool wait_until(const std::function<bool()>& done, const std::function<bool()>& exited,
                std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (exited() || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

/// The home the fake's listener run was given, from its line in the
/// report; empty until there is one.
std::string listener_home(const fs::path& report) {
  std::istringstream lines(read_whole_file(report));
  std::string command, home, rest;
  while (lines >> command >> home && std::getline(lines, rest))
    if (command == "poll") return home;
  return {};
}

/// The listener run in `home`, or -1: the process whose environment holds
/// that home and whose command is "poll".
pid_t listener_pid(const std::string& home) {
  for (const std::string& line : processes_with_environment({"HOME=" + home}))
    if (contains(line, " poll ")) return static_cast<pid_t>(std::stol(line));
  return -1;
}

/// True once the listener in `home` has published its info.json.
/// Whether the listener `listener` in `home` has written its info.json,
/// seen as it sees it: where the program records file traces, the home is a
/// file system of the program's own mount namespace, which only its
/// processes' /proc/<pid>/root shows.
bool info_json_written(pid_t listener, const std::string& home) {
  std::error_code error;
  const fs::path seen = fs::path("/proc") / std::to_string(listener) / "root" / fs::path(home).relative_path();
  for (fs::directory_iterator it(seen / ".qmr" / "zarnery", error), end; !error && it != end; it.increment(error)) {
    std::error_code ignored;
    if (fs::is_regular_file(it->path() / "info.json", ignored)) return true;
  }
  return false;
}

/// The threads of `pid`; none once it is gone.
std::vector<pid_t> threads_of(pid_t pid) {
  std::vector<pid_t> threads;
  std::error_code error;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", error), end; !error && it != end;
       it.increment(error))
    threads.push_back(static_cast<pid_t>(std::stol(it->path().filename().string())));
  return threads;
}

/// True when every thread of `pid` is stopped ('T').
bool all_threads_stopped(pid_t pid) {
  std::vector<pid_t> threads = threads_of(pid);
  return !threads.empty() &&
         std::all_of(threads.begin(), threads.end(), [](pid_t thread) { return process_state(thread) == 'T'; });
}

/// A thread of `pid` other than its main one, or -1.
pid_t other_thread(pid_t pid) {
  for (pid_t thread : threads_of(pid))
    if (thread != pid) return thread;
  return -1;
}

/// True when /proc says `pid` ignores `sig` (its SigIgn mask).
bool ignores(pid_t pid, int sig) {
  std::istringstream status(read_whole_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("SigIgn:")) continue;
    unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    return (mask >> (sig - 1)) & 1u;
  }
  return false;
}

TEST(IgnoredSignal, StaysIgnoredAndTheRunPasses) {
  // Started as a script's background job (`program &`) is: SIGINT ignored.
  PrivateDir dir;
  RaceLaunch launch;
  launch.mode = "exactly_once";
  launch.ignored_signals = {SIGINT};
  launch.limit = std::chrono::seconds(60);
  bool sent = false;
  bool ignored_when_sent = false;
  launch.while_running = [&](pid_t pid, const std::function<bool()>& exited) {
    // In the pause before info.json is read: a wait an interruption ends.
    if (!wait_for_line_starting(dir.report(), "poll", exited)) return;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(150);
    while (std::chrono::steady_clock::now() < until && !exited())
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (exited()) return;
    ignored_when_sent = ignores(pid, SIGINT);
    ::kill(pid, SIGINT);
    sent = true;
  };
  ProgramRun run = run_race(launch, dir);
  ASSERT_TRUE(sent) << "the program ended before the moment came:\n" << excerpt(run.out);
  EXPECT_TRUE(ignored_when_sent) << "the program no longer ignored SIGINT";
  EXPECT_EQ(run.signal, 0) << "the program was killed by a signal\n" << excerpt(run.out);
  EXPECT_EQ(run.exit_code, 0) << excerpt(run.out) << run.err;
  EXPECT_TRUE(contains(run.out, "case " + kCaseName + " ... ok")) << excerpt(run.out);
  EXPECT_FALSE(contains(run.out, "interrupted")) << excerpt(run.out);
}

TEST(SecondSignal, KillsTheToolsAndEndsTheProgramAtOnce) {
  PrivateDir dir;
  RaceLaunch launch;
  // In the 12 s exit wait, with a listener only SIGKILL ends.
  launch.mode = "stubborn";
  launch.limit = std::chrono::seconds(60);
  bool sent = false;
  pid_t listener = -1;
  std::optional<double> seconds_after_signals;
  launch.while_running = [&](pid_t pid, const std::function<bool()>& exited) {
    if (!wait_for_line_starting(dir.report(), "stop", exited)) return;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < until && !exited())
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::string home = listener_home(dir.report());
    listener = listener_pid(home);
    if (exited() || listener == -1) return;
    // The first SIGTERM alone ends the run within milliseconds, so a second
    // one sent after it may find the program gone. Held stopped, the program
    // has both pending when it goes on: one for the whole process and one
    // for its main thread, which are not merged into one.
    ::kill(pid, SIGSTOP);
    bool stopped = wait_until([&] { return all_threads_stopped(pid); }, exited, std::chrono::seconds(10));
    if (stopped) {
      ::kill(pid, SIGTERM);
      ::syscall(SYS_tgkill, pid, pid, SIGTERM);
      sent = true;
    }
    auto signalled = std::chrono::steady_clock::now();
    ::kill(pid, SIGCONT);
    if (!sent) return;
    auto never = [] { return false; };
    if (wait_until(exited, never, std::chrono::seconds(30)))
      seconds_after_signals = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
    // The listener it killed is this process's child now (test programs are
    // subreapers, as the program is): reap it once it is dead. A listener
    // still alive after this wait is found by run_race.
    wait_until(
        [&] {
          int status = 0;
          ::waitpid(listener, &status, WNOHANG);
          return processes_with_environment({"HOME=" + home}).empty();
        },
        never, std::chrono::seconds(10));
    int status = 0;
    ::waitpid(listener, &status, WNOHANG);
    // Ending at once, the program leaves its sandbox (the listener's home).
    std::error_code ignored;
    if (fs::path(home).parent_path() == dir.tmpdir()) fs::remove_all(home, ignored);
  };
  ProgramRun run = run_race(launch, dir);
  ASSERT_NE(listener, -1) << "no listener found\n" << excerpt(run.out);
  ASSERT_TRUE(sent) << "the program ended before the moment came:\n" << excerpt(run.out);
  EXPECT_EQ(run.signal, SIGTERM) << "exit code " << run.exit_code << "\n" << excerpt(run.out);
  // Nothing of the tidy end: no case or run reported as interrupted. The
  // main thread, which writes that, takes one of the two signals, and the
  // second of them ends the program before that thread writes anything.
  EXPECT_FALSE(contains(run.out, "interrupted")) << excerpt(run.out);
  ASSERT_TRUE(seconds_after_signals) << "the program did not end";
  // The exit wait had more than 11 s to run.
  EXPECT_LT(*seconds_after_signals, 5);
}

/// Where the SIGTSTP goes. Sent to the process, as a terminal sends it, it
/// is taken by any one of the program's threads that does not block it,
/// most often the main one; the case itself runs on a thread of its own.
enum class StopTarget { process, other_thread };

std::string target_name(StopTarget target) {
  return target == StopTarget::process ? "sent_to_the_process" : "sent_to_another_thread";
}

void PrintTo(StopTarget target, std::ostream* os) { *os << target_name(target); }

class StopSignal : public testing::TestWithParam<StopTarget> {};

TEST_P(StopSignal, StopsTheToolsWithTheProgramAndContinuesThemWithIt) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer runs a handler only when the thread that took the
  // signal next enters its runtime, not when the signal arrives.
  if (GetParam() == StopTarget::other_thread) GTEST_SKIP() << "handler deferred under ThreadSanitizer";
#endif
  PrivateDir dir;
  RaceLaunch launch;
  // Only the listener delivers: a listener left stopped loses the message.
  launch.mode = "exactly_once";
  launch.limit = std::chrono::seconds(60);
  bool sent = false;
  bool listener_stopped = false;
  bool program_stopped = false;
  launch.while_running = [&](pid_t pid, const std::function<bool()>& exited) {
    if (!wait_for_line_starting(dir.report(), "poll", exited)) return;
    std::string home = listener_home(dir.report());
    pid_t listener = -1;
    // In the pause before info.json is read, before the message is sent,
    // once the program reads the listener's output: its reader thread starts
    // only after the listener is known to the signal handlers.
    if (!wait_until(
            [&] {
              return (listener = listener_pid(home)) != -1 && info_json_written(listener, home) &&
                     threads_of(pid).size() >= 3;
            },
            exited))
      return;
    if (GetParam() == StopTarget::process) {
      ::kill(pid, SIGTSTP);
    } else {
      pid_t thread = other_thread(pid);
      if (thread == -1) return;
      ::syscall(SYS_tgkill, pid, thread, SIGTSTP);
    }
    sent = true;
    // The program stops itself last: once it is, the listener has been sent
    // its SIGSTOP and must not have been continued since.
    program_stopped = wait_until([&] { return all_threads_stopped(pid); }, exited, std::chrono::seconds(10));
    listener_stopped =
        program_stopped && wait_until([&] { return process_state(listener) == 'T'; }, exited, std::chrono::seconds(10));
    ::kill(pid, SIGCONT);
  };
  ProgramRun run = run_race(launch, dir);
  ASSERT_TRUE(sent) << "the program ended before the moment came:\n" << excerpt(run.out);
  EXPECT_TRUE(program_stopped) << "the program was not stopped";
  EXPECT_TRUE(listener_stopped) << "the program was stopped, the listener not";
  EXPECT_EQ(run.signal, 0) << "the program was killed by a signal\n" << excerpt(run.out);
  EXPECT_EQ(run.exit_code, 0) << excerpt(run.out) << run.err;
  EXPECT_TRUE(contains(run.out, "case " + kCaseName + " ... ok")) << excerpt(run.out);
}

INSTANTIATE_TEST_SUITE_P(Taken, StopSignal, testing::Values(StopTarget::process, StopTarget::other_thread),
                         [](const auto& info) { return target_name(info.param); });

}  // namespace
