// The race program run as its users run it, against the fake tool, with
// everything it may leave behind looked for the moment it exits: the POSIX
// run_race of race_launch.h, which holds the launch, the result and the
// ways to call it that both platforms share.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "private_dir.h"
#include "race_launch.h"
#include "race/sandbox.h"
#include "report_checks.h"
#include "test_support.h"
#include "text/text.h"

/// Peak resident memory no honest run comes near; a reader without a bound
/// gets there. The sanitizers add shadow memory and quarantine of their own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr long kMaxProgramRssKib = 1024L * 1024;
#else
inline constexpr long kMaxProgramRssKib = 256L * 1024;
#endif

/// The arguments after "<label> <program> " on a line of the program's
/// output of their own (a failed run's "rerun its settings:", a
/// reproduction's "reproduce:" and "after a fix:"): a command begins with
/// the program as it was started, so that it runs as printed.
inline std::optional<std::vector<std::string>> command_arguments(const std::string& out, const std::string& label,
                                                                 const std::string& program = RACE_PROGRAM_FAKE) {
  const std::string start = "\n" + label + " " + program + " ";
  const std::size_t found = out.find(start);
  if (found == std::string::npos) return std::nullopt;
  const std::size_t from = found + start.size();
  const std::size_t end = out.find('\n', from);
  if (end == std::string::npos) return std::nullopt;
  std::vector<std::string> args;
  std::istringstream words(out.substr(from, end - from));
  for (std::string word; words >> word;) args.push_back(word);
  return args;
}

/// The system's words for a file that is not there, as a report gives them.
inline const std::string kNoSuchFileWords = "No such file or directory";
/// The same for a file whose folder is not there.
inline const std::string kNoSuchFolderWords = kNoSuchFileWords;

/// The one case the program runs, as its report names it.
inline const std::string kCaseName = "stream_and_hook_check_deliver_exactly_once";

/// The environment that makes the program own its runs without cgroups, as
/// an unprivileged user's program does.
inline const std::pair<std::string, std::string> kNoCgroups = {"STREAM_HOOK_RACE_NO_CGROUPS", "1"};

namespace race_harness_detail {

inline void read_report(const std::filesystem::path& report, ProgramRun& run) {
  std::istringstream lines(read_whole_file(report));
  std::string command_name, home, fds;
  for (long long started_ns = 0; lines >> command_name >> home >> fds >> started_ns;) {
    run.commands.push_back(command_name);
    run.started[command_name] = std::chrono::nanoseconds(started_ns);
    run.homes.insert(home);
    run.tool_fds.insert(fds);
  }
}

/// What a process of this run has in its environment.
inline std::set<std::string> home_entries(const ProgramRun& run) {
  std::set<std::string> entries;
  for (const std::string& home : run.homes) entries.insert("HOME=" + home);
  return entries;
}

}  // namespace race_harness_detail

/// Runs the program in `dir` and checks, the moment it has exited, that no
/// process of the run is alive; then that its homes and the private TMPDIR
/// are empty, that it was not killed at its limit and that its memory
/// stayed bounded. Whatever it left is killed and removed afterwards.
inline ProgramRun run_race(const RaceLaunch& launch, const PrivateDir& dir) {
  namespace fs = std::filesystem;
  using race_harness_detail::home_entries;
  ProgramRun run;
  std::string label = race_label(launch);
  fs::path tmp = dir.tmpdir();
  std::set<std::string> under_tmp = {"HOME=" + tmp.string() + "/"};
  std::set<std::string> naming_tmp = {tmp.string() + "/"};

  WatchedLaunch watched;
  watched.argv = launch.wrapper;
  watched.argv.push_back(launch.program);
  watched.argv.insert(watched.argv.end(), launch.args.begin(), launch.args.end());
  watched.unset_env = {"TMP", "TEMP", "TEMPDIR"};
  watched.set_env = {{"TMPDIR", tmp.string()}};
  for (auto& variable : fake_variables(launch, dir)) watched.set_env.push_back(std::move(variable));
  for (const auto& [name, value] : launch.env) {
    bool replaced = false;
    for (auto& [set_name, set_value] : watched.set_env)
      if (set_name == name) set_value = value, replaced = true;
    if (!replaced) watched.set_env.emplace_back(name, value);
  }
  watched.cwd = launch.cwd;
  watched.output = launch.output;
  watched.stdin_open_pipe = launch.stdin_open_pipe;
  watched.limit = launch.limit;
  watched.ignored_signals = launch.ignored_signals;
  watched.while_running = [&](pid_t pid, const std::function<bool()>& exited) {
    run.pid = pid;
    if (launch.while_running) launch.while_running(pid, exited);
  };
  watched.at_exit = [&] {
    race_harness_detail::read_report(dir.report(), run);
    run.left_running = processes_with_environment(home_entries(run), under_tmp, naming_tmp);
  };
  WatchedExit finished = run_watched(watched);

  run.exit_code = finished.code();
  run.signal = finished.signal();
  run.killed_at_limit = finished.killed_at_limit;
  run.out = std::move(finished.out);
  run.err = std::move(finished.err);
  run.seconds = finished.elapsed.count();
  run.max_rss_kib = finished.max_rss_kib;
  read_call_records(dir.calls(), read_whole_file, run.calls, run.poll_nice);

  EXPECT_FALSE(run.killed_at_limit) << label << ": still running after " << launch.limit.count() << " s; killed\n"
                                    << excerpt(run.out);
  EXPECT_TRUE(run.left_running.empty()) << label << ": processes of the run alive after the program exited:\n"
                                        << testing::PrintToString(run.left_running);
  EXPECT_LT(run.max_rss_kib, kMaxProgramRssKib) << label << ": peak resident memory in KiB";
  if (launch.settle.count() > 0) std::this_thread::sleep_for(launch.settle);
  for (const std::string& home : run.homes) {
    fs::path where = fs::path(home).is_absolute() ? fs::path(home) : launch.cwd / home;
    EXPECT_FALSE(fs::exists(where)) << label << ": " << home << " was left behind";
  }
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(tmp, error)) {
    std::string name = entry.path().filename().string();
    // ThreadSanitizer's runtime keeps a file of its own there while the
    // program runs; one killed by a signal may leave it.
    if (!name.starts_with("tsan.rodata.")) run.left_in_tmpdir.push_back(name);
  }
  EXPECT_TRUE(run.left_in_tmpdir.empty())
      << label << ": left in TMPDIR: " << testing::PrintToString(run.left_in_tmpdir);

  // Leave nothing behind even when the program did.
  kill_listed_processes(processes_with_environment(home_entries(run), under_tmp, naming_tmp));
  return run;
}
