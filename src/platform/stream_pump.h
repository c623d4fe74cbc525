// Reading a child's two output streams as their bytes come.
#pragma once

#include <functional>
#include <string_view>

#include "platform/fd.h"
#include "platform/interruption.h"

/// Where pump_streams hands the bytes: each chunk of either stream as it
/// comes, and the end of `out` (an end, or a read error, which ends it just
/// the same).
struct StreamSinks {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
  std::function<void()> out_ended;
};

/// Why pump_streams returned.
enum class PumpEnd {
  streams_ended,  ///< Both streams ended.
  stopped,        ///< `stop` became readable, or the interruption came.
};

/// Reads `out` and `err` until both have ended, closing each at its end,
/// or until `stop` becomes readable (its writer is closed) or
/// `interruption` fires. Throws std::system_error when it cannot wait.
PumpEnd pump_streams(Fd& out, Fd& err, const Fd& stop, Interruption interruption, const StreamSinks& sinks);
