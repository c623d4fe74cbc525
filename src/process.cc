#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

extern char** environ;

namespace {

[[noreturn]] void throw_errno(int err, const char* call) {
  throw std::system_error(err, std::generic_category(), call);
}

/// Turns a failed libc call (-1 and errno) into an exception.
int check(int result, const char* call) {
  if (result == -1) throw_errno(errno, call);
  return result;
}

/// Turns a failed posix_spawn* call (which returns the error) into an exception.
void check_spawn(int error, const char* call) {
  if (error != 0) throw_errno(error, call);
}

struct Pipe {
  Fd read_end;
  Fd write_end;
};

Pipe make_pipe() {
  int fds[2];
  check(::pipe2(fds, O_CLOEXEC), "pipe2");
  return {Fd(fds[0]), Fd(fds[1])};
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

void reset_signals_in_child(posix_spawnattr_t& attributes) {
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  check_spawn(posix_spawnattr_setsigdefault(&attributes, &defaults), "posix_spawnattr_setsigdefault");
  check_spawn(posix_spawnattr_setsigmask(&attributes, &empty_mask), "posix_spawnattr_setsigmask");
  check_spawn(posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK),
              "posix_spawnattr_setflags");
}

/// Arranges one standard stream of the child. For a pipe, returns the
/// child's end, which the parent must keep open until the spawn is done.
Fd wire_stream(SpawnSetup& setup, int target, Wiring wiring, Fd& parent_end) {
  switch (wiring) {
    case Wiring::inherit:
      return Fd();
    case Wiring::null_device:
      check_spawn(posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null",
                                                   target == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0),
                  "posix_spawn_file_actions_addopen");
      return Fd();
    case Wiring::pipe: {
      Pipe pipe = make_pipe();
      bool child_reads = target == STDIN_FILENO;
      Fd child_end = std::move(child_reads ? pipe.read_end : pipe.write_end);
      parent_end = std::move(child_reads ? pipe.write_end : pipe.read_end);
      // dup2 onto the standard number clears close-on-exec there; every
      // other copy of the pipe closes at exec.
      check_spawn(posix_spawn_file_actions_adddup2(&setup.actions, child_end.get(), target),
                  "posix_spawn_file_actions_adddup2");
      return child_end;
    }
  }
  return Fd();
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

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void Fd::close() {
  // Linux releases the descriptor even when close reports EINTR, so it is
  // never retried.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

void set_env(Command& command, std::string_view name, std::string_view value) {
  for (auto& [existing, old_value] : command.env) {
    if (existing == name) {
      old_value = value;
      return;
    }
  }
  command.env.emplace_back(name, value);
}

void prepare_process_for_children() {
  ::signal(SIGPIPE, SIG_IGN);
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    // open takes the lowest free number, which is this one.
    int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened != -1 && opened != fd) ::close(opened);
  }
}

Child spawn(const Command& command) {
  SpawnSetup setup;
  reset_signals_in_child(setup.attributes);

  Child child;
  // The child's ends stay open in the parent only until posix_spawn returns.
  Fd child_stdin = wire_stream(setup, STDIN_FILENO, command.stdin_wiring, child.stdin_pipe);
  Fd child_stdout = wire_stream(setup, STDOUT_FILENO, command.stdout_wiring, child.stdout_pipe);
  Fd child_stderr = wire_stream(setup, STDERR_FILENO, command.stderr_wiring, child.stderr_pipe);

  std::vector<std::string> argv_strings;
  argv_strings.push_back(command.program);
  argv_strings.insert(argv_strings.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv = pointers_to(argv_strings);
  std::vector<std::string> env_strings = build_environment(command);
  std::vector<char*> envp = pointers_to(env_strings);

  check_spawn(posix_spawn(&child.pid, command.program.c_str(), &setup.actions, &setup.attributes,
                          argv.data(), envp.data()),
              "posix_spawn");
  return child;
}

void write_all(const Fd& fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd.get(), bytes.data(), bytes.size());
    if (written == -1) {
      if (errno == EINTR) continue;
      throw_errno(errno, "write");
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

namespace {

/// Milliseconds until the deadline for poll: -1 for none, at least 0.
int poll_timeout(std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 60'000));
}

/// Reads what is available; closes the descriptor at end of file.
void drain_once(Fd& fd, std::string& into) {
  std::array<char, 65536> buffer;
  ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
  if (got == -1) {
    if (errno == EINTR || errno == EAGAIN) return;
    throw_errno(errno, "read");
  }
  if (got == 0) {
    fd.close();
    return;
  }
  into.append(buffer.data(), static_cast<std::size_t>(got));
}

}  // namespace

CapturedOutput read_outputs(Child& child,
                            std::optional<std::chrono::steady_clock::time_point> deadline) {
  CapturedOutput captured;
  std::array<Fd*, 2> fds{&child.stdout_pipe, &child.stderr_pipe};
  std::array<std::string*, 2> sinks{&captured.out, &captured.err};
  while (child.stdout_pipe || child.stderr_pipe) {
    std::array<pollfd, 2> polled{};
    for (std::size_t i = 0; i < fds.size(); ++i)
      polled[i] = {fds[i]->get(), POLLIN, 0};  // poll skips negative descriptors
    int timeout = poll_timeout(deadline);
    int ready = ::poll(polled.data(), polled.size(), timeout);
    if (ready == -1) {
      if (errno == EINTR) continue;
      throw_errno(errno, "poll");
    }
    if (ready == 0 && deadline && std::chrono::steady_clock::now() >= *deadline) {
      captured.timed_out = true;
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (polled[i].revents != 0) drain_once(*fds[i], *sinks[i]);
    }
  }
  child.stdout_pipe.close();
  child.stderr_pipe.close();
  return captured;
}

int wait_for(Child& child) {
  if (child.wait_status) return *child.wait_status;
  int status = 0;
  while (::waitpid(child.pid, &status, 0) == -1) {
    if (errno != EINTR) throw_errno(errno, "waitpid");
  }
  child.wait_status = status;
  return status;
}

std::optional<int> wait_until(Child& child, std::chrono::steady_clock::time_point deadline) {
  if (try_wait(child)) return child.wait_status;
  // A pidfd becomes readable when the process exits: the wait is exact, with
  // no polling delay. Kernels before 5.3 have none; there the wait is unbounded.
  Fd exited(static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0)));
  if (!exited) return wait_for(child);
  for (;;) {
    pollfd polled{exited.get(), POLLIN, 0};
    int ready = ::poll(&polled, 1, poll_timeout(deadline));
    if (ready == -1 && errno != EINTR) throw_errno(errno, "poll");
    if (ready > 0) return wait_for(child);
    if (ready == 0 && std::chrono::steady_clock::now() >= deadline) return std::nullopt;
  }
}

bool try_wait(Child& child) {
  if (child.wait_status) return true;
  int status = 0;
  pid_t reaped = 0;
  do {
    reaped = ::waitpid(child.pid, &status, WNOHANG);
  } while (reaped == -1 && errno == EINTR);
  check(reaped, "waitpid");
  if (reaped == 0) return false;
  child.wait_status = status;
  return true;
}

void terminate(Child& child) {
  if (child.wait_status) return;
  check(::kill(child.pid, SIGKILL), "kill");
}

int exit_code(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  return -1;
}
