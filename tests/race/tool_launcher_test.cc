#include "race/tool_launcher.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "race/failure.h"
#include "race/sandbox.h"
#include "test_support.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

/// A private home for the fake tool, optionally told how to misbehave.
struct FakeHome {
  Sandbox sandbox = setup_sandbox("/z");
  /// The runs' processes, ended before the home goes.
  ProcessSet processes = open_process_set("HOME=" + sandbox.path().string(), Interruption{});
  explicit FakeHome(std::string_view mode = "exactly_once") { std::ofstream(sandbox.path() / "fake_mode") << mode; }
  const fs::path& path() const { return sandbox.path(); }
  /// What the fake recorded of its `command` run.
  json call(const std::string& command) const {
    std::ifstream in(path() / "calls" / (command + ".json"));
    EXPECT_TRUE(in) << "no " << command << " run was recorded";
    return in ? json::parse(in) : json();
  }
};

std::string bytes_of(const json& recorded) {
  auto bytes = recorded.get<std::vector<std::uint8_t>>();
  return std::string(bytes.begin(), bytes.end());
}

TEST(ToolCommand, PointsTheToolAtTheHome) {
  Command command = tool_command(FAKE_ZARN, "/some/home", {"a", "b c"});
  EXPECT_EQ(command.program, FAKE_ZARN);
  EXPECT_EQ(command.args, (std::vector<std::string>{"a", "b c"}));
  using Env = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(command.env, (Env{{"HOME", "/some/home"}, {"USERPROFILE", "/some/home"}, {"QMR_HOME", "/some/home/.qmr"}}));
  EXPECT_EQ(command.stdin_wiring, Wiring::inherit);
}

TEST(HookCheckPayload, IsTheCompactObjectWithoutLineEnd) {
  EXPECT_EQ(hook_check_payload("abc-123"), R"({"session_id":"abc-123"})");
  EXPECT_EQ(hook_check_payload("abc-123").size(), std::string("abc-123").size() + 17);
  EXPECT_EQ(hook_check_payload(""), R"({"session_id":""})");
  // An identifier JSON cannot carry bare is escaped, so the payload stays JSON.
  EXPECT_EQ(json::parse(hook_check_payload("q\"b\\\n"))["session_id"], "q\"b\\\n");
}

// One table row per invocation: what the fake must have been given.
struct InvocationCase {
  const char* command;
  std::vector<std::string> args;
  bool stdin_recorded;
};

class Invocations : public testing::Test {
 protected:
  // ZARN_SESSION_ID in our own environment must reach every run but the
  // hook check unchanged. Set before any thread starts.
  void SetUp() override { ::setenv("ZARN_SESSION_ID", "inherited-session", 1); }
  void TearDown() override { ::unsetenv("ZARN_SESSION_ID"); }
};

TEST_F(Invocations, EachRunGetsItsArgumentsEnvironmentAndInput) {
  FakeHome home;
  Child listener = spawn_tool(home.processes, FAKE_ZARN, home.path(),
                              {"poll", "agent_1", "listen", "--setup", "--pulse-interval", "10"}, {});
  SendOutcome send = run_send(home.processes, FAKE_ZARN, home.path(), "agent_1", "RACE_TOKEN_x");
  HookCheckOutcome hook = run_hook_check(home.processes, FAKE_ZARN, home.path(), "session-7");
  run_stop(home.processes, FAKE_ZARN, home.path(), "agent_1");
  // The stop makes the fake listener exit; give it the time it needs.
  for (int i = 0; i < 1000 && !has_exited(listener); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  end_child(listener);

  std::string h = home.path().string();
  json inherited = inheritable_fds();
  for (const InvocationCase& c : std::vector<InvocationCase>{
           {"poll", {"poll", "agent_1", "listen", "--setup", "--pulse-interval", "10"}, false},
           {"send", {"send", "agent_1", "racesender"}, true},
           {"hook-check", {"hook-check"}, true},
           {"stop", {"stop", "agent_1"}, true},
       }) {
    SCOPED_TRACE(c.command);
    json call = home.call(c.command);
    EXPECT_EQ(call["args"], c.args);
    EXPECT_EQ(call["HOME"], h);
    EXPECT_EQ(call["USERPROFILE"], h);
    EXPECT_EQ(call["QMR_HOME"], h + "/.qmr");
    EXPECT_EQ(call["ZARN_SESSION_ID"], std::string(c.command) == "hook-check" ? "session-7" : "inherited-session");
    EXPECT_EQ(call["extra_fds"], inherited) << "a descriptor of ours leaked into the tool";
    EXPECT_EQ(call.contains("stdin"), c.stdin_recorded);
  }
  EXPECT_EQ(bytes_of(home.call("send")["stdin"]), "RACE_TOKEN_x\n");
  EXPECT_EQ(bytes_of(home.call("hook-check")["stdin"]), R"({"session_id":"session-7"})");
  EXPECT_EQ(bytes_of(home.call("stop")["stdin"]), "");
  EXPECT_EQ(home.call("stop")["stdin_target"], "/dev/null");
  // The listener runs in a group of its own, away from the terminal.
  EXPECT_EQ(home.call("poll")["stdin_target"], "/dev/null");
  EXPECT_EQ(send.exit_code, 0);
  EXPECT_EQ(hook.exit_code, 0);
}

TEST(SpawnTool, ListenerOutputIsPipedAndExtraVariablesAreSet) {
  FakeHome home;
  std::string other_qmr = (home.path() / "other").string();
  Child listener = spawn_tool(home.processes, FAKE_ZARN, home.path(), {"poll", "a", "listen"},
                              {{"ZARN_SESSION_ID", "extra"}, {"QMR_HOME", other_qmr}});
  ASSERT_TRUE(listener.out);
  ASSERT_TRUE(listener.err);
  EXPECT_FALSE(listener.in);
  char buffer[10] = {};
  ASSERT_EQ(::read(listener.out.get(), buffer, 10), 10);
  EXPECT_EQ(std::string(buffer, 10), "listening\n");
  end_child(listener);
  json call = home.call("poll");
  EXPECT_EQ(call["ZARN_SESSION_ID"], "extra");
  EXPECT_EQ(call["QMR_HOME"], other_qmr);  // extra variables come after the fixed ones
}

struct ExitCase {
  const char* mode;
  std::int32_t exit_code;
};

TEST(Outcomes, ExitCodeIsTheStatusOrMinusOneForASignal) {
  for (const ExitCase& c : std::vector<ExitCase>{{"exit_2", 2}, {"signal", -1}}) {
    SCOPED_TRACE(c.mode);
    FakeHome home(c.mode);
    EXPECT_EQ(run_send(home.processes, FAKE_ZARN, home.path(), "a", "t").exit_code, c.exit_code);
    EXPECT_EQ(run_hook_check(home.processes, FAKE_ZARN, home.path(), "s").exit_code, c.exit_code);
    EXPECT_NO_THROW(run_stop(home.processes, FAKE_ZARN, home.path(), "a"));
  }
}

TEST(Outcomes, SendKeepsItsStandardError) {
  FakeHome home("send_exit_3");
  SendOutcome send = run_send(home.processes, FAKE_ZARN, home.path(), "a", "t");
  EXPECT_EQ(send.exit_code, 3);
  EXPECT_EQ(send.err, "send broke: \"disk\" full");
}

TEST(Outcomes, HookCheckOutputIsDecodedLossilyAndItsStderrIgnored) {
  FakeHome invalid("hook_invalid_byte");
  EXPECT_EQ(run_hook_check(invalid.processes, FAKE_ZARN, invalid.path(), "s").out,
            "a\xEF\xBF\xBD"
            "b");
  FakeHome noisy("hook_stderr_noise");
  HookCheckOutcome hook = run_hook_check(noisy.processes, FAKE_ZARN, noisy.path(), "s");
  EXPECT_EQ(hook.out, "");
  EXPECT_EQ(hook.exit_code, 0);
}

struct FakeModeCase {
  const char* mode;
  std::int32_t exit_code;
  const char* err;
  bool ran;  ///< Whether send got as far as recording its call.
};

// A misspelt mode would run the correct tool, and a test meant to see a
// misbehaviour would pass without one: the fake refuses it before it does
// anything, alone or beside flags it knows.
TEST(FakeTool, RefusesAnUnknownModeAndCombinesKnownOnes) {
  for (const FakeModeCase& c : std::vector<FakeModeCase>{
           {"exactly_onse", 2, "fake zarn: unknown mode \"exactly_onse\"\n", false},
           {"stubborn,send_exit_e", 2, "fake zarn: unknown mode \"send_exit_e\"\n", false},
           {"stubborn,send_exit_3", 3, "send broke: \"disk\" full", true},
           {"send_exit_3\n", 3, "send broke: \"disk\" full", true},
           {"", 0, "", true},
       }) {
    SCOPED_TRACE(c.mode);
    FakeHome home(c.mode);
    // Run directly: a refusing fake never reads the stdin a launcher would write.
    Command send = tool_command(FAKE_ZARN, home.path(), {"send", "a"});
    send.stdin_wiring = Wiring::null_device;
    send.stdout_wiring = Wiring::pipe;
    send.stderr_wiring = Wiring::pipe;
    FinishedRun run = run_to_end(send);
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(fs::exists(home.path() / "calls" / "send.json"), c.ran);
  }
}

TEST(Outcomes, StopThatFailsIsIgnored) {
  FakeHome home("stop_fails");
  EXPECT_NO_THROW(run_stop(home.processes, FAKE_ZARN, home.path(), "a"));
  EXPECT_TRUE(fs::exists(home.path() / ".qmr/stop"));
}

}  // namespace
