// Shared by the files that start, own and end child processes over
// POSIX; nothing outside src/platform/posix includes it.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/process.h"

// What the boundary calls a process id is what this system calls one.
static_assert(std::is_same_v<pid_t, ProcessId>);

using Clock = std::chrono::steady_clock;

/// Turns a failed libc call (-1 and errno) into an exception.
int check(int result, const char* call);

/// What an orphan sweep holds while it looks at a child it found: no child
/// is between its start and being owned meanwhile, and the owned children
/// do not change. So the sweep (which reaps only what is not owned) can
/// never take an owned child's exit, whatever pid reuse does.
class ChildrenHold {
 public:
  ChildrenHold();
  ~ChildrenHold();
  ChildrenHold(const ChildrenHold&) = delete;
  ChildrenHold& operator=(const ChildrenHold&) = delete;

 private:
  std::unique_lock<std::mutex> owned_;
};

/// What starting a child holds from before its clone until take_ownership:
/// starts hold it together, so hundreds in flight start at once, and a
/// sweep's ChildrenHold waits for them (and they for it).
class StartHold {
 public:
  StartHold();
  ~StartHold();
  StartHold(const StartHold&) = delete;
  StartHold& operator=(const StartHold&) = delete;
};

ChildrenHold hold_children();
StartHold hold_children_for_start();

/// Whether `pid` is a child this process owns; only under hold_children().
bool is_owned(pid_t pid);

/// Whether `pid` is owned now, for a look before a sweep holds the children:
/// a child owned stays so until it is reaped, and only its own reap forgets it.
bool is_owned_now(pid_t pid);

/// Kills every process in every set at once, where a cgroup holds them.
/// Async-signal-safe.
void kill_all_sets_now();

Fd open_exit_notice(pid_t pid);

int poll_timeout(std::optional<Clock::time_point> deadline);

/// The orphans handed to this process as their reaper (and the children the
/// main thread started). The kernel hands orphans to the reaper's first
/// living thread, the main one, so its list is enough however many threads
/// run races.
std::vector<pid_t> reaped_children();

/// Reaps every inherited orphan that has exited.
void reap_exited_orphans();

/// Makes a child just started owned; with no slot left for its group,
/// kills and reaps it instead and throws. Called under
/// hold_children_for_start(), in the same holding as the start, so no
/// orphan sweep can take its exit.
void take_ownership(Child& child);

/// Everything a child needs up to its exec, made before it starts: the
/// child of a clone may not allocate, since another thread may have held
/// the allocator's lock at that moment.
struct Launch {
  std::array<Wiring, 3> wiring{};
  std::array<Fd, 3> child_ends;  ///< Pipe ends the child gets on 0-2.
  std::vector<std::string> argv_strings;
  std::vector<char*> argv;
  std::vector<std::string> env_strings;
  std::vector<char*> envp;
  std::optional<int> nice;
  /// Set for a child whose file calls are held (platform/held_file_calls.h):
  /// what it installs last before its exec.
  const struct FileCallHold* hold_file_calls = nullptr;
  /// Set where the child shares our descriptor table until it copies the
  /// numbers below this for its own: where its pipe ends wait (`slots`).
  unsigned small_table_limit = 0;
  std::array<int, 3> slots{-1, -1, -1};
};

/// A few low descriptor numbers, reserved at start-up, that one start has to
/// itself: a child that shares our table takes a copy of only the numbers
/// below the slots' limit (close_range with CLOSE_RANGE_UNSHARE), not of the
/// thousands a stress holds, and finds its pipe ends there. Empty where none
/// is free. Move-only; releasing it puts the placeholders back.
class SlotGroup {
 public:
  SlotGroup() = default;
  SlotGroup(SlotGroup&& other) noexcept;
  SlotGroup& operator=(SlotGroup&&) = delete;
  SlotGroup(const SlotGroup&) = delete;
  SlotGroup& operator=(const SlotGroup&) = delete;
  ~SlotGroup() { release(); }
  explicit operator bool() const { return group_ >= 0; }
  /// Puts a close-on-exec copy of `fd` in slot `index` (0-2); its number.
  int put(int index, const Fd& fd);
  /// The limit below which a child's own table copies ours.
  unsigned table_limit() const;
  /// Closes the copies (each slot holds its placeholder again) and frees the group.
  void release();

 private:
  friend SlotGroup take_slot_group();
  int group_ = -1;
  unsigned used_ = 0;
};

/// A free group of slots, or an empty one.
SlotGroup take_slot_group();

/// Reserves the slots; from prepare_process_for_children, before any
/// thread, while the low numbers are free.
void reserve_descriptor_slots();

/// In a child that took a small table of its own, once its streams are in
/// place: closes every descriptor below `limit` but 0-2 and those this
/// process was given to pass on, so that nothing opened without
/// close-on-exec (by a library, a sanitizer's runtime) reaches the tool.
/// Async-signal-safe.
void close_all_but_inherited(unsigned limit);

/// Whether children can be cloned here where no cgroup is asked for (clone3
/// exists and the sanitizer's runtime can follow it); else posix_spawn.
bool can_clone_children();

/// In the child, last before its exec: installs the filter of `hold` and
/// hands its descriptor to the parent. Async-signal-safe; 0 or the errno.
/// Implemented in src/platform/linux/held_file_calls.cc.
int hold_file_calls_before_exec(const FileCallHold& hold);

/// spawn(command, set) with the file calls held as `hold` says.
Child spawn_holding(const Command& command, ProcessSet& set, const FileCallHold& hold);

/// Starts the child by clone3, into the cgroup open at `cgroup_fd`, or,
/// when that is -1, where the parent is.
void start_in_cgroup(Launch& launch, int cgroup_fd, Child& child);

/// 0 when a child can be cloned into the cgroup at `path`, else the errno.
int probe_clone_into(const std::string& path);
