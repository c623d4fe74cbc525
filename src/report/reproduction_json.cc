/*
 * Turns a reproduction and a baseline comparison into the summary file's JSON and back. The
 * writers copy the values and add command lines made from the reproducer. The readers check type,
 * range and consistency member by member before storing anything, and throw through bad() at the
 * first thing wrong, naming it by its dotted path. Members that came later may be absent, the
 * others must be there, and the commands are not read back as text.
 */
#include "report/reproduction_json.h"

#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "model/race_settings.h"
#include "model/stress_plan.h"
#include "report/summary_json.h"

namespace {

using json = nlohmann::json;
using std::chrono::microseconds;

// Because it never returns, callers use a value straight after its check without an else.
// bad("baseline.p", "is missing") throws "bad summary: 'baseline.p' is missing".
[[noreturn]] void bad(std::string_view where, std::string_view what) {
  throw std::runtime_error(fmt::format("bad summary: '{}' {}", where, what));
}

microseconds delay_from(const json& value, std::string_view where) {
  // Held in microseconds, the unit that ms * 1000 is compared in below.
  const double limit = static_cast<double>(microseconds(kMaxHookDelay).count());
  if (!value.is_number()) bad(where, "must be a number of milliseconds");
  const double ms = value.get<double>();
  // NaN compares false with both bounds, so it needs the isfinite test. The range is checked
  // before llround, whose result is unspecified for a value too large for its type.
  if (!std::isfinite(ms) || ms < 0 || ms * 1000 > limit)
    bad(where, fmt::format("must be a number of milliseconds from 0 to {}", kMaxHookDelay.count()));
  // Rounded, not truncated: 3.217 * 1000 may land just under 3217 in floating point, and a cut
  // would then lose a microsecond on reading back.
  return microseconds(std::llround(ms * 1000));
}

// The result refers into `object` and lives only as long as it does. The object test comes first
// because find() on any other JSON type just finds nothing, which would be reported as a missing
// member.
const json& member(const json& object, std::string_view where, std::string_view name) {
  if (!object.is_object()) bad(where, "must be an object");
  auto found = object.find(name);
  if (found == object.end()) bad(fmt::format("{}.{}", where, name), "is missing");
  return *found;
}

std::uint64_t whole_number(const json& object, std::string_view where, std::string_view name) {
  const json& value = member(object, where, name);
  // The parser stores a number without a minus sign as unsigned; the second half also takes a
  // signed value that is not negative, as code may build one. A fraction is refused, and so is
  // 3.0, which is stored as a float.
  if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<std::int64_t>() >= 0))
    bad(fmt::format("{}.{}", where, name), "must be a whole number");
  return value.get<std::uint64_t>();
}

double number(const json& object, std::string_view where, std::string_view name) {
  const json& value = member(object, where, name);
  // The type test must stay first: get<double>() on a string would throw the library's own error,
  // without the path.
  if (!value.is_number() || !std::isfinite(value.get<double>()) || value.get<double>() < 0)
    bad(fmt::format("{}.{}", where, name), "must be a number of at least 0");
  return value.get<double>();
}

bool flag(const json& object, std::string_view where, std::string_view name) {
  const json& value = member(object, where, name);
  if (!value.is_boolean()) bad(fmt::format("{}.{}", where, name), "must be true or false");
  return value.get<bool>();
}

json count_json(const ViolationCount& count) { return {{"violations", count.violations}, {"runs", count.runs}}; }

ViolationCount count_from(const json& object, std::string_view where) {
  ViolationCount count{whole_number(object, where, "violations"), whole_number(object, where, "runs")};
  // Keeps each rate made from the pair at 1 or below. 0 of 0 passes.
  if (count.violations > count.runs) bad(where, "has more violations than runs");
  return count;
}

// Rounds and the reproducer start from this object and add their own members to it, so a cell's
// members lie flat beside theirs. That is why cell_from is handed the whole round or reproducer.
json cell_json(const ReproductionCell& cell) {
  return {{"hook_delay_ms", {{"min", delay_json(cell.delay_min)}, {"max", delay_json(cell.delay_max)}}},
          {"perturbation", perturbation_name(cell.perturbation)},
          {"jobs", cell.jobs}};
}

ReproductionCell cell_from(const json& object, std::string_view where) {
  ReproductionCell cell;
  const std::string delays = fmt::format("{}.hook_delay_ms", where);
  const json& delay = member(object, where, "hook_delay_ms");
  cell.delay_min = delay_from(member(delay, delays, "min"), delays + ".min");
  cell.delay_max = delay_from(member(delay, delays, "max"), delays + ".max");
  // Equal bounds pass: they are one fixed delay.
  if (cell.delay_min > cell.delay_max) bad(delays, "has its min above its max");
  const json& name = member(object, where, "perturbation");
  // A name that is not a string becomes nullopt like an unknown one, so both get the same message
  // with the choices.
  std::optional<Perturbation> perturbation =
      name.is_string() ? perturbation_from_name(name.get<std::string>()) : std::nullopt;
  if (!perturbation) bad(fmt::format("{}.perturbation", where), "is not " + perturbation_choices());
  cell.perturbation = *perturbation;
  const std::uint64_t jobs = whole_number(object, where, "jobs");
  // Checked in 64 bits before the cast below: with a 32-bit unsigned, 4294967297 would otherwise
  // wrap to 1 and pass for a single job.
  if (jobs == 0 || jobs > kMaxJobs) bad(fmt::format("{}.jobs", where), fmt::format("must be 1 to {}", kMaxJobs));
  cell.jobs = static_cast<unsigned>(jobs);
  return cell;
}

}  // namespace

json reproduction_json(const Reproduction& reproduction) {
  json rounds = json::array();
  for (const ReproductionRound& round : reproduction.rounds) {
    json entry = cell_json(round.cell);
    entry["count"] = count_json(round.count);
    entry["lower_half"] = count_json(round.lower_half);
    entry["upper_half"] = count_json(round.upper_half);
    entry["errors"] = round.errors;
    entry["cut_short"] = round.cut_short;
    entry["seconds"] = round.seconds;
    entry["measuring"] = round.measuring;
    rounds.push_back(std::move(entry));
  }
  // "reproducer" is written even when none was found, as null, since reproduction_from_json
  // requires the member and takes null to mean none.
  json out = {{"budget_ms", reproduction.budget.count()},
              {"start", cell_json(reproduction.start)},
              {"rounds", std::move(rounds)},
              {"interrupted", reproduction.interrupted},
              {"seconds", reproduction.seconds},
              {"reproducer", nullptr}};
  if (const std::optional<Reproducer>& r = reproduction.reproducer) {
    json reproducer = cell_json(r->cell);
    reproducer["measured"] = count_json(r->measured);
    reproducer["interval"] = {{"confidence", 0.95}, {"lower", r->interval.lower}, {"upper", r->interval.upper}};
    reproducer["runs"] = r->runs;
    reproducer["chance"] = r->chance;
    reproducer["seconds"] = r->seconds;
    // Null stands for a number of fix runs that is not known; the reader wants the member present
    // either way.
    reproducer["fix_runs"] = r->fix_runs ? json(*r->fix_runs) : json(nullptr);
    reproducer["errors"] = r->errors;
    // The commands are made from the reproducer's values each time it is written, so they cannot
    // disagree with the numbers beside them. The reader ignores "command" and "after_fix".
    reproducer["command"] = "stream_hook_race " + reproduce_arguments(*r);
    const std::optional<std::string> traced = explain_arguments(*r);
    reproducer["explain"] = traced ? json("stream_hook_race " + *traced) : json(nullptr);
    const std::optional<std::string> after_fix = after_fix_arguments(*r);
    reproducer["after_fix"] = after_fix ? json("stream_hook_race " + *after_fix) : json(nullptr);
    out["reproducer"] = std::move(reproducer);
  }
  return out;
}

// Starts from a default Reproduction, so an optional member that is absent leaves its field at the
// default. Rounds are appended in file order, and their errors name "rounds[]" without an index.
Reproduction reproduction_from_json(const json& in) {
  const std::string where = "reproduction";
  Reproduction reproduction;
  const std::uint64_t budget = whole_number(in, where, "budget_ms");
  // Compared while still unsigned: a huge budget cast to signed first could turn negative and slip
  // under the limit.
  if (budget > static_cast<std::uint64_t>(kMaxDuration.count())) bad(where + ".budget_ms", "is too long");
  reproduction.budget = std::chrono::milliseconds(static_cast<std::int64_t>(budget));
  reproduction.start = cell_from(member(in, where, "start"), where + ".start");
  const json& rounds = member(in, where, "rounds");
  if (!rounds.is_array()) bad(where + ".rounds", "must be an array");
  for (const json& entry : rounds) {
    const std::string at = where + ".rounds[]";
    ReproductionRound round;
    round.cell = cell_from(entry, at);
    round.count = count_from(member(entry, at, "count"), at + ".count");
    round.lower_half = count_from(member(entry, at, "lower_half"), at + ".lower_half");
    round.upper_half = count_from(member(entry, at, "upper_half"), at + ".upper_half");
    round.errors = whole_number(entry, at, "errors");
    // Absent from the summaries of programs that waited runs out.
    if (entry.contains("cut_short")) round.cut_short = whole_number(entry, at, "cut_short");
    round.seconds = number(entry, at, "seconds");
    round.measuring = flag(entry, at, "measuring");
    reproduction.rounds.push_back(round);
  }
  reproduction.interrupted = flag(in, where, "interrupted");
  reproduction.seconds = number(in, where, "seconds");
  const json& reproducer = member(in, where, "reproducer");
  if (!reproducer.is_null()) {
    const std::string at = where + ".reproducer";
    Reproducer r;
    r.cell = cell_from(reproducer, at);
    r.measured = count_from(member(reproducer, at, "measured"), at + ".measured");
    const json& interval = member(reproducer, at, "interval");
    r.interval = {number(interval, at + ".interval", "lower"), number(interval, at + ".interval", "upper")};
    r.runs = whole_number(reproducer, at, "runs");
    r.chance = number(reproducer, at, "chance");
    r.seconds = number(reproducer, at, "seconds");
    // member() throws when "fix_runs" is absent; only an explicit null leaves the field unset.
    if (!member(reproducer, at, "fix_runs").is_null()) r.fix_runs = whole_number(reproducer, at, "fix_runs");
    // Absent from the summaries of programs without ptrace.
    if (reproducer.contains("explain")) {
      const json& traced = reproducer["explain"];
      if (!traced.is_null() && !traced.is_string()) bad(at + ".explain", "must be a string or null");
      // Only whether there was a command is kept. Its text is made anew by explain_arguments when
      // the reproducer is written again.
      r.untraced = traced.is_string();
    }
    // Absent from the summaries of programs that sized fix runs without room for errors.
    if (reproducer.contains("errors")) r.errors = whole_number(reproducer, at, "errors");
    reproduction.reproducer = r;
  }
  return reproduction;
}

namespace {

// The names are the file's vocabulary in both directions: baseline_from_json finds a finding by
// comparing with them, so changing one makes summaries already written unreadable. The return
// after the switch serves a value outside the enumerators.
std::string_view finding_name(FixFinding finding) {
  switch (finding) {
    case FixFinding::fixed: return "fixed";
    case FixFinding::lower: return "lower";
    case FixFinding::not_shown: return "not_shown";
    case FixFinding::cannot_conclude: return "cannot_conclude";
  }
  return "not_shown";
}

}  // namespace

json baseline_json(const BaselineComparison& baseline) {
  return {{"before", count_json(baseline.before)},
          {"now", count_json(baseline.now)},
          {"finding", finding_name(baseline.comparison.finding)},
          {"p", baseline.comparison.p},
          {"statement", baseline.comparison.line}};
}

// Finding, p and statement are taken as the file gives them, not worked out again from the counts,
// so a baseline read back says what it said when written.
BaselineComparison baseline_from_json(const json& in) {
  const std::string where = "baseline";
  BaselineComparison baseline;
  baseline.before = count_from(member(in, where, "before"), where + ".before");
  baseline.now = count_from(member(in, where, "now"), where + ".now");
  const json& finding = member(in, where, "finding");
  // A finding that is not a string equals none of the names, so it ends in the same error as an
  // unknown word.
  bool known = false;
  for (FixFinding candidate :
       {FixFinding::fixed, FixFinding::lower, FixFinding::not_shown, FixFinding::cannot_conclude})
    if (finding == finding_name(candidate)) {
      baseline.comparison.finding = candidate;
      known = true;
    }
  if (!known) bad(where + ".finding", "is not fixed, lower, not_shown or cannot_conclude");
  baseline.comparison.p = number(in, where, "p");
  const json& statement = member(in, where, "statement");
  if (!statement.is_string()) bad(where + ".statement", "must be a string");
  baseline.comparison.line = statement.get<std::string>();
  return baseline;
}
