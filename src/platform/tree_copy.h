// Trees handled through directory descriptors, never through a link: a
// bounded copy of a tree someone else made, and emptying or replacing the
// entries of a folder we write into.
//
// Every name is opened relative to the descriptor of its directory with
// O_NOFOLLOW, so a link met anywhere is at most recorded, never entered, and
// no path longer than PATH_MAX is ever built: a tree of any depth is walked
// with a handful of open descriptors and memory bounded by the entries kept.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/fd.h"

/// Bounds of one copy.
struct CopyLimits {
  std::uint64_t entries = 10000;                        ///< Names visited, the root included.
  std::uint64_t file_bytes = std::uint64_t{16} << 20;   ///< Bytes kept of each file.
  std::uint64_t total_bytes = std::uint64_t{64} << 20;  ///< Bytes kept of all files together.
};

/// What one copy did.
struct CopyOutcome {
  std::uint64_t entries = 0;    ///< Names visited, the root included.
  std::uint64_t bytes = 0;      ///< File bytes copied.
  bool entries_cut = false;     ///< Names were left unvisited at the entry bound.
  std::uint64_t files_cut = 0;  ///< Files cut at the per-file bound.
  bool bytes_cut = false;       ///< Bytes were left uncopied at the total bound.
  std::uint64_t skipped = 0;    ///< FIFOs, devices and sockets, which are never opened.
  std::uint64_t failed = 0;     ///< Entries that could not be read or made, or a tree that moved under the walk.
};

/// What is added to a link's name for the file that keeps its target.
inline constexpr const char* kLinkRecordSuffix = ".link";

/// Copies the entry `from_name` of the directory `from_dir` to the new entry
/// `to_name` of `to_dir`: directories, regular files (cut at the limits)
/// and symbolic links as data, never as links: a regular file named after
/// the link plus kLinkRecordSuffix holding its target text, byte for byte;
/// FIFOs, devices and sockets are skipped unopened. `from_name` itself is
/// never followed either: a link there becomes `<to_name>.link`. A record
/// whose name is taken already, by a file of that name, is counted as
/// failed. Nothing copied gets more
/// permissions than its source (its mode & 0777, further narrowed by the
/// umask for files). Best effort: what fails is counted and left out.
CopyOutcome copy_tree_at(const Fd& from_dir, const std::string& from_name, const Fd& to_dir, const std::string& to_name,
                         const CopyLimits& limits) noexcept;

/// Lines saying which bounds cut the copy and what failed; empty when it
/// is whole.
std::string copy_cut_note(const CopyOutcome& outcome, const CopyLimits& limits);

/// Removes every entry of the directory `dir`, descending into real
/// directories only; a link is removed, never followed. Directories below
/// are made writable by their owner first. Throws std::system_error.
void empty_directory(const Fd& dir);

/// Removes the entry `name` of `dir`, with everything below it when it is
/// a real directory; a missing entry is fine. Throws std::system_error.
void remove_entry_at(const Fd& dir, const std::string& name);

/// What open_folder_at does with a folder that already holds entries.
enum class Existing { keep, empty };

/// Opens the directory `name` of `dir`, making it when missing. Whatever
/// else has that name (a link, a file) is removed first, never followed.
/// Throws std::system_error.
Fd open_folder_at(const Fd& dir, const std::string& name, Existing existing);

/// Creates the file `name` in `dir` for writing with `permissions` (before
/// the umask), removing whatever had that name first; the new file is made
/// with O_EXCL and O_NOFOLLOW, so nothing there can redirect the write.
/// Throws std::system_error.
Fd create_file_at(const Fd& dir, const std::string& name, std::filesystem::perms permissions);
