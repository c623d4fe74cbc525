// The classes a race can end in, as one table: everything that names,
// orders, counts or maps a class reads it from here. Adding a class is its
// enumerator, its row and its rule in `applies`.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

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
enum class RunOutcome {
  passed,
  failed,
  not_counted,  ///< Neither passed nor failed: the run was cut short.
};

/// The element a class puts in a JUnit test case.
enum class JunitElement { none, failure, error, skipped };

/// One class, as every report shows it.
struct ClassRow {
  RaceClass race_class;
  std::string_view name;  ///< As reports and files spell it.
  RunOutcome outcome;
  bool violation;  ///< The tool broke its exactly-once promise.
  JunitElement junit;
};

/// Every class, in the order reports list them.
inline constexpr ClassRow kClassTable[] = {
    {RaceClass::stream, "stream", RunOutcome::passed, false, JunitElement::none},
    {RaceClass::hook, "hook", RunOutcome::passed, false, JunitElement::none},
    {RaceClass::duplicated, "duplicated", RunOutcome::failed, true, JunitElement::failure},
    {RaceClass::lost, "lost", RunOutcome::failed, true, JunitElement::failure},
    {RaceClass::crosstalk, "crosstalk", RunOutcome::failed, true, JunitElement::failure},
    {RaceClass::error, "error", RunOutcome::failed, false, JunitElement::error},
    {RaceClass::interrupted, "interrupted", RunOutcome::not_counted, false, JunitElement::skipped},
};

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

/// True for the classes that count as a failed run.
constexpr bool is_failure(RaceClass race_class) { return class_row(race_class).outcome == RunOutcome::failed; }

/// True for the classes where the tool broke its promise.
constexpr bool is_exactly_once_violation(RaceClass race_class) { return class_row(race_class).violation; }

/// What a finished (or cut-short) run observed, as its classification reads it.
struct RaceFacts {
  bool interrupted = false;    ///< A signal cut it short.
  bool errored = false;        ///< A step failed, or the stream's reader did.
  std::size_t stream_count = 0;
  std::size_t hook_count = 0;
  std::size_t other_tokens = 0;  ///< Race tokens of other runs, in either output.
};

/// True when `race_class`'s rule holds for the facts; several may hold.
bool applies(RaceClass race_class, const RaceFacts& facts);

/// The first class in kClassPrecedence whose rule holds.
RaceClass classify(const RaceFacts& facts);
