/*
 * Checks how explain turns a failed race run into one reading, one sentence and the operations
 * behind it. The helpers build a small trace event by event, run_of wraps it with a verdict, the
 * counts each path printed and a shared timeline, and kCases pairs such runs with the reading
 * expected. A complete trace that shows the send's file can give the reading; without one the
 * explanation falls back to the timeline and says so. The later tests hold the reading table, the
 * operations text and the tally line to their format, also for names that need quoting.
 */
#include "model/trace_reading.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hostile_text.h"
#include "sample_traces.h"
#include "text/text.h"

namespace {

// Flags for TraceEvent::operations. One event can carry several, so kOpen | kAccess | kClose is a
// whole read of a file in a single event, written OPEN|ACCESS|CLOSE.
constexpr std::uint16_t kOpen = static_cast<std::uint16_t>(FileOperation::open);
constexpr std::uint16_t kAccess = static_cast<std::uint16_t>(FileOperation::access);
constexpr std::uint16_t kModify = static_cast<std::uint16_t>(FileOperation::modify);
constexpr std::uint16_t kClose = static_cast<std::uint16_t>(FileOperation::close);
constexpr std::uint16_t kCreate = static_cast<std::uint16_t>(FileOperation::create);
constexpr std::uint16_t kDelete = static_cast<std::uint16_t>(FileOperation::remove);
constexpr std::uint16_t kRename = static_cast<std::uint16_t>(FileOperation::rename);

constexpr TraceRole kListener = TraceRole::listener;
constexpr TraceRole kSend = TraceRole::send;
constexpr TraceRole kHook = TraceRole::hook_check;

// The stand-in's layout: the send writes tmp/<name>.<pid> and renames it
// into inbox/; a delivering path renames it on to claimed/.
const std::string kAgent = ".qmr/zarnery/agent-7";
// Built from kAgent, which must stay defined above it: within one source file these strings are
// initialised in order of definition, and kCases further down relies on that too.
const std::string kInbox = kAgent + "/inbox";
const std::string kStaged = kAgent + "/tmp/msg-0001.4242";
const std::string kMessage = kInbox + "/msg-0001";
const std::string kClaimed = kAgent + "/claimed/msg-0001";

TraceEvent event(TraceRole role, std::uint16_t operations, std::string path, std::uint32_t file,
                 std::string to_path = "", bool directory = false) {
  TraceEvent made;
  made.role = role;
  // One made-up process id per role: 100 for the listener, 200 for the send, 300 for the hook
  // check.
  made.pid = role == kListener ? 100 : role == kSend ? 200 : 300;
  made.operations = operations;
  made.path = std::move(path);
  made.to_path = std::move(to_path);
  made.file = file;
  made.directory = directory;
  return made;
}

TraceEvent listing(TraceRole role, const std::string& folder, std::uint32_t file = 3) {
  return event(role, kAccess, folder, file, "", true);
}

/// The send's part: the staged file made, written, renamed into the inbox.
std::vector<TraceEvent> sent(std::vector<TraceEvent> after, std::vector<TraceEvent> before = {}) {
  // The events in before come first, although it is the second parameter; then the send's three,
  // then after. The lost readings turn on this order: a listing in before precedes the rename into
  // the inbox, one in after follows it.
  std::vector<TraceEvent> events = std::move(before);
  events.push_back(event(kSend, kCreate, kStaged, 5));
  events.push_back(event(kSend, kOpen | kModify | kClose, kStaged, 5));
  events.push_back(event(kSend, kRename, kStaged, 5, kMessage));
  events.insert(events.end(), after.begin(), after.end());
  return events;
}

// A finished recording, which explain may read from. A default FileTrace{} is reported as no file
// trace.
FileTrace complete(std::vector<TraceEvent> events) {
  FileTrace trace;
  trace.recorder = "fanotify";
  trace.state = TraceState::complete;
  trace.events = std::move(events);
  return trace;
}

// The expected sentences quote this timeline: the listener prints at 509 ms, the send exits at
// 510, the hook check starts at 517 and exits at 520, the listener's stop comes at 521 and its
// exit at 530.
Timeline racy_timeline() { return sample_duplicate_timeline(); }

// The timeline is the same whatever the verdict. A lost run thus still carries one in which the
// listener printed, yet its sentence must say that neither path did.
RaceResult run_of(RaceClass verdict, FileTrace trace, std::size_t stream_count, std::size_t hook_count) {
  RaceResult result;
  result.run = 42;
  result.verdict = verdict;
  result.message = "exactly-once invariant violated";
  result.stream_count = stream_count;
  result.hook_count = hook_count;
  result.timeline = racy_timeline();
  result.trace = std::move(trace);
  return result;
}

struct ReadingCase {
  const char* name;
  RaceResult result;
  std::optional<ReadingId> expected;  ///< Empty: no reading (a pass).
  std::string sentence;               ///< The whole sentence; empty: not checked.
  // Counts what the explanation shows, not the whole trace: lost_listed_before_the_rename has six
  // events and shows five, leaving out the read of info.json.
  std::size_t operations = 0;         ///< How many operations the explanation shows.
};

void PrintTo(const ReadingCase& c, std::ostream* os) { *os << c.name; }

// Nearly the same events, in a complete trace, give trace_unmatched in
// duplicated_only_one_read_seen. Here the state must keep them from being used, and the reason
// must turn up in the sentence.
FileTrace incomplete_trace() {
  FileTrace trace = complete(sent({event(kListener, kOpen | kAccess, kMessage, 5)}));
  trace.state = TraceState::incomplete;
  trace.incomplete_reason = "the kernel's queue overflowed";
  return trace;
}

// The racy fake's layout: the message is .qmr/pending, marked delivered by
// its removal after an id is added to .qmr/delivered; the loser's removal
// fails and leaves no event.
FileTrace fake_duplicate() {
  // Nine events on two files. File 2 is the message, with six events that end in the listener's
  // removal; file 4 is the list of delivered ids, whose three events stay out of the explanation.
  // That leaves the 6 that kCases expects.
  return complete({
      event(kSend, kCreate, ".qmr/pending.77.tmp", 2),
      event(kSend, kOpen | kModify | kClose, ".qmr/pending.77.tmp", 2),
      event(kSend, kRename, ".qmr/pending.77.tmp", 2, ".qmr/pending"),
      event(kListener, kOpen | kAccess | kClose, ".qmr/pending", 2),
      event(kHook, kOpen | kAccess | kClose, ".qmr/pending", 2),
      event(kListener, kCreate, ".qmr/delivered.100.tmp", 4),
      event(kListener, kRename, ".qmr/delivered.100.tmp", 4, ".qmr/delivered"),
      event(kListener, kDelete, ".qmr/pending", 2),
      event(kHook, kOpen | kAccess | kClose, ".qmr/delivered", 4),
  });
}

// Most neighbouring cases differ by an event or two. A mark is a rename of the message out of the
// inbox or its removal, and what matters is whether the other path's read comes before it: in
// duplicated_hook_marked both reads do, while in duplicated_read_after_the_mark the hook check
// opens the message, still file 5, under claimed/ once the listener has moved it. The first case
// shows 9 operations: the send's three and all six that follow, the listener's read of the inbox
// folder among them.
const ReadingCase kCases[] = {
    {"duplicated_hook_marked",
     run_of(RaceClass::duplicated, complete(sent({
                                       listing(kListener, kInbox),
                                       event(kListener, kOpen, kMessage, 5),
                                       event(kListener, kAccess, kMessage, 5),
                                       event(kHook, kOpen | kAccess | kClose, kMessage, 5),
                                       event(kHook, kRename, kMessage, 5, kClaimed),
                                       event(kListener, kClose, kClaimed, 5),
                                   })),
            1, 1),
     ReadingId::both_read_hook_marked,
     "both paths read the message before either marked it delivered; the hook check marked it (the listener's "
     "mark did not happen)",
     9},
    {"duplicated_listener_marked_by_removal", run_of(RaceClass::duplicated, fake_duplicate(), 1, 1),
     ReadingId::both_read_listener_marked,
     "both paths read the message before either marked it delivered; the listener marked it (the hook check's "
     "mark did not happen)",
     6},
    {"duplicated_both_marked",
     run_of(RaceClass::duplicated, complete(sent({
                                       event(kListener, kOpen | kAccess | kClose, kMessage, 5),
                                       event(kHook, kOpen | kAccess | kClose, kMessage, 5),
                                       event(kHook, kRename, kMessage, 5, kClaimed),
                                       event(kListener, kRename, kClaimed, 5, kAgent + "/done/msg-0001"),
                                   })),
            1, 1),
     ReadingId::both_read_both_marked, "", 7},
    {"duplicated_neither_marked",
     run_of(RaceClass::duplicated, complete(sent({
                                       event(kListener, kOpen | kAccess | kClose, kMessage, 5),
                                       event(kHook, kOpen | kAccess | kClose, kMessage, 5),
                                   })),
            1, 1),
     ReadingId::both_read_none_marked, "", 5},
    {"duplicated_read_after_the_mark",
     run_of(RaceClass::duplicated, complete(sent({
                                       event(kListener, kOpen | kAccess | kClose, kMessage, 5),
                                       event(kListener, kRename, kMessage, 5, kClaimed),
                                       event(kHook, kOpen | kAccess | kClose, kClaimed, 5),
                                   })),
            1, 1),
     ReadingId::read_after_mark,
     "the hook check read the message after the listener had marked it delivered: the mark did not keep it from "
     "reading",
     6},
    {"lost_listed_before_the_rename",
     run_of(RaceClass::lost,
            complete(sent({event(kHook, kOpen | kAccess | kClose, kAgent + "/info.json", 8)},
                          {listing(kListener, kInbox), listing(kListener, kInbox)})),
            0, 0),
     ReadingId::lost_listed_before_arrival,
     "no path read the message after it reached .qmr/zarnery/agent-7/inbox/; the listener's last read of "
     ".qmr/zarnery/agent-7/inbox/ in the trace came before the send's rename into it",
     5},
    {"lost_listed_after_the_rename", run_of(RaceClass::lost, complete(sent({listing(kListener, kInbox)})), 0, 0),
     ReadingId::lost_listed_after_arrival, "", 4},
    {"lost_never_listed", run_of(RaceClass::lost, complete(sent({})), 0, 0), ReadingId::lost_never_listed,
     "no path read the message after it reached .qmr/zarnery/agent-7/inbox/, and the listener never read "
     ".qmr/zarnery/agent-7/inbox/",
     3},
    {"crosstalk_another_runs_file",
     run_of(RaceClass::crosstalk,
            complete(sent({event(kHook, kOpen | kAccess | kClose, kInbox + "/msg-0999", 9),
                           event(kListener, kOpen | kAccess | kClose, kMessage, 5)})),
            1, 0),
     ReadingId::crosstalk_other_file,
     "the hook check read another run's message: .qmr/zarnery/agent-7/inbox/msg-0999, which this run's send did "
     "not write",
     4},
    {"duplicated_only_one_read_seen",
     run_of(RaceClass::duplicated, complete(sent({event(kListener, kOpen | kAccess | kClose, kMessage, 5)})), 1, 1),
     ReadingId::trace_unmatched,
     "no reading fits the trace; in it the listener read the message and did not mark it, and the hook check "
     "neither read nor marked the message",
     4},
    // A file the send wrote outside the home (a log of its own) is not the message.
    {"trace_with_only_a_file_outside_the_home",
     run_of(RaceClass::lost, complete({event(kSend, kCreate, "../send.log", 6)}), 0, 0), ReadingId::timeline_lost,
     "the fanotify trace shows no file the send put in place; from the timeline: neither path printed the message: "
     "the send exited at 510 ms, the hook check started 7 ms after it and printed nothing, and the listener's stop "
     "came 11 ms after the send's exit",
     0},
    {"passing_run_has_no_reading",
     run_of(RaceClass::stream, complete(sent({event(kListener, kRename, kMessage, 5, kClaimed)})), 1, 0),
     std::nullopt, "", 0},
    {"incomplete_trace_falls_back_to_the_timeline", run_of(RaceClass::duplicated, incomplete_trace(), 1, 1),
     ReadingId::timeline_both_printed,
     "the fanotify trace is incomplete (the kernel's queue overflowed) and is not used; from the timeline: the "
     "listener printed the message 1 ms before the send's exit; the hook check started 8 ms later and printed it "
     "too",
     0},
    {"no_trace_reads_the_timeline", run_of(RaceClass::duplicated, FileTrace{}, 1, 1),
     ReadingId::timeline_both_printed,
     "from the timeline (no file trace): the listener printed the message 1 ms before the send's exit; the hook "
     "check started 8 ms later and printed it too",
     0},
    {"trace_without_the_sends_file",
     run_of(RaceClass::duplicated, complete({event(kListener, kOpen | kAccess | kClose, kMessage, 5)}), 1, 1),
     ReadingId::timeline_both_printed,
     "the fanotify trace shows no file the send put in place; from the timeline: the listener printed the message "
     "1 ms before the send's exit; the hook check started 8 ms later and printed it too",
     0},
    {"no_trace_one_path_twice", run_of(RaceClass::duplicated, FileTrace{}, 2, 0), ReadingId::timeline_printed_twice,
     "from the timeline (no file trace): the listener printed the message 2 times and the hook check did not print "
     "it",
     0},
    {"no_trace_lost", run_of(RaceClass::lost, FileTrace{}, 0, 0), ReadingId::timeline_lost,
     "from the timeline (no file trace): neither path printed the message: the send exited at 510 ms, the hook "
     "check started 7 ms after it and printed nothing, and the listener's stop came 11 ms after the send's exit",
     0},
    {"no_trace_crosstalk", run_of(RaceClass::crosstalk, FileTrace{}, 1, 0), ReadingId::timeline_crosstalk,
     "from the timeline (no file trace): an output held another run's race token; of this run's message the "
     "listener printed one copy and the hook check none",
     0},
    {"error_reads_the_timeline", run_of(RaceClass::error, fake_duplicate(), 0, 0), ReadingId::timeline_error,
     "from the timeline: the run ended in an error; the last step it reached was the listener's exit at 530 ms",
     // A whole trace's operations are shown even where no trace reading fits the class.
     6},
    {"lost_without_a_stop", [] {
       // A lambda called on the spot, because the table needs a finished RaceResult and run_of has
       // no way to leave a step out.
       RaceResult result = run_of(RaceClass::lost, FileTrace{}, 0, 0);
       // Without the stop, the timeline_lost sentence would have no stop time to give, so a more
       // general row is expected. With the listener's exit at 530 ms gone as well, the last step
       // left is the hook check's exit at 520 ms.
       result.timeline.stop_started.reset();
       result.timeline.listener_exited.reset();
       return result;
     }(),
     ReadingId::timeline_last_step,
     "from the timeline (no file trace): the last step the run reached was the hook check's exit at 520 ms; the "
     "timeline says no more of why it failed",
     0},
};

class Reading : public testing::TestWithParam<ReadingCase> {};

TEST_P(Reading, ExplainsTheRunWithTheFirstRowThatHolds) {
  const ReadingCase& c = GetParam();
  const std::optional<Explanation> explanation = explain(c.result);
  if (!c.expected) {
    EXPECT_FALSE(explanation.has_value());
    return;
  }
  // Fatal, since everything below dereferences the explanation.
  ASSERT_TRUE(explanation.has_value());
  // Compares the rows' names and not their ids, so a failure prints both readings in words.
  EXPECT_EQ(reading_row(explanation->reading).name, reading_row(*c.expected).name);
  if (!c.sentence.empty()) {
    EXPECT_EQ(explanation->sentence, c.sentence);
  }
  EXPECT_EQ(explanation->operations.size(), c.operations);
}

// GoogleTest takes only letters, digits and underscores in these names and refuses repeats, so a
// new case needs a unique name of that form.
INSTANTIATE_TEST_SUITE_P(TraceReading, Reading, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The table's every row is some case's reading above, so none is dead.
TEST(TraceReading, EveryRowIsReachedByACase) {
  // Gathers the expectations in kCases, not the outcome of the parameterised tests, so it gives
  // the same answer whichever of them are run. A new row in kReadingTable needs a case above
  // before this passes.
  std::set<ReadingId> reached;
  for (const ReadingCase& c : kCases)
    if (c.expected) reached.insert(*c.expected);
  for (const ReadingRow& row : kReadingTable) EXPECT_TRUE(reached.contains(row.id)) << row.name;
}

// Looks each row up by id and by name, which fails if two rows share either. The set's size must
// match kReadingCount, so a repeated name shows there too.
TEST(TraceReading, EveryRowHasOneNameAndASentence) {
  std::set<std::string_view> names;
  for (const ReadingRow& row : kReadingTable) {
    EXPECT_EQ(reading_row(row.id).name, row.name);
    EXPECT_EQ(reading_from_name(row.name), row.id);
    EXPECT_FALSE(row.sentence.empty()) << row.name;
    EXPECT_FALSE(row.summary.empty()) << row.name;
    // A timeline reading says what it stands on.
    EXPECT_EQ(row.source == ReadingSource::timeline, row.sentence.starts_with("{basis}")) << row.name;
    names.insert(row.name);
  }
  EXPECT_EQ(names.size(), kReadingCount);
  EXPECT_EQ(reading_from_name("no such reading"), std::nullopt);
}

// Every failed class gets a sentence, whatever the run gathered.
TEST(TraceReading, EveryFailedRunGetsOneSentence) {
  for (const ClassRow& row : kClassTable) {
    // Only the verdict is set, with no trace, counts or timeline steps added. A failed class must
    // still find a row that holds, and the other classes must get no explanation.
    RaceResult bare;
    bare.verdict = row.race_class;
    const std::optional<Explanation> explanation = explain(bare);
    EXPECT_EQ(explanation.has_value(), row.outcome == RunOutcome::failed) << row.name;
    if (explanation) {
      EXPECT_FALSE(explanation->sentence.empty());
      EXPECT_EQ(explanation->sentence.find('\n'), std::string::npos);
    }
  }
}

// The numbers count the operations shown, not the trace's events. The listener's DELETE is the
// eighth event but is numbered 6, because the two just before it belong to the id file and are
// left out.
TEST(TraceReading, OperationsAreListedInTraceOrderOneALine) {
  const std::optional<Explanation> explanation = explain(run_of(RaceClass::duplicated, fake_duplicate(), 1, 1));
  ASSERT_TRUE(explanation.has_value());
  const std::string text = operations_text(*explanation);
  EXPECT_NE(text.find("  1. send CREATE .qmr/pending.77.tmp\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  3. send RENAME .qmr/pending.77.tmp -> .qmr/pending\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  4. listener OPEN|ACCESS|CLOSE .qmr/pending\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  6. listener DELETE .qmr/pending\n"), std::string::npos) << text;
  // The id file is not the message's: its operations are not shown.
  EXPECT_EQ(text.find("delivered"), std::string::npos) << text;
  EXPECT_NE(text.find("not times"), std::string::npos) << text;
}

TEST(TraceReading, DirectoryReadsEndInASlash) {
  EXPECT_EQ(trace_event_text(listing(kListener, kInbox)), "listener ACCESS .qmr/zarnery/agent-7/inbox/");
  TraceEvent failed = event(kListener, kRename, kMessage, 5, kClaimed);
  // A negative result is an error number with its sign turned: 2 is ENOENT on Linux, so -2 is
  // written as a failed call returning -1 with that name.
  failed.result = -2;
  EXPECT_EQ(trace_event_text(failed),
            "listener RENAME .qmr/zarnery/agent-7/inbox/msg-0001 -> .qmr/zarnery/agent-7/claimed/msg-0001 = -1 ENOENT");
}

// A name the tool made may hold anything: in the sentence and the
// operations it is quoted, and no output's rule lets it act.
TEST(TraceReading, HostileNamesAreQuotedAndStayOnTheirLine) {
  const std::string folder = ".qmr/zarnery/" + kHostileBytes + "\nline two";
  const std::string staged = folder + "/tmp/m";
  const std::string message = folder + "/inbox/m";
  // The inbox is listed before the rename, so the reading is lost_listed_before_arrival, whose
  // sentence names the folder and has to quote it.
  RaceResult result = run_of(RaceClass::lost,
                             complete({listing(kListener, folder + "/inbox"), event(kSend, kCreate, staged, 5),
                                       event(kSend, kRename, staged, 5, message)}),
                             0, 0);
  const std::optional<Explanation> explanation = explain(result);
  ASSERT_TRUE(explanation.has_value());
  EXPECT_EQ(explanation->reading, ReadingId::lost_listed_before_arrival);
  EXPECT_NE(explanation->sentence.find(quoted_form(folder + "/inbox/")), std::string::npos) << explanation->sentence;
  const std::string text = "why: " + explanation->sentence + "\n" + operations_text(*explanation);
  // One line for the sentence, a header and one line per operation.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2 + 3);
  // Each output form has its own escaping. None may let through an escape or bell byte, which a
  // terminal would act on, and each must give valid UTF-8.
  for (const std::string& shown : {visible_text(text), xml_text(text), html_text(text)}) {
    EXPECT_EQ(shown.find('\x1b'), std::string::npos);
    EXPECT_EQ(shown.find('\x07'), std::string::npos);
    EXPECT_TRUE(is_valid_utf8(shown));
  }
  EXPECT_EQ(xml_text(text).find("<script>"), std::string::npos);
  EXPECT_EQ(html_text(text).find("<script>"), std::string::npos);
  // Quotes are for paths that need them: a plain one comes back unchanged, but a single space is
  // enough to bring them on.
  EXPECT_EQ(trace_path_text("inbox/plain-name"), "inbox/plain-name");
  EXPECT_EQ(trace_path_text("inbox/with space"), "\"inbox/with space\"");
}

// The total is set apart from the counts, which here add up to it: 28 + 2 = 30. The smaller count
// is filled in first, yet the larger must be printed first. Each reading appears as a short phrase
// and not its full sentence, and the text ends in its own line break.
TEST(TraceReading, TallyLineCountsTheMostCommonFirst) {
  ReadingTally tally;
  tally.violations = 30;
  tally.counts[ReadingId::timeline_both_printed] = 2;
  tally.counts[ReadingId::both_read_hook_marked] = 28;
  EXPECT_EQ(reading_tally_text(tally),
            "readings of the 30 exactly-once violations: 28 both read before either marked, the hook check marked; "
            "2 timeline: both printed\n");
}

}  // namespace
