// The names sandboxes carry, the same on every system.
#include <algorithm>
#include <atomic>
#include <cstdint>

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

std::string sandbox_name(std::string_view unique) { return leftover_name(kSandboxStem, unique); }

std::optional<LeftoverName> sandbox_owner(std::string_view name) {
  return parse_leftover_name(name, kSandboxStem, kSandboxUniqueLength);
}
