// Turns SIGINT, SIGTERM and SIGHUP into the one thing every wait watches,
// and keeps the children's process groups in step with Ctrl-Z.
#pragma once

#include "platform/fd.h"

/// What cuts a wait short: the program's interruption, another the caller
/// made, or nothing. A small value to pass on; only the platform looks
/// inside it.
class Interruption {
 public:
  /// Nothing: a wait given it lasts its whole time.
  Interruption() = default;

  /// Fires once `fd` becomes readable (a pipe whose writer wrote or
  /// closed; on Windows a waitable handle, such as an event, once
  /// signalled); `fd` must stay open while a wait is given it.
  static Interruption when_readable(const Fd& fd) { return Interruption(fd.get()); }

  /// What a wait watches: the descriptor a POSIX wait polls for reading,
  /// the handle a Windows wait waits for; kNoHandle for nothing.
  NativeHandle descriptor() const { return fd_; }

 private:
  explicit Interruption(NativeHandle fd) : fd_(fd) {}
  friend Interruption program_interruption();

  NativeHandle fd_ = kNoHandle;
};

/// An interruption the program fires itself, to end some waits without
/// ending the program: a reproduction's runs at the end of its budget.
/// Fired, it stays fired. Move-only; it must outlive every wait given
/// interruption(). Throws std::system_error when it cannot be made.
class InterruptionSwitch {
 public:
  InterruptionSwitch();
  InterruptionSwitch(InterruptionSwitch&&) = default;
  InterruptionSwitch& operator=(InterruptionSwitch&&) = default;

  /// What waits that end when fired are given.
  Interruption interruption() const { return Interruption::when_readable(watched_); }
  /// Ends every wait given interruption(), now and later.
  void fire();

 private:
  Fd watched_;    ///< A pipe's read end; on Windows a manual-reset event.
  Fd write_end_;  ///< The pipe's write end; unused on Windows.
};

/// Installs the handlers. A signal that was ignored when the program started
/// stays ignored. Call once from main, before any thread starts.
void install_interruption_handlers();

/// Fires at the first interrupting signal and stays fired; nothing before
/// the handlers are installed.
Interruption program_interruption();

/// The first interrupting signal received, or 0.
int interruption_signal();

/// Ends the process by `signal` with its default action, so that the parent
/// sees the same signal (a shell reports 128 + signal).
[[noreturn]] void die_by_signal(int signal);
