// What one race is asked to do, and the race's fixed times.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "model/race_result.h"

/// Time between the send's exit and the hook check when nothing else is asked.
inline constexpr std::chrono::microseconds kDefaultHookDelay{50'000};
/// The longest pause before the hook check that a run may be asked for.
inline constexpr std::chrono::milliseconds kMaxHookDelay{60'000};
/// The pulse the listener is asked for: it bounds how long a message can
/// wait unseen, and so the window where the two paths can meet.
inline constexpr std::chrono::microseconds kListenerPulse{10'000};
/// Time the listener gets to write its info.json.
inline constexpr std::chrono::milliseconds kListenerStartPause{500};

/// What one race needs to know.
struct RaceSettings {
  std::string tool;  ///< Absolute path of the tool's executable.
  std::chrono::microseconds hook_delay = kDefaultHookDelay;
  Perturbation perturbation = Perturbation::none;
  std::uint64_t run = 0;            ///< The run's number, carried into the result ...
  RunPhase phase = RunPhase::main;  ///< ... and so are these two.
  std::uint32_t round = 0;
  /// For a failed run, this folder is emptied (or made) and the tool's state
  /// (the home's .qmr tree) is copied to `<this>/qmr` before the sandbox goes.
  std::optional<std::filesystem::path> keep_tool_state;
  /// Record what the tool does to its files, and with which recorder: only
  /// one the program found at its start that it may use (fanotify in its
  /// own mount namespace, or ptrace).
  FileRecorder file_recorder = FileRecorder::off;
};
