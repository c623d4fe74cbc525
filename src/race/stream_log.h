// What the stream listener printed, recorded on a thread of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/interruption.h"
#include "platform/process.h"
#include "text/text.h"

/// How much of the listener's standard output is kept as text.
inline constexpr std::size_t kStreamTextLimit = std::size_t{16} << 20;
/// How much of the end of the listener's standard error is kept.
inline constexpr std::size_t kStreamErrLimit = std::size_t{64} << 10;

/// The listener's output so far, shared between the case and the reader
/// thread. All of it is guarded by `lock`, held only for one chunk's
/// bookkeeping or one copy.
struct StreamLog {
  std::mutex lock;
  /// Whole lines, each ending in "\n", decoded lossily: the first bytes of
  /// the stream up to kStreamTextLimit. Once bytes are left out, it ends
  /// with the part of the line the limit cut, without a line end.
  std::string text;
  std::uint64_t text_left_out = 0;  ///< Bytes of stdout after those kept in `text`.
  LineBuffer pending;               ///< The line being read.
  /// The token, counted in everything the listener printed, kept or not.
  SubstringCounter token;
  /// A text that begins every token, ours or another's, counted likewise.
  SubstringCounter token_family;
  std::optional<std::chrono::steady_clock::time_point> token_first_seen;
  std::string err;                    ///< The last kStreamErrLimit bytes of stderr.
  std::uint64_t err_left_out = 0;     ///< Bytes of stderr before those kept in `err`.
  bool reader_stopped_early = false;  ///< The reader failed; the recording is incomplete.
  std::string reader_failure;         ///< Why, when that could be recorded.
};

/// Counts `family`, the text every token begins with, from what arrives next.
void count_family(StreamLog& log, std::string_view family);

/// Starts counting `token` in the listener's output. Counting starts from
/// what arrives next; bytes seen before still complete an occurrence across
/// the boundary.
void watch_token(StreamLog& log, std::string_view token);

/// How many times the token has been seen so far.
std::size_t token_count(StreamLog& log);

/// Records one chunk of the listener's stdout.
void record_output(StreamLog& log, std::string_view chunk);

/// Records one chunk of the listener's stderr.
void record_errors(StreamLog& log, std::string_view chunk);

/// At the end of stdout: records a last line that has no line end.
void finish_output(StreamLog& log);

/// What the log holds, copied under the lock.
struct StreamSnapshot {
  std::string text;
  std::uint64_t text_left_out = 0;
  std::size_t token_count = 0;
  std::size_t family_count = 0;
  std::optional<std::chrono::steady_clock::time_point> token_first_seen;
  std::string err;
  std::uint64_t err_left_out = 0;
  bool reader_stopped_early = false;
  std::string reader_failure;
};

/// A copy of everything, taken under the lock.
StreamSnapshot snapshot(StreamLog& log);

/// The thread that records the listener's stdout and stderr, and the way to
/// tell it to stop.
struct StreamReader {
  std::thread thread;      ///< Ends when both streams end, or when told to stop.
  Fd stop;                 ///< Closing this makes the reader stop at once, keeping the line it was reading.
  std::future<void> done;  ///< Ready when the reader has stopped.

  StreamReader() = default;
  StreamReader(StreamReader&&) = default;
  /// Stops and joins the reader it held before.
  StreamReader& operator=(StreamReader&& other) noexcept;
  /// Stops the reader and joins it; never waits on the listener's output.
  ~StreamReader();
};

/// Starts the reader thread, which owns `out` and `err` and a share of `log`.
/// It also stops when `interruption` fires, so that
/// no grace outlasts an interruption.
StreamReader start_stream_reader(Fd out, Fd err, std::shared_ptr<StreamLog> log, Interruption interruption = {});

/// Lets the reader run on for at most `grace` (a process the listener left
/// behind may hold its output open), then stops and joins it.
void stop_stream_reader(StreamReader& reader, std::chrono::milliseconds grace);
