// The console side of a stress: a line per failed run as it happens, a
// progress line on a terminal, and the summary at the end.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "race_result.h"
#include "summary_json.h"

/// What the console has shown so far. Fed one result at a time.
struct ConsoleReporter {
  bool progress = false;                  ///< Draw a progress line on stderr (a terminal).
  std::optional<std::uint64_t> planned;   ///< Runs to make, when known ahead.
  std::optional<std::chrono::steady_clock::time_point> ends;  ///< For a --duration stress.
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::uint64_t done = 0;
  std::uint64_t failed = 0;
  std::chrono::steady_clock::time_point last_drawn{};
  bool line_shown = false;                ///< A progress line is on the screen.
  std::vector<std::string> first_failures;  ///< Full reports, at most kShownFailures.
};

/// How many failed runs get their full report at the end.
inline constexpr std::size_t kShownFailures = 5;

/// Prints a failed run's line, keeps its report if among the first, and
/// redraws the progress line when it is due.
void report_result(ConsoleReporter& console, const RaceResult& result);

/// Redraws the progress line when it is due (at most every 200 ms).
void report_tick(ConsoleReporter& console);

/// Clears the progress line for good.
void finish_progress(ConsoleReporter& console);

/// The counts, the failure rate with its interval or bound, and with a
/// range of hook delays the table of delays by class.
std::string summary_text(const StressSummary& summary);

/// The reports of the first failed runs, each with its timeline.
std::string failures_text(const ConsoleReporter& console);

/// "result: ok. 12 passed; 0 failed; 0 interrupted; finished in 7.10 s"
std::string result_line(const StressSummary& summary, bool interrupted);
