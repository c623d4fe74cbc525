// Process sets and the cgroup home where theirs are made; ending a set ends
// everything started in it.

#include <fcntl.h>
#include <sys/file.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/cgroup.h"
#include "platform/leftover_name.h"
#include "platform/ownership_notes.h"
#include "platform/posix/process_internals.h"
#include "platform/process.h"
#include "platform/system_error.h"

namespace {

using namespace std::chrono_literals;

// The home's cgroup.kill, for a signal handler, which may not allocate.
std::atomic<int> g_kill_sets_fd{-1};

/// How long the processes of a set that was killed may take to be gone.
constexpr auto kSetEndBound = 10s;

/// The inherited orphans in the cgroup, each as a pidfd, which names that
/// process whatever becomes of its pid; none without pidfds.
std::vector<Fd> inherited_orphans_in(const std::string& cgroup) {
  std::vector<Fd> orphans;
  std::vector<pid_t> ours = reaped_children();
  std::sort(ours.begin(), ours.end());
  for (pid_t pid : cgroup_members(cgroup)) {
    if (!std::binary_search(ours.begin(), ours.end(), pid) || is_owned_now(pid)) continue;
    auto held = hold_children();
    if (is_owned(pid)) continue;  // its handle reaps it
    if (Fd orphan = open_exit_notice(pid)) orphans.push_back(std::move(orphan));
  }
  return orphans;
}

/// Reaps the orphans once they have exited, until `deadline` or an
/// interruption; those still there are left to a later sweep.
void reap_when_exited(std::vector<Fd>& orphans, Clock::time_point deadline, int interrupt_fd) {
  while (!orphans.empty()) {
    std::vector<pollfd> polled;
    for (const Fd& orphan : orphans) polled.push_back({orphan.get(), POLLIN, 0});
    polled.push_back({interrupt_fd, POLLIN, 0});
    int ready = ::poll(polled.data(), polled.size(), poll_timeout(deadline));
    if (ready == 0 || polled.back().revents != 0) return;
    if (ready == -1 && errno != EINTR) return;
    for (std::size_t i = orphans.size(); i-- > 0;) {
      if (polled[i].revents == 0) continue;
      siginfo_t info{};
      {
        auto held = hold_children();
        ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(orphans[i].get()), &info, WEXITED | WNOHANG);
      }
      orphans.erase(orphans.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

// Where the sets' cgroups go: one cgroup of this process's own below the
// cgroup it runs in, the sets' below that, so that one sweep finds them
// all and a kill of it reaches every set. Below our own cgroup is where a
// delegated subtree (a systemd user unit) lets us make them; with no
// controller enabled there, a process may live beside cgroups of its own.
struct SetHome {
  std::string parent;     ///< Empty where sets cannot have cgroups.
  std::string ownership;  ///< What process_ownership() says.
  Fd lock;                ///< A shared flock on `parent`, while there is one.
  std::atomic<std::uint64_t> next_set{0};

  SetHome() {
    std::string why_not = choose_parent();
    ownership = parent.empty() ? "process groups and environment matching (" + why_not + ")"
                               : "a cgroup per process set, under " + parent;
  }
  SetHome(const SetHome&) = delete;
  SetHome& operator=(const SetHome&) = delete;
  // For programs that end without end_all_process_sets (the tests).
  ~SetHome() {
    if (!parent.empty()) remove_cgroup(parent);
  }

 private:
  std::string choose_parent();
};

std::atomic<bool> g_set_home_made{false};

std::string SetHome::choose_parent() {
  // Lets the tests see this process as it runs where no cgroup can be used.
  if (const char* off = std::getenv("STREAM_HOOK_RACE_NO_CGROUPS"); off != nullptr && *off != '\0')
    return "cgroups turned off by STREAM_HOOK_RACE_NO_CGROUPS";
#if defined(__SANITIZE_THREAD__)
  // Its runtime follows fork, not a raw clone3: the child's calls up to its
  // exec would run on the parent's copied, possibly locked, state.
  return "ThreadSanitizer cannot follow a child cloned by clone3";
#endif
  CgroupPlace place = own_cgroup_directory();
  if (place.directory.empty()) return place.why_not;
  // Another's with our name (EEXIST) is never taken for ours; what killed
  // programs left is the start-up sweep's.
  std::string home = place.directory + "/" + leftover_name(kProgramCgroupStem);
  if (int error = make_cgroup(home); error != 0)
    return "cannot make a cgroup in " + place.directory + ": " + describe(error);
  // Held for the program's life: the sweep of a program in another PID
  // namespace, which cannot see our pid, leaves the cgroup alone by it.
  lock = Fd(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!lock || ::flock(lock.get(), LOCK_SH | LOCK_NB) == -1) {
    const int error = errno;
    remove_cgroup(home);
    return "cannot lock the cgroup " + home + ": " + describe(error);
  }
  if (int error = probe_clone_into(home); error != 0) {
    lock.close();
    remove_cgroup(home);
    return "no clone3 into a cgroup: " + describe(error);
  }
  parent = home;
  note_owned(Owned::cgroup, home);
  g_kill_sets_fd = ::open((home + "/cgroup.kill").c_str(), O_WRONLY | O_CLOEXEC);
  return {};
}

SetHome& set_home() {
  static SetHome home;
  g_set_home_made = true;
  return home;
}

}  // namespace

ProcessSet open_process_set(std::string marker, Interruption interruption, SetTracking tracking) {
  ProcessSet set;
  set.interruption = interruption;
  // Kept even where a cgroup tracks the set: a process that may leave its
  // cgroup (a root one) is still known by its environment.
  set.marker = std::move(marker);
  SetHome& home = set_home();
  if (tracking == SetTracking::best && !home.parent.empty()) {
    std::string path = home.parent + "/set." + std::to_string(home.next_set++);
    int error = make_cgroup(path);
    // Removed at an end of all sets (the tests): made again, and locked again.
    if (error == ENOENT) {
      static std::mutex remaking;
      std::lock_guard held(remaking);
      if (make_cgroup(home.parent) == 0)
        home.lock = Fd(::open(home.parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (home.lock) ::flock(home.lock.get(), LOCK_SH | LOCK_NB);
      error = make_cgroup(path);
    }
    Fd dir(error == 0 ? ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1);
    if (dir) {
      set.cgroup = std::move(path);
      set.cgroup_dir = std::move(dir);
      return set;
    }
    if (error == 0) remove_cgroup(path);
  }
  // No cgroup for this one (a limit on cgroups, say): known by environment alone.
  return set;
}

void end_process_set(ProcessSet& set) {
  if (!set.cgroup.empty()) {
    set.cgroup_dir.close();
    // Taken before the kill, while they are still in the set: once dead
    // they have left it, yet wait to be reaped by us.
    std::vector<Fd> orphans = inherited_orphans_in(set.cgroup);
    kill_cgroup(set.cgroup);
    auto deadline = Clock::now() + kSetEndBound;
    wait_cgroup_empty(set.cgroup, deadline, set.interruption);
    reap_when_exited(orphans, deadline, set.interruption.descriptor());
    // Others that have exited meanwhile, this set's or not.
    reap_exited_orphans();
    // Still busy only when the wait was cut short: end_all_process_sets
    // removes it then.
    remove_cgroup(set.cgroup);
    set.cgroup.clear();
  }
  // Also after a cgroup's end: what left the cgroup (as root may) and kept
  // its environment is ended with the set all the same.
  if (!set.marker.empty()) end_orphans_with(std::exchange(set.marker, {}), set.interruption);
}

std::string_view process_ownership() { return set_home().ownership; }

void end_all_process_sets() {
  if (!g_set_home_made) return;
  const std::string& parent = set_home().parent;
  if (parent.empty()) return;
  std::vector<std::string> sets = child_cgroups(parent);
  for (const std::string& set : sets) kill_cgroup(set);
  auto deadline = Clock::now() + kSetEndBound;
  for (const std::string& set : sets) {
    wait_cgroup_empty(set, deadline, Interruption{});
    remove_cgroup(set);
  }
  reap_exited_orphans();
  if (remove_cgroup(parent)) note_released(Owned::cgroup, parent);
}

void kill_all_sets_now() {
  if (int kill_sets = g_kill_sets_fd.load(); kill_sets >= 0) [[maybe_unused]]
    ssize_t ignored = ::write(kill_sets, "1", 1);
}
