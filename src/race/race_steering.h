// A race run under a supervisor that chooses when its tool runs may go on:
// the race asks it at each of its steps, and it starts the tool runs it
// wants to hold. Without one (race_once) a race runs free.
#pragma once

#include "model/file_trace.h"
#include "model/race_result.h"
#include "model/race_settings.h"
#include "platform/interruption.h"
#include "platform/process.h"

class RaceSteering {
 public:
  RaceSteering() = default;
  RaceSteering(const RaceSteering&) = delete;
  RaceSteering& operator=(const RaceSteering&) = delete;
  virtual ~RaceSteering() = default;

  /// Starts the tool run of `role` in `set`, in place of spawn.
  virtual Child start(const Command& command, ProcessSet& set, TraceRole role) = 0;
  // Each step below may fail the case (CaseFailure) or end it (RunInterrupted);
  // every wait in them is bounded and watches `interruption`.
  /// The listener has published its info.json; the send comes next.
  virtual void before_send(Interruption interruption) = 0;
  /// The send has exited; the hook check starts next.
  virtual void before_hook_check(Interruption interruption) = 0;
  /// The hook check has exited.
  virtual void after_hook_check(Interruption interruption) = 0;
  /// The listener's stop is sent next. A supervisor that parks the listener
  /// for it lets it go once the stop waits or ends: a stop that waits for
  /// the listener's exit would otherwise wait out its own bound.
  virtual void before_stop(Interruption interruption) = 0;
  /// The stop has exited; the listener's exit is awaited next.
  virtual void after_stop() = 0;
};

/// race_once, each step asked of `steering` and the tool runs started by it.
RaceResult steered_race_once(const RaceSettings& settings, RaceSteering& steering, Interruption interruption);
