// What a run's tools do to their files, seen by the kernel: whether this
// process may watch (found by trying, never guessed from a version), the
// private mount namespace and the file system of a run's own that make the
// watching the run's alone, and the recorder of one run's operations.
//
// Linux only (fanotify, in src/platform/linux/); elsewhere the support
// says why not and nothing here changes the process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/interruption.h"
#include "platform/process_id.h"

/// Why file operations cannot be recorded here; `none` when they can.
enum class FileTraceLack : std::uint8_t {
  none,
  needs_root,           ///< fanotify of a whole file system needs CAP_SYS_ADMIN.
  no_fanotify,          ///< fanotify itself, or its reports of names and targets, refused.
  no_rename_events,     ///< The kernel has no FAN_RENAME.
  no_mount_namespace,   ///< A private mount namespace could not be entered.
  no_tmpfs,             ///< A tmpfs could not be mounted.
  no_mark,              ///< A tmpfs could not be marked.
  not_on_this_platform  ///< Windows has no fanotify.
};

/// What the probe found: the lack, and the system's words for it where it
/// has any ("Operation not permitted").
struct FileTraceSupport {
  FileTraceLack lack = FileTraceLack::not_on_this_platform;
  std::string detail;
  bool available() const { return lack == FileTraceLack::none; }
};

/// "needs root", "the kernel has no FAN_RENAME", ...: why not, in words.
std::string file_trace_lack_text(const FileTraceSupport& support);

/// Tries everything a recording needs, in this process: fanotify with the
/// reports it needs (names, targets, renames, an unlimited queue), a
/// private mount namespace, which it enters and keeps (mounts made in it
/// never show outside: "/" is made a recursive slave), and a tmpfs mounted
/// there, marked and unmounted again. Call from main before any thread
/// starts, and only when recording is wanted: entering the namespace
/// changes the process for good.
FileTraceSupport enter_file_trace_namespace();

/// Mounts a fresh tmpfs of the process's own on the empty directory
/// `directory`; throws std::system_error. Only after
/// enter_file_trace_namespace found the support.
void mount_own_file_system(const std::filesystem::path& directory);

/// Detaches what mount_own_file_system put on `directory` (lazily: a
/// process still inside it keeps only its own view). Never throws; false
/// when it could not.
bool detach_own_file_system(const std::filesystem::path& directory) noexcept;

/// One event as the kernel reported it, its file followed by identity.
struct RecordedOperation {
  ProcessId pid = 0;
  std::uint16_t operations = 0;  ///< model's FileOperation bits (same values).
  std::string path;              ///< Relative to the watched root; "." for the root itself.
  std::string to_path;           ///< A rename's target.
  std::uint32_t file = 0;        ///< 1, 2, ... by first appearance of the file's handle.
  bool directory = false;
  /// The call's result (0 or more, or a negative errno) where the recorder
  /// sees it; fanotify sees only what succeeded.
  std::optional<std::int32_t> result;
};

/// What a recording yields once stopped.
struct RecordedOperations {
  std::vector<RecordedOperation> operations;
  bool overflowed = false;  ///< The kernel dropped events.
  bool bound_hit = false;   ///< More than the bound came; the rest were read and dropped.
  std::string failure;      ///< Why the recording stopped early, if it did.
  /// Each process seen and its ancestors, with the parent the system gave
  /// when its first event was read (0 when it was gone by then).
  std::vector<std::pair<ProcessId, ProcessId>> parents;
};

/// Records the file operations on the file system mounted on `root` (by
/// mount_own_file_system). The program's one reader thread (started with
/// the first recording, joined at exit) reads every recording's events as
/// they come, so that a process is looked up while it still lives.
/// Operations by this process itself are left out. Keeps at most `bound`
/// of them. Throws std::system_error when it cannot start.
class FileTraceRecording {
 public:
  FileTraceRecording(const std::filesystem::path& root, std::size_t bound, Interruption interruption);
  FileTraceRecording(const FileTraceRecording&) = delete;
  FileTraceRecording& operator=(const FileTraceRecording&) = delete;
  /// Stops, if stop was not called.
  ~FileTraceRecording();

  /// Waits until the reader has read every event the run made (bounded,
  /// and cut short by the interruption), stops watching the run's file
  /// system and returns everything read. Call once every process that
  /// could act on it has ended.
  RecordedOperations stop();

  struct State;

 private:
  std::unique_ptr<State> state_;
};
