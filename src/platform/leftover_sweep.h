// At start-up: what earlier programs killed outright left behind, found
// and removed when its owner is surely gone (its watchdog was killed too,
// or the machine went down). Never what a live program owns.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/interruption.h"

/// What one sweep removed.
struct LeftoversSwept {
  std::size_t processes = 0;  ///< Killed: they ran in a dead program's cgroup or home.
  std::size_t cgroups = 0;    ///< Program cgroups that still held processes (empty ones go unsaid).
  std::size_t sandboxes = 0;
  std::size_t report_temporaries = 0;
};

/// Sweeps the program cgroups beside this process's, the sandboxes in the
/// temporary directory and the temporaries beside the reports at
/// `report_targets` (resolved paths). A thing's owner is gone when the
/// flock its owner and that owner's watchdog hold on it is free and its
/// pid, from its name, names no process (or this one: nothing of ours
/// exists yet). `interruption` cuts short the wait for killed
/// processes to die.
LeftoversSwept sweep_leftovers(const std::vector<std::filesystem::path>& report_targets, Interruption interruption);

/// One line saying what was removed, for stderr; empty when nothing was.
std::string leftovers_swept_line(const LeftoversSwept& swept);
