// What one race produced, as a value: reporters read it, nothing in it runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/compared_values.h"
#include "model/file_trace.h"
#include "model/perturbation.h"
#include "model/verdict.h"

/// The name of the one case, the race, in every report of it.
inline constexpr std::string_view kRaceCaseName = "stream_and_hook_check_deliver_exactly_once";

/// Which part of a stress a run belongs to: the stress itself, or the
/// reproduction that follows a violation (whose runs every report keeps
/// apart, so that the stress's own counts stay what its settings measured).
enum class RunPhase : std::uint8_t { main, reproduce };
/// "main", "reproduce": the name in reports.
std::string_view phase_name(RunPhase phase);

/// A race's error when the listener had not published its info.json in time.
inline constexpr std::string_view kInfoJsonMissing = "info.json missing";
/// How a race's error begins to say that a tool run outlasted its bound and was killed.
inline constexpr std::string_view kStillRunningAfter = "still running after";

/// How much of the start and of the end of a tool's output a failure's
/// message, and each report's copy of an output, shows.
inline constexpr std::size_t kShownOutputSide = 32 * 1024;

/// Output kept from a stream up to a cap, and how many bytes were not kept
/// (after the text for an output kept from its start, before it for one
/// kept from its end).
struct BoundedText {
  std::string text;
  std::uint64_t left_out = 0;
};

/// When each step of a race happened, in milliseconds since the run began;
/// a step the run never reached stays empty.
struct Timeline {
  std::optional<double> listener_started;
  std::optional<double> info_json_read;
  std::optional<double> send_started;
  std::optional<double> send_exited;
  std::optional<double> hook_check_started;
  std::optional<double> hook_check_exited;
  std::optional<double> token_first_seen;  ///< On the listener's stream.
  std::optional<double> stop_started;
  std::optional<double> listener_exited;
};

/// The timeline as lines "  <ms> ms  <step>", in the order the steps happened.
std::string timeline_text(const Timeline& timeline);

/// The name of run `run` in every report and folder: "run-0042", wider when needed.
std::string run_name(std::uint64_t run);

/// Milliseconds from the send's exit to the hook check's start, when both happened.
std::optional<double> measured_hook_gap(const Timeline& timeline);

/// One race, as reporters see it.
struct RaceResult {
  std::uint64_t run = 0;  ///< The run's number within the whole stress (0 for a single run).
  RunPhase phase = RunPhase::main;
  std::uint32_t round = 0;  ///< A reproduction's round; its runs are numbered from 0 in each.
  RaceClass verdict = RaceClass::error;
  /// The failure as the report shows it; empty message for a pass.
  std::string message;
  std::optional<ComparedValues> compared;
  SourcePosition where;  ///< Where in the program the run stopped; an empty file when unknown.
  std::size_t stream_count = 0;
  std::size_t hook_count = 0;
  std::optional<std::int32_t> send_exit_code;    ///< Once the send has run.
  std::optional<std::int32_t> hook_exit_code;    ///< Once the hook check has run.
  std::chrono::microseconds hook_delay{50'000};  ///< The planned pause before the hook check.
  Perturbation perturbation = Perturbation::none;
  std::string agent;
  std::string token;
  BoundedText listener_out;  ///< The listener's standard output, lossily decoded.
  BoundedText listener_err;  ///< The last bytes of the listener's standard error.
  BoundedText hook_out;      ///< The hook check's standard output.
  Timeline timeline;
  /// When the listener wrote the info.json the race read, on the
  /// timeline's clock, from the file's own time (coarse: a few ms): how near
  /// its start came to kListenerStartPause, before any run misses it.
  std::optional<double> info_json_written;
  FileTrace trace;     ///< What the tool did to its files, where a recorder ran.
  double seconds = 0;  ///< Wall time of the whole run.
};
