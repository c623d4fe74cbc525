#include "model/perturbation.h"

#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace {

// The option, the summary and the reproduction read a perturbation back by
// its name: each name is its own row's, and nothing else is a name ("all"
// is the option's list of them, not one).
TEST(PerturbationTable, EveryNameReadsBackAsItsOwnPerturbation) {
  std::set<std::string_view> names;
  for (const PerturbationRow& row : kPerturbationTable) {
    EXPECT_EQ(perturbation_from_name(row.name), row.perturbation) << row.name;
    EXPECT_EQ(perturbation_name(row.perturbation), row.name);
    names.insert(row.name);
  }
  EXPECT_EQ(names.size(), kPerturbationCount);
  for (std::string_view name : {"all", "", "Hook", "hook ", "both", "hook-check"})
    EXPECT_EQ(perturbation_from_name(name), std::nullopt) << name;
}

// The race lowers what the row says, each perturbation a tool run of its
// own and only one inside the window; a failed run's report says so
// exactly where something was lowered.
TEST(PerturbationTable, EachLowersARunOfItsOwnAndTheReportSaysWhich) {
  std::set<TraceRole> lowered;
  for (const PerturbationRow& row : kPerturbationTable) {
    SCOPED_TRACE(std::string(row.name));
    EXPECT_EQ(row.lowers.has_value(), !row.report.empty());
    if (!row.lowers) continue;
    EXPECT_TRUE(lowered.insert(*row.lowers).second) << "two perturbations lower one run";
    EXPECT_TRUE(*row.lowers == TraceRole::listener || *row.lowers == TraceRole::send ||
                *row.lowers == TraceRole::hook_check)
        << "the stop runs after the window";
    EXPECT_TRUE(row.report.starts_with(std::string(row.name) + " ")) << row.report;
  }
  EXPECT_EQ(perturbation_row(Perturbation::none).lowers, std::nullopt);
}

// The refusals and --help offer the names in the table's order, the order
// "--perturb all" takes them in.
TEST(PerturbationTable, ChoicesNameEveryPerturbationInTableOrder) {
  EXPECT_EQ(perturbation_choices(), "none, listener or hook");
  EXPECT_EQ(perturbation_choices("all"), "none, listener, hook or all");
  ASSERT_EQ(kPerturbations.size(), kPerturbationCount);
  for (std::size_t i = 0; i < kPerturbationCount; ++i) EXPECT_EQ(kPerturbations[i], kPerturbationTable[i].perturbation);
}

}  // namespace
