// Reading two streams as their bytes come, until both end or a stop: as
// every platform gives it, so this file also runs on Windows.
#include "platform/stream_pump.h"

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

using namespace std::chrono_literals;

// What the sinks have gathered from one pump. `out_ends` is a count and not a flag, so an end of
// out told twice would show as 2.
struct Pumped {
  std::string out;
  std::string err;
  int out_ends = 0;
};

// The sinks hold `pumped` by reference, so it must outlive the pump call. Bytes are appended, so
// it does not matter in what pieces they come.
StreamSinks sinks_into(Pumped& pumped) {
  return {[&](std::string_view bytes) { pumped.out.append(bytes); },
          [&](std::string_view bytes) { pumped.err.append(bytes); }, [&] { ++pumped.out_ends; }};
}

TEST(PumpStreams, ReadsBothStreamsToTheirEndsAndSaysWhenOutEnded) {
  Pipe out = make_pipe();
  Pipe err = make_pipe();
  Pipe stop = make_pipe();
  // The writer needs its own thread: a pipe holds a limited amount, so 64000 bytes a stream may
  // block it until the pump reads.
  std::thread writer([&] {
    for (int i = 0; i < 64; ++i) {
      write_all(out.write_end, std::string(1000, 'o'));
      write_all(err.write_end, std::string(1000, 'e'));
    }
    // Closing the write ends is what ends the streams; `stop` stays open throughout, so the pump
    // has no other reason to return.
    out.write_end.close();
    err.write_end.close();
  });
  Pumped pumped;
  EXPECT_EQ(pump_streams(out.read_end, err.read_end, stop.read_end, {}, sinks_into(pumped)), PumpEnd::streams_ended);
  writer.join();
  EXPECT_EQ(pumped.out, std::string(64000, 'o'));
  EXPECT_EQ(pumped.err, std::string(64000, 'e'));
  EXPECT_EQ(pumped.out_ends, 1);
  // The pump also closes the read ends it was given, once their streams have ended.
  EXPECT_FALSE(out.read_end);
  EXPECT_FALSE(err.read_end);
}

TEST(PumpStreams, StopsWhenTheStopsWriterClosesWhileTheStreamsStayOpen) {
  Pipe out = make_pipe();
  Pipe err = make_pipe();
  Pipe stop = make_pipe();
  // Written before the stopper starts, so the bytes are waiting well ahead of the stop.
  write_all(out.write_end, "before the stop");
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.write_end.close();
  });
  Pumped pumped;
  EXPECT_EQ(pump_streams(out.read_end, err.read_end, stop.read_end, {}, sinks_into(pumped)), PumpEnd::stopped);
  stopper.join();
  EXPECT_EQ(pumped.out, "before the stop");
  EXPECT_EQ(pumped.out_ends, 0);
}

TEST(PumpStreams, StopsAtTheInterruption) {
  Pipe out = make_pipe();
  Pipe err = make_pipe();
  Pipe stop = make_pipe();
#ifdef _WIN32
  // A manual-reset event, not yet signalled; once set it stays set.
  Fd fired(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::thread firing([&] {
    std::this_thread::sleep_for(100ms);
    SetEvent(fired.get());
  });
#else
  Pipe interruption = make_pipe();
  // A pipe's read end turns readable when its last writer closes, so closing stands in for
  // SetEvent.
  Fd& fired = interruption.read_end;
  std::thread firing([&] {
    std::this_thread::sleep_for(100ms);
    interruption.write_end.close();
  });
#endif
  Pumped pumped;
  EXPECT_EQ(
      pump_streams(out.read_end, err.read_end, stop.read_end, Interruption::when_readable(fired), sinks_into(pumped)),
      PumpEnd::stopped);
  firing.join();
}

}  // namespace
