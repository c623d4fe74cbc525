// What a failed run leaves for later study: a folder per run.
#pragma once

#include <filesystem>
#include <memory>

#include "race_result.h"
#include "reporter.h"

/// Writes `<dir>/run-NNNN/`: report.txt, timeline.txt, listener-stdout.txt,
/// listener-stderr.txt and hook-stdout.txt (the race already copied the
/// tool's state into qmr/ there). Throws std::system_error when a file
/// cannot be written.
void write_artifacts(const std::filesystem::path& dir, const RaceResult& result);

/// Fails with std::system_error unless a file can be created in `dir`
/// (made first if missing).
void check_artifacts_dir(const std::filesystem::path& dir);

/// The artifacts as a reporter: a folder under `dir` for each failed run.
std::unique_ptr<Reporter> make_artifacts_reporter(const std::filesystem::path& dir);
