/*
 * Makes named pipes with an overlapped program end, and runs single reads and writes on that end.
 * A transfer goes from a start call, through its event, to the matching finish call, which
 * collects the result and must come before the next start. Failures are kept in the transfer as an
 * ended state with an error code, and a later start then returns false.
 */
#include "platform/windows/child_pipe.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>

#include "platform/windows/win32_error.h"

namespace {

ChildPipe make_pipe_pair(bool program_reads, bool child_end_inheritable) {
  static std::atomic<std::uint64_t> pipes{0};
  // The process id and a running count keep names apart: the third pipe of process 4120 ends in
  // "4120.2".
  const std::wstring name = L"\\\\.\\pipe\\stream_hook_race." + std::to_wstring(GetCurrentProcessId()) + L"." +
                            std::to_wstring(pipes.fetch_add(1));
  ChildPipe pipe;
  // One instance, never a remote client: nobody else can take its place.
  pipe.program_end = Fd(CreateNamedPipeW(name.c_str(),
                                         (program_reads ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND) |
                                             FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                         PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                         1, 65536, 65536, 0, nullptr));
  if (!pipe.program_end) throw_last_error("CreateNamedPipeW");
  // This applies to the child's end only; the program's end was made with null attributes and is
  // never inherited.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, child_end_inheritable ? TRUE : FALSE};
  pipe.child_end = Fd(CreateFileW(name.c_str(), program_reads ? GENERIC_WRITE : GENERIC_READ, 0, &inheritable,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!pipe.child_end) throw_last_error("CreateFileW of a pipe's child end");
  return pipe;
}

}  // namespace

ChildPipe make_child_pipe(bool program_reads) { return make_pipe_pair(program_reads, true); }

ChildPipe make_program_pipe() { return make_pipe_pair(true, false); }

// Keeps a reference to `pipe`, which must therefore outlive the transfer.
OverlappedTransfer::OverlappedTransfer(const Fd& pipe)
    : pipe_(pipe), event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  if (!event_) throw_last_error("CreateEventW");
  overlapped_.hEvent = event_.get();
}

void OverlappedTransfer::started(BOOL done) {
  // Done at once or under way, the event is set at its completion.
  if (done || GetLastError() == ERROR_IO_PENDING) {
    in_flight_ = true;
    return;
  }
  const DWORD error = GetLastError();
  ended_ = true;
  // A writer that has gone is the normal end of a stream, so it is stored as 0.
  error_ = error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF ? 0 : error;
}

bool OverlappedTransfer::start_read() {
  if (ended_ || !pipe_) return false;
  ResetEvent(event_.get());
  started(ReadFile(pipe_.get(), buffer_.data(), static_cast<DWORD>(buffer_.size()), nullptr, &overlapped_));
  return !ended_;
}

std::string_view OverlappedTransfer::finish_read() {
  in_flight_ = false;
  DWORD got = 0;
  // FALSE means no waiting: called before the event is set, this would take an unfinished read for
  // a failed one.
  if (!GetOverlappedResult(pipe_.get(), &overlapped_, &got, FALSE)) {
    const DWORD error = GetLastError();
    ended_ = true;
    error_ = error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF ? 0 : error;
    return {};
  }
  // The view is valid only until the next start_read, which reuses the buffer.
  return {buffer_.data(), got};
}

bool OverlappedTransfer::start_write(std::string_view bytes) {
  if (ended_ || !pipe_) return false;
  ResetEvent(event_.get());
  // The length must fit a DWORD: 4 GiB would become 0 if cast directly. Larger input goes in
  // pieces of at most 1 GiB.
  const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
  started(WriteFile(pipe_.get(), bytes.data(), chunk, nullptr, &overlapped_));
  return !ended_;
}

std::size_t OverlappedTransfer::finish_write() {
  in_flight_ = false;
  DWORD written = 0;
  if (!GetOverlappedResult(pipe_.get(), &overlapped_, &written, FALSE)) {
    ended_ = true;
    // Unlike a read, a write keeps the broken pipe code, so the caller learns that its bytes were
    // not taken.
    error_ = GetLastError();
    return 0;
  }
  return written;
}

void OverlappedTransfer::cancel() {
  if (!in_flight_) return;
  CancelIoEx(pipe_.get(), &overlapped_);
  DWORD ignored = 0;
  // TRUE blocks until the transfer is over, whether cancelled or completed just before; only then
  // may the buffer and `overlapped_` go.
  GetOverlappedResult(pipe_.get(), &overlapped_, &ignored, TRUE);
  in_flight_ = false;
}
