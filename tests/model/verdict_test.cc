#include "model/verdict.h"

#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace {

/// The facts of a run, and the class they must give.
struct FactsCase {
  const char* name;
  RaceFacts facts;
  RaceClass expected;
};

void PrintTo(const FactsCase& c, std::ostream* os) { *os << c.name; }

class Classify : public testing::TestWithParam<FactsCase> {};

TEST_P(Classify, PicksTheFirstClassThatApplies) { EXPECT_EQ(classify(GetParam().facts), GetParam().expected); }

// Fields: interrupted, errored, stream_count, hook_count, other_tokens.
INSTANTIATE_TEST_SUITE_P(
    Verdict, Classify,
    testing::Values(FactsCase{"stream_once", {false, false, 1, 0, 0}, RaceClass::stream},
                    FactsCase{"hook_once", {false, false, 0, 1, 0}, RaceClass::hook},
                    FactsCase{"both", {false, false, 1, 1, 0}, RaceClass::duplicated},
                    FactsCase{"stream_twice", {false, false, 2, 0, 0}, RaceClass::duplicated},
                    FactsCase{"neither", {false, false, 0, 0, 0}, RaceClass::lost},
                    FactsCase{"another_token_beside_its_own", {false, false, 1, 0, 1}, RaceClass::crosstalk},
                    // Two outcomes at once: the earlier class in the precedence wins.
                    FactsCase{"another_token_and_its_own_twice", {false, false, 1, 1, 2}, RaceClass::crosstalk},
                    FactsCase{"another_token_and_none_of_its_own", {false, false, 0, 0, 1}, RaceClass::crosstalk},
                    FactsCase{"another_token_and_an_error", {false, true, 1, 0, 1}, RaceClass::error},
                    FactsCase{"an_error_after_a_duplicate", {false, true, 1, 1, 0}, RaceClass::error},
                    FactsCase{"an_error_and_nothing_delivered", {false, true, 0, 0, 0}, RaceClass::error},
                    FactsCase{"interrupted_with_an_error", {true, true, 0, 0, 1}, RaceClass::interrupted},
                    FactsCase{"interrupted_after_a_pass", {true, false, 1, 0, 0}, RaceClass::interrupted}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Verdict, EveryClassHasOneRowAndOneName) {
  std::set<std::string_view> names;
  for (RaceClass race_class : kRaceClasses) {
    EXPECT_EQ(class_row(race_class).race_class, race_class);
    EXPECT_EQ(class_from_name(class_name(race_class)), race_class) << class_name(race_class);
    names.insert(class_name(race_class));
  }
  EXPECT_EQ(names.size(), kClassCount);
  EXPECT_EQ(class_from_name("no such class"), std::nullopt);
}

// What reports rely on: a violation is a failure, and a pass puts nothing
// in JUnit.
TEST(Verdict, TableIsConsistent) {
  for (const ClassRow& row : kClassTable) {
    if (row.violation) {
      EXPECT_EQ(row.outcome, RunOutcome::failed) << row.name;
    }
    EXPECT_EQ(row.outcome == RunOutcome::passed, row.junit == JunitElement::none) << row.name;
  }
}

// Every row says all a report, the page and the hunt need: a class with a
// hole in its row would be drawn, filed or tallied as some other class.
TEST(Verdict, EveryRowIsComplete) {
  for (const ClassRow& row : kClassTable) {
    SCOPED_TRACE(std::string(row.name));
    EXPECT_FALSE(row.name.empty());
    EXPECT_TRUE(row.look.colour.starts_with("#")) << row.look.colour;
    EXPECT_NE(row.holds, nullptr);
    switch (row.outcome) {
      case RunOutcome::passed:
        EXPECT_EQ(row.junit, JunitElement::none);
        EXPECT_TRUE(row.hunt == HuntSignal::stream_won || row.hunt == HuntSignal::hook_won);
        EXPECT_TRUE(row.message.text.empty()) << "a pass has nothing to report";
        break;
      case RunOutcome::failed:
        EXPECT_TRUE(row.junit == JunitElement::failure || row.junit == JunitElement::error);
        EXPECT_EQ(row.hunt == HuntSignal::violation, row.violation);
        EXPECT_FALSE(row.message.text.empty()) << "a failure says what failed";
        break;
      case RunOutcome::not_counted:
        EXPECT_EQ(row.junit, JunitElement::skipped);
        EXPECT_EQ(row.hunt, HuntSignal::nothing);
        break;
    }
  }
}

// The rates, the result line and the page count each class under its
// outcome: every outcome a class has has one row and a name of each kind,
// and an outcome that fails a run counts toward the rates (the failure rate
// is of the completed runs).
TEST(Verdict, EveryOutcomeHasOneRowAndItsNames) {
  std::set<std::string_view> result_names;
  std::set<std::string_view> page_names;
  for (std::size_t i = 0; i < kOutcomeCount; ++i) {
    const OutcomeRow& row = kOutcomeTable[i];
    SCOPED_TRACE(std::string(row.result_name));
    EXPECT_EQ(outcome_index(row.outcome), i);
    EXPECT_EQ(&outcome_row(row.outcome), &row);
    EXPECT_FALSE(row.result_name.empty());
    EXPECT_FALSE(row.page_name.empty());
    if (row.fails) {
      EXPECT_TRUE(row.counted);
    }
    result_names.insert(row.result_name);
    page_names.insert(row.page_name);
  }
  EXPECT_EQ(result_names.size(), kOutcomeCount);
  EXPECT_EQ(page_names.size(), kOutcomeCount);
  for (const ClassRow& row : kClassTable) {
    EXPECT_LT(outcome_index(row.outcome), kOutcomeCount) << row.name;
    EXPECT_EQ(is_failure(row.race_class), outcome_row(row.outcome).fails) << row.name;
    EXPECT_EQ(is_counted(row.race_class), outcome_row(row.outcome).counted) << row.name;
  }
}

TEST(Verdict, EveryClassHasItsOwnLook) {
  std::set<std::pair<std::string_view, std::string_view>> looks;
  for (const ClassRow& row : kClassTable) looks.insert({row.look.colour, row.look.hatch});
  EXPECT_EQ(looks.size(), kClassCount);
}

/// The facts of a finished run, the words its failure must be told in and
/// whether they come with the compared totals.
struct MessageCase {
  const char* name;
  RaceFacts facts;
  std::optional<std::string> message;  ///< Empty: no failure.
  std::optional<std::string> compared_left;
  bool shows_position;
};

void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }

class ClassWords : public testing::TestWithParam<MessageCase> {};

TEST_P(ClassWords, TellAFinishedRunsFailure) {
  const MessageCase& c = GetParam();
  const std::optional<ClassFailure> failure = class_failure(c.facts, {"pipe broke", "OUTPUTS"});
  ASSERT_EQ(failure.has_value(), c.message.has_value());
  if (!failure) return;
  EXPECT_EQ(failure->message, *c.message);
  EXPECT_EQ(failure->compared.has_value(), c.compared_left.has_value());
  if (failure->compared && c.compared_left) {
    EXPECT_EQ(failure->compared->left, *c.compared_left);
    EXPECT_EQ(failure->compared->right, "1");
  }
  EXPECT_EQ(failure->shows_position, c.shows_position);
}

// Fields: interrupted, errored, stream_count, hook_count, other_tokens.
INSTANTIATE_TEST_SUITE_P(
    Verdict, ClassWords,
    testing::Values(
        MessageCase{"stream_once", {false, false, 1, 0, 0}, std::nullopt, std::nullopt, false},
        MessageCase{"hook_once", {false, false, 0, 1, 0}, std::nullopt, std::nullopt, false},
        MessageCase{"both",
                    {false, false, 1, 1, 0},
                    "exactly-once invariant violated: stream_count=1 hook_count=1 (expected total=1)\nOUTPUTS",
                    "2",
                    true},
        MessageCase{"neither",
                    {false, false, 0, 0, 0},
                    "exactly-once invariant violated: stream_count=0 hook_count=0 (expected total=1)\nOUTPUTS",
                    "0",
                    true},
        MessageCase{"another_token_beside_its_own",
                    {false, false, 0, 1, 1},
                    "crosstalk: another run's race token was delivered here: stream_count=0 hook_count=1\nOUTPUTS",
                    std::nullopt,
                    false},
        // The count is what the promise is about: told as such even beside another run's token.
        MessageCase{"another_token_and_its_own_twice",
                    {false, false, 2, 0, 1},
                    "exactly-once invariant violated: stream_count=2 hook_count=0 (expected total=1)\nOUTPUTS",
                    "2",
                    true},
        MessageCase{"reader_failed_after_a_duplicate",
                    {false, true, 1, 1, 0},
                    "stream reader failed: pipe broke",
                    std::nullopt,
                    true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
