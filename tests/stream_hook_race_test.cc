// The race program as its users meet it: run as a child, judged by its
// report and exit status, against the bundled tool and a misbehaving fake.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"
#include "sandbox.h"
#include "text.h"

namespace fs = std::filesystem;

namespace {

struct ProgramRun {
  int exit_code = -1;
  std::string out;
  std::string err;
  std::vector<std::string> homes;  ///< Sandbox homes the fake saw, in order.
};

// A file that can't be opened gives an empty string, not an error, so a run in which no fake wrote
// a report simply ends up with no homes.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// A private temporary directory for one program run, so leftovers show.
struct PrivateTmp {
  // Initialised before the constructor body runs, which needs its path to create the tmp folder
  // inside it.
  Sandbox dir = setup_sandbox("/unused");
  fs::path tmpdir() const { return dir.path() / "tmp"; }
  PrivateTmp() { fs::create_directories(tmpdir()); }
};

/// Runs `program` with TMPDIR set to a private directory and the fake's
/// mode set to `mode`; fails the test if anything is left in that TMPDIR.
ProgramRun run_program(const std::string& program, const std::string& mode,
                       std::vector<std::string> args = {}) {
  PrivateTmp tmp;
  // Lies beside the child's TMPDIR, not in it, so that the report doesn't upset the emptiness
  // check at the end.
  fs::path report = tmp.dir.path() / "fake_report";
  Command command;
  command.program = program;
  command.args = std::move(args);
  set_env(command, "TMPDIR", tmp.tmpdir().string());
  set_env(command, "FAKE_ZARN_MODE", mode);
  set_env(command, "FAKE_ZARN_REPORT", report.string());
  command.stdin_wiring = Wiring::null_device;
  command.stdout_wiring = Wiring::pipe;
  command.stderr_wiring = Wiring::pipe;
  Child child = spawn(command);
  // Both pipes are drained before the wait, because a child blocked on a full pipe would never
  // exit. After 120 seconds the child is terminated first, or the wait could hang on it.
  CapturedOutput output = read_outputs(child, std::chrono::steady_clock::now() + std::chrono::seconds(120));
  if (output.timed_out) terminate(child);
  ProgramRun run{exit_code(wait_for(child)), output.out, output.err, {}};
  std::istringstream lines(read_file(report));
  // Reads pairs of words and keeps the second: "a /x" and "b /y" on two lines give the homes /x
  // and /y.
  for (std::string command_name, home; lines >> command_name >> home;) run.homes.push_back(home);
  EXPECT_TRUE(fs::is_empty(tmp.tmpdir())) << mode << ": the sandbox was left behind";
  return run;
}

TEST(RaceProgram, PassesAgainstTheBundledTool) {
  ProgramRun run = run_program(RACE_PROGRAM, "");
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_TRUE(contains(run.out, "case stream_and_hook_check_deliver_exactly_once ... ok")) << run.out;
  EXPECT_TRUE(contains(run.out, "result: ok. 1 passed; 0 failed")) << run.out;
}

TEST(RaceProgram, PassesRepeatedlyAndConcurrently) {
  std::vector<std::future<ProgramRun>> runs;
  // std::launch::async gives each run its own thread; a deferred task would only start in get(),
  // one after another. Each call makes its own private directory, so the emptiness checks don't
  // disturb each other.
  for (int i = 0; i < 6; ++i) runs.push_back(std::async(std::launch::async, [] { return run_program(RACE_PROGRAM, ""); }));
  for (auto& run : runs) {
    ProgramRun result = run.get();
    EXPECT_EQ(result.exit_code, 0) << result.out;
  }
}

TEST(RaceProgram, RunsWithItsStandardStreamsClosed) {
  PrivateTmp tmp;
  Command command;
  command.program = "/bin/sh";
  // The word after the script becomes $0, which spares quoting the path. exec replaces the shell,
  // so the status waited for is the program's own.
  command.args = {"-c", "exec \"$0\" <&- >&- 2>&-", RACE_PROGRAM};
  set_env(command, "TMPDIR", tmp.tmpdir().string());
  Child child = spawn(command);
  EXPECT_EQ(exit_code(wait_for(child)), 0);
  EXPECT_TRUE(fs::is_empty(tmp.tmpdir()));
}

TEST(RaceProgram, ListsItsOneCaseAtTheTruePositionOfItsName) {
  ProgramRun run = run_program(RACE_PROGRAM, "", {"--list"});
  // Holds iterators into run.out, so that string must stay alive and unchanged while the match is
  // used.
  std::smatch match;
  ASSERT_TRUE(std::regex_search(run.out, match, std::regex(R"(^stream_and_hook_check_deliver_exactly_once: integration test \((.+):(\d+):(\d+)\)\n$)")))
      << run.out;
  std::ifstream source(fs::path(SOURCE_DIR) / match[1].str());
  ASSERT_TRUE(source) << match[1];
  std::string line;
  for (int i = 0; i < std::stoi(match[2]); ++i) std::getline(source, line);
  EXPECT_EQ(line.substr(std::stoul(match[3]) - 1, 42), "stream_and_hook_check_deliver_exactly_once");
}

TEST(RaceProgram, MissingToolFailsAtTheFirstSpawn) {
  ProgramRun run = run_program(RACE_PROGRAM_MISSING_TOOL, "");
  EXPECT_EQ(run.exit_code, 101);
  // The newlines on both sides require the message to be a line of its own.
  EXPECT_TRUE(contains(run.out, "\nspawn failed: No such file or directory\n")) << run.out;
}

}  // namespace
