// What the fake writes for the tests: each run's record of itself
// (calls/<command>.json) and the lines it adds to FAKE_ZARN_REPORT.
#pragma once

#ifdef _WIN32
#include <windows.h>
#endif

#include <string>
#include <vector>

namespace fake_zarn {

/// Records the run of `command` (its arguments, environment, descriptors,
/// stdin when given) and adds its line to the report.
void record(const std::string& command, const std::vector<std::string>& args, const std::string* stdin_bytes);

/// Puts `text` in $HOME/calls/<name>.json and, when FAKE_ZARN_CALLS names a
/// directory, there too.
void publish_record(const std::string& name, const std::string& text);

/// Appends "<what> <home> - <steady clock ns>" to the report, when there is one.
void report_line(const std::string& report, const std::string& what, const std::string& home);

#ifdef _WIN32
/// Appends "process <pid> <creation time> <steady clock ns>" to
/// FAKE_ZARN_REPORT, when it is set, for `process`.
void report_process(HANDLE process);
#else
/// Waits, for at most 20 s, until a line of `report` starts with `prefix`.
void wait_until_reported(const std::string& report, const std::string& prefix);
#endif

}  // namespace fake_zarn
