// A cgroup of a test's own for the program it runs, on Linux.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/cgroup.h"

/// A cgroup of the test's own that the program runs in, so that its
/// cgroups are made below it and no other program's start-up sweep can
/// reach them. Killed and removed, with all below it, when released.
struct PrivateCgroup {
  std::string path;
  std::string why_not = "no cgroup of its own can be made here";
  PrivateCgroup() {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer cannot follow a child cloned into a cgroup, so there
    // the program owns its runs without cgroups, and these cases test nothing.
    why_not = "the program makes no cgroup under ThreadSanitizer";
    return;
#endif
    CgroupPlace place = own_cgroup_directory();
    if (place.directory.empty()) return;
    static std::atomic<int> next{0};
    std::string candidate =
        place.directory + "/private_cgroup." + std::to_string(::getpid()) + "." + std::to_string(next++);
    if (make_cgroup(candidate) == 0) path = candidate;
  }
  PrivateCgroup(const PrivateCgroup&) = delete;
  PrivateCgroup& operator=(const PrivateCgroup&) = delete;
  ~PrivateCgroup() {
    if (path.empty()) return;
    kill_cgroup(path);
    wait_cgroup_empty(path, std::chrono::steady_clock::now() + std::chrono::seconds(10), Interruption{});
    remove_cgroup(path);
  }
  /// Puts the program it starts into the cgroup, then runs it.
  std::vector<std::string> wrapper() const {
    return {"/bin/sh", "-c", "echo $$ > \"$0\" && exec \"$@\"", path + "/cgroup.procs"};
  }
};
