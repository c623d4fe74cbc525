// What a failed run leaves for later study: a folder per run.
//
// Nothing already in the artifacts folder can redirect a write: a run's
// folder and every file in it are opened by name relative to the folder
// above, never through a link, and whatever held a name before (a link an
// earlier stress left, or one planted there) is removed, not followed.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "model/race_result.h"

/// Writes `<dir>/run-NNNN/`: report.txt, timeline.txt, trace.jsonl (the
/// file trace, an event a line, where a recorder ran), listener-stdout.txt,
/// listener-stderr.txt and hook-stdout.txt, each replacing whatever had its
/// name (the race already emptied the folder and copied the tool's state
/// into qmr/ there; a folder it did not make is made). Throws
/// std::system_error when a file cannot be written. report.txt's command
/// begins with `program`, the name the program was started by.
void write_artifacts(const std::filesystem::path& dir, const RaceResult& result, std::string_view program);

/// Writes `<dir>/<folder>/` as write_artifacts does, with `report` as its
/// report.txt: what a mode of its own writes for its failed run.
void write_run_folder(const std::filesystem::path& dir, const std::string& folder, std::string_view report,
                      const RaceResult& result);

/// Fails with std::system_error unless a file can be created in `dir`
/// (made first if missing).
void check_artifacts_dir(const std::filesystem::path& dir);
