#include "race/stream_log.h"
#include "platform/stream_pump.h"

#include <utility>

namespace {

void count(StreamLog& log, std::string_view chunk) {
  feed_counter(log.token_family, chunk);
  if (log.token.needle.empty()) {
    // Nothing to count yet; keep what could begin a token that is set later.
    log.token.carry.append(chunk);
    if (log.token.carry.size() > 256) log.token.carry.erase(0, log.token.carry.size() - 256);
    return;
  }
  feed_counter(log.token, chunk);
  if (log.token.count > 0 && !log.token_first_seen) log.token_first_seen = std::chrono::steady_clock::now();
}

/// Reads stdout and stderr until both end, `stop` becomes readable or `interruption` fires.
void read_streams(Fd& out, Fd& err, const Fd& stop, Interruption interruption, StreamLog& log) {
  const StreamSinks sinks{[&](std::string_view chunk) { record_output(log, chunk); },
                          [&](std::string_view chunk) { record_errors(log, chunk); }, [&] { finish_output(log); }};
  // Stopped, the line being read is kept as it stands.
  if (pump_streams(out, err, stop, interruption, sinks) == PumpEnd::stopped) finish_output(log);
}

/// Appends one whole line and its line end; the caller holds the lock.
void append_line(StreamLog& log, std::string_view line) {
  log.text.append(line);
  log.text.push_back('\n');
}

/// Drops all but the last kStreamErrLimit bytes of `err`, counting them.
void keep_err_tail(std::string& err, std::uint64_t& left_out) {
  if (err.size() <= kStreamErrLimit) return;
  std::size_t drop = err.size() - kStreamErrLimit;
  err.erase(0, drop);
  left_out += drop;
}

}  // namespace

void count_family(StreamLog& log, std::string_view family) {
  std::lock_guard guard(log.lock);
  log.token_family = SubstringCounter{std::string(family), 0, {}};
}

void watch_token(StreamLog& log, std::string_view token) {
  std::lock_guard guard(log.lock);
  std::string seen = std::move(log.token.carry);
  log.token = SubstringCounter{std::string(token), 0, {}};
  // Bytes seen before can only begin an occurrence, not hold a whole one.
  if (!token.empty() && seen.size() >= token.size()) seen.erase(0, seen.size() - (token.size() - 1));
  log.token.carry = std::move(seen);
}

std::size_t token_count(StreamLog& log) {
  std::lock_guard guard(log.lock);
  return log.token.count;
}

void record_output(StreamLog& log, std::string_view chunk) {
  std::lock_guard guard(log.lock);
  count(log, chunk);
  std::size_t held = log.text.size() + log.pending.pending.size();
  std::size_t room = held < kStreamTextLimit ? kStreamTextLimit - held : 0;
  std::string_view kept = chunk.substr(0, room);
  if (!kept.empty()) {
    feed_lines(log.pending, kept, [&](std::string_view line) { append_line(log, line); });
  }
  if (kept.size() < chunk.size()) {
    // The limit is reached: the text ends with the line it cut, as far as
    // it got and without a line end of its own, since the line goes on in
    // the bytes left out.
    log.text.append(decode_lossy(std::exchange(log.pending.pending, std::string())));
    log.text_left_out += chunk.size() - kept.size();
  }
}

void record_errors(StreamLog& log, std::string_view chunk) {
  std::lock_guard guard(log.lock);
  log.err.append(chunk);
  // Trimmed in steps of the limit, so keeping the tail stays linear.
  if (log.err.size() >= 2 * kStreamErrLimit) keep_err_tail(log.err, log.err_left_out);
}

void finish_output(StreamLog& log) {
  std::lock_guard guard(log.lock);
  finish_lines(log.pending, [&](std::string_view line) { append_line(log, line); });
}

StreamSnapshot snapshot(StreamLog& log) {
  std::lock_guard guard(log.lock);
  StreamSnapshot copy{
      log.text, log.text_left_out, log.token.count,          log.token_family.count, log.token_first_seen,
      log.err,  log.err_left_out,  log.reader_stopped_early, log.reader_failure};
  keep_err_tail(copy.err, copy.err_left_out);
  return copy;
}

StreamReader start_stream_reader(Fd out, Fd err, std::shared_ptr<StreamLog> log, Interruption interruption) {
  Pipe stop = make_pipe();
  Fd stop_read = std::move(stop.read_end);
  StreamReader reader;
  reader.stop = std::move(stop.write_end);
  std::promise<void> done;
  reader.done = done.get_future();
  reader.thread = std::thread([out = std::move(out), err = std::move(err), stop_read = std::move(stop_read),
                               log = std::move(log), done = std::move(done), interruption]() mutable {
    try {
      read_streams(out, err, stop_read, interruption, *log);
    } catch (const std::exception& error) {
      // The case must not count a recording that stopped early as complete.
      std::lock_guard guard(log->lock);
      try {
        log->reader_failure = error.what();
      } catch (...) {
        log->reader_failure.clear();
        log->reader_stopped_early = true;
      }
      log->reader_stopped_early = true;
    }
    out.close();
    err.close();
    log.reset();
    done.set_value();
  });
  return reader;
}

void stop_stream_reader(StreamReader& reader, std::chrono::milliseconds grace) {
  if (!reader.thread.joinable()) return;
  if (reader.done.valid()) reader.done.wait_for(grace);
  reader.stop.close();
  reader.thread.join();
}

StreamReader::~StreamReader() { stop_stream_reader(*this, std::chrono::milliseconds(0)); }

StreamReader& StreamReader::operator=(StreamReader&& other) noexcept {
  if (this != &other) {
    stop_stream_reader(*this, std::chrono::milliseconds(0));
    thread = std::move(other.thread);
    stop = std::move(other.stop);
    done = std::move(other.done);
  }
  return *this;
}
