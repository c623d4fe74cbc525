// A child's file calls held by seccomp user notification: the filter the
// child installs last before its exec, the descriptor it hands back over a
// socket, and the calls read from the child's memory and released with
// SECCOMP_USER_NOTIF_FLAG_CONTINUE.

#include "platform/held_file_calls.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/posix/process_internals.h"
#include <fmt/format.h>

#include "platform/linux/seccomp_filter.h"
#include "platform/system_error.h"

/// What the child needs to hold its calls, made before it starts.
struct FileCallHold {
  sock_fprog program{};
  int socket = -1;  ///< The child's end; the filter's descriptor goes through it.
};

namespace {

/// Where a call keeps what the program reads of it.
enum class Arguments : std::uint8_t {
  path,          ///< the path in argument 0
  at_path,       ///< a directory descriptor in 0, the path in 1
  descriptor,    ///< a descriptor in 0
  two_paths,     ///< paths in 0 and 1
  at_two_paths,  ///< descriptor and path in 0 and 1, in 2 and 3
  nothing,
};

struct HeldCallRow {
  int number;
  HeldCallKind kind;
  Arguments arguments;
  int open_flags = -1;  ///< The argument that holds open's flags; -1 none, -2 in openat2's struct at 2.
};

// Every call the filter holds, a line each.
const HeldCallRow kHeldCalls[] = {
#ifdef __NR_getdents
    {__NR_getdents, HeldCallKind::reads_directory, Arguments::descriptor},
#endif
    {__NR_getdents64, HeldCallKind::reads_directory, Arguments::descriptor},
#ifdef __NR_stat
    {__NR_stat, HeldCallKind::looks_up, Arguments::path},
    {__NR_lstat, HeldCallKind::looks_up, Arguments::path},
#endif
#ifdef __NR_access
    {__NR_access, HeldCallKind::looks_up, Arguments::path},
#endif
    {__NR_newfstatat, HeldCallKind::looks_up, Arguments::at_path},
    {__NR_statx, HeldCallKind::looks_up, Arguments::at_path},
    {__NR_faccessat, HeldCallKind::looks_up, Arguments::at_path},
#ifdef __NR_faccessat2
    {__NR_faccessat2, HeldCallKind::looks_up, Arguments::at_path},
#endif
#ifdef __NR_open
    {__NR_open, HeldCallKind::opens, Arguments::path, 1},
#endif
    {__NR_openat, HeldCallKind::opens, Arguments::at_path, 2},
#ifdef __NR_openat2
    {__NR_openat2, HeldCallKind::opens, Arguments::at_path, -2},
#endif
#ifdef __NR_rename
    {__NR_rename, HeldCallKind::renames, Arguments::two_paths},
#endif
#ifdef __NR_renameat
    {__NR_renameat, HeldCallKind::renames, Arguments::at_two_paths},
#endif
    {__NR_renameat2, HeldCallKind::renames, Arguments::at_two_paths},
#ifdef __NR_unlink
    {__NR_unlink, HeldCallKind::removes, Arguments::path},
#endif
    {__NR_unlinkat, HeldCallKind::removes, Arguments::at_path},
// A listener's pulse may be a wait for its descriptors as well as a sleep.
#ifdef __NR_poll
    {__NR_poll, HeldCallKind::sleeps, Arguments::nothing},
#endif
    {__NR_ppoll, HeldCallKind::sleeps, Arguments::nothing},
#ifdef __NR_epoll_wait
    {__NR_epoll_wait, HeldCallKind::sleeps, Arguments::nothing},
#endif
    {__NR_epoll_pwait, HeldCallKind::sleeps, Arguments::nothing},
    {__NR_nanosleep, HeldCallKind::sleeps, Arguments::nothing},
    {__NR_clock_nanosleep, HeldCallKind::sleeps, Arguments::nothing},
    {__NR_exit_group, HeldCallKind::exits, Arguments::nothing},
};

const HeldCallRow* row_of(int number) {
  for (const HeldCallRow& row : kHeldCalls)
    if (row.number == number) return &row;
  return nullptr;
}

/// The filter: a call of the table, made with the native numbers, waits
/// for the program; everything else runs.
const std::vector<sock_filter>& filter_instructions() {
  static const std::vector<sock_filter> instructions = [] {
    std::vector<std::uint32_t> numbers;
    for (const HeldCallRow& row : kHeldCalls) numbers.push_back(static_cast<std::uint32_t>(row.number));
    return seccomp_filter_for(numbers, SECCOMP_RET_USER_NOTIF);
  }();
  return instructions;
}

FileCallHold hold_for(int socket) {
  const std::vector<sock_filter>& instructions = filter_instructions();
  FileCallHold hold;
  hold.program.len = static_cast<unsigned short>(instructions.size());
  hold.program.filter = const_cast<sock_filter*>(instructions.data());
  hold.socket = socket;
  return hold;
}

/// The descriptor the child sent over `socket`, if it did.
Fd receive_descriptor(const Fd& socket) {
  char byte = 0;
  iovec part{&byte, 1};
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  ssize_t got = 0;
  do {
    got = ::recvmsg(socket.get(), &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  } while (got == -1 && errno == EINTR);
  if (got <= 0) return Fd();
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    return Fd(fd);
  }
  return Fd();
}

std::string link_target(const std::string& path) {
  std::array<char, 4096> buffer{};
  ssize_t got = ::readlink(path.c_str(), buffer.data(), buffer.size());
  if (got <= 0 || static_cast<std::size_t>(got) == buffer.size()) return {};
  return std::string(buffer.data(), static_cast<std::size_t>(got));
}

/// A NUL-ended string at `address` in `thread`'s memory; empty where it
/// cannot be read.
std::string read_string(const Fd& memory, std::uint64_t address) {
  std::string text;
  constexpr std::size_t kLongest = 4096;
  std::array<char, 256> chunk{};
  while (text.size() < kLongest) {
    ssize_t got = ::pread(memory.get(), chunk.data(), chunk.size(), static_cast<off_t>(address + text.size()));
    if (got <= 0) {
      // The chunk may run past the end of a mapping: a byte at a time there.
      got = ::pread(memory.get(), chunk.data(), 1, static_cast<off_t>(address + text.size()));
      if (got <= 0) return {};
    }
    const char* end = static_cast<const char*>(std::memchr(chunk.data(), '\0', static_cast<std::size_t>(got)));
    if (end != nullptr) return text.append(chunk.data(), static_cast<std::size_t>(end - chunk.data()));
    text.append(chunk.data(), static_cast<std::size_t>(got));
  }
  return {};
}

/// `name` as the thread means it: from its directory descriptor `at`
/// (AT_FDCWD: its working directory), lexically normal.
std::string resolved(ProcessId thread, int at, const std::string& name) {
  if (!name.empty() && name.front() == '/') return std::filesystem::path(name).lexically_normal().string();
  const std::string base = at == AT_FDCWD ? link_target(fmt::format("/proc/{}/cwd", thread))
                                          : link_target(fmt::format("/proc/{}/fd/{}", thread, at));
  if (base.empty() || base.front() != '/') return {};
  if (name.empty()) return base;
  return (std::filesystem::path(base) / name).lexically_normal().string();
}

/// What the call asks, read while it waits.
void read_arguments(const HeldCallRow& row, const seccomp_notif& request, HeldCall& call) {
  const ProcessId thread = static_cast<ProcessId>(request.pid);
  const auto& args = request.data.args;
  if (row.arguments == Arguments::nothing) return;
  if (row.arguments == Arguments::descriptor) {
    call.path = resolved(thread, static_cast<int>(args[0]), "");
    return;
  }
  Fd memory(::open(fmt::format("/proc/{}/mem", thread).c_str(), O_RDONLY | O_CLOEXEC));
  if (!memory) return;
  switch (row.arguments) {
    case Arguments::path: call.path = resolved(thread, AT_FDCWD, read_string(memory, args[0])); break;
    case Arguments::at_path:
      call.path = resolved(thread, static_cast<int>(args[0]), read_string(memory, args[1]));
      break;
    case Arguments::two_paths:
      call.path = resolved(thread, AT_FDCWD, read_string(memory, args[0]));
      call.to_path = resolved(thread, AT_FDCWD, read_string(memory, args[1]));
      break;
    case Arguments::at_two_paths:
      call.path = resolved(thread, static_cast<int>(args[0]), read_string(memory, args[1]));
      call.to_path = resolved(thread, static_cast<int>(args[2]), read_string(memory, args[3]));
      break;
    default: break;
  }
  if (row.open_flags >= 0) call.creates = (args[static_cast<std::size_t>(row.open_flags)] & O_CREAT) != 0;
  if (row.open_flags == -2) {
    std::uint64_t flags = 0;
    if (::pread(memory.get(), &flags, sizeof flags, static_cast<off_t>(args[2])) == sizeof flags)
      call.creates = (flags & O_CREAT) != 0;
  }
}

int notify_ioctl(const Fd& calls, unsigned long request, void* argument) {
  int result = 0;
  do {
    result = ::ioctl(calls.get(), request, argument);
  } while (result == -1 && errno == EINTR);
  return result;
}

}  // namespace

__attribute__((no_sanitize("address"))) int hold_file_calls_before_exec(const FileCallHold& hold) {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  const long listener =
      ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &hold.program);
  if (listener < 0) return errno;
  char byte = 0;
  iovec part{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  const int fd = static_cast<int>(listener);
  std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  const int error = ::sendmsg(hold.socket, &message, MSG_NOSIGNAL) == 1 ? 0 : errno;
  ::close(fd);  // the parent's copy is the one that counts; ours would close at the exec anyway
  return error;
}

HeldChild spawn_with_held_file_calls(const Command& command, ProcessSet& set) {
  int ends[2] = {-1, -1};
  check(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), "socketpair");
  Fd ours(ends[0]);
  Fd theirs(ends[1]);
  const FileCallHold hold = hold_for(theirs.get());
  HeldChild held;
  held.child = spawn_holding(command, set, hold);
  theirs.close();
  held.calls = receive_descriptor(ours);
  if (!held.calls) {
    end_child(held.child);
    throw_errno(EPROTO, "the child's filter descriptor did not arrive");
  }
  return held;
}

HeldCallsReady wait_for_held_calls(const std::vector<const Fd*>& calls, std::chrono::milliseconds timeout,
                                   Interruption interruption) {
  std::vector<pollfd> watched;
  for (const Fd* fd : calls) watched.push_back({fd->get(), POLLIN, 0});
  watched.push_back({interruption.descriptor(), POLLIN, 0});
  HeldCallsReady ready;
  int got = 0;
  do {
    got = ::poll(watched.data(), watched.size(), static_cast<int>(timeout.count()));
  } while (got == -1 && errno == EINTR);
  if (got == -1) throw_errno(errno, "poll");
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if ((watched[i].revents & POLLIN) != 0) ready.readable.push_back(i);
    if ((watched[i].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 && (watched[i].revents & POLLIN) == 0)
      ready.hung_up.push_back(i);
  }
  ready.interrupted = watched.back().revents != 0;
  return ready;
}

std::optional<HeldCall> receive_held_call(const Fd& calls) {
  seccomp_notif request{};
  if (notify_ioctl(calls, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) {
    if (errno == ENOENT) return std::nullopt;
    throw_errno(errno, "SECCOMP_IOCTL_NOTIF_RECV");
  }
  HeldCall call;
  call.id = request.id;
  call.thread = static_cast<ProcessId>(request.pid);
  const HeldCallRow* row = row_of(request.data.nr);
  if (row == nullptr) {
    // Not one of ours (a filter can only send what it asked for): run it.
    release_held_call(calls, request.id);
    return std::nullopt;
  }
  call.kind = row->kind;
  read_arguments(*row, request, call);
  // What was read belongs to this call only if the caller still waits in it.
  if (notify_ioctl(calls, SECCOMP_IOCTL_NOTIF_ID_VALID, &request.id) != 0) return std::nullopt;
  return call;
}

void release_held_call(const Fd& calls, std::uint64_t id) {
  seccomp_notif_resp response{};
  response.id = id;
  response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
  if (notify_ioctl(calls, SECCOMP_IOCTL_NOTIF_SEND, &response) != 0 && errno != ENOENT)
    throw_errno(errno, "SECCOMP_IOCTL_NOTIF_SEND");
}

std::optional<std::string> file_call_holding_refusal() {
  int ends[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
    return fmt::format("socketpair failed: {}", describe(errno));
  Fd ours(ends[0]);
  Fd theirs(ends[1]);
  const FileCallHold hold = hold_for(theirs.get());
  // Made before any thread runs (so no orphan sweep can take its exit before it is owned).
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int error = hold_file_calls_before_exec(hold);
    if (error != 0) ::_exit(error);
    // A call the parent must see, read and release.
    const int probe = ::openat(AT_FDCWD, "/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::_exit(probe >= 0 ? 0 : 1);
  }
  if (pid == -1) return fmt::format("fork failed: {}", describe(errno));
  own_child(pid);
  theirs.close();
  std::optional<std::string> refusal;
  // The child has sent its descriptor or failed by the time it exits or sends.
  pollfd sent{ours.get(), POLLIN, 0};
  ::poll(&sent, 1, 5000);
  Fd calls = receive_descriptor(ours);
  if (!calls) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    disown_child(pid);
    const int error = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
    return fmt::format("the kernel refused a seccomp filter that notifies the program: {}",
                       error != 0 ? describe(error) : std::string("no descriptor came back"));
  }
  HeldCallsReady ready = wait_for_held_calls({&calls}, std::chrono::milliseconds(5000), Interruption());
  std::optional<HeldCall> call;
  if (!ready.readable.empty()) call = receive_held_call(calls);
  if (!call) {
    refusal = "a filtered call never reached the program";
  } else if (call->path != "/") {
    refusal = "the program could not read a held call's path from the child's memory (ptrace access refused?)";
  }
  try {
    if (call) release_held_call(calls, call->id);
  } catch (const std::system_error& error) {
    refusal = fmt::format("the kernel cannot let a held call continue: {}", error.code().message());
  }
  if (refusal) ::kill(pid, SIGKILL);
  // Its exit is held too: released until every process of it is gone.
  for (int looks = 0; !refusal && looks < 100; ++looks) {
    ready = wait_for_held_calls({&calls}, std::chrono::milliseconds(50), Interruption());
    if (!ready.hung_up.empty()) break;
    if (ready.readable.empty()) continue;
    if (std::optional<HeldCall> next = receive_held_call(calls)) release_held_call(calls, next->id);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) == -1 && errno == EINTR) {
  }
  disown_child(pid);
  if (!refusal && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) refusal = "a released call did not run";
  return refusal;
}
