#include "stream_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "text.h"

void append_line(StreamLog& log, std::string_view line) {
  std::lock_guard guard(log.lock);
  log.text.append(line);
  log.text.push_back('\n');
}

std::string snapshot(StreamLog& log) {
  std::lock_guard guard(log.lock);
  return log.text;
}

StreamReader start_stream_reader(Fd output, std::shared_ptr<StreamLog> log) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) == -1) throw std::system_error(errno, std::generic_category(), "pipe2");
  Fd cancel_read(fds[0]);
  StreamReader reader;
  reader.cancel = Fd(fds[1]);
  std::promise<void> done;
  reader.done = done.get_future();
  reader.thread = std::thread([output = std::move(output), cancel_read = std::move(cancel_read),
                               log = std::move(log), done = std::move(done)]() mutable {
    try {
      read_utf8_lines(output.get(), cancel_read.get(),
                      [&](std::string_view line) { append_line(*log, line); });
    } catch (...) {
      // A lock or allocation failure ends the recording, like a bad line;
      // the case counts what was recorded before it.
    }
    output.close();
    log.reset();
    done.set_value();
  });
  return reader;
}

void join_stream_reader(StreamReader& reader, std::chrono::milliseconds grace) {
  // Something other than the listener (a child it left behind) may hold the
  // pipe open forever; after the grace the reader takes what is waiting and
  // stops, so the case cannot hang here.
  if (reader.done.valid() && reader.done.wait_for(grace) != std::future_status::ready)
    reader.cancel.close();
  reader.thread.join();
}
