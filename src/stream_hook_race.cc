// The race between the stream listener and the hook check, as one case.
//
// A message sent while both delivery paths are live must reach the agent
// exactly once: printed by the listener or by the hook check, never both,
// never neither.
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "failure.h"
#include "process.h"
#include "runner.h"
#include "sandbox.h"
#include "stream_log.h"
#include "text.h"
#include "tool_launcher.h"

namespace {

using namespace std::chrono_literals;

/// Time the listener gets to write its info.json.
constexpr auto kListenerStartPause = 500ms;
/// Time between the send's exit and the hook check, so both paths are live.
constexpr auto kHookCheckDelay = 50ms;
constexpr auto kDeliveryWindow = 2s;
constexpr auto kDeliveryPoll = 100ms;
constexpr auto kExitWindow = 12s;
constexpr auto kExitPoll = 200ms;
/// How long the reader may go on after the listener is gone before it is
/// told to stop: only a process the listener left holding its stdout needs it.
constexpr auto kReaderGrace = 5s;

#ifdef RACE_STEP_TIMES
constexpr bool kReportStepTimes = true;
#else
constexpr bool kReportStepTimes = false;
#endif

/// Where a run's time goes, for the benchmark build only: each mark closes
/// one step, and the whole list goes to stderr when the case ends.
struct StepTimes {
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
  std::string text;  ///< "step=milliseconds" pairs, separated by spaces.
};

void mark_step(StepTimes& times, std::string_view step) {
  if constexpr (kReportStepTimes) {
    auto now = std::chrono::steady_clock::now();
    std::chrono::duration<double, std::milli> spent = now - times.last;
    times.text += fmt::format("{}={:.3f} ", step, spent.count());
    times.last = now;
  }
}

void report_step_times(const StepTimes& times) {
  if constexpr (kReportStepTimes) {
    rusage self{};
    ::getrusage(RUSAGE_SELF, &self);
    fmt::print(stderr, "step-times: {}peak-rss-kib={}\n", times.text, self.ru_maxrss);
  }
}

std::filesystem::path info_json_path(const Sandbox& sandbox, const std::string& agent) {
  return sandbox.path() / ".qmr" / "zarnery" / agent / "info.json";
}

std::string read_info_json(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) fail_with_error("info.json missing", std::generic_category().message(errno));
  std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  if (file.bad()) fail_with_error("info.json missing", std::generic_category().message(EIO));
  if (!is_valid_utf8(text)) fail_with_error("info.json missing", "stream did not contain valid UTF-8");
  return text;
}

/// The session identifier from the agent's info.json, read once.
std::string discover_session(const std::filesystem::path& path) {
  std::string text = read_info_json(path);
  nlohmann::json info;
  try {
    info = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& error) {
    fail_with_error("info.json parse", error.what());
  }
  if (!info.is_object()) fail("session_id field missing");
  auto member = info.find("session_id");
  if (member == info.end() || !member->is_string()) fail("session_id field missing");
  return member->get<std::string>();
}

/// Polls until the token shows up in either output or the window closes.
void wait_for_delivery(StreamLog& log, const HookCheckOutcome& hook, const std::string& token) {
  auto deadline = std::chrono::steady_clock::now() + kDeliveryWindow;
  while (std::chrono::steady_clock::now() < deadline) {
    if (contains(snapshot(log), token)) return;
    if (contains(hook.stdout, token)) return;
    std::this_thread::sleep_for(kDeliveryPoll);
  }
}

/// Polls until the listener has exited (or the question fails) or the window closes.
void wait_for_listener_exit(Child& listener) {
  auto deadline = std::chrono::steady_clock::now() + kExitWindow;
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      if (try_wait(listener)) return;
    } catch (const std::system_error&) {
      return;
    }
    std::this_thread::sleep_for(kExitPoll);
  }
}

/// Kills and reaps the listener and joins the reader; none of it can fail the case.
void end_listener_and_reader(Child& listener, StreamReader& reader) {
  try {
    terminate(listener);  // it may well have exited already
  } catch (const std::system_error&) {
  }
  try {
    wait_for(listener);
  } catch (const std::system_error&) {
  }
  join_stream_reader(reader, kReaderGrace);
}

void verdict(const std::string& stream_text, const HookCheckOutcome& hook, const std::string& token) {
  std::size_t stream_count = count_occurrences(stream_text, token);
  std::size_t hook_count = count_occurrences(hook.stdout, token);
  check_equal(stream_count + hook_count, std::size_t{1},
              fmt::format("exactly-once invariant violated: stream_count={} hook_count={} "
                          "(expected total=1)\nstream stdout: {}\nhook stdout: {}",
                          stream_count, hook_count, quoted_form(stream_text), quoted_form(hook.stdout)));
}

constexpr unsigned kCaseLine = __LINE__ + 1;
void stream_and_hook_check_deliver_exactly_once() {
  StepTimes times;
  Sandbox sandbox = setup_sandbox();
  std::string agent = unique_name("stream_hook_race");
  mark_step(times, "setup");

  Child listener = spawn_tool(sandbox.path(),
                              {"poll", agent, "listen", "--setup", "--pulse-interval", "10"}, {});
  if (!listener.stdout_pipe) fail("stream child stdout missing");
  Fd listener_output = std::move(listener.stdout_pipe);
  auto log = std::make_shared<StreamLog>();
  StreamReader reader = start_stream_reader(std::move(listener_output), log);
  mark_step(times, "spawn");

  std::this_thread::sleep_for(kListenerStartPause);
  mark_step(times, "pause");
  std::string session_id = discover_session(info_json_path(sandbox, agent));
  std::string token = "RACE_TOKEN_" + unique_name("body");
  mark_step(times, "discover");

  SendOutcome send = run_send(sandbox.path(), agent, token);
  check_equal(send.exit_code, 0, fmt::format("send must exit 0; stderr: {}", send.stderr));
  mark_step(times, "send");

  std::this_thread::sleep_for(kHookCheckDelay);
  mark_step(times, "pause");
  HookCheckOutcome hook = run_hook_check(sandbox.path(), session_id);
  check_equal(hook.exit_code, 0, "hook-check must always exit 0");
  mark_step(times, "hook-check");

  wait_for_delivery(*log, hook, token);
  mark_step(times, "delivery-wait");
  run_stop(sandbox.path(), agent);
  mark_step(times, "stop");
  wait_for_listener_exit(listener);
  mark_step(times, "exit-wait");
  end_listener_and_reader(listener, reader);
  mark_step(times, "join");

  std::string stream_text = snapshot(*log);
  report_step_times(times);
  verdict(stream_text, hook, token);
}

constexpr TestCase kCases[] = {
    {.name = "stream_and_hook_check_deliver_exactly_once",
     .ignored = false,
     .ignore_reason = {},
     .should_fail = false,
     .kind = "integration test",
     .site = {.file = __FILE__, .line = kCaseLine, .column = 6},
     .entry = stream_and_hook_check_deliver_exactly_once},
};

}  // namespace

int main(int argc, char** argv) {
  prepare_process_for_children();
  return run_cases(kCases, argc, argv);
}
