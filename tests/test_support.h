// Small helpers shared by the test programs.
#pragma once

#include <dirent.h>
#include <fcntl.h>

#include <chrono>
#include <set>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "process.h"

/// A command whose output the test reads: stdin is /dev/null, stdout and
/// stderr are piped.
inline Command captured_command(std::string program, std::vector<std::string> args = {}) {
  Command command;
  command.program = std::move(program);
  command.args = std::move(args);
  command.stdin_wiring = Wiring::null_device;
  command.stdout_wiring = Wiring::pipe;
  command.stderr_wiring = Wiring::pipe;
  return command;
}

/// Descriptors above 2 that this process has open without close-on-exec,
/// in ascending order: what any child of ours inherits whatever we do.
inline std::set<int> inheritable_fds() {
  std::set<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    int fd = std::stoi(name);
    if (fd <= 2 || fd == ::dirfd(dir)) continue;
    int flags = ::fcntl(fd, F_GETFD);
    if (flags != -1 && (flags & FD_CLOEXEC) == 0) fds.insert(fd);
  }
  ::closedir(dir);
  return fds;
}

/// How a command run to its end went.
struct FinishedRun {
  int exit_code = -1;
  std::string out;
  std::string err;
  bool timed_out = false;
};

/// Runs `command` with `input` on its stdin (when piped) until it ends, or
/// kills it after `limit`.
inline FinishedRun run_to_end(const Command& command, std::string_view input = {},
                              std::chrono::seconds limit = std::chrono::seconds(120)) {
  Child child = spawn(command);
  CapturedRun run = capture_child(child, input, RunLimits{std::chrono::steady_clock::now() + limit});
  return {exit_code(run.end.wait_status), std::move(run.out), std::move(run.err), run.end.timed_out};
}
