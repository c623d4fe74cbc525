// One race between the stream listener and the hook check, from set-up to
// verdict, as a value.
#pragma once

#include "model/race_result.h"
#include "model/race_settings.h"
#include "platform/interruption.h"

/// Runs one race in a sandbox of its own. Whatever happens, every process
/// it started has been killed and reaped, its reader joined and its sandbox
/// removed when it returns. `interruption` ends the race's own waits (its
/// pauses, its tool runs, its reader): the run then ends interrupted, not
/// counted. Its cleanup's waits watch the program's interruption alone,
/// so that a run cut short by another still ends whole.
RaceResult race_once(const RaceSettings& settings, Interruption interruption = program_interruption());

/// True when a single run counts as passed: delivered exactly once. (A
/// stress also fails a run that saw another run's token.)
bool delivered_exactly_once(const RaceResult& result);
