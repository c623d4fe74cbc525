#include "platform/ptrace_tracer.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/fd.h"
#include "platform/linux/seccomp_filter.h"
#include "platform/system_error.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

/// The calls the filter hands the tracer; every other call runs free.
constexpr std::uint32_t kTracedCalls[] = {
#ifdef SYS_open
    SYS_open,   SYS_creat,   SYS_rename,   SYS_unlink,    SYS_rmdir,    SYS_mkdir,   SYS_link,   SYS_getdents,
#endif
    SYS_openat, SYS_openat2, SYS_renameat, SYS_renameat2, SYS_unlinkat, SYS_mkdirat, SYS_linkat, SYS_getdents64,
};

// The model's FileOperation bits (model/file_trace.h; same values).
constexpr std::uint16_t kOpen = 1 << 0;
constexpr std::uint16_t kAccess = 1 << 1;
constexpr std::uint16_t kCreate = 1 << 4;
constexpr std::uint16_t kRemove = 1 << 5;
constexpr std::uint16_t kRename = 1 << 6;

constexpr unsigned kOptions = PTRACE_O_TRACESECCOMP | PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
                              PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
/// The probe follows its child's one thread only. A thread the child
/// starts (ThreadSanitizer's runtime starts its background thread in the
/// child of a fork) would otherwise be traced too and stop at its start
/// for a tracer that waits for the child alone; at the child's exit it
/// would be a zombie only its tracer can reap, and until then the child's
/// own exit is never reported.
constexpr unsigned kProbeOptions = PTRACE_O_TRACESECCOMP | PTRACE_O_EXITKILL;

/// The filter: the calls above stop for the tracer.
std::vector<sock_filter> filter_program() { return seccomp_filter_for(kTracedCalls, SECCOMP_RET_TRACE); }

/// In a child after fork, before its exec: no allocation from here on, so
/// the program is made before the fork. 0, or the errno of the call that
/// failed, with `stage` saying which.
int install_filter(const std::vector<sock_filter>& program, int& stage) {
  stage = 1;
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  stage = 2;
  sock_fprog fprog{static_cast<unsigned short>(program.size()), const_cast<sock_filter*>(program.data())};
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &fprog) != 0) return errno;
  return 0;
}

std::string yama_note() {
  try {
    Fd file(::open("/proc/sys/kernel/yama/ptrace_scope", O_RDONLY | O_CLOEXEC));
    if (!file) return "";
    std::string text = read_to_end(file, 16);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return " (Yama ptrace_scope " + text + ")";
  } catch (...) {
    return "";
  }
}

/// Waits for `pid` without blocking for more than `limit` in all; the
/// status, or nothing when the limit passed.
std::optional<int> wait_bounded(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, __WALL | WNOHANG);
    if (got == pid) return status;
    if (got == -1 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

/// The helper's own complaint, on the tool's standard error.
void print_helper_error(const std::string& text) {
  const std::string line = "stream_hook_race " + std::string(kPtraceHelperWord) + ": " + text + "\n";
  [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
}

void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, __WALL) == -1 && errno == EINTR) {
  }
}

}  // namespace

PtraceSupport probe_ptrace_tracing() {
  const std::vector<sock_filter> program = filter_program();
  Pipe go = make_pipe();
  Pipe report = make_pipe();
  const pid_t pid = ::fork();
  if (pid == -1) return {false, "cannot start a child to try: " + describe(errno)};
  if (pid == 0) {
    char byte = 0;
    while (::read(go.read_end.get(), &byte, 1) == -1 && errno == EINTR) {
    }
    int stage = 0;
    int error = install_filter(program, stage);
    if (error == 0) {
      stage = 3;
      const int opened = ::openat(AT_FDCWD, "/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (opened < 0) error = errno;
    }
    const int words[2] = {stage, error};
    [[maybe_unused]] ssize_t ignored = ::write(report.write_end.get(), words, sizeof words);
    ::_exit(error == 0 ? 0 : 1);
  }
  go.read_end.close();
  report.write_end.close();
  if (::ptrace(PTRACE_SEIZE, pid, nullptr, reinterpret_cast<void*>(static_cast<unsigned long>(kProbeOptions))) != 0) {
    const int error = errno;
    kill_and_reap(pid);
    return {false, "ptrace refused: " + describe(error) + yama_note()};
  }
  write_all(go.write_end, "x");
  bool stopped_at_call = false;
  for (;;) {
    std::optional<int> status = wait_bounded(pid, std::chrono::seconds(5));
    if (!status) {
      kill_and_reap(pid);
      return {false, "the traced child did not finish within 5 s"};
    }
    if (WIFEXITED(*status) || WIFSIGNALED(*status)) break;
    int signal = 0;
    if (WSTOPSIG(*status) == SIGTRAP && (*status >> 16) == PTRACE_EVENT_SECCOMP) {
      stopped_at_call = true;
    } else if ((*status >> 16) == 0 && WSTOPSIG(*status) != SIGTRAP) {
      signal = WSTOPSIG(*status);
    }
    ::ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(signal)));
  }
  int words[2] = {0, 0};
  const ssize_t got = ::read(report.read_end.get(), words, sizeof words);
  if (got != static_cast<ssize_t>(sizeof words)) return {false, "the traced child ended before it reported"};
  if (words[1] != 0) {
    const char* what = words[0] == 1   ? "no_new_privs refused"
                       : words[0] == 2 ? "seccomp refused"
                                       : "a traced call failed";
    return {false, std::string(what) + ": " + describe(words[1])};
  }
  if (!stopped_at_call) return {false, "the seccomp filter's calls never reached the tracer"};
  return {true, {}};
}

Command ptrace_traced_command(const Command& command, const PtraceLog& log) {
  Command traced = command;
  // The program itself, as this process runs it, whatever its name was.
  std::error_code ignored;
  fs::path self = fs::read_symlink("/proc/self/exe", ignored);
  traced.program = ignored ? "/proc/self/exe" : self.string();
  traced.args = {std::string(kPtraceHelperWord), log.root.string(), log.log.string(), command.program};
  traced.args.insert(traced.args.end(), command.args.begin(), command.args.end());
#ifdef __SANITIZE_ADDRESS__
  // LeakSanitizer checks a process at its exit by stopping its threads with
  // ptrace, which neither the helper (a tracer) nor its traced tool allows:
  // the check fails fatally, and with it the tool run's exit status.
  const std::string options = own_environment_variable("ASAN_OPTIONS").value_or("");
  set_env(traced, "ASAN_OPTIONS", options.empty() ? "detect_leaks=0" : options + ":detect_leaks=0");
#endif
  return traced;
}

namespace {

/// How records lie in the log: this header, then the path's bytes, then the
/// target's. Each record is one write to a file opened for appending, so
/// the helpers of one run never interleave theirs.
enum class RecordKind : std::uint8_t { operation, process, bound };

struct RecordHeader {
  std::uint32_t length = 0;  ///< The whole record's.
  RecordKind kind = RecordKind::operation;
  std::uint8_t directory = 0;
  std::uint8_t has_result = 0;
  std::uint8_t has_identity = 0;
  std::int32_t pid = 0;
  std::int32_t parent = 0;  ///< A process record's.
  std::int32_t result = 0;
  std::uint16_t operations = 0;
  std::uint16_t path_length = 0;
  std::uint16_t to_length = 0;
  std::uint16_t unused = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

/// The most operations one helper writes: one past the trace's bound, so
/// that the reader sees it passed. Then one bound record, and the filter's
/// calls run on unrecorded.
constexpr std::size_t kHelperBound = 20'001;

/// A call stopped at its entry, waiting for its exit.
struct PendingCall {
  std::uint16_t operations = 0;
  std::string path;      ///< Relative to the root.
  std::string to_path;   ///< A rename's target, relative.
  std::string absolute;  ///< The path as the system resolves it, for a look after the call.
  bool directory = false;
  bool identity = false;
  dev_t device = 0;
  ino_t inode = 0;
  bool creating = false;    ///< An open with O_CREAT of a name that did not exist.
  bool reading = false;     ///< An open for reading.
  bool look_after = false;  ///< The file's identity is looked up at the exit (mkdir).
};

class Tracer {
 public:
  Tracer(fs::path root, int log) : root_(std::move(root)), log_(log) {
    std::error_code ignored;
    fs::path real = fs::canonical(root_, ignored);
    real_root_ = ignored ? root_ : real;
  }

  void process_started(pid_t pid, pid_t parent) {
    RecordHeader header;
    header.kind = RecordKind::process;
    header.pid = pid;
    header.parent = parent;
    write_record(header, {}, {});
  }

  /// At a seccomp stop: the call, its paths read from the tracee; true when
  /// it concerns the home and its exit is wanted.
  bool enter(pid_t pid) {
    if (written_ > kHelperBound) return false;
    __ptrace_syscall_info info{};
    if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0) return false;
    if (info.op != PTRACE_SYSCALL_INFO_SECCOMP) return false;
    const auto nr = static_cast<long>(info.seccomp.nr);
    const auto* a = info.seccomp.args;
    PendingCall call;
    fs::path path;
    fs::path to;
    int flags = 0;
    const auto at = [&](std::uint64_t dirfd, std::uint64_t address) {
      return resolved(pid, static_cast<int>(dirfd), read_string(pid, address));
    };
    const int cwd = AT_FDCWD;
    if (nr == SYS_openat || nr == SYS_openat2) {
      path = at(a[0], a[1]);
      flags = static_cast<int>(a[2]);
      if (nr == SYS_openat2) {
        open_how how{};
        flags = read_bytes(pid, a[2], &how, sizeof how) ? static_cast<int>(how.flags) : 0;
      }
      call.operations = kOpen;
#ifdef SYS_open
    } else if (nr == SYS_open || nr == SYS_creat) {
      path = at(static_cast<std::uint64_t>(cwd), a[0]);
      flags = nr == SYS_creat ? O_CREAT | O_WRONLY | O_TRUNC : static_cast<int>(a[1]);
      call.operations = kOpen;
    } else if (nr == SYS_rename) {
      path = at(static_cast<std::uint64_t>(cwd), a[0]);
      to = at(static_cast<std::uint64_t>(cwd), a[1]);
      call.operations = kRename;
    } else if (nr == SYS_unlink || nr == SYS_rmdir) {
      path = at(static_cast<std::uint64_t>(cwd), a[0]);
      call.operations = kRemove;
      call.directory = nr == SYS_rmdir;
    } else if (nr == SYS_mkdir) {
      path = at(static_cast<std::uint64_t>(cwd), a[0]);
      call.operations = kCreate;
      call.directory = true;
      call.look_after = true;
    } else if (nr == SYS_link) {
      to = at(static_cast<std::uint64_t>(cwd), a[0]);
      path = at(static_cast<std::uint64_t>(cwd), a[1]);
      call.operations = kCreate;
    } else if (nr == SYS_getdents) {
      path = descriptor_path(pid, static_cast<int>(a[0]));
      call.operations = kAccess;
      call.directory = true;
#endif
    } else if (nr == SYS_renameat || nr == SYS_renameat2) {
      path = at(a[0], a[1]);
      to = at(a[2], a[3]);
      call.operations = kRename;
    } else if (nr == SYS_unlinkat) {
      path = at(a[0], a[1]);
      call.operations = kRemove;
      call.directory = (a[2] & AT_REMOVEDIR) != 0;
    } else if (nr == SYS_mkdirat) {
      path = at(a[0], a[1]);
      call.operations = kCreate;
      call.directory = true;
      call.look_after = true;
    } else if (nr == SYS_linkat) {
      to = at(a[0], a[1]);
      path = at(a[2], a[3]);
      call.operations = kCreate;
    } else if (nr == SYS_getdents64) {
      path = descriptor_path(pid, static_cast<int>(a[0]));
      call.operations = kAccess;
      call.directory = true;
    } else {
      return false;
    }
    const bool linking = call.operations == kCreate && !call.directory;
    std::optional<std::string> relative = relative_to_root(path);
    std::optional<std::string> relative_to;
    if (!to.empty() && !linking) relative_to = relative_to_root(to);
    if (!relative && !relative_to) return false;
    call.path = relative ? *relative : path.string();
    if (relative_to)
      call.to_path = *relative_to;
    else if (!to.empty() && !linking)
      call.to_path = to.string();
    call.absolute = path.string();
    // What the name is before the call: the file followed, and whether an
    // open made it.
    struct stat before {};
    const fs::path& source = linking ? to : path;
    if (::lstat(source.c_str(), &before) == 0 && !call.look_after) {
      call.identity = true;
      call.device = before.st_dev;
      call.inode = before.st_ino;
      call.directory = call.directory || S_ISDIR(before.st_mode);
    } else if (call.operations == kOpen && (flags & O_CREAT)) {
      call.creating = true;
    }
    if (call.operations == kOpen) {
      const int mode = flags & O_ACCMODE;
      call.reading = (mode == O_RDONLY || mode == O_RDWR) && !(flags & O_PATH);
    }
    pending_[pid] = std::move(call);
    return true;
  }

  /// At the call's exit stop: its record, with its result.
  void leave(pid_t pid) {
    auto found = pending_.find(pid);
    if (found == pending_.end()) return;
    PendingCall call = std::move(found->second);
    pending_.erase(found);
    __ptrace_syscall_info info{};
    if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0 || info.op != PTRACE_SYSCALL_INFO_EXIT) return;
    const bool failed = info.exit.is_error != 0;
    RecordHeader header;
    header.pid = pid;
    header.has_result = 1;
    header.result = failed ? static_cast<std::int32_t>(info.exit.rval) : 0;
    if (!failed && call.operations == kOpen) {
      struct stat opened {};
      const std::string fd = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(info.exit.rval);
      if (::stat(fd.c_str(), &opened) == 0) {
        call.identity = true;
        call.device = opened.st_dev;
        call.inode = opened.st_ino;
        call.directory = S_ISDIR(opened.st_mode);
      }
      if (call.creating) call.operations |= kCreate;
      // Reads run free: an open to read a file stands for its reading.
      if (call.reading && !call.directory) call.operations |= kAccess;
    }
    if (!failed && call.look_after) {
      struct stat made {};
      if (::lstat(call.absolute.c_str(), &made) == 0) {
        call.identity = true;
        call.device = made.st_dev;
        call.inode = made.st_ino;
      }
    }
    header.operations = call.operations;
    header.directory = call.directory ? 1 : 0;
    header.has_identity = call.identity ? 1 : 0;
    header.device = call.device;
    header.inode = call.inode;
    if (written_++ == kHelperBound) {
      RecordHeader bound;
      bound.kind = RecordKind::bound;
      write_record(bound, {}, {});
      return;
    }
    write_record(header, call.path, call.to_path);
  }

  void forget(pid_t pid) { pending_.erase(pid); }

  /// Whether `pid` is inside a call whose exit is wanted.
  bool in_call(pid_t pid) const { return pending_.contains(pid); }

 private:
  bool read_bytes(pid_t pid, std::uint64_t address, void* into, std::size_t size) {
    iovec local{into, size};
    iovec remote{reinterpret_cast<void*>(address), size};
    return ::process_vm_readv(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
  }

  /// A NUL-ended string at `address` in the tracee, read page by page so
  /// that the page after its end need not exist.
  std::string read_string(pid_t pid, std::uint64_t address) {
    std::string text;
    constexpr std::size_t kPage = 4096;
    std::array<char, kPage> chunk;
    while (text.size() < PATH_MAX) {
      const std::size_t room = kPage - (address % kPage);
      iovec local{chunk.data(), room};
      iovec remote{reinterpret_cast<void*>(address), room};
      const ssize_t got = ::process_vm_readv(pid, &local, 1, &remote, 1, 0);
      if (got <= 0) break;
      const auto* end = static_cast<const char*>(std::memchr(chunk.data(), '\0', static_cast<std::size_t>(got)));
      if (end != nullptr) return text.append(chunk.data(), static_cast<std::size_t>(end - chunk.data()));
      text.append(chunk.data(), static_cast<std::size_t>(got));
      address += static_cast<std::uint64_t>(got);
    }
    return text;
  }

  static fs::path descriptor_path(pid_t pid, int fd) {
    std::error_code ignored;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ignored);
  }

  /// `path` as the tracee's call names it, against its cwd or `dirfd`.
  static fs::path resolved(pid_t pid, int dirfd, const std::string& path) {
    if (!path.empty() && path.front() == '/') return fs::path(path).lexically_normal();
    std::error_code ignored;
    fs::path base = dirfd == AT_FDCWD ? fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ignored)
                                      : descriptor_path(pid, dirfd);
    if (base.empty()) return {};
    return (path.empty() ? base : base / path).lexically_normal();
  }

  std::optional<std::string> relative_to_root(const fs::path& path) const {
    if (path.empty()) return std::nullopt;
    for (const fs::path* root : {&root_, &real_root_}) {
      const std::string& base = root->native();
      const std::string& whole = path.native();
      if (whole == base) return ".";
      if (whole.size() > base.size() && whole.starts_with(base) && whole[base.size()] == '/')
        return whole.substr(base.size() + 1);
    }
    return std::nullopt;
  }

  void write_record(RecordHeader header, std::string_view path, std::string_view to) {
    path = path.substr(0, 0xffff);
    to = to.substr(0, 0xffff);
    header.path_length = static_cast<std::uint16_t>(path.size());
    header.to_length = static_cast<std::uint16_t>(to.size());
    header.length = static_cast<std::uint32_t>(sizeof header + path.size() + to.size());
    std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
    bytes.append(path);
    bytes.append(to);
    // One write: appended whole, never among another helper's bytes.
    while (::write(log_, bytes.data(), bytes.size()) == -1 && errno == EINTR) {
    }
  }

  fs::path root_;
  fs::path real_root_;
  int log_;
  std::size_t written_ = 0;
  std::unordered_map<pid_t, PendingCall> pending_;
};

void resume(pid_t pid, int request, int signal = 0) {
  ::ptrace(static_cast<__ptrace_request>(request), pid, nullptr, reinterpret_cast<void*>(static_cast<long>(signal)));
}

/// Ends this process as the tool's status says: its exit code, or its signal.
int end_as(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  const int signal = WTERMSIG(status);
  rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  ::signal(signal, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::kill(::getpid(), signal);
  return 128 + signal;
}

int run_helper(const fs::path& root, const fs::path& log, const std::vector<std::string>& tool_argv) {
  Fd log_file(::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!log_file) {
    print_helper_error("cannot open the trace log " + log.string() + ": " + describe(errno));
    return 127;
  }
  const std::vector<sock_filter> program = filter_program();
  std::vector<std::string> words = tool_argv;
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  Pipe go = make_pipe();
  const pid_t tool = ::fork();
  if (tool == -1) {
    print_helper_error("fork: " + describe(errno));
    return 127;
  }
  if (tool == 0) {
    // Its copy of the writing end closed: a helper gone before the word ends the wait.
    ::close(go.write_end.get());
    char byte = 0;
    ssize_t got = 0;
    while ((got = ::read(go.read_end.get(), &byte, 1)) == -1 && errno == EINTR) {
    }
    if (got != 1) ::_exit(127);
    int stage = 0;
    if (install_filter(program, stage) != 0) ::_exit(127);
    ::execve(argv[0], argv.data(), environ);
    ::_exit(127);
  }
  go.read_end.close();
  if (::ptrace(PTRACE_SEIZE, tool, nullptr, reinterpret_cast<void*>(static_cast<unsigned long>(kOptions))) != 0) {
    const int error = errno;
    kill_and_reap(tool);
    print_helper_error("ptrace refused: " + describe(error));
    return 127;
  }
  Tracer tracer(root, log_file.get());
  tracer.process_started(tool, ::getpid());
  write_all(go.write_end, "x");
  go.write_end.close();
  std::optional<int> tool_status;
  std::set<pid_t> live{tool};
  while (!live.empty()) {
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, __WALL);
    if (pid == -1) {
      if (errno == EINTR) continue;
      break;  // ECHILD: nothing is left to trace.
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      live.erase(pid);
      tracer.forget(pid);
      if (pid == tool) tool_status = status;
      continue;
    }
    if (!WIFSTOPPED(status)) continue;
    live.insert(pid);
    const int signal = WSTOPSIG(status);
    const int event = status >> 16;
    if (signal == (SIGTRAP | 0x80)) {
      __ptrace_syscall_info info{};
      if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) > 0 && info.op == PTRACE_SYSCALL_INFO_ENTRY) {
        resume(pid, PTRACE_SYSCALL);
        continue;
      }
      tracer.leave(pid);
      resume(pid, PTRACE_CONT);
    } else if (event == PTRACE_EVENT_SECCOMP) {
      resume(pid, tracer.enter(pid) ? PTRACE_SYSCALL : PTRACE_CONT);
    } else if (event == PTRACE_EVENT_FORK || event == PTRACE_EVENT_VFORK || event == PTRACE_EVENT_CLONE) {
      unsigned long child = 0;
      if (::ptrace(PTRACE_GETEVENTMSG, pid, nullptr, &child) == 0) {
        tracer.process_started(static_cast<pid_t>(child), pid);
        live.insert(static_cast<pid_t>(child));
      }
      resume(pid, PTRACE_CONT);
    } else if (event == PTRACE_EVENT_EXEC) {
      // A thread's exec makes it its process's leader: its old id is gone without an exit.
      unsigned long former = 0;
      if (::ptrace(PTRACE_GETEVENTMSG, pid, nullptr, &former) == 0 && static_cast<pid_t>(former) != pid) {
        live.erase(static_cast<pid_t>(former));
        tracer.forget(static_cast<pid_t>(former));
      }
      resume(pid, PTRACE_CONT);
    } else if (event != 0) {
      // A new tracee's first stop, a group stop: on it goes.
      resume(pid, PTRACE_CONT);
    } else {
      // A signal that came inside a traced call: its exit is still wanted.
      resume(pid, tracer.in_call(pid) ? PTRACE_SYSCALL : PTRACE_CONT, signal == SIGTRAP ? 0 : signal);
    }
  }
  if (!tool_status) return 127;
  return end_as(*tool_status);
}

}  // namespace

std::optional<int> run_ptrace_helper_if_asked(const std::vector<std::string>& args) {
  if (args.empty() || args.front() != kPtraceHelperWord) return std::nullopt;
  if (args.size() < 4) {
    print_helper_error("usage: " + std::string(kPtraceHelperWord) + " ROOT LOG PROGRAM [ARG...]");
    return 127;
  }
  return run_helper(args[1], args[2], std::vector<std::string>(args.begin() + 3, args.end()));
}

RecordedOperations read_ptrace_log(const fs::path& log, std::size_t bound) {
  RecordedOperations recorded;
  std::string bytes;
  try {
    Fd file(::open(log.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) throw_errno(errno, "open the trace log");
    bytes = read_to_end(file);
  } catch (const std::exception& error) {
    recorded.failure = std::string("the trace log could not be read: ") + error.what();
    return recorded;
  }
  std::map<std::string, std::uint32_t> by_identity;
  std::unordered_map<std::string, std::uint32_t> by_name;  ///< The file last seen under each name.
  std::uint32_t files = 0;
  std::size_t at = 0;
  while (at + sizeof(RecordHeader) <= bytes.size()) {
    RecordHeader header;
    std::memcpy(&header, bytes.data() + at, sizeof header);
    if (header.length != sizeof header + header.path_length + header.to_length || header.length > bytes.size() - at) {
      recorded.failure = "the trace log holds a broken record";
      break;
    }
    std::string path = bytes.substr(at + sizeof header, header.path_length);
    std::string to = bytes.substr(at + sizeof header + header.path_length, header.to_length);
    at += header.length;
    if (header.kind == RecordKind::process) {
      recorded.parents.emplace_back(header.pid, header.parent);
      continue;
    }
    if (header.kind == RecordKind::bound || recorded.operations.size() >= bound) {
      recorded.bound_hit = true;
      continue;
    }
    RecordedOperation operation;
    operation.pid = header.pid;
    operation.operations = header.operations;
    operation.directory = header.directory != 0;
    if (header.has_result) operation.result = header.result;
    std::uint32_t file = 0;
    const bool succeeded = !operation.result || *operation.result == 0;
    if (header.has_identity) {
      const std::string key = std::to_string(header.device) + ":" + std::to_string(header.inode);
      file = by_identity.emplace(key, files + 1).first->second;
      // Its inode number is free again: a file made later may get it.
      if (succeeded && (header.operations & kRemove)) by_identity.erase(key);
    } else if (auto known = by_name.find(path); known != by_name.end()) {
      file = known->second;
    } else {
      file = files + 1;
      by_name.emplace(path, file);
    }
    files = std::max(files, file);
    // The names a file goes by from here on; a failed call leaves them.
    if (succeeded) {
      by_name[path] = file;
      if ((header.operations & kRename) && !to.empty()) by_name[to] = file;
    }
    operation.file = file;
    operation.path = std::move(path);
    operation.to_path = std::move(to);
    recorded.operations.push_back(std::move(operation));
  }
  if (at != bytes.size() && recorded.failure.empty()) recorded.failure = "the trace log ends inside a record";
  return recorded;
}
