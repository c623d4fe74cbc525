// What the tool did to its files during one race, as a value: the recorder
// (platform and race) fills it, the readings and the reporters read it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// Which of the run's tool runs made a file operation: the processes the
/// race started and everything they started in turn.
enum class TraceRole : std::uint8_t { listener, send, hook_check, stop, unknown };
/// "listener", "send", "hook-check", "stop", "unknown": the name in reports.
std::string_view trace_role_name(TraceRole role);

/// The operations a recorder can tell apart. An event may carry several at
/// once (a recorder that merges identical events on one file by one
/// process reports them as one event), so they are bits.
enum class FileOperation : std::uint16_t {
  open = 1 << 0,
  access = 1 << 1,  ///< A read; of a directory, a listing.
  modify = 1 << 2,  ///< A write.
  close = 1 << 3,
  create = 1 << 4,  ///< A name made in a directory.
  remove = 1 << 5,  ///< A name removed from a directory.
  rename = 1 << 6,  ///< From `path` to `to_path`.
};
/// "OPEN", "ACCESS", "MODIFY", "CLOSE", "CREATE", "DELETE", "RENAME": as reports spell one operation.
std::string_view file_operation_name(FileOperation operation);
/// The operations in `operations`, in the order above, joined by '|': "OPEN|ACCESS|CLOSE".
std::string file_operations_text(std::uint16_t operations);

/// Which recorder a stress's runs use: none, fanotify (as root, the kernel
/// watching the run's own file system), or ptrace (the program stopping
/// the tool's processes at their file calls; slower, no root needed).
enum class FileRecorder : std::uint8_t { off, fanotify, ptrace };
/// "off", "fanotify", "ptrace": as summaries and traces name it.
std::string_view file_recorder_name(FileRecorder recorder);

/// A call's result as a trace shows it: "= 0", "= -1 ENOENT" (Linux's
/// numbers, which every recorder that sees results reports).
std::string call_result_text(std::int32_t result);

/// How a recorded trace can be trusted.
enum class TraceState : std::uint8_t {
  off,         ///< No recorder ran: there are no events.
  complete,    ///< Every operation the recorder sees is here.
  incomplete,  ///< Events were dropped (a bound, an overflow): never evidence.
};

/// One file operation, as the recorder saw it.
struct TraceEvent {
  TraceRole role = TraceRole::unknown;
  std::uint32_t pid = 0;         ///< The process that made it, as the program saw it.
  std::uint16_t operations = 0;  ///< FileOperation bits.
  /// The file's path relative to the run's home at the time of the event,
  /// as the tool's bytes ("inbox/M", ".qmr/zarnery/agent/info.json");
  /// a rename's source.
  std::string path;
  std::string to_path;  ///< A rename's target; empty otherwise.
  /// The file followed by its identity, not its name: events on the same
  /// file share it (numbered 1, 2, ... in the order the files first appear).
  std::uint32_t file = 0;
  bool directory = false;
  /// The call's result where the recorder sees it (0, or a negative errno);
  /// empty where it does not (fanotify sees only what succeeded).
  std::optional<std::int32_t> result;
};

/// A run's file operations, in the order they happened.
struct FileTrace {
  /// "fanotify", "ptrace" or "off": which recorder made it.
  std::string recorder = "off";
  TraceState state = TraceState::off;
  /// Why the trace is incomplete ("more than 20000 events", "the kernel's queue overflowed").
  std::string incomplete_reason;
  std::vector<TraceEvent> events;
};
