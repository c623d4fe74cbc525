/*
 * Turns the argument list and the test runner's environment variables into one StressOptions, and
 * builds the usage text. Parsing runs in stages: the arguments are read one by one into a Parser,
 * then the mode is settled from all of them together, and a stress alone goes on to its shards and
 * its defaults. Each stage relies on the ones before it, and the first failure ends the parse with
 * its message in the options' error field. Options that write a report come from the report table,
 * which feeds the parser and the help alike, so a new row there shows up in both.
 */
#include "cli/stress_options.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "cli/report_table.h"
#include "model/race_result.h"
#include "model/race_settings.h"
#include "model/stress_plan.h"

namespace {

// Applied by settle_stress only when neither --runs, --duration nor --hunt says when a stress
// ends.
constexpr std::uint64_t kDefaultRuns = 1;

// What Parser::take switches on. Every row of the report table shares the single enumerator
// `report`; the OptionInfo's row tells them apart.
enum class Option {
  exact,
  list,
  help,
  runs,
  duration,
  jobs,
  fail_fast,
  max_fail,
  hook_delay,
  total_shards,
  shard_index,
  merge,
  only_run,
  hunt,
  seed,
  perturb,
  reproduce_for,
  baseline,
  explain,
  report,  // Any row of the report table.
};

// One spelling the parser accepts. Parser::seen keeps pointers to these, so the tables that hold
// them must neither move nor change while a parse runs.
struct OptionInfo {
  Option option;
  std::string_view name;
  bool takes_value;
  bool stress;                        // Giving it asks for a stress; --merge and --only-run are modes of their own.
  const ReportRow* report = nullptr;  // For Option::report: its row.
};

// The fixed options, without the reports. --merge takes no value because its files arrive as free
// arguments, which settle_mode collects once the mode is known.
constexpr OptionInfo kOptions[] = {
    {Option::exact, "--exact", false, false},
    {Option::list, "--list", false, false},
    {Option::help, "--help", false, false},
    {Option::runs, "--runs", true, true},
    {Option::duration, "--duration", true, true},
    {Option::jobs, "--jobs", true, true},
    {Option::fail_fast, "--fail-fast", false, true},
    {Option::max_fail, "--max-fail", true, true},
    {Option::hook_delay, "--hook-delay", true, true},
    {Option::total_shards, "--total-shards", true, true},
    {Option::shard_index, "--shard-index", true, true},
    {Option::merge, "--merge", false, false},
    {Option::only_run, "--only-run", true, false},
    {Option::hunt, "--hunt", false, true},
    {Option::seed, "--seed", true, true},
    {Option::perturb, "--perturb", true, true},
    {Option::reproduce_for, "--reproduce-for", true, true},
    {Option::baseline, "--baseline", true, true},
    // Not a stress option: a single run records too.
    {Option::explain, "--explain", true, false},
};

// The options above and a report's option per row of the report table.
const std::vector<OptionInfo>& every_option() {
  // Built on the first call and never changed afterwards, so the element addresses that
  // find_option hands out stay valid. Each report entry also keeps the address of its row, so the
  // report table must outlive this vector.
  static const std::vector<OptionInfo> options = [] {
    std::vector<OptionInfo> all(std::begin(kOptions), std::end(kOptions));
    for (const ReportRow& row : report_rows()) all.push_back({Option::report, row.option, true, true, &row});
    return all;
  }();
  return options;
}

// Matches the whole name only: "--run" does not stand for "--runs". Null means that no such option
// exists, which the caller must check before it uses the result.
const OptionInfo* find_option(std::string_view name) {
  for (const OptionInfo& info : every_option())
    if (info.name == name) return &info;
  return nullptr;
}

// The search result is dereferenced without a test, so `option` must have an entry in kOptions.
// Option::report has none: its names live in the report table.
const OptionInfo& info_of(Option option) {
  return *std::find_if(std::begin(kOptions), std::end(kOptions),
                       [&](const OptionInfo& info) { return info.option == option; });
}

// Digits only: a sign, blank or trailing text is a typo, not a number.
std::optional<std::uint64_t> parse_whole(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // A number too large for 64 bits comes back as an error code rather than a wrapped value, so
  // 18446744073709551615 is read and 18446744073709551616 is refused.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Reads a whole number with a unit: "90s" misses "ms", matches "s" and gives 90 * 1000 = 90000 ms.
// A number without a unit matches no suffix and is refused.
std::optional<std::chrono::milliseconds> parse_time(std::string_view text) {
  struct Unit {
    std::string_view suffix;
    std::uint64_t ms;
  };
  // "ms" before "m" and "s": the longest suffix decides.
  for (Unit unit : {Unit{"ms", 1}, Unit{"s", 1000}, Unit{"m", 60'000}, Unit{"h", 3'600'000}}) {
    // Were "s" tried first, "500ms" would leave "500m" as its number, which parse_whole refuses.
    if (!text.ends_with(unit.suffix)) continue;
    std::optional<std::uint64_t> count = parse_whole(text.substr(0, text.size() - unit.suffix.size()));
    // Zero is refused here for every unit. --reproduce-for, where zero has a meaning, handles its
    // "0" before it calls this.
    if (!count || *count == 0) return std::nullopt;
    // Checked before it is multiplied: a product that wraps would pass.
    const auto limit = static_cast<std::uint64_t>(kMaxDuration.count());
    // The division rounds down, and for whole numbers that is exact: count * ms stays within the
    // limit just when count is at most limit / ms.
    if (*count > limit / unit.ms) return std::nullopt;
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(*count * unit.ms));
  }
  return std::nullopt;
}

/// "12", "12.5", "12.5ms" (milliseconds, at most three decimals) or "750us".
std::optional<std::chrono::microseconds> parse_delay(std::string_view text) {
  // Microseconds in one written unit: 1000 for milliseconds, which a bare number means too, and 1
  // after "us".
  std::uint64_t per_unit = 1000;
  if (text.ends_with("us")) {
    per_unit = 1;
    text.remove_suffix(2);
  } else if (text.ends_with("ms")) {
    text.remove_suffix(2);
  }
  const std::size_t point = text.find('.');
  // Without a point, substr runs to the end and the whole text is the number. ".5" leaves an empty
  // whole part, which parse_whole refuses, so it must be written "0.5".
  std::optional<std::uint64_t> whole = parse_whole(text.substr(0, point));
  std::uint64_t fraction = 0;
  if (point != std::string_view::npos) {
    std::string_view digits = text.substr(point + 1);
    // A fraction of a microsecond cannot be waited for; 1.5us is a typo.
    if (per_unit == 1 || digits.empty() || digits.size() > 3 || !parse_whole(digits)) return std::nullopt;
    fraction = *parse_whole(digits);
    // Scales the decimals to thousandths of a millisecond: "12.5" has the fraction 5, which grows
    // to 50 and then 500, for 12 * 1000 + 500 = 12500 us. "12.005" has three digits already and
    // adds 5.
    for (std::size_t i = digits.size(); i < 3; ++i) fraction *= 10;
  }
  const auto limit = static_cast<std::uint64_t>(std::chrono::microseconds(kMaxHookDelay).count());
  // Checked before it is multiplied: a product that wraps would pass.
  if (!whole || *whole > limit / per_unit) return std::nullopt;
  const std::uint64_t us = *whole * per_unit + fraction;
  // A second check is needed because the first looked at the whole part alone: a whole part right
  // at the limit passes it, and a fraction then lifts the sum above.
  if (us > limit) return std::nullopt;
  return std::chrono::microseconds(static_cast<std::int64_t>(us));
}

// The state of one parse. The methods run in the order read_arguments, settle_mode, settle_shards,
// settle_stress, the last two for a stress only. Those that can fail return false once the message
// is in options.error, and nothing may run after that. The environment lookup is held by reference
// and must outlive the parser.
struct Parser {
  const EnvironmentLookup& environment;
  StressOptions options;
  // Needed beside `options` because some fields cannot tell whether their option was given:
  // --merge sets none, and --reproduce-for has a default. The order lets first_not name the
  // earliest option that does not fit.
  std::vector<const OptionInfo*> seen;  // In the order given, repeats included.
  std::vector<std::string> free_args;
  // The shard flags wait here until settle_shards has checked them as a pair; options.shard_total
  // and options.shard_index are written only then.
  std::optional<std::uint64_t> flag_total;
  std::optional<std::uint64_t> flag_index;

  bool was_seen(Option option) const {
    return std::any_of(seen.begin(), seen.end(), [&](const OptionInfo* info) { return info->option == option; });
  }

  // Returns false so that a caller can store the message and stop in one statement, `return
  // fail(...)`.
  bool fail(std::string message) {
    options.error = std::move(message);
    return false;
  }

  // Looks the name up through info_of, so it serves only the options of kOptions. The message
  // shows the long name: a bad "-j0" is reported as --jobs.
  bool bad_value(Option option, std::string_view value, std::string_view expected) {
    return fail(fmt::format("invalid value '{}' for {}: expected {}", value, info_of(option).name, expected));
  }

  // A variable set to the empty string counts as unset, so a runner that exports blank shard
  // variables does not turn sharding on. An empty lookup function finds nothing at all.
  std::optional<std::string> env_text(std::string_view name) const {
    std::optional<std::string> value = environment ? environment(name) : std::nullopt;
    if (value && value->empty()) return std::nullopt;
    return value;
  }

  // Records the option, then checks and stores its value; `value` is empty for an option that
  // takes none. Rules between options wait for settle_mode, so the order on the command line does
  // not matter. A repeated option overwrites its field, so "--runs 5 --runs 9" asks for 9 runs.
  bool take(const OptionInfo& info, std::string_view value) {
    seen.push_back(&info);
    const Option option = info.option;
    switch (option) {
      case Option::exact: options.exact = true; return true;
      case Option::list: options.list = true; return true;
      case Option::help: options.help = true; return true;
      case Option::fail_fast: options.fail_fast = true; return true;
      // Sets no field: the entry just added to `seen` is all that settle_mode needs.
      case Option::merge: return true;
      case Option::jobs: {
        std::optional<std::uint64_t> n = parse_whole(value);
        if (!n || *n == 0 || *n > kMaxJobs)
          return bad_value(option, value, fmt::format("a whole number from 1 to {}", kMaxJobs));
        options.jobs = *n;
        // Tells "-j 1" from the default: a hunt without this flag gets an automatic number of jobs
        // in plan_for.
        options.jobs_given = true;
        return true;
      }
      case Option::runs:
      case Option::max_fail:
      case Option::total_shards: {
        std::optional<std::uint64_t> n = parse_whole(value);
        // None of the three has a meaning at 0: no runs, a stop after no failure, or a split over
        // no process.
        if (!n || *n == 0) return bad_value(option, value, "a whole number of at least 1");
        if (option == Option::runs) options.runs = n;
        if (option == Option::max_fail) options.max_fail = n;
        if (option == Option::total_shards) flag_total = n;
        return true;
      }
      case Option::shard_index:
      case Option::only_run: {
        // Zero is valid for both, since runs and shards are numbered from 0. The conditional below
        // picks which of the two optionals is assigned.
        std::optional<std::uint64_t> n = parse_whole(value);
        if (!n) return bad_value(option, value, "a whole number");
        (option == Option::shard_index ? flag_index : options.only_run) = n;
        return true;
      }
      case Option::duration:
        // Stored before it is tested; a refused value leaves the field empty, and the error ends
        // the parse.
        options.duration = parse_time(value);
        if (!options.duration)
          return bad_value(option, value,
                           fmt::format("a whole number of at least 1 followed by ms, s, m or h, at most {}h",
                                       std::chrono::duration_cast<std::chrono::hours>(kMaxDuration).count()));
        return true;
      // Keyed by the option's own name, the key that report_path looks up later. The path is taken
      // as written and not checked here.
      case Option::report: options.reports[std::string(info.name)] = std::filesystem::path(value); return true;
      case Option::hook_delay: {
        // Splits at the first "..", so "12.5..20" gives 12500 and 20000 us: the single point in
        // 12.5 does not match. Without "..", the whole text is MIN, and MAX equals it.
        const std::size_t dots = value.find("..");
        std::optional<std::chrono::microseconds> min = parse_delay(value.substr(0, dots));
        std::optional<std::chrono::microseconds> max =
            dots == std::string_view::npos ? min : parse_delay(value.substr(dots + 2));
        if (!min || !max || *min > *max)
          return bad_value(option, value,
                           "MS or MIN..MAX from 0 to 60000 ms, MIN <= MAX: milliseconds with up to three "
                           "decimals (12.5, 12.5ms) or whole microseconds (750us)");
        options.hook_delay_min = *min;
        options.hook_delay_max = *max;
        // Keeps settle_stress from replacing the range with the hunt's default, even when the
        // range given happens to equal some default.
        options.hook_delay_given = true;
        return true;
      }
      case Option::reproduce_for: {
        // 0 alone turns the phase off; any other value is a duration.
        std::optional<std::chrono::milliseconds> time =
            value == "0" ? std::optional(std::chrono::milliseconds(0)) : parse_time(value);
        // "0s" ends up here as an error, because parse_time refuses a zero with any unit.
        if (!time)
          return bad_value(option, value,
                           fmt::format("0, or a whole number of at least 1 followed by ms, s, m or h, at most {}h",
                                       std::chrono::duration_cast<std::chrono::hours>(kMaxDuration).count()));
        options.reproduce_for = *time;
        return true;
      }
      // "3/200" holds only digits and a slash and is read as counts, while "before.json" is a
      // file. A summary file whose name is only digits, such as 2024, must be written ./2024: the
      // point makes it a path.
      case Option::baseline: {
        // Digits and a slash are counts; anything else names a summary file.
        const bool counts = !value.empty() && std::all_of(value.begin(), value.end(),
                                                          [](char c) { return c == '/' || (c >= '0' && c <= '9'); });
        if (value.empty()) return bad_value(option, value, "V/N, V violations in N runs, or a summary file");
        if (!counts) {
          options.baseline_summary = std::filesystem::path(value);
          return true;
        }
        options.baseline = parse_violation_count(value);
        // Text such as "/" passes the character test without being a pair of counts, so the parsed
        // result is tested too.
        if (!options.baseline)
          return bad_value(option, value, "V/N, V violations in N runs (N at least 1, V at most N), or a summary file");
        return true;
      }
      case Option::explain: {
        constexpr std::pair<std::string_view, ExplainWith> kWays[] = {{"auto", ExplainWith::automatic},
                                                                      {"fanotify", ExplainWith::fanotify},
                                                                      {"ptrace", ExplainWith::ptrace},
                                                                      {"off", ExplainWith::off}};
        // The names must match exactly. Whether the chosen way works on this machine is not
        // decided here; explain_refusal settles that before a stress starts.
        for (const auto& [name, way] : kWays)
          if (value == name) {
            options.explain = way;
            return true;
          }
        return bad_value(option, value, "auto, fanotify, ptrace or off");
      }
      case Option::hunt: options.hunt = true; return true;
      case Option::seed: {
        std::optional<std::uint64_t> n = parse_whole(value);
        // 0 is a seed like any other, so the field is an optional and "not given" stays distinct
        // from it.
        if (!n) return bad_value(option, value, "a whole number from 0 to 18446744073709551615");
        options.seed = n;
        return true;
      }
      case Option::perturb: {
        // The list's length carries meaning later: empty means that --perturb was not given, and
        // more than one entry makes settle_mode refuse --only-run and --baseline.
        if (value == "all") {
          options.perturbations.assign(std::begin(kPerturbations), std::end(kPerturbations));
        } else if (std::optional<Perturbation> one = perturbation_from_name(value)) {
          options.perturbations = {*one};
        } else {
          return bad_value(option, value, perturbation_choices("all"));
        }
        return true;
      }
    }
    // Every enumerator returns inside the switch. One added without a case would land here and be
    // accepted without any effect.
    return true;
  }

  // Sorts the arguments into options and free arguments and stops at the first error. Whether a
  // free argument is a filter or a summary file depends on the mode, so settle_mode decides that.
  bool read_arguments(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& arg = args[i];
      if (arg == "--") {
        // Copied unread, so a filter that begins with a dash can be given after "--".
        free_args.insert(free_args.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
        return true;
      }
      // An empty argument counts as free, and testing for it first keeps arg[0] within the text. A
      // lone "-" is not free: it goes on to the lookup and is refused as unrecognized.
      if (arg.empty() || arg[0] != '-') {
        free_args.push_back(arg);
        continue;
      }
      std::string_view name = arg;
      std::optional<std::string_view> inline_value;
      if (arg.starts_with("--")) {
        // Only the first '=' splits, so a value may contain more of them: "--junit=a=b" names the
        // path "a=b".
        if (const std::size_t equals = arg.find('='); equals != std::string::npos) {
          name = std::string_view(arg).substr(0, equals);
          // "--runs=" yields an empty value, not a missing one. The next argument is therefore
          // left alone, and take refuses the empty text.
          inline_value = std::string_view(arg).substr(equals + 1);
        }
      } else if (arg == "-h") {
        name = "--help";
      } else if (arg.starts_with("-j")) {
        name = "--jobs";
        // "-j8" carries its value and a bare "-j" takes the next argument. "-j=8" passes "=8" on,
        // which is no whole number and is refused.
        if (arg.size() > 2) inline_value = std::string_view(arg).substr(2);
      }
      const OptionInfo* info = find_option(name);
      if (info == nullptr) return fail(fmt::format("unrecognized option '{}'", arg));
      const bool takes_value = info->takes_value;
      // Messages about a missing or unwanted argument name the short form if that is what the user
      // typed.
      const std::string_view shown = arg.starts_with("-j") ? std::string_view("-j") : info->name;
      if (!takes_value && inline_value) return fail(fmt::format("option '{}' doesn't allow an argument", shown));
      std::string_view value;
      if (inline_value) {
        value = *inline_value;
      } else if (takes_value) {
        if (i + 1 == args.size()) return fail(fmt::format("option '{}' requires an argument", shown));
        // Takes the next argument whatever it looks like: "--runs --hunt" reads "--hunt" as the
        // number and is refused. Advancing `i` keeps the loop from reading the value again as an
        // argument.
        value = args[++i];
      }
      if (!take(*info, value)) return false;
    }
    return true;
  }

  // The name of the first option given that `allowed` does not accept; with
  // `merge_reports`, the reports that serve --merge are accepted too.
  std::optional<std::string_view> first_not(std::initializer_list<Option> allowed, bool merge_reports = false) const {
    // Walks the options in the order given, so the message names the first one that does not
    // belong. A report is accepted through its table row, since the single enumerator `report`
    // could not tell one report from another.
    for (const OptionInfo* info : seen) {
      const bool accepted = std::find(allowed.begin(), allowed.end(), info->option) != allowed.end() ||
                            (merge_reports && info->report != nullptr && info->report->serves_merge);
      if (!accepted) return info->name;
    }
    return std::nullopt;
  }

  // Chooses the mode and refuses combinations that contradict each other. It must follow
  // read_arguments, as it judges all options at once, and precede settle_stress, whose defaults
  // would look like options the user gave.
  bool settle_mode() {
    const bool merge = was_seen(Option::merge);
    const bool only_run = was_seen(Option::only_run);
    if (merge && only_run) return fail("--merge and --only-run cannot be used together");
    if (merge) {
      if (std::optional<std::string_view> other = first_not({Option::merge, Option::help}, true))
        return fail(fmt::format("--merge cannot be combined with {}", *other));
      options.mode = RunMode::merge;
      options.merge_inputs.assign(free_args.begin(), free_args.end());
      // With --help the missing files are no error, so "--merge --help" still gets to print its
      // text.
      if (options.merge_inputs.empty() && !options.help) return fail("--merge needs at least one summary file");
      return true;
    }
    if (only_run) {
      if (std::optional<std::string_view> other =
              first_not({Option::only_run, Option::hook_delay, Option::perturb, Option::explain, Option::help}))
        return fail(fmt::format("--only-run cannot be combined with {}", *other));
      // One run takes one perturbation; "all" is a list.
      if (options.perturbations.size() > 1) return fail("--only-run takes --perturb " + perturbation_choices());
      // The run number alone selects what is raced, so a free argument here could have no effect
      // and is refused rather than ignored.
      if (!free_args.empty()) return fail(fmt::format("--only-run takes no filters, got '{}'", free_args.front()));
      options.mode = RunMode::only_run;
      return true;
    }
    options.filters = free_args;
    // One stress option is enough to make it a stress. With none, as for "--list" or a bare
    // filter, the mode keeps its initial value and parse_stress_options skips the shards and the
    // environment.
    if (std::any_of(seen.begin(), seen.end(), [](const OptionInfo* info) { return info->stress; }))
      options.mode = RunMode::stress;
    if (options.runs && options.duration) return fail("--runs and --duration cannot be used together");
    // Checked while the two are still apart: settle_stress later turns --fail-fast into a max_fail
    // of 1, which would silently replace the user's number.
    if (options.fail_fast && options.max_fail) return fail("--fail-fast and --max-fail cannot be used together");
    // Asked for by name, a reproduction the stop at failures would skip is refused, as any other pair that
    // cannot both hold; the default time is for stresses that chase what they find.
    if (was_seen(Option::reproduce_for) && options.reproduce_for.count() > 0 && (options.fail_fast || options.max_fail))
      return fail(
          fmt::format("--reproduce-for and {} cannot be used together: a stress that stops at failures "
                      "does not chase them",
                      options.fail_fast ? "--fail-fast" : "--max-fail"));
    // Refused rather than ignored, since a stress without --hunt would run as if the seed had
    // never been given.
    if (!options.hunt && options.seed) return fail("--seed needs --hunt: only a hunt draws its delays");
    if (options.hunt && (options.baseline || options.baseline_summary))
      return fail(
          "--baseline compares a stress at fixed settings; a hunt steers its runs: give the settings "
          "the reproduction printed instead of --hunt");
    // The comparison holds for one set of settings, and read_baseline passes only the first
    // perturbation on to it.
    if ((options.baseline || options.baseline_summary) && options.perturbations.size() > 1)
      return fail(
          fmt::format("--baseline takes --perturb {}: one perturbation, as measured before", perturbation_choices()));
    return true;
  }

  // Takes the shards from the flags if either is given, else from the environment, and leaves the
  // defaults if neither names any. The flags win outright: one flag alone is an error and is not
  // completed from a variable.
  bool settle_shards() {
    if (flag_total || flag_index) {
      if (!flag_total || !flag_index) return fail("--total-shards and --shard-index must be given together");
      // Shards are numbered from 0, so with a total of 4 the indexes 0 to 3 pass and 4 is refused.
      // A total of 0 cannot get here, because take has refused it.
      if (*flag_index >= *flag_total)
        return fail(fmt::format("--shard-index {} must be below --total-shards {}", *flag_index, *flag_total));
      options.shard_total = *flag_total;
      options.shard_index = *flag_index;
      return true;
    }
    // The GTEST_ pair is read only when neither TEST_ variable is set. Half a TEST_ pair is an
    // error, not a reason to try the other prefix, so a total and an index from different sources
    // never mix.
    for (std::string_view prefix : {"TEST_", "GTEST_"}) {
      const std::string total_name = fmt::format("{}TOTAL_SHARDS", prefix);
      const std::string index_name = fmt::format("{}SHARD_INDEX", prefix);
      std::optional<std::string> total_text = env_text(total_name);
      std::optional<std::string> index_text = env_text(index_name);
      if (!total_text && !index_text) continue;
      if (!total_text) return fail(fmt::format("{} is set but {} is not", index_name, total_name));
      if (!index_text) return fail(fmt::format("{} is set but {} is not", total_name, index_name));
      std::optional<std::uint64_t> total = parse_whole(*total_text);
      std::optional<std::uint64_t> index = parse_whole(*index_text);
      // The variables get the same checks as the flags, but the messages name the variable, so the
      // user knows where the bad value came from.
      if (!total || *total == 0)
        return fail(fmt::format("invalid {} '{}': expected a whole number of at least 1", total_name, *total_text));
      if (!index) return fail(fmt::format("invalid {} '{}': expected a whole number", index_name, *index_text));
      if (*index >= *total)
        return fail(fmt::format("{} {} must be below {} {}", index_name, *index, total_name, *total));
      options.shard_total = *total;
      options.shard_index = *index;
      return true;
    }
    return true;
  }

  // Fills in what a stress was not told. It cannot fail, so it comes last, after the checks that
  // need to see only what the user gave.
  void settle_stress() {
    if (options.hunt) {
      if (!options.hook_delay_given) {
        options.hook_delay_min = std::chrono::microseconds(0);
        options.hook_delay_max = kHuntDelayMax;
      }
      // An empty list means that --perturb was not given. Outside a hunt it stays empty.
      if (options.perturbations.empty())
        options.perturbations.assign(std::begin(kPerturbations), std::end(kPerturbations));
    }
    // A hunt without either ends at its first violation.
    if (!options.runs && !options.duration && !options.hunt) options.runs = kDefaultRuns;
    // From here on --max-fail's field alone carries the rule, so the plan needs to look at one
    // setting only.
    if (options.fail_fast) options.max_fail = 1;
    for (const ReportRow& row : report_rows()) {
      // A path given on the command line wins over the variable, and a row without a variable name
      // has no such default.
      if (row.default_from_environment.empty() || options.reports.contains(row.option)) continue;
      if (std::optional<std::string> path = env_text(row.default_from_environment))
        options.reports[std::string(row.option)] = std::filesystem::path(*path);
    }
    // Read apart from the shard numbers: the file is asked for even if the flags chose the shard
    // or no total is set. run_stress_command removes these variables from the environment, so they
    // must be read before it runs.
    std::optional<std::string> status = env_text("TEST_SHARD_STATUS_FILE");
    if (!status) status = env_text("GTEST_SHARD_STATUS_FILE");
    if (status) options.shard_status_file = std::filesystem::path(*status);
  }
};

}  // namespace

// Errors are not thrown: a failed parse returns the options as far as they were filled, with
// `error` set, so a caller must look at `error` before it trusts any other field.
StressOptions parse_stress_options(const std::vector<std::string>& args, const EnvironmentLookup& environment) {
  Parser parser{environment, {}, {}, {}, {}, {}};
  if (!parser.read_arguments(args) || !parser.settle_mode()) return parser.options;
  if (parser.options.mode == RunMode::stress) {
    if (!parser.settle_shards()) return parser.options;
    parser.settle_stress();
  }
  return parser.options;
}

// Empty when the report was not asked for, neither by its option nor, in a stress, by its
// environment variable.
std::optional<std::filesystem::path> report_path(const StressOptions& options, std::string_view option) {
  if (auto found = options.reports.find(option); found != options.reports.end()) return found->second;
  return std::nullopt;
}

std::uint64_t automatic_hunt_jobs(unsigned cores) {
  // 8 cores give 512. A count of 0 is taken as 1 and gives 64, and a large machine stops at
  // kMaxJobs. The product is formed in 64 bits, so no number of cores can wrap it.
  return std::clamp<std::uint64_t>(std::uint64_t{64} * std::max(1u, cores), 1, kMaxJobs);
}

namespace {

/// The most characters of options a synopsis line of the reports holds, as
/// many as the widest of the others: with "usage: " and a program path of
/// up to 25 characters it fits in 80 columns.
constexpr std::size_t kSynopsisWidth = 47;
/// The column where an option's description starts in --help.
constexpr std::size_t kHelpColumn = 25;
/// The most characters of a description's line: it ends before column 80.
constexpr std::size_t kHelpWidth = 54;

/// "[--junit PATH] [--summary-json PATH]": the reports' options, packed
/// into lines of at most kSynopsisWidth characters, each after `indent`.
std::string report_synopsis(std::string_view indent) {
  std::string text;
  std::string line;
  for (const ReportRow& row : report_rows()) {
    const std::string item = fmt::format("[{} {}]", row.option, row.value);
    // The 1 is the blank between two items: a line of 30 characters takes an item of 16 (30 + 1 +
    // 16 = 47) but not one of 17. An item wider than the limit still gets a line to itself, and
    // testing for an empty line avoids printing a blank one before it.
    if (!line.empty() && line.size() + 1 + item.size() > kSynopsisWidth) {
      text += fmt::format("{}{}\n", indent, line);
      line.clear();
    }
    line += (line.empty() ? "" : " ") + item;
  }
  // The last line is still pending when the loop ends. Every line, this one too, ends in '\n',
  // which usage_text counts on where it places the result.
  if (!line.empty()) text += fmt::format("{}{}\n", indent, line);
  return text;
}

/// The length of `text`'s first line with its '\n', or all of it.
std::size_t first_line_size(std::string_view text) {
  // Counting the '\n' makes the result at least 1 for any text that is not empty, so the loop in
  // report_help always moves forward.
  const std::size_t end = text.find('\n');
  return end == std::string_view::npos ? text.size() : end + 1;
}

/// The reports' entries in the option list: the option and its value, then
/// the description from kHelpColumn, on a line of its own after an option
/// too long to leave two blanks before it.
std::string report_help() {
  const std::string margin(kHelpColumn, ' ');
  std::string text;
  for (const ReportRow& row : report_rows()) {
    const std::string names = fmt::format("  {} {}", row.option, row.value);
    std::string_view help = row.help;
    // 2 blanks must fit before column 25, so names of up to 23 characters share their line with
    // the description and longer ones stand alone.
    if (names.size() + 2 <= kHelpColumn) {
      const std::size_t end = first_line_size(help);
      // The description's own '\n' ends the line, so a row's help text must finish with one, or
      // the next entry would run on behind it.
      text += fmt::format("{:<{}}{}", names, kHelpColumn, help.substr(0, end));
      help.remove_prefix(end);
    } else {
      text += names + "\n";
    }
    // Handles what is left of the description: the lines after the first, or all of them after a
    // long name. The body sets `end` before the loop's step uses it, and a one-line description
    // already printed leaves nothing to do.
    for (std::size_t end; !help.empty(); help.remove_prefix(end)) {
      end = first_line_size(help);
      text += margin + std::string(help.substr(0, end));
    }
  }
  return text;
}

/// `text` in lines of at most `width` characters, broken at blanks, each
/// after `margin` but the first.
std::string wrapped(std::string_view text, std::size_t width, std::string_view margin) {
  std::string lines;
  std::string line;
  while (!text.empty()) {
    const std::size_t blank = text.find(' ');
    const std::string_view word = text.substr(0, blank);
    // Drops the word and the blank behind it; for the last word there is no blank, and the text
    // becomes empty, which ends the loop.
    text.remove_prefix(blank == std::string_view::npos ? text.size() : blank + 1);
    // The margin is not part of `width`: 25 columns of margin and 54 of text end at column 79. A
    // word longer than `width` is not split but gets a line of its own.
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      lines += line + "\n" + std::string(margin);
      line.clear();
    }
    line += (line.empty() ? "" : " ") + std::string(word);
  }
  return lines + line + "\n";
}

/// --perturb's entry in the option list, its choices from the perturbation table.
std::string perturb_help() {
  // The padding brings the first line to kHelpColumn, which is why `wrapped` puts its margin only
  // before the later ones. The choices come from the same function as the error message for a bad
  // --perturb, so the two agree.
  return fmt::format("{:<{}}", "  --perturb WHICH", kHelpColumn) +
         wrapped(perturbation_choices("all") +
                     ": lower that side's priority inside the race window, runs taking the choices in turn (a hunt's "
                     "default: all)",
                 kHelpWidth, std::string(kHelpColumn, ' '));
}

/// " [--html PATH]": the reports --merge serves, as its synopsis shows them.
std::string merge_report_synopsis() {
  // Each item brings its own leading blank, so the result can follow "SUMMARY.json..." directly
  // and leaves no stray blank when no report serves --merge.
  std::string text;
  for (const ReportRow& row : report_rows())
    if (row.serves_merge) text += fmt::format(" [{} {}]", row.option, row.value);
  return text;
}

}  // namespace

std::string usage_text(std::string_view program, std::string_view tool) {
  // As wide as the program's name, so that the continuation lines of the synopsis line up under
  // the first one.
  const std::string pad(program.size(), ' ');
  // The path the program was bound to when it was built: which tool a run races.
  const std::string racing = tool.empty() ? "" : fmt::format("\nIt races the tool it was built against:\n  {}", tool);
  // The literal is a format string with numbered fields: 0 program, 1 pad, 2 the reports'
  // synopsis, 3 their help, 4 the reports of --merge, 5 --perturb's entry, 6 the tool's path.
  // Fields 2, 3 and 5 end in '\n' themselves, so the text after them continues on the same source
  // line; a break added there would print an empty line. A literal brace in the text would have to
  // be doubled.
  return fmt::format(
      R"(usage: {0} [--exact] [--list] [-h | --help] [FILTER...]
       {1} [--explain auto|fanotify|ptrace|off]
       {1} [--runs N | --duration TIME] [-j N | --jobs N]
       {1} [--fail-fast | --max-fail N]
{2}       {1} [--hook-delay MS | --hook-delay MIN..MAX]
       {1} [--hunt [--seed N]] [--perturb WHICH]
       {1} [--reproduce-for TIME]
       {1} [--baseline V/N | --baseline SUMMARY.json]
       {1} [--total-shards N --shard-index I]
       {0} --merge SUMMARY.json...{4}
       {0} --only-run R [--hook-delay MS | MIN..MAX]
       {1} [--perturb WHICH] [--explain HOW]
       {0} --interleave [ORDER | --with-send] [--runs N]
{2}
Races zarn's stream listener against its hook check and checks that the
message is delivered exactly once. Without stress options each selected case
runs once.{6}

Selecting cases:
  FILTER...              run only the cases whose name contains a FILTER
  --exact                a FILTER must equal a case's name, not be part of it
  --list                 print the names of the selected cases, run nothing
  -h, --help             print this text and exit
  --                     end of options: every argument after it is a FILTER

Explaining a failure (a single run, a stress and --only-run alike):
  --explain HOW          record what the tool's runs do to their files, to
                         show why a run failed: auto (the default: fanotify
                         where the program may, as root with a kernel that
                         has it, else nothing), fanotify (refuse to race
                         without it), ptrace (the program traces the tool's
                         file calls itself, with each call's result: no
                         root needed, but it slows them; never chosen by
                         auto) or off (nothing recorded)

Stress (any of these repeats the race; runs are numbered from 0):
  --runs N               race N times in all, over all shards (default 1)
  --duration TIME        start new races until TIME has passed: a whole
                         number followed by ms, s, m or h (500ms, 90s, 10m, 2h)
  -j N, --jobs N         race on N threads at once (1 to 2048, default 1; a
                         hunt without it finds how many the machine keeps
                         punctual, up to 64 per core)
  --fail-fast            start no new race after the first failure
  --max-fail N           start no new race after N failures
{3}  --hook-delay MS        wait MS milliseconds (0 to 60000, default 50)
                         between the send's exit and the hook check; up to
                         three decimals (12.5, 12.5ms) or microseconds (750us)
  --hook-delay MIN..MAX  vary that wait: run R waits
                         MIN + (MAX-MIN)*(R mod 11)/10, to the nearest us
  --hunt                 look for the first exactly-once violation: draw each
                         run's delay from MIN..MAX (default 0..20 ms, two of
                         the listener's pulses) where the two paths have met
                         so far, keep hook checks punctual, and stop at the
                         first violation (after 10 minutes without one);
                         with --runs or --duration, map the whole range
  --seed N               the hunt's draws start from N (default: printed)
{5}  --reproduce-for TIME   after a stress that found a violation (without
                         --fail-fast or --max-fail), spend at most TIME
                         (default 30s; 0: not at all) narrowing it down to
                         a command that reproduces it with a stated
                         probability, printed as "reproduce: ..." with an
                         "after a fix: ..." command below it
  --baseline V/N         compare this stress's violations with V of N runs
                         measured before at the same settings (Fisher's
                         exact test, one-sided, at 1%) and say whether the
                         rate has dropped: "fixed at these settings: ...",
                         from the runs that completed: a run that ends in
                         an error neither passes nor fails the fix
  --baseline SUMMARY.json
                         the same against a --summary-json file of those
                         settings: its reproduction's command, a plain
                         stress, or the hunt's cell of this delay range;
                         with --interleave, that mode's summary: its
                         orders run again, each one's fix stated
  --total-shards N       split the runs over N processes: this one races
  --shard-index I        the runs R with R mod N = I (0 <= I < N); give both
                         or neither. Without them a stress reads
                         TEST_TOTAL_SHARDS and TEST_SHARD_INDEX, else
                         GTEST_TOTAL_SHARDS and GTEST_SHARD_INDEX, and creates
                         the file named by TEST_SHARD_STATUS_FILE (else
                         GTEST_SHARD_STATUS_FILE)

Other modes:
  --merge SUMMARY.json...
                         combine the --summary-json files of every shard of
                         one stress into a single summary; --html PATH
                         also draws it as a page
  --only-run R           race once exactly as run R of a stress did: the same
                         run number and, given the same --hook-delay and
                         --perturb, the same wait and perturbation (a
                         failed run's report ends with this command)
  --interleave [ORDER]   hold the listener's (L) and the hook check's (H)
                         file calls on the message and release them in every
                         order of list, open and rename per path (20 orders),
                         or in ORDER alone (L:list,H:list,L:open,H:open),
                         each order --runs N times (default 1), with
                         the reports above, each of its own kind
  --with-send            with --interleave: hold the send's rename (S) too,
                         after the listener's listing (30 orders)

Exit status:
  0       every race passed (also when no case was selected)
  101     a race failed, or the command line was invalid (with
          --baseline: the fix was not shown, by a violation or by
          too few completed runs; an error alone does not fail it)
  128+S   stopped by signal S (130 for Ctrl-C)
)",
      program, pad, report_synopsis(fmt::format("       {} ", pad)), report_help(), merge_report_synopsis(),
      perturb_help(), racing);
}
