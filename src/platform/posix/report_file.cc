#include "platform/report_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/console.h"
#include "platform/ownership_notes.h"
#include "platform/report_file_internal.h"
#include "platform/system_error.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

/// Links followed before a path counts as a loop, as the kernel does.
constexpr int kMaxLinks = 40;
/// How often an open of a FIFO looks for a reader again.
constexpr int kReaderPollMs = 50;

/// Fails unless the link `link` (whose lstat is `status`) may be followed
/// by the kernel's rule for links (fs.protected_symlinks), which holds here
/// whether or not the kernel enforces it: in a sticky folder anyone may
/// write (/tmp), only a link of the follower's own or of the folder's owner
/// is followed. Anyone can plant a link there; one followed as root would
/// have the report written over whatever file its maker chose.
void check_may_follow(const fs::path& link, const struct stat& status) {
  const fs::path folder = folder_of(link);
  struct stat folder_status {};
  if (::stat(folder.c_str(), &folder_status) == -1)
    throw ReportPathError(fmt::format("its folder '{}' cannot be used: {}", folder.string(), describe(errno)));
  constexpr mode_t kShared = S_ISVTX | S_IWOTH;
  if ((folder_status.st_mode & kShared) != kShared) return;
  if (status.st_uid == ::geteuid() || status.st_uid == folder_status.st_uid) return;
  throw ReportPathError(fmt::format("'{}' is a link of user {} in '{}', a sticky folder anyone may write: not followed",
                                    link.string(), status.st_uid, folder.string()));
}

/// `path` with every link on it followed, each one only once
/// check_may_follow allows it; the part from the first name that does not
/// exist on is kept as written. A new file takes the path this gives, so
/// that a link to nothing keeps pointing at it; an existing one is renamed
/// onto it within the folder the links chose, which no link of another
/// user's chose. Throws ReportPathError.
fs::path followed_path(const fs::path& path, int& links) {
  fs::path done;
  for (auto part = path.begin(); part != path.end(); ++part) {
    fs::path next = done / *part;
    struct stat status {};
    if (part->empty() || *part == "." || *part == "..") {
      done = std::move(next);
      continue;
    }
    if (::lstat(next.c_str(), &status) == -1) {
      // Nothing there (or nothing to be seen): what the kernel says of
      // the path is the refusal; a new file takes the rest as written.
      for (; part != path.end(); ++part) done /= *part;
      return done;
    }
    if (!S_ISLNK(status.st_mode)) {
      done = std::move(next);
      continue;
    }
    check_may_follow(next, status);
    if (++links > kMaxLinks) throw ReportPathError(describe(ELOOP));
    std::error_code error;
    const fs::path link = fs::read_symlink(next, error);
    if (error) throw ReportPathError(fmt::format("cannot read the link: {}", error.message()));
    done = followed_path(link.is_absolute() ? link : done / link, links);
  }
  return done;
}

fs::path followed_path(const fs::path& path) {
  int links = 0;
  return followed_path(path, links);
}

std::string real_path(const fs::path& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return {};
  std::string text = real;
  std::free(real);
  return text;
}

/// True for this process's descriptor folder: /proc/self/fd (which is
/// /proc/<pid>/fd) or a thread's /proc/<pid>/task/<tid>/fd.
bool is_own_descriptor_folder(const fs::path& folder) {
  const std::string real = real_path(folder);
  if (real.empty()) return false;
  const std::string process = fmt::format("/proc/{}/", ::getpid());
  if (real == process + "fd") return true;
  return real.starts_with(process + "task/") && real.ends_with("/fd");
}

/// The descriptor of this program that `path` names through its links
/// (/dev/stdout, /dev/fd/N, /proc/self/fd/N, a link to one of those).
std::optional<int> named_descriptor(fs::path path) {
  for (int hop = 0; hop < kMaxLinks; ++hop) {
    const std::string name = path.filename().string();
    int fd = -1;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), fd);
    if (!name.empty() && error == std::errc() && end == name.data() + name.size() &&
        is_own_descriptor_folder(folder_of(path)))
      return fd;
    struct stat status {};
    if (::lstat(path.c_str(), &status) == -1 || !S_ISLNK(status.st_mode)) return std::nullopt;
    std::error_code read_error;
    const fs::path link = fs::read_symlink(path, read_error);
    if (read_error) return std::nullopt;
    path = link.is_absolute() ? link : folder_of(path) / link;
  }
  return std::nullopt;
}

bool same_identity(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool is_null_device(const struct stat& status) { return S_ISCHR(status.st_mode) && status.st_rdev == makedev(1, 3); }

/// True when the program's descriptor `fd` is open and takes writes.
bool writable_descriptor(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags != -1 && (flags & O_ACCMODE) != O_RDONLY;
}

/// The device a character device's writes reach: for /dev/tty and
/// /dev/console, which stand for a terminal, that terminal's. `open_it`
/// gives a descriptor on the device, or -1.
template <typename Open>
dev_t device_behind(const struct stat& status, const Open& open_it) {
#ifdef TIOCGDEV
  if (status.st_rdev == makedev(5, 0) || status.st_rdev == makedev(5, 1)) {
    unsigned int device = 0;
    if (const int fd = open_it(); fd >= 0 && ::ioctl(fd, TIOCGDEV, &device) == 0) return static_cast<dev_t>(device);
  }
#endif
  return status.st_rdev;
}

/// True when `status` (the file at `path`) is where the program's `fd`
/// writes: the same file, or the same terminal by whatever name, the null
/// device aside, where nothing can be mixed up.
bool is_written_by(int fd, const fs::path& path, const struct stat& status) {
  struct stat open {};
  if (is_null_device(status) || ::fstat(fd, &open) == -1 || !writable_descriptor(fd)) return false;
  if (same_identity(open, status)) return true;
  if (!S_ISCHR(open.st_mode) || !S_ISCHR(status.st_mode)) return false;
  Fd named;
  const dev_t device = device_behind(status, [&] {
    named = Fd(::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    return named.get();
  });
  return device == device_behind(open, [fd] { return fd; });
}

/// The program's stdout or stderr when `status` is the file one of them
/// writes to; stdout first.
std::optional<int> standard_output_of(const struct stat& status) {
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    struct stat open {};
    if (::fstat(fd, &open) == 0 && same_identity(open, status) && writable_descriptor(fd)) return fd;
  }
  return std::nullopt;
}

/// Fails unless `file`, just opened, is the device or FIFO `target` was
/// when it was looked at.
void check_still_the_stream(const Fd& file, const ReportTarget& target) {
  // Only the device or FIFO that was looked at takes the report: a file put
  // in its place since (a link to another, in a folder others may write)
  // has been opened, never written.
  struct stat status {};
  if (::fstat(file.get(), &status) == -1) throw_errno(errno, "cannot open");
  if ((S_ISCHR(status.st_mode) || S_ISFIFO(status.st_mode)) &&
      (!target.identity || *target.identity == FileIdentity{status.st_dev, status.st_ino}))
    return;
  throw_errno(ESTALE, "was replaced by another file since it was looked at");
}

}  // namespace

ReportTarget inspect_report_target(const fs::path& path) {
  if (path.empty()) throw ReportPathError("an empty path");
  ReportTarget target;
  target.path = path;
  // Before anything is opened: a link nobody may follow is refused
  // whatever it leads to.
  const fs::path followed = followed_path(path);
  struct stat status {};
  if (::stat(path.c_str(), &status) == -1) {
    if (errno != ENOENT) throw ReportPathError(describe(errno));
    target.kind = ReportTargetKind::absent;
    target.resolved = followed;
    check_folder(folder_of(target.resolved));
    return target;
  }
  target.identity = FileIdentity{status.st_dev, status.st_ino};
  if (S_ISDIR(status.st_mode)) throw ReportPathError("is a directory");
  std::optional<int> descriptor = named_descriptor(path);
  if (descriptor && !writable_descriptor(*descriptor))
    throw ReportPathError(fmt::format("names descriptor {}, which is not open for writing", *descriptor));
  if (!descriptor && !is_null_device(status)) descriptor = standard_output_of(status);
  target.is_stdout = is_written_by(STDOUT_FILENO, path, status);
  if (S_ISREG(status.st_mode) && descriptor) {
    // Opened by whoever started the program (a shell's `>>log`): its
    // content and its offset are theirs, so the report goes through the
    // descriptor as any output would, never replacing the file.
    target.kind = ReportTargetKind::open_descriptor;
    target.descriptor = *descriptor;
    target.resolved = path;
    return target;
  }
  if (S_ISCHR(status.st_mode) || S_ISFIFO(status.st_mode)) {
    target.kind = ReportTargetKind::stream;
    target.resolved = path;  // Opened through its links, /proc's included.
    if (::access(path.c_str(), W_OK) == -1)
      throw ReportPathError(fmt::format("cannot be written: {}", describe(errno)));
    target.shares_status_line =
        S_ISCHR(status.st_mode) && ::isatty(STDERR_FILENO) == 1 && is_written_by(STDERR_FILENO, path, status);
    return target;
  }
  if (!S_ISREG(status.st_mode)) throw ReportPathError("is not a regular file, a character device or a FIFO");
  target.kind = ReportTargetKind::regular;
  target.resolved = followed;
  check_folder(folder_of(target.resolved));
  return target;
}

FolderLook look_at_folder(const fs::path& folder) {
  struct stat status {};
  if (::stat(folder.c_str(), &status) == -1) return {describe(errno)};
  return {{}, S_ISDIR(status.st_mode)};
}

std::optional<FileIdentity> file_identity(const fs::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) == -1) return std::nullopt;
  return FileIdentity{status.st_dev, status.st_ino};
}

void ReportFile::share_program_descriptor() {
  // The same open file: its offset and O_APPEND are shared, as a shell's
  // redirection meant them. A regular file never blocks a write.
  file_ = Fd(::fcntl(target_.descriptor, F_DUPFD_CLOEXEC, 3));
  if (!file_) throw_errno(errno, fmt::format("cannot use descriptor {}", target_.descriptor));
}

void ReportFile::create_temporary() {
  std::string name = leftover_name(target_.resolved.string() + std::string(kReportTemporaryInfix), "XXXXXX");
  file_ = Fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!file_) throw_errno(errno, fmt::format("cannot create a file beside {}", target_.resolved.string()));
  temporary_ = name;
  // Held while it is written: a later program tells one being written
  // from one a killed program left behind by this lock.
  ::flock(file_.get(), LOCK_EX | LOCK_NB);
  note_owned(Owned::file, name);
}

void ReportFile::open_stream() {
  // Non-blocking: opening a FIFO would otherwise wait for a reader without
  // end, and writing to one would wait on a reader that stopped reading.
  const auto deadline = Clock::now() + kReportWait;
  while (true) {
    file_ = Fd(::open(target_.resolved.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file_) {
      check_still_the_stream(file_, target_);
      return;
    }
    if (errno == EINTR) continue;
    if (errno != ENXIO) throw_errno(errno, "cannot open");
    if (Clock::now() >= deadline)
      throw_errno(ENXIO, fmt::format("no reader opened the FIFO within {} s", kReportWait.count()));
    pollfd interrupt{interruption_.descriptor(), POLLIN, 0};
    if (::poll(&interrupt, interruption_.descriptor() >= 0 ? 1 : 0, kReaderPollMs) > 0)
      throw_errno(ECANCELED, "interrupted while waiting for a reader of the FIFO");
  }
}

ReportFile::~ReportFile() {
  if (temporary_.empty()) return;
  ::unlink(temporary_.c_str());
  note_released(Owned::file, temporary_.string());
}

void ReportFile::wait_writable() {
  auto deadline = Clock::now() + kReportWait;
  bool interrupted = false;
  while (true) {
    pollfd fds[2] = {{file_.get(), POLLOUT, 0}, {interruption_.descriptor(), POLLIN, 0}};
    const nfds_t count = !interrupted && interruption_.descriptor() >= 0 ? 2 : 1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
      throw_errno(ETIMEDOUT, fmt::format("nothing was read for {} s",
                                         interrupted ? kReportWaitAfterInterruption.count() : kReportWait.count()));
    const int ready = ::poll(fds, count, static_cast<int>(left));
    if (ready == -1 && errno != EINTR) throw_errno(errno, "poll");
    if (ready <= 0) continue;
    if (fds[0].revents != 0) return;  // Writable, or an error the write will tell.
    if (count == 2 && fds[1].revents != 0) {
      interrupted = true;
      deadline = std::min(deadline, Clock::now() + kReportWaitAfterInterruption);
    }
  }
}

void ReportFile::write_out(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(file_.get(), bytes.data(), bytes.size());
    if (written >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
    } else if (errno == EAGAIN) {
      wait_writable();
    } else if (errno != EINTR) {
      throw_errno(errno, "cannot write");
    }
  }
}

void ReportFile::close_in_place() {
  // A close that fails still releases the descriptor on Linux.
  if (::close(file_.release()) == -1 && errno != EINTR) throw_errno(errno, "cannot write");
}

void ReportFile::put_in_place() {
  // mkostemp makes the file private; a report is there for others to read,
  // as much as the file it replaces was, when that file was the user's own:
  // one another user planted (0666, in a folder anyone may write) must not
  // make the user's report writable by all.
  mode_t mode = 0644;
  struct stat old {};
  if (target_.kind == ReportTargetKind::regular && ::lstat(target_.resolved.c_str(), &old) == 0 &&
      S_ISREG(old.st_mode) && old.st_uid == ::geteuid())
    mode = old.st_mode & 0777;
  if (::fchmod(file_.get(), mode) == -1 || ::fsync(file_.get()) == -1) throw_errno(errno, "cannot write");
  close_in_place();
  if (::rename(temporary_.c_str(), target_.resolved.c_str()) == -1)
    throw_errno(errno, fmt::format("cannot rename onto {}", target_.resolved.string()));
  note_released(Owned::file, temporary_.string());
  temporary_.clear();
}

Fd anonymous_file(const fs::path& dir) {
  Fd file(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (file) return file;
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) throw_errno(errno, dir.string());
  // A file system without O_TMPFILE: a named file, unlinked at once.
  std::string name = (dir / ".stream_hook_race.spool.XXXXXX").string();
  file = Fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!file) throw_errno(errno, dir.string());
  ::unlink(name.c_str());
  return file;
}
