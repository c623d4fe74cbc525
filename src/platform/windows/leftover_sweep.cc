// What an earlier program killed outright left on Windows: files only. Its
// processes died with it, since its jobs kill them when their last handle
// closes, and no one else holds them; its sandboxes and report
// temporaries stay until a later program finds their owner gone.
#include "platform/leftover_sweep.h"

#include <windows.h>

#include <optional>
#include <system_error>
#include <utility>

#include "platform/leftover_name.h"
#include "platform/report_file.h"
#include "platform/sandbox_directory.h"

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

void sweep_sandboxes(LeftoversSwept& swept) {
  std::vector<std::pair<fs::path, ProcessId>> found;
  std::error_code error;
  for (fs::directory_iterator it(temporary_directory(), error), end; !error && it != end; it.increment(error)) {
    std::error_code ignored;
    if (it->is_symlink(ignored) || !it->is_directory(ignored)) continue;
    if (std::optional<LeftoverName> name = sandbox_owner(it->path().filename().string());
        name && !made_by_this_program(*name))
      found.emplace_back(it->path(), name->owner);
  }
  for (auto& [home, owner] : found) {
    if (running(owner)) continue;
    { Sandbox removed(home); }
    std::error_code ignored;
    if (!fs::exists(home, ignored)) ++swept.sandboxes;
  }
}

void sweep_report_temporaries(LeftoversSwept& swept, const std::vector<fs::path>& report_targets) {
  for (const fs::path& target : report_targets) {
    for (const ReportTemporary& temporary : report_temporaries_beside(target)) {
      if (!made_by_this_program(temporary.name) && !running(temporary.name.owner) &&
          DeleteFileW(temporary.path.c_str()))
        ++swept.report_temporaries;
    }
  }
}

}  // namespace

LeftoversSwept sweep_leftovers(const std::vector<fs::path>& report_targets, Interruption) {
  LeftoversSwept swept;
  sweep_sandboxes(swept);
  sweep_report_temporaries(swept, report_targets);
  return swept;
}
