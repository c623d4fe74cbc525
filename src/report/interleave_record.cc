#include "report/interleave_record.h"

#include <chrono>
#include <optional>
#include <string>

#include "platform/interruption.h"
#include "report/interleave_reports.h"
#include "report/record_report.h"
#include "text/text.h"

namespace {

using json = nlohmann::json;

/// What a stress's line says that an order does not vary: every order
/// races with no delay and no perturbation; a stress's run number is
/// replaced by the run's within its order.
constexpr const char* kStressOnly[] = {"run", "phase", "round", "hook_delay_ms", "perturbation", "measured_gap_ms"};

json step_json(const HappenedStep& step) {
  json out = {{"step", step_text(step.step)}, {"made", step.made}};
  out[step.made ? "call" : "not_made"] = step.what;
  return out;
}

class InterleaveRecordReporter : public InterleaveReporter {
 public:
  explicit InterleaveRecordReporter(const ReportTarget& target)
      : file_(target, program_interruption()), started_(std::chrono::steady_clock::now()) {}

  void on_run(const InterleaveRunOutcome& run) override {
    json line = interleave_record_line(run);
    // When it ended, so that a reader can tell how soon something was found.
    line["ended_s"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    file_.write(json_text(line) + "\n");
  }

  void on_finish(const std::vector<InterleaveOrderOutcome>&, const InterleaveEnd&) override { file_.commit(); }

 private:
  ReportFile file_;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace

json interleave_record_line(const InterleaveRunOutcome& run) {
  json line = record_line(run.result);
  for (const char* key : kStressOnly) line.erase(key);
  line["order"] = order_text(run.order);
  line["order_number"] = run.order_number;
  line["run"] = run.run;
  json steps = json::array();
  for (const HappenedStep& step : run.steps) steps.push_back(step_json(step));
  line["steps"] = std::move(steps);
  line["free_calls"] = run.free_calls;
  if (!run.reading.empty()) line["reading"] = run.reading;
  // A passing order's trace shows what it did too.
  if (run.result.trace.state != TraceState::off) line["trace"] = trace_json(run.result.trace);
  return line;
}

std::unique_ptr<InterleaveReporter> make_interleave_record_reporter(const ReportTarget& target) {
  return std::make_unique<InterleaveRecordReporter>(target);
}
