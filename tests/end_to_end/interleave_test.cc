// --interleave as its users meet it: every order of the two paths' list,
// open and rename of the message tried once, against fake tools that race
// for real and one that does not, the command it prints that fails every
// time, and the bounds that end an order the tool never lets happen.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "as_nobody.h"
#include "race_harness.h"
#include "test_support.h"
#include "text/text.h"

namespace {

namespace fs = std::filesystem;

/// The class of each order, from the program's "order  N/M ORDER: CLASS" lines.
std::map<std::string, std::string> classes_by_order(const std::string& out) {
  // Keyed by order, so the map's size counts distinct orders: several runs of one order, or an
  // order printed twice, still give one entry.
  std::map<std::string, std::string> classes;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // The blank after "order" matters: a summary line such as "12 of 20 orders deliver twice" does
    // not start this way and is passed over.
    if (!line.starts_with("order ")) continue;
    // The number is padded, so a line may hold two blanks after "order". Searching from the slash
    // finds the blank after the total instead: in "order  3/20 L:list,H:list: stream" it is the
    // one behind "20".
    const std::size_t space = line.find(' ', line.find('/'));
    // Steps hold colons of their own, but without a blank behind them, so ": " cannot match inside
    // "L:list".
    const std::size_t colon = line.rfind(": ");
    // Without the last check, a ": " ahead of the blank would make the length below wrap round to
    // a huge unsigned number.
    if (space == std::string::npos || colon == std::string::npos || colon < space) continue;
    // From "order  3/20 L:list,H:list: stream" the key is "L:list,H:list" and the value "stream".
    classes[line.substr(space + 1, colon - space - 1)] = line.substr(colon + 2);
  }
  return classes;
}

// Splits an order at its commas, so "L:list,H:list" gives two steps; an empty order gives none.
std::vector<std::string> steps_of(const std::string& order) {
  std::vector<std::string> steps;
  std::istringstream words(order);
  for (std::string step; std::getline(words, step, ',');) steps.push_back(step);
  return steps;
}

// The index of the step, or steps.size() when the order does not hold it. An absent step therefore
// compares as later than each present one, and a caller for whom that matters has to compare
// against the size first.
std::size_t place(const std::vector<std::string>& steps, const std::string& step) {
  return static_cast<std::size_t>(std::find(steps.begin(), steps.end(), step) - steps.begin());
}

/// The line after `label`, without it; empty when there is none.
std::string line_after(const std::string& out, const std::string& label) {
  // The newline ties the label to the start of a line, so the same words in the middle of a line
  // do not match; nor would a label on the very first line of the output.
  const std::size_t at = out.find("\n" + label);
  if (at == std::string::npos) return {};
  const std::size_t begin = at + 1 + label.size();
  // On a last line with no newline, find gives npos; the count is then larger than what is left
  // and substr stops at the end of the text.
  return out.substr(begin, out.find('\n', begin) - begin);
}

/// Where the machine cannot hold a tool's calls the mode says so in one
/// line, and the test has nothing to look at.
#define SKIP_WHERE_REFUSED(run) \
  if (contains((run).err, "error: --interleave is not available here: ")) GTEST_SKIP() << (run).err

// Puts --interleave in front of the caller's arguments, so callers pass only what follows it: an
// order first, if there is one, then the options.
RaceLaunch interleave_launch(const std::string& mode, std::vector<std::string> args) {
  RaceLaunch launch;
  launch.mode = mode;
  launch.args = {"--interleave"};
  launch.args.insert(launch.args.end(), args.begin(), args.end());
  // One limit for the whole launch, which in these tests may hold 30 orders, or 20 orders run
  // twice. It has to stay far above the 5 s after which the program itself gives up on a stuck
  // order.
  launch.limit = std::chrono::seconds(240);
  return launch;
}

// The check-then-remove tool, and the same with the hook check delivering
// from a child it forks: the child's calls are held as its parent's.
class CheckThenRemove : public testing::TestWithParam<const char*> {};

// Works out from each printed order alone which class it must have, then holds the program's
// class, its count and its summary sentence against that.
TEST_P(CheckThenRemove, DeliversTwiceInExactlyTheOrdersWhereEachOpensBeforeTheOtherRemoves) {
  const std::string mode = GetParam();
  ProgramRun run = run_race(interleave_launch(mode, {}));
  // Comes before the expectations, since a refused run has neither the exit code nor the orders
  // they ask for. The skip returns from the test body.
  SKIP_WHERE_REFUSED(run);
  EXPECT_EQ(run.exit_code, 101) << excerpt(run.out) << run.err;
  const std::map<std::string, std::string> classes = classes_by_order(run.out);
  // Two paths of three steps, each path's own steps kept in sequence, interleave in 6!/(3!*3!) =
  // 20 ways.
  ASSERT_EQ(classes.size(), 20u) << excerpt(run.out);
  std::size_t twice = 0;
  for (const auto& [order, race_class] : classes) {
    const std::vector<std::string> steps = steps_of(order);
    ASSERT_EQ(steps.size(), 6u) << order;
    // Each path has to open the message before the other's rename takes it away. In
    // L:list,L:open,L:rename,H:list,H:open,H:rename the second half fails, as H:open comes after
    // L:rename, so one delivery is expected.
    const bool both_read_first =
        place(steps, "L:open") < place(steps, "H:rename") && place(steps, "H:open") < place(steps, "L:rename");
    twice += both_read_first ? 1 : 0;
    if (both_read_first) {
      EXPECT_EQ(race_class, "duplicated") << order;
    } else {
      // One delivery, by whichever path got there first; "lost" or "error" would fail here as much
      // as "duplicated".
      EXPECT_TRUE(race_class == "stream" || race_class == "hook") << order << ": " << race_class;
    }
  }
  // The other 8 are the orders where one path is done before the other opens. With H:rename before
  // L:open, only L:list can move, to 4 places among H's three steps; the mirror case gives 4 more,
  // and 20 - 8 = 12.
  EXPECT_EQ(twice, 12u);
  EXPECT_TRUE(contains(run.out,
                       "\n12 of 20 orders deliver twice: every order where each path opens the message before the "
                       "other renames or removes it\n"))
      << excerpt(run.out);
  // The command it prints fails every time: here, once more.
  const std::string reproduce = line_after(run.out, "reproduce: ");
  // The line is the program, --interleave, the order, --runs and a count, split at blanks. A
  // program path with a blank in it would give more than five words.
  ASSERT_FALSE(reproduce.empty()) << excerpt(run.out);
  std::istringstream split(reproduce);
  std::vector<std::string> args;
  for (std::string word; split >> word;) args.push_back(word);
  // Fatal, because the lines below index up to args[3].
  ASSERT_EQ(args.size(), 5u) << reproduce;
  EXPECT_EQ(args[1], "--interleave");
  EXPECT_EQ(args[3], "--runs");
  // Only the order is taken from the printed command: the launch adds --interleave itself, and the
  // count is raised to 3 to show that the failure repeats.
  ProgramRun again = run_race(interleave_launch(mode, {args[2], "--runs", "3"}));
  EXPECT_EQ(again.exit_code, 101) << excerpt(again.out) << again.err;
  const std::map<std::string, std::string> repeated = classes_by_order(again.out);
  // Three runs of one order, and still one entry, as the map is keyed by order.
  ASSERT_EQ(repeated.size(), 1u) << excerpt(again.out);
  EXPECT_EQ(repeated.begin()->second, "duplicated");
  EXPECT_EQ(again.commands.size(), 12u) << "three races of listener, send, hook check and stop";
}

#if defined(__SANITIZE_THREAD__)
// Under ThreadSanitizer the hook check of a tool with a timer thread is seen
// to go to its pulse sleep before its open, which the plain and the
// AddressSanitizer builds never show; not yet understood.
#define RUNTIME_THREAD_CASE
#else
// The comma belongs to the macro so that the value list below stays well formed when the macro is
// empty.
#define RUNTIME_THREAD_CASE , "racy_remove,runtime_thread"
#endif
// The values hold commas, which GoogleTest does not accept in a test's name, so param_name has to
// turn each into a name it does.
INSTANTIATE_TEST_SUITE_P(Interleave, CheckThenRemove,
                         testing::Values("racy_remove", "racy_remove,hook_forks" RUNTIME_THREAD_CASE),
                         [](const auto& info) { return param_name(info.param); });

// The counterpart of the racing tool: the same 20 orders, but none may be "duplicated", and the
// exit code is 0 where a failing order gives 101.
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
  // With no such line in the output this yields no words, so callers assert the count before they
  // index.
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
  // The listener's and the hook check's steps alone give 20 orders; holding the send's rename as
  // well brings the list to 30.
  ASSERT_EQ(classes.size(), 30u) << excerpt(run.out);
  std::size_t lost = 0;
  for (const auto& [order, race_class] : classes) {
    const std::vector<std::string> steps = steps_of(order);
    // The size check comes first because place() gives steps.size() for a missing step: in an
    // order without S:rename, L:list would otherwise count as coming before it.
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
  // Fatal, since args[2] is read next and passed on to the second launch.
  ASSERT_EQ(args.size(), 5u) << excerpt(run.out);
  // Two steps are enough to show the loss: the listing, then the rename that puts the message
  // behind the cursor.
  EXPECT_EQ(args[2], "L:list,S:rename");
  // No --with-send here: an order that names S:rename already holds the send, and the program
  // refuses the two together.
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
  // The same mode as in the test before, so the only difference is the option left out. The send's
  // rename is then no step, and the count goes back to 20.
  ProgramRun run = run_race(interleave_launch("racy_cursor", {}));
  SKIP_WHERE_REFUSED(run);
  EXPECT_EQ(run.exit_code, 0) << excerpt(run.out) << run.err;
  EXPECT_TRUE(contains(run.out, "\nexactly once in every order of these operations (20 orders)\n")) << excerpt(run.out);
}

// Holding the send adds orders but no failure: all 30 must still end in a single delivery, with
// none lost.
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
  // The order names one step, H:list, which this hook check never gets to, so the run sticks at
  // step 1.
  ProgramRun run = run_race(interleave_launch("hook_hangs", {"H:list", "--runs", "1"}));
  SKIP_WHERE_REFUSED(run);
  EXPECT_EQ(run.exit_code, 101) << excerpt(run.out) << run.err;
  // Shows that the program's own 5 s bound ended the order, and not the launch's limit of 240 s.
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
  // Names only four steps. The program completes the order with L:rename,H:rename, and the reports
  // checked below carry all six.
  ProgramRun run = run_race(interleave_launch("racy_remove", {"H:list,L:list,H:open,L:open", "--runs", "2",
                                                              "--summary-json", json_path, "--junit", junit_path}));
  SKIP_WHERE_REFUSED(run);
  EXPECT_EQ(run.exit_code, 101) << excerpt(run.out) << run.err;
  const nlohmann::json summary = nlohmann::json::parse(read_whole_file(json_path));
  EXPECT_EQ(summary["kind"], "interleave");
  EXPECT_EQ(summary["verdict"], "failed");
  // The completed order, and one run although two were asked for.
  EXPECT_EQ(summary["reproduce"], "--interleave H:list,L:list,H:open,L:open,L:rename,H:rename --runs 1");
  ASSERT_EQ(summary["results"].size(), 1u);
  const nlohmann::json& order = summary["results"][0];
  EXPECT_EQ(order["order"], "H:list,L:list,H:open,L:open,L:rename,H:rename");
  // One class per run, so --runs 2 gives two entries under the single result.
  EXPECT_EQ(order["classes"], nlohmann::json({"duplicated", "duplicated"}));
  // The hook check's list step is held at a stat of the pending directory; the summary puts the
  // call beside the step's name.
  EXPECT_EQ(order["steps"][0], "H:list    stat .qmr/pending");
  EXPECT_TRUE(order.contains("reading")) << order.dump();
  pugi::xml_document junit;
  ASSERT_TRUE(junit.load_file(junit_path.c_str())) << read_whole_file(junit_path);
  const pugi::xml_node suite = junit.child("testsuites").child("testsuite");
  // A test case stands for an order and not for a run: two failing runs count as one test and one
  // failure, with the runs told in the message.
  EXPECT_STREQ(suite.attribute("tests").value(), "1");
  EXPECT_STREQ(suite.attribute("failures").value(), "1");
  // pugixml gives a null node for a missing child, whose attributes read as empty text, so a
  // missing element fails the comparisons below instead of crashing the test.
  const pugi::xml_node failure = suite.child("testcase").child("failure");
  EXPECT_STREQ(suite.child("testcase").attribute("name").value(), "H:list,L:list,H:open,L:open,L:rename,H:rename");
  EXPECT_STREQ(failure.attribute("message").value(), "duplicated in 2 of 2 runs");
}

// The broken tool's summary, then the same orders against the fixed tool
// and against the broken one again.
TEST(Interleave, AgainstTheBrokenToolsSummaryAFixIsShownUnderEveryOrder) {
  // Holds both summaries and has to outlive the three launches, as the first one's summary is the
  // baseline of the other two.
  PrivateDir dir;
  const std::string before = (dir.path() / "before.json").string();
  ProgramRun broken = run_race(interleave_launch("racy_remove", {"--summary-json", before}));
  SKIP_WHERE_REFUSED(broken);
  EXPECT_EQ(broken.exit_code, 101) << excerpt(broken.out) << broken.err;
  const std::optional<std::vector<std::string>> after_fix = command_arguments(broken.out, "after a fix:");
  ASSERT_TRUE(after_fix) << excerpt(broken.out);
  // The printed command has to name the very summary this launch wrote, so that it can be used as
  // it stands.
  EXPECT_EQ(*after_fix, (std::vector<std::string>{"--interleave", "--baseline", before}));

  const std::string after = (dir.path() / "after.json").string();
  // Drops the leading --interleave, which interleave_launch adds itself.
  std::vector<std::string> args(after_fix->begin() + 1, after_fix->end());
  // A second file, as a summary written over its own baseline is refused.
  args.insert(args.end(), {"--summary-json", after});
  ProgramRun fixed = run_race(interleave_launch("exactly_once", args));
  EXPECT_EQ(fixed.exit_code, 0) << excerpt(fixed.out) << fixed.err;
  EXPECT_EQ(classes_by_order(fixed.out).size(), 20u) << excerpt(fixed.out);
  EXPECT_TRUE(contains(fixed.out,
                       "\nfixed: the 12 orders that delivered twice before deliver exactly once now; exactly once in "
                       "every order of these operations (20 orders)\n"))
      << excerpt(fixed.out);
  EXPECT_FALSE(contains(fixed.out, "after a fix:")) << excerpt(fixed.out);
  const nlohmann::json summary = nlohmann::json::parse(read_whole_file(after));
  EXPECT_EQ(summary["baseline"]["finding"], "fixed");
  // The same 12 orders the first launch found to deliver twice.
  EXPECT_EQ(summary["baseline"]["fixed"].size(), 12u);

  ProgramRun still = run_race(interleave_launch("racy_remove", {"--baseline", before, "--runs", "2"}));
  EXPECT_EQ(still.exit_code, 101) << excerpt(still.out) << still.err;
  EXPECT_EQ(classes_by_order(still.out).size(), 20u) << excerpt(still.out);
  // 20 orders * 2 runs * 4 commands = 160.
  EXPECT_EQ(still.commands.size(), 160u) << "two races of each order, each of listener, send, hook check and stop";
  EXPECT_TRUE(contains(still.out,
                       "\nnot fixed: all 12 orders that delivered twice before still fail\nstill failing:\n"
                       "  L:list,L:open,H:list,H:open,L:rename,H:rename: duplicated before, duplicated now\n"))
      << excerpt(still.out);
  EXPECT_FALSE(contains(still.out, "after a fix:")) << "no --summary-json: " << excerpt(still.out);
}

// Each refused in one line before any tool runs, where the mode is
// available or not: the baseline is read first.
TEST(Interleave, ABaselineThatCannotServeIsRefusedBeforeAnyToolRuns) {
  PrivateDir dir;
  // Writes a file and returns its path. The stream is a temporary, so it is closed, and the text
  // written out, before the return.
  const auto file = [&](const std::string& name, const std::string& text) {
    const std::string path = (dir.path() / name).string();
    std::ofstream(path) << text;
    return path;
  };
  // A baseline with nothing wrong in it, so the cases that use it can be refused only for the
  // arguments beside it.
  const std::string good =
      file("good.json", R"({"kind": "interleave", "runs_per_order": 1, "results": [)"
                        R"({"order": "L:list,H:list,L:open,H:open,L:rename,H:rename", "classes": ["duplicated"]}]})");
  // Has no "kind", unlike an interleave summary, and carries a stress's fields instead.
  const std::string stress = file("stress.json", R"({"version": 1, "tool": "/opt/zarn/bin/zarn", "jobs": 2})");
  const std::string missing = (dir.path() / "missing.json").string();
  // The colon after "kind" is left out. The parser notices at the end of the string that follows,
  // which is column 20, the place the expected error names.
  const std::string not_json = file("not.json", "{\"kind\" \"interleave\"}");
  // 65 levels, one more than the 64 allowed.
  const std::string deep = file("deep.json", std::string(65, '[') + std::string(65, ']'));
  const std::string bad_order = file("order.json", R"({"kind": "interleave", "runs_per_order": 1, "results": [)"
                                                   R"({"order": "L:list,X:list", "classes": ["stream"]}]})");
  // Here error is the whole of stderr, compared for equality, so a second line or a warning beside
  // it fails the case.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {"a stress's summary",
       {"--baseline", stress},
       "error: --baseline " + stress +
           ": a stress's summary, not an interleave summary: the stress's --baseline "
           "takes it\n"},
      {"unreadable",
       {"--baseline", missing},
       "error: --baseline " + missing + ": cannot be read: " + kNoSuchFileWords + "\n"},
      {"malformed",
       {"--baseline", not_json},
       "error: --baseline " + not_json +
           ": [json.exception.parse_error.101] parse error at line 1, column 20: "
           "syntax error while parsing object separator - unexpected string literal; expected ':'\n"},
      {"over the summary files' bounds",
       {"--baseline", deep},
       "error: --baseline " + deep + ": bad summary: nested deeper than 64 levels\n"},
      {"an order that does not parse",
       {"--baseline", bad_order},
       "error: --baseline " + bad_order +
           ": bad summary: 'results[0].order' \"L:list,X:list\": 'X:list' is no "
           "step: a step is L or H, a colon, and list, open or rename\n"},
      {"its own summary over it",
       {"--baseline", good, "--summary-json", good},
       "error: --summary-json " + good + ": the same file as --baseline " + good + "\n"},
      {"a JUnit report over it",
       {"--junit", good, "--baseline", good},
       "error: --junit " + good + ": the same file as --baseline " + good + "\n"},
      {"an order beside it",
       {"L:list", "--baseline", good},
       "error: --interleave --baseline runs the orders its summary holds: give no order or --with-send beside it\n"},
      {"--with-send beside it",
       {"--with-send", "--baseline", good},
       "error: --interleave --baseline runs the orders its summary holds: give no order or --with-send beside it\n"},
  };
  // The tool is the one that passes every order, so exit code 101 can come only from the refusal;
  // the empty command list shows that no tool was started.
  for (const Case& c : cases) {
    ProgramRun run = run_race(interleave_launch("exactly_once", c.args));
    EXPECT_EQ(run.exit_code, 101) << c.name;
    EXPECT_EQ(run.err, c.error) << c.name;
    EXPECT_TRUE(run.commands.empty()) << c.name;
  }
  // Two cases name this file as an output too. Its first nine characters still being there shows
  // that neither emptied it nor wrote over it before the refusal.
  EXPECT_EQ(read_whole_file(good).substr(0, 9), R"({"kind": )") << "the baseline is left as it was";
}

/// The console's block for order `number`: its "order" line and the indented lines below it.
std::string console_block(const std::string& out, std::size_t number) {
  // Pads as the console does: "order  3/" for 3, "order 12/" for 12. The slash closes the number.
  const std::string head = fmt::format("order {:>2}/", number);
  std::istringstream lines(out);
  std::string block;
  for (std::string line; std::getline(lines, line);) {
    // An empty block means the head is still being looked for, and lines are skipped until it
    // matches. After that, lines indented by four blanks belong to the block and the first other
    // line ends it.
    if (block.empty() ? !line.starts_with(head) : !line.starts_with("    ")) {
      if (!block.empty()) break;
      continue;
    }
    block += line + "\n";
  }
  // Empty when no line has that number.
  return block;
}

// Every order once, with the record, the page and the artifacts: each says
// per order (and run) what the console says, in a folder the test removes.
TEST(Interleave, TheRecordThePageAndTheArtifactsSayPerOrderWhatTheConsoleSays) {
  PrivateDir dir;
  const fs::path record = dir.path() / "interleave.jsonl";
  const fs::path page = dir.path() / "interleave.html";
  const fs::path artifacts = dir.path() / "artifacts";
  ProgramRun run = run_race(interleave_launch("racy_remove", {"--record", record.string(), "--html", page.string(),
                                                              "--artifacts", artifacts.string()}),
                            dir);
  SKIP_WHERE_REFUSED(run);
  EXPECT_EQ(run.exit_code, 101) << excerpt(run.out) << run.err;
  // With three outputs asked for, not even a warning may appear on stderr.
  EXPECT_EQ(run.err, "");
  const std::map<std::string, std::string> classes = classes_by_order(run.out);
  ASSERT_EQ(classes.size(), 20u) << excerpt(run.out);

  // A line per run, in the order run, each the console's class.
  std::istringstream lines(read_whole_file(record));
  std::set<std::string> failed_folders;
  std::size_t number = 0;
  for (std::string text; std::getline(lines, text);) {
    const nlohmann::json line = nlohmann::json::parse(text);
    ++number;
    // Without --runs each order is run once, so the line count and the order number go up
    // together.
    EXPECT_EQ(line["order_number"], number);
    EXPECT_EQ(line["run"], 1);
    const std::string order = line["order"];
    // An order the console never printed makes at() throw, which GoogleTest reports as a failure
    // of the test.
    EXPECT_EQ(line["class"], classes.at(order)) << order;
    ASSERT_EQ(line["steps"].size(), 6u) << text;
    // Joins the recorded steps with commas again, to show that they were released in the sequence
    // the order names.
    std::string released;
    for (const nlohmann::json& step : line["steps"])
      released += (released.empty() ? "" : ",") + step["step"].get<std::string>();
    EXPECT_EQ(released, order);
    EXPECT_TRUE(line["timeline_ms"].is_object());
    const bool failed = classes.at(order) == "duplicated";
    // The explanation is there for a failed run and absent for a passed one; the comparison checks
    // both directions.
    EXPECT_EQ(line.contains("reading"), failed) << text;
    // Two digits, padded with a zero: the seventh order's folder is "order-07-run-1". The set is
    // held against the artifacts directory below.
    if (failed) failed_folders.insert(fmt::format("order-{:02}-run-1", number));
  }
  EXPECT_EQ(number, 20u);
  EXPECT_EQ(failed_folders.size(), 12u);

  // A cell per order, lanes per failing order.
  pugi::xml_document document;
  // The page is read by an XML parser, so it has to be well-formed XML and not merely HTML.
  ASSERT_TRUE(document.load_file(page.c_str())) << excerpt(read_whole_file(page));
  std::map<std::string, std::string> cells;
  for (const pugi::xpath_node& cell : document.select_nodes("//ol[@id='grid']/li"))
    cells[cell.node().attribute("data-order").value()] = cell.node().attribute("data-class").value();
  // Comparing whole maps also catches a missing cell, an extra one or a differing class.
  EXPECT_EQ(cells, classes);
  std::set<std::string> laned;
  for (const pugi::xpath_node& table : document.select_nodes("//table[@class='lanes']"))
    laned.insert(table.node().attribute("data-order").value());
  std::set<std::string> duplicated;
  for (const auto& [order, race_class] : classes)
    if (race_class == "duplicated") duplicated.insert(order);
  // Equal sets: each duplicated order has its lanes, and no passing order has any.
  EXPECT_EQ(laned, duplicated);
  // The command the console prints.
  EXPECT_EQ(std::string(document.select_node("//pre[@id='reproduce']").node().child_value()),
            line_after(run.out, "reproduce: "));

  // A folder per failed run, its report the console's block for it.
  std::set<std::string> folders;
  // Directory entries come in no fixed sequence, so they go into a set before they are compared.
  for (const auto& entry : fs::directory_iterator(artifacts)) folders.insert(entry.path().filename().string());
  EXPECT_EQ(folders, failed_folders);
  for (const std::string& folder : folders) {
    // "order-" takes six characters, so the two digits start at index 6: "order-07-run-1" gives
    // "07", read as 7.
    const std::size_t order_number = std::stoul(folder.substr(6, 2));
    EXPECT_EQ(read_whole_file(artifacts / folder / "report.txt"), console_block(run.out, order_number)) << folder;
    EXPECT_TRUE(fs::is_regular_file(artifacts / folder / "timeline.txt")) << folder;
  }
}

TEST(Interleave, AnOrderOutOfPlaceIsRefusedBeforeAnyToolRuns) {
  // Unlike the tests that race, this one has no skip: the message is the whole of stderr, so the
  // order has to be judged before the machine's ability to hold calls is.
  ProgramRun run = run_race(interleave_launch("exactly_once", {"L:open,L:list"}));
  EXPECT_EQ(run.exit_code, 101);
  EXPECT_EQ(run.err,
            "error: --interleave L:open,L:list: 'L:open' out of place: each path's steps come as list, open, rename, "
            "each once\n");
  EXPECT_TRUE(run.commands.empty());
}

TEST(Interleave, AnOrderAndWithSendTogetherAreRefusedBeforeAnyToolRuns) {
  // Either argument alone is accepted; only the pair is refused, and again before a tool is
  // started.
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
  // Where the unprivileged user cannot be set up there is nothing to test, and the reason is shown
  // as the skip's text.
  if (!nobody.why_not.empty()) GTEST_SKIP() << nobody.why_not;
  RaceLaunch launch = interleave_launch("racy_remove", {"L:list,H:list,L:open,H:open", "--runs", "1"});
  // The wrapper starts the program as that user, and the run shares the directory that as_nobody
  // was given.
  launch.wrapper = nobody.wrapper;
  ProgramRun run = run_race(launch, dir);
  SKIP_WHERE_REFUSED(run);
  EXPECT_EQ(run.exit_code, 101) << excerpt(run.out) << run.err;
  // The lookup uses the completed order, not the four steps passed in. If it was not printed,
  // operator[] gives an empty string and the comparison fails.
  EXPECT_EQ(classes_by_order(run.out)["L:list,H:list,L:open,H:open,L:rename,H:rename"], "duplicated")
      << excerpt(run.out) << run.err;
}

// The bundled stand-in stops its listener with SIGTERM: sent while the
// listener is parked, it lands on no held call, and the listener ends on it.
TEST(Interleave, TheStandInStoppedBySignalWhileParkedDeliversExactlyOnce) {
  RaceLaunch launch = interleave_launch("", {"H:list,L:list,H:open,L:open", "--runs", "1"});
  // Names the program to launch outright, in place of a fake tool picked by its mode.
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
  // Called while the program runs. It waits for the report to show that a hook check has started,
  // so the signal comes in the middle of an order; if the program exits first, it returns with
  // sent still false.
  launch.while_running = [&](pid_t pid, const std::function<bool()>& exited) {
    if (!wait_for_line_starting(dir.report(), "hook-check", exited)) return;
    ::kill(pid, SIGTERM);
    sent = true;
  };
  // The same directory as in the callback, whose report is where the hook check's line is awaited.
  ProgramRun run = run_race(launch, dir);
  // Has to come before the check of sent: a refused run starts no hook check, so sent would be
  // false there too.
  SKIP_WHERE_REFUSED(run);
  ASSERT_TRUE(sent) << "the program ended before a hook check started:\n" << excerpt(run.out) << run.err;
  // The program has to be ended by the signal itself; catching it and leaving with an exit code of
  // its own would not do.
  EXPECT_EQ(run.signal, SIGTERM) << "exit code " << run.exit_code << "\n" << excerpt(run.out) << run.err;
  // An interrupted list proves nothing about every order, so the closing verdict must not be
  // printed.
  EXPECT_FALSE(contains(run.out, "in every order of these operations")) << excerpt(run.out);
}

}  // namespace
