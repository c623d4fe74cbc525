// The listener's start: its info.json, and for "count_listeners" and
// "slow_start" its count of the listeners alive.
#pragma once

#include <filesystem>

namespace fake_zarn {

/// Puts info.json in place, or something in its place that is no file.
void publish_info(const std::filesystem::path& agent_dir);

/// With "count_listeners", a listener that logs how many listeners are
/// alive as it starts, itself included.
class CountedListener {
 public:
  CountedListener();
  ~CountedListener();
  CountedListener(const CountedListener&) = delete;
  CountedListener& operator=(const CountedListener&) = delete;

  int at_start_ = 0;  ///< The listeners alive as this one started, itself included.

 private:
#ifdef _WIN32
  void* own_ = nullptr;  ///< Locked for as long as this listener lives (a HANDLE).
#else
  int own_ = -1;  ///< Locked for as long as this listener lives.
#endif
};

/// With "slow_start", 20 ms of CPU time for each listener alive as it started.
void start_slowly_if_told(const CountedListener& counted);

}  // namespace fake_zarn
