/*
 * Explains a failed race in one sentence, with the file operations behind it. explain first has
 * message_trace find the message in the file trace, then takes the first row of kReadingTable
 * whose test holds and fills that row's sentence from reading_arguments. Trace tests compare
 * positions in trace.events, so "before" means earlier in the trace, not an earlier time; timeline
 * tests use the run's times and print counts instead. Without a complete trace there is no
 * message, the trace tests fail and the timeline has to answer. The functions at the end turn
 * events, explanations and tallies into text.
 */
#include "model/trace_reading.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <utility>

#include <fmt/args.h>
#include <fmt/format.h>

#include "text/text.h"

namespace {

// The largest index stands for "did not happen": std::min replaces it with any real position, and
// in comparisons a missing act counts as later than every real one.
constexpr std::size_t kNever = std::numeric_limits<std::size_t>::max();

// The operations are a bit set, so one event can carry several at once and two of these tests can
// hold for the same event.
bool has(const TraceEvent& event, FileOperation operation) {
  return (event.operations & static_cast<std::uint16_t>(operation)) != 0;
}

// "inbox/M" gives "inbox". A path without a slash gives an empty folder, which folder_text later
// writes as the home.
std::string_view parent_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
}

std::string_view last_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

/// A path the recorder gave outside the run's home: absolute, or up from it.
bool outside_home(std::string_view path) { return path.starts_with("/") || path == ".." || path.starts_with("../"); }

bool is_delivering(TraceRole role) { return role == TraceRole::listener || role == TraceRole::hook_check; }

/// What one delivering path did to the message after it arrived: the
/// positions of its first read and of its first mark (a rename or removal
/// of the file), kNever for none.
struct PathActs {
  std::size_t read = kNever;
  std::size_t mark = kNever;
  std::size_t failed_mark = kNever;  ///< Its first rename or removal that failed, where the trace shows results.
};

// An event without a recorded result counts as having succeeded.
bool failed(const TraceEvent& event) { return event.result && *event.result < 0; }

bool marks(const TraceEvent& event) { return has(event, FileOperation::rename) || has(event, FileOperation::remove); }

PathActs acts_of(const ReadingContext& context, TraceRole role) {
  PathActs acts;
  // The message must be present here. Callers make sure of it by testing traced or context.message
  // first.
  const MessageTrace& message = *context.message;
  for (std::size_t index : message.on_message) {
    // Whatever happened up to the arrival, such as the send writing its file, came before the
    // message was in place and is no act of delivery.
    if (index <= message.arrival) continue;
    const TraceEvent& event = context.result.trace.events[index];
    if (event.role != role) continue;
    // A call that failed did nothing: no read, no mark.
    if (failed(event)) {
      if (marks(event)) acts.failed_mark = std::min(acts.failed_mark, index);
      continue;
    }
    // An event merged from a read and a rename sets both to the same position. both_read_first
    // compares strictly, so it does not take such a read as coming before that mark.
    if (has(event, FileOperation::access)) acts.read = std::min(acts.read, index);
    if (marks(event)) acts.mark = std::min(acts.mark, index);
  }
  return acts;
}

PathActs listener_acts(const ReadingContext& context) { return acts_of(context, TraceRole::listener); }
PathActs hook_acts(const ReadingContext& context) { return acts_of(context, TraceRole::hook_check); }

bool traced(const ReadingContext& context, RaceClass race_class) {
  // The message is tested here so that the callers can go on to dereference it; traced therefore
  // has to stand first in their && chains.
  return context.message && context.result.verdict == race_class;
}

/// Both paths read the message, both before either's mark.
bool both_read_first(const ReadingContext& context) {
  const PathActs listener = listener_acts(context);
  const PathActs hook = hook_acts(context);
  // The later read must come before the earlier mark. Reads at 7 and 9 with a single mark at 12
  // compare 9 < 12 and hold; a read at 14 would not. With no mark at all the right side is kNever,
  // so two reads are enough.
  return listener.read != kNever && hook.read != kNever &&
         std::max(listener.read, hook.read) < std::min(listener.mark, hook.mark);
}

// The positions come out ascending, as message_trace collected them, so back() is the listener's
// last listing.
std::vector<std::size_t> listener_listings(const ReadingContext& context) {
  std::vector<std::size_t> listings;
  for (std::size_t index : context.message->listings)
    if (context.result.trace.events[index].role == TraceRole::listener) listings.push_back(index);
  return listings;
}

bool lost_unread(const ReadingContext& context) {
  // A read that failed counts as none here, because acts_of passes over failed events.
  return traced(context, RaceClass::lost) && listener_acts(context).read == kNever && hook_acts(context).read == kNever;
}

/// The first read by a delivering path of a file beside the message that
/// no process of this run put there, or of a file outside the home in a
/// directory of the message directory's name.
const TraceEvent* other_message_read(const ReadingContext& context) {
  const MessageTrace& message = *context.message;
  const std::vector<TraceEvent>& events = context.result.trace.events;
  // Filled from the whole trace before the search starts, so a file that is placed only after the
  // read in question is still known as this run's own.
  std::set<std::uint32_t> placed_here(message.files.begin(), message.files.end());
  for (const TraceEvent& event : events)
    if (has(event, FileOperation::create) || has(event, FileOperation::rename)) placed_here.insert(event.file);
  for (const TraceEvent& event : events) {
    if (!is_delivering(event.role) || event.directory || !has(event, FileOperation::access)) continue;
    if (placed_here.contains(event.file)) continue;
    const std::string_view folder = parent_of(event.path);
    // With the message directly in the home the inbox is empty and neither test can hold;
    // otherwise every file at the top of the home would look like a neighbour of the message.
    const bool beside = !message.inbox.empty() && folder == message.inbox;
    // Only the folder's last name is compared: with the inbox "inbox", a read of
    // "../other/inbox/M" matches, while "../other/logs/M" does not.
    const bool outside =
        outside_home(event.path) && !message.inbox.empty() && last_name(folder) == last_name(message.inbox);
    if (beside || outside) return &event;
  }
  return nullptr;
}

std::string_view role_words(TraceRole role) { return role == TraceRole::hook_check ? "hook check" : "listener"; }

/// "the listener's mark did not happen", or where the trace shows the
/// failed call, "the listener's mark failed: RENAME inbox/M -> done/M = -1 ENOENT".
std::string unmarked_text(const ReadingContext& context, TraceRole role, const PathActs& acts) {
  const std::string whose = fmt::format("the {}'s mark", role_words(role));
  if (acts.failed_mark == kNever) return whose + " did not happen";
  const TraceEvent& event = context.result.trace.events[acts.failed_mark];
  std::string call = fmt::format("{} {}", file_operations_text(event.operations), trace_path_text(event.path));
  if (!event.to_path.empty()) call += " -> " + trace_path_text(event.to_path);
  // The result can be dereferenced because acts_of sets failed_mark only for events that failed
  // accepts, and those carry one.
  return fmt::format("{} failed: {} {}", whose, call, call_result_text(*event.result));
}

std::string did_text(const PathActs& acts) {
  if (acts.read != kNever && acts.mark != kNever) return "read the message and marked it delivered";
  if (acts.read != kNever) return "read the message and did not mark it";
  if (acts.mark != kNever) return "marked the message without reading it";
  return "neither read nor marked the message";
}

/// A number of milliseconds as the sentences write it: "1", "8.3".
std::string ms_text(double ms) {
  // The sign is dropped here; relative_text expresses it as later or earlier.
  std::string text = fmt::format("{:.1f}", std::abs(ms));
  if (text.ends_with(".0")) text.resize(text.size() - 2);
  return text;
}

/// "3 ms later", "2.5 ms earlier", "at the same time" for `to` against `from`.
std::string relative_text(double from, double to, std::string_view later, std::string_view earlier,
                          std::string_view same) {
  const double gap = to - from;
  // Compares the rounded text, not the gap itself, so that "0 ms later" cannot appear: 12.00 to
  // 12.04 rounds to "0" and reads as the same moment, while 12.5 to 10 becomes "2.5 ms earlier".
  if (ms_text(gap) == "0") return std::string(same);
  return fmt::format("{} ms {}", ms_text(gap), gap > 0 ? later : earlier);
}

std::string copies_text(std::size_t count) {
  if (count == 0) return "none";
  if (count == 1) return "one copy";
  return fmt::format("{} copies", count);
}

std::string last_step_text(const Timeline& t) {
  // Listed roughly in the order a race goes through them, which decides ties below.
  const std::pair<std::optional<double>, std::string_view> steps[] = {
      {t.listener_started, "the listener's start"},
      {t.info_json_read, "info.json read"},
      {t.send_started, "the send's start"},
      {t.send_exited, "the send's exit"},
      {t.hook_check_started, "the hook check's start"},
      {t.hook_check_exited, "the hook check's exit"},
      {t.token_first_seen, "the token on the stream"},
      {t.stop_started, "the stop's start"},
      {t.listener_exited, "the listener's exit"},
  };
  // The comparison uses >=, so of two steps with the same time the one further down the list wins.
  // Steps that were not reached have no time and are passed over.
  std::optional<std::pair<double, std::string_view>> last;
  for (const auto& [at, step] : steps)
    if (at && (!last || *at >= last->first)) last = std::pair{*at, step};
  if (!last) return "none: it stopped before the race began";
  return fmt::format("{} at {} ms", last->second, ms_text(last->first));
}

/// What a timeline reading says it stands on, and why not on a trace.
std::string basis_text(const ReadingContext& context) {
  const FileTrace& trace = context.result.trace;
  switch (trace.state) {
    case TraceState::off: return "from the timeline (no file trace): ";
    case TraceState::incomplete:
      return fmt::format("the {} trace is incomplete{} and is not used; from the timeline: ", trace.recorder,
                         trace.incomplete_reason.empty() ? "" : " (" + trace.incomplete_reason + ")");
    case TraceState::complete: break;
  }
  // Reached only with a complete trace, so a missing message means that message_trace found no
  // file placed by the send, not that events were lost.
  if (!context.message)
    return fmt::format("the {} trace shows no file the send put in place; from the timeline: ", trace.recorder);
  return "from the timeline: ";
}

std::string folder_text(std::string_view folder) {
  if (folder.empty()) return "the home";
  return trace_path_text(std::string(folder) + "/");
}

/// Every argument a row's sentence may name, for this run.
fmt::dynamic_format_arg_store<fmt::format_context> reading_arguments(const ReadingContext& context) {
  // Filled with every name whichever row was chosen, because fmt throws when a sentence names an
  // argument that is not in the store. A new name in a sentence therefore needs a put here.
  fmt::dynamic_format_arg_store<fmt::format_context> store;
  const RaceResult& result = context.result;
  const Timeline& t = result.timeline;
  // The store keeps its own copy of a string argument, so it does not depend on the lambda's value
  // after the call ends.
  auto put = [&](const char* name, std::string value) { store.push_back(fmt::arg(name, std::move(value))); };
  put("basis", basis_text(context));
  // These defaults serve runs without a message; the block below replaces them with what the trace
  // shows.
  std::string inbox = "the message's directory";
  std::string placing = "placing of the message in";
  std::string late = "hook check";
  std::string early = "listener";
  std::string reader = "listener";
  std::string other = "a file";
  std::string listener_did;
  std::string hook_did;
  std::string listener_unmarked = "the listener's mark did not happen";
  std::string hook_unmarked = "the hook check's mark did not happen";
  if (context.message) {
    const MessageTrace& message = *context.message;
    inbox = folder_text(message.inbox);
    placing = message.arrived_by_rename ? "rename into" : "creation of the message in";
    const PathActs listener = listener_acts(context);
    const PathActs hook = hook_acts(context);
    // The late path is the one that read after the other's mark. With the hook check's mark at 8
    // and the listener's read at 11, the listener becomes late and the hook check early.
    // read_after_mark holds only when this is true of exactly one path, so the choice is clear
    // there.
    if (listener.read > hook.mark) std::swap(late, early);
    listener_did = did_text(listener);
    hook_did = did_text(hook);
    listener_unmarked = unmarked_text(context, TraceRole::listener, listener);
    hook_unmarked = unmarked_text(context, TraceRole::hook_check, hook);
    if (const TraceEvent* read = other_message_read(context)) {
      reader = role_words(read->role);
      other = trace_path_text(read->path);
    }
  }
  put("inbox", inbox);
  put("placing", placing);
  put("late", late);
  put("early", early);
  put("reader", reader);
  put("other", other);
  put("listener_did", listener_did);
  put("hook_did", hook_did);
  put("listener_unmarked", listener_unmarked);
  put("hook_unmarked", hook_unmarked);

  std::string listener_print = "at an unknown time";
  if (t.token_first_seen && t.send_exited)
    listener_print = relative_text(*t.send_exited, *t.token_first_seen, "after the send's exit",
                                   "before the send's exit", "as the send exited");
  put("listener_print", listener_print);
  // A lost message is measured from the send's exit, the same moment its sentence's other times
  // refer to; other verdicts are measured from the token's first appearance on the stream.
  std::string hook_start = "at an unknown time";
  if (t.hook_check_started && result.verdict == RaceClass::lost && t.send_exited)
    hook_start = relative_text(*t.send_exited, *t.hook_check_started, "after it", "before it", "as it exited");
  else if (t.hook_check_started && t.token_first_seen)
    hook_start = relative_text(*t.token_first_seen, *t.hook_check_started, "later", "earlier", "at the same time");
  put("hook_start", hook_start);
  put("send_exit", t.send_exited ? ms_text(*t.send_exited) + " ms" : "an unknown time");
  put("stop_start", t.stop_started && t.send_exited
                        ? relative_text(*t.send_exited, *t.stop_started, "after the send's exit",
                                        "before the send's exit", "as the send exited")
                        : "at an unknown time");
  // The listener is named when both paths repeat. Counts of 1 on the stream and 3 in the hook make
  // the hook check the repeater with "3", and the listener "printed it once".
  const bool listener_repeats = result.stream_count >= 2;
  put("repeater", listener_repeats ? "listener" : "hook check");
  put("repeats", fmt::format("{}", listener_repeats ? result.stream_count : result.hook_count));
  put("other_path", listener_repeats ? "hook check" : "listener");
  const std::size_t other_count = listener_repeats ? result.hook_count : result.stream_count;
  put("other_count", other_count == 0   ? std::string("did not print it")
                     : other_count == 1 ? std::string("printed it once")
                                        : fmt::format("printed it {} times", other_count));
  put("stream_count", copies_text(result.stream_count));
  put("hook_count", copies_text(result.hook_count));
  put("last_step", last_step_text(t));
  return store;
}

}  // namespace

namespace reading_detail {

// This test and the next three divide the both_read_first case by which marks exist, so at most
// one of them holds for a run. A mark that was tried but failed counts as missing.
bool both_read_hook_marked(const ReadingContext& context) {
  return traced(context, RaceClass::duplicated) && both_read_first(context) && hook_acts(context).mark != kNever &&
         listener_acts(context).mark == kNever;
}

bool both_read_listener_marked(const ReadingContext& context) {
  return traced(context, RaceClass::duplicated) && both_read_first(context) && listener_acts(context).mark != kNever &&
         hook_acts(context).mark == kNever;
}

bool both_read_both_marked(const ReadingContext& context) {
  return traced(context, RaceClass::duplicated) && both_read_first(context) && listener_acts(context).mark != kNever &&
         hook_acts(context).mark != kNever;
}

bool both_read_none_marked(const ReadingContext& context) {
  return traced(context, RaceClass::duplicated) && both_read_first(context) && listener_acts(context).mark == kNever &&
         hook_acts(context).mark == kNever;
}

bool read_after_mark(const ReadingContext& context) {
  if (!traced(context, RaceClass::duplicated)) return false;
  const PathActs listener = listener_acts(context);
  const PathActs hook = hook_acts(context);
  if (listener.read == kNever || hook.read == kNever) return false;
  // Exactly one path may have read after the other's mark. With the listener's read at 6 and mark
  // at 8, and the hook check's read at 11 and mark at 13, 6 > 13 is false and 11 > 8 is true, so
  // it holds. A missing mark is kNever, which no read can exceed.
  return (listener.read > hook.mark) != (hook.read > listener.mark);
}

bool lost_listed_before_arrival(const ReadingContext& context) {
  if (!lost_unread(context)) return false;
  const std::vector<std::size_t> listings = listener_listings(context);
  // The last listing being before the arrival means that all of them were. Testing for an empty
  // list first keeps back() valid.
  return !listings.empty() && listings.back() < context.message->arrival;
}

bool lost_listed_after_arrival(const ReadingContext& context) {
  if (!lost_unread(context)) return false;
  const std::vector<std::size_t> listings = listener_listings(context);
  // One listing after the arrival is enough, whatever came before it. A listing is a directory
  // event and the arrival a file event, so the positions never coincide and the three lost tests
  // together cover every lost_unread run.
  return !listings.empty() && listings.back() > context.message->arrival;
}

bool lost_never_listed(const ReadingContext& context) {
  return lost_unread(context) && listener_listings(context).empty();
}

bool crosstalk_other_file(const ReadingContext& context) {
  return traced(context, RaceClass::crosstalk) && other_message_read(context) != nullptr;
}

// Asks only for a message and a violation, so it also holds wherever a more specific trace test
// does and has to be tried after them.
bool trace_unmatched(const ReadingContext& context) {
  return context.message && is_exactly_once_violation(context.result.verdict);
}

bool timeline_both_printed(const ReadingContext& context) {
  const RaceResult& result = context.result;
  const Timeline& t = result.timeline;
  // These times are the ones listener_print and hook_start are computed from, so neither falls
  // back to "an unknown time" in a duplicated run.
  return result.verdict == RaceClass::duplicated && result.stream_count >= 1 && result.hook_count >= 1 &&
         t.token_first_seen && t.send_exited && t.hook_check_started;
}

bool timeline_printed_twice(const ReadingContext& context) {
  const RaceResult& result = context.result;
  // Overlaps with timeline_both_printed: counts of 2 and 1 with all times known satisfy both, and
  // the table's order decides.
  return result.verdict == RaceClass::duplicated && (result.stream_count >= 2 || result.hook_count >= 2);
}

bool timeline_lost(const ReadingContext& context) {
  const Timeline& t = context.result.timeline;
  // Requires the times behind send_exit, hook_start and stop_start, so that none of them is
  // unknown for a lost message.
  return context.result.verdict == RaceClass::lost && t.send_exited && t.hook_check_started && t.stop_started;
}

bool timeline_crosstalk(const ReadingContext& context) { return context.result.verdict == RaceClass::crosstalk; }

bool timeline_error(const ReadingContext& context) { return context.result.verdict == RaceClass::error; }

// Accepts the same verdicts that explain lets through, which makes it the answer of last resort;
// placed earlier it would hide the rows after it.
bool timeline_last_step(const ReadingContext& context) { return is_failure(context.result.verdict); }

}  // namespace reading_detail

// Works in passes: which files the send left under the home, where the last of them was put, and
// then which events touched those files or listed that directory.
std::optional<MessageTrace> message_trace(const FileTrace& trace) {
  // The tests read the absence of an event as something that did not happen, which a trace with
  // gaps cannot show.
  if (trace.state != TraceState::complete) return std::nullopt;
  const std::vector<TraceEvent>& events = trace.events;
  MessageTrace message;
  std::optional<std::size_t> arrival;
  // The send's own scratch files (a lock, a note it removes) are no message.
  std::vector<std::uint32_t> removed;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const TraceEvent& event = events[i];
    if (event.role != TraceRole::send || event.directory) continue;
    // Noted before the place is checked, so a file the send removes is excluded wherever it was.
    if (has(event, FileOperation::remove)) removed.push_back(event.file);
    // Put in place under the home: made there, or renamed to a place there.
    const bool placed_home =
        has(event, FileOperation::rename) ? !outside_home(event.to_path) : !outside_home(event.path);
    if (!placed_home) continue;
    if (!has(event, FileOperation::create) && !has(event, FileOperation::rename)) continue;
    // Kept once per file: one that is created and then renamed passes here twice.
    if (std::find(message.files.begin(), message.files.end(), event.file) == message.files.end())
      message.files.push_back(event.file);
  }
  // Done after the loop because a removal comes later in the trace than the creation that put the
  // file on the list.
  std::erase_if(message.files,
                [&](std::uint32_t file) { return std::find(removed.begin(), removed.end(), file) != removed.end(); });
  if (message.files.empty()) return std::nullopt;
  // It arrived where the send last put one of its files: a rename's target, else a file it made.
  for (std::size_t i = 0; i < events.size(); ++i) {
    const TraceEvent& event = events[i];
    if (event.role != TraceRole::send || event.directory) continue;
    if (std::find(message.files.begin(), message.files.end(), event.file) == message.files.end()) continue;
    // A rename outranks a creation, and a later one replaces an earlier one. With "tmp/M" created
    // at 3 and renamed to "inbox/M" at 5, the arrival moves from 3 to 5 and the inbox from "tmp"
    // to "inbox"; a creation after that changes nothing.
    if (has(event, FileOperation::rename) && !event.to_path.empty() && !outside_home(event.to_path)) {
      arrival = i;
      message.arrived_by_rename = true;
      message.inbox = std::string(parent_of(event.to_path));
    } else if (has(event, FileOperation::create) && !message.arrived_by_rename && !outside_home(event.path)) {
      arrival = i;
      message.inbox = std::string(parent_of(event.path));
    }
  }
  // Can happen although files is not empty: a rename without a recorded target passes the first
  // loop but gives no place here.
  if (!arrival) return std::nullopt;
  message.arrival = *arrival;
  // Identifies the directory by its file number as well, so that a read recorded under another
  // path still counts as a listing of it.
  std::set<std::uint32_t> inbox_files;
  for (const TraceEvent& event : events)
    if (event.directory && event.path == message.inbox && event.file != 0) inbox_files.insert(event.file);
  // Walks the trace in order, so both lists are ascending, which the uses of back() on the
  // listings rely on. Events of every role are kept, also those before the arrival; acts_of
  // filters them.
  for (std::size_t i = 0; i < events.size(); ++i) {
    const TraceEvent& event = events[i];
    if (!event.directory) {
      if (std::find(message.files.begin(), message.files.end(), event.file) != message.files.end())
        message.on_message.push_back(i);
    } else if (has(event, FileOperation::access) && (event.path == message.inbox || inbox_files.contains(event.file))) {
      message.listings.push_back(i);
    }
  }
  return message;
}

const ReadingRow& reading_row(ReadingId id) {
  for (const ReadingRow& row : kReadingTable)
    if (row.id == id) return row;
  // An id without a row gets the last one, so the returned reference is always valid.
  return kReadingTable[kReadingCount - 1];
}

std::optional<ReadingId> reading_from_name(std::string_view name) {
  for (const ReadingRow& row : kReadingTable)
    if (row.name == name) return row.id;
  return std::nullopt;
}

std::optional<Explanation> explain(const RaceResult& result) {
  if (!is_failure(result.verdict)) return std::nullopt;
  const std::optional<MessageTrace> message = message_trace(result.trace);
  const ReadingContext context{result, message};
  // The first row that holds wins, so the table's order is part of the logic: specific rows have
  // to precede the general ones that also hold.
  for (const ReadingRow& row : kReadingTable) {
    if (!row.holds(context)) continue;
    Explanation explanation{row.id, fmt::vformat(row.sentence, reading_arguments(context)), {}};
    // The operations are attached whenever a message was found, even if the chosen row rests on
    // the timeline.
    if (message) {
      std::vector<std::size_t> shown = message->on_message;
      shown.insert(shown.end(), message->listings.begin(), message->listings.end());
      // Joins two ascending lists back into the trace's order. No position appears twice, as one
      // list holds file events and the other directory events.
      std::sort(shown.begin(), shown.end());
      for (std::size_t index : shown) explanation.operations.push_back(result.trace.events[index]);
    }
    return explanation;
  }
  return std::nullopt;  // The last row holds for every failed run.
}

std::string trace_path_text(std::string_view path) {
  // "inbox/M" is printed as it stands, while an empty path or "my file" is quoted, so that spaces
  // and arrows in the surrounding text stay unambiguous.
  const bool plain =
      !path.empty() && visible_text(path) == path && path.find_first_of(" \"\\\t\n") == std::string_view::npos;
  return plain ? std::string(path) : quoted_form(path);
}

std::string trace_event_text(const TraceEvent& event) {
  std::string text = fmt::format("{} {} {}", trace_role_name(event.role), file_operations_text(event.operations),
                                 trace_path_text(event.directory ? event.path + "/" : event.path));
  if (!event.to_path.empty()) text += " -> " + trace_path_text(event.to_path);
  if (failed(event)) text += " " + call_result_text(*event.result);
  return text;
}

std::string operations_text(const Explanation& explanation) {
  if (explanation.operations.empty()) return "";
  std::string text =
      "the message's file and its directory's reads, in the trace's order (places, not times; a merged event is at "
      "or after its place):\n";
  // Long lists are cut at kShownOperations, and the line after the loop says how many were left
  // out.
  const std::size_t shown = std::min(explanation.operations.size(), kShownOperations);
  for (std::size_t i = 0; i < shown; ++i)
    text += fmt::format("  {}. {}\n", i + 1, trace_event_text(explanation.operations[i]));
  if (shown < explanation.operations.size())
    text += fmt::format("  ({} more)\n", explanation.operations.size() - shown);
  return text;
}

std::string reading_tally_text(const ReadingTally& tally) {
  // Copied into a vector because the tally's own order is by reading, not by count.
  std::vector<std::pair<ReadingId, std::uint64_t>> counts(tally.counts.begin(), tally.counts.end());
  // Stable, so readings with equal counts keep the tally's order and the same tally gives the same
  // text.
  std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string text =
      fmt::format("readings of the {} exactly-once violation{}:", tally.violations, tally.violations == 1 ? "" : "s");
  bool first = true;
  for (const auto& [id, count] : counts) {
    // These counts may add up to less than the violations named above, since add_result counts a
    // violation even when it gets no reading.
    text += fmt::format("{} {} {}", first ? "" : ";", count, reading_row(id).summary);
    first = false;
  }
  return text + "\n";
}
