// Ctrl-C, Ctrl-Break and the console's close as the program's interruption
// on Windows: the first sets one event that every wait watches.
#include "platform/interruption.h"

#include <windows.h>

#include <atomic>
#include <csignal>
#include <cstdlib>

#include "platform/windows/win32_error.h"

namespace {

/// Windows has no SIGHUP; a closed console is reported as POSIX reports a
/// hung-up terminal.
constexpr int kConsoleClosed = 1;

std::atomic<int> g_signal{0};
HANDLE g_event = nullptr;  ///< Manual reset: once set, it stays set.

BOOL WINAPI on_console_event(DWORD event) {
  int signal = 0;
  switch (event) {
    case CTRL_C_EVENT: signal = SIGINT; break;
    case CTRL_BREAK_EVENT: signal = SIGBREAK; break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: signal = kConsoleClosed; break;
    default: return FALSE;
  }
  int none = 0;
  g_signal.compare_exchange_strong(none, signal);
  SetEvent(g_event);
  // The system ends the process once this returns from a close: the
  // program's waits get the few seconds it allows to end their runs.
  if (signal == kConsoleClosed) Sleep(4000);
  return TRUE;
}

}  // namespace

void install_interruption_handlers() {
  g_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (g_event != nullptr) SetConsoleCtrlHandler(on_console_event, TRUE);
}

Interruption program_interruption() { return Interruption(g_event != nullptr ? g_event : kNoHandle); }

InterruptionSwitch::InterruptionSwitch() : watched_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  if (!watched_) throw_last_error("CreateEventW");
}

void InterruptionSwitch::fire() { SetEvent(watched_.get()); }

int interruption_signal() { return g_signal.load(); }

void die_by_signal(int signal) {
  // No signal can end a Windows process; its exit code says the same as a
  // POSIX shell would.
  std::_Exit(128 + signal);
}
