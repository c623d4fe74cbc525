/*
 * Writes the runs of a stress as JSON Lines: record_line turns a result into an object, and
 * RecordReporter adds the time it ended and writes it out as one line. The calls must come as
 * on_start, on_result for each run, then on_finish, because on_start creates the file that the
 * other two dereference. The JSON builders hold no state, so record_line and trace_json can be
 * used without a reporter.
 */
#include "report/record_report.h"

#include <chrono>
#include <cmath>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/interruption.h"
#include "model/trace_reading.h"
#include "report/summary_json.h"
#include "text/text.h"

namespace {

using json = nlohmann::json;

// A missing time becomes null instead of dropping its key, so each timeline has the same nine
// keys.
json optional_ms(std::optional<double> ms) { return ms ? json(*ms) : json(nullptr); }

/// A difference of two clock readings, to the microsecond: unrounded, the
/// subtraction's binary residue shows (8.123646000000008).
json gap_ms(std::optional<double> ms) { return ms ? json(std::round(*ms * 1000) / 1000) : json(nullptr); }

json timeline_json(const Timeline& t) {
  return {{"listener_started", optional_ms(t.listener_started)},
          {"info_json_read", optional_ms(t.info_json_read)},
          {"send_started", optional_ms(t.send_started)},
          {"send_exited", optional_ms(t.send_exited)},
          {"hook_check_started", optional_ms(t.hook_check_started)},
          {"hook_check_exited", optional_ms(t.hook_check_exited)},
          {"token_first_seen", optional_ms(t.token_first_seen)},
          {"stop_started", optional_ms(t.stop_started)},
          {"listener_exited", optional_ms(t.listener_exited)}};
}

// There is no default case, so a compiler can warn when a state is added; the return after the
// switch covers a value outside the enum.
std::string_view state_word(TraceState state) {
  switch (state) {
    case TraceState::off: return "off";
    case TraceState::complete: return "complete";
    case TraceState::incomplete: return "incomplete";
  }
  return "off";
}

class RecordReporter : public Reporter {
 public:
  // Opens nothing yet: the file is made in on_start, which is why file_ is optional.
  explicit RecordReporter(const ReportTarget& target) : target_(target) {}

  void on_start(const StressStart&) override {
    started_ = std::chrono::steady_clock::now();
    file_.emplace(target_, program_interruption());
  }

  void on_result(const RaceResult& result) override {
    // Added here and not in record_line, which knows nothing of when the stress started.
    json line = record_line(result);
    // When it ended, so that a reader can tell how soon something was found.
    line["ended_s"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    file_->write(json_text(line) + "\n");
  }

  void on_finish(const StressEnd&) override { file_->commit(); }

 private:
  ReportTarget target_;
  std::optional<ReportFile> file_;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace

// Most keys are in every line, with null for a missing exit code or gap; why, trace and round are
// conditional. The gap is rounded to three decimals of a millisecond, so 8.123646 is recorded as
// 8.124.
json record_line(const RaceResult& result) {
  json line = {{"version", kRecordVersion},
               {"run", result.run},
               {"phase", phase_name(result.phase)},
               {"class", class_name(result.verdict)},
               {"hook_delay_ms", delay_json(result.hook_delay)},
               {"perturbation", perturbation_name(result.perturbation)},
               {"measured_gap_ms", gap_ms(measured_hook_gap(result.timeline))},
               {"stream_count", result.stream_count},
               {"hook_count", result.hook_count},
               {"send_exit_code", result.send_exit_code ? json(*result.send_exit_code) : json(nullptr)},
               {"hook_exit_code", result.hook_exit_code ? json(*result.hook_exit_code) : json(nullptr)},
               {"message", result.message},
               {"timeline_ms", timeline_json(result.timeline)},
               {"seconds", result.seconds}};
  // The trace goes in only together with an explanation: where explain gives none, the line has
  // neither key, even if the result holds events.
  if (const std::optional<Explanation> explanation = explain(result)) {
    line["why"] = {{"reading", reading_row(explanation->reading).name}, {"sentence", explanation->sentence}};
    line["trace"] = trace_json(result.trace);
  }
  // A reproduction numbers its runs anew in each round.
  if (result.phase == RunPhase::reproduce) line["round"] = result.round;
  return line;
}

json trace_event_json(const TraceEvent& event) {
  json line = {{"role", trace_role_name(event.role)},
               {"pid", event.pid},
               {"operations", file_operations_text(event.operations)},
               {"path", event.path}};
  // Left out when empty, whereas a missing result below stays as null.
  if (!event.to_path.empty()) line["to_path"] = event.to_path;
  line["file"] = event.file;
  line["directory"] = event.directory;
  line["result"] = event.result ? json(*event.result) : json(nullptr);
  return line;
}

// The reason appears only for an incomplete trace, but events is always there, as [] when nothing
// was recorded.
json trace_json(const FileTrace& trace) {
  json events = json::array();
  for (const TraceEvent& event : trace.events) events.push_back(trace_event_json(event));
  json out = {{"recorder", trace.recorder}, {"state", state_word(trace.state)}};
  if (trace.state == TraceState::incomplete) out["incomplete_reason"] = trace.incomplete_reason;
  out["events"] = std::move(events);
  return out;
}

std::unique_ptr<Reporter> make_record_reporter(const ReportTarget& target) {
  return std::make_unique<RecordReporter>(target);
}
