// A throw-away directory this process owns: made in the system's temporary
// directory under a name that carries the owner's pid, removed with
// everything below it when released, and found again by that name when a
// killed program left it behind.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/fd.h"
#include "platform/leftover_name.h"
#include "platform/process_id.h"

/// Owns one fresh directory inside the system's temporary directory and
/// removes it, with everything below it, when released. Move-only.
struct Sandbox {
  Sandbox() = default;
  explicit Sandbox(std::filesystem::path home) : home_(std::move(home)) {}
  /// One whose maker holds `lock`, a shared flock on it that shows a later
  /// program's sweep it is alive, whatever PID namespace each is in.
  Sandbox(std::filesystem::path home, Fd lock) : home_(std::move(home)), lock_(std::move(lock)) {}
  Sandbox(Sandbox&& other) noexcept
      : home_(std::exchange(other.home_, {})),
        own_file_system_(std::exchange(other.own_file_system_, false)),
        lock_(std::move(other.lock_)) {}
  Sandbox& operator=(Sandbox&& other) noexcept;
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;
  ~Sandbox() { remove(); }

  /// The home directory; empty once moved from.
  const std::filesystem::path& path() const { return home_; }

  /// Mounts a file system of the process's own (file_trace_recorder.h) on
  /// the directory, still empty, so that it can be watched alone; it is
  /// detached when the sandbox is removed. Throws std::system_error.
  void take_own_file_system();

 private:
  /// Removes the tree, making read-only directories in it writable first;
  /// what still cannot be removed is reported on stderr with its path.
  void remove() noexcept;
  std::filesystem::path home_;
  bool own_file_system_ = false;
  Fd lock_;
};

/// Where sandboxes are made: the first non-empty of TEST_TMPDIR (a test
/// runner's, such as Bazel's), TMPDIR, TMP, TEMP and TEMPDIR, else /tmp, resolved once (made absolute, links followed),
/// so that re-pointing a link later changes nothing for this process.
const std::filesystem::path& temporary_directory();

/// Makes a fresh, empty sandbox in temporary_directory(); throws
/// std::system_error when the directory cannot be made.
Sandbox make_sandbox();

/// "<prefix>_<pid>_<nanoseconds since 1970>" for the time `now`, the last
/// field 0 for a clock set before 1970.
std::string unique_name(std::string_view prefix, std::chrono::system_clock::time_point now);

/// The same for the current time, the last field strictly increasing from
/// one call to the next within the process.
std::string unique_name(std::string_view prefix);

/// What sandboxes are named with: leftover_name's format after this stem,
/// with a unique part of this length.
inline constexpr std::string_view kSandboxStem = "stream_hook_race.";
inline constexpr std::size_t kSandboxUniqueLength = 6;

/// The name of this process's sandbox with the unique part `unique`.
std::string sandbox_name(std::string_view unique);

/// Who made the sandbox called `name` (a name in the temporary directory);
/// nothing for a name no sandbox has.
std::optional<LeftoverName> sandbox_owner(std::string_view name);

/// Removes every sandbox of this process still in the temporary directory:
/// for the very end of the program, once no process of a run is left, since
/// one that outlived its run may have made its home again.
void remove_sandboxes_left_behind() noexcept;
