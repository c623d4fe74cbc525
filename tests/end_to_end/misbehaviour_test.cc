// The race program against a tool that behaves badly: processes that will
// not die or that outlive their run, floods of output, odd info.json files,
// signals, and surroundings (TMPDIR, stdout, permissions) that are not the
// usual ones. Whatever happens, the verdict must be right and nothing of the
// run may be left when the program exits.
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "race_harness.h"
#include "test_support.h"
#include "text/text.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const std::string kCaseName = "stream_and_hook_check_deliver_exactly_once";

/// A name gtest accepts for a parameter: the mode's flags joined by '_'.
std::string param_name(std::string text) {
  std::replace_if(text.begin(), text.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
  return text;
}

// ---------------------------------------------------------------------------
// One table for every misbehaviour of the tool: the verdict, within a
// generous time, and (checked by run_race for every row) no process of the
// run alive the moment the program exits, nothing left in TMPDIR, bounded
// memory.

struct Misbehaviour {
  std::string mode;
  int exit_code;
  /// For a failure: the report's message, then the compared values.
  std::string message = "";
  std::string left = "";
  std::string right = "";
  bool message_is_prefix = false;  ///< The rest of the message varies from run to run.
  int within_seconds = 30;
  /// Time for a listener the program failed to end to recreate its home.
  int settle_ms = 0;
  std::string program = RACE_PROGRAM_FAKE;
};

void PrintTo(const Misbehaviour& c, std::ostream* os) { *os << c.mode; }

class ToolMisbehaviour : public testing::TestWithParam<Misbehaviour> {};

TEST_P(ToolMisbehaviour, GivesTheVerdictInTimeAndLeavesNothingBehind) {
  const Misbehaviour& c = GetParam();
  RaceLaunch launch;
  launch.program = c.program;
  launch.mode = c.mode;
  // Past the bound, but not so far that a hung program holds up the suite.
  launch.limit = std::chrono::seconds(c.within_seconds + 15);
  launch.settle = std::chrono::milliseconds(c.settle_ms);
  ProgramRun run = run_race(launch);
  EXPECT_EQ(run.signal, 0) << "the program was killed by a signal";
  EXPECT_EQ(run.exit_code, c.exit_code) << excerpt(run.out) << run.err;
  EXPECT_LT(run.seconds, c.within_seconds);
  if (c.exit_code == 0) {
    EXPECT_TRUE(contains(run.out, "exactly_once ... ok")) << excerpt(run.out);
  } else {
    expect_failure_report(run, c.message, c.left, c.right, c.message_is_prefix);
  }
}

auto misbehaviour_name = [](const testing::TestParamInfo<Misbehaviour>& info) { return param_name(info.param.mode); };

// A listener that only SIGKILL ends, whatever step fails first.
INSTANTIATE_TEST_SUITE_P(
    StubbornListener, ToolMisbehaviour,
    testing::Values(
        Misbehaviour{"stubborn,no_info", 101, "info.json missing: No such file or directory"},
        Misbehaviour{"stubborn,info_not_json", 101, "info.json parse: ", "", "", true},
        Misbehaviour{"stubborn,session_absent", 101, "session_id field missing"},
        Misbehaviour{"stubborn,send_exit_3", 101, R"(send must exit 0; stderr: send broke: "disk" full)", "3", "0"},
        Misbehaviour{"stubborn,hook_exit_1", 101, "hook-check must always exit 0", "1", "0"},
        // Wakes 700 ms after its start and recreates its directories: had it
        // survived the run, a sandbox would reappear in TMPDIR.
        Misbehaviour{"late_start,no_info", 101, "info.json missing: No such file or directory", "", "", false, 30,
                     1500}),
    misbehaviour_name);

#ifdef RACE_PROGRAM_FAKE_BOUNDED
// The build without pidfd, whose tool runs are bounded at 3 s: the bound
// holds there too, and only a run still going is reported as killed.
Misbehaviour bounded(Misbehaviour row) {
  row.program = RACE_PROGRAM_FAKE_BOUNDED;
  return row;
}

INSTANTIATE_TEST_SUITE_P(
    ToolRunBound, ToolMisbehaviour,
    testing::Values(
        bounded({"exactly_once", 0}),
        bounded({"send_hangs", 101, "wait send failed: still running after 3 s; killed", "", "", false, 20}),
        bounded({"hook_hangs", 101, "wait hook-check failed: still running after 3 s; killed", "", "", false, 20}),
        // Every outcome of the stop is ignored, its hanging too.
        bounded({"stop_hangs", 0, "", "", "", false, 20}),
        // Exited at once, though what it left holds its output open.
        bounded({"send_sleeper", 0, "", "", "", false, 10}),
        bounded({"hook_sleeper", 0, "", "", "", false, 10}),
        bounded({"hook_floods_first,big_session", 0, "", "", "", false, 10})),
    misbehaviour_name);
#endif

INSTANTIATE_TEST_SUITE_P(
    ListenerStderr, ToolMisbehaviour,
    testing::Values(
        // ~6 KB every 20 ms: a listener blocked on a full stderr pipe would
        // neither deliver nor see the stop.
        Misbehaviour{"stderr_flood", 0, "", "", "", false, 10},
        Misbehaviour{"stderr_burst", 0},
        Misbehaviour{"stderr_text,send_exit_3", 101,
                     "send must exit 0; stderr: send broke: \"disk\" full\n"
                     R"(listener stderr: "listener: warming up\n")",
                     "3", "0"}),
    misbehaviour_name);

INSTANTIATE_TEST_SUITE_P(
    LinesThatAreNotUtf8, ToolMisbehaviour,
    testing::Values(
        // The token after the bad line still counts: here it makes a duplicate.
        Misbehaviour{"stray_byte,both", 101,
                     "exactly-once invariant violated: stream_count=1 hook_count=1 (expected total=1)\n"
                     R"(stream stdout: "listening\n)" + kFffd + R"(\nRACE_TOKEN_body_)",
                     "2", "1", true},
        Misbehaviour{"stray_byte", 0}),
    misbehaviour_name);

// Processes a tool run leaves behind, holding its output or not, in its
// process group or out of it.
INSTANTIATE_TEST_SUITE_P(
    LeftoverProcesses, ToolMisbehaviour,
    testing::Values(Misbehaviour{"grandchild_yes", 0},
                    Misbehaviour{"grandchild_zero", 0},
                    Misbehaviour{"send_sleeper", 0},
                    Misbehaviour{"hook_sleeper", 0},
                    Misbehaviour{"stop_sleeper", 0},
                    Misbehaviour{"listener_sleeper", 0},
                    Misbehaviour{"listener_setsid_sleeper", 0}),
    misbehaviour_name);

INSTANTIATE_TEST_SUITE_P(
    HookCheck, ToolMisbehaviour,
    testing::Values(
        // 1 MiB out before reading a 100 KB payload: both pipes full at once.
        Misbehaviour{"hook_floods_first,big_session", 0},
        // Exits with most of its 100 KB payload unwritten: judged by its exit
        // code and output, not by the broken pipe.
        Misbehaviour{"hook_only,hook_skips_stdin,big_session", 0},
        Misbehaviour{"hook_twice", 101,
                     "exactly-once invariant violated: stream_count=0 hook_count=2 (expected total=1)\n"
                     R"(stream stdout: "listening\n")" "\n" R"(hook stdout: "RACE_TOKEN_body_)",
                     "2", "1", true},
        // kill(0, SIGTERM) from the send must reach only the send.
        Misbehaviour{"send_kills_group", 101, "send must exit 0; stderr: ", "-1", "0"}),
    misbehaviour_name);

INSTANTIATE_TEST_SUITE_P(
    InfoJson, ToolMisbehaviour,
    testing::Values(
        Misbehaviour{"info_fifo", 101, "info.json missing: not a regular file"},
        Misbehaviour{"info_dev_zero", 101, "info.json missing: not a regular file"},
        Misbehaviour{"info_dir", 101, "info.json missing: not a regular file"},
        Misbehaviour{"info_huge", 101, "info.json missing: larger than 1 MiB"},
        Misbehaviour{"info_overflow", 101, "info.json parse: ", "", "", true},
        Misbehaviour{"info_nul", 101, "session_id holds a NUL character"},
        // Written 300 ms after the listener starts: inside the 500 ms pause.
        Misbehaviour{"info_late", 0}),
    misbehaviour_name);

// ---------------------------------------------------------------------------
// Interruption: the program ends every tool process, removes the sandbox,
// reports the case as interrupted and dies by the same signal.

struct Moment {
  const char* name;
  const char* mode;
  const char* after;  ///< The tool run whose start the signal follows.
  std::chrono::milliseconds delay;
};

// Before info.json is read (500 ms after the listener's start), during the
// 2 s delivery wait (nothing is delivered), during the 12 s exit wait (the
// listener ignores the stop).
void PrintTo(const Moment& m, std::ostream* os) { *os << m.name; }

const Moment kMoments[] = {
    {"before_info_json", "exactly_once", "poll", std::chrono::milliseconds(150)},
    {"delivery_wait", "neither", "hook-check", std::chrono::milliseconds(500)},
    {"exit_wait", "stubborn", "stop", std::chrono::milliseconds(500)},
};

struct Signal {
  int number;
  const char* name;
};

void PrintTo(const Signal& s, std::ostream* os) { *os << s.name; }

const Signal kSignals[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};

class Interruption : public testing::TestWithParam<std::tuple<Signal, Moment>> {};

TEST_P(Interruption, EndsTheRunReportsItAndDiesByTheSameSignal) {
  const Signal sig = std::get<0>(GetParam());
  const Moment moment = std::get<1>(GetParam());
  PrivateDir dir;
  RaceLaunch launch;
  launch.mode = moment.mode;
  launch.limit = std::chrono::seconds(60);
  bool sent = false;
  launch.while_running = [&](pid_t pid, const std::function<bool()>& exited) {
    if (!wait_for_line_starting(dir.report(), moment.after, exited)) return;
    auto until = std::chrono::steady_clock::now() + moment.delay;
    while (std::chrono::steady_clock::now() < until && !exited())
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (exited()) return;
    ::kill(pid, sig.number);
    sent = true;
  };
  ProgramRun run = run_race(launch, dir);
  ASSERT_TRUE(sent) << "the program ended before the moment came:\n" << excerpt(run.out);
  EXPECT_EQ(run.signal, sig.number) << "exit code " << run.exit_code << "\n" << excerpt(run.out);
  EXPECT_TRUE(std::regex_search(run.out, std::regex("(^|\n)case " + kCaseName + R"( \.\.\. interrupted \(\d+\.\d+ s\)\n)")))
      << excerpt(run.out);
  EXPECT_TRUE(std::regex_search(
      run.out, std::regex(R"((^|\n)result: interrupted\. 0 passed; 0 failed; 0 ignored; 0 filtered out; finished in \d+\.\d+ s\n)")))
      << excerpt(run.out);
  // Well before the 12 s exit wait would have run out by itself.
  EXPECT_LT(run.seconds, 10);
}

INSTANTIATE_TEST_SUITE_P(AtEachStep, Interruption,
                         testing::Combine(testing::ValuesIn(kSignals), testing::ValuesIn(kMoments)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// ---------------------------------------------------------------------------
// Signals beyond one interruption: one ignored from the start, a second
// interrupting signal, and a stop from the terminal (Ctrl-Z) and its `fg`.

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
bool info_json_written(const std::string& home) {
  std::error_code error;
  for (fs::directory_iterator it(fs::path(home) / ".qmr" / "zarnery", error), end; !error && it != end;
       it.increment(error)) {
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
              return (listener = listener_pid(home)) != -1 && info_json_written(home) && threads_of(pid).size() >= 3;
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
    listener_stopped = program_stopped && wait_until([&] { return process_state(listener) == 'T'; }, exited,
                                                     std::chrono::seconds(10));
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

// ---------------------------------------------------------------------------
// A failure report larger than a pipe holds, written where writing fails.

/// Fails with the listener's 100 KB of text quoted in the report.
const char* kBigReportMode = "chatty,neither";

TEST(BigReport, IsLargerThanAPipeHolds) {
  ProgramRun run = run_program(RACE_PROGRAM_FAKE, kBigReportMode);
  EXPECT_EQ(run.exit_code, 101);
  EXPECT_GT(run.out.size(), 65536u);
}

class UnwritableOutput : public testing::TestWithParam<ProgramOutput> {};

TEST_P(UnwritableOutput, StillEndsWithTheFailureStatus) {
  RaceLaunch launch;
  launch.mode = kBigReportMode;
  launch.output = GetParam();
  ProgramRun run = run_race(launch);
  EXPECT_EQ(run.signal, 0) << run.err;
  EXPECT_EQ(run.exit_code, 101) << run.err;
}

INSTANTIATE_TEST_SUITE_P(BigReport, UnwritableOutput,
                         testing::Values(ProgramOutput::closed_pipe, ProgramOutput::full_device),
                         [](const auto& info) {
                           return std::string(info.param == ProgramOutput::closed_pipe ? "closed_pipe" : "dev_full");
                         });

// ---------------------------------------------------------------------------
// What the report keeps of the listener's outputs.

/// The raw text between the quotes after `label` (escapes left as they are),
/// and what follows the closing quote.
std::optional<std::pair<std::string, std::string>> quoted_after(const std::string& report, const std::string& label) {
  std::size_t start = report.find(label + "\"");
  if (start == std::string::npos) return std::nullopt;
  start += label.size() + 1;
  for (std::size_t i = start; i < report.size(); ++i) {
    if (report[i] == '\\') {
      ++i;
    } else if (report[i] == '"') {
      return std::make_pair(report.substr(start, i - start), report.substr(i + 1));
    }
  }
  return std::nullopt;
}

/// Characters a quoted text stands for: each escape is one.
std::size_t unquoted_size(const std::string& raw) {
  std::size_t size = 0;
  for (std::size_t i = 0; i < raw.size(); ++i, ++size) {
    if (raw[i] != '\\') continue;
    ++i;
    if (i < raw.size() && raw[i] == 'u') i = raw.find('}', i);
  }
  return size;
}

TEST(ListenerStderr, KeepsOnlyItsLast64KiBInTheReport) {
  // Two ~3 KB lines every 20 ms for more than 2 s: far more than 64 KiB.
  ProgramRun run = run_program(RACE_PROGRAM_FAKE, "stderr_flood,neither");
  EXPECT_EQ(run.exit_code, 101);
  EXPECT_TRUE(contains(run.out, "\nhook stdout: \"\"\nlistener stderr: \"")) << excerpt(run.out);
  auto quoted = quoted_after(run.out, "\nlistener stderr: ");
  ASSERT_TRUE(quoted) << excerpt(run.out);
  EXPECT_TRUE(quoted->second.starts_with("\n  left: 0\n right: 1\n")) << excerpt(quoted->second);
  std::size_t kept = unquoted_size(quoted->first);
  EXPECT_LE(kept, 65536u);
  EXPECT_GT(kept, 65536u - 3001u) << "less than the last 64 KiB, beyond a cut at a line start";
}

// The capture keeps 16 MiB; the message shows that much of it only at its
// two ends, and counts both what it cut and what was never kept.
TEST(ListenerStdout, BeyondSixteenMiBIsLeftOutAndCounted) {
  ProgramRun run = run_program(RACE_PROGRAM_FAKE, "stdout_flood,neither");
  EXPECT_EQ(run.exit_code, 101);
  auto head = quoted_after(run.out, "\nstream stdout: ");
  ASSERT_TRUE(head) << excerpt(run.out);
  std::smatch cut;
  ASSERT_TRUE(std::regex_search(head->second.cbegin(), head->second.cbegin() + std::min<std::size_t>(200, head->second.size()),
                                cut, std::regex(R"(^ \((\d+) bytes left out\) )")))
      << excerpt(head->second, 200);
  auto tail = quoted_after(head->second, " bytes left out) ");
  ASSERT_TRUE(tail) << excerpt(head->second, 200);
  std::smatch never_kept;
  ASSERT_TRUE(std::regex_search(tail->second.cbegin(), tail->second.cbegin() + std::min<std::size_t>(200, tail->second.size()),
                                never_kept, std::regex(R"(^ \((\d+) bytes left out\)\nhook stdout: "")")))
      << excerpt(tail->second, 200);
  const std::size_t shown = unquoted_size(head->first) + unquoted_size(tail->first);
  // "listening\n" and 17 MiB of filler lines, at most 16 MiB of them kept.
  EXPECT_EQ(shown + std::stoull(cut[1]) + std::stoull(never_kept[1]), (17u << 20) + 10u);
  EXPECT_GE(std::stoull(never_kept[1]), (17u << 20) + 10u - (16u << 20));
  EXPECT_LE(shown, 64u << 10);
}

// ---------------------------------------------------------------------------
// What each tool run is given.

std::string bytes_of(const json& recorded) {
  auto bytes = recorded.get<std::vector<std::uint8_t>>();
  return std::string(bytes.begin(), bytes.end());
}

TEST(ToolRuns, GetTheirArgumentsAndInput) {
  RaceLaunch launch;
  launch.mode = "exactly_once";
  // So that a listener inheriting the program's stdin shows.
  launch.stdin_open_pipe = true;
  ProgramRun run = run_race(launch);
  ASSERT_EQ(run.exit_code, 0) << excerpt(run.out);
  ASSERT_TRUE(run.calls.count("poll")) << "no listener run was recorded";
  auto poll_args = run.calls["poll"]["args"].get<std::vector<std::string>>();
  ASSERT_EQ(poll_args.size(), 6u);
  std::string agent = poll_args[1];
  EXPECT_TRUE(std::regex_match(agent, std::regex("stream_hook_race_" + std::to_string(run.pid) + "_[0-9]+")))
      << agent;
  EXPECT_EQ(run.calls["poll"]["stdin_target"], "/dev/null");

  struct Expected {
    const char* command;
    std::vector<std::string> args;
    std::optional<std::string> stdin;  ///< Exactly, when known in advance.
  };
  const Expected expected[] = {
      {"poll", {"poll", agent, "listen", "--setup", "--pulse-interval", "10"}, std::nullopt},
      {"send", {"send", agent, "racesender"}, std::nullopt},  // the token is new each run: below
      {"hook-check", {"hook-check"}, R"({"session_id":"fake-session-1"})"},
      {"stop", {"stop", agent}, std::nullopt},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.command);
    ASSERT_TRUE(run.calls.count(e.command)) << "not recorded";
    const json& call = run.calls[e.command];
    EXPECT_EQ(call["args"].get<std::vector<std::string>>(), e.args);
    if (e.stdin) {
      EXPECT_EQ(bytes_of(call["stdin"]), *e.stdin);
    }
    EXPECT_TRUE(call["nice"].is_number_integer()) << call.dump();
  }
  // What tests of the niceness the program gives its tool runs read. The
  // listener prints nothing when a loaded machine lets the hook check win.
  for (const char* when : {"at_start", "at_stop"})
    EXPECT_TRUE(run.poll_nice[when].is_number_integer()) << when << ": " << run.poll_nice.dump();
  ASSERT_TRUE(run.poll_nice.contains("at_delivery")) << run.poll_nice.dump();
  EXPECT_TRUE(run.poll_nice["at_delivery"].is_number_integer() || run.poll_nice["at_delivery"].is_null())
      << run.poll_nice.dump();
  EXPECT_TRUE(std::regex_match(bytes_of(run.calls["send"]["stdin"]), std::regex("RACE_TOKEN_[A-Za-z0-9_]+\n")))
      << bytes_of(run.calls["send"]["stdin"]);
  EXPECT_EQ(run.calls["hook-check"]["ZARN_SESSION_ID"], "fake-session-1");
}

TEST(ToolRuns, SeeOnlyTheHomeVariablesChanged) {
  PrivateDir dir;
  RaceLaunch launch;
  launch.mode = "exactly_once";
  // Names that start like HOME but are other variables.
  launch.env = {{"HOMEX", "keep"}, {"HOME_", "x"}, {"HOMEPATH", "\\win"}};
  ProgramRun run = run_race(launch, dir);
  ASSERT_EQ(run.exit_code, 0) << excerpt(run.out);
  ASSERT_EQ(run.homes.size(), 1u);
  std::string home = *run.homes.begin();
  EXPECT_EQ(fs::path(home).parent_path(), dir.tmpdir());
  ASSERT_EQ(run.calls.size(), 4u);
  for (const auto& [command, call] : run.calls) {
    SCOPED_TRACE(command);
    const json& env = call["env"];
    EXPECT_EQ(env.value("HOMEX", ""), "keep");
    EXPECT_EQ(env.value("HOME_", ""), "x");
    EXPECT_EQ(env.value("HOMEPATH", ""), "\\win");
    EXPECT_EQ(env.value("HOME", ""), home);
    EXPECT_EQ(env.value("USERPROFILE", ""), home);
    EXPECT_EQ(env.value("QMR_HOME", ""), home + "/.qmr");
  }
}

// ---------------------------------------------------------------------------
// The command line.

class UnknownOption : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(UnknownOption, IsAnErrorWithTheUsage) {
  const std::vector<std::string>& args = GetParam();
  ProgramRun run = run_program(RACE_PROGRAM_FAKE, "exactly_once", args);
  EXPECT_EQ(run.exit_code, 101);
  EXPECT_TRUE(contains(run.err, "error: unrecognized option '" + args.front() + "'")) << run.err;
  EXPECT_TRUE(contains(run.err, "usage: ")) << run.err;
  EXPECT_TRUE(run.commands.empty()) << "the tool was run";
}

INSTANTIATE_TEST_SUITE_P(CommandLine, UnknownOption,
                         testing::Values(std::vector<std::string>{"-x"}, std::vector<std::string>{"-xyz"},
                                         std::vector<std::string>{"--frobnicate", "exactly_once"}),
                         [](const auto& info) { return param_name(info.param.front()); });

// ---------------------------------------------------------------------------
// Where the sandbox goes.

struct TempParent {
  const char* name;
  /// Variables for the program; "{tmp}" stands for the private TMPDIR,
  /// "{dir}" for the directory holding it.
  std::vector<std::pair<std::string, std::string>> env;
  bool run_in_dir = false;  ///< Start the program in "{dir}" (for relative paths).
};

void PrintTo(const TempParent& c, std::ostream* os) { *os << c.name; }

class SandboxParent : public testing::TestWithParam<TempParent> {};

TEST_P(SandboxParent, IsTheFirstNonEmptyVariableMadeAbsolute) {
  PrivateDir dir;
  RaceLaunch launch;
  launch.mode = "exactly_once";
  for (auto [name, value] : GetParam().env) {
    for (auto [from, to] : {std::pair<std::string, std::string>{"{tmp}", dir.tmpdir().string()},
                            {"{dir}", dir.path().string()}})
      if (auto at = value.find(from); at != std::string::npos) value.replace(at, from.size(), to);
    launch.env.emplace_back(name, value);
  }
  if (GetParam().run_in_dir) launch.cwd = dir.path();
  ProgramRun run = run_race(launch, dir);
  EXPECT_EQ(run.exit_code, 0) << excerpt(run.out);
  ASSERT_EQ(run.homes.size(), 1u);
  fs::path home = *run.homes.begin();
  EXPECT_TRUE(home.is_absolute()) << home;
  std::error_code error;
  EXPECT_TRUE(fs::equivalent(fs::absolute(dir.path() / home).parent_path(), dir.tmpdir(), error)) << home;
}

INSTANTIATE_TEST_SUITE_P(
    TemporaryDirectory, SandboxParent,
    testing::Values(
        TempParent{"tmpdir_first", {{"TMPDIR", "{tmp}"}, {"TMP", "{dir}/no_tmp"}, {"TEMP", "{dir}/no_temp"}}},
        TempParent{"tmp_after_empty_tmpdir", {{"TMPDIR", ""}, {"TMP", "{tmp}"}, {"TEMP", "{dir}/no_temp"}}},
        TempParent{"temp_next", {{"TMPDIR", ""}, {"TMP", ""}, {"TEMP", "{tmp}"}, {"TEMPDIR", "{dir}/no"}}},
        TempParent{"tempdir_last", {{"TMPDIR", ""}, {"TMP", ""}, {"TEMP", ""}, {"TEMPDIR", "{tmp}"}}},
        TempParent{"relative_tmpdir", {{"TMPDIR", "tmp"}}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MissingSandboxParent, FailsTheCaseNamingIt) {
  PrivateDir dir;
  fs::path missing = dir.path() / "missing";
  RaceLaunch launch;
  launch.mode = "exactly_once";
  launch.env = {{"TMPDIR", missing.string()}};
  ProgramRun run = run_race(launch, dir);
  EXPECT_EQ(run.exit_code, 101);
  expect_failure_report(run, "sandbox: cannot create a directory in '" + missing.string() +
                                 "': No such file or directory");
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_TRUE(run.commands.empty()) << "the tool was run";
}

// ---------------------------------------------------------------------------
// A sandbox a tool made partly read-only is still removed. Permissions do
// not hold for root, so as root the program runs as nobody (uid 65534).

TEST(SandboxRemoval, SucceedsAfterAToolMadePartOfItReadOnly) {
  PrivateDir dir;
  RaceLaunch launch;
  launch.mode = "readonly_dir";
  if (::geteuid() == 0) {
    const char* setpriv = "/usr/bin/setpriv";
    if (::access(setpriv, X_OK) != 0) GTEST_SKIP() << "running as root and " << setpriv << " is missing";
    std::vector<std::string> as_nobody = {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
      ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0) << entry.path();
    ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
    // The program starts the tool at its absolute build path: both, and the
    // private directory, must be within nobody's reach.
    WatchedLaunch probe;
    probe.argv = as_nobody;
    probe.argv.insert(probe.argv.end(),
                      {"/bin/sh", "-c", R"(test -x "$1" && test -x "$2" && test -w "$3" && test -w "$4")", "sh",
                       RACE_PROGRAM_FAKE, FAKE_ZARN, dir.tmpdir().string(), dir.path().string()});
    WatchedExit reachable = run_watched(probe);
    if (reachable.code() != 0)
      GTEST_SKIP() << "uid 65534 cannot run " << RACE_PROGRAM_FAKE << " and " << FAKE_ZARN << " or write "
                   << dir.path() << ": " << reachable.err;
    launch.wrapper = as_nobody;
  }
  ProgramRun run = run_race(launch, dir);
  EXPECT_EQ(run.exit_code, 0) << excerpt(run.out) << run.err;
  ASSERT_TRUE(run.calls.count("poll"));
  EXPECT_NE(run.calls["poll"]["env"].value("HOME", ""), "") << "the listener never ran";
}

}  // namespace
