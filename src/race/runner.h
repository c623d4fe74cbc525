// A small test runner: a table of named cases, selection by name, a report.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

/// Where a case is defined: the position of its name in the source.
struct DefinitionSite {
  std::string_view file;
  unsigned line = 0;
  unsigned column = 0;  ///< 1-based column of the name's first character.
};

/// One entry of the table handed to run_cases.
struct TestCase {
  std::string_view name;           ///< Also the name of the thread it runs on.
  bool ignored = false;            ///< Listed and reported, never run.
  std::string_view ignore_reason;  ///< Shown next to an ignored case; may be empty.
  bool should_fail = false;        ///< Passes only by failing.
  std::string_view kind;           ///< What sort of test it is, for --list.
  DefinitionSite site;
  void (*entry)() = nullptr;  ///< Returns to pass; throws CaseFailure to fail.
};

/// Exit status when every selected case passed.
inline constexpr int kExitPassed = 0;
/// Exit status when a case failed or the command line was invalid.
inline constexpr int kExitFailed = 101;

/// Exit status of a stress compared with a baseline (--baseline) that saw
/// no violation but completed too few runs to show the fix: neither a pass
/// nor a failure.

/// Returned when a signal cut a case short; the caller then ends the
/// process by that signal.
inline constexpr int kExitInterrupted = 130;

/// Which cases a command line picks: those whose name holds one of the
/// filters (equals one, when exact), or every case when there is none.
struct CaseSelection {
  std::vector<std::string> filters;
  bool exact = false;
};

bool is_selected(std::string_view case_name, const CaseSelection& selection);

/// Prints the selected cases, a line each, and returns kExitPassed.
int list_cases(std::span<const TestCase> cases, const CaseSelection& selection);

/// Runs the selected cases once, writes the report to stdout and returns
/// the process exit status.
int run_cases(std::span<const TestCase> cases, const CaseSelection& selection);
