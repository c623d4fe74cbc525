// Tiny child programs for the process tests, one per argv[1].
#include <dirent.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

namespace {

void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::exit(3);
    done += static_cast<std::size_t>(n);
  }
}

/// Descriptors open besides 0-2 and the listing's own.
std::string extra_fds() {
  std::string out;
  DIR* dir = ::opendir("/proc/self/fd");
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == ".." || name == "0" || name == "1" || name == "2") continue;
    if (std::atoi(name.c_str()) == ::dirfd(dir)) continue;
    out += name + " ";
  }
  ::closedir(dir);
  return out;
}

}  // namespace

/// Runs argv[2..] where ptrace is refused, as a container's seccomp filter
/// refuses it: EPERM, everything else allowed.
int without_ptrace(char** argv) {
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_ptrace, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog fprog{static_cast<unsigned short>(std::size(program)), program};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return 125;
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &fprog) != 0) return 125;
  ::execv(argv[2], argv + 2);
  return 126;
}

int main(int argc, char** argv) {
  std::string action = argc > 1 ? argv[1] : "";
  if (action == "no-ptrace" && argc > 2) return without_ptrace(argv);
  if (action == "echo-stdin") {
    std::string in{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    write_all(1, in);
    return 0;
  }
  if (action == "args") {
    for (int i = 2; i < argc; ++i) write_all(1, std::string("[") + argv[i] + "]");
    return 0;
  }
  if (action == "env") {  // every NAME=value, one per line
    extern char** environ;
    for (char** e = environ; *e; ++e) write_all(1, std::string(*e) + "\n");
    return 0;
  }
  if (action == "exit") return std::atoi(argv[2]);
  if (action == "kill-self") ::raise(SIGKILL);
  if (action == "flood") {  // many bytes on both streams, interleaved
    std::string chunk(4096, 'x');
    for (int i = 0; i < 256; ++i) {
      write_all(1, chunk);
      write_all(2, chunk);
    }
    return 0;
  }
  if (action == "fds") {
    write_all(1, extra_fds());
    return 0;
  }
  if (action == "signals") {  // SIGPIPE disposition and blocked signals
    struct sigaction current {};
    ::sigaction(SIGPIPE, nullptr, &current);
    sigset_t mask;
    ::sigprocmask(SIG_BLOCK, nullptr, &mask);
    bool any_blocked = false;
    for (int s = 1; s < 32; ++s) any_blocked = any_blocked || sigismember(&mask, s);
    write_all(1, std::string(current.sa_handler == SIG_DFL ? "default" : "changed") +
                     (any_blocked ? " blocked" : " unblocked"));
    return 0;
  }
  if (action == "sleep") {
    ::pause();
    return 0;
  }
  if (action == "leave-holder") {  // exits at once; a child of it holds stdout and stderr
    if (::fork() == 0) {
      ::pause();
      std::_Exit(0);
    }
    write_all(1, "parent done\n");
    return 0;
  }
  if (action == "grandchild") {  // a child in the same group, then wait for it; prints its pid
    pid_t child = ::fork();
    if (child == 0) {
      ::pause();
      std::_Exit(0);
    }
    write_all(1, std::to_string(child) + "\n");
    ::pause();
    return 0;
  }
  if (action == "setsid-orphan") {  // leaves a child in a session of its own; prints its pid
    int ready[2];
    if (::pipe(ready) != 0) return 3;
    pid_t child = ::fork();
    if (child == 0) {
      ::setsid();
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::close(ready[0]);
      ::close(ready[1]);
      ::pause();
      std::_Exit(0);
    }
    ::close(ready[1]);
    char byte;
    while (::read(ready[0], &byte, 1) > 0) {
    }
    write_all(1, std::to_string(child) + "\n");
    return 0;
  }
  if (action == "escape") {  // a grandchild in a session of its own with an empty environment (see "escaped")
    pid_t child = ::fork();
    if (child == 0) {
      ::setsid();
      if (::fork() == 0) {
        char self[] = "/proc/self/exe";
        char mode[] = "escaped";
        char* args[] = {self, mode, nullptr};
        char* no_environment[] = {nullptr};
        ::execve(self, args, no_environment);
        std::_Exit(127);
      }
      std::_Exit(0);
    }
    while (::waitpid(child, nullptr, 0) == -1 && errno == EINTR) {
    }
    return 0;
  }
  if (action == "escaped") {  // prints its pid and holds stdout until it is killed
    write_all(1, std::to_string(::getpid()) + "\n");
    for (;;) ::pause();
  }
  if (action == "output-first") {  // a lot of output before any input is read
    write_all(1, std::string(1 << 20, 'o'));
    std::string in{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    write_all(2, std::to_string(in.size()));
    return 0;
  }
  if (action == "close-stdin-and-exit") {
    ::close(0);
    return 0;
  }
  std::fprintf(stderr, "child_helper: unknown action '%s'\n", action.c_str());
  return 2;
}
