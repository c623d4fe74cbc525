// What the program owns, told as it goes to a process that outlives it:
// a process group, a cgroup, a home directory or a file becomes owned or is
// released. The notes are records on a pipe, "+<kind><what>\0" and
// "-<kind><what>\0", and "=\0" when everything has been cleaned up. This
// file holds both ends of that format and nothing of what the notes mean.
#pragma once

#include <optional>
#include <string>
#include <string_view>

/// What an owned thing is, as its note says.
enum class Owned : char {
  process_group = 'g',   ///< A process group id, in decimal.
  cgroup = 'c',          ///< A cgroup directory, killed and removed whole.
  home_directory = 'h',  ///< A directory that is the HOME of processes started for it.
  file = 'f',            ///< A file that exists only while it is written.
};

/// Sends every later note to `fd` (the write end of a pipe, which this
/// module then owns); -1 stops the notes. Until then notes go nowhere.
void send_ownership_notes_to(int fd);

/// Notes that `what` is owned now, or no longer.
void note_owned(Owned kind, std::string_view what);
void note_released(Owned kind, std::string_view what);

/// Notes that everything has been cleaned up, and closes the pipe.
void note_all_clean();

/// One note as read back.
struct OwnershipNote {
  enum class Change { owned, released, all_clean } change = Change::all_clean;
  Owned kind = Owned::file;
  std::string what;
};

/// Takes the records out of bytes read from the pipe, which may split
/// them anywhere.
struct OwnershipNoteReader {
  std::string pending;  ///< Bytes of a record not yet whole.

  /// Appends what was read.
  void add(std::string_view bytes) { pending.append(bytes); }
  /// The next whole note, if any; a malformed record is skipped.
  std::optional<OwnershipNote> next();
};
