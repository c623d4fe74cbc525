/*
 * Forwards two streams to the caller's sinks from one poll loop, until both have ended or a stop
 * or interrupt descriptor has an event.
 */
#include "platform/stream_pump.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "platform/system_error.h"

PumpEnd pump_streams(Fd& out, Fd& err, const Fd& stop, Interruption interruption, const StreamSinks& sinks) {
  const int interrupt_fd = interruption.descriptor();
  std::array<char, 65536> buffer;
  while (out || err) {
    // A closed stream's slot holds -1, which poll skips.
    std::array<pollfd, 4> polled{
        {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}, {interrupt_fd, POLLIN, 0}}};
    if (::poll(polled.data(), polled.size(), -1) == -1) {
      if (errno == EINTR) continue;
      throw_errno(errno, "poll");
    }
    // Tested before the reads, so a stop wins over output ready in the same round, which stays
    // unread.
    if (polled[2].revents != 0 || polled[3].revents != 0) return PumpEnd::stopped;
    for (std::size_t i = 0; i < 2; ++i) {
      // Not only POLLIN: a bare hangup must reach read and close the stream, or poll would keep
      // returning at once.
      if (polled[i].revents == 0) continue;
      Fd& fd = i == 0 ? out : err;
      const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
      if (got == -1 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        if (i == 0 && sinks.out_ended) sinks.out_ended();
        fd.close();
        continue;
      }
      const std::string_view chunk(buffer.data(), static_cast<std::size_t>(got));
      const auto& sink = i == 0 ? sinks.out : sinks.err;
      // Without a sink the bytes are still drained, so a full pipe cannot block the writer.
      if (sink) sink(chunk);
    }
  }
  return PumpEnd::streams_ended;
}
