// The JUnit XML report of a stress, in the Ant schema that Jenkins, GitLab and
// GitHub test reporters read: one test case per run, written as each run ends
// so that memory stays flat however long the stress goes on.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/fd.h"
#include "platform/interruption.h"
#include "model/race_result.h"
#include "platform/report_file.h"
#include "report/reporter.h"

/// What the report says about the stress as a whole, known only at its end.
struct JunitSuite {
  std::string hostname;
  std::chrono::system_clock::time_point started;  ///< Written in UTC, without a zone as the schema wants.
  double seconds = 0;                             ///< Wall time of the whole stress.
  std::uint64_t jobs = 1;
  std::optional<std::uint64_t> runs_requested;        ///< Set for --runs ...
  std::optional<std::chrono::milliseconds> duration;  ///< ... or for --duration.
  std::uint64_t shard_index = 0;
  std::uint64_t shard_total = 1;
  std::chrono::microseconds hook_delay_min{50'000};
  std::chrono::microseconds hook_delay_max{50'000};
  std::string system_out;  ///< Shown by CI beside the results, e.g. the console summary.
  std::string system_err;
};

/// A report being written: its test cases wait in a nameless file until
/// finish_junit knows the totals that come before them. Move-only; one
/// abandoned before finish_junit leaves nothing behind. Use from one thread.
struct JunitWriter {
  ReportTarget target;
  Fd cases;  ///< Empty once finished.
  std::uint64_t tests = 0;
  std::uint64_t failures = 0;
  std::uint64_t errors = 0;
  std::uint64_t skipped = 0;
  /// The name the program was started by: a failure's command begins with it.
  std::string program = "stream_hook_race";
};

/// Where a report for `target` keeps its test cases until the end: beside
/// the target, on the disk the report itself needs, whatever the tools do to
/// the temporary directory; for a target with no folder of its own (a FIFO,
/// a device, a file handed to the program open), `temporary_dir`.
std::filesystem::path junit_spool_folder(const ReportTarget& target, const std::filesystem::path& temporary_dir);

/// Starts a report for `target`, keeping its test cases in a nameless file
/// in `spool_dir` meanwhile. Throws std::system_error when no file can be
/// made there.
JunitWriter open_junit(const ReportTarget& target, const std::filesystem::path& spool_dir);

/// Appends the test case of one run. Throws std::system_error on a write error.
void add_testcase(JunitWriter& writer, const RaceResult& result);

/// Writes the whole document onto the target (see ReportFile); the writer is
/// finished afterwards. Throws std::system_error, leaving the target untouched.
void finish_junit(JunitWriter& writer, const JunitSuite& suite, Interruption interruption = {});

/// The JUnit report of a stress, as one of its reporters; its test cases
/// wait in junit_spool_folder(target, temporary_dir).
std::unique_ptr<Reporter> make_junit_reporter(const ReportTarget& target, const std::filesystem::path& temporary_dir);

/// "2026-12-15T10:00:00": a time in UTC as the schema's timestamp attribute.
std::string junit_timestamp(std::chrono::system_clock::time_point time);
