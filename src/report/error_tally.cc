/*
 * Sorts failed-by-error runs into kinds by the opening words of their message, and words the
 * result as a small table. Results are fed in one by one through tally_error, which keeps the map
 * bounded; error_tally_text then orders the kinds and adds advice when the tool was slow to start.
 */
#include "report/error_tally.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "model/race_settings.h"
#include "text/text.h"

namespace {

// A message "send must exit 0: got 3" gives "send must exit 0". Without a separator the whole
// first line is the kind, and an empty one becomes "(no message)".
std::string kind_of(std::string_view message) {
  message = message.substr(0, message.find('\n'));
  const std::size_t end = message.find_first_of(":;");
  std::string_view kind = message.substr(0, end);
  while (!kind.empty() && kind.back() == ' ') kind.remove_suffix(1);
  return kind.empty() ? std::string("(no message)") : std::string(kind);
}

}  // namespace

void tally_error(ErrorTally& tally, const RaceResult& result) {
  if (result.phase != RunPhase::main || result.verdict != RaceClass::error) return;
  std::string kind = kind_of(result.message);
  auto found = tally.by_kind.find(kind);
  if (found != tally.by_kind.end()) {
    ++found->second;
  } else if (tally.by_kind.size() < kErrorKinds) {
    tally.by_kind.emplace(std::move(kind), 1);
  } else {
    // Only new kinds land here once the map is full; kinds already in it go on counting.
    ++tally.other;
  }
}

std::string error_tally_text(const ErrorTally& tally, unsigned jobs) {
  if (tally.by_kind.empty() && tally.other == 0) return "";
  std::vector<std::pair<std::string, std::uint64_t>> kinds(tally.by_kind.begin(), tally.by_kind.end());
  // The most first; equals by name, as the map had them.
  std::stable_sort(kinds.begin(), kinds.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string text = "\nerrors by kind (not counted as violations):\n";
  for (const auto& [kind, count] : kinds) text += fmt::format("  {:>8}  {}\n", count, visible_text(kind));
  if (tally.other > 0) text += fmt::format("  {:>8}  other kinds\n", tally.other);
  // The lookup needs kInfoJsonMissing to be spelled exactly as kind_of cuts it from the message.
  if (auto missing = tally.by_kind.find(std::string(kInfoJsonMissing)); missing != tally.by_kind.end())
    text += fmt::format(
        "{} run{} found no info.json {} ms after the listener started: the tool starts slower than {} race{} in flight "
        "allow here; fewer (-j), or a bare --hunt, which finds how many the machine keeps\n",
        missing->second, missing->second == 1 ? "" : "s",
        std::chrono::duration_cast<std::chrono::milliseconds>(kListenerStartPause).count(), jobs, jobs == 1 ? "" : "s");
  return text;
}
