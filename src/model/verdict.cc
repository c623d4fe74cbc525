/*
 * Sorts a run into a race class from its output counts and builds the failure to report. The first
 * class in precedence order whose table rule holds wins; a class without message text yields no
 * failure.
 */
#include "model/verdict.h"

#include <fmt/format.h>

std::optional<RaceClass> class_from_name(std::string_view name) {
  for (const ClassRow& row : kClassTable)
    if (row.name == name) return row.race_class;
  return std::nullopt;
}

bool applies(RaceClass race_class, const RaceFacts& facts) { return class_row(race_class).holds(facts); }

RaceClass classify(const RaceFacts& facts) {
  for (RaceClass race_class : kClassPrecedence)
    if (applies(race_class, facts)) return race_class;
  return RaceClass::error;  // The rules above cover every count; kept for the compiler.
}

// Zeroes other_tokens in a copy so this run's own counts choose the words; other tokens matter
// only when that class has no text, so the result can differ from classify(facts).
RaceClass message_class(const RaceFacts& facts) {
  RaceFacts own_tokens_only = facts;
  own_tokens_only.other_tokens = 0;
  const RaceClass by_count = classify(own_tokens_only);
  return class_row(by_count).message.text.empty() ? classify(facts) : by_count;
}

std::optional<ClassFailure> class_failure(const RaceFacts& facts, const MessageDetails& details) {
  const ClassMessage& words = class_row(message_class(facts)).message;
  if (words.text.empty()) return std::nullopt;
  ClassFailure failure;
  failure.message = fmt::format(
      fmt::runtime(words.text), fmt::arg("stream_count", facts.stream_count), fmt::arg("hook_count", facts.hook_count),
      fmt::arg("reader_failure", details.reader_failure), fmt::arg("outputs", details.outputs));
  // One print on each path compares as "2" against "1".
  if (words.compares_total)
    failure.compared = ComparedValues{fmt::format("{}", facts.stream_count + facts.hook_count), "1"};
  failure.shows_position = words.shows_position;
  return failure;
}
