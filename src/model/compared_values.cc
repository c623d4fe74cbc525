/*
 * Turns a failed check's values and position into aligned report lines, leaving out whichever part
 * is absent.
 */
#include "model/compared_values.h"

#include <fmt/format.h>

SourcePosition position_of(const std::source_location& where) {
  return {where.file_name(), static_cast<unsigned>(where.line())};
}

std::string compared_and_position(const std::optional<ComparedValues>& compared, const SourcePosition& where) {
  std::string text;
  if (compared) text += fmt::format("  left: {}\n right: {}\n", compared->left, compared->right);
  // The line number alone decides; the file name is not consulted.
  if (where.line != 0) text += fmt::format("    at: {}:{}\n", where.file, where.line);
  return text;
}
