// The classes a race can end in, as one table: everything that names,
// orders, counts, draws, tallies or words a class reads it from here. Adding
// a class is its enumerator, its row (its rule included) and its place in
// kClassPrecedence, all in this file. What a class means for its run, its
// outcome, is a table of its own here: the result line, the page, the rates
// and the stress's status read it, and every place that does something of
// its own per outcome switches over RunOutcome without a default, so that
// the compiler names each of them for a new one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/compared_values.h"

/// How one race ended.
enum class RaceClass {
  stream,       ///< Passed: delivered once, by the stream listener.
  hook,         ///< Passed: delivered once, by the hook check.
  duplicated,   ///< The token was delivered two or more times.
  lost,         ///< The token was not delivered at all.
  crosstalk,    ///< An output held a race token other than the run's own.
  error,        ///< Any other failure: spawn, info.json, exit codes, a run killed at its bound.
  interrupted,  ///< Cut short by a signal.
  end,          ///< Not a class: one past the last, so the table can be checked against the enum.
};

/// What a class means for the run it ends.
enum class RunOutcome : std::uint8_t {
  passed,
  failed,
  not_counted,  ///< Neither passed nor failed: the run was cut short.
};

/// One outcome, as the reports count it.
struct OutcomeRow {
  RunOutcome outcome;
  std::string_view result_name;  ///< The result line's count of its runs: "12 passed", "0 interrupted".
  std::string_view page_name;    ///< What the page says its classes mean: "passed", "not counted".
  bool counted;                  ///< Its runs count toward the rates: they are the completed runs.
  bool fails;                    ///< Its runs failed: the failure rate counts them, and they fail the stress.
};

/// Every outcome, in the order the result line counts them.
inline constexpr OutcomeRow kOutcomeTable[] = {
    {RunOutcome::passed, "passed", "passed", true, false},
    {RunOutcome::failed, "failed", "failed", true, true},
    {RunOutcome::not_counted, "interrupted", "not counted", false, false},
};

inline constexpr std::size_t kOutcomeCount = std::size(kOutcomeTable);

/// The outcome's place in kOutcomeTable.
constexpr std::size_t outcome_index(RunOutcome outcome) {
  for (std::size_t i = 0; i < kOutcomeCount; ++i)
    if (kOutcomeTable[i].outcome == outcome) return i;
  return kOutcomeCount;
}

/// The outcome's row.
constexpr const OutcomeRow& outcome_row(RunOutcome outcome) {
  const std::size_t index = outcome_index(outcome);
  return kOutcomeTable[index < kOutcomeCount ? index : 0];
}

/// A number of runs per outcome.
struct OutcomeCounts {
  std::array<std::uint64_t, kOutcomeCount> by_outcome{};

  std::uint64_t& operator[](RunOutcome outcome) { return by_outcome[outcome_index(outcome)]; }
  std::uint64_t operator[](RunOutcome outcome) const { return by_outcome[outcome_index(outcome)]; }
};

/// The element a class puts in a JUnit test case.
enum class JunitElement { none, failure, error, skipped };

/// How the page draws a class: Okabe-Ito colours, told apart by readers
/// with any common colour vision; violations also carry a hatch so that
/// print in grey still separates them.
struct ClassLook {
  std::string_view colour;  ///< A CSS colour.
  std::string_view hatch;   ///< The id of the hatched pattern filled with the colour; empty: plain.
};

/// What a run of a class tells a hunt about the delay it raced at.
enum class HuntSignal : std::uint8_t {
  stream_won,  ///< The stream listener alone delivered.
  hook_won,    ///< The hook check alone delivered.
  violation,   ///< The exactly-once promise was broken here.
  nothing,     ///< Says nothing of where the paths meet (cut short, or the machine's fault).
};

/// What a run observed, as its class is decided from: the stream log's
/// snapshot, the hook check's output and how the steps ended.
struct RaceFacts {
  bool interrupted = false;  ///< A signal cut it short.
  bool errored = false;      ///< A step failed, or the stream's reader did.
  std::size_t stream_count = 0;
  std::size_t hook_count = 0;
  std::size_t other_tokens = 0;  ///< Race tokens of other runs, in either output.
};

/// How a class words a finished run's failure when the class itself is it.
struct ClassMessage {
  /// A format text with the arguments {stream_count}, {hook_count},
  /// {reader_failure} and {outputs}; empty: the class has no words of its own.
  std::string_view text;
  /// Shows the delivered total against the one the promise asks for.
  bool compares_total = false;
  /// Points at the verdict's place in the program, as a failed check does.
  bool shows_position = false;
};

/// One class, as every report shows it.
struct ClassRow {
  RaceClass race_class;
  std::string_view name;  ///< As reports and files spell it.
  RunOutcome outcome;
  bool violation;  ///< The tool broke its exactly-once promise.
  JunitElement junit;
  ClassLook look;
  HuntSignal hunt;
  ClassMessage message;
  bool (*holds)(const RaceFacts& facts);  ///< The class's rule; several may hold for one run.
};

namespace verdict_detail {

constexpr std::size_t delivered(const RaceFacts& facts) { return facts.stream_count + facts.hook_count; }

inline constexpr std::string_view kCountMessage =
    "exactly-once invariant violated: stream_count={stream_count} hook_count={hook_count} (expected total=1)\n"
    "{outputs}";

}  // namespace verdict_detail

// A row per class, as a table reads.
// clang-format off
/// Every class, in the order reports list them.
inline constexpr ClassRow kClassTable[] = {
    {RaceClass::stream, "stream", RunOutcome::passed, false, JunitElement::none, {"#009E73", ""},
     HuntSignal::stream_won, {},
     [](const RaceFacts& facts) { return verdict_detail::delivered(facts) == 1 && facts.stream_count == 1; }},
    {RaceClass::hook, "hook", RunOutcome::passed, false, JunitElement::none, {"#56B4E9", ""}, HuntSignal::hook_won,
     {}, [](const RaceFacts& facts) { return verdict_detail::delivered(facts) == 1 && facts.hook_count == 1; }},
    {RaceClass::duplicated, "duplicated", RunOutcome::failed, true, JunitElement::failure, {"#D55E00", "hatch-dup"},
     HuntSignal::violation, {verdict_detail::kCountMessage, true, true},
     [](const RaceFacts& facts) { return verdict_detail::delivered(facts) >= 2; }},
    {RaceClass::lost, "lost", RunOutcome::failed, true, JunitElement::failure, {"#E69F00", "hatch-lost"},
     HuntSignal::violation, {verdict_detail::kCountMessage, true, true},
     [](const RaceFacts& facts) { return verdict_detail::delivered(facts) == 0; }},
    {RaceClass::crosstalk, "crosstalk", RunOutcome::failed, true, JunitElement::failure, {"#CC79A7", "hatch-cross"},
     HuntSignal::violation,
     {"crosstalk: another run's race token was delivered here: stream_count={stream_count} "
      "hook_count={hook_count}\n{outputs}",
      false, false},
     [](const RaceFacts& facts) { return facts.other_tokens > 0; }},
    {RaceClass::error, "error", RunOutcome::failed, false, JunitElement::error, {"#000000", ""}, HuntSignal::nothing,
     {"stream reader failed: {reader_failure}", false, true}, [](const RaceFacts& facts) { return facts.errored; }},
    {RaceClass::interrupted, "interrupted", RunOutcome::not_counted, false, JunitElement::skipped, {"#999999", ""},
     HuntSignal::nothing, {}, [](const RaceFacts& facts) { return facts.interrupted; }},
};
// clang-format on

inline constexpr std::size_t kClassCount = std::size(kClassTable);

/// Where several classes apply to one run, the first of this list wins.
inline constexpr RaceClass kClassPrecedence[] = {
    RaceClass::interrupted, RaceClass::error,  RaceClass::crosstalk, RaceClass::duplicated,
    RaceClass::lost,        RaceClass::stream, RaceClass::hook,
};

namespace verdict_detail {

constexpr bool lists_every_class_once(const auto& list) {
  for (std::size_t value = 0; value < static_cast<std::size_t>(RaceClass::end); ++value) {
    std::size_t seen = 0;
    for (const auto& entry : list)
      if (static_cast<std::size_t>(entry) == value) ++seen;
    if (seen != 1) return false;
  }
  return std::size(list) == static_cast<std::size_t>(RaceClass::end);
}

constexpr std::array<RaceClass, kClassCount> table_classes() {
  std::array<RaceClass, kClassCount> classes{};
  for (std::size_t i = 0; i < kClassCount; ++i) classes[i] = kClassTable[i].race_class;
  return classes;
}

}  // namespace verdict_detail

static_assert(verdict_detail::lists_every_class_once(verdict_detail::table_classes()),
              "kClassTable must have exactly one row for each RaceClass");
static_assert(verdict_detail::lists_every_class_once(kClassPrecedence),
              "kClassPrecedence must list each RaceClass exactly once");

namespace verdict_detail {

constexpr bool every_outcome_once_and_every_class_outcome_listed() {
  for (std::size_t i = 0; i < kOutcomeCount; ++i)
    if (outcome_index(kOutcomeTable[i].outcome) != i) return false;
  for (const ClassRow& row : kClassTable)
    if (outcome_index(row.outcome) == kOutcomeCount) return false;
  return true;
}

}  // namespace verdict_detail

static_assert(verdict_detail::every_outcome_once_and_every_class_outcome_listed(),
              "kOutcomeTable must have one row for each RunOutcome a class has");

/// Every class, in report order.
inline constexpr std::array<RaceClass, kClassCount> kRaceClasses = verdict_detail::table_classes();

/// The class's row.
constexpr const ClassRow& class_row(RaceClass race_class) {
  for (const ClassRow& row : kClassTable)
    if (row.race_class == race_class) return row;
  return class_row(RaceClass::error);  // Only for RaceClass::end; the table has an error row.
}

/// The class's place in reports: 0 for the first row.
constexpr std::size_t report_index(RaceClass race_class) {
  for (std::size_t i = 0; i < kClassCount; ++i)
    if (kClassTable[i].race_class == race_class) return i;
  return 0;
}

/// The class's name as reports and files spell it ("stream", "duplicated", ...).
constexpr std::string_view class_name(RaceClass race_class) { return class_row(race_class).name; }

/// The class with that name, if any.
std::optional<RaceClass> class_from_name(std::string_view name);

/// True for the classes whose outcome fails the run (and the stress).
constexpr bool is_failure(RaceClass race_class) { return outcome_row(class_row(race_class).outcome).fails; }

/// True for the classes where the tool broke its promise.
constexpr bool is_exactly_once_violation(RaceClass race_class) { return class_row(race_class).violation; }

/// True when `race_class`'s rule holds for the facts; several may hold.
bool applies(RaceClass race_class, const RaceFacts& facts);

/// The first class in kClassPrecedence whose rule holds.
RaceClass classify(const RaceFacts& facts);

/// True for the classes whose outcome counts toward the rates; false for
/// those that end a run without counting it (a signal cut it short).
constexpr bool is_counted(RaceClass race_class) { return outcome_row(class_row(race_class).outcome).counted; }

/// What a finished run's message is made of, besides its counts.
struct MessageDetails {
  std::string reader_failure;  ///< Why the stream's reader stopped early, if it did.
  std::string outputs;         ///< Both outputs, quoted, as a failure's message ends.
};

/// A failure in the words of a class.
struct ClassFailure {
  std::string message;
  std::optional<ComparedValues> compared;
  bool shows_position = false;
};

/// The class whose words a finished run's failure is told in: the class
/// the facts give, except that a wrong delivery count is told as such even
/// where another run's token showed too (the count is what the promise is
/// about).
RaceClass message_class(const RaceFacts& facts);

/// The failure of a finished run, in the words of message_class; nothing
/// when that class has none (a pass).
std::optional<ClassFailure> class_failure(const RaceFacts& facts, const MessageDetails& details);
