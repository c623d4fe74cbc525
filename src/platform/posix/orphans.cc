// The orphans this process inherits as their reaper: found, stopped, killed
// and reaped, or picked out by an entry of their environment.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/posix/process_internals.h"
#include "platform/process.h"

namespace {

using namespace std::chrono_literals;

/// A /proc file whole; empty when it cannot be read. Opened close-on-exec,
/// as every descriptor here: other threads may be spawning meanwhile.
std::string read_small_file(const std::string& path) {
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return {};
  try {
    return read_to_end(file);
  } catch (const std::system_error&) {
    return {};  // the process went away meanwhile
  }
}

/// The state letter and parent of /proc/<pid>/stat; state 0 when gone.
std::pair<char, pid_t> process_state_and_parent(pid_t pid) {
  std::string stat = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  // The command name is in parentheses and may hold anything, ')' included.
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return {0, 0};
  std::istringstream rest(stat.substr(close + 2));
  char state = 0;
  pid_t parent = 0;
  rest >> state >> parent;
  return {state, parent};
}

}  // namespace

std::vector<pid_t> reaped_children() {
  std::vector<pid_t> children;
  pid_t self = ::getpid();
  std::string list_path = "/proc/self/task/" + std::to_string(self) + "/children";
  if (::access(list_path.c_str(), R_OK) == 0) {
    std::istringstream list(read_small_file(list_path));
    for (pid_t pid = 0; list >> pid;) children.push_back(pid);
    return children;
  }
  // A kernel without the children lists: look at every process.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    if (process_state_and_parent(pid).second == self) children.push_back(pid);
  }
  return children;
}

namespace {

bool environment_holds(pid_t pid, std::string_view entry) {
  std::string environment = read_small_file("/proc/" + std::to_string(pid) + "/environ");
  std::string_view rest = environment;
  while (!rest.empty()) {
    std::size_t end = rest.find('\0');
    if (rest.substr(0, end) == entry) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

/// Reaps an inherited orphan that has exited or been killed. Called with
/// hold_children() held.
void reap_orphan(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) == -1 && errno == EINTR) {
  }
}

/// What one pass over the inherited orphans did.
struct SweepPass {
  bool changed = false;       ///< It reaped or killed some: their children may be ours now.
  std::vector<pid_t> doomed;  ///< Those `doomed` picked that were alive, now killed and reaped.
};

/// One pass over the inherited orphans: reaps those that have exited, and
/// kills and reaps those `doomed` picks. Each of those is stopped first, all
/// of them before any is killed, so that none forks while the others are
/// looked at; then its process group is killed with it, which takes a child
/// it forked before it stopped, and whatever the group forks meanwhile.
template <typename Predicate>
SweepPass sweep_orphans(Predicate doomed) {
  SweepPass pass;
  for (pid_t pid : reaped_children()) {
    // An owned child stays owned until its own reap: no need to hold the
    // children, and keep every start waiting, to pass it by.
    if (is_owned_now(pid)) continue;
    auto held = hold_children();
    if (is_owned(pid)) continue;
    char state = process_state_and_parent(pid).first;
    if (state == 0) continue;
    if (state == 'Z') {
      reap_orphan(pid);
      pass.changed = true;
    } else if (doomed(pid)) {
      ::kill(pid, SIGSTOP);  // ours until reaped: the pid cannot have been reused
      pass.doomed.push_back(pid);
    }
  }
  for (pid_t pid : pass.doomed) {
    auto held = hold_children();
    siginfo_t info{};
    // Reaped by another sweep meanwhile: the pid may name another process now.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == -1) continue;
    // The group cannot be reused while its member is unreaped; ours is never killed.
    pid_t group = ::getpgid(pid);
    if (group > 1 && group != ::getpgrp()) ::kill(-group, SIGKILL);
    ::kill(pid, SIGKILL);
    reap_orphan(pid);
    pass.changed = true;
  }
  return pass;
}

/// How long the orphans a sweep dooms are pursued: each pass kills those it
/// finds, but a chain that forks and exits without end (in a new group each
/// time) may hand it new ones after every pass.
constexpr auto kSweepBound = 10s;

bool fired(int interrupt_fd) {
  pollfd polled{interrupt_fd, POLLIN, 0};
  return interrupt_fd >= 0 && ::poll(&polled, 1, 0) > 0;
}

/// Passes until one finds nothing to reap or kill (the set of orphans is
/// then still), the bound or an interruption; the doomed still alive then.
template <typename Predicate>
std::vector<pid_t> end_orphans(Predicate doomed, int interrupt_fd) {
  auto deadline = Clock::now() + kSweepBound;
  for (;;) {
    if (!sweep_orphans(doomed).changed) return {};
    if (Clock::now() >= deadline || fired(interrupt_fd)) break;
  }
  std::vector<pid_t> left;
  for (pid_t pid : reaped_children()) {
    if (is_owned_now(pid)) continue;
    auto held = hold_children();
    char state = process_state_and_parent(pid).first;
    if (!is_owned(pid) && state != 0 && state != 'Z' && doomed(pid)) left.push_back(pid);
  }
  return left;
}

}  // namespace

void reap_exited_orphans() {
  sweep_orphans([](pid_t) { return false; });
}

std::vector<pid_t> end_orphans_with(std::string_view entry, Interruption interruption) {
  return end_orphans([&](pid_t pid) { return environment_holds(pid, entry); }, interruption.descriptor());
}

std::vector<pid_t> end_all_orphans() {
  return end_orphans([](pid_t) { return true; }, -1);
}

namespace {

/// SIGKILL to every process but this one that `accept(pid, its /proc
/// folder)` takes, each held by its exit notice while it is looked at, so a
/// pid reused meanwhile is not the one killed; the pids sent it.
template <typename Accept>
std::vector<pid_t> kill_each_accepted(const Accept& accept) {
  std::vector<pid_t> killed;
  const pid_t self = ::getpid();
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == self) continue;
    Fd held = open_exit_notice(pid);
    if (!accept(pid, it->path())) continue;
    bool sent =
        held ? ::syscall(SYS_pidfd_send_signal, held.get(), SIGKILL, nullptr, 0) == 0 : ::kill(pid, SIGKILL) == 0;
    if (sent) killed.push_back(pid);
  }
  return killed;
}

}  // namespace

std::vector<pid_t> kill_processes_with(std::string_view entry) {
  return kill_each_accepted([&](pid_t pid, const std::filesystem::path&) { return environment_holds(pid, entry); });
}

std::vector<pid_t> kill_own_processes_with_any(const std::vector<std::string>& entries) {
  if (entries.empty()) return {};
  const std::set<std::string_view> wanted(entries.begin(), entries.end());
  const uid_t user = ::geteuid();
  return kill_each_accepted([&](pid_t, const std::filesystem::path& folder) {
    struct stat status {};
    // /proc/<pid> belongs to the process's effective user.
    if (::stat(folder.c_str(), &status) == -1 || status.st_uid != user) return false;
    const std::string environment = read_small_file(folder.string() + "/environ");
    for (std::string_view rest = environment; !rest.empty();) {
      const std::size_t stop = rest.find('\0');
      if (wanted.contains(rest.substr(0, stop))) return true;
      if (stop == std::string_view::npos) break;
      rest.remove_prefix(stop + 1);
    }
    return false;
  });
}
