// The sweep of what earlier programs left, the same on every system: which
// leftovers are looked at, in which order and within which bound, over
// each system's calls (platform/leftover_sweep_internal.h).
#include "platform/leftover_sweep.h"

#include <optional>
#include <system_error>
#include <utility>

#include "platform/leftover_name.h"
#include "platform/leftover_sweep_internal.h"
#include "platform/process.h"
#include "platform/report_file.h"
#include "platform/sandbox_directory.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

/// How long one sweep may take in all; what it has not reached by then
/// stays for a later one.
constexpr std::chrono::seconds kLeftoverSweepBound{30};

// Works in two passes: first it gathers every home whose owner is gone, then it ends their
// processes together and removes the homes. The descriptors in `found` stay open until the return,
// so each home remains held throughout.
void sweep_sandboxes(LeftoversSwept& swept, const SweepLimit& limit) {
  std::vector<std::pair<fs::path, Fd>> found;
  std::error_code error;
  // With the error_code forms, an unreadable directory ends the loop instead of throwing; what was
  // found before is still swept.
  for (fs::directory_iterator it(temporary_directory(), error), end; !error && it != end; it.increment(error)) {
    if (limit.reached()) break;
    std::optional<LeftoverName> name = sandbox_owner(it->path().filename().string());
    if (!name || made_by_this_program(*name)) continue;
    if (std::optional<Fd> held = owner_gone(it->path(), Leftover::sandbox, *name))
      found.emplace_back(it->path(), std::move(*held));
  }
  if (found.empty()) return;
  std::vector<fs::path> homes;
  for (const auto& [home, held] : found) homes.push_back(home);
  // Processes go first, as one still running could write into its home during the removal.
  swept.processes += end_home_processes(homes, limit);
  for (auto& [home, held] : found) {
    if (limit.reached()) return;
    // Time has passed since the home was found, so the path may name something else by now.
    if (!still_held(home, held)) continue;
    { Sandbox removed(home); }
    std::error_code ignored;
    // Counted only once the path is gone; symlink_status does not follow links, so a dangling link
    // still counts as present.
    if (!fs::exists(fs::symlink_status(home, ignored))) ++swept.sandboxes;
  }
}

void sweep_report_temporaries(LeftoversSwept& swept, const std::vector<fs::path>& report_targets,
                              const SweepLimit& limit) {
  for (const fs::path& target : report_targets) {
    for (const ReportTemporary& temporary : report_temporaries_beside(target)) {
      if (limit.reached()) return;
      if (made_by_this_program(temporary.name)) continue;
      std::optional<Fd> held = owner_gone(temporary.path, Leftover::report_temporary, temporary.name);
      // Each temporary is held only for its own turn, and counted only if its removal succeeded.
      if (held && remove_held_file(temporary.path, *held)) ++swept.report_temporaries;
    }
  }
}

}  // namespace

bool SweepLimit::reached() const {
  if (Clock::now() >= deadline) return true;
  try {
    // A pause of no length just asks whether the interruption has fired. A failure to ask counts
    // as reached, so the sweep stops early rather than throwing.
    return !pause_for(std::chrono::nanoseconds(0), interruption);
  } catch (const std::system_error&) {
    return true;
  }
}

LeftoversSwept sweep_leftovers(const std::vector<fs::path>& report_targets, Interruption interruption) {
  LeftoversSwept swept;
  // One deadline is shared by all three steps: if the cgroups take 20 seconds, the other two have
  // 10 left between them.
  const SweepLimit limit{Clock::now() + kLeftoverSweepBound, interruption};
  sweep_program_cgroups(swept, limit);
  sweep_sandboxes(swept, limit);
  sweep_report_temporaries(swept, report_targets, limit);
  return swept;
}
