// How a test runs the program against the fake tool in a mode, and what it
// gets back: the one type the POSIX harness (race_harness.h) and the Windows
// one (windows_race_harness.h) share, so that a table of cases runs on both.
// Each platform's harness defines run_race(launch, dir), its own way of
// starting the program and of finding what the run left; the rest is here.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/types.h>
#endif

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "private_dir.h"
#ifdef _WIN32
#include "platform/windows/wide_text.h"
#else
#include "test_support.h"
#endif

#ifdef _WIN32
using RaceProcessId = DWORD;
/// A program started by run_race, for what a test does while it runs
/// (windows_race_harness.h).
struct RunningProgram;
#else
using RaceProcessId = pid_t;
#endif

/// How to run the program for one test.
struct RaceLaunch {
  std::string program = RACE_PROGRAM_FAKE;
  std::string mode;  ///< FAKE_ZARN_MODE.
  std::vector<std::string> args;
  /// Variables set for the program after those of the private temporary
  /// directory: TMPDIR, with TMP, TEMP and TEMPDIR removed first, on POSIX;
  /// TMP and TEMP, with TMPDIR removed, on Windows. So the machine's own
  /// settings cannot leak in.
  std::vector<std::pair<std::string, std::string>> env;
  /// Its stdin a pipe held open and never written, rather than none.
  bool stdin_open_pipe = false;
  std::chrono::seconds limit{120};  ///< The program is killed after this.
  /// Time given, after the immediate checks, to anything the run left
  /// running to recreate a sandbox before the temporary directory is read.
  std::chrono::milliseconds settle{0};
#ifdef _WIN32
  /// Started with a console of its own, so that a console event can be
  /// sent to it and its runs alone; its output still goes to the pipes.
  bool own_console = false;
  /// Its stdout a pipe already full that is never read.
  bool stdout_full_and_unread = false;
  /// Runs on a thread of its own while the program runs.
  std::function<void(const RunningProgram&)> while_running;
  /// Time the fake's processes get to end once the program has exited:
  /// none for a program that ends its runs itself; a killed one leaves
  /// that to the system, which ends the jobs the program's death closes.
  std::chrono::milliseconds leftovers_end_within{0};
  /// A program killed outright cannot remove its sandbox: the next
  /// program's start sweeps it.
  bool leaves_its_sandbox = false;
#else
  std::filesystem::path cwd;  ///< Empty: ours.
  ProgramOutput output = ProgramOutput::capture;
  std::vector<int> ignored_signals;  ///< See WatchedLaunch::ignored_signals.
  /// Argument vector put in front of the program (e.g. a command that drops privileges).
  std::vector<std::string> wrapper;
  /// Runs while the program runs (see WatchedLaunch::while_running).
  std::function<void(pid_t pid, const std::function<bool()>& exited)> while_running;
#endif
};

/// What one run of the program did and left.
struct ProgramRun {
  int exit_code = -1;  ///< -1 when a signal ended it.
  int signal = 0;      ///< The signal that ended it, else 0 (always, on Windows).
  bool killed_at_limit = false;
#ifdef _WIN32
  RaceProcessId pid = 0;
#else
  RaceProcessId pid = -1;
#endif
  std::string out;
  std::string err;
  double seconds = 0;
  std::vector<std::string> commands;  ///< The fake's runs, in order ("poll", "send", ...).
  std::set<std::string> homes;        ///< The homes those runs were given.
  /// What each kind of run recorded of itself (arguments, stdin, environment).
  std::map<std::string, nlohmann::json> calls;
  /// The listener's niceness (on Windows, its priority) over its life
  /// (poll_nice.json); null when it did not exit on the stop file.
  nlohmann::json poll_nice;
  /// Names left in the private temporary directory.
  std::vector<std::string> left_in_tmpdir;
#ifdef _WIN32
  /// Every process of the fake its report names: its id, and its creation
  /// time, which tells it from a later process given the same id.
  std::vector<std::pair<DWORD, std::uint64_t>> processes;
  std::vector<DWORD> left_running;  ///< Those alive the moment the program had exited.
#else
  long max_rss_kib = 0;
  std::set<std::string> tool_fds;  ///< Descriptors besides 0-2 each run had, as "-3-10-".
  /// When each kind of run last began, on the steady clock.
  std::map<std::string, std::chrono::nanoseconds> started;
  /// Processes of the run found alive the moment the program had exited.
  std::vector<std::string> left_running;

  /// Time from the start of one run to the start of a later one.
  std::chrono::nanoseconds between(const std::string& first, const std::string& second) const {
    return started.at(second) - started.at(first);
  }
#endif
};

/// How failures of a run name it.
inline std::string race_label(const RaceLaunch& launch) { return launch.mode.empty() ? "(default mode)" : launch.mode; }

/// A path as the fake and the program read it from a variable: UTF-8.
inline std::string race_path_text(const std::filesystem::path& path) {
#ifdef _WIN32
  return utf8_from_wide(path.wstring());
#else
  return path.string();
#endif
}

/// The variables that tell the fake its mode and where to write for the test.
inline std::vector<std::pair<std::string, std::string>> fake_variables(const RaceLaunch& launch,
                                                                       const PrivateDir& dir) {
  return {{"FAKE_ZARN_MODE", launch.mode},
          {"FAKE_ZARN_REPORT", race_path_text(dir.report())},
          {"FAKE_ZARN_CALLS", race_path_text(dir.calls())}};
}

/// Runs the program in `dir` as `launch` says: each platform's harness
/// defines it.
inline ProgramRun run_race(const RaceLaunch& launch, const PrivateDir& dir);

/// The same, in a private directory of its own.
inline ProgramRun run_race(const RaceLaunch& launch) {
  PrivateDir dir;
  return run_race(launch, dir);
}

/// Runs the program in `dir` against the fake in `mode`, with `args` and
/// the variables in `env`, killed after `limit`.
inline ProgramRun run_race(const PrivateDir& dir, const std::string& mode, std::vector<std::string> args,
                           std::vector<std::pair<std::string, std::string>> env = {},
                           std::chrono::seconds limit = RaceLaunch{}.limit) {
  RaceLaunch launch;
  launch.mode = mode;
  launch.args = std::move(args);
  launch.env = std::move(env);
  launch.limit = limit;
  return run_race(launch, dir);
}

/// Runs `program` against the fake in `mode`, with `args`.
inline ProgramRun run_program(const std::string& program, const std::string& mode, std::vector<std::string> args = {}) {
  RaceLaunch launch;
  launch.program = program;
  launch.mode = mode;
  launch.args = std::move(args);
  return run_race(launch);
}
