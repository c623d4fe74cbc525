// What a failed check shows: the two values compared and where it stood.
#pragma once

#include <optional>
#include <source_location>
#include <string>

/// The two sides of a failed equality check, already rendered as text.
struct ComparedValues {
  std::string left;   ///< The value the case observed.
  std::string right;  ///< The value it required.
};

/// A line of the program; an empty file when unknown.
struct SourcePosition {
  std::string file;
  unsigned line = 0;
};

/// The position of `where`.
SourcePosition position_of(const std::source_location& where);

/// The lines a report shows after a failure's message: "  left: …\n right: …\n"
/// for compared values, then "    at: file:line\n" when the position is known.
std::string compared_and_position(const std::optional<ComparedValues>& compared, const SourcePosition& where);
