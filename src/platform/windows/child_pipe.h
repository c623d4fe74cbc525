// A child's piped standard stream on Windows, and one overlapped read or
// write on the program's end of it. Anonymous pipes cannot be waited on, so
// each is a named pipe whose program end is overlapped: its completions are
// events that one WaitForMultipleObjects watches with the child's exit, a
// deadline and the interruption.
#pragma once

#include <windows.h>

#include <array>
#include <cstddef>
#include <string_view>

#include "platform/fd.h"

/// Both ends of a child's stream: the program's (overlapped) and the
/// child's (inheritable, for the handle list of its start).
struct ChildPipe {
  Fd program_end;
  Fd child_end;
};

/// A pipe the program reads (`program_reads`) or writes. Throws
/// std::system_error.
ChildPipe make_child_pipe(bool program_reads);

/// The same with neither end inheritable: a pipe within the program, whose
/// read end (the overlapped one) a wait can watch.
ChildPipe make_program_pipe();

/// One transfer at a time on an overlapped program end. Releasing it
/// cancels a transfer still in flight and waits for the cancel, so the
/// buffer never outlives the system's use of it.
class OverlappedTransfer {
 public:
  explicit OverlappedTransfer(const Fd& pipe);
  OverlappedTransfer(const OverlappedTransfer&) = delete;
  OverlappedTransfer& operator=(const OverlappedTransfer&) = delete;
  ~OverlappedTransfer() { cancel(); }

  /// Signalled when the transfer in flight has completed.
  HANDLE event() const { return event_.get(); }
  bool in_flight() const { return in_flight_; }
  /// The stream ended (a read found every writer gone) or failed.
  bool ended() const { return ended_; }
  /// The Win32 code of a failure, 0 for a plain end.
  DWORD error() const { return error_; }

  /// Starts reading; false when the stream has ended.
  bool start_read();
  /// After event(): the bytes read, empty once the stream has ended.
  std::string_view finish_read();
  /// Starts writing `bytes` (kept by the caller until finished).
  bool start_write(std::string_view bytes);
  /// After event(): how many bytes went; 0 once the write failed.
  std::size_t finish_write();
  /// Cancels a transfer in flight and waits until the system lets go of it.
  void cancel();

 private:
  void started(BOOL done);

  const Fd& pipe_;
  Fd event_;
  OVERLAPPED overlapped_{};
  std::array<char, 65536> buffer_{};
  bool in_flight_ = false;
  bool ended_ = false;
  DWORD error_ = 0;
};
