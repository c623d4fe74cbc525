// What a stress tells its reports, and the one policy for a report that
// fails. The stress runs and yields results; reporters only read them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/race_result.h"
#include "platform/file_trace_recorder.h"
#include "platform/ptrace_tracer.h"
#include "report/reporter_list.h"

struct ReproductionCell;
struct ReproductionRound;
struct StressOutcome;
struct StressPlan;
struct StressSummary;

/// Which recorder the runs' file traces come from, and why.
struct FileTraceChoice {
  bool asked_off = false;     ///< --explain off: nothing was probed.
  FileTraceSupport support;   ///< What the fanotify probe found at the start.
  bool asked_ptrace = false;  ///< --explain ptrace: only ptrace was probed.
  PtraceSupport ptrace;       ///< What the ptrace probe found, when asked.
  FileRecorder recorder() const {
    if (asked_off) return FileRecorder::off;
    if (asked_ptrace) return ptrace.available ? FileRecorder::ptrace : FileRecorder::off;
    return support.available() ? FileRecorder::fanotify : FileRecorder::off;
  }
  bool recording() const { return recorder() != FileRecorder::off; }
};

/// What is known when the stress starts.
struct StressStart {
  const StressPlan& plan;
  std::chrono::system_clock::time_point started;
  std::optional<std::uint64_t> planned;  ///< Runs this shard makes, when known ahead.
  std::string ownership;                 ///< How the runs' processes are owned, as the header says it.
  FileTraceChoice trace;
};

/// What is known when it has ended.
struct StressEnd {
  const StressPlan& plan;
  std::chrono::system_clock::time_point started;
  const StressSummary& summary;  ///< Every run counted.
  const StressOutcome& outcome;
  bool interrupted = false;
  std::string summary_text;   ///< The closing summary as the console shows it.
  std::string report_errors;  ///< The errors of reports that failed, a line each.
};

/// One report of a stress. Each call may throw: the report is then given up
/// (see Reporters), never the stress.
class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual void on_start(const StressStart&) {}
  virtual void on_result(const RaceResult&) {}
  /// About every 200 ms while runs go on.
  virtual void on_tick() {}
  /// A reproduction begins; its runs come to on_result with phase reproduce.
  virtual void on_reproduction_start(const ReproductionCell&, std::chrono::milliseconds /*budget*/) {}
  virtual void on_round(std::size_t /*index*/, const ReproductionRound&) {}
  virtual void on_finish(const StressEnd&) {}
  /// --merge: the summary of every shard together, the only call a report
  /// that serves --merge gets there.
  virtual void on_merged(const StressSummary&) {}
};

/// Every report of a stress, called one at a time in the order added. A
/// report whose call throws is disabled: its error is printed once on stderr,
/// after `label` (the option and its path), the others go on, and failed()
/// becomes true.
class Reporters {
 public:
  void add(std::string label, std::unique_ptr<Reporter> reporter);

  void start(const StressStart& start);
  void result(const RaceResult& result);
  void tick();
  void reproduction_start(const ReproductionCell& start, std::chrono::milliseconds budget);
  void round(std::size_t index, const ReproductionRound& round);
  /// `end.report_errors` is filled in here, for the reports that carry it.
  void finish(StressEnd end);
  void merged(const StressSummary& summary);

  bool failed() const { return list_.failed(); }
  const std::string& errors() const { return list_.errors(); }

 private:
  ReporterList<Reporter> list_;
};
