// Cgroup v2 directories as sets of processes: where this process may make
// them, and how one is killed, waited for and removed. It knows nothing of
// who is in them or why; the process layer decides that.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/interruption.h"

/// What a program's own cgroup is named with: leftover_name's format after
/// it, with no unique part.
inline constexpr std::string_view kProgramCgroupStem = "stream_hook_race.";

/// The cgroup v2 directory this process lives in, when cgroup2 is mounted
/// and that directory is writable by us; else `why_not` says why not.
struct CgroupPlace {
  std::string directory;
  std::string why_not;
};

CgroupPlace own_cgroup_directory();

/// Makes the cgroup `path`; 0, or the errno of mkdir.
int make_cgroup(const std::string& path);

/// Sends SIGKILL to every process in the cgroup and its descendants:
/// through cgroup.kill, or where the kernel has none (before 5.14) by
/// freezing it, so nothing forks meanwhile, and killing each member.
void kill_cgroup(const std::string& path);

/// Waits until no living process is left in the cgroup ("populated 0" in
/// cgroup.events; a zombie does not count), `deadline` has passed or
/// `interruption` fires. True once it is empty.
bool wait_cgroup_empty(const std::string& path, std::chrono::steady_clock::time_point deadline,
                       Interruption interruption);

/// The processes in the cgroup and its descendants now, however deep.
std::vector<int> cgroup_members(const std::string& path);

/// Removes the cgroup and those below it, all of which must be empty; true
/// when it is gone. The tree is walked by descriptors, so cgroups nested
/// deeper than PATH_MAX go too.
bool remove_cgroup(const std::string& path);

/// The same for the cgroup `name` of the directory open at `parent`: for a
/// sweep that holds the directory of the cgroups it removes.
bool remove_cgroup_at(int parent, const std::string& name);

/// The cgroups directly below `path`, as paths.
std::vector<std::string> child_cgroups(const std::string& path);
