// Starting a child by posix_spawn, and the wiring of its standard streams,
// arguments and environment that every start shares.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/posix/process_internals.h"
#include "platform/process.h"
#include "platform/system_error.h"

extern char** environ;

namespace {

/// Turns a failed posix_spawn* call (which returns the error) into an exception.
void check_spawn(int error, const char* call) {
  if (error != 0) throw_errno(error, call);
}

/// The file actions and attributes of one spawn, released on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    check_spawn(posix_spawn_file_actions_init(&actions), "posix_spawn_file_actions_init");
    if (int error = posix_spawnattr_init(&attributes); error != 0) {
      posix_spawn_file_actions_destroy(&actions);
      throw_errno(error, "posix_spawnattr_init");
    }
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
};

/// A new process group led by the child; default SIGPIPE, nothing blocked.
void set_attributes(posix_spawnattr_t& attributes) {
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  check_spawn(posix_spawnattr_setsigdefault(&attributes, &defaults), "posix_spawnattr_setsigdefault");
  check_spawn(posix_spawnattr_setsigmask(&attributes, &empty_mask), "posix_spawnattr_setsigmask");
  check_spawn(posix_spawnattr_setpgroup(&attributes, 0), "posix_spawnattr_setpgroup");
  check_spawn(
      posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP),
      "posix_spawnattr_setflags");
}

/// The child's end of one standard stream: a pipe end it gets on that
/// number (the parent keeps the other end in `parent_end`), or nothing for a
/// stream that is inherited or on /dev/null. The parent must keep it open
/// until the child has been started.
Fd child_end_of(int target, Wiring wiring, Fd& parent_end) {
  if (wiring != Wiring::pipe) return Fd();
  Pipe pipe = make_pipe();
  bool child_reads = target == STDIN_FILENO;
  parent_end = std::move(child_reads ? pipe.write_end : pipe.read_end);
  return std::move(child_reads ? pipe.read_end : pipe.write_end);
}

/// The file action that puts one standard stream in place.
void add_stream_action(SpawnSetup& setup, int target, Wiring wiring, const Fd& child_end) {
  if (wiring == Wiring::null_device)
    check_spawn(posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null",
                                                 target == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0),
                "posix_spawn_file_actions_addopen");
  // dup2 onto the standard number clears close-on-exec there; every other
  // copy of the pipe closes at exec.
  if (wiring == Wiring::pipe)
    check_spawn(posix_spawn_file_actions_adddup2(&setup.actions, child_end.get(), target),
                "posix_spawn_file_actions_adddup2");
}

bool has_name(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

std::vector<std::string> build_environment(const Command& command) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    bool replaced = false;
    for (const auto& [name, value] : command.env) replaced = replaced || has_name(text, name);
    if (!replaced) entries.emplace_back(text);
  }
  for (const auto& [name, value] : command.env) entries.push_back(name + "=" + value);
  return entries;
}

std::vector<char*> pointers_to(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

void start_by_posix_spawn(Launch& launch, Child& child) {
  SpawnSetup setup;
  set_attributes(setup.attributes);
  for (int target = 0; target <= 2; ++target)
    add_stream_action(setup, target, launch.wiring[target], launch.child_ends[target]);
  {
    auto held = hold_children_for_start();
    check_spawn(posix_spawn(&child.pid, launch.argv[0], &setup.actions, &setup.attributes, launch.argv.data(),
                            launch.envp.data()),
                "posix_spawn");
    take_ownership(child);
  }
  child.exit_notice = open_exit_notice(child.pid);
  // posix_spawn has no attribute for it: the child has exec'd but, having
  // had no input yet, has done little.
  if (launch.nice) ::setpriority(PRIO_PROCESS, static_cast<id_t>(child.pid), *launch.nice);
}

/// Starts the command, into the cgroup open at `cgroup` when given, its
/// file calls held by `hold` when given (only a clone can install that).
Child start_child(const Command& command, const Fd* cgroup, const FileCallHold* hold = nullptr) {
  Child child;
  Launch launch;
  launch.wiring = {command.stdin_wiring, command.stdout_wiring, command.stderr_wiring};
  // The child's ends stay open here only until it has started.
  launch.child_ends[0] = child_end_of(STDIN_FILENO, launch.wiring[0], child.in);
  launch.child_ends[1] = child_end_of(STDOUT_FILENO, launch.wiring[1], child.out);
  launch.child_ends[2] = child_end_of(STDERR_FILENO, launch.wiring[2], child.err);
  launch.argv_strings.push_back(command.program);
  launch.argv_strings.insert(launch.argv_strings.end(), command.args.begin(), command.args.end());
  launch.argv = pointers_to(launch.argv_strings);
  launch.env_strings = build_environment(command);
  launch.envp = pointers_to(launch.env_strings);
  launch.nice = command.nice;
  launch.hold_file_calls = hold;
  if (hold != nullptr) {
    start_in_cgroup(launch, cgroup != nullptr ? cgroup->get() : -1, child);
  } else if (cgroup != nullptr) {
    start_in_cgroup(launch, cgroup->get(), child);
  } else if (can_clone_children()) {
    // As a clone, the child copies only the bottom of our descriptor table;
    // posix_spawn's would copy it whole.
    start_in_cgroup(launch, -1, child);
  } else {
    start_by_posix_spawn(launch, child);
  }
  return child;
}

}  // namespace

Child spawn(const Command& command) { return start_child(command, nullptr); }

Child spawn(const Command& command, ProcessSet& set) {
  return start_child(command, set.cgroup_dir ? &set.cgroup_dir : nullptr);
}

Child spawn_holding(const Command& command, ProcessSet& set, const FileCallHold& hold) {
  return start_child(command, set.cgroup_dir ? &set.cgroup_dir : nullptr, &hold);
}
