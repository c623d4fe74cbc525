// The names sandboxes carry, the same on every system.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "platform/sandbox_directory.h"

std::string unique_name(std::string_view prefix, std::chrono::system_clock::time_point now) {
  auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
  std::uint64_t nanoseconds = since_epoch.count() < 0 ? 0 : static_cast<std::uint64_t>(since_epoch.count());
  return fmt::format("{}_{}_{}", prefix, own_process_id(), nanoseconds);
}

std::string unique_name(std::string_view prefix) {
  // Races on several threads may ask within the same nanosecond: the field
  // only ever grows within the process, so no two names are alike.
  static std::atomic<std::uint64_t> last{0};
  auto since_epoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  std::uint64_t now = since_epoch.count() < 0 ? 0 : static_cast<std::uint64_t>(since_epoch.count());
  std::uint64_t previous = last.load();
  std::uint64_t chosen = 0;
  do {
    chosen = std::max(now, previous + 1);
  } while (!last.compare_exchange_weak(previous, chosen));
  return unique_name(
      prefix, std::chrono::system_clock::time_point(
                  std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(chosen))));
}

std::optional<ProcessId> sandbox_owner(std::string_view name) {
  constexpr std::string_view prefix = "stream_hook_race.";
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  std::size_t dot = name.find('.');
  std::string_view digits = name.substr(0, dot);
  // The pid (ten digits at most, a Windows DWORD's), a dot and six characters.
  if (dot == std::string_view::npos || name.size() - dot - 1 != 6 || digits.empty() || digits.size() > 10 ||
      digits.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  const std::uint64_t pid = std::stoull(std::string(digits));
  if (pid > static_cast<std::uint64_t>(std::numeric_limits<ProcessId>::max())) return std::nullopt;
  return static_cast<ProcessId>(pid);
}
