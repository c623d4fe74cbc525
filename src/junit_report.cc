/*
 * Builds a JUnit XML report in two stages, so that memory use does not grow with the number of
 * runs. open_junit creates a temporary file beside the target, add_testcase appends one element
 * per result and keeps the tallies, and finish_junit writes a second temporary file with the
 * totals at its head, copies the elements in behind them and renames it onto the target. The
 * target is untouched until that rename. JunitFiles owns both streams and both names, and its
 * destructor removes what is left, so a writer dropped early leaves no report.
 */
#include "junit_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "statistics.h"
#include "text.h"

namespace {

constexpr std::string_view kPackage = "stream_hook_race";
// Applies to each end, so an output of up to 65536 bytes is shown whole.
constexpr std::size_t kOutputSide = 32 * 1024;
// A CI summary line, not a log: the whole message is in the element's body.
constexpr std::size_t kMessageAttributeCap = 1024;

// Takes the cause from errno, so call it straight after the call that failed.
[[noreturn]] void throw_errno(std::string_view what, const std::filesystem::path& path) {
  throw std::system_error(errno, std::generic_category(), fmt::format("{} {}", what, path.string()));
}

// mkostemp: the descriptor must not leak into the tool runs the stress starts.
std::pair<std::FILE*, std::filesystem::path> create_beside(const std::filesystem::path& target,
                                                           std::string_view kind) {
  // In the target's own folder, because rename cannot move a file to another file system. mkostemp
  // replaces the X's in place, hence the writable copy with its own terminating zero.
  std::string name = fmt::format("{}.{}.XXXXXX", target.string(), kind);
  std::vector<char> buffer(name.begin(), name.end());
  buffer.push_back('\0');
  const int fd = ::mkostemp(buffer.data(), O_CLOEXEC);
  if (fd == -1) throw_errno("cannot create a temporary file beside", target);
  std::filesystem::path path(buffer.data());
  std::FILE* file = ::fdopen(fd, "w+");
  if (file == nullptr) {
    // close and unlink may overwrite errno, and the exception has to report why fdopen failed.
    const int saved = errno;
    ::close(fd);
    ::unlink(path.c_str());
    errno = saved;
    throw_errno("cannot open", path);
  }
  return {file, path};
}

// True for the UTF-8 bytes 10xxxxxx, which never start a character. In C3 A9, A9 & C0 is 80, a
// continuation, while C3 & C0 is C0, a start.
bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// Text for XML 1.0: lossily decoded, with the characters XML cannot carry
// dropped. In attributes, tab and line ends are written as references or a
// parser would turn them into spaces; a CR in text would become a LF.
std::string xml_escaped(std::string_view raw, bool attribute) {
  const std::string text = decode_lossy(raw);
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // U+FFFE and U+FFFF: EF BF BE and EF BF BF.
    if (c == '\xEF' && i + 2 < text.size() && text[i + 1] == '\xBF' &&
        (text[i + 2] == '\xBE' || text[i + 2] == '\xBF')) {
      // Skips two bytes here and the third through the loop's own increment.
      i += 2;
      continue;
    }
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      case '\r': out += "&#13;"; break;
      case '\t': out += attribute ? "&#9;" : "\t"; break;
      case '\n': out += attribute ? "&#10;" : "\n"; break;
      default:
        // Drops the remaining control characters. Without the cast, bytes from 0x80 up would be
        // negative where char is signed, and all non-ASCII text would vanish.
        if (static_cast<unsigned char>(c) >= 0x20) out += c;
    }
  }
  return out;
}

// The first and last kOutputSide bytes, cut between characters, and how much
// is missing; `kept_from_end` says where BoundedText left its bytes out.
std::string cut_output(const BoundedText& output, bool kept_from_end) {
  const std::string& text = output.text;
  std::uint64_t left_out = output.left_out;
  std::string head = text;
  std::string tail;
  // The head's end moves back and the tail's start moves forward to a character boundary, so
  // neither side exceeds kOutputSide. For 100000 ASCII bytes the head ends at 32768 and the tail
  // starts at 67232, which adds 34464 to what BoundedText had already left out; one note in the
  // middle gives the sum.
  if (text.size() > 2 * kOutputSide) {
    std::size_t head_end = kOutputSide;
    while (head_end > 0 && is_continuation(text[head_end])) --head_end;
    std::size_t tail_start = text.size() - kOutputSide;
    while (tail_start < text.size() && is_continuation(text[tail_start])) ++tail_start;
    head = text.substr(0, head_end);
    tail = text.substr(tail_start);
    left_out += tail_start - head_end;
  } else if (left_out > 0 && kept_from_end) {
    // The missing bytes came before this text, so the note must precede it. In the other case the
    // text stays in the head and the note follows it.
    head.clear();
    tail = text;
  }
  if (left_out == 0) return text.empty() || text.ends_with('\n') ? text : text + "\n";
  std::string out = head;
  if (!out.empty() && !out.ends_with('\n')) out += '\n';
  out += fmt::format("({} bytes left out)\n", left_out);
  out += tail;
  if (!out.ends_with('\n')) out += '\n';
  return out;
}

std::string output_section(std::string_view title, const BoundedText& output, bool kept_from_end) {
  // Empty text with left_out above zero is not an empty output, so it still goes on to get its
  // note.
  if (output.text.empty() && output.left_out == 0) return fmt::format("{}: (empty)\n", title);
  return fmt::format("{}:\n{}", title, cut_output(output, kept_from_end));
}

std::string failure_body(const RaceResult& result) {
  std::string body = result.message + "\n";
  body += compared_and_position(result.compared, result.where);
  body += fmt::format("agent: {}\ntoken: {}\nhook delay: {} ms\nstream count: {}\nhook count: {}\n",
                      result.agent, result.token, result.hook_delay.count(), result.stream_count,
                      result.hook_count);
  body += output_section("listener stdout", result.listener_out, false);
  body += output_section("listener stderr", result.listener_err, true);
  body += output_section("hook stdout", result.hook_out, false);
  body += "timeline:\n" + timeline_text(result.timeline);
  return body;
}

std::string message_attribute(const RaceResult& result) {
  // Without a line end, find returns npos and substr keeps the whole message.
  std::string_view line = result.message;
  line = line.substr(0, line.find('\n'));
  if (line.size() > kMessageAttributeCap) {
    std::size_t end = kMessageAttributeCap;
    while (end > 0 && is_continuation(line[end])) --end;
    return std::string(line.substr(0, end)) + "...";
  }
  return std::string(line);
}

std::string testcase_xml(const RaceResult& result) {
  std::string xml = fmt::format(R"(    <testcase name="{}" classname="{}.{}" time="{:.3f}")",
                                run_name(result.run), kPackage, kRaceCaseName, result.seconds);
  // Only stream and hook count as passes and get an element without a body. Any verdict not named
  // in this function, including one added later, is written as a failure.
  if (result.verdict == RaceClass::stream || result.verdict == RaceClass::hook) return xml + "/>\n";
  if (result.verdict == RaceClass::interrupted)
    return xml + ">\n      <skipped message=\"interrupted\"/>\n    </testcase>\n";
  const std::string_view element = result.verdict == RaceClass::error ? "error" : "failure";
  return xml + fmt::format(">\n      <{0} type=\"{1}\" message=\"{2}\">{3}</{0}>\n    </testcase>\n", element,
                           class_name(result.verdict), xml_escaped(message_attribute(result), true),
                           xml_escaped(failure_body(result), false));
}

// fwrite only fills a buffer, so a full disk may show up no sooner than the fflush in
// finish_junit.
void put(std::FILE* file, std::string_view text, const std::filesystem::path& path) {
  if (std::fwrite(text.data(), 1, text.size(), file) != text.size()) throw_errno("cannot write", path);
}

}  // namespace

// A stream that is not null is still to be closed, and a path that is not empty is still to be
// deleted. Copying is disabled because two owners would close and delete the same files.
struct JunitFiles {
  std::filesystem::path target;
  std::FILE* cases = nullptr;
  std::filesystem::path cases_path;
  std::FILE* document = nullptr;
  std::filesystem::path document_path;  // Empty once renamed onto the target.
  std::uint64_t tests = 0;
  std::uint64_t failures = 0;
  std::uint64_t errors = 0;
  std::uint64_t skipped = 0;

  JunitFiles() = default;
  JunitFiles(const JunitFiles&) = delete;
  JunitFiles& operator=(const JunitFiles&) = delete;
  ~JunitFiles() {
    if (cases != nullptr) std::fclose(cases);
    if (document != nullptr) std::fclose(document);
    if (!cases_path.empty()) ::unlink(cases_path.c_str());
    if (!document_path.empty()) ::unlink(document_path.c_str());
  }
};

// These members are defined here because destroying the unique_ptr needs the complete JunitFiles.
JunitWriter::JunitWriter() = default;
JunitWriter::JunitWriter(std::unique_ptr<JunitFiles> files) : files(std::move(files)) {}
JunitWriter::JunitWriter(JunitWriter&&) noexcept = default;
JunitWriter& JunitWriter::operator=(JunitWriter&&) noexcept = default;
JunitWriter::~JunitWriter() = default;

// A folder that cannot be written to throws here, before any result is added.
JunitWriter open_junit(const std::filesystem::path& target) {
  auto files = std::make_unique<JunitFiles>();
  files->target = target;
  std::tie(files->cases, files->cases_path) = create_beside(target, "cases");
  return JunitWriter(std::move(files));
}

// Counts only after the write succeeded. The tallies have no lock, so calls on one writer must not
// overlap. For the totals to match the elements, is_exactly_once_violation has to hold for exactly
// those verdicts that testcase_xml writes as failures.
void add_testcase(JunitWriter& writer, const RaceResult& result) {
  if (!writer.files) throw std::logic_error("add_testcase on a finished JUnit report");
  JunitFiles& files = *writer.files;
  put(files.cases, testcase_xml(result), files.cases_path);
  ++files.tests;
  if (is_exactly_once_violation(result.verdict)) ++files.failures;
  if (result.verdict == RaceClass::error) ++files.errors;
  if (result.verdict == RaceClass::interrupted) ++files.skipped;
}

// If this throws, the writer still holds its files and its destructor deletes them. After success
// the writer is empty, and another call throws logic_error.
void finish_junit(JunitWriter& writer, const JunitSuite& suite) {
  if (!writer.files) throw std::logic_error("finish_junit on a finished JUnit report");
  JunitFiles& files = *writer.files;
  // Must come before rewind, which clears the error flag and would hide a failed write.
  if (std::fflush(files.cases) != 0 || std::ferror(files.cases)) throw_errno("cannot write", files.cases_path);
  std::rewind(files.cases);
  std::tie(files.document, files.document_path) = create_beside(files.target, "partial");
  const std::filesystem::path& path = files.document_path;

  // Interrupted runs say nothing about the rate and are left out. With 100 tests, 4 skipped, 5
  // failures and 1 error, it is 6 of 96, or 0.0625.
  const std::uint64_t failed = files.failures + files.errors;
  const std::uint64_t completed = files.tests - files.skipped;
  const RateInterval interval = clopper_pearson(failed, completed);
  std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n";
  head += fmt::format(
      "  <testsuite name=\"{}\" id=\"0\" package=\"{}\" tests=\"{}\" failures=\"{}\" errors=\"{}\" "
      "skipped=\"{}\" time=\"{:.3f}\" hostname=\"{}\" timestamp=\"{}\">\n",
      kRaceCaseName, kPackage, files.tests, files.failures, files.errors, files.skipped, suite.seconds,
      xml_escaped(suite.hostname, true), junit_timestamp(suite.started));
  // The loop below writes names and values unescaped, so a property holding free text would have
  // to pass through xml_escaped first.
  std::vector<std::pair<std::string_view, std::string>> properties{{"jobs", fmt::format("{}", suite.jobs)}};
  if (suite.runs_requested) properties.emplace_back("runs", fmt::format("{}", *suite.runs_requested));
  if (suite.duration) properties.emplace_back("duration_ms", fmt::format("{}", suite.duration->count()));
  properties.emplace_back("shard_index", fmt::format("{}", suite.shard_index));
  properties.emplace_back("shard_total", fmt::format("{}", suite.shard_total));
  properties.emplace_back("hook_delay_min_ms", fmt::format("{}", suite.hook_delay_min.count()));
  properties.emplace_back("hook_delay_max_ms", fmt::format("{}", suite.hook_delay_max.count()));
  // With no completed run the rate is written as 0, since 0/0 would give NaN.
  properties.emplace_back("failure_rate",
                          fmt::format("{}", completed == 0 ? 0.0 : static_cast<double>(failed) / completed));
  properties.emplace_back("failure_rate_lower_95", fmt::format("{}", interval.lower));
  properties.emplace_back("failure_rate_upper_95", fmt::format("{}", interval.upper));
  head += "    <properties>\n";
  for (const auto& [name, value] : properties)
    head += fmt::format("      <property name=\"{}\" value=\"{}\"/>\n", name, value);
  head += "    </properties>\n";
  put(files.document, head, path);

  // fread returns 0 both at the end and on an error; the ferror check after the loop tells them
  // apart, so a truncated copy is not published.
  std::vector<char> chunk(64 * 1024);
  while (const std::size_t got = std::fread(chunk.data(), 1, chunk.size(), files.cases))
    put(files.document, std::string_view(chunk.data(), got), path);
  if (std::ferror(files.cases)) throw_errno("cannot read", files.cases_path);

  put(files.document,
      fmt::format("    <system-out>{}</system-out>\n    <system-err>{}</system-err>\n  </testsuite>\n</testsuites>\n",
                  xml_escaped(suite.system_out, false), xml_escaped(suite.system_err, false)),
      path);
  // mkostemp makes the file private; a report is there for others to read.
  if (std::fflush(files.document) != 0 || ::fchmod(::fileno(files.document), 0644) != 0 ||
      ::fsync(::fileno(files.document)) != 0)
    throw_errno("cannot write", path);
  // fclose gives up the stream even when it fails, so the pointer is cleared before the check or
  // the destructor would close it twice.
  const int closed = std::fclose(files.document);
  files.document = nullptr;
  if (closed != 0) throw_errno("cannot write", path);
  // The contents are already synced, so the target's name goes from the old file to the complete
  // new one in a single step.
  if (::rename(path.c_str(), files.target.c_str()) != 0) throw_errno("cannot rename onto", files.target);
  // Keeps the destructor from unlinking a name this report no longer has. `path` refers to this
  // same field, so it must not be used from here on.
  files.document_path.clear();
  // Runs the JunitFiles destructor, which closes and deletes the cases file.
  writer.files.reset();
}


// UTC in whole seconds without a zone suffix; the epoch gives 1970-01-01T00:00:00.
std::string junit_timestamp(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  return text;
}
