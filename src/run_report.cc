/*
 * Builds one string by appending sections in a fixed order; nothing is printed here.
 */
#include "run_report.h"

#include <fmt/format.h>


std::string run_report(const RaceResult& result) {
  std::string text = fmt::format("---- {} ({}) ----\n{}\n", run_name(result.run), class_name(result.verdict),
                                 result.message);
  text += compared_and_position(result.compared, result.where);
  // No newline is added after the timeline, so timeline_text decides how the report ends.
  text += fmt::format("hook delay: {} ms\ntimeline (ms since the run began):\n{}", result.hook_delay.count(),
                      timeline_text(result.timeline));
  return text;
}
