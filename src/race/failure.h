// How a case stops: throwing a CaseFailure, or a RunInterrupted when a
// signal cut the run short.
#pragma once

#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "model/compared_values.h"

/// Thrown to stop a case; carries everything the report shows about it.
struct CaseFailure {
  std::string message;                    ///< Exactly the text the report shows.
  std::optional<ComparedValues> compared; ///< Set only for failed equality checks.
  SourcePosition where;                   ///< The step that failed.
};

/// Thrown when a signal asked the program to stop while a case was running.
struct RunInterrupted {};

/// Fails with a message alone (a missing thing, or a general message).
[[noreturn]] void fail(std::string message,
                       std::source_location where = std::source_location::current());

/// Fails with "message: description", for errors reported by the platform.
[[noreturn]] void fail_with_error(std::string_view message, std::string_view description,
                                  std::source_location where = std::source_location::current());

/// Fails unless `left == right`; the report shows the message and both values.
template <typename T>
void check_equal(const T& left, const T& right, std::string_view message,
                 std::source_location where = std::source_location::current()) {
  if (left == right) return;
  throw CaseFailure{std::string(message),
                    ComparedValues{fmt::format("{}", left), fmt::format("{}", right)},
                    position_of(where)};
}
