// How a case stops: throwing a CaseFailure, or a RunInterrupted when a
// signal cut the run short.
//
// Both are plain records, deliberately not derived from std::exception:
// they are a case's control flow, not errors. A CaseFailure carries the
// report's message, compared values and position, which no what() could
// hold; a RunInterrupted carries nothing. race_once and the runner each end
// their handlers with a catch of std::exception that reports "unexpected
// error: ...". Both name these two first today, so deriving would change
// nothing now; kept outside std::exception, a failed check or a signal
// reaches its owner unchanged whatever the order of the clauses and
// whatever generic catch a step later puts around a platform call. Only
// `catch (...)` could swallow them, and it is used only where no case runs.
#pragma once

#include <exception>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "model/compared_values.h"

/// Thrown to stop a case; carries everything the report shows about it.
struct CaseFailure {
  std::string message;                     ///< Exactly the text the report shows.
  std::optional<ComparedValues> compared;  ///< Set only for failed equality checks.
  SourcePosition where;                    ///< The step that failed.
  /// Lines the report shows after the position: why the run failed; empty
  /// for most failures.
  std::string why = {};
};

/// Thrown when a signal asked the program to stop while a case was running.
struct RunInterrupted {};

static_assert(!std::is_base_of_v<std::exception, CaseFailure> && !std::is_base_of_v<std::exception, RunInterrupted>,
              "a generic catch of std::exception must not end a case as an unexpected error");

/// Fails with a message alone (a missing thing, or a general message).
[[noreturn]] void fail(std::string message, std::source_location where = std::source_location::current());

/// Fails with "message: description", for errors reported by the platform.
[[noreturn]] void fail_with_error(std::string_view message, std::string_view description,
                                  std::source_location where = std::source_location::current());

/// Fails unless `left == right`; the report shows the message and both values.
template <typename T>
void check_equal(const T& left, const T& right, std::string_view message,
                 std::source_location where = std::source_location::current()) {
  if (left == right) return;
  throw CaseFailure{std::string(message), ComparedValues{fmt::format("{}", left), fmt::format("{}", right)},
                    position_of(where)};
}
