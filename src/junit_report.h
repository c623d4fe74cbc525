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

#include "race_result.h"

/// What the report says about the stress as a whole, known only at its end.
struct JunitSuite {
  std::string hostname;
  std::chrono::system_clock::time_point started;  ///< Written in UTC, without a zone as the schema wants.
  double seconds = 0;                              ///< Wall time of the whole stress.
  std::uint64_t jobs = 1;
  std::optional<std::uint64_t> runs_requested;  ///< Set for --runs ...
  std::optional<std::chrono::milliseconds> duration;  ///< ... or for --duration.
  std::uint64_t shard_index = 0;
  std::uint64_t shard_total = 1;
  std::chrono::milliseconds hook_delay_min{50};
  std::chrono::milliseconds hook_delay_max{50};
  std::string system_out;  ///< Shown by CI beside the results, e.g. the console summary.
  std::string system_err;
};

struct JunitFiles;

/// A report being written. Move-only; one abandoned before finish_junit removes
/// its temporary files and leaves the target as it was. Use from one thread.
struct JunitWriter {
  JunitWriter();
  explicit JunitWriter(std::unique_ptr<JunitFiles> files);
  JunitWriter(JunitWriter&&) noexcept;
  JunitWriter& operator=(JunitWriter&&) noexcept;
  ~JunitWriter();

  std::unique_ptr<JunitFiles> files;  ///< Empty once finished or moved from.
};

/// Starts a report for `target`; the test cases go to a temporary file beside it.
/// Throws std::system_error when that file cannot be created.
JunitWriter open_junit(const std::filesystem::path& target);

/// Appends the test case of one run. Throws std::system_error on a write error.
void add_testcase(JunitWriter& writer, const RaceResult& result);

/// Writes the whole document and renames it onto the target; the writer is
/// empty afterwards. Throws std::system_error, leaving the target untouched.
void finish_junit(JunitWriter& writer, const JunitSuite& suite);

/// "2026-12-15T10:00:00": a time in UTC as the schema's timestamp attribute.
std::string junit_timestamp(std::chrono::system_clock::time_point time);
