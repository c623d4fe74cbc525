#include "platform/leftover_sweep.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <set>
#include <thread>
#include <system_error>

#include "platform/cgroup.h"
#include "platform/fd.h"
#include "platform/process.h"
#include "platform/report_file.h"
#include "platform/sandbox_directory.h"

namespace fs = std::filesystem;

namespace {

/// How long killed processes of one dead program's cgroup may take to die.
constexpr std::chrono::seconds kCgroupEmptyBound{10};
/// Rounds of killing a dead program's home's processes: one killed may
/// have started another meanwhile.
constexpr int kKillRounds = 100;

/// Program cgroups are "stream_hook_race.<pid>"; nothing else here is one.
std::optional<pid_t> cgroup_owner(const std::string& name) {
  constexpr std::string_view prefix = "stream_hook_race.";
  if (!name.starts_with(prefix)) return std::nullopt;
  std::string digits = name.substr(prefix.size());
  if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return static_cast<pid_t>(std::stol(digits));
}

/// True when `pid` names a process that has not exited (a zombie has).
bool running(pid_t pid) {
  if (::kill(pid, 0) == -1 && errno == ESRCH) return false;
  Fd stat(::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
  if (!stat) return true;
  std::string text;
  try {
    text = read_to_end(stat, 4096);
  } catch (const std::system_error&) {
    return false;  // gone meanwhile
  }
  // The command name is in parentheses and may hold anything, ')' included.
  std::size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'Z';
}

/// The thing at `path`, locked for good, when its owner is gone: the lock
/// a live owner or its watchdog holds is free, and the pid is no
/// process's. A pid reused since leaves it for a later sweep.
std::optional<Fd> abandoned(const fs::path& path, pid_t owner) {
  Fd held(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!held || ::flock(held.get(), LOCK_EX | LOCK_NB) == -1) return std::nullopt;
  if (owner != ::getpid() && running(owner)) return std::nullopt;
  return held;
}

void sweep_cgroups(LeftoversSwept& swept, Interruption interruption) {
  CgroupPlace place = own_cgroup_directory();
  if (place.directory.empty()) return;
  for (const std::string& path : child_cgroups(place.directory)) {
    std::optional<pid_t> owner = cgroup_owner(path.substr(path.rfind('/') + 1));
    if (!owner) continue;
    std::optional<Fd> lock = abandoned(path, *owner);
    if (!lock) continue;
    std::size_t members = cgroup_members(path).size();
    if (members > 0) {
      kill_cgroup(path);
      wait_cgroup_empty(path, std::chrono::steady_clock::now() + kCgroupEmptyBound, interruption);
    }
    if (remove_cgroup(path) && members > 0) {
      swept.processes += members;
      ++swept.cgroups;
    }
  }
}

void sweep_sandboxes(LeftoversSwept& swept) {
  std::vector<std::pair<fs::path, pid_t>> found;
  std::error_code error;
  for (fs::directory_iterator it(temporary_directory(), error), end; !error && it != end; it.increment(error)) {
    std::error_code ignored;
    if (it->is_symlink(ignored) || !it->is_directory(ignored)) continue;
    if (std::optional<ProcessId> owner = sandbox_owner(it->path().filename().string()))
      found.emplace_back(it->path(), *owner);
  }
  for (auto& [home, owner] : found) {
    std::optional<Fd> lock = abandoned(home, owner);
    if (!lock) continue;
    // Without cgroups, their HOME is what the processes of a home share.
    std::set<pid_t> killed;
    for (int round = 0; round < kKillRounds; ++round) {
      std::vector<pid_t> now = kill_processes_with("HOME=" + home.string());
      if (now.empty()) break;
      killed.insert(now.begin(), now.end());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    swept.processes += killed.size();
    { Sandbox removed(home); }
    std::error_code ignored;
    if (!fs::exists(home, ignored)) ++swept.sandboxes;
  }
}

void sweep_report_temporaries(LeftoversSwept& swept, const std::vector<fs::path>& report_targets) {
  for (const fs::path& target : report_targets) {
    for (const ReportTemporary& temporary : report_temporaries_beside(target)) {
      std::optional<Fd> lock = abandoned(temporary.path, temporary.owner);
      if (lock && ::unlink(temporary.path.c_str()) == 0) ++swept.report_temporaries;
    }
  }
}

}  // namespace

LeftoversSwept sweep_leftovers(const std::vector<fs::path>& report_targets, Interruption interruption) {
  LeftoversSwept swept;
  sweep_cgroups(swept, interruption);
  sweep_sandboxes(swept);
  sweep_report_temporaries(swept, report_targets);
  return swept;
}
