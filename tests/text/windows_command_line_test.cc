// Arguments handed to a Windows child in one command line come back whole
// when it splits the line; on Windows the system's own splitter checks it.
#include "text/windows_command_line.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
//
#include <shellapi.h>

#include "platform/windows/wide_text.h"
#endif

namespace {

struct QuotingCase {
  const char* name;
  std::string argument;
  std::string quoted;
};

void PrintTo(const QuotingCase& c, std::ostream* os) { *os << c.name; }

// On Windows the same cases also go through the system's splitter, so a new one must survive the
// way back as well as match its quoted form.
class WindowsQuoting : public testing::TestWithParam<QuotingCase> {};

TEST_P(WindowsQuoting, QuotesOnlyWhatTheSplitterWouldChange) {
  EXPECT_EQ(quote_windows_argument(GetParam().argument), GetParam().quoted);
}

#ifdef _WIN32
/// The arguments CommandLineToArgvW finds in `line`, in UTF-8.
std::vector<std::string> split_by_windows(const std::string& line) {
  int count = 0;
  // The result is a single block holding the pointers and the strings, so one LocalFree releases
  // it, after the strings have been copied out.
  wchar_t** split = CommandLineToArgvW(wide_from_utf8(line).c_str(), &count);
  if (split == nullptr) return {};
  std::vector<std::string> arguments;
  for (int i = 0; i < count; ++i) arguments.push_back(utf8_from_wide(split[i]));
  LocalFree(split);
  return arguments;
}

TEST_P(WindowsQuoting, ComesBackWholeFromTheSystemsSplitter) {
  // The second argument shows that a wrongly closed quote does not swallow what comes next.
  const std::vector<std::string> args = {GetParam().argument, "after"};
  const std::vector<std::string> expected = {"C:\\Program Files\\zarn\\zarn.exe", GetParam().argument, "after"};
  EXPECT_EQ(split_by_windows(windows_command_line(expected[0], args)), expected);
}
#endif

// Backslashes are special just before a quote, where each is doubled and one more escapes the
// quote: two and a quote become 2 * 2 + 1 = 5 and a quote. Before the closing quote they are
// doubled without the extra one, or that quote would be taken as text. Elsewhere they stay single,
// as in the UNC path.
INSTANTIATE_TEST_SUITE_P(
    Arguments, WindowsQuoting,
    testing::Values(QuotingCase{"plain", "listen", "listen"}, QuotingCase{"empty", "", "\"\""},
                    QuotingCase{"space", "two words", "\"two words\""}, QuotingCase{"tab", "a\tb", "\"a\tb\""},
                    QuotingCase{"line_break", "a\nb", "\"a\nb\""},
                    QuotingCase{"quote", "say \"hi\"", R"("say \"hi\"")"}, QuotingCase{"lone_quote", "\"", R"("\"")"},
                    QuotingCase{"backslash_alone_is_literal", R"(C:\dir\file)", R"(C:\dir\file)"},
                    QuotingCase{"backslashes_before_a_quote", R"(a\\"b)", R"("a\\\\\"b")"},
                    QuotingCase{"backslash_before_the_closing_quote", R"(dir with space\)", R"("dir with space\\")"},
                    QuotingCase{"unc_path", R"(\\server\share)", R"(\\server\share)"},
                    QuotingCase{"non_ascii", "h\xc3\xa9 \xe2\x9c\x93", "\"h\xc3\xa9 \xe2\x9c\x93\""},
                    QuotingCase{"json", R"({"a": "b c"})", R"("{\"a\": \"b c\"}")"}),
    [](const testing::TestParamInfo<QuotingCase>& info) { return std::string(info.param.name); });

TEST(WindowsCommandLine, QuotesTheProgramWholeAndEachArgumentByItself) {
  const std::vector<std::string> args = {"poll", "agent one", "listen"};
  EXPECT_EQ(windows_command_line(R"(C:\Program Files\zarn.exe)", args),
            R"("C:\Program Files\zarn.exe" poll "agent one" listen)");
  // The program is quoted even without a space in its path, unlike a plain argument.
  EXPECT_EQ(windows_command_line(R"(C:\zarn.exe)", {}), R"("C:\zarn.exe")");
}

// The splitter ends a quoted program name at the next quote and knows no escape there, so such a
// path cannot be expressed and has to be refused.
TEST(WindowsCommandLine, RefusesAProgramPathHoldingAQuote) {
  EXPECT_THROW(windows_command_line("C:\\a\"b.exe", {}), std::invalid_argument);
}

}  // namespace
