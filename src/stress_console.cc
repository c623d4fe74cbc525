/*
 * Turns results and totals into console text. While races go on, report_result counts each result,
 * prints failures on stdout and passes to report_tick, which redraws one progress line on stderr;
 * finish_progress must erase that line before the closing text is printed. The functions that
 * build the closing text only return strings, so a caller can send the same text elsewhere too.
 * ConsoleReporter has no lock, so calls that share one must not overlap.
 */
#include "stress_console.h"

#include <fmt/format.h>

#include "console.h"
#include "run_report.h"
#include "statistics.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRedrawEvery = std::chrono::milliseconds(200);

// Without a newline, find returns npos and substr takes the whole text.
std::string first_line(std::string_view text) { return std::string(text.substr(0, text.find('\n'))); }

std::string progress_text(const ConsoleReporter& console) {
  double seconds = std::chrono::duration<double>(Clock::now() - console.started).count();
  double rate = seconds > 0 ? static_cast<double>(console.done) / seconds : 0;
  std::string total = console.planned ? fmt::format("/{}", *console.planned) : "";
  std::string left;
  // A fixed end time wins over a run count. The time left is held at zero because runs still in
  // flight can finish after the end.
  if (console.ends) {
    left = fmt::format(", {:.0f} s left",
                       std::max(0.0, std::chrono::duration<double>(*console.ends - Clock::now()).count()));
  } else if (console.planned && rate > 0) {
    // With 50 of 200 runs done in 10 s the rate is 5.0 races/s, so 150 / 5 gives about 30 s left.
    // The subtraction is unsigned, so done must not exceed planned.
    left = fmt::format(", about {:.0f} s left", static_cast<double>(*console.planned - console.done) / rate);
  }
  return fmt::format("{}{} runs, {} failed, {:.1f} races/s{}", console.done, total, console.failed, rate, left);
}

void draw(ConsoleReporter& console) {
  console.last_drawn = Clock::now();
  console.line_shown = true;
  // The carriage return goes back to the first column and the escape sequence erases to the end of
  // the line, so a shorter text leaves no tail of a longer one.
  print_err("\r\x1b[K" + progress_text(console));
}

void clear(ConsoleReporter& console) {
  // With no line on the screen nothing is written, which keeps escape sequences out of a stderr
  // that is not a terminal.
  if (!console.line_shown) return;
  print_err("\r\x1b[K");
  console.line_shown = false;
}

std::string percent_interval(const RateInterval& interval) {
  // Widened, never narrowed, by the rounding.
  return fmt::format("{} to {}", percent_rounded_down(interval.lower, 2), percent_rounded_up(interval.upper, 2));
}

std::string bucket_label(const DelayBucket& bucket, std::chrono::milliseconds width) {
  if (!bucket) return "not reached";
  // The upper end is inclusive: a bucket starting at 20 with a width of 10 reads "20-29 ms", and
  // the next starts at 30.
  return fmt::format("{}-{} ms", bucket->count(), (*bucket + width).count() - 1);
}

}  // namespace

void report_result(ConsoleReporter& console, const RaceResult& result) {
  ++console.done;
  if (is_failure(result.verdict)) {
    ++console.failed;
    // Stdout and stderr may share a terminal, so the progress line goes first; otherwise the
    // failure would be printed onto its end.
    clear(console);
    print_out(fmt::format("{} {}: {}\n", run_name(result.run), class_name(result.verdict), first_line(result.message)));
    // Later failures get only their one line, so the memory held for reports stays bounded however
    // many runs fail.
    if (console.first_failures.size() < kShownFailures) console.first_failures.push_back(run_report(result));
  }
  report_tick(console);
}

void report_tick(ConsoleReporter& console) {
  if (console.progress && Clock::now() - console.last_drawn >= kRedrawEvery) draw(console);
}

void finish_progress(ConsoleReporter& console) { clear(console); }

std::string summary_text(const StressSummary& summary) {
  SummaryRates rates = summary_rates(summary);
  std::string text = fmt::format("\nstream_hook_race {}, racing {}\n", summary.program_version, summary.tool);
  std::string delay = summary.hook_delay_min == summary.hook_delay_max
                          ? fmt::format("{} ms", summary.hook_delay_min.count())
                          : fmt::format("{}..{} ms", summary.hook_delay_min.count(), summary.hook_delay_max.count());
  std::string shard = summary.shard_total > 1
                          ? fmt::format(", shard {} of {}", summary.shard_index, summary.shard_total)
                          : "";
  text += fmt::format("{} runs in {:.2f} s ({:.1f} races/s) on {} job{}, hook delay {}{}\n", rates.runs_done,
                      summary.total_seconds, rates.races_per_second, summary.jobs, summary.jobs == 1 ? "" : "s",
                      delay, shard);
  for (RaceClass race_class : kRaceClasses)
    text += fmt::format("  {:<12} {:>8}\n", class_name(race_class), summary.counts[race_class]);
  // Without a completed run there is nothing to divide by, so no rate is given. With runs but no
  // failures, an upper bound is shown instead of a bare zero, which would claim more than the runs
  // prove.
  if (rates.completed == 0) {
    text += "no run completed: no failure rate\n";
  } else if (rates.failed == 0) {
    text += fmt::format("failure rate below {} at 95% confidence (0 failures in {} runs)\n",
                        percent_rounded_up(zero_failure_bound(rates.completed), 2), rates.completed);
  } else {
    text += fmt::format("failure rate: {} (95% confidence interval {}), {} of {} runs\n",
                        percent_rounded_up(rates.failure_rate, 2), percent_interval(rates.failure_interval),
                        rates.failed, rates.completed);
    text += fmt::format("exactly-once violations: {} (95% confidence interval {}), {} of {} runs\n",
                        percent_rounded_up(rates.violation_rate, 2),
                        percent_interval(clopper_pearson(rates.violations, rates.completed)), rates.violations,
                        rates.completed);
  }
  // With a single delay there is no range to spread over buckets, so the table is left out. Its
  // rows follow the gap as measured, which can differ from the delay a run was given.
  if (summary.hook_delay_min != summary.hook_delay_max && !summary.delay_buckets.empty()) {
    auto width = delay_bucket_width(summary.hook_delay_min, summary.hook_delay_max);
    text += "\nmeasured gap from the send's exit to the hook check's start, by class:\n";
    text += fmt::format("  {:<14}", "gap");
    for (RaceClass race_class : kRaceClasses) text += fmt::format(" {:>11}", class_name(race_class));
    text += "\n";
    for (const auto& [bucket, counts] : summary.delay_buckets) {
      text += fmt::format("  {:<14}", bucket_label(bucket, width));
      // Cells follow the same class order as the heading loop above, which keeps each count under
      // its name.
      for (RaceClass race_class : kRaceClasses) text += fmt::format(" {:>11}", counts[race_class]);
      text += "\n";
    }
  }
  return text;
}

std::string failures_text(const ConsoleReporter& console) {
  if (console.first_failures.empty()) return "";
  std::size_t shown = console.first_failures.size();
  std::string text = shown == 1 ? std::string("\nthe first failure:\n\n")
                                : fmt::format("\nthe first {} failures:\n\n", shown);
  for (const std::string& report : console.first_failures) text += report + "\n";
  return text;
}

std::string result_line(const StressSummary& summary, bool interrupted) {
  SummaryRates rates = summary_rates(summary);
  // An interruption outranks failures: a stress cut short after 3 failures reads "interrupted",
  // and the 3 still show in the failed count.
  std::string_view outcome = interrupted ? "interrupted" : rates.failed > 0 ? "FAILED" : "ok";
  return fmt::format("\nresult: {}. {} passed; {} failed; {} interrupted; finished in {:.2f} s\n", outcome,
                     rates.completed - rates.failed, rates.failed, summary.counts[RaceClass::interrupted],
                     summary.total_seconds);
}
