// The artifacts of a stress as one of its reports.
#pragma once

#include <filesystem>
#include <memory>

#include "report/reporter.h"

/// A folder under `dir` for each failed run (see write_artifacts).
std::unique_ptr<Reporter> make_artifacts_reporter(const std::filesystem::path& dir);
