/*
 * Turns a race's recorded times and numbers into the text and values that reports show. A step
 * without a time is left out of the timeline, and leaves the hook gap empty, rather than passing
 * for zero.
 */
#include "model/race_result.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include <fmt/format.h>

std::string timeline_text(const Timeline& timeline) {
  const std::array<std::pair<std::optional<double>, std::string_view>, 9> steps{{
      {timeline.listener_started, "listener started"},
      {timeline.info_json_read, "info.json read"},
      {timeline.send_started, "send started"},
      {timeline.send_exited, "send exited"},
      {timeline.hook_check_started, "hook check started"},
      {timeline.hook_check_exited, "hook check exited"},
      {timeline.token_first_seen, "token first seen on the stream"},
      {timeline.stop_started, "stop started"},
      {timeline.listener_exited, "listener exited"},
  }};
  std::vector<std::pair<double, std::string_view>> reached;
  for (const auto& [at, step] : steps)
    if (at) reached.emplace_back(*at, step);
  // The token may show up on the stream before the hook check: list by time.
  std::stable_sort(reached.begin(), reached.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string text;
  for (const auto& [at, step] : reached) text += fmt::format("  {:>9.1f} ms  {}\n", at, step);
  return text;
}

// Four digits are a minimum, so names sort as text in run order only up to run 9999; 12345 gives
// "run-12345".
std::string run_name(std::uint64_t run) { return fmt::format("run-{:04}", run); }

std::optional<double> measured_hook_gap(const Timeline& timeline) {
  if (!timeline.send_exited || !timeline.hook_check_started) return std::nullopt;
  // The difference is not clamped: a hook check that started before the send's exit gives a
  // negative gap.
  return *timeline.hook_check_started - *timeline.send_exited;
}

std::string_view phase_name(RunPhase phase) { return phase == RunPhase::reproduce ? "reproduce" : "main"; }
