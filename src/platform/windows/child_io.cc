// Feeding a child and reading it on Windows: its exit, its pipes'
// completions, the deadline and the interruption in one wait.
#include <windows.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include "platform/process.h"
#include "platform/windows/child_pipe.h"
#include "platform/windows/win32_error.h"

namespace {

using Clock = std::chrono::steady_clock;

// Rounds up, so 0.4 ms left waits 1 ms instead of giving 0 and timing out early. A moment already
// past gives 0, which only polls; no moment at all waits without bound.
DWORD wait_ms(std::optional<Clock::time_point> until) {
  if (!until) return INFINITE;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<DWORD>(left);
}

/// errno's word for a failed transfer, as RunEnd reports it.
int errno_of(DWORD error) {
  // A Win32 code with no counterpart in the generic category is reported as EIO.
  const std::error_condition condition = win32_category().default_error_condition(static_cast<int>(error));
  return condition.category() == std::generic_category() ? condition.value() : EIO;
}

}  // namespace

// Runs on the calling thread alone: each turn gathers the handles still able to signal, waits for
// one, deals with it and restarts that transfer. The loop ends once the child has exited and both
// outputs have ended, or at a timeout or an interruption. The sinks are called from inside the
// loop, so a slow one delays the deadline check too.
RunEnd run_child(Child& child, std::string_view input, const OutputSink& on_out, const OutputSink& on_err,
                 const RunLimits& limits) {
  RunEnd end;
  std::optional<OverlappedTransfer> out, err, in;
  if (child.out) out.emplace(child.out);
  if (child.err) err.emplace(child.err);
  if (child.in) {
    if (input.empty()) {
      // With nothing to send, closing now lets the child read end of input at once.
      child.in.close();
    } else {
      in.emplace(child.in);
    }
  }
  std::string_view unwritten = input;
  if (out) out->start_read();
  if (err) err->start_read();
  if (in) in->start_write(unwritten);

  bool exited = has_exited(child);
  std::optional<Clock::time_point> grace_end;
  // Output pipes can stay open after the exit when another process holds their write ends, so
  // reading on is bounded by the grace.
  if (exited) grace_end = Clock::now() + limits.output_grace;
  for (;;) {
    const bool out_open = out && !out->ended();
    const bool err_open = err && !err->ended();
    if (exited && !out_open && !err_open) break;
    std::vector<HANDLE> watched;
    enum class Source { exit, out, err, in, interruption };
    // Filled in step with `watched`, so the index the wait returns picks the source in the switch
    // below.
    std::vector<Source> sources;
    if (!exited) watched.push_back(child.exit_notice.get()), sources.push_back(Source::exit);
    if (out_open && out->in_flight()) watched.push_back(out->event()), sources.push_back(Source::out);
    if (err_open && err->in_flight()) watched.push_back(err->event()), sources.push_back(Source::err);
    if (in && in->in_flight()) watched.push_back(in->event()), sources.push_back(Source::in);
    if (limits.interruption.descriptor() != kNoHandle)
      watched.push_back(limits.interruption.descriptor()), sources.push_back(Source::interruption);
    // The exit replaces the run's deadline with the grace, even when the deadline would come
    // sooner.
    const std::optional<Clock::time_point> until = exited ? grace_end : limits.deadline;
    const DWORD woke =
        WaitForMultipleObjects(static_cast<DWORD>(watched.size()), watched.data(), FALSE, wait_ms(until));
    if (woke == WAIT_TIMEOUT) {
      // After the exit a timeout is only the grace running out, and does not count as the child's.
      if (!exited) end.timed_out = true;
      break;
    }
    if (woke == WAIT_FAILED) throw_last_error("WaitForMultipleObjects");
    switch (sources[woke - WAIT_OBJECT_0]) {
      case Source::exit:
        exited = true;
        grace_end = Clock::now() + limits.output_grace;
        break;
      case Source::out:
        // The bytes lie in the transfer's own buffer, so the sink must be finished with them
        // before the next read starts.
        if (std::string_view bytes = out->finish_read(); !bytes.empty()) {
          if (on_out) on_out(bytes);
          out->start_read();
        }
        if (out->ended() && out->error() != 0) end.read_error = errno_of(out->error());
        break;
      case Source::err:
        if (std::string_view bytes = err->finish_read(); !bytes.empty()) {
          if (on_err) on_err(bytes);
          err->start_read();
        }
        if (err->ended() && err->error() != 0) end.read_error = errno_of(err->error());
        break;
      case Source::in: {
        const std::size_t written = in->finish_write();
        if (in->ended()) {
          end.write_error = errno_of(in->error());
          // The transfer refers to `child.in`, so it is released before the handle is closed.
          in.reset();
          child.in.close();
          break;
        }
        // A write may take only part of the input; the rest goes out as a new transfer.
        unwritten.remove_prefix(written);
        if (!unwritten.empty()) {
          in->start_write(unwritten);
        } else {
          in.reset();
          child.in.close();
        }
        break;
      }
      case Source::interruption: end.interrupted = true; break;
    }
    if (end.interrupted) break;
  }
  // Input still unwritten when the child has gone is input it never took,
  // as a write to a pipe with no reader reports it on POSIX.
  if (in && !unwritten.empty() && end.write_error == 0 && !end.interrupted && !end.timed_out) end.write_error = EPIPE;
  // Transfers still in flight are cancelled before their buffers go.
  in.reset();
  out.reset();
  err.reset();
  end.wait_status = end_child(child);
  return end;
}
