// Cases that pass and fail on purpose, for testing the runner from outside.
#include <pthread.h>

#include <stdexcept>
#include <string>

#include "race/failure.h"
#include "cli/case_command_line.h"

namespace {

void passes() {}

void fails_an_equality_check() { check_equal(2, 1, "counts differ\nsecond line"); }

void throws_a_standard_exception() { throw std::runtime_error("boom"); }

void fails_as_expected() { fail("this failure is expected"); }

void never_runs() { fail("an ignored case ran"); }

/// Fails unless the case runs on a thread named after it (cut to 15 bytes).
void runs_on_a_thread_named_after_the_case() {
  // Fifteen bytes and the terminating NUL. The zeroed array leaves an empty name if the call
  // fails, so the check below then fails too.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  check_equal(std::string(name), std::string("runs_on_a_threa"), "thread name");
}

// `line` is written by hand in the table, as 12 for `passes`, so a line added or removed above a
// case means changing its number there. Column 6 is where the name starts after "void ".
constexpr TestCase unit_case(std::string_view name, unsigned line, void (*entry)()) {
  TestCase test_case;
  test_case.name = name;
  test_case.kind = "unit test";
  test_case.site = {__FILE__, line, 6};
  test_case.entry = entry;
  return test_case;
}

// Takes a copy and returns it changed, so these wrappers nest around `unit_case` in a constant
// table.
constexpr TestCase expected_to_fail(TestCase test_case) {
  test_case.should_fail = true;
  return test_case;
}

// `reason` is only a view: its text must outlive the table, as a literal does.
constexpr TestCase ignored(TestCase test_case, std::string_view reason) {
  test_case.ignored = true;
  test_case.ignore_reason = reason;
  return test_case;
}

// `never_runs` would fail if called, so an ignored case that runs anyway shows up.
constexpr TestCase kCases[] = {
    unit_case("passes", 12, passes),
    unit_case("fails_an_equality_check", 14, fails_an_equality_check),
    unit_case("throws_a_standard_exception", 16, throws_a_standard_exception),
    expected_to_fail(unit_case("fails_as_expected", 18, fails_as_expected)),
    ignored(unit_case("never_runs", 20, never_runs), "kept for the report"),
    unit_case("runs_on_a_thread_named_after_the_case", 23, runs_on_a_thread_named_after_the_case),
};

}  // namespace

int main(int argc, char** argv) { return run_cases(kCases, argc, argv); }
