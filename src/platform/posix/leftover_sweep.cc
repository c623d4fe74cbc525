// What the sweep of leftovers needs of POSIX: a leftover's owner is gone
// when the flock its owner and the owner's watchdog hold is free; a gone
// owner's processes are found by their HOME; cgroups where Linux has them.
#include "platform/leftover_sweep.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/cgroup.h"
#include "platform/fd.h"
#include "platform/leftover_name.h"
#include "platform/leftover_sweep_internal.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace {

/// Between rounds of killing a dead program's homes' processes: one killed
/// may have started another meanwhile.
constexpr std::chrono::milliseconds kKillRoundPause{10};
/// Rounds in a row that find none before they are believed.
constexpr int kSweepQuietRounds = 3;

/// What the program makes a thing as: its type, and the mode bits it may
/// have (a sandbox exactly 0700; a report temporary owner-only, or the
/// mode of the report it was about to become, never writable by others).
struct MadeAs {
  mode_t type;
  bool (*mode_fits)(mode_t permissions);
};

constexpr MadeAs kCgroup{S_IFDIR, [](mode_t) { return true; }};
constexpr MadeAs kSandbox{S_IFDIR, [](mode_t permissions) { return permissions == 0700; }};
constexpr MadeAs kReportTemporary{S_IFREG, [](mode_t permissions) {
                                    return (permissions & (S_ISUID | S_ISGID | S_ISVTX | S_IWGRP | S_IWOTH)) == 0 &&
                                           (permissions & (S_IRUSR | S_IWUSR)) == (S_IRUSR | S_IWUSR);
                                  }};

bool fits(const struct stat& status, const MadeAs& made) {
  return (status.st_mode & S_IFMT) == made.type && status.st_uid == ::geteuid() &&
         made.mode_fits(status.st_mode & 07777);
}

/// The thing at `path`, open and locked for good, when this user made it
/// as the program does and its owner is gone: the flock its owner holds
/// for its life, and its watchdog while it cleans up, is free. A pid
/// proves nothing here: one in another PID namespace is no process of
/// ours. Nothing that could block is opened: what is no regular file or
/// directory is refused before, and the open does not wait or follow.
std::optional<Fd> abandoned(const fs::path& path, const MadeAs& made) {
  struct stat named {};
  if (::lstat(path.c_str(), &named) == -1 || !fits(named, made)) return std::nullopt;
  const int kind = made.type == S_IFDIR ? O_DIRECTORY : 0;
  Fd held(::open(path.c_str(), O_RDONLY | kind | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat opened {};
  if (!held || ::fstat(held.get(), &opened) == -1 || opened.st_dev != named.st_dev || opened.st_ino != named.st_ino ||
      !fits(opened, made))
    return std::nullopt;
  if (::flock(held.get(), LOCK_EX | LOCK_NB) == -1) return std::nullopt;
  return held;
}

/// True when `path` still names the file open at `held`.
bool still_names(const fs::path& path, const Fd& held) {
  struct stat named {
  }, opened{};
  return ::lstat(path.c_str(), &named) == 0 && ::fstat(held.get(), &opened) == 0 && named.st_dev == opened.st_dev &&
         named.st_ino == opened.st_ino;
}

}  // namespace

void sweep_program_cgroups(LeftoversSwept& swept, const SweepLimit& limit) {
  CgroupPlace place = own_cgroup_directory();
  if (place.directory.empty()) return;
  for (const std::string& path : child_cgroups(place.directory)) {
    if (limit.reached()) return;
    std::optional<LeftoverName> name = parse_leftover_name(path.substr(path.rfind('/') + 1), kProgramCgroupStem, 0);
    if (!name || made_by_this_program(*name)) continue;
    std::optional<Fd> lock = abandoned(path, kCgroup);
    if (!lock) continue;
    std::size_t members = cgroup_members(path).size();
    if (members > 0) {
      kill_cgroup(path);
      wait_cgroup_empty(path, limit.deadline, limit.interruption);
    }
    if (remove_cgroup(path) && members > 0) {
      swept.processes += members;
      ++swept.cgroups;
    }
  }
}

std::optional<Fd> owner_gone(const fs::path& path, Leftover kind, const LeftoverName&) {
  return abandoned(path, kind == Leftover::sandbox ? kSandbox : kReportTemporary);
}

std::size_t end_home_processes(const std::vector<fs::path>& homes, const SweepLimit& limit) {
  // Without cgroups, their HOME is what the processes of a home share: all
  // homes in each look at the processes, again until one finds none.
  std::vector<std::string> entries;
  for (const fs::path& home : homes) entries.push_back("HOME=" + home.string());
  // One look can miss a process born meanwhile at a pid behind it (pids
  // wrap): none is left once a few looks in a row find none.
  std::set<ProcessId> killed;
  for (int quiet = 0; quiet < kSweepQuietRounds && !limit.reached();) {
    std::vector<ProcessId> now = kill_own_processes_with_any(entries);
    quiet = now.empty() ? quiet + 1 : 0;
    killed.insert(now.begin(), now.end());
    std::this_thread::sleep_for(kKillRoundPause);
  }
  return killed.size();
}

bool still_held(const fs::path& path, const Fd& held) { return still_names(path, held); }

bool remove_held_file(const fs::path& path, const Fd& held) {
  return still_names(path, held) && ::unlink(path.c_str()) == 0;
}
