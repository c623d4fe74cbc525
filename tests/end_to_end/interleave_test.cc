// --interleave as its users meet it: every order of the two paths' list,
// open and rename of the message tried once, against fake tools that race
// for real and one that does not, the command it prints that fails every
// time, and the bounds that end an order the tool never lets happen.
#include <signal.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "as_nobody.h"
#include "race_harness.h"
#include "test_support.h"
#include "text/text.h"

namespace {

/// The class of each order, from the program's "order  N/M ORDER: CLASS" lines.
std::map<std::string, std::string> classes_by_order(const std::string& out) {
  std::map<std::string, std::string> classes;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("order ")) continue;
    const std::size_t space = line.find(' ', line.find('/'));
    const std::size_t colon = line.rfind(": ");
    if (space == std::string::npos || colon == std::string::npos || colon < space) continue;
    classes[line.substr(space + 1, colon - space - 1)] = line.substr(colon + 2);
  }
  return classes;
}

std::vector<std::string> steps_of(const std::string& order) {
  std::vector<std::string> steps;
  std::istringstream words(order);
  for (std::string step; std::getline(words, step, ',');) steps.push_back(step);
  return steps;
}

std::size_t place(const std::vector<std::string>& steps, const std::string& step) {
  return static_cast<std::size_t>(std::find(steps.begin(), steps.end(), step) - steps.begin());
}

/// The line after `label`, without it; empty when there is none.
std::string line_after(const std::string& out, const std::string& label) {
  const std::size_t at = out.find("\n" + label);
  if (at == std::string::npos) return {};
  const std::size_t begin = at + 1 + label.size();
  return out.substr(begin, out.find('\n', begin) - begin);
}

/// Where the machine cannot hold a tool's calls the mode says so in one
/// line, and the test has nothing to look at.
#define SKIP_WHERE_REFUSED(run) \
  if (contains((run).err, "error: --interleave is not available here: ")) GTEST_SKIP() << (run).err

RaceLaunch interleave_launch(const std::string& mode, std::vector<std::string> args) {
  RaceLaunch launch;
  launch.mode = mode;
  launch.args = {"--interleave"};
  launch.args.insert(launch.args.end(), args.begin(), args.end());
  launch.limit = std::chrono::seconds(240);
  return launch;
}

// The check-then-remove tool, and the same with the hook check delivering
// from a child it forks: the child's calls are held as its parent's.
class CheckThenRemove : public testing::TestWithParam<const char*> {};

TEST_P(CheckThenRemove, DeliversTwiceInExactlyTheOrdersWhereEachOpensBeforeTheOtherRemoves) {
  const std::string mode = GetParam();
  ProgramRun run = run_race(interleave_launch(mode, {}));
  SKIP_WHERE_REFUSED(run);
  EXPECT_EQ(run.exit_code, 101) << excerpt(run.out) << run.err;
  const std::map<std::string, std::string> classes = classes_by_order(run.out);
  ASSERT_EQ(classes.size(), 20u) << excerpt(run.out);
  std::size_t twice = 0;
  for (const auto& [order, race_class] : classes) {
    const std::vector<std::string> steps = steps_of(order);
    ASSERT_EQ(steps.size(), 6u) << order;
    const bool both_read_first =
        place(steps, "L:open") < place(steps, "H:rename") && place(steps, "H:open") < place(steps, "L:rename");
    twice += both_read_first ? 1 : 0;
    if (both_read_first) {
      EXPECT_EQ(race_class, "duplicated") << order;
    } else {
      EXPECT_TRUE(race_class == "stream" || race_class == "hook") << order << ": " << race_class;
    }
  }
  EXPECT_EQ(twice, 12u);
  EXPECT_TRUE(contains(run.out,
                       "\n12 of 20 orders deliver twice: every order where each path opens the message before the "
                       "other renames or removes it\n"))
      << excerpt(run.out);
  // The command it prints fails every time: here, once more.
  const std::string reproduce = line_after(run.out, "reproduce: ");
  ASSERT_FALSE(reproduce.empty()) << excerpt(run.out);
  std::istringstream split(reproduce);
  std::vector<std::string> args;
  for (std::string word; split >> word;) args.push_back(word);
  ASSERT_EQ(args.size(), 5u) << reproduce;
  EXPECT_EQ(args[1], "--interleave");
  EXPECT_EQ(args[3], "--runs");
  ProgramRun again = run_race(interleave_launch(mode, {args[2], "--runs", "3"}));
  EXPECT_EQ(again.exit_code, 101) << excerpt(again.out) << again.err;
  const std::map<std::string, std::string> repeated = classes_by_order(again.out);
  ASSERT_EQ(repeated.size(), 1u) << excerpt(again.out);
  EXPECT_EQ(repeated.begin()->second, "duplicated");
  EXPECT_EQ(again.commands.size(), 12u) << "three races of listener, send, hook check and stop";
}

INSTANTIATE_TEST_SUITE_P(Interleave, CheckThenRemove, testing::Values("racy_remove", "racy_remove,hook_forks"),
                         [](const auto& info) { return param_name(info.param); });

TEST(Interleave, AToolThatClaimsByRenameDeliversExactlyOnceInEveryOrder) {
  ProgramRun run = run_race(interleave_launch("exactly_once", {}));
  SKIP_WHERE_REFUSED(run);
  EXPECT_EQ(run.exit_code, 0) << excerpt(run.out) << run.err;
  const std::map<std::string, std::string> classes = classes_by_order(run.out);
  EXPECT_EQ(classes.size(), 20u) << excerpt(run.out);
  for (const auto& [order, race_class] : classes)
    EXPECT_TRUE(race_class == "stream" || race_class == "hook") << order << ": " << race_class;
  EXPECT_TRUE(contains(run.out, "\nexactly once in every order of these operations (20 orders)\n")) << excerpt(run.out);
}

/// The words of a printed "reproduce: PROGRAM --interleave ORDER --runs 1" line.
std::vector<std::string> reproduce_words(const std::string& out) {
  std::istringstream split(line_after(out, "reproduce: "));
  std::vector<std::string> words;
  for (std::string word; split >> word;) words.push_back(word);
  return words;
}

// A listener that moves its cursor on at each listing passes over a message
// renamed in after it, and its hook check takes the message for seen.
TEST(Interleave, WithTheSendHeldACursorToolLosesTheMessageInExactlyTheOrdersWhereTheSendRenamesAfterTheListing) {
  ProgramRun run = run_race(interleave_launch("racy_cursor", {"--with-send"}));
  SKIP_WHERE_REFUSED(run);
  EXPECT_EQ(run.exit_code, 101) << excerpt(run.out) << run.err;
  const std::map<std::string, std::string> classes = classes_by_order(run.out);
  ASSERT_EQ(classes.size(), 30u) << excerpt(run.out);
  std::size_t lost = 0;
  for (const auto& [order, race_class] : classes) {
    const std::vector<std::string> steps = steps_of(order);
    const bool after_listing =
        place(steps, "S:rename") < steps.size() && place(steps, "L:list") < place(steps, "S:rename");
    lost += after_listing ? 1 : 0;
    if (after_listing) {
      EXPECT_EQ(race_class, "lost") << order;
    } else {
      EXPECT_TRUE(race_class == "stream" || race_class == "hook") << order << ": " << race_class;
    }
  }
  EXPECT_EQ(lost, 10u);
  EXPECT_TRUE(contains(
      run.out,
      "\n10 of 30 orders lose the message: every order where the send's rename follows the listener's listing\n"))
      << excerpt(run.out);
  const std::vector<std::string> args = reproduce_words(run.out);
  ASSERT_EQ(args.size(), 5u) << excerpt(run.out);
  EXPECT_EQ(args[2], "L:list,S:rename");
  ProgramRun again = run_race(interleave_launch("racy_cursor", {args[2], "--runs", "3"}));
  EXPECT_EQ(again.exit_code, 101) << excerpt(again.out) << again.err;
  const std::map<std::string, std::string> repeated = classes_by_order(again.out);
  ASSERT_EQ(repeated.size(), 1u) << excerpt(again.out);
  EXPECT_EQ(repeated.begin()->second, "lost");
  EXPECT_EQ(again.commands.size(), 12u) << "three races of listener, send, hook check and stop";
}

// Run whole before the order, as without --with-send, the send never lands
// after a listing: the same tool passes every order.
TEST(Interleave, WithoutTheSendHeldTheCursorToolPassesEveryOrder) {
  ProgramRun run = run_race(interleave_launch("racy_cursor", {}));
  SKIP_WHERE_REFUSED(run);
  EXPECT_EQ(run.exit_code, 0) << excerpt(run.out) << run.err;
  EXPECT_TRUE(contains(run.out, "\nexactly once in every order of these operations (20 orders)\n")) << excerpt(run.out);
}

TEST(Interleave, AToolThatClaimsByRenameDeliversExactlyOnceInEveryOrderWithTheSendHeld) {
  ProgramRun run = run_race(interleave_launch("exactly_once", {"--with-send"}));
  SKIP_WHERE_REFUSED(run);
  EXPECT_EQ(run.exit_code, 0) << excerpt(run.out) << run.err;
  const std::map<std::string, std::string> classes = classes_by_order(run.out);
  EXPECT_EQ(classes.size(), 30u) << excerpt(run.out);
  for (const auto& [order, race_class] : classes)
    EXPECT_TRUE(race_class == "stream" || race_class == "hook") << order << ": " << race_class;
  EXPECT_TRUE(contains(run.out, "\nexactly once in every order of these operations (30 orders)\n")) << excerpt(run.out);
}

TEST(Interleave, AHookCheckThatNeverReachesAHeldCallEndsItsOrderAsAnErrorWithinItsBound) {
  ProgramRun run = run_race(interleave_launch("hook_hangs", {"H:list", "--runs", "1"}));
  SKIP_WHERE_REFUSED(run);
  EXPECT_EQ(run.exit_code, 101) << excerpt(run.out) << run.err;
  EXPECT_FALSE(run.killed_at_limit);
  EXPECT_EQ(classes_by_order(run.out).begin()->second, "error") << excerpt(run.out);
  EXPECT_TRUE(contains(run.out,
                       "could not be realised: it stuck at step 1 (H:list) with no call from either path for 5 s: "
                       "the listener waited in its held pulse sleep; the hook check was running and had reached "
                       "none of its held calls"))
      << excerpt(run.out);
}

TEST(Interleave, TheSummaryAndTheJunitReportSayPerOrderWhatTheConsoleSays) {
  PrivateDir dir;
  const std::string json_path = (dir.path() / "interleave.json").string();
  const std::string junit_path = (dir.path() / "interleave.xml").string();
  ProgramRun run = run_race(interleave_launch("racy_remove", {"H:list,L:list,H:open,L:open", "--runs", "2",
                                                              "--summary-json", json_path, "--junit", junit_path}));
  SKIP_WHERE_REFUSED(run);
  EXPECT_EQ(run.exit_code, 101) << excerpt(run.out) << run.err;
  const nlohmann::json summary = nlohmann::json::parse(read_whole_file(json_path));
  EXPECT_EQ(summary["kind"], "interleave");
  EXPECT_EQ(summary["verdict"], "failed");
  EXPECT_EQ(summary["reproduce"], "--interleave H:list,L:list,H:open,L:open,L:rename,H:rename --runs 1");
  ASSERT_EQ(summary["results"].size(), 1u);
  const nlohmann::json& order = summary["results"][0];
  EXPECT_EQ(order["order"], "H:list,L:list,H:open,L:open,L:rename,H:rename");
  EXPECT_EQ(order["classes"], nlohmann::json({"duplicated", "duplicated"}));
  EXPECT_EQ(order["steps"][0], "H:list    stat .qmr/pending");
  EXPECT_TRUE(order.contains("reading")) << order.dump();
  pugi::xml_document junit;
  ASSERT_TRUE(junit.load_file(junit_path.c_str())) << read_whole_file(junit_path);
  const pugi::xml_node suite = junit.child("testsuites").child("testsuite");
  EXPECT_STREQ(suite.attribute("tests").value(), "1");
  EXPECT_STREQ(suite.attribute("failures").value(), "1");
  const pugi::xml_node failure = suite.child("testcase").child("failure");
  EXPECT_STREQ(suite.child("testcase").attribute("name").value(), "H:list,L:list,H:open,L:open,L:rename,H:rename");
  EXPECT_STREQ(failure.attribute("message").value(), "duplicated in 2 of 2 runs");
}

TEST(Interleave, AnOrderOutOfPlaceIsRefusedBeforeAnyToolRuns) {
  ProgramRun run = run_race(interleave_launch("exactly_once", {"L:open,L:list"}));
  EXPECT_EQ(run.exit_code, 101);
  EXPECT_EQ(run.err,
            "error: --interleave L:open,L:list: 'L:open' out of place: each path's steps come as list, open, rename, "
            "each once\n");
  EXPECT_TRUE(run.commands.empty());
}

TEST(Interleave, AnOrderAndWithSendTogetherAreRefusedBeforeAnyToolRuns) {
  ProgramRun run = run_race(interleave_launch("exactly_once", {"L:list", "--with-send"}));
  EXPECT_EQ(run.exit_code, 101);
  EXPECT_EQ(run.err,
            "error: --interleave takes an order or --with-send, not both: an order holds the send where it names "
            "S:rename\n");
  EXPECT_TRUE(run.commands.empty());
}

TEST(Interleave, NeedsNoPrivilege) {
  PrivateDir dir;
  const AsNobody nobody = as_nobody(dir);
  if (!nobody.why_not.empty()) GTEST_SKIP() << nobody.why_not;
  RaceLaunch launch = interleave_launch("racy_remove", {"L:list,H:list,L:open,H:open", "--runs", "1"});
  launch.wrapper = nobody.wrapper;
  ProgramRun run = run_race(launch, dir);
  SKIP_WHERE_REFUSED(run);
  EXPECT_EQ(run.exit_code, 101) << excerpt(run.out) << run.err;
  EXPECT_EQ(classes_by_order(run.out)["L:list,H:list,L:open,H:open,L:rename,H:rename"], "duplicated")
      << excerpt(run.out) << run.err;
}

// The bundled stand-in stops its listener with SIGTERM: sent while the
// listener is parked, it lands on no held call, and the listener ends on it.
TEST(Interleave, TheStandInStoppedBySignalWhileParkedDeliversExactlyOnce) {
  RaceLaunch launch = interleave_launch("", {"H:list,L:list,H:open,L:open", "--runs", "1"});
  launch.program = RACE_PROGRAM;
  ProgramRun run = run_race(launch);
  SKIP_WHERE_REFUSED(run);
  EXPECT_EQ(run.exit_code, 0) << excerpt(run.out) << run.err;
  EXPECT_TRUE(contains(run.out, "\nexactly once in every order of these operations (1 order)\n")) << excerpt(run.out);
}

// A signal ends the mode within the order it came in, and the program dies
// by it, as a race's interruption does: the children whose calls are held
// are started so that the program keeps its own handlers.
TEST(Interleave, AnInterruptionEndsTheModeAndTheProgramDiesByTheSameSignal) {
  PrivateDir dir;
  RaceLaunch launch = interleave_launch("exactly_once", {});
  bool sent = false;
  launch.while_running = [&](pid_t pid, const std::function<bool()>& exited) {
    if (!wait_for_line_starting(dir.report(), "hook-check", exited)) return;
    ::kill(pid, SIGTERM);
    sent = true;
  };
  ProgramRun run = run_race(launch, dir);
  SKIP_WHERE_REFUSED(run);
  ASSERT_TRUE(sent) << "the program ended before a hook check started:\n" << excerpt(run.out) << run.err;
  EXPECT_EQ(run.signal, SIGTERM) << "exit code " << run.exit_code << "\n" << excerpt(run.out) << run.err;
  EXPECT_FALSE(contains(run.out, "in every order of these operations")) << excerpt(run.out);
}

}  // namespace
