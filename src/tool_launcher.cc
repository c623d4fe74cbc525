#include "tool_launcher.h"

#include <chrono>
#include <optional>
#include <source_location>
#include <system_error>

#include "failure.h"
#include "text.h"
#include "tool_path.h"

namespace {

// A send, hook check or stop that has not exited after this long is hung;
// the case fails instead of waiting forever.
constexpr std::chrono::seconds kToolRunLimit{60};

/// Runs `action`; a platform error fails the case with "message: description".
template <typename Action>
auto or_fail(std::string_view message, Action&& action,
             std::source_location where = std::source_location::current()) {
  try {
    return action();
  } catch (const std::system_error& error) {
    fail_with_error(message, error.code().message(), where);
  }
}

Command piped_tool_command(const std::filesystem::path& home, std::vector<std::string> args) {
  Command command = tool_command(home, std::move(args));
  command.stdin_wiring = Wiring::pipe;
  command.stdout_wiring = Wiring::pipe;
  command.stderr_wiring = Wiring::pipe;
  return command;
}

std::chrono::steady_clock::time_point tool_run_deadline() {
  return std::chrono::steady_clock::now() + kToolRunLimit;
}

/// Closes stdin and reads both outputs to their end, or until `deadline`.
/// A failed read fails the case, for every tool run.
CapturedOutput capture(Child& child, std::chrono::steady_clock::time_point deadline,
                       std::source_location where = std::source_location::current()) {
  child.stdin_pipe.close();
  return or_fail("read child output failed", [&] { return read_outputs(child, deadline); }, where);
}

/// Ends a hung run; errors are of no use here.
void kill_and_reap(Child& child) {
  try {
    terminate(child);
    wait_for(child);
  } catch (const std::system_error&) {
  }
}

/// What a finished send or hook check left behind.
struct Collected {
  CapturedOutput output;
  std::int32_t exit_code = -1;
};

/// Closes stdin, reads both outputs and waits for the exit, all within
/// kToolRunLimit. A failed wait, or a run killed for hanging, fails the case
/// with `wait_message`.
Collected collect(Child& child, std::string_view wait_message,
                  std::source_location where = std::source_location::current()) {
  auto deadline = tool_run_deadline();
  Collected collected{capture(child, deadline, where)};
  std::optional<int> status;
  if (!collected.output.timed_out)
    status = or_fail(wait_message, [&] { return wait_until(child, deadline); }, where);
  if (!status) {
    kill_and_reap(child);
    fail_with_error(wait_message,
                    fmt::format("still running after {} s; killed", kToolRunLimit.count()), where);
  }
  collected.exit_code = exit_code(*status);
  return collected;
}

}  // namespace

Command tool_command(const std::filesystem::path& home, std::vector<std::string> args) {
  Command command;
  command.program = std::string(tool_executable_path());
  command.args = std::move(args);
  set_env(command, "HOME", home.string());
  set_env(command, "USERPROFILE", home.string());
  set_env(command, "QMR_HOME", (home / ".qmr").string());
  return command;
}

Child spawn_tool(const std::filesystem::path& home, std::vector<std::string> args,
                 const std::vector<std::pair<std::string, std::string>>& extra_env) {
  Command command = tool_command(home, std::move(args));
  for (const auto& [name, value] : extra_env) set_env(command, name, value);
  command.stdout_wiring = Wiring::pipe;
  command.stderr_wiring = Wiring::pipe;
  return or_fail("spawn failed", [&] { return spawn(command); });
}

std::string hook_check_payload(std::string_view session_id) {
  // Escaped as JSON requires; an ordinary identifier comes out byte for byte.
  return R"({"session_id":)" + json_string(session_id) + "}";
}

SendOutcome run_send(const std::filesystem::path& home, std::string_view agent,
                     std::string_view race_token) {
  Command command = piped_tool_command(home, {"send", std::string(agent), "racesender"});
  Child child = or_fail("spawn send failed", [&] { return spawn(command); });
  if (!child.stdin_pipe) fail("deliver stdin missing");
  std::string line = std::string(race_token) + "\n";
  or_fail("write to deliver stdin failed", [&] { write_all(child.stdin_pipe, line); });
  Collected collected = collect(child, "wait send failed");
  return SendOutcome{collected.exit_code, decode_lossy(collected.output.err)};
}

HookCheckOutcome run_hook_check(const std::filesystem::path& home, std::string_view session_id) {
  std::string payload = hook_check_payload(session_id);
  Command command = piped_tool_command(home, {"hook-check"});
  set_env(command, "ZARN_SESSION_ID", session_id);
  Child child = or_fail("spawn hook-check failed", [&] { return spawn(command); });
  if (!child.stdin_pipe) fail("child stdin missing");
  or_fail("write to child stdin failed", [&] { write_all(child.stdin_pipe, payload); });
  Collected collected = collect(child, "wait hook-check failed");
  return HookCheckOutcome{decode_lossy(collected.output.out), collected.exit_code};
}

void run_stop(const std::filesystem::path& home, std::string_view agent) {
  Command command = tool_command(home, {"stop", std::string(agent)});
  command.stdin_wiring = Wiring::null_device;
  command.stdout_wiring = Wiring::pipe;
  command.stderr_wiring = Wiring::pipe;
  std::optional<Child> child;
  try {
    child = spawn(command);
  } catch (const std::system_error&) {
    return;  // a stop that cannot start changes nothing; the exit wait follows
  }
  auto deadline = tool_run_deadline();
  CapturedOutput captured = capture(*child, deadline);
  try {
    if (captured.timed_out || !wait_until(*child, deadline)) kill_and_reap(*child);
  } catch (const std::system_error&) {
    // Ignored like every other outcome of the stop.
  }
}
