#include "run_report.h"

#include <fmt/format.h>

#include "scheduler.h"

std::string run_report(const RaceResult& result) {
  std::string text = fmt::format("---- {} ({}) ----\n{}\n", run_name(result.run), class_name(result.verdict),
                                 result.message);
  if (result.compared)
    text += fmt::format("  left: {}\n right: {}\n", result.compared->left, result.compared->right);
  if (!result.where_file.empty()) text += fmt::format("    at: {}:{}\n", result.where_file, result.where_line);
  text += fmt::format("hook delay: {} ms\ntimeline (ms since the run began):\n{}", result.hook_delay.count(),
                      timeline_text(result.timeline));
  return text;
}
