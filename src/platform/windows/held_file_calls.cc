// Windows has no way for the program to hold a child's file calls.

#include "platform/held_file_calls.h"

#include <cerrno>

#include "platform/system_error.h"

// Gives the refusal as text, set on every call, so that a caller can ask before it spawns; the
// four calls after it throw ENOSYS if made anyway.
std::optional<std::string> file_call_holding_refusal() {
  return std::string("holding a tool's file calls needs Linux (seccomp user notification); Windows has none");
}

HeldChild spawn_with_held_file_calls(const Command&, ProcessSet&) { throw_errno(ENOSYS, "hold file calls"); }

// Throws at once: neither the timeout nor the interruption is looked at.
HeldCallsReady wait_for_held_calls(const std::vector<const Fd*>&, std::chrono::milliseconds, Interruption) {
  throw_errno(ENOSYS, "hold file calls");
}

std::optional<HeldCall> receive_held_call(const Fd&) { throw_errno(ENOSYS, "hold file calls"); }

void release_held_call(const Fd&, std::uint64_t) { throw_errno(ENOSYS, "hold file calls"); }
