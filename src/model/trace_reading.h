// Why a failed run failed, in one sentence, as one table of readings: what
// the tool did to the message's file where a whole trace shows it, else
// what the program's own timeline shows. Every report that explains a run,
// and the summary's tally, read the table; adding a reading is its
// enumerator and its row, both in this file.
//
// What a trace can say: its events are in the order the recorder saw them,
// positions and not times; identical operations of one process on one file
// may merge into the first, so an event means "at or after its place"; in
// fanotify's trace a call that failed leaves no event (a mark that did not
// happen is an absence), in ptrace's it is an event with its result, which
// reads as neither a read nor a mark. A trace marked incomplete is never
// evidence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/file_trace.h"
#include "model/race_result.h"

/// The readings, one per row of kReadingTable.
enum class ReadingId : std::uint8_t {
  both_read_hook_marked,
  both_read_listener_marked,
  both_read_both_marked,
  both_read_none_marked,
  read_after_mark,
  lost_listed_before_arrival,
  lost_listed_after_arrival,
  lost_never_listed,
  crosstalk_other_file,
  trace_unmatched,
  timeline_both_printed,
  timeline_printed_twice,
  timeline_lost,
  timeline_crosstalk,
  timeline_error,
  timeline_last_step,
  end,  ///< Not a reading: one past the last.
};

/// What a reading's rule reads.
enum class ReadingSource : std::uint8_t { trace, timeline };

/// What a whole trace shows of the run's message: the files the send
/// created or renamed into place under the home, followed by identity, the
/// directory it put them in, and the events on them and on that directory.
struct MessageTrace {
  std::vector<std::uint32_t> files;  ///< The message's file identities.
  std::string inbox;                 ///< The directory the send put it in, relative to the home ("" for the home).
  std::size_t arrival = 0;           ///< The event that put it there: the send's rename or create.
  bool arrived_by_rename = false;
  std::vector<std::size_t> on_message;  ///< Events on the message's files, in trace order.
  std::vector<std::size_t> listings;    ///< Reads of the inbox directory, in trace order.
};

/// The message's part of a trace; nothing when the trace is not complete or
/// shows no file the send put in place.
std::optional<MessageTrace> message_trace(const FileTrace& trace);

/// What a reading's rule is given.
struct ReadingContext {
  const RaceResult& result;
  const std::optional<MessageTrace>& message;  ///< Only from a complete trace.
};

/// One reading, as every report shows it.
struct ReadingRow {
  ReadingId id;
  std::string_view name;     ///< As files spell it ("both_read_hook_marked").
  std::string_view summary;  ///< As a tally line counts it.
  ReadingSource source;
  /// A format text over the arguments reading_arguments fills ({inbox},
  /// {listener_print}, {hook_start}, ...); tool-made names in it are
  /// already in their quoted form where they need one.
  std::string_view sentence;
  bool (*holds)(const ReadingContext& context);
};

namespace reading_detail {
bool both_read_hook_marked(const ReadingContext& context);
bool both_read_listener_marked(const ReadingContext& context);
bool both_read_both_marked(const ReadingContext& context);
bool both_read_none_marked(const ReadingContext& context);
bool read_after_mark(const ReadingContext& context);
bool lost_listed_before_arrival(const ReadingContext& context);
bool lost_listed_after_arrival(const ReadingContext& context);
bool lost_never_listed(const ReadingContext& context);
bool crosstalk_other_file(const ReadingContext& context);
bool trace_unmatched(const ReadingContext& context);
bool timeline_both_printed(const ReadingContext& context);
bool timeline_printed_twice(const ReadingContext& context);
bool timeline_lost(const ReadingContext& context);
bool timeline_crosstalk(const ReadingContext& context);
bool timeline_error(const ReadingContext& context);
bool timeline_last_step(const ReadingContext& context);
}  // namespace reading_detail

// A row per reading, as a table reads; the first whose rule holds is the run's.
// clang-format off
inline constexpr ReadingRow kReadingTable[] = {
    {ReadingId::both_read_hook_marked, "both_read_hook_marked", "both read before either marked, the hook check marked",
     ReadingSource::trace,
     "both paths read the message before either marked it delivered; the hook check marked it ({listener_unmarked})",
     reading_detail::both_read_hook_marked},
    {ReadingId::both_read_listener_marked, "both_read_listener_marked",
     "both read before either marked, the listener marked", ReadingSource::trace,
     "both paths read the message before either marked it delivered; the listener marked it ({hook_unmarked})",
     reading_detail::both_read_listener_marked},
    {ReadingId::both_read_both_marked, "both_read_both_marked", "both read before either marked, both marked",
     ReadingSource::trace, "both paths read the message before either marked it delivered, and both marked it",
     reading_detail::both_read_both_marked},
    {ReadingId::both_read_none_marked, "both_read_none_marked", "both read, neither marked", ReadingSource::trace,
     "both paths read the message and neither marked it delivered: the trace shows no rename or removal of it by "
     "either",
     reading_detail::both_read_none_marked},
    {ReadingId::read_after_mark, "read_after_mark", "read after the other path's mark", ReadingSource::trace,
     "the {late} read the message after the {early} had marked it delivered: the mark did not keep it from reading",
     reading_detail::read_after_mark},
    {ReadingId::lost_listed_before_arrival, "lost_listed_before_arrival",
     "not read, the last listing before the message arrived", ReadingSource::trace,
     // "In the trace": a merged read of the directory may stand for later ones too.
     "no path read the message after it reached {inbox}; the listener's last read of {inbox} in the trace came "
     "before the send's {placing} it",
     reading_detail::lost_listed_before_arrival},
    {ReadingId::lost_listed_after_arrival, "lost_listed_after_arrival", "not read, though listed after it arrived",
     ReadingSource::trace,
     "no path read the message after it reached {inbox}, though the listener read {inbox} after the send's {placing} "
     "it",
     reading_detail::lost_listed_after_arrival},
    {ReadingId::lost_never_listed, "lost_never_listed", "not read, its directory never listed", ReadingSource::trace,
     "no path read the message after it reached {inbox}, and the listener never read {inbox}",
     reading_detail::lost_never_listed},
    {ReadingId::crosstalk_other_file, "crosstalk_other_file", "read another run's message", ReadingSource::trace,
     "the {reader} read another run's message: {other}, which this run's send did not write",
     reading_detail::crosstalk_other_file},
    {ReadingId::trace_unmatched, "trace_unmatched", "no reading fits the trace", ReadingSource::trace,
     "no reading fits the trace; in it the listener {listener_did}, and the hook check {hook_did}",
     reading_detail::trace_unmatched},
    {ReadingId::timeline_both_printed, "timeline_both_printed", "timeline: both printed", ReadingSource::timeline,
     "{basis}the listener printed the message {listener_print}; the hook check started {hook_start} and printed it "
     "too",
     reading_detail::timeline_both_printed},
    {ReadingId::timeline_printed_twice, "timeline_printed_twice", "timeline: one path printed it twice",
     ReadingSource::timeline,
     "{basis}the {repeater} printed the message {repeats} times and the {other_path} {other_count}",
     reading_detail::timeline_printed_twice},
    {ReadingId::timeline_lost, "timeline_lost", "timeline: neither printed", ReadingSource::timeline,
     "{basis}neither path printed the message: the send exited at {send_exit}, the hook check started {hook_start} "
     "and printed nothing, and the listener's stop came {stop_start}",
     reading_detail::timeline_lost},
    {ReadingId::timeline_crosstalk, "timeline_crosstalk", "timeline: another run's token", ReadingSource::timeline,
     "{basis}an output held another run's race token; of this run's message the listener printed {stream_count} and "
     "the hook check {hook_count}",
     reading_detail::timeline_crosstalk},
    {ReadingId::timeline_error, "timeline_error", "timeline: an error", ReadingSource::timeline,
     "{basis}the run ended in an error; the last step it reached was {last_step}",
     reading_detail::timeline_error},
    {ReadingId::timeline_last_step, "timeline_last_step", "timeline: its last step", ReadingSource::timeline,
     "{basis}the last step the run reached was {last_step}; the timeline says no more of why it failed",
     reading_detail::timeline_last_step},
};
// clang-format on

inline constexpr std::size_t kReadingCount = std::size(kReadingTable);
static_assert(kReadingCount == static_cast<std::size_t>(ReadingId::end),
              "kReadingTable must have exactly one row for each ReadingId");

/// The reading's row.
const ReadingRow& reading_row(ReadingId id);

/// The reading with that name, if any.
std::optional<ReadingId> reading_from_name(std::string_view name);

/// One failed run explained.
struct Explanation {
  ReadingId reading;
  std::string sentence;
  /// The operations on the message's file and the reads of its directory,
  /// in trace order; empty without a complete trace.
  std::vector<TraceEvent> operations;
};

/// The explanation of a failed run; nothing for a run that did not fail.
std::optional<Explanation> explain(const RaceResult& result);

/// A tool-made path as reports show it: as it is when it is plain, in its
/// quoted form when it holds a space, a quote, a backslash or a character
/// the outputs would show escaped. The outputs' own rule applies on top.
std::string trace_path_text(std::string_view path);

/// "listener OPEN inbox/M", "hook-check RENAME inbox/M -> done/M", and a
/// failed call with its result: "listener RENAME inbox/M -> done/M = -1 ENOENT".
std::string trace_event_text(const TraceEvent& event);

/// How many operations the text reports show before a count of the rest.
inline constexpr std::size_t kShownOperations = 60;

/// The lines a text report shows under "why:": the header and
/// "  1. listener OPEN inbox/M", one per operation; empty without operations.
std::string operations_text(const Explanation& explanation);

/// The readings of a stress's violations.
struct ReadingTally {
  std::uint64_t violations = 0;  ///< The violations read: each has one reading below.
  std::map<ReadingId, std::uint64_t> counts;
  bool operator==(const ReadingTally&) const = default;
};

/// "readings of the 30 violations: 28 both read before either marked, ...; 2 timeline: both printed"
std::string reading_tally_text(const ReadingTally& tally);
