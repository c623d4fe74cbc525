// Report files. A report lands whole or not at all: it is written beside its
// target, flushed to disk and renamed into place, so a reader never sees half
// of one and an abandoned one leaves the target as it was. Only a regular
// file the user named (or nothing) is ever replaced: a character device or a
// FIFO (/dev/null, a named pipe, a terminal) is written in place, a symbolic
// link is followed and stays a link, and anything else is refused. A link in
// a sticky folder anyone may write (/tmp) is followed only when it is the
// user's own or the folder owner's, as the kernel's fs.protected_symlinks
// has it, whether or not the kernel enforces that: otherwise anyone could
// have a report run as root written over a file of their choosing. A
// replaced file is renamed onto within the folder its (followed) links
// lead to, and a device or FIFO written only once it is seen to be the one
// looked at. A file the
// program already holds open (its stdout through /dev/stdout, /dev/fd/N or
// /proc/self/fd/N, or a path naming the same file as its stdout or stderr)
// is not the report's to replace: it is written in place through that
// descriptor, so a shell's `>>` keeps what the file held.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.h"
#include "platform/interruption.h"
#include "platform/leftover_name.h"
#include "platform/process_id.h"

/// A path that cannot take a report; what() says why, without the path.
struct ReportPathError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// What tells one file from another on this machine, whatever its names:
/// device and inode on a POSIX system.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t file = 0;
  bool operator==(const FileIdentity&) const = default;
};

/// The identity of the file `path` names, its links followed; nothing when
/// there is none.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

enum class ReportTargetKind {
  absent,   ///< Nothing there yet (or a link to nothing): created.
  regular,  ///< A regular file: replaced whole.
  stream,   ///< A character device or a FIFO: written in place.
  /// A regular file the program holds open: written in place through its
  /// descriptor, at that descriptor's offset (at the end when it was
  /// opened to append).
  open_descriptor,
};

/// Where a report goes, as found before anything is written.
struct ReportTarget {
  std::filesystem::path path;      ///< As given.
  std::filesystem::path resolved;  ///< After following its links: the file written.
  ReportTargetKind kind = ReportTargetKind::absent;
  /// The identity of an existing target.
  std::optional<FileIdentity> identity;
  /// For open_descriptor: the program's descriptor (handle on Windows) the
  /// path names.
  NativeHandle descriptor = kNoHandle;
  /// The same file, pipe or terminal as the program's stdout (the null
  /// device aside, where nothing can be mixed up): the report takes stdout,
  /// and the console has to go elsewhere.
  bool is_stdout = false;
  /// A terminal stderr is on too, where the progress line is drawn: each
  /// write clears that line first.
  bool shares_status_line = false;
};

/// Looks at `path` without writing to it: follows its links and throws
/// ReportPathError for a directory, a socket or block device, a folder
/// that does not exist, or one where no file can be created.
ReportTarget inspect_report_target(const std::filesystem::path& path);

/// True when the two would write the same file.
bool same_file(const ReportTarget& a, const ReportTarget& b);

/// How a report's path and a folder the program fills (--artifacts) meet,
/// after following links.
enum class FolderOverlap {
  none,
  same,           ///< The report's path is the folder.
  report_inside,  ///< The report would be a file below the folder.
  folder_inside,  ///< The folder would be below the report's path.
};
FolderOverlap folder_overlap(const ReportTarget& report, const std::filesystem::path& folder);

/// How long a write to a FIFO or device may wait for its reader; after an
/// interruption, only kReportWaitAfterInterruption.
inline constexpr std::chrono::seconds kReportWait{60};
inline constexpr std::chrono::seconds kReportWaitAfterInterruption{5};

/// A report being written. Move-only. Destroyed before commit(), it removes
/// its temporary file and the target stays as it was.
class ReportFile {
 public:
  /// Starts writing to `target`. Once `interruption` fires (at Ctrl-C or
  /// SIGTERM), a FIFO nobody reads gives way.
  /// Throws std::system_error.
  ReportFile(const ReportTarget& target, Interruption interruption);
  ReportFile(ReportFile&& other) noexcept;
  ReportFile& operator=(ReportFile&&) = delete;
  ReportFile(const ReportFile&) = delete;
  ReportFile& operator=(const ReportFile&) = delete;
  ~ReportFile();

  /// Appends `bytes`. Throws std::system_error (ENOSPC, EIO, EPIPE, ...).
  void write(std::string_view bytes);

  /// Makes the report the target's content: flushed to disk (fsync) before
  /// it is renamed into place, or, in place, closed. Throws std::system_error.
  void commit();

 private:
  // Each system's side of the constructor, write() and commit().
  void share_program_descriptor();
  void create_temporary();
  void open_stream();
  void write_out(std::string_view bytes);
  void close_in_place();
  void put_in_place();
  void wait_writable();

  ReportTarget target_;
  Interruption interruption_;
  Fd file_;
  std::filesystem::path temporary_;  ///< Empty for a target written in place, and once committed.
};

/// Writes `text` as the whole report at `target`.
void write_report(const ReportTarget& target, std::string_view text, Interruption interruption);

/// A report's temporary beside its target, and the pid of the program
/// that made it.
struct ReportTemporary {
  std::filesystem::path path;
  LeftoverName name;
};

/// What follows a report's file name in its temporaries' names: then
/// leftover_name's format, with a unique part of kReportTemporaryUniqueLength.
inline constexpr std::string_view kReportTemporaryInfix = ".partial.";
inline constexpr std::size_t kReportTemporaryUniqueLength = 6;

/// The temporaries of reports to `resolved` (a target's resolved path)
/// that exist beside it now, whoever made them.
std::vector<ReportTemporary> report_temporaries_beside(const std::filesystem::path& resolved);

/// A file with no name in `dir`, open for reading and writing, gone once
/// closed whatever happens to the program. Throws std::system_error.
Fd anonymous_file(const std::filesystem::path& dir);
