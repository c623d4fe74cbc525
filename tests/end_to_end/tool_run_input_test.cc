// What each tool run is given: its arguments, its input, and an environment
// in which only the home variables changed. It runs on Windows too.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#ifdef _WIN32
#include "windows_race_harness.h"
#else
#include "race_harness.h"
#include "test_support.h"
#endif
#include "text/text.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

/// What the fake records of a stdin on the null device.
#ifdef _WIN32
const char* const kNullStdin = "char";
#else
const char* const kNullStdin = "/dev/null";
#endif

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
  EXPECT_TRUE(std::regex_match(agent, std::regex("stream_hook_race_" + std::to_string(run.pid) + "_[0-9]+"))) << agent;
  EXPECT_EQ(run.calls["poll"]["stdin_target"], kNullStdin);

  struct Expected {
    const char* command;
    std::vector<std::string> args;
    std::optional<std::string> input;  ///< Its stdin, exactly, when known in advance.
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
    if (e.input) {
      EXPECT_EQ(bytes_of(call["stdin"]), *e.input);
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
    EXPECT_EQ(env.value("QMR_HOME", ""), (fs::path(home) / ".qmr").string());
  }
}

}  // namespace
