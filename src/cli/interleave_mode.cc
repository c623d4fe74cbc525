/*
 * Runs the race once or more for each chosen order of file operations and reports which orders
 * fail. The words are parsed into options, then everything that can refuse the command is settled
 * before the first run: the option combination, the baseline, the report paths and whether file
 * calls can be held here. Each run's result is printed, added to its order's outcome and handed to
 * the reporters. When the loop is done, the outcomes are condensed into one end record, which the
 * console text and the reporters' finish both read. A refusal, or a run that does not count,
 * returns the failure status early.
 */
#include "cli/interleave_mode.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "cli/report_table.h"
#include "cli/report_targets.h"
#include "model/interleave_order.h"
#include "model/trace_reading.h"
#include "model/verdict.h"
#include "platform/console.h"
#include "platform/file_trace_recorder.h"
#include "platform/held_file_calls.h"
#include "platform/interruption.h"
#include "race/interleaved_race.h"
#include "race/runner.h"
#include "report/interleave_artifacts.h"
#include "report/interleave_console.h"
#include "report/interleave_reporter.h"
#include "report/interleave_reports.h"
#include "report/summary_json.h"

namespace {

constexpr std::string_view kOption = "--interleave";
constexpr unsigned kMostRuns = kMostRunsPerOrder;

// What the words asked for. The other fields may be used only while `error` is empty, since
// parsing stops at the first bad word and leaves the rest at their defaults.
struct InterleaveOptions {
  std::optional<InterleaveOrder> order;  ///< One order given; else every order.
  unsigned runs = 1;                     ///< Runs of each order.
  bool runs_given = false;               ///< --runs given: it overrides a baseline's.
  bool with_send = false;                ///< Every order with the send's rename among them.
  // The transparent comparison lets a string_view option be looked up without building a string.
  std::map<std::string, std::filesystem::path, std::less<>> reports;  ///< By the report table's option.
  std::optional<std::filesystem::path> baseline;  ///< An earlier run's summary, whose orders run again.
  std::string error;
};

/// "--junit PATH, --summary-json PATH, ... and --artifacts DIR": every report of the table.
std::string report_options_text() {
  std::string text;
  const auto rows = report_rows();
  // The first row gets no separator, the last gets " and ", the others a comma, so three rows read
  // "A PATH, B PATH and C DIR".
  for (std::size_t i = 0; i < rows.size(); ++i)
    text += fmt::format("{}{} {}", i == 0 ? "" : i + 1 == rows.size() ? " and " : ", ", rows[i].option, rows[i].value);
  return text;
}

// Walks the words once; an option that takes a value steps `i` past it. A word that is unknown, or
// that needs a value and stands last, falls through to the final branch and becomes the error.
InterleaveOptions parse(const std::vector<std::string>& args) {
  InterleaveOptions options;
  for (std::size_t i = 0; i < args.size() && options.error.empty(); ++i) {
    const std::string& word = args[i];
    const bool has_value = i + 1 < args.size();
    if (word == kOption) {
      // The order is optional, so the next word is taken as one only when it does not start with
      // "-": in "--interleave --runs 3" no order is given and --runs is read as an option.
      if (has_value && !args[i + 1].starts_with("-")) {
        std::string why;
        options.order = parse_order(args[++i], why);
        if (!options.order) options.error = fmt::format("{} {}: {}", kOption, args[i], why);
      }
    } else if (word == "--runs" && has_value) {
      const std::string& count = args[++i];
      unsigned value = 0;
      auto [end, failure] = std::from_chars(count.data(), count.data() + count.size(), value);
      // The whole word must be a number: "3x" parses as 3 but stops before its end, and an empty
      // word or "-1" fails outright. Zero is refused because an order with no run would show
      // nothing.
      if (failure != std::errc() || end != count.data() + count.size() || value == 0 || value > kMostRuns)
        options.error = fmt::format("--runs {}: give a whole number from 1 to {}", count, kMostRuns);
      options.runs = value;
      // Needed because `runs` defaults to 1: it tells an explicit "--runs 1", which overrides a
      // baseline's count, from no --runs at all.
      options.runs_given = true;
    } else if (word == "--with-send") {
      options.with_send = true;
    } else if (word == "--baseline" && has_value) {
      options.baseline = args[++i];
    } else if (const ReportRow* row = find_report_row(word); row && has_value) {
      // A report option given twice keeps its last path.
      options.reports[std::string(row->option)] = args[++i];
    } else {
      options.error = fmt::format(
          "{} takes only an order, --with-send, --runs N, {} and --baseline SUMMARY.json; '{}' "
          "is not for it",
          kOption, report_options_text(), word);
    }
  }
  return options;
}

/// The count lines and, where an order failed every time, the arguments of
/// the shortest command that fails every time.
InterleaveEnd summary(const std::vector<InterleaveOrderOutcome>& outcomes, unsigned runs, bool all_tried) {
  InterleaveEnd end;
  end.runs_per_order = runs;
  const std::size_t total = outcomes.size();
  const std::string orders_word = total == 1 ? "order" : "orders";
  // Both vectors run parallel to `outcomes`, so one index names the same order in all three.
  std::vector<InterleaveOrder> tried;
  std::vector<bool> every_time;
  for (const InterleaveOrderOutcome& outcome : outcomes) {
    tried.push_back(outcome.order);
    every_time.push_back(outcome.failed_every_time());
  }
  // With no failure there is nothing to reproduce, so `reproduce` stays empty.
  if (std::none_of(outcomes.begin(), outcomes.end(), [](const auto& o) { return o.failed_once(); })) {
    end.summary.push_back(every_order_passed_line(total));
    return end;
  }
  // A count line per class of failure, with the rule its orders follow where one fits.
  for (RaceClass race_class : kRaceClasses) {
    if (!is_failure(race_class)) continue;
    std::vector<bool> of_class;
    std::size_t count = 0;
    for (const InterleaveOrderOutcome& outcome : outcomes) {
      // An order may hold several classes from its different runs and is then counted in each
      // one's line, so the counts of the lines can add up to more than the orders that failed.
      const bool has = std::find(outcome.classes.begin(), outcome.classes.end(), race_class) != outcome.classes.end();
      of_class.push_back(has);
      count += has ? 1 : 0;
    }
    if (count == 0) continue;
    std::string line = fmt::format("{} of {} {} {}", count, total, orders_word, failure_words(race_class).does);
    // A rule describes what sets the failing orders apart from the others, so with a single order
    // none is looked for.
    if (std::string rule = total > 1 ? failing_orders_rule(tried, of_class) : ""; !rule.empty()) line += ": " + rule;
    end.summary.push_back(std::move(line));
  }
  // A prefix is judged over every order only where every order was tried.
  std::optional<InterleaveOrder> shortest;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    if (!every_time[i]) continue;
    // When only some orders were tried, a prefix could also cover an order nobody ran, so the
    // whole order stands as the candidate.
    InterleaveOrder candidate = all_tried ? shortest_failing_prefix(tried, every_time, i) : tried[i];
    // The strict comparison keeps the earliest of equally short candidates: lengths 3, 2 and 2
    // leave the second.
    if (!shortest || candidate.size() < shortest->size()) shortest = std::move(candidate);
  }
  // One run is enough here, because every candidate comes from an order that failed in each of its
  // runs. The program's name is left out and put in front by the console text.
  if (shortest) end.reproduce = fmt::format("{} {} --runs 1", kOption, order_text(*shortest));
  return end;
}

std::string console_end(const std::vector<InterleaveOrderOutcome>& outcomes, const InterleaveEnd& end,
                        std::string_view program) {
  std::string text;
  for (const std::string& line : end.summary) text += line + "\n";
  if (end.fix)
    for (const std::string& line : interleave_fix_text(*end.fix)) text += line + "\n";
  // Once nothing failed, the count line and any comparison with the baseline are the whole text;
  // the reproducing command below would have no order to name.
  if (std::none_of(outcomes.begin(), outcomes.end(), [](const auto& o) { return o.failed_once(); })) return text;
  // Against a baseline the orders still and newly failing are the failing orders.
  if (!end.fix) {
    text += "failing orders:\n";
    for (const InterleaveOrderOutcome& outcome : outcomes)
      if (outcome.failed_once()) text += fmt::format("  {}\n", order_text(outcome.order));
  }
  // Empty here means that each failing order also passed at least once, for example 2 failures in
  // 3 runs, so no command can promise the failure.
  if (end.reproduce.empty())
    text += "no order failed in every one of its runs\n";
  else
    text += fmt::format("reproduce: {} {}\n  fails every time: each order that begins so failed in every run\n",
                        program, end.reproduce);
  if (!end.after_fix.empty()) text += fmt::format("after a fix: {} {}\n", program, end.after_fix);
  return text;
}

/// The summary --baseline names, read and checked before any tool runs;
/// empty, with the refusal printed, where it cannot serve.
std::optional<InterleaveBaseline> read_baseline(const InterleaveOptions& options) {
  const auto refuse = [](const std::string& why) {
    print_err(fmt::format("error: {}\n", why));
    return std::nullopt;
  };
  // Called only when --baseline was given, as the path is dereferenced below. The baseline fixes
  // the list of orders, so a second way of choosing them is refused.
  if (options.order || options.with_send)
    return refuse(fmt::format("{} --baseline runs the orders its summary holds: give no order or --with-send beside it",
                              kOption));
  const std::string named = fmt::format("--baseline {}", options.baseline->string());
  InterleaveBaseline baseline;
  // Reading the file and making sense of its text can both throw; either way the user gets one
  // error line naming the baseline.
  try {
    baseline = interleave_baseline_from_text(read_summary_file(*options.baseline));
  } catch (const std::exception& error) {
    return refuse(fmt::format("{}: {}", named, error.what()));
  }
  return baseline;
}

/// The reports the options ask for, each path checked as a stress checks
/// its own, before any tool runs. Throws SetupError.
InterleaveReporters build_reporters(const InterleaveOptions& options, const InterleaveReportSetup& setup) {
  ReportTargets inputs;
  // Registered before the reports are checked, so that a report aimed at the baseline's own file
  // is refused instead of replacing it.
  if (options.baseline) inputs.keep_input("--baseline", *options.baseline);
  const std::vector<CheckedReport> asked = check_reports(
      [&](const ReportRow& row) -> std::optional<std::filesystem::path> {
        const auto found = options.reports.find(row.option);
        if (found == options.reports.end()) return std::nullopt;
        return found->second;
      },
      inputs);
  InterleaveReporters reporters;
  // The reporters are added in the order the checks return, which puts a report that names failed
  // ones after the other files.
  for (const CheckedReport& report : asked) {
    const std::string label = fmt::format("{} {}", report.row->option, report.path.string());
    try {
      reporters.add(label, report.row->make_interleave(report.target, setup));
    } catch (const std::exception& error) {
      // Rethrown with the option and path in front, since the reporter's own message need not say
      // which report it was.
      throw SetupError{fmt::format("{}: {}", label, error.what())};
    }
  }
  return reporters;
}

}  // namespace

bool asks_for_interleave(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), kOption) != args.end();
}

int run_interleave_command(const std::vector<std::string>& args, std::string_view tool, std::string_view program) {
  const InterleaveOptions options = parse(args);
  if (!options.error.empty()) {
    print_err(fmt::format("error: {}\n", options.error));
    return kExitFailed;
  }
  if (options.order && options.with_send) {
    print_err(
        fmt::format("error: {} takes an order or --with-send, not both: an order holds the send where it "
                    "names S:rename\n",
                    kOption));
    return kExitFailed;
  }
  std::optional<InterleaveBaseline> baseline;
  // The reason has already been printed by read_baseline, so only the status is left to return.
  if (options.baseline && !(baseline = read_baseline(options))) return kExitFailed;
  InterleaveReportSetup setup;
  setup.program = std::string(program);
  setup.tool = std::string(tool);
  // Must be filled in before the reporters are built, because a reporter's maker is handed this
  // setup.
  if (const auto artifacts = options.reports.find(kArtifactsOption); artifacts != options.reports.end())
    setup.artifacts = artifacts->second;
  InterleaveReporters reporters;
  try {
    reporters = build_reporters(options, setup);
  } catch (const std::exception& error) {
    print_err(fmt::format("error: {}\n", error.what()));
    return kExitFailed;
  }
  if (std::optional<std::string> refusal = file_call_holding_refusal()) {
    print_err(fmt::format("error: {} is not available here: {}\n", kOption, *refusal));
    return kExitFailed;
  }
  RaceSettings settings;
  settings.tool = std::string(tool);
  // File tracing is an extra: where it is unavailable the runs go on without it, unlike the
  // holding of file calls above, which the mode cannot do without.
  settings.file_recorder = enter_file_trace_namespace().available() ? FileRecorder::fanotify : FileRecorder::off;
  std::vector<InterleaveOrder> orders = options.order       ? std::vector<InterleaveOrder>{whole_order(*options.order)}
                                        : options.with_send ? every_order_with_send()
                                                            : every_order();
  // A baseline saved with 20 runs per order is repeated 20 times unless --runs says otherwise;
  // with "--runs 5" it is 5.
  unsigned runs = options.runs;
  if (baseline) {
    orders.clear();
    for (const InterleaveOrderOutcome& before : baseline->outcomes) orders.push_back(before.order);
    if (!options.runs_given) runs = baseline->runs_per_order;
  }
  // A prefix is judged over every order only where every order is tried.
  const bool all_tried = baseline ? orders == every_order() || orders == every_order_with_send() : !options.order;
  const bool send_in_order = std::any_of(orders.begin(), orders.end(), holds_send);
  print_out(fmt::format(
      "interleave: {} order{} of the listener's (L) and the hook check's (H) list, open and rename of the "
      "message{}, {} run{} each{}\n",
      orders.size(), orders.size() == 1 ? "" : "s", send_in_order ? " and the send's (S) rename into place" : "", runs,
      runs == 1 ? "" : "s", baseline ? fmt::format(", the orders of --baseline {}", options.baseline->string()) : ""));
  std::vector<InterleaveOrderOutcome> outcomes;
  // Counts on across orders, while the artifacts folder is named by order and run, both from 1:
  // with 3 runs each, the second order's first run has number 3 and the folder of order 2, run 1.
  std::uint64_t run_number = 0;
  for (std::size_t i = 0; i < orders.size(); ++i) {
    InterleaveOrderOutcome outcome;
    outcome.order = orders[i];
    for (unsigned r = 0; r < runs; ++r) {
      settings.run = run_number++;
      // A failed run keeps the tool's state in its artifacts folder, as a stress's does.
      if (setup.artifacts) settings.keep_tool_state = *setup.artifacts / interleave_run_folder_name(i + 1, r + 1);
      InterleavedRun raced = interleaved_race(settings, orders[i], program_interruption());
      // Checked before the result is used: a run that does not count, or a signal, drops the whole
      // command without a summary and without finishing the reporters. After a signal, main ends
      // the process by that same signal.
      if (!is_counted(raced.result.verdict) || interruption_signal() != 0) return kExitFailed;
      InterleaveRunOutcome run{.order = orders[i],
                               .order_number = i + 1,
                               .orders = orders.size(),
                               .run = r + 1,
                               .steps = std::move(raced.steps),
                               .free_calls = std::move(raced.free_calls),
                               .reading = {},
                               .result = std::move(raced.result)};
      // Reads `run.result`, as `raced.result` was moved from just above. The reading stays empty
      // for a run that passed or has no explanation.
      if (is_failure(run.result.verdict))
        if (std::optional<Explanation> why = explain(run.result)) run.reading = why->sentence;
      print_out(interleave_run_text(run));
      add_run_to_order(outcome, run);
      reporters.run(run);
    }
    outcomes.push_back(std::move(outcome));
  }
  InterleaveEnd end = summary(outcomes, runs, all_tried);
  const bool any_failed = std::any_of(outcomes.begin(), outcomes.end(), [](const auto& o) { return o.failed_once(); });
  if (baseline) {
    // Old and new outcomes are compared only after every run, and before the console text and the
    // reporters read `end`.
    end.fix = compare_interleavings(baseline->outcomes, outcomes);
    end.baseline = options.baseline->string();
  }
  // The follow-up command needs a saved summary to compare with, so it is offered only when an
  // order failed and --summary-json was given.
  if (const auto summary_json = options.reports.find("--summary-json");
      any_failed && summary_json != options.reports.end())
    end.after_fix = fmt::format("{} --baseline {}", kOption, summary_json->second.string());
  print_out(console_end(outcomes, end, program));
  // Finished before failed() is asked below, so a report that fails at the end still turns the
  // exit status into a failure, even when every order passed.
  reporters.finish(outcomes, end);
  // Against a baseline too: not fixed is an order failing now, and with
  // nothing to fix the run is judged on its own.
  return any_failed || reporters.failed() ? kExitFailed : kExitPassed;
}
