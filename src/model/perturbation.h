// The perturbations a run can take, as one table: everything that names,
// parses, lists or lowers a perturbation reads it from here (the option and
// its messages, the summary and its reader, the reproduction, the run
// report, the race). Adding one is its enumerator and its row, in this file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/file_trace.h"

/// What a run does to the tools' scheduling inside the race window: lower
/// one tool run's priority (nice 19), so that its steps between reading a
/// message and marking it take longer.
enum class Perturbation : std::uint8_t {
  none,
  listener,
  hook,
  end,  ///< Not a perturbation: one past the last, so the table can be checked against the enum.
};

struct PerturbationRow {
  Perturbation perturbation;
  std::string_view name;  ///< On the command line and in every report and file.
  /// The tool run the race lowers to the lowest priority: the listener once
  /// info.json has been read, any other for its whole run; empty: none.
  std::optional<TraceRole> lowers;
  /// How a failed run's report says it, after "perturbation: "; empty: not said.
  std::string_view report;
};

// A row per perturbation, as a table reads.
// clang-format off
/// Every perturbation, in the order "--perturb all" takes them in turn.
inline constexpr PerturbationRow kPerturbationTable[] = {
    {Perturbation::none, "none", std::nullopt, ""},
    {Perturbation::listener, "listener", TraceRole::listener, "listener at the lowest priority inside the race window"},
    {Perturbation::hook, "hook", TraceRole::hook_check, "hook at the lowest priority inside the race window"},
};
// clang-format on

inline constexpr std::size_t kPerturbationCount = std::size(kPerturbationTable);

namespace perturbation_detail {

constexpr bool lists_every_perturbation_once() {
  for (std::size_t value = 0; value < static_cast<std::size_t>(Perturbation::end); ++value) {
    std::size_t seen = 0;
    for (const PerturbationRow& row : kPerturbationTable)
      if (static_cast<std::size_t>(row.perturbation) == value) ++seen;
    if (seen != 1) return false;
  }
  return kPerturbationCount == static_cast<std::size_t>(Perturbation::end);
}

constexpr std::array<Perturbation, kPerturbationCount> table_perturbations() {
  std::array<Perturbation, kPerturbationCount> perturbations{};
  for (std::size_t i = 0; i < kPerturbationCount; ++i) perturbations[i] = kPerturbationTable[i].perturbation;
  return perturbations;
}

}  // namespace perturbation_detail

static_assert(perturbation_detail::lists_every_perturbation_once(),
              "kPerturbationTable must have exactly one row for each Perturbation");

/// Every perturbation, in table order: what "--perturb all" and a hunt take.
inline constexpr std::array<Perturbation, kPerturbationCount> kPerturbations =
    perturbation_detail::table_perturbations();

/// The perturbation's row.
constexpr const PerturbationRow& perturbation_row(Perturbation perturbation) {
  for (const PerturbationRow& row : kPerturbationTable)
    if (row.perturbation == perturbation) return row;
  return kPerturbationTable[0];  // Only for Perturbation::end.
}

/// "none", "listener", "hook": the name in reports and on the command line.
constexpr std::string_view perturbation_name(Perturbation perturbation) { return perturbation_row(perturbation).name; }

/// The perturbation with that name, if any.
constexpr std::optional<Perturbation> perturbation_from_name(std::string_view name) {
  for (const PerturbationRow& row : kPerturbationTable)
    if (row.name == name) return row.perturbation;
  return std::nullopt;
}

/// The names as a choice: "none, listener or hook", or with `also` as the
/// last choice, "none, listener, hook or all".
inline std::string perturbation_choices(std::string_view also = {}) {
  std::string text;
  const std::size_t choices = kPerturbationCount + (also.empty() ? 0 : 1);
  for (std::size_t i = 0; i < choices; ++i) {
    if (i > 0) text += i + 1 == choices ? " or " : ", ";
    text += i < kPerturbationCount ? kPerturbationTable[i].name : also;
  }
  return text;
}
