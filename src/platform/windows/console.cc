#include "platform/console.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "platform/console_internal.h"
#include "platform/interruption.h"
#include "platform/windows/wide_text.h"
#include "text/text.h"

namespace {

using Clock = std::chrono::steady_clock;

/// A write to a pipe or file blocks for as long as its reader takes, and
/// Windows has no way to wait for room first: a watcher thread cancels the
/// write (CancelSynchronousIo) once the program was interrupted and the
/// grace has run out. Never destroyed: the watcher may outlive main.
struct WriteWatch {
  std::mutex lock;
  HANDLE writer = nullptr;         ///< The writing thread, while a write is in progress.
  HANDLE write_started = nullptr;  ///< Auto reset: a write began.
  HANDLE write_ended = nullptr;    ///< Manual reset: no write is in progress.
  std::optional<Clock::time_point> give_up_at;
  bool gave_up = false;  ///< Output is dropped from now on.
};

/// Cancels a write still in progress once the grace after the interruption
/// is over; the lock makes sure it is the write that is cancelled, not
/// whatever its thread does next.
DWORD WINAPI watch_writes(void* parameter) {
  WriteWatch& watch = *static_cast<WriteWatch*>(parameter);
  for (;;) {
    WaitForSingleObject(watch.write_started, INFINITE);
    // Asked each time: the first writes may come before the handlers are.
    const HANDLE interrupted = program_interruption().descriptor();
    if (interrupted == kNoHandle) continue;
    const HANDLE ended_or_interrupted[] = {watch.write_ended, interrupted};
    if (WaitForMultipleObjects(2, ended_or_interrupted, FALSE, INFINITE) == WAIT_OBJECT_0) continue;
    for (;;) {
      Clock::time_point give_up_at;
      {
        std::lock_guard guard(watch.lock);
        if (!watch.give_up_at) watch.give_up_at = Clock::now() + kWriteGraceAfterInterruption;
        give_up_at = *watch.give_up_at;
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(give_up_at - Clock::now()).count();
      if (WaitForSingleObject(watch.write_ended, static_cast<DWORD>(std::max<long long>(left, 0))) == WAIT_OBJECT_0)
        break;
      std::lock_guard guard(watch.lock);
      watch.gave_up = true;
      // Again until the write ends: a cancel that came before its thread
      // entered the write finds nothing to cancel.
      if (watch.writer != nullptr) CancelSynchronousIo(watch.writer);
      if (WaitForSingleObject(watch.write_ended, 0) == WAIT_OBJECT_0) break;
      Sleep(10);
    }
  }
}

/// The watch, its thread started at the first write to a pipe or file;
/// nullptr when it cannot be had, and writes are then unbounded.
WriteWatch* write_watch() {
  static WriteWatch* const watch = []() -> WriteWatch* {
    auto* made = new WriteWatch;
    made->write_started = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    made->write_ended = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    if (made->write_started == nullptr || made->write_ended == nullptr) return nullptr;
    const HANDLE thread = CreateThread(nullptr, 0, watch_writes, made, 0, nullptr);
    if (thread == nullptr) return nullptr;
    CloseHandle(thread);
    return made;
  }();
  return watch;
}

/// One lock for stdout and stderr: they may be the same console or pipe.
std::mutex g_console_lock;

/// The handle behind `which`, or nothing: a program started without one
/// has none.
HANDLE standard_handle(DWORD which) {
  const HANDLE handle = GetStdHandle(which);
  return handle == INVALID_HANDLE_VALUE ? nullptr : handle;
}

bool is_console(HANDLE handle, DWORD& mode) { return handle != nullptr && GetConsoleMode(handle, &mode); }

/// A console shows UTF-16 whatever its code page: the text is written as
/// such, never as bytes the code page would misread.
void write_to_console(HANDLE console, std::wstring_view text) {
  while (!text.empty()) {
    // Old consoles took at most 64 KiB per call; a surrogate pair stays whole.
    std::size_t chunk = std::min<std::size_t>(text.size(), 8192);
    if (chunk < text.size() && IS_HIGH_SURROGATE(text[chunk - 1])) --chunk;
    DWORD written = 0;
    if (!WriteConsoleW(console, text.data(), static_cast<DWORD>(chunk), &written, nullptr) || written == 0) return;
    text.remove_prefix(written);
  }
}

/// One write, which the watch may cut short; false when nothing was
/// written.
bool watched_write(HANDLE file, std::string_view bytes, DWORD& written) {
  WriteWatch* watch = write_watch();
  if (watch == nullptr) return WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  HANDLE self = nullptr;
  DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, THREAD_TERMINATE, FALSE, 0);
  {
    std::lock_guard guard(watch->lock);
    if (watch->gave_up) {
      if (self != nullptr) CloseHandle(self);
      return false;
    }
    watch->writer = self;
    ResetEvent(watch->write_ended);
  }
  SetEvent(watch->write_started);
  const BOOL wrote = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  {
    std::lock_guard guard(watch->lock);
    watch->writer = nullptr;
    SetEvent(watch->write_ended);
  }
  if (self != nullptr) CloseHandle(self);
  return wrote;
}

void write_to_file(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t chunk = std::min<std::size_t>(bytes.size(), 1u << 20);
    DWORD written = 0;
    // A closed pipe, a full disk, a reader that held the program past its
    // grace...: nobody is reading.
    if (!watched_write(file, bytes.substr(0, chunk), written) || written == 0) return;
    bytes.remove_prefix(written);
  }
}

/// Writes UTF-8 `text` to `handle` as its kind takes it; the lock is held.
void write_locked(HANDLE handle, std::string_view text) {
  DWORD mode = 0;
  if (is_console(handle, mode))
    write_to_console(handle, wide_from_utf8(text));
  else if (handle != nullptr)
    write_to_file(handle, text);
}

/// Empties the cursor's line on stderr and puts the cursor at its start;
/// the lock is held.
void erase_line_locked(HANDLE error) {
  DWORD mode = 0;
  if (!is_console(error, mode)) {
    // A pipe or a file: whoever shows it (a terminal emulator) reads the
    // sequence, as on POSIX.
    write_locked(error, kLineStartErased);
    return;
  }
  // Enabling sequences changes the console for whoever shares it, which
  // is harmless: its programs write them or not as before.
  if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
      SetConsoleMode(error, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
    write_to_console(error, wide_from_utf8(kLineStartErased));
    return;
  }
  // A console without sequences (before Windows 10): its own calls blank
  // the line.
  CONSOLE_SCREEN_BUFFER_INFO screen{};
  if (!GetConsoleScreenBufferInfo(error, &screen)) {
    write_to_console(error, L"\r");
    return;
  }
  const COORD line_start{0, screen.dwCursorPosition.Y};
  const DWORD width = static_cast<DWORD>(std::max<SHORT>(screen.dwSize.X, 0));
  DWORD filled = 0;
  FillConsoleOutputCharacterW(error, L' ', width, line_start, &filled);
  FillConsoleOutputAttribute(error, screen.wAttributes, width, line_start, &filled);
  SetConsoleCursorPosition(error, line_start);
}

}  // namespace

void write_console(ConsoleStream stream, std::string_view text) {
  std::lock_guard guard(g_console_lock);
  write_locked(standard_handle(stream == ConsoleStream::out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE), text);
}

void show_status_line(std::string_view text) {
  const std::string shown = visible_text(text);
  std::lock_guard guard(g_console_lock);
  const HANDLE error = standard_handle(STD_ERROR_HANDLE);
  erase_line_locked(error);
  write_locked(error, shown);
}

void erase_status_line() {
  std::lock_guard guard(g_console_lock);
  erase_line_locked(standard_handle(STD_ERROR_HANDLE));
}

bool stderr_is_terminal() {
  DWORD mode = 0;
  return is_console(standard_handle(STD_ERROR_HANDLE), mode);
}
