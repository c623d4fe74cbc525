#include "model/verdict.h"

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

}  // namespace
