#include "model/verdict.h"

std::optional<RaceClass> class_from_name(std::string_view name) {
  for (const ClassRow& row : kClassTable)
    if (row.name == name) return row.race_class;
  return std::nullopt;
}

bool applies(RaceClass race_class, const RaceFacts& facts) {
  const std::size_t total = facts.stream_count + facts.hook_count;
  switch (race_class) {
    case RaceClass::interrupted: return facts.interrupted;
    case RaceClass::error: return facts.errored;
    case RaceClass::crosstalk: return facts.other_tokens > 0;
    case RaceClass::duplicated: return total >= 2;
    case RaceClass::lost: return total == 0;
    case RaceClass::stream: return total == 1 && facts.stream_count == 1;
    case RaceClass::hook: return total == 1 && facts.hook_count == 1;
    case RaceClass::end: break;
  }
  return false;
}

RaceClass classify(const RaceFacts& facts) {
  for (RaceClass race_class : kClassPrecedence)
    if (applies(race_class, facts)) return race_class;
  return RaceClass::error;  // The rules above cover every count; kept for the compiler.
}
