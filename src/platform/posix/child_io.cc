// The pumped capture loop: a child fed and read in one poll loop, bounded by
// its deadline and cut short by the interruption.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/posix/process_internals.h"
#include "platform/process.h"
#include "platform/system_error.h"

// Rounds up, so 0.4 ms left waits 1 ms instead of spinning on zero timeouts. The cap of 60 s can
// wake a caller before its deadline, so it must check the clock again.
int poll_timeout(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 60'000));
}

namespace {

std::optional<Clock::time_point> earliest(std::optional<Clock::time_point> a, std::optional<Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

}  // namespace

RunEnd run_child(Child& child, std::string_view input, const OutputSink& on_out, const OutputSink& on_err,
                 const RunLimits& limits) {
  RunEnd end;
  std::size_t written = 0;
  if (child.in) {
    // Non-blocking, so a child that is slow to read its input cannot hold up the draining of its
    // outputs.
    check(::fcntl(child.in.get(), F_SETFL, ::fcntl(child.in.get(), F_GETFL) | O_NONBLOCK), "fcntl");
    if (input.empty()) child.in.close();
  }
  std::optional<Clock::time_point> outputs_until;  // set once the child has exited
  std::array<char, 65536> buffer;
  // One read for each ready poll. Without a sink the bytes are still taken, or a full pipe would
  // block the child.
  auto drain = [&](Fd& fd, const OutputSink& sink) {
    ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got > 0) {
      if (sink) sink(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    } else if (got == 0) {
      fd.close();
    } else if (errno != EINTR && errno != EAGAIN) {
      end.read_error = errno;
      fd.close();
    }
  };
  for (;;) {
    // From the exit on, the grace replaces the deadline: a descendant may still hold the output
    // pipes open.
    if (!outputs_until && !child.exit_notice && has_exited(child)) outputs_until = Clock::now() + limits.output_grace;
    if (outputs_until && !child.out && !child.err) break;
    if (outputs_until && Clock::now() >= *outputs_until) break;
    if (!outputs_until && limits.deadline && Clock::now() >= *limits.deadline) {
      // Asks once more at the deadline, so a child that has already exited gets the grace instead
      // of counting as timed out.
      end.timed_out = !has_exited(child);
      if (end.timed_out) break;
      outputs_until = Clock::now() + limits.output_grace;
    }

    std::optional<Clock::time_point> wake = outputs_until ? outputs_until : limits.deadline;
    // Without a pidfd the exit can only be noticed by asking now and then.
    if (!outputs_until && !child.exit_notice) wake = earliest(wake, Clock::now() + std::chrono::milliseconds(10));
    // poll ignores negative descriptors. The exit notice is masked once seen, as it would stay
    // readable and make each poll return at once.
    std::array<pollfd, 5> polled{{
        {child.in.get(), POLLOUT, 0},
        {child.out.get(), POLLIN, 0},
        {child.err.get(), POLLIN, 0},
        {outputs_until ? -1 : child.exit_notice.get(), POLLIN, 0},
        {limits.interruption.descriptor(), POLLIN, 0},
    }};
    if (::poll(polled.data(), polled.size(), poll_timeout(wake)) == -1) {
      if (errno == EINTR) continue;
      throw_errno(errno, "poll");
    }
    if (polled[4].revents != 0) {
      end.interrupted = true;
      break;
    }
    if (polled[3].revents != 0) outputs_until = Clock::now() + limits.output_grace;
    if (polled[0].revents != 0) {
      ssize_t n = ::write(child.in.get(), input.data() + written, input.size() - written);
      if (n >= 0) {
        written += static_cast<std::size_t>(n);
        if (written == input.size()) child.in.close();
      } else if (errno != EINTR && errno != EAGAIN) {
        end.write_error = errno;
        child.in.close();
      }
    }
    // Any event counts, not just POLLIN: a hangup alone must still reach the read that returns 0
    // and closes the pipe.
    if (polled[1].revents != 0) drain(child.out, on_out);
    if (polled[2].revents != 0) drain(child.err, on_err);
  }
  // Every break leads here, so a timeout or an interruption also yields a wait status.
  end.wait_status = end_child(child);
  return end;
}
