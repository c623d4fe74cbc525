// How each run of the messaging tool is formed, fed and collected.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/interruption.h"
#include "platform/process.h"
#include "platform/ptrace_tracer.h"

/// How long a finished run's outputs are still read: a process it left
/// behind may hold them open.
inline constexpr std::chrono::milliseconds kOutputGrace{1000};
/// How much of a run's captured output is kept.
inline constexpr std::size_t kCapturedOutputLimit = std::size_t{16} << 20;

/// What one send left behind.
struct SendOutcome {
  std::int32_t exit_code = 0;      ///< Exit status, or -1 when a signal ended it.
  std::string err;                 ///< Its standard error, decoded lossily.
  std::uint64_t err_left_out = 0;  ///< Bytes of it beyond kCapturedOutputLimit, not kept.
};

/// What one hook check left behind.
struct HookCheckOutcome {
  std::string out;                 ///< Its standard output, decoded lossily.
  std::uint64_t out_left_out = 0;  ///< Bytes of it beyond kCapturedOutputLimit, not kept.
  std::int32_t exit_code = 0;      ///< Exit status, or -1 when a signal ended it.
};

/// The tool's executable, and where its runs are traced by ptrace, the log
/// they write to: each run then starts as the tracing helper.
struct ToolProgram {
  std::string path;
  std::optional<PtraceLog> ptrace;
  ToolProgram(std::string_view tool) : path(tool) {}
  ToolProgram(const char* tool) : path(tool) {}
  ToolProgram(const std::string& tool) : path(tool) {}
};

/// What starts a tool run in its set: spawn, unless a race's supervisor
/// starts it its own way (holding its file calls).
using ChildStarter = std::function<Child(const Command& command, ProcessSet& set)>;

/// The tool at `tool` with `args`, pointed at `home` through HOME,
/// USERPROFILE and QMR_HOME; every stream still inherited.
Command tool_command(const ToolProgram& tool, const std::filesystem::path& home, std::vector<std::string> args);

// Every tool run starts in `set`, the processes of its race, so that what
// it leaves behind ends with the race. Where `started` is given, the run's
// pid is put there as soon as it has started, whatever follows. Where
// `start` is given, it starts the run instead of spawn.

/// Starts a long-running tool process with stdin on /dev/null and stdout
/// and stderr piped; `extra_env` is set after the home variables.
Child spawn_tool(ProcessSet& set, const ToolProgram& tool, const std::filesystem::path& home,
                 std::vector<std::string> args, const std::vector<std::pair<std::string, std::string>>& extra_env,
                 const ChildStarter& start = {});

/// The hook check's standard input: {"session_id":"<id>"}, no line end.
std::string hook_check_payload(std::string_view session_id);

/// Sends `race_token` (plus one line feed) to `agent`, at the nice value
/// `nice` when given, and waits for the send. Each of these waits ends at
/// `interruption` (RunInterrupted).
SendOutcome run_send(ProcessSet& set, const ToolProgram& tool, const std::filesystem::path& home,
                     std::string_view agent, std::string_view race_token, std::optional<int> nice = std::nullopt,
                     ProcessId* started = nullptr, Interruption interruption = program_interruption(),
                     const ChildStarter& start = {});

/// Runs the hook check for `session_id`, at the nice value `nice` when
/// given, and waits for it.
HookCheckOutcome run_hook_check(ProcessSet& set, const ToolProgram& tool, const std::filesystem::path& home,
                                std::string_view session_id, std::optional<int> nice = std::nullopt,
                                ProcessId* started = nullptr, Interruption interruption = program_interruption(),
                                const ChildStarter& start = {});

/// Asks the tool to stop `agent`'s listener; every outcome is ignored.
void run_stop(ProcessSet& set, const ToolProgram& tool, const std::filesystem::path& home, std::string_view agent,
              ProcessId* started = nullptr, Interruption interruption = program_interruption(),
              const ChildStarter& start = {});
