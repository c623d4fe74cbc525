// Runs many races on worker threads and hands each result on as it comes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "model/race_result.h"
#include "model/stress_plan.h"
#include "platform/interruption.h"

/// Receives each result; called for one result at a time.
using ResultSink = std::function<void(const RaceResult&)>;
/// Called about every `tick` on the calling thread while runs go on.
using TickSink = std::function<void()>;

/// Runs the plan on `plan.jobs` threads. Stops starting runs at an
/// interruption, at the failure limit, or when the runs or the time are
/// used up; returns once every run in flight has ended. Each run's waits
/// end at `runs_end` (see race_once), the program's interruption unless told.
StressOutcome run_stress(const StressPlan& plan, const ResultSink& on_result, const TickSink& on_tick,
                         Interruption runs_end = program_interruption(),
                         std::chrono::milliseconds tick = std::chrono::milliseconds(200));
