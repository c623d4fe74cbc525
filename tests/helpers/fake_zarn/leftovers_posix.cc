#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <system_error>

#include "leftovers.h"
#include "records.h"
#include "system.h"

extern char** environ;

namespace fake_zarn {

using nlohmann::json;

/// Starts `argv` in the background and does not wait for it: a process that
/// outlives the run that started it, as careless tools leave them.
void leave_behind(std::vector<std::string> argv, Leftover how) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attributes);
  if (how == Leftover::detached || how == Leftover::own_session || how == Leftover::own_session_environment ||
      how == Leftover::group_without_environment) {
    for (int fd = 0; fd <= 2; ++fd)
      ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  if (how != Leftover::shares_output && how != Leftover::detached && how != Leftover::group_without_environment)
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  std::vector<char*> pointers;
  for (std::string& arg : argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  char* no_environment[] = {nullptr};
  pid_t pid = 0;
  int error =
      ::posix_spawn(&pid, pointers[0], &actions, &attributes, pointers.data(),
                    how == Leftover::daemon || how == Leftover::group_without_environment ? no_environment : environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  if (error != 0) throw std::system_error(error, std::generic_category(), "posix_spawn " + argv[0]);
}

std::vector<std::string> sleeper() { return {"/bin/sleep", "1000"}; }
std::vector<std::string> yes_writer() { return {"/usr/bin/yes"}; }
std::vector<std::string> zero_writer() { return {"/bin/cat", "/dev/zero"}; }
std::vector<std::string> short_lived() { return {"/bin/true"}; }
std::vector<std::string> this_program(std::vector<std::string> args) {
  args.insert(args.begin(), "/proc/self/exe");
  return args;
}

/// Where cgroup v2 is mounted, from /proc/self/mountinfo; empty when it is not.
std::string cgroup2_mount_point() {
  std::istringstream lines(read_file("/proc/self/mountinfo"));
  for (std::string line; std::getline(lines, line);) {
    std::size_t separator = line.find(" - cgroup2 ");
    if (separator == std::string::npos) continue;
    std::istringstream fields(line.substr(0, separator));
    std::string id, parent, device, root, mount_point;
    fields >> id >> parent >> device >> root >> mount_point;
    return mount_point;
  }
  return {};
}

/// The cgroup v2 directory of process `pid` ("self" for this one); empty
/// when there is none.
std::string cgroup_directory_of(const std::string& pid) {
  std::string mount_point = cgroup2_mount_point();
  std::istringstream lines(read_file("/proc/" + pid + "/cgroup"));
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("0::") && !mount_point.empty()) return mount_point + (line == "0::/" ? "" : line.substr(3));
  return {};
}

/// "nested_cgroups": cgroups of our own below ours, deeper than a path can
/// name, made by descriptors.
void make_nested_cgroups_if_told() {
  if (!is("nested_cgroups")) return;
  std::string own = cgroup_directory_of("self");
  int dir = own.empty() ? -1 : ::open(own.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::string name(250, 'c');
  bool made = dir >= 0;
  for (int level = 0; made && level < 20; ++level) {
    made = ::mkdirat(dir, name.c_str(), 0755) == 0;
    int below = made ? ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    ::close(dir);
    dir = below;
    made = dir >= 0;
  }
  if (dir >= 0) ::close(dir);
  if (made) report_line(env_or("FAKE_ZARN_REPORT", ""), "nested_cgroups", env_or("HOME", ""));
}

/// "listener_child": a child in our process group that only waits, its
/// output on /dev/null; its pid, or 0.
pid_t start_listener_child_if_told() {
  if (!is("listener_child")) return 0;
  pid_t child = ::fork();
  if (child == 0) {
    int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
    for (;;) ::pause();
  }
  return child > 0 ? child : 0;
}

/// The escapee's start: into the cgroup of the program, `program_pid`,
/// out of the one its run was given; then the daemon's life.
[[noreturn]] void be_escapee(const std::vector<std::string>& args) {
  std::string program_pid = args.size() > 3 ? args[3] : "0";
  std::string target = cgroup_directory_of(program_pid);
  std::string pid = std::to_string(::getpid());
  bool moved = false;
  if (!target.empty()) {
    std::ofstream procs(target + "/cgroup.procs");
    procs << pid << std::flush;
    moved = static_cast<bool>(procs) && cgroup_directory_of("self") == target;
  }
  if (moved) report_line(args.size() > 2 ? args[2] : "", "escaped", args.size() > 1 ? args[1] : "");
  be_daemon({"daemon", args.size() > 1 ? args[1] : "", args.size() > 2 ? args[2] : ""});
}

/// "fork_forever": forks and exits at once, generation after generation;
/// only the test's cleanup (its report's directory gone) or 60 s end it.
[[noreturn]] void fork_forever(const std::vector<std::string>& args) {
  fs::path report = args.size() > 2 ? args[2] : "/nonexistent/report";
  fs::path bound = report.parent_path();
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  report_line(report.string(), "fork_forever", args.size() > 1 ? args[1] : "");
  for (;;) {
    struct stat status {};
    if (::stat(bound.c_str(), &status) != 0 || std::chrono::steady_clock::now() > give_up) ::_exit(0);
    pid_t child = ::fork();
    if (child > 0) ::_exit(0);
    // A failed fork (too many processes just now) tries again as the same generation.
  }
}

/// Whether start_listener_child_if_told started a child.
bool started(pid_t child) { return child > 0; }

/// That child's niceness.
json niceness_of(pid_t child) { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(child)); }

}  // namespace fake_zarn
