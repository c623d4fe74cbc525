// The one name format of what a program makes and a later program sweeps:
// made and read back the same way for each kind, with more than a pid in
// it, and no other name read as one.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/cgroup.h"
#include "platform/leftover_name.h"
#include "platform/report_file.h"
#include "platform/sandbox_directory.h"

namespace {

struct Kind {
  const char* name;
  std::string stem;
  std::size_t unique_length;
};

void PrintTo(const Kind& kind, std::ostream* os) { *os << kind.name; }

class LeftoverNames : public testing::TestWithParam<Kind> {};

TEST_P(LeftoverNames, ReadBackAsThisProgramsWhenMadeHere) {
  const Kind& kind = GetParam();
  const std::string unique(kind.unique_length, 'Q');
  const std::string made = kind.unique_length == 0 ? leftover_name(kind.stem) : leftover_name(kind.stem, unique);
  std::optional<LeftoverName> read = parse_leftover_name(made, kind.stem, kind.unique_length);
  ASSERT_TRUE(read.has_value()) << made;
  EXPECT_EQ(read->owner, own_process_id());
  EXPECT_EQ(read->unique, unique);
  EXPECT_TRUE(made_by_this_program(*read));
  // The same pid with another program's field: an earlier program's, or
  // one in another PID namespace.
  LeftoverName other = *read;
  other.program = std::string(16, other.program[0] == 'a' ? 'b' : 'a');
  EXPECT_FALSE(made_by_this_program(other));
}

TEST_P(LeftoverNames, ReadOnlyNamesOfTheFormat) {
  const Kind& kind = GetParam();
  const std::string unique = kind.unique_length == 0 ? "" : "." + std::string(kind.unique_length, 'x');
  const std::string program = ".0123456789abcdef";
  // A Windows pid may have ten digits.
  std::optional<LeftoverName> read =
      parse_leftover_name(kind.stem + "1234567890" + program + unique, kind.stem, kind.unique_length);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->owner, ProcessId{1234567890});
  EXPECT_EQ(read->program, "0123456789abcdef");
  for (const std::string& refused : std::vector<std::string>{
           kind.stem + "4321" + unique,                                                // a pid alone
           kind.stem + "4321" + program + unique + "x",                                // a unique part too long
           kind.stem + "4321.0123456789abcdeX" + unique,                               // a program field not hex
           kind.stem + "4321.0123456789abcde" + unique,                                // or too short
           kind.stem + "12345678901" + program + unique,                               // more digits than any pid
           kind.stem + "-4321" + program + unique,                                     // a sign
           kind.stem + program + unique,                                               // no pid
           "x" + kind.stem + "4321" + program + unique,                                // another stem
           kind.stem + "4321" + program + "." + std::string(kind.unique_length, '/'),  // no name's characters
           "",
       })
    EXPECT_FALSE(parse_leftover_name(refused, kind.stem, kind.unique_length).has_value()) << refused;
}

INSTANTIATE_TEST_SUITE_P(ByKind, LeftoverNames,
                         testing::Values(Kind{"sandbox", std::string(kSandboxStem), kSandboxUniqueLength},
                                         Kind{"report_temporary", "report.xml" + std::string(kReportTemporaryInfix),
                                              kReportTemporaryUniqueLength},
                                         Kind{"cgroup", std::string(kProgramCgroupStem), 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
