/*
 * Reads a child's two output streams at once on the calling thread, handing bytes to the sinks as
 * they arrive, until both streams end or a stop is asked for. Each round starts the missing reads,
 * settles what has ended, then sleeps until one event fires. A stream that ends is closed in the
 * caller's Fd; after a stop, one still running stays open.
 */
#include "platform/stream_pump.h"

#include <windows.h>

#include <optional>
#include <vector>

#include "platform/windows/child_pipe.h"
#include "platform/windows/win32_error.h"

PumpEnd pump_streams(Fd& out, Fd& err, const Fd& stop, Interruption interruption, const StreamSinks& sinks) {
  std::optional<OverlappedTransfer> reading_out, reading_err;
  if (out) reading_out.emplace(out);
  if (err) reading_err.emplace(err);
  // The stop pipe's read completes when its writer writes or closes.
  std::optional<OverlappedTransfer> stop_watch;
  if (stop) stop_watch.emplace(stop);
  const auto start = [](std::optional<OverlappedTransfer>& transfer) {
    // Leaves a read in flight alone, so a round restarts only the one just finished.
    if (transfer && !transfer->in_flight() && !transfer->ended()) transfer->start_read();
  };
  PumpEnd ended = PumpEnd::streams_ended;
  for (;;) {
    start(reading_out);
    start(reading_err);
    start(stop_watch);
    // A stream that ended (at once or by a read error) is closed and said.
    if (reading_out && reading_out->ended()) {
      reading_out.reset();
      out.close();
      if (sinks.out_ended) sinks.out_ended();
    }
    if (reading_err && reading_err->ended()) {
      reading_err.reset();
      err.close();
    }
    // Tested before the stop, so two finished streams count as ended even if a stop came too.
    if (!reading_out && !reading_err) break;
    // Polled each round because the wait reports the lowest signaled index, and a busy stream
    // would hide the interruption, which is last.
    if ((stop_watch && stop_watch->ended()) || (interruption.descriptor() != kNoHandle &&
                                                WaitForSingleObject(interruption.descriptor(), 0) == WAIT_OBJECT_0)) {
      ended = PumpEnd::stopped;
      break;
    }
    std::vector<HANDLE> watched;
    std::vector<OverlappedTransfer*> transfers;
    for (auto* transfer : {&reading_out, &reading_err, &stop_watch}) {
      if (*transfer && (*transfer)->in_flight()) {
        watched.push_back((*transfer)->event());
        transfers.push_back(&**transfer);
      }
    }
    // Has no entry in `transfers`: with three reads in flight it is index 3, equal to
    // transfers.size().
    if (interruption.descriptor() != kNoHandle) watched.push_back(interruption.descriptor());
    const DWORD woke = WaitForMultipleObjects(static_cast<DWORD>(watched.size()), watched.data(), FALSE, INFINITE);
    if (woke == WAIT_FAILED) throw_last_error("WaitForMultipleObjects");
    const std::size_t index = woke - WAIT_OBJECT_0;
    if (index >= transfers.size()) {
      ended = PumpEnd::stopped;
      break;
    }
    OverlappedTransfer* woken = transfers[index];
    const std::string_view bytes = woken->finish_read();
    if (stop_watch && woken == &*stop_watch) {
      ended = PumpEnd::stopped;
      break;
    }
    const auto& sink = reading_out && woken == &*reading_out ? sinks.out : sinks.err;
    if (!bytes.empty() && sink) sink(bytes);
  }
  return ended;
}
