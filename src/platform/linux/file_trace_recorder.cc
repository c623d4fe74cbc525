#include "platform/file_trace_recorder.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "platform/fd.h"
#include "platform/resources.h"
#include "platform/sandbox_directory.h"
#include "platform/system_error.h"

namespace fs = std::filesystem;

namespace {

constexpr unsigned kInitFlags =
    FAN_CLASS_NOTIF | FAN_REPORT_DFID_NAME_TARGET | FAN_UNLIMITED_QUEUE | FAN_CLOEXEC | FAN_NONBLOCK;
constexpr unsigned kEventFlags = O_RDONLY | O_LARGEFILE | O_CLOEXEC;
constexpr std::uint64_t kEventsWithoutRename = FAN_OPEN | FAN_ACCESS | FAN_MODIFY | FAN_CLOSE | FAN_CREATE |
                                               FAN_DELETE | FAN_ONDIR;
// A rename is one FAN_RENAME with both names; FAN_MOVED_FROM/TO would tell it twice.
constexpr std::uint64_t kEvents = kEventsWithoutRename | FAN_RENAME;
/// Small: the tool's state is a few files; a tool that fills it fails as on a full disk.
constexpr const char* kTmpfsOptions = "size=128m,mode=0700";

Fd open_group() { return Fd(::fanotify_init(kInitFlags, kEventFlags)); }

int mark(const Fd& group, std::uint64_t events, const fs::path& root) {
  return ::fanotify_mark(group.get(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM, events, AT_FDCWD, root.c_str()) == 0
             ? 0
             : errno;
}

FileTraceSupport lacking(FileTraceLack lack, int error) { return {lack, describe(error)}; }

/// The kernel's operation bits as the trace's (model/file_trace.h).
std::uint16_t operations_of(std::uint64_t mask) {
  std::uint16_t bits = 0;
  if (mask & FAN_OPEN) bits |= 1 << 0;
  if (mask & FAN_ACCESS) bits |= 1 << 1;
  if (mask & FAN_MODIFY) bits |= 1 << 2;
  if (mask & FAN_CLOSE) bits |= 1 << 3;
  if (mask & FAN_CREATE) bits |= 1 << 4;
  if (mask & FAN_DELETE) bits |= 1 << 5;
  if (mask & FAN_RENAME) bits |= 1 << 6;
  return bits;
}

/// A file handle's bytes with its type: the file's identity on its file system.
std::string handle_key(const file_handle& handle) {
  std::string key(reinterpret_cast<const char*>(&handle.handle_type), sizeof handle.handle_type);
  key.append(reinterpret_cast<const char*>(handle.f_handle), handle.handle_bytes);
  return key;
}

/// The parent of `pid` as /proc tells it now; 0 when it is gone.
ProcessId parent_of(ProcessId pid) {
  std::string text;
  try {
    const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
    Fd file(::open(stat.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return 0;
    text = read_to_end(file, 4096);
  } catch (...) {
    return 0;
  }
  // "pid (comm) state ppid ...": the name may hold anything, so from its last ')'.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos || close + 4 > text.size()) return 0;
  return static_cast<ProcessId>(std::strtol(text.c_str() + close + 4, nullptr, 10));
}

}  // namespace

FileTraceSupport enter_file_trace_namespace() {
  Fd group = open_group();
  if (!group) return lacking(errno == EPERM ? FileTraceLack::needs_root : FileTraceLack::no_fanotify, errno);
  if (::unshare(CLONE_NEWNS) != 0) return lacking(FileTraceLack::no_mount_namespace, errno);
  // A slave: mounts made here stay here, and the machine's still show.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0)
    return lacking(FileTraceLack::no_mount_namespace, errno);
  Sandbox probe;
  try {
    probe = make_sandbox();
    mount_own_file_system(probe.path());
  } catch (const std::system_error& error) {
    return {FileTraceLack::no_tmpfs, error.code().message()};
  }
  FileTraceSupport found{FileTraceLack::none, {}};
  if (int error = mark(group, kEvents, probe.path()); error != 0) {
    const bool without_rename = error == EINVAL && mark(group, kEventsWithoutRename, probe.path()) == 0;
    found = lacking(without_rename ? FileTraceLack::no_rename_events : FileTraceLack::no_mark, error);
  }
  group.close();
  detach_own_file_system(probe.path());
  return found;
}

void mount_own_file_system(const fs::path& directory) {
  if (::mount("stream_hook_race", directory.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, kTmpfsOptions) != 0)
    throw_errno(errno, "mount tmpfs");
}

bool detach_own_file_system(const fs::path& directory) noexcept {
  return ::umount2(directory.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) == 0;
}

struct FileTraceRecording::State {
  fs::path root;
  std::size_t bound = 0;
  Interruption interruption;
  Fd group;
  Fd root_dir;  ///< For open_by_handle_at.
  Pipe stop;
  ProcessId self = ::getpid();
  std::unordered_map<std::string, std::string> directories;  ///< Handle to path.
  std::unordered_map<std::string, std::uint32_t> files;      ///< Handle to number.
  std::map<ProcessId, ProcessId> parents;
  RecordedOperations recorded;
  std::thread reader;
  bool stopped = false;

  /// The path of the directory with handle `handle`, relative to the root:
  /// as the events made it, else as the system resolves it now.
  std::string directory_path(const file_handle& handle) {
    const std::string key = handle_key(handle);
    if (auto found = directories.find(key); found != directories.end()) return found->second;
    std::string path;
    std::vector<char> copy(sizeof(file_handle) + handle.handle_bytes);
    std::memcpy(copy.data(), &handle, copy.size());
    Fd opened(::open_by_handle_at(root_dir.get(), reinterpret_cast<file_handle*>(copy.data()), O_PATH | O_CLOEXEC));
    if (opened) {
      std::error_code error;
      fs::path now = fs::read_symlink("/proc/self/fd/" + std::to_string(opened.get()), error);
      if (!error) {
        fs::path relative = now.lexically_relative(root);
        path = relative.empty() || relative.native().starts_with("..") ? "?" : relative.string();
      }
    }
    if (path.empty()) path = "?";
    directories.emplace(key, path);
    return path;
  }

  static std::string joined(const std::string& directory, std::string_view name) {
    if (name.empty() || name == ".") return directory;
    if (directory == ".") return std::string(name);
    return directory + "/" + std::string(name);
  }

  std::uint32_t file_number(const std::string& key) {
    auto [at, added] = files.emplace(key, static_cast<std::uint32_t>(files.size() + 1));
    return at->second;
  }

  void learn_parents(ProcessId pid) {
    while (pid > 1 && pid != self && !parents.contains(pid)) {
      const ProcessId parent = parent_of(pid);
      parents.emplace(pid, parent);
      pid = parent;
    }
  }

  void take(const fanotify_event_metadata& event) {
    if (event.mask & FAN_Q_OVERFLOW) {
      recorded.overflowed = true;
      return;
    }
    if (event.pid == self) return;
    learn_parents(event.pid);
    if (recorded.operations.size() >= bound) {
      recorded.bound_hit = true;
      return;
    }
    RecordedOperation operation;
    operation.pid = event.pid;
    operation.operations = operations_of(event.mask);
    operation.directory = (event.mask & FAN_ONDIR) != 0;
    std::optional<std::string> target;
    std::string from_directory_key;
    std::string to_directory_key;
    const char* at = reinterpret_cast<const char*>(&event) + event.metadata_len;
    const char* end = reinterpret_cast<const char*>(&event) + event.event_len;
    std::string name_path;
    while (at + sizeof(fanotify_event_info_header) <= end) {
      fanotify_event_info_header header;
      std::memcpy(&header, at, sizeof header);
      if (header.len < sizeof header || at + header.len > end) break;
      const auto* info = reinterpret_cast<const fanotify_event_info_fid*>(at);
      const auto* handle = reinterpret_cast<const file_handle*>(info->handle);
      const char* name = reinterpret_cast<const char*>(handle->f_handle) + handle->handle_bytes;
      switch (header.info_type) {
        case FAN_EVENT_INFO_TYPE_FID: target = handle_key(*handle); break;
        case FAN_EVENT_INFO_TYPE_DFID: operation.path = directory_path(*handle); break;
        case FAN_EVENT_INFO_TYPE_DFID_NAME:
        case FAN_EVENT_INFO_TYPE_OLD_DFID_NAME: operation.path = joined(directory_path(*handle), name); break;
        case FAN_EVENT_INFO_TYPE_NEW_DFID_NAME: operation.to_path = joined(directory_path(*handle), name); break;
        default: break;
      }
      at += header.len;
    }
    if (target) {
      operation.file = file_number(*target);
      // A directory made or moved: its path from now on, as the event says it.
      if (operation.directory && (event.mask & FAN_CREATE)) directories[*target] = operation.path;
      if (operation.directory && (event.mask & FAN_RENAME)) directories[*target] = operation.to_path;
      if (operation.directory && !(event.mask & (FAN_CREATE | FAN_DELETE | FAN_RENAME)) &&
          !directories.contains(*target))
        directories[*target] = operation.path;
    } else {
      operation.file = file_number("name:" + operation.path);
    }
    recorded.operations.push_back(std::move(operation));
  }

  /// Reads what the queue holds now; false once it failed.
  bool read_available() {
    alignas(fanotify_event_metadata) std::array<char, 64 * 1024> buffer;
    for (;;) {
      const ssize_t got = ::read(group.get(), buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno == EAGAIN) return true;
      if (got <= 0) {
        recorded.failure = got == 0 ? "the kernel's queue ended" : "read fanotify: " + describe(errno);
        return false;
      }
      auto length = static_cast<int>(got);
      for (const auto* event = reinterpret_cast<const fanotify_event_metadata*>(buffer.data());
           FAN_EVENT_OK(event, length); event = FAN_EVENT_NEXT(event, length)) {
        if (event->vers != FANOTIFY_METADATA_VERSION) {
          recorded.failure = "the kernel's fanotify events are of another version";
          return false;
        }
        take(*event);
      }
    }
  }

  void run() {
    name_this_thread("file trace");
    for (;;) {
      std::array<pollfd, 3> watched{pollfd{group.get(), POLLIN, 0}, pollfd{stop.read_end.get(), POLLIN, 0},
                                    pollfd{interruption.descriptor(), POLLIN, 0}};
      const nfds_t count = interruption.descriptor() == kNoHandle ? 2 : 3;
      if (::poll(watched.data(), count, -1) < 0) {
        if (errno == EINTR) continue;
        recorded.failure = "poll fanotify: " + describe(errno);
        return;
      }
      if (!read_available()) return;
      if (watched[1].revents != 0 || (count == 3 && watched[2].revents != 0)) return;
    }
  }
};

FileTraceRecording::FileTraceRecording(const fs::path& root, std::size_t bound, Interruption interruption)
    : state_(std::make_unique<State>()) {
  State& state = *state_;
  state.root = root;
  state.bound = bound;
  state.interruption = interruption;
  state.group = open_group();
  if (!state.group) throw_errno(errno, "fanotify_init");
  if (int error = mark(state.group, kEvents, root); error != 0) throw_errno(error, "fanotify_mark");
  state.root_dir = Fd(::open(root.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
  if (!state.root_dir) throw_errno(errno, "open the traced root");
  // The root by its handle, so that every path below it is relative to it.
  alignas(file_handle) std::array<char, sizeof(file_handle) + MAX_HANDLE_SZ> storage{};
  auto* handle = reinterpret_cast<file_handle*>(storage.data());
  handle->handle_bytes = MAX_HANDLE_SZ;
  int mount_id = 0;
  if (::name_to_handle_at(state.root_dir.get(), "", handle, &mount_id, AT_EMPTY_PATH) != 0)
    throw_errno(errno, "name_to_handle_at");
  state.directories.emplace(handle_key(*handle), ".");
  state.stop = make_pipe();
  state.reader = std::thread([&state] { state.run(); });
}

FileTraceRecording::~FileTraceRecording() {
  if (state_ && !state_->stopped) stop();
}

RecordedOperations FileTraceRecording::stop() {
  State& state = *state_;
  if (state.stopped) return {};
  state.stopped = true;
  try {
    write_all(state.stop.write_end, "x");
  } catch (...) {
    state.stop.write_end.close();  // a closed pipe stops the reader as well
  }
  if (state.reader.joinable()) state.reader.join();
  // The thread has read all the queue held when told to stop; nothing acts now.
  if (state.recorded.failure.empty()) state.read_available();
  state.group.close();
  state.recorded.parents.assign(state.parents.begin(), state.parents.end());
  return std::move(state.recorded);
}
