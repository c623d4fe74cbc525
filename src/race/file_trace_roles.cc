/*
 * Turns a recording into a trace in which each operation carries the role of the tool run behind
 * it. recorded_trace walks the operations in their recorded order, asks role_of once per process,
 * and moves the paths out of the recording it was given. Whatever cut the recording short is then
 * gathered into a single reason.
 */
#include "race/file_trace_roles.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>

TraceRole role_of(ProcessId pid, const StartedRoles& started,
                  const std::vector<std::pair<ProcessId, ProcessId>>& parents) {
  const std::map<ProcessId, ProcessId> parent_of(parents.begin(), parents.end());
  // Bounded by the ancestors known: a loop in stale entries ends too.
  for (std::size_t step = 0; pid > 0 && step <= parents.size(); ++step) {
    // The process itself is tried before its parent, so a started child keeps its own role. With
    // two parent entries the loop makes at most three checks: the process and two ancestors.
    for (const auto& [each, role] : started)
      if (each == pid) return role;
    auto found = parent_of.find(pid);
    if (found == parent_of.end()) break;
    pid = found->second;
  }
  return TraceRole::unknown;
}

FileTrace recorded_trace(RecordedOperations recorded, const StartedRoles& started, FileRecorder recorder) {
  FileTrace trace;
  trace.recorder = std::string(file_recorder_name(recorder));
  trace.state = TraceState::complete;
  std::map<ProcessId, TraceRole> roles;
  trace.events.reserve(recorded.operations.size());
  for (RecordedOperation& operation : recorded.operations) {
    auto [at, added] = roles.try_emplace(operation.pid, TraceRole::unknown);
    if (added) at->second = role_of(operation.pid, started, recorded.parents);
    TraceEvent event;
    event.role = at->second;
    event.pid = static_cast<std::uint32_t>(operation.pid);
    event.operations = operation.operations;
    event.path = std::move(operation.path);
    event.to_path = std::move(operation.to_path);
    event.file = operation.file;
    event.directory = operation.directory;
    event.result = operation.result;
    trace.events.push_back(std::move(event));
  }
  std::vector<std::string> reasons;
  if (recorded.bound_hit) reasons.push_back(fmt::format("more than {} events", kTraceEventBound));
  if (recorded.overflowed) reasons.push_back("the kernel's queue overflowed");
  if (!recorded.failure.empty()) reasons.push_back(recorded.failure);
  if (!reasons.empty()) {
    // Several causes can hold at once; the first two together read "more than 20000 events; the
    // kernel's queue overflowed".
    trace.state = TraceState::incomplete;
    trace.incomplete_reason = fmt::format("{}", fmt::join(reasons, "; "));
  }
  return trace;
}
