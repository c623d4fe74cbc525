// What the stream listener printed, recorded line by line on a thread of its own.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "process.h"

/// The listener's output so far: whole lines, each ending in "\n". Shared
/// between the case and the reader thread.
struct StreamLog {
  std::mutex lock;   ///< Guards `text`; held only for one append or one copy.
  std::string text;  ///< Only ever appended to, one whole line at a time.
};

/// Appends `line` and one "\n" under a single holding of the lock.
void append_line(StreamLog& log, std::string_view line);

/// A copy of the whole text, taken under the lock.
std::string snapshot(StreamLog& log);

/// The thread that records the listener's output, and the way to tell it
/// to give up once the listener is gone but its pipe stays open.
struct StreamReader {
  std::thread thread;  ///< Ends at end of output, at a line that is not UTF-8, or when cancelled.
  Fd cancel;           ///< Closing this tells the reader to stop once no input is waiting.
  std::future<void> done;  ///< Ready when the reader has stopped.

  StreamReader() = default;
  StreamReader(StreamReader&&) = default;
  StreamReader& operator=(StreamReader&&) = delete;
  // A case that stops early does not join: the reader is left to end on its
  // own, which it does as soon as no input is waiting (`cancel` closes here).
  ~StreamReader() {
    if (thread.joinable()) thread.detach();
  }
};

/// Starts the reader thread, which owns `output` and a share of `log`.
StreamReader start_stream_reader(Fd output, std::shared_ptr<StreamLog> log);

/// Joins the reader; if it is still blocked on the pipe after `grace`, it is
/// cancelled first (input already waiting is still recorded).
void join_stream_reader(StreamReader& reader, std::chrono::milliseconds grace);
