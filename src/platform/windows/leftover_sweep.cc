// What an earlier program killed outright left on Windows: files only. Its
// processes died with it, since its jobs kill them when their last handle
// closes, and no one else holds them; its sandboxes and report
// temporaries stay until a later program finds their owner gone.
#include "platform/leftover_sweep.h"

#include <windows.h>

#include "platform/leftover_sweep_internal.h"
#include "platform/sandbox_directory_internal.h"

namespace fs = std::filesystem;

namespace {

/// Whether the process `pid` is running. A pid reused by another process
/// counts as alive: a leftover then waits for a later sweep.
bool running(ProcessId pid) {
  if (pid == GetCurrentProcessId()) return false;  // an earlier program's: its random field is not ours
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
  const bool alive = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return alive;
}

}  // namespace

std::optional<Fd> owner_gone(const fs::path& path, Leftover kind, const LeftoverName& name) {
  // No lock tells it here: a file being written is shared with nobody who
  // would delete it, and a sandbox goes by its owner's pid.
  if (kind == Leftover::sandbox && !is_real_directory(path)) return std::nullopt;
  if (running(name.owner)) return std::nullopt;
  return Fd();
}

std::size_t end_home_processes(const std::vector<fs::path>&, const SweepLimit&) { return 0; }

bool still_held(const fs::path&, const Fd&) { return true; }

bool remove_held_file(const fs::path& path, const Fd&) { return DeleteFileW(path.c_str()) != 0; }

void sweep_program_cgroups(LeftoversSwept&, const SweepLimit&) {}
