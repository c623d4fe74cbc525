#include "race/tool_launcher.h"

#include <optional>
#include <source_location>
#include <system_error>

#include "model/race_result.h"
#include "race/failure.h"
#include "platform/interruption.h"
#include "platform/system_error.h"
#include "text/text.h"

namespace {

/// How long a send, hook check or stop may run before it is killed. Set
/// here, not in the header, so that a build bounding runs differently
/// compiles only this file again.
#ifdef RACE_TOOL_RUN_LIMIT_MS
constexpr std::chrono::milliseconds kToolRunLimit{RACE_TOOL_RUN_LIMIT_MS};
#else
constexpr std::chrono::milliseconds kToolRunLimit{60'000};
#endif

/// Runs `action`; a platform error fails the case with "message: description".
template <typename Action>
auto or_fail(std::string_view message, Action&& action, std::source_location where = std::source_location::current()) {
  try {
    return action();
  } catch (const std::system_error& error) {
    fail_with_error(message, error.code().message(), where);
  }
}

Command piped_tool_command(const ToolProgram& tool, const std::filesystem::path& home, std::vector<std::string> args) {
  Command command = tool_command(tool, home, std::move(args));
  command.stdin_wiring = Wiring::pipe;
  command.stdout_wiring = Wiring::pipe;
  command.stderr_wiring = Wiring::pipe;
  return command;
}

Child start_child(const Command& command, ProcessSet& set, const ChildStarter& start) {
  return start ? start(command, set) : spawn(command, set);
}

RunLimits tool_run_limits(Interruption interruption) {
  return RunLimits{std::chrono::steady_clock::now() + kToolRunLimit, kOutputGrace, interruption};
}

std::string limit_text() {
  if (kToolRunLimit.count() % 1000 == 0) return fmt::format("{} s", kToolRunLimit.count() / 1000);
  return fmt::format("{} ms", kToolRunLimit.count());
}

/// Output kept up to kCapturedOutputLimit; the rest only counted.
struct BoundedCapture {
  std::string kept;
  std::uint64_t left_out = 0;
};

OutputSink keep_into(BoundedCapture& capture) {
  return [&capture](std::string_view bytes) {
    std::size_t room = kCapturedOutputLimit - std::min(kCapturedOutputLimit, capture.kept.size());
    capture.kept.append(bytes.substr(0, room));
    capture.left_out += bytes.size() - std::min(room, bytes.size());
  };
}

/// What a finished send or hook check left behind.
struct Collected {
  BoundedCapture out;
  BoundedCapture err;
  std::int32_t exit_code = -1;
  int write_error = 0;
};

/// Feeds `input`, reads both outputs and waits for the exit, within
/// kToolRunLimit. A run still going at the limit, or a failed read, fails
/// the case with `wait_message`; an interruption stops it.
Collected collect(Child& child, std::string_view input, std::string_view wait_message, Interruption interruption,
                  std::source_location where = std::source_location::current()) {
  Collected collected;
  RunEnd end = or_fail(
      wait_message,
      [&] {
        return run_child(child, input, keep_into(collected.out), keep_into(collected.err),
                         tool_run_limits(interruption));
      },
      where);
  if (end.interrupted) throw RunInterrupted{};
  if (end.timed_out)
    fail_with_error(wait_message, fmt::format("{} {}; killed", kStillRunningAfter, limit_text()), where);
  if (end.read_error != 0) fail_with_error("read child output failed", describe(end.read_error), where);
  collected.exit_code = exit_code(end.wait_status);
  collected.write_error = end.write_error;
  return collected;
}

}  // namespace

Command tool_command(const ToolProgram& tool, const std::filesystem::path& home, std::vector<std::string> args) {
  Command command;
  command.program = tool.path;
  command.args = std::move(args);
  set_env(command, "HOME", home.string());
  set_env(command, "USERPROFILE", home.string());
  set_env(command, "QMR_HOME", (home / ".qmr").string());
  return tool.ptrace ? ptrace_traced_command(command, *tool.ptrace) : command;
}

Child spawn_tool(ProcessSet& set, const ToolProgram& tool, const std::filesystem::path& home,
                 std::vector<std::string> args, const std::vector<std::pair<std::string, std::string>>& extra_env,
                 const ChildStarter& start) {
  Command command = tool_command(tool, home, std::move(args));
  for (const auto& [name, value] : extra_env) set_env(command, name, value);
  // Its own process group is in the background: it must not read the terminal.
  command.stdin_wiring = Wiring::null_device;
  command.stdout_wiring = Wiring::pipe;
  command.stderr_wiring = Wiring::pipe;
  return or_fail("spawn failed", [&] { return start_child(command, set, start); });
}

std::string hook_check_payload(std::string_view session_id) {
  // Escaped as JSON requires; an ordinary identifier comes out byte for byte.
  return R"({"session_id":)" + json_string(session_id) + "}";
}

SendOutcome run_send(ProcessSet& set, const ToolProgram& tool, const std::filesystem::path& home,
                     std::string_view agent, std::string_view race_token, std::optional<int> nice, ProcessId* started,
                     Interruption interruption, const ChildStarter& start) {
  Command command = piped_tool_command(tool, home, {"send", std::string(agent), "racesender"});
  command.nice = nice;
  Child child = or_fail("spawn send failed", [&] { return start_child(command, set, start); });
  if (started != nullptr) *started = child.pid;
  if (!child.in) fail("deliver stdin missing");
  std::string line = std::string(race_token) + "\n";
  Collected collected = collect(child, line, "wait send failed", interruption);
  // The message is the send's input: a send that did not take it all failed.
  if (collected.write_error != 0) fail_with_error("write to deliver stdin failed", describe(collected.write_error));
  return SendOutcome{collected.exit_code, decode_lossy(collected.err.kept), collected.err.left_out};
}

HookCheckOutcome run_hook_check(ProcessSet& set, const ToolProgram& tool, const std::filesystem::path& home,
                                std::string_view session_id, std::optional<int> nice, ProcessId* started,
                                Interruption interruption, const ChildStarter& start) {
  std::string payload = hook_check_payload(session_id);
  Command command = piped_tool_command(tool, home, {"hook-check"});
  command.nice = nice;
  set_env(command, "ZARN_SESSION_ID", session_id);
  Child child = or_fail("spawn hook-check failed", [&] { return start_child(command, set, start); });
  if (started != nullptr) *started = child.pid;
  if (!child.in) fail("child stdin missing");
  Collected collected = collect(child, payload, "wait hook-check failed", interruption);
  // A hook check may exit, or close its input, before taking all of it:
  // only its exit code and output judge it, whatever the timing.
  if (collected.write_error != 0 && collected.write_error != EPIPE)
    fail_with_error("write to child stdin failed", describe(collected.write_error));
  return HookCheckOutcome{decode_lossy(collected.out.kept), collected.out.left_out, collected.exit_code};
}

void run_stop(ProcessSet& set, const ToolProgram& tool, const std::filesystem::path& home, std::string_view agent,
              ProcessId* started, Interruption interruption, const ChildStarter& start) {
  Command command = tool_command(tool, home, {"stop", std::string(agent)});
  command.stdin_wiring = Wiring::null_device;
  command.stdout_wiring = Wiring::pipe;
  command.stderr_wiring = Wiring::pipe;
  RunEnd end;
  try {
    Child child = start_child(command, set, start);
    if (started != nullptr) *started = child.pid;
    end = run_child(child, {}, nullptr, nullptr, tool_run_limits(interruption));
  } catch (const std::system_error&) {
    return;  // a stop that cannot start or be read changes nothing; the exit wait follows
  }
  if (end.interrupted) throw RunInterrupted{};
}
