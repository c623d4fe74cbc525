#include "platform/console.h"

#include <windows.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "platform/windows/wide_text.h"
#include "text/text.h"

// Not here yet: the bound on how long a stdout nobody reads may hold the
// program once it was interrupted. Until it is, every write waits for its
// reader as long as the reader takes (CancelSynchronousIo, from a thread
// that watches the time, is the way to cut one short).

namespace {

/// One lock for stdout and stderr: they may be the same console or pipe.
std::mutex g_console_lock;
/// Where print_out writes; set before any thread prints.
DWORD g_out_handle = STD_OUTPUT_HANDLE;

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

void write_to_file(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
    DWORD written = 0;
    // A closed pipe, a full disk, ...: nobody is reading.
    if (!WriteFile(file, bytes.data(), chunk, &written, nullptr) || written == 0) return;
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

void write_whole(DWORD which, std::string_view text) {
  std::lock_guard guard(g_console_lock);
  write_locked(standard_handle(which), text);
}

// Carriage return, then erase to the end of the line: the only control
// sequence the program writes itself.
constexpr std::string_view kLineStartErased = "\r\x1b[K";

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

void print_out(std::string_view text) { write_whole(g_out_handle, visible_text(text)); }

void print_err(std::string_view text) { write_whole(STD_ERROR_HANDLE, visible_text(text)); }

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

void move_console_to_stderr() { g_out_handle = STD_ERROR_HANDLE; }

bool stderr_is_terminal() {
  DWORD mode = 0;
  return is_console(standard_handle(STD_ERROR_HANDLE), mode);
}
