#include "race/failure.h"

SourcePosition position_of(const std::source_location& where) {
  return {where.file_name(), static_cast<unsigned>(where.line())};
}

std::string compared_and_position(const std::optional<ComparedValues>& compared, const SourcePosition& where) {
  std::string text;
  if (compared) text += fmt::format("  left: {}\n right: {}\n", compared->left, compared->right);
  if (where.line != 0) text += fmt::format("    at: {}:{}\n", where.file, where.line);
  return text;
}

void fail(std::string message, std::source_location where) {
  throw CaseFailure{std::move(message), std::nullopt, position_of(where)};
}

void fail_with_error(std::string_view message, std::string_view description,
                     std::source_location where) {
  throw CaseFailure{fmt::format("{}: {}", message, description), std::nullopt, position_of(where)};
}
