// The console side of a stress: a line per failed run as it happens, a
// progress line on a terminal, and the summary at the end.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "model/race_result.h"
#include "report/reporter.h"
#include "report/summary_json.h"

/// How many failed runs get their full report at the end.
inline constexpr std::size_t kShownFailures = 5;

/// The most a failed run's line on the console holds, in bytes; its full
/// report is in the first failures, JUnit and the artifacts.
inline constexpr std::size_t kFailureLineLimit = 300;

/// The console as a reporter: the header, a line per failed run as it
/// happens, a progress line on stderr when `progress` (a terminal), and at
/// the end the summary, the first failures and the result line. A console
/// nobody reads is not an error: the report is lost, the exit status is not.
std::unique_ptr<Reporter> make_console_reporter(bool progress);

/// "run-0042 duplicated: <the message's first line>", cut to kFailureLineLimit bytes.
std::string failure_line(const RaceResult& result);

/// The counts, the failure rate with its interval or bound, and with a
/// range of hook delays the table of delays by class.
std::string summary_text(const StressSummary& summary);

/// "result: ok. 12 passed; 0 failed; 0 interrupted; finished in 7.10 s",
/// the time the stress's and its reproduction's together; a
/// pass that did not exercise the race says so: "result: ok, but the race
/// was not exercised. ...", which a test runner can match.
std::string result_line(const StressSummary& summary, bool interrupted);

/// "the race was not exercised: the hook check delivered first in 0 of 1000
/// runs ..." where the stress's runs (nearly) never let one path win; else empty.
std::string unexercised_race_text(const StressSummary& summary);

/// "kept 32 in flight: at 64 tool runs took 9.0x longer than with one in flight".
std::string kept_in_flight_text(unsigned kept, const GovernorFinding& because);

/// How a hunt ended: what it found or what its runs prove, and the
/// punctuality it kept. Empty for a plain stress.
std::string hunt_end_text(const StressSummary& summary, const StressOutcome& outcome);
