// The command line of a program that only has cases.
#pragma once

#include <span>

#include "race/runner.h"

/// The whole command line of a program that only has cases, read by the
/// same parser as the race program's: --help and --list answer, usage
/// errors and stress options are refused on stderr; else run_cases.
int run_cases(std::span<const TestCase> cases, int argc, const char* const* argv);
