// What the program owns on Windows, seen from outside: the processes a
// tool leaves behind end with their run, with the program's own death too;
// Ctrl-C and Ctrl-Break end the runs and the program; the next program
// sweeps what a killed one left; the hunt finds the racy tool's duplicate;
// the settings file names the tool with forward slashes.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "windows_race_harness.h"
#include "under_wine.h"

namespace {

namespace fs = std::filesystem;

// What every check of leftovers here rests on: the harness finds a process
// of the fake that is alive, and does not take another process that got
// its id for it.
TEST(WindowsHarness, FindsAProcessOfTheFakeAliveByItsIdAndCreationTime) {
  using namespace windows_harness_detail;
  PrivateDir dir;
  std::wstring environment = environment_block({}, {{"FAKE_ZARN_REPORT", utf8_from_wide(dir.report().wstring())}});
  const std::string fake = RACE_FAKE_TOOL;
  std::wstring command_line = wide_from_utf8(windows_command_line(fake, std::vector<std::string>{"sleep"}));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  ASSERT_TRUE(CreateProcessW(wide_from_utf8(fake).c_str(), command_line.data(), nullptr, nullptr, FALSE,
                             CREATE_UNICODE_ENVIRONMENT | DETACHED_PROCESS, environment.data(), nullptr, &startup,
                             &started))
      << GetLastError();
  Fd process(started.hProcess);
  Fd thread(started.hThread);
  ProgramRun run;
  for (int tries = 0; tries < 1000 && run.processes.empty(); ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    read_report(dir.report(), run);
  }
  ASSERT_EQ(run.processes.size(), 1u) << read_whole_file(dir.report());
  EXPECT_EQ(alive_fakes(run.processes), std::vector<DWORD>{started.dwProcessId});
  auto later = run.processes;
  later[0].second += 1;
  EXPECT_TRUE(alive_fakes(later).empty()) << "a later process of the same id was taken for the fake";
  end_processes(alive_fakes(run.processes));
  EXPECT_EQ(WaitForSingleObject(process.get(), 0), WAIT_OBJECT_0);
  EXPECT_TRUE(alive_fakes(run.processes).empty());
}

/// Processes a tool run leaves that a job still owns: one started detached
/// (no console), one that left its console and process group, a daemon
/// with an empty environment holding the listener's output.
class KilledProgram : public testing::TestWithParam<const char*> {};

TEST_P(KilledProgram, LeavesNoProcessAndTheNextProgramSweepsItsSandbox) {
  PrivateDir dir;
  RaceLaunch launch;
  launch.mode = GetParam();
  launch.args = {"--runs", "200", "-j", "2"};
  launch.limit = std::chrono::seconds(60);
  launch.leftovers_end_within = std::chrono::seconds(10);
  launch.leaves_its_sandbox = true;
  bool killed = false;
  launch.while_running = [&](const RunningProgram& program) {
    // A listener leaves its process before it says it listens, and the
    // send comes 500 ms after that.
    if (!wait_for_report_lines(program, "send ")) return;
    killed = TerminateProcess(program.process, 9) != 0;
  };
  ProgramRun run = run_race(launch, dir);
  ASSERT_TRUE(killed) << "the program ended before it was killed:\n" << excerpt(run.out);
  EXPECT_EQ(run.exit_code, 9);
  // Every tool run lists itself once; what it left makes the difference.
  const auto tool_runs = std::count_if(run.commands.begin(), run.commands.end(), [](const std::string& command) {
    return command == "poll" || command == "send" || command == "hook-check" || command == "stop";
  });
  EXPECT_GT(run.processes.size(), static_cast<std::size_t>(tool_runs)) << "no leftover was started";
  // run_race has found none of them alive within its bound.
  ASSERT_FALSE(run.left_in_tmpdir.empty()) << "a killed program had nothing to leave";

  ProgramRun next = run_race(dir, "exactly_once", {});
  EXPECT_EQ(next.exit_code, 0) << excerpt(next.out) << next.err;
  EXPECT_TRUE(std::regex_search(next.err, std::regex("cleared what earlier runs killed outright left behind: "
                                                     "[0-9]+ sandbox(es)?\n")))
      << next.err;
  // run_race has found the temporary directory empty after it.
}

INSTANTIATE_TEST_SUITE_P(WithWhatItsToolLeft, KilledProgram,
                         testing::Values("listener_sleeper", "listener_setsid_sleeper", "daemon"),
                         [](const auto& info) { return param_name(info.param); });

struct ConsoleEvent {
  DWORD event;
  const char* name;
  int exit_code;  ///< 128 and the signal's number, as a POSIX shell says it.
};

void PrintTo(const ConsoleEvent& e, std::ostream* os) { *os << e.name; }

const ConsoleEvent kEvents[] = {{CTRL_C_EVENT, "ctrl_c", 130}, {CTRL_BREAK_EVENT, "ctrl_break", 128 + SIGBREAK}};

struct Moment {
  const char* name;
  const char* mode;
  const char* after;  ///< The tool run whose start the event follows.
};

void PrintTo(const Moment& m, std::ostream* os) { *os << m.name; }

// Before info.json is read, during the delivery wait (nothing is
// delivered), during the exit wait (the listener ignores the stop).
const Moment kMoments[] = {{"before_info_json", "exactly_once", "poll"},
                           {"delivery_wait", "neither", "hook-check"},
                           {"exit_wait", "stubborn", "stop"}};

/// Sends `event` to every process on the console of process `id`, this
/// one excepted: the program gets it as its users' key press would. Empty
/// once sent, else what failed.
std::string send_console_event(DWORD id, DWORD event) {
  FreeConsole();
  if (!AttachConsole(id)) return "AttachConsole failed: error " + std::to_string(GetLastError());
  SetConsoleCtrlHandler(nullptr, TRUE);
  std::string failed;
  if (!GenerateConsoleCtrlEvent(event, 0))
    failed = "GenerateConsoleCtrlEvent failed: error " + std::to_string(GetLastError());
  FreeConsole();
  return failed;
}

class ConsoleInterruption : public testing::TestWithParam<std::tuple<ConsoleEvent, Moment>> {};

TEST_P(ConsoleInterruption, EndsTheRunsReportsThemAndExitsAsTheSignalWould) {
  const ConsoleEvent event = std::get<0>(GetParam());
  const Moment moment = std::get<1>(GetParam());
  PrivateDir dir;
  RaceLaunch launch;
  launch.mode = moment.mode;
  launch.own_console = true;
  launch.limit = std::chrono::seconds(60);
  std::string failed = "the program ended before the moment came";
  launch.while_running = [&](const RunningProgram& program) {
    if (wait_for_report_lines(program, std::string(moment.after) + " "))
      failed = send_console_event(program.id, event.event);
  };
  ProgramRun run = run_race(launch, dir);
  if (event.event == CTRL_BREAK_EVENT && failed.ends_with("error 6") && running_under_wine())
    GTEST_SKIP() << "Wine refuses to send CTRL_BREAK_EVENT (" << failed << "); Windows sends it";
  ASSERT_EQ(failed, "") << excerpt(run.out);
  EXPECT_EQ(run.exit_code, event.exit_code) << excerpt(run.out) << run.err;
  EXPECT_TRUE(std::regex_search(run.out, std::regex(R"((^|\n)case stream_and_hook_check_deliver_exactly_once )"
                                                    R"(\.\.\. interrupted \(\d+\.\d+ s\)\n)")))
      << excerpt(run.out);
  EXPECT_TRUE(contains(run.out, "\nresult: interrupted. 0 passed; 0 failed;")) << excerpt(run.out);
  // Well before the 12 s exit wait would have run out by itself.
  EXPECT_LT(run.seconds, 10);
}

INSTANTIATE_TEST_SUITE_P(AtEachStep, ConsoleInterruption,
                         testing::Combine(testing::ValuesIn(kEvents), testing::ValuesIn(kMoments)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// Ctrl-C ends the runs; a stdout nobody reads may then hold the program
// only for a few seconds more.
TEST(ConsoleInterruption, AStdoutNobodyReadsDoesNotHoldTheProgramAfterIt) {
  PrivateDir dir;
  RaceLaunch launch;
  launch.args = {"--duration", "60s", "-j", "2"};
  launch.own_console = true;
  launch.stdout_full_and_unread = true;
  launch.limit = std::chrono::seconds(60);
  std::string failed = "the program ended before it was interrupted";
  launch.while_running = [&](const RunningProgram& program) {
    // Its first line already waits for room in the pipe.
    if (WaitForSingleObject(program.process, 1000) == WAIT_TIMEOUT)
      failed = send_console_event(program.id, CTRL_C_EVENT);
  };
  ProgramRun run = run_race(launch, dir);
  ASSERT_EQ(failed, "");
  EXPECT_EQ(run.exit_code, 130) << run.err;
  // The 5 s of grace, and the time to end the runs and start the program.
  EXPECT_LT(run.seconds, 20);
}

TEST(WindowsHunt, FindsTheRacyToolsDuplicate) {
  PrivateDir dir;
  RaceLaunch launch;
  launch.mode = "racy";
  launch.args = {"--hunt", "-j", "8", "--reproduce-for", "0"};
  // Wine starts a process in 75 ms or more, so a hook check comes long
  // after a listener waking every 10 ms has delivered: this racy tool's
  // listener wakes every 200 ms, and its check and mark can meet the hook
  // check's again.
  launch.env = {{"FAKE_ZARN_PULSE_MS", "200"}};
  launch.limit = std::chrono::seconds(280);
  ProgramRun hunt = run_race(launch, dir);
  EXPECT_EQ(hunt.exit_code, 101) << excerpt(hunt.out);
  EXPECT_TRUE(contains(hunt.out, "the hunt found ")) << excerpt(hunt.out);
  EXPECT_TRUE(std::regex_search(hunt.out, std::regex("\nrun-[0-9]+ duplicated: "))) << excerpt(hunt.out);
}

// A temporary folder whose name holds spaces and characters of no code
// page: the sandbox goes there, the tool's HOME names it as it is, and it is
// empty again after the race.
TEST(WidePaths, ARaceInATemporaryFolderOfAnyNamePassesAndLeavesItEmpty) {
  PrivateDir dir;
  const fs::path odd = dir.path() / L"tmp \u00fcn\u00ef \u03ba \u65e5\u672c";
  fs::create_directories(odd);
  const std::string odd_text = utf8_from_wide(odd.wstring());
  RaceLaunch launch;
  launch.mode = "exactly_once";
  launch.env = {{"TMP", odd_text}, {"TEMP", odd_text}};
  ProgramRun run = run_race(launch, dir);
  ASSERT_EQ(run.exit_code, 0) << excerpt(run.out) << run.err;
  ASSERT_TRUE(run.calls.contains("poll"));
  const std::string home = run.calls["poll"]["HOME"].get<std::string>();
  EXPECT_TRUE(home.starts_with(odd_text + "\\")) << home;
  EXPECT_EQ(run.calls["poll"]["USERPROFILE"], home);
  EXPECT_EQ(run.homes, std::set<std::string>{home});
  EXPECT_TRUE(fs::is_empty(odd));
}

TEST(SettingsFile, NamesTheToolWithForwardSlashes) {
  ProgramRun run = run_program(RACE_PROGRAM_FAKE, "exactly_once");
  ASSERT_EQ(run.exit_code, 0) << excerpt(run.out) << run.err;
  ASSERT_TRUE(run.calls.contains("poll"));
  const nlohmann::json settings = nlohmann::json::parse(run.calls["poll"]["settings"].get<std::string>());
  std::string tool = RACE_FAKE_TOOL;
  ASSERT_NE(tool.find('\\'), std::string::npos) << "the program was not bound to a path with backslashes";
  std::replace(tool.begin(), tool.end(), '\\', '/');
  EXPECT_EQ(settings["env"]["ZARN"], tool);
  EXPECT_EQ(settings["env"]["LIVE"], tool + " live");
}

}  // namespace
