// Interruption: the program ends every tool process, removes the sandbox,
// reports the case as interrupted and dies by the same signal.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "race_harness.h"
#include "test_support.h"
#include "text/text.h"

namespace {

struct Moment {
  const char* name;
  const char* mode;
  const char* after;  ///< The tool run whose start the signal follows.
  std::chrono::milliseconds delay;
};

// Before info.json is read (500 ms after the listener's start), during the
// 2 s delivery wait (nothing is delivered), during the 12 s exit wait (the
// listener ignores the stop).
void PrintTo(const Moment& m, std::ostream* os) { *os << m.name; }

const Moment kMoments[] = {
    {"before_info_json", "exactly_once", "poll", std::chrono::milliseconds(150)},
    {"delivery_wait", "neither", "hook-check", std::chrono::milliseconds(500)},
    {"exit_wait", "stubborn", "stop", std::chrono::milliseconds(500)},
};

struct Signal {
  int number;
  const char* name;
};

void PrintTo(const Signal& s, std::ostream* os) { *os << s.name; }

const Signal kSignals[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};

/// The program, given `args`, gets `sig` at `moment`: it ends the run,
/// reports it interrupted and dies by the signal, leaving nothing running
/// (the harness looks for the run's processes) and nothing on disk.
void expect_interrupted(const Signal& sig, const Moment& moment, std::vector<std::string> args = {}) {
  PrivateDir dir;
  RaceLaunch launch;
  launch.mode = moment.mode;
  launch.args = std::move(args);
  launch.limit = std::chrono::seconds(60);
  bool sent = false;
  launch.while_running = [&](pid_t pid, const std::function<bool()>& exited) {
    if (!wait_for_line_starting(dir.report(), moment.after, exited)) return;
    auto until = std::chrono::steady_clock::now() + moment.delay;
    while (std::chrono::steady_clock::now() < until && !exited())
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (exited()) return;
    ::kill(pid, sig.number);
    sent = true;
  };
  ProgramRun run = run_race(launch, dir);
  ASSERT_TRUE(sent) << "the program ended before the moment came:\n" << excerpt(run.out);
  EXPECT_EQ(run.signal, sig.number) << "exit code " << run.exit_code << "\n" << excerpt(run.out);
  EXPECT_TRUE(
      std::regex_search(run.out, std::regex("(^|\n)case " + kCaseName + R"( \.\.\. interrupted \(\d+\.\d+ s\)\n)")))
      << excerpt(run.out);
  EXPECT_TRUE(std::regex_search(
      run.out,
      std::regex(
          R"((^|\n)result: interrupted\. 0 passed; 0 failed; 0 ignored; 0 filtered out; finished in \d+\.\d+ s\n)")))
      << excerpt(run.out);
  // Well before the 12 s exit wait would have run out by itself.
  EXPECT_LT(run.seconds, 10);
}

class Interruption : public testing::TestWithParam<std::tuple<Signal, Moment>> {};

TEST_P(Interruption, EndsTheRunReportsItAndDiesByTheSameSignal) {
  expect_interrupted(std::get<0>(GetParam()), std::get<1>(GetParam()));
}

// Traced by ptrace, the tool's processes are stopped at their file calls
// by helpers of the program's: an interruption ends them all the same,
// none left stopped or traced.
class TracedInterruption : public testing::TestWithParam<Moment> {};

TEST_P(TracedInterruption, EndsEveryTracedProcess) {
  expect_interrupted({SIGTERM, "SIGTERM"}, GetParam(), {"--explain", "ptrace"});
}

INSTANTIATE_TEST_SUITE_P(AtEachStep, Interruption,
                         testing::Combine(testing::ValuesIn(kSignals), testing::ValuesIn(kMoments)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

INSTANTIATE_TEST_SUITE_P(AtEachStep, TracedInterruption, testing::ValuesIn(kMoments),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
