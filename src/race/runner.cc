/*
 * Runs a table of cases one after another and reports on them as text. Selection comes first:
 * run_cases and list_cases both ask is_selected, so a listing shows the cases a run would take up.
 * Each selected case that is not ignored goes through run_one, which starts a thread for it, and
 * run_entry, which turns whatever the entry throws into a value. Failures are gathered with
 * pointers into the caller's table and printed after the last case, and the exit status is derived
 * from them and from the interrupted flag.
 */
#include "race/runner.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/console.h"
#include "platform/resources.h"
#include "race/failure.h"

namespace {

/// How one case ended, with what the report shows of a failure.
struct CaseResult {
  bool passed = false;
  bool interrupted = false;            ///< A signal cut the case short.
  std::optional<CaseFailure> failure;  ///< Set when the case stopped with a failure.
  std::chrono::duration<double> duration{};
};

// Nothing thrown by the entry may leave this function: it runs at the top of a thread, where an
// escaping exception would end the whole process. An interruption is not a failure, so it is
// reported through the flag and the result stays empty.
std::optional<CaseFailure> run_entry(const TestCase& test_case, bool& interrupted) {
  try {
    test_case.entry();
    return std::nullopt;
  } catch (const RunInterrupted&) {
    interrupted = true;
    return std::nullopt;
  } catch (const CaseFailure& failure) {
    return failure;
  } catch (const std::exception& error) {
    return CaseFailure{fmt::format("unexpected error: {}", error.what()), std::nullopt, {}};
  } catch (...) {
    return CaseFailure{"unexpected error of unknown type", std::nullopt, {}};
  }
}

CaseResult run_one(const TestCase& test_case) {
  CaseResult result;
  auto start = std::chrono::steady_clock::now();
  // The case runs on a thread named after it; the runner only waits.
  std::thread worker([&] {
    name_this_thread(test_case.name);
    result.failure = run_entry(test_case, result.interrupted);
  });
  // The worker writes to `result` by reference, so it must be joined before the duration is set or
  // anything is read.
  worker.join();
  result.duration = std::chrono::steady_clock::now() - start;
  // Returning before the verdict keeps a cut-short case from being judged, above all a should_fail
  // case, which would otherwise be reported as having passed when it was expected to fail.
  if (result.interrupted) return result;
  if (test_case.should_fail) {
    // The outcome is turned round: a failure passes the case and is dropped, while a clean return
    // gets a failure made up for it. Either way a case that did not pass holds a failure, which
    // run_cases relies on.
    result.passed = result.failure.has_value();
    result.failure =
        result.passed
            ? std::nullopt
            : std::optional<CaseFailure>(CaseFailure{"the case passed but was expected to fail", std::nullopt, {}});
  } else {
    result.passed = !result.failure.has_value();
  }
  return result;
}

std::string site_text(const DefinitionSite& site) { return fmt::format("{}:{}:{}", site.file, site.line, site.column); }

void print_failure(const TestCase& test_case, const CaseFailure& failure) {
  std::string text = fmt::format("---- {} ({}) ----\n{}\n", test_case.name, site_text(test_case.site), failure.message);
  print_out(text + compared_and_position(failure.compared, failure.where) + failure.why + "\n");
}

}  // namespace

bool is_selected(std::string_view case_name, const CaseSelection& selection) {
  if (selection.filters.empty()) return true;
  for (std::string_view filter : selection.filters) {
    // With the filter "race", a case named "race_once" is picked by the substring search but not
    // when exact is set.
    bool matches = selection.exact ? case_name == filter : case_name.find(filter) != std::string_view::npos;
    if (matches) return true;
  }
  return false;
}

int list_cases(std::span<const TestCase> cases, const CaseSelection& selection) {
  for (const TestCase& test_case : cases) {
    if (!is_selected(test_case.name, selection)) continue;
    print_out(fmt::format("{}: {} ({}){}\n", test_case.name, test_case.kind, site_text(test_case.site),
                          test_case.ignored ? " [ignored]" : ""));
  }
  return kExitPassed;
}

int run_cases(std::span<const TestCase> cases, const CaseSelection& selection) {
  std::vector<const TestCase*> selected;
  for (const TestCase& test_case : cases)
    if (is_selected(test_case.name, selection)) selected.push_back(&test_case);

  print_out(fmt::format("running {} case{}\n", selected.size(), selected.size() == 1 ? "" : "s"));
  auto start = std::chrono::steady_clock::now();
  std::size_t passed = 0;
  std::size_t ignored = 0;
  bool interrupted = false;
  std::vector<std::pair<const TestCase*, CaseFailure>> failures;
  for (const TestCase* test_case : selected) {
    if (test_case->ignored) {
      ++ignored;
      print_out(fmt::format("case {} ... ignored{}{}\n", test_case->name, test_case->ignore_reason.empty() ? "" : ", ",
                            test_case->ignore_reason));
      continue;
    }
    // The line is left open while the case runs; the verdict and the time complete it.
    print_out(fmt::format("case {} ... ", test_case->name));
    CaseResult result = run_one(*test_case);
    if (result.interrupted) {
      print_out(fmt::format("interrupted ({:.2f} s)\n", result.duration.count()));
      interrupted = true;
      break;
    }
    print_out(fmt::format("{} ({:.2f} s)\n", result.passed ? "ok" : "FAILED", result.duration.count()));
    if (result.passed) {
      ++passed;
    } else {
      // The dereference needs a failure to be set, which run_one ensures for a case that neither
      // passed nor was interrupted.
      failures.emplace_back(test_case, *result.failure);
    }
  }
  std::chrono::duration<double> total = std::chrono::steady_clock::now() - start;

  if (!failures.empty()) {
    print_out("\nfailures:\n\n");
    for (const auto& [test_case, failure] : failures) print_failure(*test_case, failure);
    std::string names = "failures:\n";
    for (const auto& [test_case, failure] : failures) names += fmt::format("    {}\n", test_case->name);
    print_out(names);
  }
  // An interruption outranks failures seen earlier, here and in the exit status. The cut-short
  // case and those after it enter none of the counts, so the figures then add up to less than the
  // table's size.
  std::string_view outcome = interrupted ? "interrupted" : failures.empty() ? "ok" : "FAILED";
  print_out(fmt::format("\nresult: {}. {} passed; {} failed; {} ignored; {} filtered out; finished in {:.2f} s\n",
                        outcome, passed, failures.size(), ignored, cases.size() - selected.size(), total.count()));
  if (interrupted) return kExitInterrupted;
  return failures.empty() ? kExitPassed : kExitFailed;
}
