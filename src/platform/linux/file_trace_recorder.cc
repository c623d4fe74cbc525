#include "platform/file_trace_recorder.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/fd.h"
#include "platform/resources.h"
#include "platform/sandbox_directory.h"
#include "platform/system_error.h"

namespace fs = std::filesystem;

namespace {

constexpr unsigned kInitFlags =
    FAN_CLASS_NOTIF | FAN_REPORT_DFID_NAME_TARGET | FAN_UNLIMITED_QUEUE | FAN_CLOEXEC | FAN_NONBLOCK;
constexpr unsigned kEventFlags = O_RDONLY | O_LARGEFILE | O_CLOEXEC;
constexpr std::uint64_t kEventsWithoutRename =
    FAN_OPEN | FAN_ACCESS | FAN_MODIFY | FAN_CLOSE | FAN_CREATE | FAN_DELETE | FAN_ONDIR;
// A rename is one FAN_RENAME with both names; FAN_MOVED_FROM/TO would tell it twice.
constexpr std::uint64_t kEvents = kEventsWithoutRename | FAN_RENAME;
/// Small: the tool's state is a few files; a tool that fills it fails as on a full disk.
constexpr const char* kTmpfsOptions = "size=128m,mode=0700";

Fd open_group() { return Fd(::fanotify_init(kInitFlags, kEventFlags)); }

int mark(const Fd& group, std::uint64_t events, const fs::path& root) {
  return ::fanotify_mark(group.get(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM, events, AT_FDCWD, root.c_str()) == 0 ? 0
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

namespace {

/// How long a run's stop waits for the reader to reach the run's last event.
constexpr auto kCatchUp = std::chrono::seconds(10);
constexpr auto kCatchUpSlice = std::chrono::milliseconds(20);

/// A file system's id as fanotify reports it, as a key.
std::string fsid_key(const void* fsid) { return std::string(static_cast<const char*>(fsid), 8); }

bool fired(const Interruption& interruption) {
  if (interruption.descriptor() == kNoHandle) return false;
  pollfd watched{interruption.descriptor(), POLLIN, 0};
  return ::poll(&watched, 1, 0) > 0;
}

}  // namespace

/// One run's recording: what the reader has made of its events so far.
/// Touched only under the recorder's lock.
struct FileTraceRecording::State {
  fs::path root;
  std::size_t bound = 0;
  Interruption interruption;
  Fd root_dir;  ///< For open_by_handle_at.
  std::string fsid;
  std::unordered_map<std::string, std::string> directories;  ///< Handle to path.
  std::unordered_map<std::string, std::uint32_t> files;      ///< Handle to number.
  std::map<ProcessId, ProcessId> parents;
  RecordedOperations recorded;
  bool catch_up_asked = false;
  bool caught_up = false;
  bool stopped = false;

  /// The path of the directory with handle `handle`, relative to the root:
  /// as the events made it, else as the system resolves it now.
  std::string directory_path(const file_handle& handle) {
    const std::string key = handle_key(handle);
    if (auto found = directories.find(key); found != directories.end()) return found->second;
    std::string path = "?";
    std::vector<char> copy(sizeof(file_handle) + handle.handle_bytes);
    std::memcpy(copy.data(), &handle, copy.size());
    Fd opened(::open_by_handle_at(root_dir.get(), reinterpret_cast<file_handle*>(copy.data()), O_PATH | O_CLOEXEC));
    if (opened) {
      std::error_code error;
      fs::path now = fs::read_symlink("/proc/self/fd/" + std::to_string(opened.get()), error);
      fs::path relative = error ? fs::path() : now.lexically_relative(root);
      if (!relative.empty() && !relative.native().starts_with("..")) path = relative.string();
    }
    directories.emplace(key, path);
    return path;
  }

  static std::string joined(const std::string& directory, std::string_view name) {
    if (name.empty() || name == ".") return directory;
    if (directory == ".") return std::string(name);
    return directory + "/" + std::string(name);
  }

  std::uint32_t file_number(const std::string& key) {
    return files.emplace(key, static_cast<std::uint32_t>(files.size() + 1)).first->second;
  }

  void learn_parents(ProcessId pid, ProcessId self) {
    while (pid > 1 && pid != self && !parents.contains(pid)) {
      const ProcessId parent = parent_of(pid);
      parents.emplace(pid, parent);
      pid = parent;
    }
  }

  /// `event` is the header copied out of the kernel's buffer, `bytes` where
  /// the whole event starts there: the records in it are not aligned for
  /// their types, so each is copied out before it is read.
  void take(const fanotify_event_metadata& event, const char* bytes, ProcessId self) {
    if (event.pid == self) {
      // The stop's own listing of the root, queued after every event of the run.
      if (catch_up_asked && (event.mask & FAN_ONDIR)) caught_up = true;
      return;
    }
    learn_parents(event.pid, self);
    if (recorded.operations.size() >= bound) {
      recorded.bound_hit = true;
      return;
    }
    RecordedOperation operation;
    operation.pid = event.pid;
    operation.operations = operations_of(event.mask);
    operation.directory = (event.mask & FAN_ONDIR) != 0;
    std::optional<std::string> target;
    const char* at = bytes + event.metadata_len;
    const char* end = bytes + event.event_len;
    std::vector<std::uint64_t> record;
    while (at + sizeof(fanotify_event_info_header) <= end) {
      fanotify_event_info_header header;
      std::memcpy(&header, at, sizeof header);
      if (header.len < sizeof header || at + header.len > end) break;
      if (header.len < sizeof(fanotify_event_info_fid) + sizeof(file_handle)) {
        at += header.len;
        continue;
      }
      // One more byte, zero, so that a name at the record's very end is ended.
      record.assign(header.len / sizeof(std::uint64_t) + 1, 0);
      std::memcpy(record.data(), at, header.len);
      const auto* info = reinterpret_cast<const fanotify_event_info_fid*>(record.data());
      const auto* handle = reinterpret_cast<const file_handle*>(info->handle);
      if (offsetof(fanotify_event_info_fid, handle) + sizeof(file_handle) + handle->handle_bytes > header.len) {
        at += header.len;
        continue;
      }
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
    } else {
      operation.file = file_number("name:" + operation.path);
    }
    recorded.operations.push_back(std::move(operation));
  }
};

namespace {

/// The program's one fanotify group: each recording marks its run's file
/// system in it, and one thread reads every run's events as they come and
/// hands each to its run by the file system's id. One group for all, not
/// one per run: the kernel allows a user 128 groups, fewer than a hunt's
/// races in flight.
class Recorder {
 public:
  Recorder() {
    group_ = open_group();
    if (!group_) throw_errno(errno, "fanotify_init");
    wake_ = make_pipe();
    reader_ = std::thread([this] { read_until_told(); });
  }
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  ~Recorder() {
    try {
      write_all(wake_.write_end, "x");
    } catch (...) {
      wake_.write_end.close();
    }
    if (reader_.joinable()) reader_.join();
  }

  static Recorder& instance() {
    static Recorder recorder;
    return recorder;
  }

  void add(FileTraceRecording::State& run) {
    std::lock_guard guard(lock_);
    if (int error = mark(group_, kEvents, run.root); error != 0) throw_errno(error, "fanotify_mark");
    runs_[run.fsid] = &run;
  }

  /// Lists the run's root and waits until the reader has seen that: every
  /// event the run made came before. Then takes the run out.
  void finish(FileTraceRecording::State& run) {
    std::unique_lock guard(lock_);
    run.catch_up_asked = true;
    guard.unlock();
    std::error_code ignored;
    for (fs::directory_iterator it(run.root, ignored), end; !ignored && it != end; it.increment(ignored)) {
    }
    guard.lock();
    const auto deadline = std::chrono::steady_clock::now() + kCatchUp;
    while (!run.caught_up && failure_.empty()) {
      if (fired(run.interruption)) {
        run.recorded.failure = "interrupted before the recorder caught up";
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        run.recorded.failure = "the recorder did not catch up within 10 s";
        break;
      }
      caught_up_.wait_for(guard, kCatchUpSlice);
    }
    if (!failure_.empty() && !run.caught_up) run.recorded.failure = failure_;
    ::fanotify_mark(group_.get(), FAN_MARK_REMOVE | FAN_MARK_FILESYSTEM, kEvents, AT_FDCWD, run.root.c_str());
    runs_.erase(run.fsid);
  }

 private:
  void read_until_told() {
    name_this_thread("file trace");
    for (;;) {
      std::array<pollfd, 2> watched{pollfd{group_.get(), POLLIN, 0}, pollfd{wake_.read_end.get(), POLLIN, 0}};
      if (::poll(watched.data(), watched.size(), -1) < 0) {
        if (errno == EINTR) continue;
        give_up("poll fanotify: " + describe(errno));
        return;
      }
      if (watched[1].revents != 0) return;
      if (!read_available()) return;
    }
  }

  void give_up(std::string why) {
    std::lock_guard guard(lock_);
    failure_ = std::move(why);
    caught_up_.notify_all();
  }

  /// Reads what the queue holds now; false once it failed.
  bool read_available() {
    for (;;) {
      const ssize_t got = ::read(group_.get(), buffer_.data(), buffer_.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno == EAGAIN) return true;
      if (got <= 0) {
        give_up(got == 0 ? "the kernel's queue ended" : "read fanotify: " + describe(errno));
        return false;
      }
      std::lock_guard guard(lock_);
      // Events follow each other at any byte: each header is copied out
      // before it is read (FAN_EVENT_NEXT would read them in place).
      const auto length = static_cast<std::size_t>(got);
      for (std::size_t at = 0; at + sizeof(fanotify_event_metadata) <= length;) {
        fanotify_event_metadata event;
        std::memcpy(&event, buffer_.data() + at, sizeof event);
        if (event.event_len < sizeof event || event.metadata_len < sizeof event || event.event_len > length - at) break;
        if (event.vers != FANOTIFY_METADATA_VERSION) {
          failure_ = "the kernel's fanotify events are of another version";
          caught_up_.notify_all();
          return false;
        }
        dispatch(event, buffer_.data() + at);
        at += event.event_len;
      }
      caught_up_.notify_all();
    }
  }

  void dispatch(const fanotify_event_metadata& event, const char* bytes) {
    if (event.mask & FAN_Q_OVERFLOW) {
      // Dropped events could be any run's.
      for (auto& [fsid, run] : runs_) run->recorded.overflowed = true;
      return;
    }
    if (event.event_len < event.metadata_len + sizeof(fanotify_event_info_fid)) return;
    auto found = runs_.find(fsid_key(bytes + event.metadata_len + offsetof(fanotify_event_info_fid, fsid)));
    if (found != runs_.end()) found->second->take(event, bytes, self_);
  }

  std::mutex lock_;
  std::condition_variable caught_up_;
  std::map<std::string, FileTraceRecording::State*> runs_;
  std::string failure_;  ///< Why the reader stopped, once it has.
  ProcessId self_ = ::getpid();
  Fd group_;
  Pipe wake_;
  /// The reader's alone.
  std::vector<char> buffer_ = std::vector<char>(256 * 1024);
  std::thread reader_;
};

}  // namespace

FileTraceRecording::FileTraceRecording(const fs::path& root, std::size_t bound, Interruption interruption)
    : state_(std::make_unique<State>()) {
  State& state = *state_;
  state.root = root;
  state.bound = bound;
  state.interruption = interruption;
  state.root_dir = Fd(::open(root.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
  if (!state.root_dir) throw_errno(errno, "open the traced root");
  struct statfs about {};
  if (::fstatfs(state.root_dir.get(), &about) != 0) throw_errno(errno, "fstatfs");
  state.fsid = fsid_key(&about.f_fsid);
  // The root by its handle, so that every path below it is relative to it.
  alignas(file_handle) std::array<char, sizeof(file_handle) + MAX_HANDLE_SZ> storage{};
  auto* handle = reinterpret_cast<file_handle*>(storage.data());
  handle->handle_bytes = MAX_HANDLE_SZ;
  int mount_id = 0;
  if (::name_to_handle_at(state.root_dir.get(), "", handle, &mount_id, AT_EMPTY_PATH) != 0)
    throw_errno(errno, "name_to_handle_at");
  state.directories.emplace(handle_key(*handle), ".");
  Recorder::instance().add(state);
}

FileTraceRecording::~FileTraceRecording() {
  if (state_ && !state_->stopped) stop();
}

RecordedOperations FileTraceRecording::stop() {
  State& state = *state_;
  if (state.stopped) return {};
  state.stopped = true;
  Recorder::instance().finish(state);
  // Out of the recorder now: nothing else touches the state.
  state.recorded.parents.assign(state.parents.begin(), state.parents.end());
  return std::move(state.recorded);
}
