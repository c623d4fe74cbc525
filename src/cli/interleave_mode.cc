#include "cli/interleave_mode.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "model/interleave_order.h"
#include "model/trace_reading.h"
#include "model/verdict.h"
#include "platform/console.h"
#include "platform/file_trace_recorder.h"
#include "platform/held_file_calls.h"
#include "platform/interruption.h"
#include "race/interleaved_race.h"
#include "race/runner.h"

namespace {

constexpr std::string_view kOption = "--interleave";
constexpr unsigned kMostRuns = 1000;

struct InterleaveOptions {
  std::optional<InterleaveOrder> order;  ///< One order given; else every order.
  unsigned runs = 1;                     ///< Runs of each order.
  std::string error;
};

InterleaveOptions parse(const std::vector<std::string>& args) {
  InterleaveOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == kOption) {
      if (i + 1 < args.size() && !args[i + 1].starts_with("-")) {
        std::string why;
        options.order = parse_order(args[++i], why);
        if (!options.order) options.error = fmt::format("{} {}: {}", kOption, args[i], why);
      }
    } else if (word == "--runs" && i + 1 < args.size()) {
      const std::string& count = args[++i];
      unsigned value = 0;
      auto [end, failure] = std::from_chars(count.data(), count.data() + count.size(), value);
      if (failure != std::errc() || end != count.data() + count.size() || value == 0 || value > kMostRuns)
        options.error = fmt::format("--runs {}: give a whole number from 1 to {}", count, kMostRuns);
      options.runs = value;
    } else {
      options.error = fmt::format("{} takes only an order and --runs N; '{}' is not for it", kOption, word);
    }
    if (!options.error.empty()) break;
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

/// What one order's runs came to.
struct OrderOutcome {
  InterleaveOrder order;
  std::vector<RaceClass> classes;
  bool failed_once = false;
  bool failed_every_time = true;
};

void print_run(std::size_t number, std::size_t orders, const InterleavedRun& run) {
  std::string text =
      fmt::format("order {:>2}/{} {}: {}\n", number, orders, order_text(run.order), class_name(run.result.verdict));
  for (const HappenedStep& step : run.steps)
    text += fmt::format("    {:<9} {}{}\n", step_text(step.step), step.made ? "" : "not made: ", step.what);
  for (const std::string& call : run.free_calls) text += fmt::format("    free      {}\n", call);
  if (is_failure(run.result.verdict)) {
    if (std::optional<Explanation> why = explain(run.result)) text += fmt::format("    reading: {}\n", why->sentence);
    if (run.result.verdict == RaceClass::error) text += fmt::format("    error: {}\n", run.result.message);
  }
  print_out(text);
}

std::string summary(const std::vector<OrderOutcome>& outcomes, std::string_view program) {
  const std::size_t total = outcomes.size();
  const std::string orders_word = total == 1 ? "order" : "orders";
  std::vector<InterleaveOrder> tried;
  std::vector<bool> failed_every_time;
  for (const OrderOutcome& outcome : outcomes) {
    tried.push_back(outcome.order);
    failed_every_time.push_back(outcome.failed_once && outcome.failed_every_time);
  }
  if (std::none_of(outcomes.begin(), outcomes.end(), [](const OrderOutcome& o) { return o.failed_once; }))
    return fmt::format("exactly once in every order of these operations ({} {})\n", total, orders_word);
  std::string text;
  // A count line per class of failure, with the rule its orders follow where one fits.
  for (RaceClass race_class : kRaceClasses) {
    if (!is_failure(race_class)) continue;
    std::vector<bool> of_class;
    std::size_t count = 0;
    for (const OrderOutcome& outcome : outcomes) {
      const bool has = std::find(outcome.classes.begin(), outcome.classes.end(), race_class) != outcome.classes.end();
      of_class.push_back(has);
      count += has ? 1 : 0;
    }
    if (count == 0) continue;
    text += fmt::format("{} of {} {} {}", count, total, orders_word, class_doing(race_class));
    if (std::string rule = total > 1 ? failing_orders_rule(tried, of_class) : ""; !rule.empty()) text += ": " + rule;
    text += "\n";
  }
  text += "failing orders:\n";
  std::optional<std::size_t> first_every_time;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    if (!outcomes[i].failed_once) continue;
    text += fmt::format("  {}\n", order_text(outcomes[i].order));
    if (failed_every_time[i] && !first_every_time) first_every_time = i;
  }
  if (first_every_time) {
    // The shortest command over every order that fails: each order beginning so failed.
    std::size_t chosen = *first_every_time;
    InterleaveOrder shortest = shortest_failing_prefix(tried, failed_every_time, chosen);
    // A prefix is judged over every order only where every order was tried.
    if (tried.size() < every_order().size()) shortest = tried[chosen];
    for (std::size_t i = 0; tried.size() == every_order().size() && i < outcomes.size(); ++i) {
      if (!failed_every_time[i]) continue;
      InterleaveOrder prefix = shortest_failing_prefix(tried, failed_every_time, i);
      if (prefix.size() < shortest.size()) shortest = prefix;
    }
    text += fmt::format("reproduce: {} {} {} --runs 1\n", program, kOption, order_text(shortest));
    text += "  fails every time: each order that begins so failed in every run\n";
  } else {
    text += "no order failed in every one of its runs\n";
  }
  return text;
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
  settings.record_file_trace = enter_file_trace_namespace().available();
  const std::vector<InterleaveOrder> orders =
      options.order ? std::vector<InterleaveOrder>{whole_order(*options.order)} : every_order();
  print_out(
      fmt::format("interleave: {} order{} of the listener's (L) and the hook check's (H) list, open and rename "
                  "of the message, {} run{} each\n",
                  orders.size(), orders.size() == 1 ? "" : "s", options.runs, options.runs == 1 ? "" : "s"));
  std::vector<OrderOutcome> outcomes;
  std::uint64_t run_number = 0;
  for (std::size_t i = 0; i < orders.size(); ++i) {
    OrderOutcome outcome{orders[i], {}, false, true};
    for (unsigned r = 0; r < options.runs; ++r) {
      settings.run = run_number++;
      InterleavedRun run = interleaved_race(settings, orders[i], program_interruption());
      if (!is_counted(run.result.verdict) || interruption_signal() != 0) return kExitFailed;
      print_run(i + 1, orders.size(), run);
      const bool failed = is_failure(run.result.verdict);
      outcome.classes.push_back(run.result.verdict);
      outcome.failed_once = outcome.failed_once || failed;
      outcome.failed_every_time = outcome.failed_every_time && failed;
    }
    outcomes.push_back(std::move(outcome));
  }
  print_out(summary(outcomes, program));
  const bool any_failed =
      std::any_of(outcomes.begin(), outcomes.end(), [](const OrderOutcome& o) { return o.failed_once; });
  return any_failed ? kExitFailed : kExitPassed;
}
