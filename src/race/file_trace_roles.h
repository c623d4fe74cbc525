// A run's recorded file operations as its trace: each operation given the
// role of the tool run that made it, by the processes the race started.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "model/file_trace.h"
#include "platform/file_trace_recorder.h"
#include "platform/process_id.h"

/// The most operations a run's trace keeps; past it the trace is incomplete.
inline constexpr std::size_t kTraceEventBound = 20'000;

/// The processes the race started, each with its role.
using StartedRoles = std::vector<std::pair<ProcessId, TraceRole>>;

/// The role of `pid`: its own when the race started it, else that of its
/// nearest ancestor the race started, by `parents`; unknown when none is.
TraceRole role_of(ProcessId pid, const StartedRoles& started,
                  const std::vector<std::pair<ProcessId, ProcessId>>& parents);

/// The trace of a recording by `recorder`: its operations with their
/// roles, complete, or incomplete with the reason in words.
FileTrace recorded_trace(RecordedOperations recorded, const StartedRoles& started, FileRecorder recorder);

/// The same for fanotify's recordings.
inline FileTrace fanotify_trace(RecordedOperations recorded, const StartedRoles& started) {
  return recorded_trace(std::move(recorded), started, FileRecorder::fanotify);
}
