// The reporters' error policy: a report that fails is given up alone,
// once, and the others go on.
#include "report/reporter.h"

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "model/race_result.h"
#include "report/summary_json.h"
#include "model/stress_plan.h"

namespace {

/// A report that records what it is told and throws where asked.
struct ScriptedReport : Reporter {
  std::vector<std::string>* calls;
  std::string name;
  // The default is the largest 64-bit number, which runs 0 to 2 of this test do not reach, so a
  // report built without a failing run records them all.
  std::uint64_t fail_at_run = ~std::uint64_t{0};

  ScriptedReport(std::vector<std::string>* seen, std::string label, std::uint64_t fail_at = ~std::uint64_t{0})
      : calls(seen), name(std::move(label)), fail_at_run(fail_at) {}

  void on_result(const RaceResult& result) override {
    // The throw comes before the record, so a refused run leaves no entry in `calls`.
    if (result.run == fail_at_run) throw std::system_error(std::make_error_code(std::errc::io_error), "cannot write");
    calls->push_back(fmt::format("{} {}", name, result.run));
  }
  void on_finish(const StressEnd& end) override {
    calls->push_back(fmt::format("{} finish, errors: {}", name, end.report_errors));
  }
};

TEST(Reporters, FailingReportIsGivenUpAloneAndOnce) {
  std::vector<std::string> calls;
  Reporters reporters;
  reporters.add("--first a.xml", std::make_unique<ScriptedReport>(&calls, "first", 1));
  reporters.add("--second b.json", std::make_unique<ScriptedReport>(&calls, "second"));
  for (std::uint64_t run = 0; run < 3; ++run) {
    RaceResult result;
    result.run = run;
    reporters.result(result);
  }
  StressPlan plan;
  StressSummary summary;
  StressOutcome outcome;
  // The report errors handed in are empty, yet the second report is expected to see the first
  // one's error at its finish: `Reporters` fills in what it has gathered before passing the end
  // on.
  reporters.finish(StressEnd{plan, {}, summary, outcome, false, "", ""});
  const std::string error = "error: --first a.xml: cannot write: Input/output error\n";
  // The first report throws at run 1, so it has no entry for runs 1 and 2 and none for the finish.
  EXPECT_EQ(calls, (std::vector<std::string>{"first 0", "second 0", "second 1", "second 2",
                                             "second finish, errors: " + error}));
  EXPECT_TRUE(reporters.failed());
  EXPECT_EQ(reporters.errors(), error);
}

}  // namespace
