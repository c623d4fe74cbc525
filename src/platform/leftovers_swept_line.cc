/*
 * Puts a sweep's counts into one line of text, leaving out those that are zero, so that a sweep
 * that removed nothing gives an empty string.
 */
#include "platform/leftover_sweep.h"

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace {

std::string counted(std::size_t count, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", count, count == 1 ? one : many);
}

}  // namespace

std::string leftovers_swept_line(const LeftoversSwept& swept) {
  std::vector<std::string> parts;
  if (swept.processes > 0) parts.push_back(counted(swept.processes, "process killed", "processes killed"));
  if (swept.cgroups > 0) parts.push_back(counted(swept.cgroups, "cgroup", "cgroups"));
  if (swept.sandboxes > 0) parts.push_back(counted(swept.sandboxes, "sandbox", "sandboxes"));
  if (swept.report_temporaries > 0)
    parts.push_back(counted(swept.report_temporaries, "report temporary", "report temporaries"));
  // Tested before the sentence is built, as its fixed opening would otherwise stand alone. Two
  // processes and one sandbox end it with "2 processes killed, 1 sandbox".
  if (parts.empty()) return {};
  return fmt::format("stream_hook_race: cleared what earlier runs killed outright left behind: {}\n",
                     fmt::join(parts, ", "));
}
