// What a failed race keeps of the tool's own state before its sandbox goes.
#pragma once

#include <filesystem>

/// Name of the note left in a run's folder when the copy of the tool's
/// state was cut at a bound or lost entries.
inline constexpr const char* kToolStateCutNote = "qmr-copy-cut.txt";

/// Empties the run's folder `run_folder` (or makes it) and copies the tool's
/// state, `<home>/.qmr`, into it as qmr/ without following any link, within
/// the bounds of CopyLimits; when they cut it, says so in kToolStateCutNote.
/// An empty `home` copies nothing. Best effort: errors are ignored.
void keep_tool_state(const std::filesystem::path& home, const std::filesystem::path& run_folder) noexcept;
