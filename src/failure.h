// The one way a case stops: throwing a CaseFailure that the runner catches.
#pragma once

#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

/// The two sides of a failed equality check, already rendered as text.
struct ComparedValues {
  std::string left;   ///< The value the case observed.
  std::string right;  ///< The value it required.
};

/// Thrown to stop a case; carries everything the report shows about it.
struct CaseFailure {
  std::string message;                    ///< Exactly the text the report shows.
  std::optional<ComparedValues> compared; ///< Set only for failed equality checks.
  std::source_location where;             ///< The step that failed.
};

/// Fails with a message alone (a missing thing, or a general message).
[[noreturn]] void fail(std::string message,
                       std::source_location where = std::source_location::current());

/// Fails with "message: description", for errors reported by the platform.
[[noreturn]] void fail_with_error(std::string_view message, std::string_view description,
                                  std::source_location where = std::source_location::current());

/// Fails with the bare description of an unexpected error, placed at the step's position.
[[noreturn]] void fail_unexpected(std::string_view description,
                                  std::source_location where = std::source_location::current());

/// Fails unless `left == right`; the report shows the message and both values.
template <typename T>
void check_equal(const T& left, const T& right, std::string_view message,
                 std::source_location where = std::source_location::current()) {
  if (left == right) return;
  throw CaseFailure{std::string(message),
                    ComparedValues{fmt::format("{}", left), fmt::format("{}", right)}, where};
}
