// What the portable sweep (platform/leftover_sweep.cc) asks of each
// system's side: whether a leftover's owner is gone, ending the processes
// a gone owner's homes still hold, removing a file held, and the cgroups
// where the system has them. The sweep's order and bounds are not theirs.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/fd.h"
#include "platform/interruption.h"
#include "platform/leftover_name.h"
#include "platform/leftover_sweep.h"

/// When a sweep stops: its bound, or the interruption.
struct SweepLimit {
  std::chrono::steady_clock::time_point deadline;
  Interruption interruption;

  bool reached() const;
};

/// What a sweep finds: what the program makes, and how.
enum class Leftover { sandbox, report_temporary };

/// The leftover of this kind at `path`, whose name says `name`, held (by
/// its lock, where the system has one) when this user made it as the
/// program does and its owner is surely gone; nothing otherwise.
std::optional<Fd> owner_gone(const std::filesystem::path& path, Leftover kind, const LeftoverName& name);

/// Ends the processes whose home is one of `homes` (sandboxes whose owner
/// is gone), until a few looks in a row find none or `limit` is reached;
/// how many it ended.
std::size_t end_home_processes(const std::vector<std::filesystem::path>& homes, const SweepLimit& limit);

/// True when `path` still names what `held` holds.
bool still_held(const std::filesystem::path& path, const Fd& held);

/// Removes the file at `path`, held as `held`: true when it is gone.
bool remove_held_file(const std::filesystem::path& path, const Fd& held);

/// Sweeps the program cgroups beside this process's, where the system
/// has cgroups.
void sweep_program_cgroups(LeftoversSwept& swept, const SweepLimit& limit);
