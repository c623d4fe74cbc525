#include "race/stream_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "text/text.h"

namespace {

using namespace std::chrono_literals;

struct TestPipe {
  Fd read_end;
  Fd write_end;
};

TestPipe make_pipe() {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  return {Fd(fds[0]), Fd(fds[1])};
}

/// A reader over two fresh pipes, as over a listener's stdout and stderr.
struct Recording {
  TestPipe out = make_pipe();
  TestPipe err = make_pipe();
  std::shared_ptr<StreamLog> log = std::make_shared<StreamLog>();
  StreamReader reader = start_stream_reader(std::move(out.read_end), std::move(err.read_end), log);

  /// Closes both write ends and joins the reader.
  StreamSnapshot finish() {
    out.write_end.close();
    err.write_end.close();
    stop_stream_reader(reader, 10s);
    EXPECT_EQ(log.use_count(), 1) << "the reader kept its share of the log";
    return snapshot(*log);
  }
};

TEST(StreamReader, RecordsWhatTheListenerPrinted) {
  struct Case {
    std::string output;
    std::string recorded;
  };
  for (const Case& c : std::vector<Case>{
           {"", ""},
           {"one\ntwo\n", "one\ntwo\n"},
           {"crlf\r\nends\r\n", "crlf\nends\n"},
           {"no line end", "no line end\n"},
           {"cr\rinside\n", "cr\rinside\n"},
           // A bad line neither ends the recording nor hides what follows.
           {"kept\n\xFF\xFE not utf-8\nrecorded too\n", "kept\n\xEF\xBF\xBD\xEF\xBF\xBD not utf-8\nrecorded too\n"},
       }) {
    Recording recording;
    write_all(recording.out.write_end, c.output);
    EXPECT_EQ(recording.finish().text, c.recorded) << quoted_form(c.output);
  }
}

TEST(StreamReader, CountsTheTokenInEverythingPrintedAfterItIsWatched) {
  Recording recording;
  count_family(*recording.log, "RACE_TOKEN_");
  write_all(recording.out.write_end, "RACE_TOKEN_other\nbefore: RACE_TO");
  // Wait until the reader has taken the first bytes, as the case does by pausing.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (snapshot(*recording.log).family_count == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  watch_token(*recording.log, "RACE_TOKEN_mine");
  write_all(recording.out.write_end, "KEN_mine\n");
  write_all(recording.out.write_end, "RACE_TOKEN_mine RACE_TOKEN_mine");
  StreamSnapshot seen = recording.finish();
  EXPECT_EQ(seen.token_count, 3u);   // one completed across the watch
  EXPECT_EQ(seen.family_count, 4u);  // the other run's token too
  EXPECT_TRUE(seen.token_first_seen.has_value());
}

TEST(StreamReader, KeepsBoundedTextButCountsEverything) {
  Recording recording;
  watch_token(*recording.log, "RACE_TOKEN_mine");
  std::thread writer([&] {
    // 20 MiB on one line that never ends, the token at both ends of it.
    write_all(recording.out.write_end, "RACE_TOKEN_mine");
    std::string block(1 << 20, 'y');
    for (int i = 0; i < 20; ++i) write_all(recording.out.write_end, block);
    write_all(recording.out.write_end, "RACE_TOKEN_mine");
    recording.out.write_end.close();
  });
  writer.join();
  StreamSnapshot seen = recording.finish();
  EXPECT_EQ(seen.token_count, 2u);
  EXPECT_EQ(seen.text.size(), kStreamTextLimit);
  EXPECT_EQ(seen.text.size() + seen.text_left_out, 15u + (20u << 20) + 15u);
  EXPECT_TRUE(seen.text.starts_with("RACE_TOKEN_mineyyy"));
  EXPECT_TRUE(seen.text.ends_with("yyy")) << "the cut line has no line end of its own";
}

TEST(StreamReader, DrainsStderrAndKeepsItsEnd) {
  Recording recording;
  std::thread writer([&] {
    // Far more than a pipe holds: a reader that left stderr alone would
    // block the writer here for good.
    for (int i = 0; i < 100; ++i) write_all(recording.err.write_end, std::string(4096, 'e'));
    write_all(recording.err.write_end, "the last words");
    write_all(recording.out.write_end, "delivered\n");
  });
  writer.join();
  StreamSnapshot seen = recording.finish();
  EXPECT_EQ(seen.text, "delivered\n");
  EXPECT_EQ(seen.err.size(), kStreamErrLimit);
  EXPECT_TRUE(seen.err.ends_with("the last words"));
  EXPECT_EQ(seen.err.size() + seen.err_left_out, 100u * 4096u + 14u);
}

TEST(StreamReader, StopsAfterTheGraceEvenWhileInputKeepsComing) {
  Recording recording;
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    // Like a process the listener left behind, writing without end.
    std::string block(4096, 'z');
    while (writing) {
      if (::write(recording.out.write_end.get(), block.data(), block.size()) == -1) break;
    }
  });
  auto started = std::chrono::steady_clock::now();
  stop_stream_reader(recording.reader, 100ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  writing = false;
  recording.out.read_end.close();
  // The reader has gone and closed its end: the writer's next write fails.
  writer.join();
  EXPECT_FALSE(snapshot(*recording.log).text.empty());
}

TEST(StreamReader, AnInterruptionEndsTheGraceAtOnce) {
  TestPipe out = make_pipe();
  TestPipe err = make_pipe();
  TestPipe interrupt = make_pipe();
  auto log = std::make_shared<StreamLog>();
  StreamReader reader = start_stream_reader(std::move(out.read_end), std::move(err.read_end), log,
                                            Interruption::when_readable(interrupt.read_end));
  write_all(out.write_end, "kept\n");
  write_all(interrupt.write_end, "!");
  auto started = std::chrono::steady_clock::now();
  // The write ends stay open: without the interruption this waits the whole hour.
  stop_stream_reader(reader, std::chrono::hours(1));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST(StreamReader, ReleasedWhileThePipeIsOpenStopsAtOnce) {
  TestPipe out = make_pipe();
  TestPipe err = make_pipe();
  auto log = std::make_shared<StreamLog>();
  { StreamReader reader = start_stream_reader(std::move(out.read_end), std::move(err.read_end), log); }
  EXPECT_EQ(log.use_count(), 1);
}

}  // namespace
