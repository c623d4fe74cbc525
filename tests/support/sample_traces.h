// A duplicated run's file trace as fanotify reports it for the racy fake:
// the send writes .qmr/pending.<pid>.tmp and renames it to .qmr/pending;
// both paths read it before either marks it; the listener's removal marks
// it, and the hook check's, which fails, leaves no event.
#pragma once

#include <string>
#include <utility>

#include "model/file_trace.h"
#include "model/race_result.h"

inline TraceEvent sample_event(TraceRole role, std::uint16_t operations, std::string path, std::uint32_t file,
                               std::string to_path = "") {
  TraceEvent event;
  event.role = role;
  event.pid = role == TraceRole::listener ? 100 : role == TraceRole::send ? 200 : 300;
  event.operations = operations;
  event.path = std::move(path);
  event.to_path = std::move(to_path);
  event.file = file;
  return event;
}

/// The trace, its message at `folder` + "/pending".
inline FileTrace sample_duplicate_trace(const std::string& folder = ".qmr") {
  constexpr auto bit = [](FileOperation operation) { return static_cast<std::uint16_t>(operation); };
  const std::uint16_t read = bit(FileOperation::open) | bit(FileOperation::access) | bit(FileOperation::close);
  const std::string staged = folder + "/pending.200.tmp", message = folder + "/pending";
  FileTrace trace;
  trace.recorder = "fanotify";
  trace.state = TraceState::complete;
  trace.events = {
      sample_event(TraceRole::send, bit(FileOperation::create), staged, 2),
      sample_event(TraceRole::send, bit(FileOperation::modify) | bit(FileOperation::close), staged, 2),
      sample_event(TraceRole::send, bit(FileOperation::rename), staged, 2, message),
      sample_event(TraceRole::listener, read, message, 2),
      sample_event(TraceRole::hook_check, read, message, 2),
      sample_event(TraceRole::listener, bit(FileOperation::remove), message, 2),
  };
  return trace;
}

/// A duplicated run's timeline: the listener printed 1 ms before the
/// send's exit, the hook check started 8 ms after that.
inline Timeline sample_duplicate_timeline() {
  Timeline t;
  t.listener_started = 2;
  t.info_json_read = 500;
  t.send_started = 502;
  t.send_exited = 510;
  t.token_first_seen = 509;
  t.hook_check_started = 517;
  t.hook_check_exited = 520;
  t.stop_started = 521;
  t.listener_exited = 530;
  return t;
}

inline constexpr std::string_view kSampleDuplicateWhy =
    "why: both paths read the message before either marked it delivered; the listener marked it (the hook check's "
    "mark did not happen)\n";
inline constexpr std::string_view kSampleTimelineWhy =
    "why: from the timeline (no file trace): the listener printed the message 1 ms before the send's exit; the hook "
    "check started 8 ms later and printed it too\n";
