// Turns SIGINT, SIGTERM and SIGHUP into a descriptor that every wait polls,
// and keeps the children's process groups in step with Ctrl-Z.
#pragma once

/// Installs the handlers. A signal that was ignored when the program started
/// stays ignored. Call once from main, before any thread starts.
void install_interruption_handlers();

/// Becomes readable at the first interrupting signal and stays readable;
/// -1 before the handlers are installed.
int interruption_fd();

/// The first interrupting signal received, or 0.
int interruption_signal();

/// Ends the process by `signal` with its default action, so that the parent
/// sees the same signal (a shell reports 128 + signal).
[[noreturn]] void die_by_signal(int signal);
