// The registry of owned children and, for signal handlers, their process
// groups: a child is owned from its start until it is reaped.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <mutex>
#include <string>
#include <unordered_set>

#include "platform/ownership_notes.h"
#include "platform/posix/process_internals.h"
#include "platform/process.h"
#include "platform/system_error.h"

namespace {

std::mutex g_children_lock;
// Read and changed only under g_children_lock.
std::unordered_set<pid_t> g_owned;

/// Shared by starts, alone for a sweep; a sweep waiting goes first, so that
/// starts that never pause cannot keep it out.
struct StartGate {
  std::mutex lock;
  std::condition_variable changed;
  unsigned starting = 0;
  unsigned sweeps_waiting = 0;
  bool sweeping = false;
};
StartGate g_start_gate;

// The process groups of owned children, for signal handlers, which may
// neither lock nor allocate. A slot holds a group id or 0.
constexpr std::size_t kGroupSlots = 8192;
std::array<std::atomic<pid_t>, kGroupSlots> g_groups{};

bool remember_group(pid_t group) {
  for (auto& slot : g_groups) {
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, group)) return true;
  }
  return false;
}

void forget_group(pid_t group) {
  for (auto& slot : g_groups) {
    pid_t expected = group;
    if (slot.compare_exchange_strong(expected, 0)) return;
  }
}

/// Reaps an owned child that has exited or been killed, and forgets it.
int reap_owned(pid_t pid, ChildUsage& usage) {
  // Wait without reaping first, so the lock is never held while a child
  // takes its time to die.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == -1 && errno == EINTR) {
  }
  std::lock_guard guard(g_children_lock);
  int status = 0;
  pid_t reaped = 0;
  rusage used{};
  do {
    reaped = ::wait4(pid, &status, 0, &used);
  } while (reaped == -1 && errno == EINTR);
  usage.user = std::chrono::seconds(used.ru_utime.tv_sec) + std::chrono::microseconds(used.ru_utime.tv_usec);
  usage.system = std::chrono::seconds(used.ru_stime.tv_sec) + std::chrono::microseconds(used.ru_stime.tv_usec);
  usage.peak_rss_kib = used.ru_maxrss;
  forget_group(pid);
  note_released(Owned::process_group, std::to_string(pid));
  g_owned.erase(pid);
  // Only a bug elsewhere (someone else reaping our child) gets here.
  if (reaped == -1) status = SIGKILL;
  return status;
}

}  // namespace

ChildrenHold::ChildrenHold() {
  {
    std::unique_lock gate(g_start_gate.lock);
    ++g_start_gate.sweeps_waiting;
    g_start_gate.changed.wait(gate, [] { return !g_start_gate.sweeping && g_start_gate.starting == 0; });
    --g_start_gate.sweeps_waiting;
    g_start_gate.sweeping = true;
  }
  owned_ = std::unique_lock(g_children_lock);
}

ChildrenHold::~ChildrenHold() {
  owned_.unlock();
  std::lock_guard gate(g_start_gate.lock);
  g_start_gate.sweeping = false;
  g_start_gate.changed.notify_all();
}

StartHold::StartHold() {
  std::unique_lock gate(g_start_gate.lock);
  g_start_gate.changed.wait(gate, [] { return !g_start_gate.sweeping && g_start_gate.sweeps_waiting == 0; });
  ++g_start_gate.starting;
}

StartHold::~StartHold() {
  std::lock_guard gate(g_start_gate.lock);
  if (--g_start_gate.starting == 0) g_start_gate.changed.notify_all();
}

ChildrenHold hold_children() { return {}; }

StartHold hold_children_for_start() { return {}; }

bool is_owned(pid_t pid) { return g_owned.contains(pid); }

bool is_owned_now(pid_t pid) {
  std::lock_guard guard(g_children_lock);
  return g_owned.contains(pid);
}

void take_ownership(Child& child) {
  {
    std::lock_guard guard(g_children_lock);
    g_owned.insert(child.pid);
  }
  if (remember_group(child.pid)) {
    note_owned(Owned::process_group, std::to_string(child.pid));
    return;
  }
  {
    std::lock_guard guard(g_children_lock);
    g_owned.erase(child.pid);
  }
  // Its own pid, not its group: a cloned child may not have made one yet.
  ::kill(child.pid, SIGKILL);
  int status = 0;
  while (::waitpid(child.pid, &status, 0) == -1 && errno == EINTR) {
  }
  child.pid = -1;
  throw_errno(EAGAIN, "too many child processes at once");
}

bool has_exited(Child& child) {
  if (child.wait_status) return true;
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) == -1) {
    if (errno != EINTR) throw_errno(errno, "waitid");
  }
  return info.si_pid != 0;
}

int end_child(Child& child) {
  if (child.wait_status) return *child.wait_status;
  child.in.close();
  child.out.close();
  child.err.close();
  child.exit_notice.close();
  if (child.pid <= 0) return 0;
  // The leader is not reaped yet, so the group id still names our group.
  ::kill(-child.pid, SIGKILL);
  child.wait_status = reap_owned(child.pid, child.usage);
  return *child.wait_status;
}

void own_child(pid_t pid) {
  std::lock_guard guard(g_children_lock);
  g_owned.insert(pid);
}

void disown_child(pid_t pid) {
  std::lock_guard guard(g_children_lock);
  g_owned.erase(pid);
}

void signal_child_groups(int signal) {
  // Nothing in a set outlives a program killed in a hurry.
  if (signal == SIGKILL) kill_all_sets_now();
  for (const auto& slot : g_groups) {
    pid_t group = slot.load(std::memory_order_relaxed);
    if (group > 0) ::kill(-group, signal);
  }
}
