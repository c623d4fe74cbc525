// How each run of the messaging tool is formed, fed and collected.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "process.h"

/// What one send left behind.
struct SendOutcome {
  std::int32_t exit_code = 0;  ///< Exit status, or -1 when a signal ended it.
  std::string stderr;          ///< Its whole standard error, decoded lossily.
};

/// What one hook check left behind.
struct HookCheckOutcome {
  std::string stdout;          ///< Its whole standard output, decoded lossily.
  std::int32_t exit_code = 0;  ///< Exit status, or -1 when a signal ended it.
};

/// The tool at its build-time path with `args`, pointed at `home` through
/// HOME, USERPROFILE and QMR_HOME; every stream still inherited.
Command tool_command(const std::filesystem::path& home, std::vector<std::string> args);

/// Starts a long-running tool process with stdout and stderr piped and
/// stdin inherited; `extra_env` is set after the home variables.
Child spawn_tool(const std::filesystem::path& home, std::vector<std::string> args,
                 const std::vector<std::pair<std::string, std::string>>& extra_env);

/// The hook check's standard input: {"session_id":"<id>"}, no line end.
std::string hook_check_payload(std::string_view session_id);

/// Sends `race_token` (plus one line feed) to `agent` and waits for the send.
SendOutcome run_send(const std::filesystem::path& home, std::string_view agent,
                     std::string_view race_token);

/// Runs the hook check for `session_id` and waits for it.
HookCheckOutcome run_hook_check(const std::filesystem::path& home, std::string_view session_id);

/// Asks the tool to stop `agent`'s listener; every outcome is ignored.
void run_stop(const std::filesystem::path& home, std::string_view agent);
