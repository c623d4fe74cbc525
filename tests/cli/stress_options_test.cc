/*
 * Pins how command lines and environment variables become StressOptions, and the pure arithmetic
 * and report tables that a stress relies on. The larger tables hold one row per case: a row's
 * arguments go through parse(), which hands parse_stress_options a lookup over an in-memory map,
 * so the real environment plays no part. Accepted rows compare the whole options value, rejected
 * ones the exact error text. The tests after them call the delay, sharding, hunt and usage
 * functions directly, walk the report table against parser and help, and finish with the refusals
 * of --explain.
 */
#include "cli/stress_options.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/report_table.h"
#include "cli/stress_mode.h"
#include "stress/scheduler.h"

// What a failed comparison shows; the comparison itself is operator==.
void PrintTo(const StressOptions& o, std::ostream* os) {
  // An absent path prints as "-", as the other optional fields do here, so that a failure shows
  // the difference between unset and empty.
  auto path = [](const std::optional<std::filesystem::path>& p) { return p ? p->string() : std::string("-"); };
  std::string reports;
  for (const auto& [option, report] : o.reports) reports += " " + option + " " + report.string();
  *os << "{error '" << o.error << "', mode " << static_cast<int>(o.mode) << ", " << o.filters.size()
      << " filters, exact " << o.exact << ", list " << o.list << ", help " << o.help << ", runs "
      << (o.runs ? std::to_string(*o.runs) : "-") << ", duration "
      << (o.duration ? std::to_string(o.duration->count()) : "-") << ", jobs " << o.jobs << ", fail_fast "
      << o.fail_fast << ", max_fail " << (o.max_fail ? std::to_string(*o.max_fail) : "-") << ", reports"
      << (reports.empty() ? std::string(" -") : reports) << ", jobs_given " << o.jobs_given << ", reproduce_for "
      << o.reproduce_for.count() << ", baseline "
      << (o.baseline ? std::to_string(o.baseline->violations) + "/" + std::to_string(o.baseline->runs) : "-")
      << ", baseline_summary " << path(o.baseline_summary) << ", hook_delay " << o.hook_delay_min.count() << ".."
      << o.hook_delay_max.count() << ", shard " << o.shard_index << "/" << o.shard_total << ", status file "
      << path(o.shard_status_file) << ", " << o.merge_inputs.size() << " merge inputs, only_run "
      << (o.only_run ? std::to_string(*o.only_run) : "-") << ", explain " << static_cast<int>(o.explain) << "}";
}

namespace {

using namespace std::chrono_literals;
using Environment = std::map<std::string, std::string, std::less<>>;

// The returned lookup holds a reference to the map, not a copy, so it may be used only while the
// map lives. parse() meets this by building it inside the call that consumes it.
EnvironmentLookup lookup_in(const Environment& environment) {
  return [&environment](std::string_view name) -> std::optional<std::string> {
    // The map compares with std::less<>, so a string_view finds its key without a temporary
    // std::string.
    auto found = environment.find(name);
    // Absent gives nullopt, while a variable set to "" comes back as an empty string. The parser
    // is what must treat the two alike, which the row empty_counts_as_unset relies on.
    if (found == environment.end()) return std::nullopt;
    return found->second;
  };
}

// Leaving out the environment means an empty one, so that shard or XML variables set by the test
// runner cannot change a result.
StressOptions parse(const std::vector<std::string>& args, const Environment& environment = {}) {
  return parse_stress_options(args, lookup_in(environment));
}

// A stress with nothing but the defaults changed.
StressOptions stress() {
  // Starts from the struct's own defaults and sets what asking for a stress changes: the mode, and
  // a run count of 1. Cases then write down only what their arguments add.
  StressOptions options;
  options.mode = RunMode::stress;
  options.runs = 1;
  return options;
}

/// A stress that runs for `duration` instead of a number of runs.
StressOptions lasting(std::chrono::milliseconds duration) {
  StressOptions options = stress();
  // stress() has set runs to 1, and a stress bounded by time must have no run count: the two
  // limits exclude each other, as the row runs_and_duration shows.
  options.runs.reset();
  options.duration = duration;
  return options;
}

// One accepted command line and the options it must give.
struct ParseCase {
  // Becomes part of the test's name, so it has to be unique within its table and hold only
  // letters, digits and underscores, as GoogleTest requires.
  const char* name;
  std::vector<std::string> args;
  // A function rather than a value, so that a row can build its expectation in several statements
  // and does so when its test runs.
  std::function<StressOptions()> expected;
};

// GoogleTest finds this by argument-dependent lookup when it describes a parameter. Without it the
// struct would be shown as raw bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseArguments : public testing::TestWithParam<ParseCase> {};

// Comparing the whole struct also catches a field that an option changes by accident, since a
// row's expectation leaves the unmentioned fields at their defaults.
TEST_P(ParseArguments, GivesEveryField) { EXPECT_EQ(parse(GetParam().args), GetParam().expected()); }

// Expectations start from StressOptions{} where the arguments leave a plain single run, --only-run
// or --merge, and from stress() or lasting() where an option asks for a stress. The four duration
// rows go through lasting(): 1500ms, 10m and 2h cover the remaining units beside the 90s of
// separate_values, and 640511h is the largest number of hours accepted, the limit that the error
// texts quote.
INSTANTIATE_TEST_SUITE_P(
    StressOptions, ParseArguments,
    testing::Values(ParseCase{"nothing", {}, [] { return StressOptions{}; }},
                    ParseCase{"single_with_filters",
                              {"--exact", "stream", "--list", "hook"},
                              [] {
                                StressOptions o;
                                // Neither flag asks for a stress, so the mode stays at its
                                // default. The free arguments are gathered in order although an
                                // option stands between them.
                                o.exact = o.list = true;
                                o.filters = {"stream", "hook"};
                                return o;
                              }},
                    ParseCase{"help_alone",
                              {"--help"},
                              [] {
                                StressOptions o;
                                o.help = true;
                                return o;
                              }},
                    ParseCase{"short_help",
                              {"-h", "stream"},
                              [] {
                                // The parse goes on after -h: the filter behind it is still
                                // recorded.
                                StressOptions o;
                                o.help = true;
                                o.filters = {"stream"};
                                return o;
                              }},
                    ParseCase{"double_dash_ends_options",
                              {"--", "--runs", "-x", "name"},
                              [] {
                                StressOptions o;
                                // After "--" even a known option is a plain filter. Had --runs
                                // been read as an option, "-x" would have been refused as its
                                // value.
                                o.filters = {"--runs", "-x", "name"};
                                return o;
                              }},
                    ParseCase{"one_run_is_still_a_stress",
                              {"--runs", "1"},
                              [] {
                                StressOptions o = stress();
                                // Equal to what stress() already holds. The point of the row is
                                // the mode: one run asked for by --runs differs from the single
                                // run that no options give.
                                o.runs = 1;
                                return o;
                              }},
                    ParseCase{"jobs_alone_asks_for_the_default_runs",
                              {"-j", "3"},
                              [] {
                                StressOptions o = stress();
                                o.jobs = 3;
                                // Kept beside the number because the number alone cannot tell a
                                // job count that was asked for from one left at its default.
                                o.jobs_given = true;
                                return o;
                              }},
                    ParseCase{"attached_short_jobs",
                              {"-j8"},
                              [] {
                                StressOptions o = stress();
                                // The value may be glued to the short option, "-j8", and means the
                                // same as "-j 8".
                                o.jobs = 8;
                                o.jobs_given = true;
                                return o;
                              }},
                    ParseCase{"equals_forms",
                              {"--runs=7", "--jobs=2", "--max-fail=3", "--junit=out/r.xml", "--summary-json=s.json",
                               "--record=runs.jsonl", "--artifacts=art", "--hook-delay=0..100"},
                              [] {
                                StressOptions o = stress();
                                o.runs = 7;
                                o.jobs = 2;
                                o.jobs_given = true;
                                o.max_fail = 3;
                                // Reports are keyed by the option's full spelling, dashes
                                // included, which is also the key that report_path takes.
                                o.reports = {{"--junit", "out/r.xml"},
                                             {"--summary-json", "s.json"},
                                             {"--record", "runs.jsonl"},
                                             {"--artifacts", "art"}};
                                o.hook_delay_min = 0ms;
                                o.hook_delay_max = 100ms;
                                // Set whenever the option appears, even when the delays given
                                // might equal the defaults. The plain --hunt row has a delay range
                                // with this flag unset, because there the range was not typed.
                                o.hook_delay_given = true;
                                return o;
                              }},
                    ParseCase{"separate_values",
                              {"--duration", "90s", "--fail-fast", "--hook-delay", "20", "--total-shards", "4",
                               "--shard-index", "3", "stream"},
                              [] {
                                StressOptions o = lasting(90s);
                                o.fail_fast = true;
                                // --fail-fast also fills in a limit of one failure, so the flag
                                // and the limit are both expected.
                                o.max_fail = 1;
                                // A single value is a range whose two ends are equal: "20" gives
                                // 20..20 ms.
                                o.hook_delay_min = o.hook_delay_max = 20ms;
                                o.hook_delay_given = true;
                                o.shard_total = 4;
                                // Shards count from 0, so 3 is the last index of 4. An index equal
                                // to the total is refused, as index_not_below_total shows.
                                o.shard_index = 3;
                                o.filters = {"stream"};
                                return o;
                              }},
                    ParseCase{"duration_units_ms", {"--duration=1500ms"}, [] { return lasting(1500ms); }},
                    ParseCase{"duration_units_m", {"--duration", "10m"}, [] { return lasting(10min); }},
                    ParseCase{"duration_units_h", {"--duration", "2h"}, [] { return lasting(2h); }},
                    ParseCase{"duration_at_its_limit", {"--duration", "640511h"}, [] { return lasting(640511h); }},
                    ParseCase{"reproduction_turned_off",
                              {"--reproduce-for", "0"},
                              [] {
                                StressOptions o = stress();
                                // Zero is the one value taken without a unit. "30" is refused in
                                // the table of errors for lacking one.
                                o.reproduce_for = 0ms;
                                return o;
                              }},
                    // Off, it cannot clash with a stop at the first failure.
                    ParseCase{"reproduction_turned_off_failing_fast",
                              {"--reproduce-for", "0", "--fail-fast"},
                              [] {
                                StressOptions o = stress();
                                o.reproduce_for = 0ms;
                                o.fail_fast = true;
                                // The limit that --fail-fast brings is there as usual. With any
                                // other time, --reproduce-for beside --fail-fast is an error.
                                o.max_fail = 1;
                                return o;
                              }},
                    ParseCase{"reproduction_for_a_minute",
                              {"--reproduce-for=1m"},
                              [] {
                                StressOptions o = stress();
                                o.reproduce_for = 1min;
                                return o;
                              }},
                    ParseCase{"baseline_counts",
                              {"--baseline", "54/600", "--perturb", "listener"},
                              [] {
                                StressOptions o = stress();
                                // Reads as violations, then runs: 54 in 600. Giving a baseline is
                                // enough to ask for a stress.
                                o.baseline = ViolationCount{54, 600};
                                // A baseline allows a single perturbation only: "all" beside it is
                                // refused, since the runs would then take different ones in turn.
                                o.perturbations = {Perturbation::listener};
                                return o;
                              }},
                    // Anything but digits and a slash names a file, even one that looks like counts.
                    ParseCase{"baseline_file",
                              {"--baseline", "runs/54.json"},
                              [] {
                                StressOptions o = stress();
                                // The path goes into its own field and the pair of counts stays
                                // unset, so the two forms of --baseline remain distinguishable
                                // after parsing.
                                o.baseline_summary = "runs/54.json";
                                return o;
                              }},
                    ParseCase{"jobs_at_their_limit",
                              {"--jobs", "2048"},
                              [] {
                                StressOptions o = stress();
                                // The limit itself is accepted. One more, 2049, is refused in the
                                // table of errors.
                                o.jobs = 2048;
                                o.jobs_given = true;
                                return o;
                              }},
                    ParseCase{"delay_range_may_be_one_point_and_reach_the_limits",
                              {"--hook-delay", "0..60000"},
                              [] {
                                StressOptions o = stress();
                                o.hook_delay_min = 0ms;
                                // Both limits belong to the range. 60001, and even 60000.001, one
                                // microsecond more, are refused.
                                o.hook_delay_max = 60000ms;
                                o.hook_delay_given = true;
                                return o;
                              }},
                    ParseCase{"delay_in_fractions_of_a_millisecond",
                              {"--hook-delay", "0.75..12.5ms"},
                              [] {
                                StressOptions o = stress();
                                // A number without a unit is in milliseconds: 0.75 ms is 750 us.
                                // The "ms" after the second number is optional and gives 12.5 ms,
                                // which is 12500 us; the fields must hold microseconds exactly.
                                o.hook_delay_min = 750us;
                                o.hook_delay_max = 12500us;
                                o.hook_delay_given = true;
                                return o;
                              }},
                    ParseCase{"delay_in_microseconds",
                              {"--hook-delay=750us..2ms"},
                              [] {
                                StressOptions o = stress();
                                // Each end has its own unit: the first is 750 us and the second 2
                                // ms, or 2000 us.
                                o.hook_delay_min = 750us;
                                o.hook_delay_max = 2ms;
                                o.hook_delay_given = true;
                                return o;
                              }},
                    ParseCase{"delay_at_its_limit_in_microseconds",
                              {"--hook-delay", "60000000us"},
                              [] {
                                StressOptions o = stress();
                                // 60000000 us is 60000 ms. The limit applies to the length of
                                // time, not to the number as typed, which would be far past 60000.
                                o.hook_delay_min = o.hook_delay_max = 60000ms;
                                o.hook_delay_given = true;
                                return o;
                              }},
                    ParseCase{"hunt_looks_over_two_pulses_with_every_perturbation",
                              {"--hunt"},
                              [] {
                                StressOptions o = stress();
                                o.runs.reset();  // until the first violation
                                o.hunt = true;
                                // The range a hunt uses when none was typed. hook_delay_given
                                // stays false, so later code can still tell this default from a
                                // range the user chose.
                                o.hook_delay_min = 0ms;
                                o.hook_delay_max = 20ms;
                                // A hunt without --perturb gets the same three choices as
                                // --perturb all does in a plain stress.
                                o.perturbations = {Perturbation::none, Perturbation::listener, Perturbation::hook};
                                return o;
                              }},
                    ParseCase{"hunt_keeps_what_it_is_given",
                              {"--hunt", "--runs", "500", "--seed", "18446744073709551615", "--hook-delay", "2..8",
                               "--perturb", "listener"},
                              [] {
                                StressOptions o = stress();
                                // Replaces the open end of a bare hunt: with --runs given, the
                                // count stands and the hunt is bounded.
                                o.runs = 500;
                                o.hunt = true;
                                // The largest 64-bit unsigned value, 2^64 - 1, so the parser must
                                // read the seed as unsigned and at full width.
                                o.seed = 18446744073709551615u;
                                o.hook_delay_min = 2ms;
                                o.hook_delay_max = 8ms;
                                o.hook_delay_given = true;
                                // The choice given replaces the hunt's default set; it is not
                                // added to it.
                                o.perturbations = {Perturbation::listener};
                                return o;
                              }},
                    ParseCase{"perturb_all_in_a_plain_stress",
                              {"--perturb", "all"},
                              [] {
                                StressOptions o = stress();
                                // "all" includes none, so some runs go unperturbed. Without --hunt
                                // the delay range and the single run keep their ordinary values.
                                o.perturbations = {Perturbation::none, Perturbation::listener, Perturbation::hook};
                                return o;
                              }},
                    ParseCase{"only_run_with_one_perturbation",
                              {"--only-run", "5", "--perturb", "hook"},
                              [] {
                                StressOptions o;
                                // Repeating one run is a mode of its own, so the expectation
                                // starts from the plain defaults and not from stress(). Shards are
                                // not read from the environment in this mode either.
                                o.mode = RunMode::only_run;
                                o.only_run = 5;
                                // One choice is required here: a repeated run cannot take several
                                // in turn, and "all" is refused.
                                o.perturbations = {Perturbation::hook};
                                return o;
                              }},
                    ParseCase{"explain_off_in_a_single_run",
                              {"--explain", "off"},
                              [] {
                                StressOptions o;
                                // --explain does not ask for a stress: the mode stays at its
                                // default and only the choice of recorder changes.
                                o.explain = ExplainWith::off;
                                return o;
                              }},
                    ParseCase{"explain_fanotify_in_a_stress",
                              {"--runs", "3", "--explain=fanotify"},
                              [] {
                                StressOptions o = stress();
                                o.runs = 3;
                                // Here --runs is what makes it a stress. --explain only adds its
                                // choice.
                                o.explain = ExplainWith::fanotify;
                                return o;
                              }},
                    ParseCase{"only_run_explained",
                              {"--only-run", "5", "--explain", "auto"},
                              [] {
                                StressOptions o;
                                o.mode = RunMode::only_run;
                                // The field explain is not set here, so the row also requires that
                                // an explicit "auto" equals the default.
                                o.only_run = 5;
                                return o;
                              }},
                    ParseCase{"later_value_wins",
                              {"--runs", "5", "--runs", "6"},
                              [] {
                                StressOptions o = stress();
                                // A repeated option replaces its earlier value without an error,
                                // so a script's defaults can be overridden by appending.
                                o.runs = 6;
                                return o;
                              }},
                    ParseCase{"value_may_look_like_an_option",
                              {"--junit", "--runs"},
                              [] {
                                StressOptions o = stress();
                                // The argument after an option that takes a value is consumed
                                // unread. "--runs" is therefore the report's path, and the run
                                // count stays at the 1 that any stress starts with.
                                o.reports = {{"--junit", "--runs"}};
                                return o;
                              }},
                    ParseCase{"merge_takes_every_free_argument",
                              {"--merge", "a.json", "--", "-b.json"},
                              [] {
                                StressOptions o;
                                o.mode = RunMode::merge;
                                // With --merge the free arguments are input files and not filters.
                                // "--" lets in a file whose name begins with a dash.
                                o.merge_inputs = {"a.json", "-b.json"};
                                return o;
                              }},
                    ParseCase{"html_asks_for_a_stress",
                              {"--html", "page.html"},
                              [] {
                                StressOptions o = stress();
                                // A report is reason enough for a stress, so the mode and the run
                                // count of 1 come from stress() with no --runs in sight.
                                o.reports = {{"--html", "page.html"}};
                                return o;
                              }},
                    ParseCase{"merge_with_a_page",
                              {"--merge", "a.json", "b.json", "--html", "page.html"},
                              [] {
                                StressOptions o;
                                o.mode = RunMode::merge;
                                // The inputs end at the next option, so --html keeps its own value
                                // out of the list. Whether a merge takes a report depends on that
                                // report's row in the table.
                                o.merge_inputs = {"a.json", "b.json"};
                                o.reports = {{"--html", "page.html"}};
                                return o;
                              }},
                    ParseCase{"only_run_with_delay",
                              {"--only-run", "42", "--hook-delay", "10..30"},
                              [] {
                                StressOptions o;
                                o.mode = RunMode::only_run;
                                o.only_run = 42;
                                // A single run may carry a delay range, because its number selects
                                // a step in it. By the rule tested in HookDelayForRun, run 42 is
                                // at step 42 mod 11 = 9, which in 10..30 ms is 28 ms.
                                o.hook_delay_min = 10ms;
                                o.hook_delay_max = 30ms;
                                o.hook_delay_given = true;
                                return o;
                              }},
                    ParseCase{"only_run_zero",
                              {"--only-run=0"},
                              [] {
                                StressOptions o;
                                o.mode = RunMode::only_run;
                                // Runs count from 0, so 0 is a real run number. The field is
                                // optional, which keeps run 0 apart from no run at all.
                                o.only_run = 0;
                                return o;
                              }}),
    [](const auto& info) { return std::string(info.param.name); });

// One refused command line and the message it must give.
struct ErrorCase {
  const char* name;
  std::vector<std::string> args;
  // The whole message, compared exactly. A bad value names the long option even if the short one
  // was typed ("-j-2" speaks of --jobs), while a missing value quotes the option as typed.
  const char* error;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class RejectArguments : public testing::TestWithParam<ErrorCase> {};

// Only the error is compared. What the other fields hold after a refused parse is left open, so no
// caller should read them.
TEST_P(RejectArguments, WithThisMessage) { EXPECT_EQ(parse(GetParam().args).error, GetParam().error); }

// Several rows guard the arithmetic. 2600000h is about 9.36e18 ns, past the 9.22e18 that a signed
// 64-bit count holds. 5124095576030432h in milliseconds, taken modulo 2^64, is 3584000, just under
// an hour, so a check made after multiplying would accept it. 4294967296 jobs is 2^32, which
// becomes 0 in 32 bits. The limits must therefore be tested before a value is multiplied or
// narrowed.
INSTANTIATE_TEST_SUITE_P(
    StressOptions, RejectArguments,
    testing::Values(
        ErrorCase{"unknown_short", {"-x"}, "unrecognized option '-x'"},
        ErrorCase{"lone_dash", {"-"}, "unrecognized option '-'"},
        ErrorCase{"unknown_long", {"stream", "--run=3"}, "unrecognized option '--run=3'"},
        ErrorCase{"short_form_of_a_long_option", {"-runs", "3"}, "unrecognized option '-runs'"},
        ErrorCase{"missing_value", {"--runs"}, "option '--runs' requires an argument"},
        ErrorCase{"missing_short_value", {"-j"}, "option '-j' requires an argument"},
        ErrorCase{"value_for_a_flag", {"--fail-fast=yes"}, "option '--fail-fast' doesn't allow an argument"},
        ErrorCase{"zero_runs", {"--runs", "0"}, "invalid value '0' for --runs: expected a whole number of at least 1"},
        ErrorCase{"reproduce_for_without_a_unit",
                  {"--reproduce-for", "30"},
                  "invalid value '30' for --reproduce-for: expected 0, or a whole number of at least 1 followed by "
                  "ms, s, m or h, at most 640511h"},
        ErrorCase{"baseline_more_violations_than_runs",
                  {"--baseline", "6/5"},
                  "invalid value '6/5' for --baseline: expected V/N, V violations in N runs (N at least 1, V at most "
                  "N), or a summary file"},
        ErrorCase{"baseline_without_runs",
                  {"--baseline", "0/0"},
                  "invalid value '0/0' for --baseline: expected V/N, V violations in N runs (N at least 1, V at most "
                  "N), or a summary file"},
        ErrorCase{"baseline_empty",
                  {"--baseline="},
                  "invalid value '' for --baseline: expected V/N, V violations in N runs, or a summary file"},
        ErrorCase{"baseline_with_a_hunt",
                  {"--hunt", "--baseline", "1/10"},
                  "--baseline compares a stress at fixed settings; a hunt steers its runs: give the settings the "
                  "reproduction printed instead of --hunt"},
        ErrorCase{"baseline_with_perturbations_in_turn",
                  {"--perturb", "all", "--baseline", "1/10"},
                  "--baseline takes --perturb none, listener or hook: one perturbation, as measured before"},
        ErrorCase{"negative_jobs", {"-j-2"}, "invalid value '-2' for --jobs: expected a whole number from 1 to 2048"},
        // Each would wrap in the type it lands in.
        ErrorCase{"jobs_past_unsigned",
                  {"-j", "4294967296"},
                  "invalid value '4294967296' for --jobs: expected a whole number from 1 to 2048"},
        ErrorCase{"jobs_past_the_limit",
                  {"--jobs=2049"},
                  "invalid value '2049' for --jobs: expected a whole number from 1 to 2048"},
        ErrorCase{"duration_past_the_clock",
                  {"--duration", "2600000h"},
                  "invalid value '2600000h' for --duration: expected a whole number of at least 1 followed by ms, s, "
                  "m or h, at most 640511h"},
        ErrorCase{"duration_product_wraps",
                  {"--duration", "5124095576030432h"},
                  "invalid value '5124095576030432h' for --duration: expected a whole number of at least 1 followed "
                  "by ms, s, m or h, at most 640511h"},
        ErrorCase{"signed_runs", {"--runs=+3"}, "invalid value '+3' for --runs: expected a whole number of at least 1"},
        ErrorCase{"runs_beyond_64_bits",
                  {"--runs", "18446744073709551616"},
                  "invalid value '18446744073709551616' for --runs: expected a whole number of at least 1"},
        ErrorCase{"zero_max_fail",
                  {"--max-fail=0"},
                  "invalid value '0' for --max-fail: expected a whole number of at least 1"},
        ErrorCase{"zero_shards",
                  {"--total-shards=0", "--shard-index=0"},
                  "invalid value '0' for --total-shards: expected a whole number of at least 1"},
        ErrorCase{"duration_without_unit",
                  {"--duration", "10"},
                  "invalid value '10' for --duration: expected a whole number of at least 1 followed by ms, s, m or h, "
                  "at most 640511h"},
        ErrorCase{"duration_unknown_unit",
                  {"--duration", "3d"},
                  "invalid value '3d' for --duration: expected a whole number of at least 1 followed by ms, s, m or h, "
                  "at most 640511h"},
        ErrorCase{"duration_zero",
                  {"--duration", "0s"},
                  "invalid value '0s' for --duration: expected a whole number of at least 1 followed by ms, s, m or h, "
                  "at most 640511h"},
        ErrorCase{"duration_fraction",
                  {"--duration", "1.5h"},
                  "invalid value '1.5h' for --duration: expected a whole number of at least 1 followed by ms, s, m or "
                  "h, at most 640511h"},
        ErrorCase{"delay_above_limit",
                  {"--hook-delay", "60001"},
                  "invalid value '60001' for --hook-delay: expected MS or MIN..MAX from 0 to 60000 ms, MIN <= MAX: "
                  "milliseconds with up to three decimals (12.5, 12.5ms) or whole microseconds (750us)"},
        ErrorCase{"delay_range_reversed",
                  {"--hook-delay", "200..100"},
                  "invalid value '200..100' for --hook-delay: expected MS or MIN..MAX from 0 to 60000 ms, MIN <= MAX: "
                  "milliseconds with up to three decimals (12.5, 12.5ms) or whole microseconds (750us)"},
        ErrorCase{"delay_range_open",
                  {"--hook-delay=10.."},
                  "invalid value '10..' for --hook-delay: expected MS or MIN..MAX from 0 to 60000 ms, MIN <= MAX: "
                  "milliseconds with up to three decimals (12.5, 12.5ms) or whole microseconds (750us)"},
        ErrorCase{"delay_with_four_decimals",
                  {"--hook-delay", "1.2345"},
                  "invalid value '1.2345' for --hook-delay: expected MS or MIN..MAX from 0 to 60000 ms, MIN <= MAX: "
                  "milliseconds with up to three decimals (12.5, 12.5ms) or whole microseconds (750us)"},
        ErrorCase{"delay_in_fractions_of_a_microsecond",
                  {"--hook-delay", "1.5us"},
                  "invalid value '1.5us' for --hook-delay: expected MS or MIN..MAX from 0 to 60000 ms, MIN <= MAX: "
                  "milliseconds with up to three decimals (12.5, 12.5ms) or whole microseconds (750us)"},
        ErrorCase{"delay_a_microsecond_past_the_limit",
                  {"--hook-delay", "60000.001"},
                  "invalid value '60000.001' for --hook-delay: expected MS or MIN..MAX from 0 to 60000 ms, MIN <= MAX: "
                  "milliseconds with up to three decimals (12.5, 12.5ms) or whole microseconds (750us)"},
        ErrorCase{"delay_without_digits_after_the_point",
                  {"--hook-delay", "5."},
                  "invalid value '5.' for --hook-delay: expected MS or MIN..MAX from 0 to 60000 ms, MIN <= MAX: "
                  "milliseconds with up to three decimals (12.5, 12.5ms) or whole microseconds (750us)"},
        ErrorCase{"delay_in_seconds",
                  {"--hook-delay", "1s"},
                  "invalid value '1s' for --hook-delay: expected MS or MIN..MAX from 0 to 60000 ms, MIN <= MAX: "
                  "milliseconds with up to three decimals (12.5, 12.5ms) or whole microseconds (750us)"},
        ErrorCase{
            "seed_without_hunt", {"--runs", "3", "--seed", "1"}, "--seed needs --hunt: only a hunt draws its delays"},
        ErrorCase{"seed_not_a_number",
                  {"--hunt", "--seed", "-1"},
                  "invalid value '-1' for --seed: expected a whole number from 0 to 18446744073709551615"},
        ErrorCase{"perturb_unknown",
                  {"--perturb", "both"},
                  "invalid value 'both' for --perturb: expected none, listener, hook or all"},
        ErrorCase{"only_run_with_every_perturbation",
                  {"--only-run", "1", "--perturb", "all"},
                  "--only-run takes --perturb none, listener or hook"},
        ErrorCase{"only_run_hunting", {"--only-run", "1", "--hunt"}, "--only-run cannot be combined with --hunt"},
        ErrorCase{"explain_unknown",
                  {"--explain", "strace"},
                  "invalid value 'strace' for --explain: expected auto, fanotify, ptrace or off"},
        ErrorCase{
            "explain_merged", {"--merge", "a.json", "--explain", "off"}, "--merge cannot be combined with --explain"},
        ErrorCase{
            "runs_and_duration", {"--runs", "3", "--duration", "1s"}, "--runs and --duration cannot be used together"},
        ErrorCase{"fail_fast_and_max_fail",
                  {"--max-fail", "2", "--fail-fast"},
                  "--fail-fast and --max-fail cannot be used together"},
        ErrorCase{"reproduce_for_and_fail_fast",
                  {"--reproduce-for", "5s", "--fail-fast"},
                  "--reproduce-for and --fail-fast cannot be used together: a stress that stops at failures does "
                  "not chase them"},
        ErrorCase{"reproduce_for_and_max_fail",
                  {"--max-fail", "3", "--reproduce-for=1m"},
                  "--reproduce-for and --max-fail cannot be used together: a stress that stops at failures does "
                  "not chase them"},
        ErrorCase{
            "total_without_index", {"--total-shards", "2"}, "--total-shards and --shard-index must be given together"},
        ErrorCase{
            "index_without_total", {"--shard-index", "0"}, "--total-shards and --shard-index must be given together"},
        ErrorCase{"index_not_below_total",
                  {"--total-shards", "3", "--shard-index", "3"},
                  "--shard-index 3 must be below --total-shards 3"},
        ErrorCase{"merge_without_files", {"--merge"}, "--merge needs at least one summary file"},
        ErrorCase{
            "merge_with_a_stress_option", {"--merge", "a.json", "-j", "2"}, "--merge cannot be combined with --jobs"},
        ErrorCase{"merge_with_list", {"--list", "--merge", "a.json"}, "--merge cannot be combined with --list"},
        ErrorCase{"merge_and_only_run",
                  {"--merge", "a.json", "--only-run", "1"},
                  "--merge and --only-run cannot be used together"},
        ErrorCase{
            "only_run_with_runs", {"--only-run", "1", "--runs", "5"}, "--only-run cannot be combined with --runs"},
        ErrorCase{"only_run_with_filter", {"--only-run", "1", "stream"}, "--only-run takes no filters, got 'stream'"},
        ErrorCase{
            "only_run_not_a_number", {"--only-run", "x"}, "invalid value 'x' for --only-run: expected a whole number"}),
    [](const auto& info) { return std::string(info.param.name); });

// One command line together with the variables around it, and the shard, files or error that must
// result.
struct EnvironmentCase {
  const char* name;
  std::vector<std::string> args;
  // Held by value, so each row owns the map that the lookup reads during its test.
  Environment environment;
  // A total of 1 with index 0 means no sharding. Rows that expect an error put 0 in both as
  // filler, which is not compared.
  std::uint64_t total;
  std::uint64_t index;
  // Comes from the environment in these rows. The path can be set even where flags decide the
  // shard, as in flags_win.
  std::optional<std::filesystem::path> status_file;
  // What report_path must give for --junit, whether it came from the flag or from XML_OUTPUT_FILE.
  std::optional<std::filesystem::path> junit;
  // Empty for a row that must parse. Otherwise the message names the variables, not the flags, so
  // the user knows where the bad value came from.
  const char* error;
};

void PrintTo(const EnvironmentCase& c, std::ostream* os) { *os << c.name; }

class ReadEnvironment : public testing::TestWithParam<EnvironmentCase> {};

// Covers the order of precedence: a flag, then the TEST_ variables, then the GTEST_ ones.
TEST_P(ReadEnvironment, FlagsThenTestThenGtest) {
  const EnvironmentCase& c = GetParam();
  const StressOptions options = parse(c.args, c.environment);
  // Fatal on a mismatch, because the comparisons below mean nothing when the parse ended
  // differently than expected.
  ASSERT_EQ(options.error, c.error);
  // A row that expects an error is done here: the remaining fields hold no promised values after
  // one.
  if (!options.error.empty()) return;
  EXPECT_EQ(options.shard_total, c.total);
  EXPECT_EQ(options.shard_index, c.index);
  EXPECT_EQ(options.shard_status_file, c.status_file);
  EXPECT_EQ(report_path(options, "--junit"), c.junit);
}

// The sources disagree on purpose: shard 1 of 4 against shard 2 of 3, "/t" against "/g". A result
// therefore shows which source was used, and a mixture such as 2 of 4 would show too.
const Environment kEverySetting{{"TEST_TOTAL_SHARDS", "4"},       {"TEST_SHARD_INDEX", "1"},
                                {"GTEST_TOTAL_SHARDS", "3"},      {"GTEST_SHARD_INDEX", "2"},
                                {"TEST_SHARD_STATUS_FILE", "/t"}, {"GTEST_SHARD_STATUS_FILE", "/g"},
                                {"XML_OUTPUT_FILE", "/x.xml"}};

// Variables matter only to a stress, so the first two rows see shard 0 of 1 and no files despite a
// full environment. The total and the index are taken as a pair from one source: a TEST_ pair with
// one half missing is an error, even with a complete GTEST_ pair beside it, because mixing them
// could run the wrong share. If both TEST_ values are empty they count as unset, and the GTEST_
// pair is used.
INSTANTIATE_TEST_SUITE_P(
    StressOptions, ReadEnvironment,
    testing::Values(
        EnvironmentCase{"single_mode_ignores_it", {"stream"}, kEverySetting, 1, 0, std::nullopt, std::nullopt, ""},
        EnvironmentCase{
            "only_run_ignores_it", {"--only-run", "3"}, kEverySetting, 1, 0, std::nullopt, std::nullopt, ""},
        EnvironmentCase{"test_variables_first", {"--runs", "9"}, kEverySetting, 4, 1, "/t", "/x.xml", ""},
        EnvironmentCase{"flags_win",
                        {"--total-shards", "2", "--shard-index", "0", "--junit", "mine.xml"},
                        kEverySetting,
                        2,
                        0,
                        "/t",
                        "mine.xml",
                        ""},
        EnvironmentCase{"gtest_variables_next",
                        {"-j2"},
                        {{"GTEST_TOTAL_SHARDS", "3"}, {"GTEST_SHARD_INDEX", "2"}, {"GTEST_SHARD_STATUS_FILE", "/g"}},
                        3,
                        2,
                        "/g",
                        std::nullopt,
                        ""},
        EnvironmentCase{"empty_counts_as_unset",
                        {"-j2"},
                        {{"TEST_TOTAL_SHARDS", ""},
                         {"TEST_SHARD_INDEX", ""},
                         {"GTEST_TOTAL_SHARDS", "2"},
                         {"GTEST_SHARD_INDEX", "1"},
                         {"TEST_SHARD_STATUS_FILE", ""},
                         {"XML_OUTPUT_FILE", ""}},
                        2,
                        1,
                        std::nullopt,
                        std::nullopt,
                        ""},
        EnvironmentCase{"nothing_set", {"-j2"}, {}, 1, 0, std::nullopt, std::nullopt, ""},
        EnvironmentCase{"half_a_test_pair_is_not_completed_by_gtest",
                        {"-j2"},
                        {{"TEST_TOTAL_SHARDS", "4"}, {"GTEST_TOTAL_SHARDS", "3"}, {"GTEST_SHARD_INDEX", "2"}},
                        0,
                        0,
                        std::nullopt,
                        std::nullopt,
                        "TEST_TOTAL_SHARDS is set but TEST_SHARD_INDEX is not"},
        EnvironmentCase{"index_without_total",
                        {"-j2"},
                        {{"GTEST_SHARD_INDEX", "0"}},
                        0,
                        0,
                        std::nullopt,
                        std::nullopt,
                        "GTEST_SHARD_INDEX is set but GTEST_TOTAL_SHARDS is not"},
        EnvironmentCase{"index_not_below_total",
                        {"-j2"},
                        {{"TEST_TOTAL_SHARDS", "2"}, {"TEST_SHARD_INDEX", "2"}},
                        0,
                        0,
                        std::nullopt,
                        std::nullopt,
                        "TEST_SHARD_INDEX 2 must be below TEST_TOTAL_SHARDS 2"},
        EnvironmentCase{"total_not_a_number",
                        {"-j2"},
                        {{"TEST_TOTAL_SHARDS", "two"}, {"TEST_SHARD_INDEX", "0"}},
                        0,
                        0,
                        std::nullopt,
                        std::nullopt,
                        "invalid TEST_TOTAL_SHARDS 'two': expected a whole number of at least 1"},
        EnvironmentCase{"index_not_a_number",
                        {"-j2"},
                        {{"TEST_TOTAL_SHARDS", "2"}, {"TEST_SHARD_INDEX", "-1"}},
                        0,
                        0,
                        std::nullopt,
                        std::nullopt,
                        "invalid TEST_SHARD_INDEX '-1': expected a whole number"}),
    [](const auto& info) { return std::string(info.param.name); });

// The delay depends on the run number alone, so a run can be repeated later with the same delay.
// Runs go through eleven evenly spaced points, both ends included, and then start again: step =
// run mod 11, delay = min + (max - min) * step / 10.
TEST(HookDelayForRun, CoversTheRangeInElevenSteps) {
  struct Case {
    std::uint64_t run;
    std::chrono::microseconds min, max, expected;
  };
  // Run 25 of 0..100 ms is at step 25 mod 11 = 3, so 30 ms; run 11 is back at 0. In 10..20 ms, run
  // 5 gives 10 + 10 * 5 / 10 = 15 ms. Equal ends give the same delay for any run. The last row
  // takes the largest run number, 2^64 - 1, whose remainder by 11 is 4, hence 40 ms: the remainder
  // has to be taken in unsigned 64-bit arithmetic.
  const Case cases[] = {
      {0, 50ms, 50ms, 50ms},
      {7, 50ms, 50ms, 50ms},
      {0, 0ms, 100ms, 0ms},
      {1, 0ms, 100ms, 10ms},
      {10, 0ms, 100ms, 100ms},
      {11, 0ms, 100ms, 0ms},
      {25, 0ms, 100ms, 30ms},
      {5, 10ms, 20ms, 15ms},
      // To the microsecond: 7 ms over ten steps is 0.7, 1.4, ..., 3.5 ms.
      {1, 0ms, 7ms, 700us},
      {5, 0ms, 7ms, 3500us},
      {10, 0ms, 7ms, 7ms},
      // 7 us over ten steps: 0.7, 1.4, 2.1, ..., 3.5 rounds up to 4.
      {1, 0us, 7us, 1us},
      {2, 0us, 7us, 1us},
      {5, 0us, 7us, 4us},
      {9, 0us, 7us, 6us},
      {10, 0us, 7us, 7us},
      {10, 0ms, 60000ms, 60000ms},
      {18446744073709551615u, 0ms, 100ms, 40ms},
  };
  // The message gives run and range in microseconds, since the loop would otherwise not say which
  // row failed.
  for (const Case& c : cases)
    EXPECT_EQ(hook_delay_for_run(c.run, c.min, c.max), c.expected)
        << "run " << c.run << " in " << c.min.count() << ".." << c.max.count();
}

// Shards run as separate processes that do not talk to each other, so the rule itself must split
// the runs: an overlap would count a run twice, a gap would lose one.
TEST(RunInShard, EachRunBelongsToExactlyOneShard) {
  for (std::uint64_t total : {1u, 2u, 3u, 7u}) {
    // Fifty runs go round the largest total here, 7, seven times, and one run more.
    for (std::uint64_t run = 0; run < 50; ++run) {
      int owners = 0;
      // Asks every shard of the total about the same run and counts those that claim it.
      for (std::uint64_t index = 0; index < total; ++index) owners += run_in_shard(run, total, index) ? 1 : 0;
      EXPECT_EQ(owners, 1) << "run " << run << " of " << total << " shards";
      // Fixes which shard owns the run, where the count alone would accept any fair split. Merged
      // results and the planned counts rely on this remainder.
      EXPECT_TRUE(run_in_shard(run, total, run % total));
    }
  }
  // 9 mod 4 is 1, so run 9 belongs to shard 1 of 4 and not to shard 0.
  EXPECT_TRUE(run_in_shard(9, 4, 1));
  EXPECT_FALSE(run_in_shard(9, 4, 0));
  // With a total of 0 no shard owns a run. The answer must come before the remainder is taken,
  // because dividing by zero is undefined.
  EXPECT_FALSE(run_in_shard(3, 0, 0));
}

TEST(UsageText, NamesTheProgramEveryOptionAndExitStatus) {
  const std::string text = usage_text("build/stream_hook_race");
  // rfind with position 0 can match only at the start, so this tests a prefix without searching
  // the rest. The program's name appears as it was passed, folder included.
  EXPECT_EQ(text.rfind("usage: build/stream_hook_race [--exact]", 0), 0u) << text;
  // The entries that begin with a line feed and two spaces match only at the start of an indented
  // line. This keeps the exit statuses 0, 101 and 128+S from being found in the middle of some
  // other number or sentence.
  for (const char* needle : {"--exact",
                             "--list",
                             "--help",
                             "FILTER",
                             "--runs N",
                             "--duration TIME",
                             "-j N",
                             "--jobs N",
                             "--fail-fast",
                             "--max-fail N",
                             "--junit PATH",
                             "$XML_OUTPUT_FILE",
                             "--summary-json PATH",
                             "--record PATH",
                             "--html PATH",
                             "--artifacts DIR",
                             "--hook-delay MS",
                             "--hook-delay MIN..MAX",
                             "--total-shards N",
                             "--shard-index I",
                             "TEST_TOTAL_SHARDS",
                             "GTEST_SHARD_INDEX",
                             "TEST_SHARD_STATUS_FILE",
                             "--merge SUMMARY.json...",
                             "--only-run R",
                             "\n  0 ",
                             "\n  101 ",
                             "\n  128+S ",
                             "--hunt",
                             "--seed N",
                             "--perturb WHICH",
                             "--reproduce-for TIME",
                             "--baseline V/N",
                             "--baseline SUMMARY.json",
                             "--explain auto|fanotify|ptrace|off",
                             "--explain HOW"})
    EXPECT_NE(text.find(needle), std::string::npos) << needle;
  // Walks the text line by line. It relies on a line feed at the very end: after the last one,
  // start equals text.size() and the loop stops.
  for (std::size_t start = 0, end; start < text.size(); start = end + 1) {
    end = text.find('\n', start);
    // The length leaves out the line feed, so a line may fill 80 columns exactly.
    EXPECT_LE(end - start, 80u) << text.substr(start, end - start);
  }
}

TEST(UsageText, NamesTheToolItRacesWhenItHasOne) {
  // The second argument is the path of the tool, shown on an indented line of its own.
  const std::string text = usage_text("stream_hook_race", "/opt/zarn/bin/zarn");
  EXPECT_NE(text.find("\nIt races the tool it was built against:\n  /opt/zarn/bin/zarn\n"), std::string::npos) << text;
  // Without a tool the whole paragraph must be gone, not just the path.
  EXPECT_EQ(usage_text("stream_hook_race").find("It races"), std::string::npos);
}

// --perturb's entry is made from the perturbation table and wrapped as the
// option list is.
TEST(UsageText, OffersEveryPerturbation) {
  // Matches the entry with its exact wrapping, from the line feed before it to the start of the
  // next option. A new perturbation, or a change to the column or width of the list, therefore
  // needs this text updated.
  EXPECT_NE(usage_text("stream_hook_race")
                .find("\n  --perturb WHICH        none, listener, hook or all: lower that side's\n"
                      "                         priority inside the race window, runs taking the\n"
                      "                         choices in turn (a hunt's default: all)\n  --reproduce-for TIME "),
            std::string::npos);
}

// The parser, --help and --merge read the report table: each row is an
// option that takes a path and asks for a stress, is listed in --help with
// its value, and is taken by --merge exactly when the row serves it.
TEST(ReportTable, EveryRowIsAnOptionOfTheParserTheHelpAndMerge) {
  const std::string text = usage_text("stream_hook_race");
  // An empty table would let the loop below pass without checking anything.
  ASSERT_FALSE(report_rows().empty());
  for (const ReportRow& row : report_rows()) {
    // An owned string, because the checks below join it with "=x" and with message texts.
    const std::string option(row.option);
    // Adds the option to any failure inside the loop, where the line alone would not tell the row.
    SCOPED_TRACE(option);
    const StressOptions stress = parse({option, "out/report"});
    EXPECT_EQ(stress.error, "");
    EXPECT_EQ(stress.mode, RunMode::stress);
    EXPECT_EQ(report_path(stress, option), std::filesystem::path("out/report"));
    // The "=" form must give the same single entry. Comparing the whole map also shows that no
    // other report was filled in.
    EXPECT_EQ(parse({option + "=x"}).reports,
              (std::map<std::string, std::filesystem::path, std::less<>>{{option, "x"}}));
    // As the last argument, the option has no value to take and must say so.
    EXPECT_EQ(parse({option}).error, "option '" + option + "' requires an argument");
    // The entry in the option list, at the start of an indented line.
    EXPECT_NE(text.find(fmt::format("\n  {} {}", row.option, row.value)), std::string::npos);
    // The same option again in the bracketed synopsis, so a new row has to reach both places in
    // the help.
    EXPECT_NE(text.find(fmt::format("[{} {}]", row.option, row.value)), std::string::npos);
    const StressOptions merge = parse({"--merge", "a.json", option, "x"});
    // The table decides, not the parser: changing serves_merge in a row changes which branch
    // applies and must change what --merge accepts.
    if (row.serves_merge) {
      EXPECT_EQ(merge.error, "");
      EXPECT_EQ(report_path(merge, option), std::filesystem::path("x"));
    } else {
      EXPECT_EQ(merge.error, "--merge cannot be combined with " + option);
    }
    // Holds for every row, whether or not it serves a merge: repeating a single run writes no
    // reports.
    EXPECT_EQ(parse({"--only-run", "1", option, "x"}).error, "--only-run cannot be combined with " + option);
  }
}

// A stress checks and builds its files before its folders, which are checked
// against every file, and a report that names failed ones after the others.
TEST(ReportTable, BuildOrderPutsFilesFirstAndFoldersLast) {
  // Pointers into the report table, not copies of its rows. The comparison by address at the end
  // of this test depends on that.
  const std::vector<const ReportRow*> order = report_rows_in_build_order();
  // Together with the count at the end this proves a permutation: the same number of rows, each
  // present once. It is fatal because the order means little if rows are missing.
  ASSERT_EQ(order.size(), report_rows().size());
  // 0 for an ordinary file, 1 for a file that names failed reports, 2 for a folder. The folder is
  // tested first, so a folder comes last whatever its other flag says. Rank 1 follows rank 0
  // because it can name only failures that have already happened.
  auto rank = [](const ReportRow* row) {
    return row->place == ReportPlace::folder ? 2 : row->names_failed_reports ? 1 : 0;
  };
  // Checking neighbours is enough to show the whole list sorted. Equal ranks are allowed, so the
  // order within one rank is left open. Counting from 1 also leaves an empty list without an
  // access.
  for (std::size_t i = 1; i < order.size(); ++i) EXPECT_LE(rank(order[i - 1]), rank(order[i])) << order[i]->option;
  // Counts by address, so a second row with equal contents would not stand in for a missing one.
  for (const ReportRow& row : report_rows()) EXPECT_EQ(std::count(order.begin(), order.end(), &row), 1) << row.option;
}

// A bare hunt's ceiling: 64 races per core, never past the most -j takes.
TEST(AutomaticHuntJobs, SixtyFourPerCoreUpToTheLimit) {
  struct Case {
    unsigned cores;
    std::uint64_t jobs;
  };
  // 31 cores give 31 * 64 = 1984, and 32 give exactly 2048. 4096 cores would give 262144 and are
  // held at 2048, the most that --jobs accepts. 0 cores counts as one, which matters because the
  // standard library may report 0 when it does not know the number.
  for (const Case& c : std::vector<Case>{{0, 64}, {1, 64}, {2, 128}, {16, 1024}, {31, 1984}, {32, 2048}, {4096, 2048}})
    EXPECT_EQ(automatic_hunt_jobs(c.cores), c.jobs) << c.cores << " cores";
}

// How many runs a shard makes: every run R < runs with R mod total == index,
// whatever the numbers, with nothing wrapping.
TEST(ShardArithmetic, PlannedRunsNeverWrap) {
  // The largest run count and total that the fields hold, 2^64 - 1, an odd number. Adding even 1
  // to it wraps to 0.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t runs, total, index, planned;
  };
  // Of 10 runs in 3 shards, shard 0 makes 0, 3, 6 and 9, the others three each. With 2 runs, shard
  // 2 has none. The usual rounding up, (runs + total - 1) / total, fails at the top: for kMax runs
  // in 2 shards the sum wraps to 0 and gives 0 runs, where shard 0 must make kMax / 2 + 1, one
  // more than shard 1 because kMax is odd.
  for (const Case& c : std::vector<Case>{{10, 1, 0, 10},
                                         {10, 3, 0, 4},
                                         {10, 3, 1, 3},
                                         {10, 3, 2, 3},
                                         {2, 3, 2, 0},
                                         {10, kMax, 1, 1},
                                         {10, kMax, 0, 1},
                                         {kMax, kMax, kMax - 1, 1},
                                         {kMax, 2, 0, kMax / 2 + 1},
                                         {kMax, 2, 1, kMax / 2}}) {
    // A new plan for each row, so nothing carries over. Only the run count and the shard are set;
    // the rest stays at its defaults.
    StressPlan plan;
    plan.runs = c.runs;
    plan.shard_total = c.total;
    plan.shard_index = c.index;
    EXPECT_EQ(planned_runs(plan), c.planned) << c.runs << " runs, shard " << c.index << " of " << c.total;
  }
}

}  // namespace

namespace {

/// The options of `args` as parsed.
StressOptions parsed(std::vector<std::string> args) { return parse_stress_options(args, nullptr); }

// What --explain settled on at the start, and the one line that refuses a
// recorder the program may not use (printed after "error: ").
TEST(ExplainRefusal, NamesTheRecorderAskedForAndWhyItCannotBeUsed) {
  // The choices are filled in by hand, so the test needs neither root nor a particular platform to
  // see each outcome.
  FileTraceChoice refused_ptrace;
  refused_ptrace.asked_ptrace = true;
  // Whether ptrace can be used, then the reason if it cannot. The reason must reach the user word
  // for word behind the option's name.
  refused_ptrace.ptrace = {false, "ptrace refused: Operation not permitted (Yama ptrace_scope 3)"};
  FileTraceChoice windows;
  windows.asked_ptrace = true;
  // Uses the program's own constant, while the expected text further down is spelled out, so a
  // change to the wording shows up here.
  windows.ptrace = {false, std::string(kPtraceNotOnThisPlatform)};
  FileTraceChoice traced;
  traced.asked_ptrace = true;
  // Usable, so there is no reason to give.
  traced.ptrace = {true, ""};
  FileTraceChoice no_root;
  // Here fanotify is what is lacking, and ptrace was not asked for.
  no_root.support = {FileTraceLack::needs_root, ""};
  EXPECT_EQ(explain_refusal(parsed({"--explain", "ptrace"}), refused_ptrace),
            "--explain ptrace: ptrace refused: Operation not permitted (Yama ptrace_scope 3)");
  // --runs makes this a stress, the mode in which the environment is consulted. parsed() passes no
  // lookup, so the parser must also manage without one.
  EXPECT_EQ(explain_refusal(parsed({"--runs", "3", "--explain", "ptrace"}), windows),
            "--explain ptrace: not available on Windows");
  // An empty string means no refusal, and the program may go on.
  EXPECT_EQ(explain_refusal(parsed({"--explain", "ptrace"}), traced), "");
  EXPECT_EQ(traced.recorder(), FileRecorder::ptrace);
  // Asked for but refused leaves recording off. There is no silent move to another recorder, which
  // is why the refusal has to be reported.
  EXPECT_EQ(refused_ptrace.recorder(), FileRecorder::off);
  // The same lack of root is an error when fanotify was named, but not under auto, which is
  // checked next: only an explicit request may stop the program.
  EXPECT_EQ(explain_refusal(parsed({"--explain", "fanotify"}), no_root), "--explain fanotify: needs root");
  // auto never picks ptrace: without root it races untraced.
  EXPECT_EQ(explain_refusal(parsed({}), no_root), "");
  EXPECT_EQ(no_root.recorder(), FileRecorder::off);
}

}  // namespace
