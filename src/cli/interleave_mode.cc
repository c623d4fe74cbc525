#include "cli/interleave_mode.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "model/interleave_order.h"
#include "model/trace_reading.h"
#include "model/verdict.h"
#include "platform/console.h"
#include "platform/file_trace_recorder.h"
#include "platform/held_file_calls.h"
#include "platform/interruption.h"
#include "platform/report_file.h"
#include "race/interleaved_race.h"
#include "race/runner.h"
#include "report/interleave_reports.h"

namespace {

constexpr std::string_view kOption = "--interleave";
constexpr unsigned kMostRuns = 1000;

struct InterleaveOptions {
  std::optional<InterleaveOrder> order;  ///< One order given; else every order.
  unsigned runs = 1;                     ///< Runs of each order.
  bool with_send = false;                ///< Every order with the send's rename among them.
  std::optional<std::filesystem::path> summary_json;
  std::optional<std::filesystem::path> junit;
  std::string error;
};

InterleaveOptions parse(const std::vector<std::string>& args) {
  InterleaveOptions options;
  for (std::size_t i = 0; i < args.size() && options.error.empty(); ++i) {
    const std::string& word = args[i];
    const bool has_value = i + 1 < args.size();
    if (word == kOption) {
      if (has_value && !args[i + 1].starts_with("-")) {
        std::string why;
        options.order = parse_order(args[++i], why);
        if (!options.order) options.error = fmt::format("{} {}: {}", kOption, args[i], why);
      }
    } else if (word == "--runs" && has_value) {
      const std::string& count = args[++i];
      unsigned value = 0;
      auto [end, failure] = std::from_chars(count.data(), count.data() + count.size(), value);
      if (failure != std::errc() || end != count.data() + count.size() || value == 0 || value > kMostRuns)
        options.error = fmt::format("--runs {}: give a whole number from 1 to {}", count, kMostRuns);
      options.runs = value;
    } else if (word == "--with-send") {
      options.with_send = true;
    } else if (word == "--summary-json" && has_value) {
      options.summary_json = args[++i];
    } else if (word == "--junit" && has_value) {
      options.junit = args[++i];
    } else {
      options.error = fmt::format(
          "{} takes only an order, --with-send, --runs N, --summary-json PATH and --junit PATH; '{}' is "
          "not for it",
          kOption, word);
    }
  }
  return options;
}

/// "deliver twice", as a count line says what the orders of a class do.
std::string_view class_doing(RaceClass race_class) {
  switch (race_class) {
    case RaceClass::duplicated: return "deliver twice";
    case RaceClass::lost: return "lose the message";
    case RaceClass::crosstalk: return "deliver another run's message";
    case RaceClass::error: return "end in an error";
    default: return "fail";
  }
}

std::vector<std::string> step_lines(const InterleavedRun& run) {
  std::vector<std::string> lines;
  for (const HappenedStep& step : run.steps)
    lines.push_back(fmt::format("{:<9} {}{}", step_text(step.step), step.made ? "" : "not made: ", step.what));
  for (const std::string& call : run.free_calls) lines.push_back(fmt::format("{:<9} {}", "free", call));
  return lines;
}

void print_run(std::size_t number, std::size_t orders, const InterleavedRun& run, const std::string& reading) {
  std::string text =
      fmt::format("order {:>2}/{} {}: {}\n", number, orders, order_text(run.order), class_name(run.result.verdict));
  for (const std::string& line : step_lines(run)) text += "    " + line + "\n";
  if (!reading.empty()) text += fmt::format("    reading: {}\n", reading);
  if (run.result.verdict == RaceClass::error) text += fmt::format("    error: {}\n", run.result.message);
  print_out(text);
}

/// The count lines and, where an order failed every time, the arguments of
/// the shortest command that fails every time.
InterleaveEnd summary(const std::vector<InterleaveOrderOutcome>& outcomes, unsigned runs, bool all_tried) {
  InterleaveEnd end;
  end.runs_per_order = runs;
  const std::size_t total = outcomes.size();
  const std::string orders_word = total == 1 ? "order" : "orders";
  std::vector<InterleaveOrder> tried;
  std::vector<bool> every_time;
  for (const InterleaveOrderOutcome& outcome : outcomes) {
    tried.push_back(outcome.order);
    every_time.push_back(outcome.failed_every_time());
  }
  if (std::none_of(outcomes.begin(), outcomes.end(), [](const auto& o) { return o.failed_once(); })) {
    end.summary.push_back(fmt::format("exactly once in every order of these operations ({} {})", total, orders_word));
    return end;
  }
  // A count line per class of failure, with the rule its orders follow where one fits.
  for (RaceClass race_class : kRaceClasses) {
    if (!is_failure(race_class)) continue;
    std::vector<bool> of_class;
    std::size_t count = 0;
    for (const InterleaveOrderOutcome& outcome : outcomes) {
      const bool has = std::find(outcome.classes.begin(), outcome.classes.end(), race_class) != outcome.classes.end();
      of_class.push_back(has);
      count += has ? 1 : 0;
    }
    if (count == 0) continue;
    std::string line = fmt::format("{} of {} {} {}", count, total, orders_word, class_doing(race_class));
    if (std::string rule = total > 1 ? failing_orders_rule(tried, of_class) : ""; !rule.empty()) line += ": " + rule;
    end.summary.push_back(std::move(line));
  }
  // A prefix is judged over every order only where every order was tried.
  std::optional<InterleaveOrder> shortest;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    if (!every_time[i]) continue;
    InterleaveOrder candidate = all_tried ? shortest_failing_prefix(tried, every_time, i) : tried[i];
    if (!shortest || candidate.size() < shortest->size()) shortest = std::move(candidate);
  }
  if (shortest) end.reproduce = fmt::format("{} {} --runs 1", kOption, order_text(*shortest));
  return end;
}

std::string console_end(const std::vector<InterleaveOrderOutcome>& outcomes, const InterleaveEnd& end,
                        std::string_view program) {
  std::string text;
  for (const std::string& line : end.summary) text += line + "\n";
  if (std::none_of(outcomes.begin(), outcomes.end(), [](const auto& o) { return o.failed_once(); })) return text;
  text += "failing orders:\n";
  for (const InterleaveOrderOutcome& outcome : outcomes)
    if (outcome.failed_once()) text += fmt::format("  {}\n", order_text(outcome.order));
  if (end.reproduce.empty()) return text + "no order failed in every one of its runs\n";
  return text + fmt::format("reproduce: {} {}\n  fails every time: each order that begins so failed in every run\n",
                            program, end.reproduce);
}

/// Writes one report; false, with its error printed, where it cannot.
bool write_one(std::string_view option, const std::filesystem::path& path, const std::string& text) {
  try {
    write_report(inspect_report_target(path), text, program_interruption());
    return true;
  } catch (const std::exception& error) {
    print_err(fmt::format("error: {} {}: {}\n", option, path.string(), error.what()));
    return false;
  }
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
  if (std::optional<std::string> refusal = file_call_holding_refusal()) {
    print_err(fmt::format("error: {} is not available here: {}\n", kOption, *refusal));
    return kExitFailed;
  }
  RaceSettings settings;
  settings.tool = std::string(tool);
  settings.file_recorder = enter_file_trace_namespace().available() ? FileRecorder::fanotify : FileRecorder::off;
  if (options.order && options.with_send) {
    print_err(
        fmt::format("error: {} takes an order or --with-send, not both: an order holds the send where it "
                    "names S:rename\n",
                    kOption));
    return kExitFailed;
  }
  const std::vector<InterleaveOrder> orders = options.order ? std::vector<InterleaveOrder>{whole_order(*options.order)}
                                              : options.with_send ? every_order_with_send()
                                                                  : every_order();
  const bool send_in_order = std::any_of(orders.begin(), orders.end(), holds_send);
  print_out(fmt::format(
      "interleave: {} order{} of the listener's (L) and the hook check's (H) list, open and rename of the "
      "message{}, {} run{} each\n",
      orders.size(), orders.size() == 1 ? "" : "s", send_in_order ? " and the send's (S) rename into place" : "",
      options.runs, options.runs == 1 ? "" : "s"));
  std::vector<InterleaveOrderOutcome> outcomes;
  std::uint64_t run_number = 0;
  for (std::size_t i = 0; i < orders.size(); ++i) {
    InterleaveOrderOutcome outcome;
    outcome.order = orders[i];
    for (unsigned r = 0; r < options.runs; ++r) {
      settings.run = run_number++;
      InterleavedRun run = interleaved_race(settings, orders[i], program_interruption());
      if (!is_counted(run.result.verdict) || interruption_signal() != 0) return kExitFailed;
      std::string reading;
      if (is_failure(run.result.verdict))
        if (std::optional<Explanation> why = explain(run.result)) reading = why->sentence;
      print_run(i + 1, orders.size(), run, reading);
      if (is_failure(run.result.verdict) && !outcome.failed_once()) {
        outcome.reading = reading;
        outcome.message = run.result.message;
      }
      outcome.classes.push_back(run.result.verdict);
      outcome.steps = step_lines(run);
      outcome.seconds += run.result.seconds;
    }
    outcomes.push_back(std::move(outcome));
  }
  const InterleaveEnd end = summary(outcomes, options.runs, !options.order);
  print_out(console_end(outcomes, end, program));
  bool reports_written = true;
  if (options.summary_json)
    reports_written =
        write_one("--summary-json", *options.summary_json, interleave_summary_json(outcomes, end)) && reports_written;
  if (options.junit)
    reports_written = write_one("--junit", *options.junit, interleave_junit(outcomes, end)) && reports_written;
  const bool any_failed = std::any_of(outcomes.begin(), outcomes.end(), [](const auto& o) { return o.failed_once(); });
  return any_failed || !reports_written ? kExitFailed : kExitPassed;
}
