// One race whose listener's and hook check's operations on the message are
// held and released in a chosen order (--interleave).
//
// The listener, the send and the hook check run with their file calls held
// (platform/held_file_calls.h). Which files are the message's is learnt
// from the run: what the send created or renamed under the home, and
// whatever a path renames one of them to. Calls on other files run at once.
// The listener is parked on its pulse sleep while the send runs and while
// the stop is sent, so that neither meets one of its held calls. In the
// order, a step is released only once both paths wait again (in a held
// call, parked, or gone), so that what each does between two of its steps
// happens before the next step and the order decides the outcome alone.
//
// An order that names the send's rename (S:rename) holds the send too: its
// first rename to where the listener has looked for messages (a name it
// asked after, or a directory it read) is its step, and that rename's
// target is the message, learnt from no other call. The order begins once
// the send waits there; the hook check, started only once the send has
// exited, counts as waiting until it starts.
#pragma once

#include <string>
#include <vector>

#include "model/interleave_order.h"
#include "model/race_result.h"
#include "model/race_settings.h"
#include "platform/interruption.h"

/// A race in one order, as it went.
struct InterleavedRun {
  InterleaveOrder order;
  RaceResult result;  ///< Class error where the order could not be realised, its message saying where it stuck.
  std::vector<HappenedStep> steps;
  std::vector<std::string> free_calls;  ///< Calls on the message outside the order ("L: open .qmr/claimed").
  bool realised = false;
};

/// Runs one race, its steps released in `order` (a whole order). Every
/// wait is bounded: a path that reaches none of its held calls within a
/// few seconds ends the run as an error naming the order and the step.
InterleavedRun interleaved_race(const RaceSettings& settings, const InterleaveOrder& order, Interruption interruption);
