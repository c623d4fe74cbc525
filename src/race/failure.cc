/*
 * Stops a case by throwing a CaseFailure that has no compared values and carries the caller's
 * source position.
 */
#include "race/failure.h"

void fail(std::string message, std::source_location where) {
  throw CaseFailure{std::move(message), std::nullopt, position_of(where)};
}

void fail_with_error(std::string_view message, std::string_view description, std::source_location where) {
  throw CaseFailure{fmt::format("{}: {}", message, description), std::nullopt, position_of(where)};
}
