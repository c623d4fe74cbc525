/*
 * Writes race results as a JUnit report and reads the file back with pugixml to check its layout,
 * counts, escaping, cuts and file handling. A writer comes from open_junit, takes one add_testcase
 * call per result and is closed by finish_junit, which alone brings the report to its target. The
 * JunitFile fixture gives each of its tests a private directory and runs that sequence in
 * write_and_parse, whose returned nodes point into the fixture's document. The parameterised
 * suites derive from the fixture and run one test body over a table of classes, hostile texts or
 * cut outputs.
 */
#include "report/junit_report.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "hostile_text.h"
#include "platform/report_file.h"
#include "sample_traces.h"
#include "test_support.h"
#include "text/text.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The suite's package and name attributes joined by a dot; the layout test expects the same two
// parts separately.
const std::string kClassname = "stream_hook_race.stream_and_hook_check_deliver_exactly_once";

RaceResult result_of(std::uint64_t run, RaceClass verdict, std::string message = "") {
  RaceResult result;
  result.run = run;
  result.verdict = verdict;
  result.message = std::move(message);
  // Gives each run a time of its own that can be told from its number: run 42 takes 0.5 + 42/1000
  // = 0.542 seconds.
  result.seconds = 0.5 + static_cast<double>(run) / 1000;
  return result;
}

// The fixed values reappear as literals in the tests: 12.5 seconds as "12.500", the start as
// "2026-12-15T10:00:00", and the counts and delays as properties. A change here has to be made
// there too.
JunitSuite suite() {
  JunitSuite suite;
  suite.hostname = "ci-runner-7";
  suite.started = std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + 10h;
  suite.seconds = 12.5;
  suite.jobs = 4;
  suite.runs_requested = 1000;
  suite.shard_index = 1;
  suite.shard_total = 3;
  suite.hook_delay_min = 0ms;
  suite.hook_delay_max = 100ms;
  suite.system_out = "summary line\n";
  suite.system_err = "warning line\n";
  return suite;
}

// Every test writes into a directory of its own, removed afterwards.
class JunitFile : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "junit_report_test.XXXXXX").string();
    // mkdtemp replaces the six X's inside the string itself, hence the writable data(). If it
    // fails, the assertion ends SetUp and GoogleTest skips the test's body.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    target_ = dir_ / "report.xml";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Test cases wait in this test's own folder.
  JunitWriter open(const fs::path& target) const { return open_junit(inspect_report_target(target), dir_); }

  std::set<std::string> entries() const {
    std::set<std::string> names;
    // Lists one level only, by bare file name, so a test can compare it with the exact set of
    // files it expects to be left.
    for (const auto& entry : fs::directory_iterator(dir_)) names.insert(entry.path().filename().string());
    return names;
  }

  // Writes the results and parses the finished report.
  pugi::xml_node write_and_parse(const std::vector<RaceResult>& results, const JunitSuite& info = suite()) {
    // A second call in one test writes the report anew and reloads document_, so nodes from the
    // first call must not be used after it. Copy their texts out first.
    JunitWriter writer = open(target_);
    for (const RaceResult& result : results) add_testcase(writer, result);
    finish_junit(writer, info);
    // pugixml drops the <?xml ...?> declaration by default; the extra flag keeps it as a node for
    // the layout test.
    const pugi::xml_parse_result parsed =
        document_.load_file(target_.c_str(), pugi::parse_default | pugi::parse_declaration);
    EXPECT_TRUE(parsed) << parsed.description() << " at " << parsed.offset;
    return document_.child("testsuites").child("testsuite");
  }

  fs::path dir_;
  fs::path target_;
  // Owns the tree that the returned nodes point into, so it has to live as long as the test uses
  // them.
  pugi::xml_document document_;
};

TEST_F(JunitFile, HasTheAntSchemaLayout) {
  const pugi::xml_node testsuite =
      write_and_parse({result_of(0, RaceClass::stream), result_of(1, RaceClass::lost, "x")});
  const pugi::xml_node declaration = document_.first_child();
  ASSERT_EQ(declaration.type(), pugi::node_declaration);
  EXPECT_STREQ(declaration.attribute("version").value(), "1.0");
  EXPECT_STREQ(declaration.attribute("encoding").value(), "UTF-8");
  const pugi::xml_node root = document_.document_element();
  EXPECT_STREQ(root.name(), "testsuites");
  // Exactly one testsuite under the root, whatever the number of results.
  EXPECT_EQ(std::distance(root.children().begin(), root.children().end()), 1);

  // The counts follow from the two results above: the stream run passes and the lost one is a
  // failure, so 2 tests, 1 failure and no errors or skips.
  const std::vector<std::pair<const char*, const char*>> attributes{
      {"name", "stream_and_hook_check_deliver_exactly_once"},
      {"id", "0"},
      {"package", "stream_hook_race"},
      {"tests", "2"},
      {"failures", "1"},
      {"errors", "0"},
      {"skipped", "0"},
      {"time", "12.500"},
      {"hostname", "ci-runner-7"},
      {"timestamp", "2026-12-15T10:00:00"}};
  for (const auto& [name, value] : attributes) EXPECT_STREQ(testsuite.attribute(name).value(), value) << name;

  std::vector<std::string> children;
  for (const pugi::xml_node child : testsuite.children()) children.emplace_back(child.name());
  // Compared as a sequence because the schema fixes the order of these elements, with the
  // properties first and the two outputs last. The parentheses keep the macro from splitting the
  // list at its commas.
  EXPECT_EQ(children, (std::vector<std::string>{"properties", "testcase", "testcase", "system-out", "system-err"}));
  EXPECT_STREQ(testsuite.child_value("system-out"), "summary line\n");
  EXPECT_STREQ(testsuite.child_value("system-err"), "warning line\n");
}

TEST_F(JunitFile, PropertiesDescribeTheStress) {
  std::vector<RaceResult> results;
  // Run 3 alone fails among ten completed runs, so the rate is 1/10 = 0.1. Were the interrupted
  // eleventh counted as well, it would be about 0.0909.
  for (std::uint64_t run = 0; run < 10; ++run)
    results.push_back(result_of(run, run == 3 ? RaceClass::duplicated : RaceClass::hook));
  results.push_back(result_of(10, RaceClass::interrupted));  // Not a completed run.
  std::map<std::string, std::string> properties;
  for (const pugi::xml_node property : write_and_parse(results).child("properties").children("property"))
    properties[property.attribute("name").value()] = property.attribute("value").value();
  // The interval's bounds are compared with a published table, not as text.
  std::map<std::string, std::string> interval;
  for (const char* bound : {"failure_rate_lower_95", "failure_rate_upper_95"}) {
    // extract takes the bound out of the map, so that the rest can be compared exactly. A missing
    // bound gives an empty handle, is not inserted, and shows up in the size check below.
    if (auto found = properties.extract(bound)) interval.insert(std::move(found));
  }
  EXPECT_EQ(properties, (std::map<std::string, std::string>{{"jobs", "4"},
                                                            {"runs", "1000"},
                                                            {"shard_index", "1"},
                                                            {"shard_total", "3"},
                                                            {"hook_delay_min_ms", "0"},
                                                            {"hook_delay_max_ms", "100"},
                                                            {"failure_rate", "0.1"}}));
  // 1 of 10 at 95%: [0.0025, 0.4450].
  ASSERT_EQ(interval.size(), 2u);
  // The tolerance is half a unit of the fourth decimal, which is as far as the expected figures
  // go.
  EXPECT_NEAR(std::stod(interval["failure_rate_lower_95"]), 0.0025, 5e-5);
  EXPECT_NEAR(std::stod(interval["failure_rate_upper_95"]), 0.4450, 5e-5);
}

TEST_F(JunitFile, DurationReplacesRuns) {
  JunitSuite info = suite();
  // A stress is limited by a number of runs or by a duration; with the first one unset, the report
  // must name the second instead.
  info.runs_requested.reset();
  info.duration = 10min;
  std::set<std::string> names;
  // An empty list of results still has to give a complete report. The names are copied as strings
  // because the second write below replaces the document.
  for (const pugi::xml_node property : write_and_parse({}, info).child("properties").children("property"))
    names.insert(property.attribute("name").value());
  EXPECT_TRUE(names.count("duration_ms"));
  EXPECT_FALSE(names.count("runs"));
  EXPECT_STREQ(write_and_parse({}, info)
                   .child("properties")
                   .find_child_by_attribute("name", "duration_ms")
                   .attribute("value")
                   .value(),
               "600000");
}

// The element a class's row asks for, as the schema spells it.
const std::map<JunitElement, std::string> kElementNames{{JunitElement::none, ""},
                                                        {JunitElement::failure, "failure"},
                                                        {JunitElement::error, "error"},
                                                        {JunitElement::skipped, "skipped"}};

class JunitClass : public JunitFile, public testing::WithParamInterface<ClassRow> {};

TEST_P(JunitClass, GivesTheTestcaseTheElementOfItsRow) {
  const ClassRow& row = GetParam();
  // Each class gets the same run number and message, so the differences between the testcases come
  // from the class's row alone.
  const pugi::xml_node testcase = write_and_parse({result_of(42, row.race_class, "what went wrong")}).child("testcase");
  EXPECT_STREQ(testcase.attribute("name").value(), "run-0042");
  EXPECT_EQ(testcase.attribute("classname").value(), kClassname);
  EXPECT_STREQ(testcase.attribute("time").value(), "0.542");
  const std::vector<pugi::xml_node> children(testcase.children().begin(), testcase.children().end());
  // A passing testcase is an empty element: even the message given above must not appear under it.
  if (row.junit == JunitElement::none) {
    EXPECT_TRUE(children.empty());
    return;
  }
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0].name(), kElementNames.at(row.junit));
  // A skipped testcase shows the class's name as its message and the run's own message is not
  // expected there. The other elements carry the run's message and put the class's name in their
  // type.
  if (row.junit == JunitElement::skipped) {
    EXPECT_EQ(children[0].attribute("message").value(), row.name);
  } else {
    EXPECT_STREQ(children[0].attribute("message").value(), "what went wrong");
    EXPECT_EQ(children[0].attribute("type").value(), row.name);
  }
}

// The row's name becomes part of the test's name, so GoogleTest requires it to be unique and made
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Junit, JunitClass, testing::ValuesIn(kClassTable),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(JunitFile, CountsAgreeWithTheTestcases) {
  std::vector<RaceResult> results;
  std::map<std::string, int> expected;
  for (std::uint64_t run = 0; run < 700; ++run) {
    // Steps of 5 mix the classes through the report instead of listing them in table order. They
    // reach each class only while kClassCount is no multiple of 5.
    const RaceClass race_class = kRaceClasses[run * 5 % kClassCount];
    results.push_back(result_of(run, race_class, "m"));
    // Counts what the class table asks for; passing runs gather under the empty name, which is not
    // compared.
    ++expected[kElementNames.at(class_row(race_class).junit)];
  }
  const pugi::xml_node testsuite = write_and_parse(results);
  std::map<std::string, int> elements;
  int testcases = 0;
  for (const pugi::xml_node testcase : testsuite.children("testcase")) {
    ++testcases;
    // Counts the elements really in the file. The suite's attributes are then held against this
    // count, and this count against the table's, so neither can be wrong alone.
    for (const pugi::xml_node child : testcase.children()) ++elements[child.name()];
  }
  EXPECT_EQ(testcases, 700);
  EXPECT_EQ(testsuite.attribute("tests").as_int(), testcases);
  EXPECT_EQ(testsuite.attribute("failures").as_int(), elements["failure"]);
  EXPECT_EQ(testsuite.attribute("errors").as_int(), elements["error"]);
  EXPECT_EQ(testsuite.attribute("skipped").as_int(), elements["skipped"]);
  for (const char* element : {"failure", "error", "skipped"})
    EXPECT_EQ(elements[element], expected[element]) << element;
}

TEST(JunitCaseName, PadsToFourDigitsAndWidensWhenNeeded) {
  // Four digits are a minimum width: 9999 still fits, while 10000 takes five and loses nothing.
  const std::vector<std::pair<std::uint64_t, const char*>> cases{
      {0, "run-0000"}, {42, "run-0042"}, {9999, "run-9999"}, {10000, "run-10000"}, {1234567, "run-1234567"}};
  for (const auto& [run, name] : cases) EXPECT_EQ(run_name(run), name);
}

TEST_F(JunitFile, BodyCarriesEverythingAboutTheFailure) {
  RaceResult result = result_of(7, RaceClass::duplicated, "exactly-once invariant violated: total 2");
  // These become the "left" and "right" lines, and the place below becomes the "at" line, all
  // directly under the message.
  result.compared = ComparedValues{"2", "1"};
  result.where = {"src/stream_hook_race.cc", 107};
  result.token = "RACE_TOKEN_7";
  // The second value is the number of bytes left out; with 0 the body shows the output with no
  // note about a cut.
  result.listener_out = {"RACE_TOKEN_7\n", 0};
  result.listener_err = {"pulse\n", 0};
  result.hook_out = {"RACE_TOKEN_7\n", 0};
  // The expected section is made by timeline_text itself, so this checks that the body carries the
  // timeline and not how the timeline is worded.
  result.timeline.send_exited = 500;
  result.timeline.hook_check_started = 550;
  const std::string body = write_and_parse({result}).child("testcase").child_value("failure");
  for (const std::string& piece :
       {std::string(
            "exactly-once invariant violated: total 2\n  left: 2\n right: 1\n    at: src/stream_hook_race.cc:107\n"),
        std::string("token: RACE_TOKEN_7\n"), std::string("listener stdout:\nRACE_TOKEN_7\n"),
        std::string("listener stderr:\npulse\n"), std::string("hook stdout:\nRACE_TOKEN_7\n"),
        "timeline:\n" + timeline_text(result.timeline)})
    EXPECT_NE(body.find(piece), std::string::npos) << piece << "\nin\n" << body;
}

// The failure says why in one line, and lists what the trace shows of the
// message; a tool-made name in it is shown as the rest of the body is.
TEST_F(JunitFile, BodySaysWhyTheRunFailed) {
  RaceResult traced = result_of(7, RaceClass::duplicated, "exactly-once invariant violated");
  traced.timeline = sample_duplicate_timeline();
  // The folder's name holds hostile bytes, which reach the report through the paths in the trace.
  const std::string folder = ".qmr/" + kHostileBytes;
  traced.trace = sample_duplicate_trace(folder);
  RaceResult untraced = result_of(8, RaceClass::duplicated, "exactly-once invariant violated");
  untraced.timeline = sample_duplicate_timeline();
  // One delivery by the stream and one by the hook: the message arrived twice. Both results share
  // this and the timeline, so the trace is what makes their explanations differ.
  for (RaceResult* result : {&traced, &untraced}) result->stream_count = result->hook_count = 1;
  const pugi::xml_node testsuite = write_and_parse({traced, untraced});
  auto testcase = testsuite.child("testcase");
  const std::string traced_body = testcase.child_value("failure");
  const std::string untraced_body = testcase.next_sibling("testcase").child_value("failure");
  EXPECT_NE(traced_body.find(std::string(kSampleDuplicateWhy)), std::string::npos) << traced_body;
  // The expected line is quoted first and made visible afterwards, the same two steps in the same
  // order as the body needs for a path with control bytes.
  const std::string renamed = visible_text(fmt::format(
      "  3. send RENAME {} -> {}\n", quoted_form(folder + "/pending.200.tmp"), quoted_form(folder + "/pending")));
  EXPECT_NE(traced_body.find(renamed), std::string::npos) << traced_body;
  EXPECT_NE(traced_body.find("  6. listener DELETE "), std::string::npos) << traced_body;
  // No raw escape byte may be left, since a terminal showing the report would act on it.
  EXPECT_EQ(traced_body.find('\x1b'), std::string::npos);
  EXPECT_NE(untraced_body.find(std::string(kSampleTimelineWhy)), std::string::npos) << untraced_body;
  // Before the run's settings, after its message.
  EXPECT_LT(untraced_body.find("why: "), untraced_body.find("agent: "));
}

// What a hostile output may hold, and what the report keeps of it.
struct HostileCase {
  const char* name;
  std::string raw;
  std::string kept;
};

// GoogleTest finds this by its signature and prints the case's name instead of its raw bytes,
// which could upset a terminal or log.
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class JunitHostile : public JunitFile, public testing::WithParamInterface<HostileCase> {};

TEST_P(JunitHostile, SurvivesAsWellFormedXml) {
  // The raw text goes into four places: an attribute and the body of the testcase, and an
  // attribute and the output of the suite. Attributes and element text are escaped by different
  // rules, so both are needed.
  RaceResult result = result_of(1, RaceClass::error, "bad " + GetParam().raw + " end");
  result.hook_out = {"out " + GetParam().raw + " end\n", 0};
  JunitSuite info = suite();
  info.hostname = "host " + GetParam().raw;
  info.system_out = "sys " + GetParam().raw;
  const pugi::xml_node testsuite = write_and_parse({result}, info);

  const pugi::xml_node error = testsuite.child("testcase").child("error");
  EXPECT_EQ(error.attribute("message").value(), "bad " + GetParam().kept + " end");
  EXPECT_NE(std::string(error.child_value()).find("hook stdout:\nout " + GetParam().kept + " end\n"), std::string::npos)
      << error.child_value();
  EXPECT_EQ(testsuite.attribute("hostname").value(), "host " + GetParam().kept);
  EXPECT_EQ(testsuite.child_value("system-out"), "sys " + GetParam().kept);

  // pugixml does not validate characters: check the bytes themselves.
  const std::string bytes = read_whole_file(target_);
  // Checked over the whole file, so it also covers the places that the comparisons above do not
  // read.
  EXPECT_TRUE(is_valid_utf8(bytes));
  // XML forbids this sequence in plain text. As a CDATA section ends with it, the check also means
  // that the report cannot contain such a section.
  EXPECT_EQ(bytes.find("]]>"), std::string::npos);
  // The UTF-8 forms of U+FFFE and U+FFFF, which XML 1.0 does not allow even as character
  // references.
  EXPECT_EQ(bytes.find("\xEF\xBF\xBE"), std::string::npos);
  EXPECT_EQ(bytes.find("\xEF\xBF\xBF"), std::string::npos);
  for (char c : bytes) {
    // char may be signed, and then the bytes of multi-byte characters would be negative and fail
    // the comparison with 0x20.
    const auto byte = static_cast<unsigned char>(c);
    // A carriage return is refused as well: XML parsers turn a raw one into a newline, so the
    // report shows it as \x0d.
    EXPECT_TRUE(byte >= 0x20 || c == '\n' || c == '\t') << "byte " << int{byte};
  }
}

// Some literals are split before a "b" because a hex escape takes in each hex digit that follows,
// so \x0Bb would be read as one escape. The NUL case passes its length, or the string would end at
// the NUL.
INSTANTIATE_TEST_SUITE_P(
    Junit, JunitHostile,
    testing::Values(HostileCase{"cdata_end", "a]]>b", "a]]>b"},
                    HostileCase{"markup", "<x a='1'>&amp;\"</x>", "<x a='1'>&amp;\"</x>"},
                    // What XML cannot carry, or a reader would not see, is shown as visible_text shows it.
                    HostileCase{"nul", std::string("a\0b", 3), R"(a\x00b)"},
                    HostileCase{"control",
                                "a\x01\x1F\x0B"
                                "b",
                                R"(a\x01\x1f\x0bb)"},
                    HostileCase{"invalid_utf8",
                                "a\xFF\xC0"
                                "b",
                                R"(a\xff\xc0b)"},
                    HostileCase{"noncharacters",
                                "a\xEF\xBF\xBE\xEF\xBF\xBF"
                                "b",
                                R"(a\ufffe\uffffb)"},
                    HostileCase{"whitespace", "a\tb\rc", "a\tb\\x0dc"},
                    HostileCase{"c1_control",
                                "a\xC2\x85"
                                "b",
                                R"(a\u0085b)"},
                    HostileCase{"beyond_ascii", "\xC3\xA9\xF0\x9F\x98\x80", "\xC3\xA9\xF0\x9F\x98\x80"}),
    [](const auto& info) { return std::string(info.param.name); });

// Where the report cuts an output and what it says about the cut.
struct CutCase {
  const char* name;
  // Holds the kept text and then the number of bytes already dropped before the report was
  // written.
  BoundedText listener_out;
  BoundedText listener_err;
  std::string expected_out;  // After "listener stdout:", up to "listener stderr:".
  std::string expected_err;  // After "listener stderr:", up to "hook stdout:".
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class JunitCut : public JunitFile, public testing::WithParamInterface<CutCase> {};

// Returns what lies between the two labels, searching for the second only after the first. A
// missing first label gives a marker text that no case expects; a missing second one gives
// everything to the end.
std::string between(const std::string& text, const std::string& from, const std::string& to) {
  const std::size_t start = text.find(from);
  if (start == std::string::npos) return "<missing " + from + ">";
  const std::size_t end = text.find(to, start + from.size());
  return text.substr(start + from.size(), end - start - from.size());
}

TEST_P(JunitCut, KeepsBothEndsAndCountsTheRest) {
  RaceResult result = result_of(3, RaceClass::lost, "token not delivered");
  result.listener_out = GetParam().listener_out;
  result.listener_err = GetParam().listener_err;
  const std::string body = write_and_parse({result}).child("testcase").child_value("failure");
  // Exact comparison, so the line break after the label, the note about the cut and its place all
  // count.
  EXPECT_EQ(between(body, "listener stdout:", "listener stderr:"), GetParam().expected_out);
  EXPECT_EQ(between(body, "listener stderr:", "hook stdout:"), GetParam().expected_err);
}

// The word stays on the label's line, whereas an output that has text starts on the next line.
const std::string kEmpty = " (empty)\n";
// The two halves use different letters, so a report that kept the wrong end could not pass.
// Together they make 64 KiB, the longest text that is shown whole.
const std::string k32 = std::string(32 * 1024, 'h');
const std::string k32_tail = std::string(32 * 1024, 't');
// 2-byte characters: a cut at 32 KiB would split one.
const std::string kAccents = [] {
  // The single "x" shifts the characters to odd offsets, so byte 32768 is the middle of one and
  // the head stops at 32767. The tail's 32768 bytes begin on a character. Of 80001 bytes, 80001 -
  // 32767 - 32768 = 14466 are left out.
  std::string text = "x";
  for (int i = 0; i < 40000; ++i) text += "\xC3\xA9";
  return text;
}();

// The note counts both what the report cuts and what was dropped earlier: 10 + 5000 = 5010 bytes.
// Without a cut in the middle it stands where the bytes are missing, after a stdout kept from its
// start and before a stderr kept from its end.
INSTANTIATE_TEST_SUITE_P(
    Junit, JunitCut,
    testing::Values(CutCase{"small_and_whole", {"line\n", 0}, {"err", 0}, "\nline\n", "\nerr\n"},
                    CutCase{"exactly_64_kib", {k32 + k32_tail, 0}, {"", 0}, "\n" + k32 + k32_tail + "\n", kEmpty},
                    CutCase{"long_cut_in_the_middle",
                            {k32 + std::string(1000, 'm') + k32_tail, 0},
                            {"", 0},
                            "\n" + k32 + "\n(1000 bytes left out)\n" + k32_tail + "\n",
                            kEmpty},
                    CutCase{"cut_adds_what_was_never_kept",
                            {k32 + std::string(10, 'm') + k32_tail, 5000},
                            {"", 0},
                            "\n" + k32 + "\n(5010 bytes left out)\n" + k32_tail + "\n",
                            kEmpty},
                    CutCase{"kept_from_start_says_so_after",
                            {"first part\n", 777},
                            {"", 0},
                            "\nfirst part\n(777 bytes left out)\n",
                            kEmpty},
                    CutCase{"stderr_kept_from_end_says_so_before",
                            {"", 0},
                            {"last part\n", 99},
                            kEmpty,
                            "\n(99 bytes left out)\nlast part\n"},
                    CutCase{"nothing_kept_but_bytes_left_out", {"", 12}, {"", 0}, "\n(12 bytes left out)\n", kEmpty},
                    CutCase{"cut_between_characters",
                            {kAccents, 0},
                            {"", 0},
                            "\n" + kAccents.substr(0, 32767) + "\n(14466 bytes left out)\n" +
                                kAccents.substr(kAccents.size() - 32768) + "\n",
                            kEmpty}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(JunitFile, EmptyOutputsAreNamedSo) {
  const std::string body =
      write_and_parse({result_of(3, RaceClass::lost, "m")}).child("testcase").child_value("failure");
  // One search for all three lines together also checks that they follow each other directly and
  // in this order.
  EXPECT_NE(body.find("listener stdout: (empty)\nlistener stderr: (empty)\nhook stdout: (empty)\n"), std::string::npos)
      << body;
}

TEST_F(JunitFile, TargetAppearsOnlyAtFinish) {
  { std::ofstream(target_) << "old report"; }
  // A mode unlike the 0644 of a new report, so the check below shows that the old file's mode was
  // carried over.
  ASSERT_EQ(::chmod(target_.c_str(), 0640), 0);
  JunitWriter writer = open(target_);
  add_testcase(writer, result_of(0, RaceClass::stream));
  // Readers must go on seeing the whole old report while the stress runs, not a half-written new
  // one.
  EXPECT_EQ(read_whole_file(target_), "old report");
  // The test cases wait in a file without a name.
  EXPECT_EQ(entries(), std::set<std::string>{"report.xml"});
  finish_junit(writer, suite());
  EXPECT_NE(read_whole_file(target_).find("run-0000"), std::string::npos);
  EXPECT_EQ(entries(), std::set<std::string>{"report.xml"});
  struct stat status {};
  ASSERT_EQ(::stat(target_.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0640u);
  // A finished writer refuses more results, since the counts and closing elements are already in
  // the file.
  EXPECT_THROW(add_testcase(writer, result_of(1, RaceClass::stream)), std::logic_error);
}

TEST_F(JunitFile, NewReportIsReadableByOthers) {
  write_and_parse({result_of(0, RaceClass::stream)});
  struct stat status {};
  ASSERT_EQ(::stat(target_.c_str(), &status), 0);
  // The mask removes the file type bits. The remaining mode lets the owner write and everyone
  // read, so another user's process can pick the report up.
  EXPECT_EQ(status.st_mode & 0777, 0644u);
}

TEST_F(JunitFile, AbandonedWriterLeavesNothing) {
  {
    JunitWriter writer = open(target_);
    add_testcase(writer, result_of(0, RaceClass::lost, "m"));
    // The move hands over the open file: the new writer goes on adding, and destroying the emptied
    // one must not disturb it. Neither is finished, so no report may appear.
    JunitWriter moved = std::move(writer);
    add_testcase(moved, result_of(1, RaceClass::hook));
  }
  EXPECT_TRUE(entries().empty());
}

TEST_F(JunitFile, TemporaryFilesAreNotInherited) {
  // Taken before the writer opens its file, because the process may already hold descriptors that
  // children inherit; only an addition counts.
  const std::set<int> before = inheritable_fds();
  JunitWriter writer = open(target_);
  // Compared while the writer is still alive and its file open; otherwise there would be nothing
  // to find.
  EXPECT_EQ(inheritable_fds(), before);
}

/// The folder of the file behind one of this process's descriptors.
fs::path folder_behind(int fd) {
  // A nameless file shows as "<folder>/#<inode> (deleted)".
  return fs::read_symlink(fmt::format("/proc/self/fd/{}", fd)).parent_path();
}

// A stress's tools share the temporary directory and may fill its disk: the
// test cases of a report to a file wait beside it, where the report itself
// must fit; only a stream, which has no folder, keeps them in the one given.
TEST_F(JunitFile, TestCasesWaitBesideAFileAndElsewhereOnlyForAStream) {
  keep_devices_private();
  const fs::path temporary = dir_ / "temporary";
  fs::create_directory(temporary);
  const fs::path reports = dir_ / "reports";
  fs::create_directory(reports);
  for (const auto& [path, folder] :
       std::vector<std::pair<fs::path, fs::path>>{{reports / "report.xml", reports}, {"/dev/null", temporary}}) {
    const ReportTarget target = inspect_report_target(path);
    // The folder given is only a fallback: for reports/report.xml the cases go to reports, and for
    // /dev/null, which is a stream, to temporary.
    JunitWriter writer = open_junit(target, junit_spool_folder(target, temporary));
    EXPECT_EQ(folder_behind(writer.cases.get()), folder) << path;
    add_testcase(writer, result_of(0, RaceClass::stream));
  }
  // Both writers were destroyed unfinished, so neither a report nor a leftover of the waiting test
  // cases may be in the folders.
  EXPECT_TRUE(fs::is_empty(reports));
  EXPECT_TRUE(fs::is_empty(temporary));
}

TEST_F(JunitFile, UnwritableSpoolThrows) {
  // The folder for the waiting test cases does not exist, so opening fails at once, before any
  // run's result could be lost.
  EXPECT_THROW(open_junit(inspect_report_target(target_), dir_ / "missing"), std::system_error);
  EXPECT_TRUE(entries().empty());
}

// A full disk at the end: the error names the write, the old report stays.
TEST_F(JunitFile, FullDeviceFailsTheFinishWithItsReason) {
  keep_devices_private();
  // On Linux, /dev/full can be opened but fails each write for lack of space. The test cases wait
  // in dir_, so adding one succeeds and the error comes only from finish_junit.
  JunitWriter writer = open_junit(inspect_report_target("/dev/full"), dir_);
  add_testcase(writer, result_of(0, RaceClass::stream));
  // Caught by hand because EXPECT_THROW would check the type alone, and the error's code matters
  // here.
  try {
    finish_junit(writer, suite());
    ADD_FAILURE() << "finish_junit wrote to /dev/full";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::no_space_on_device);
  }
  // The failed finish must not leave a partial report or a temporary file behind.
  EXPECT_TRUE(entries().empty());
}

TEST(JunitTimestamp, IsUtcWithoutAZone) {
  const auto midnight = std::chrono::sys_days{std::chrono::year{2026} / 1 / 2};
  EXPECT_EQ(junit_timestamp(midnight), "2026-01-02T00:00:00");
  // Fractions are cut off, not rounded: 23:59:59.999 stays on its day, where rounding would give
  // midnight of January 3.
  EXPECT_EQ(junit_timestamp(midnight + 23h + 59min + 59s + 999ms), "2026-01-02T23:59:59");
}

}  // namespace
