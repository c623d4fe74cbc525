/*
 * Feeds text through pipes and checks what a reader thread puts into a shared line log. The tests
 * keep the write end and move the read end into the reader, which shares ownership of the log with
 * them. Closing the write end is what lets the reader finish normally, so it comes before the
 * join; two tests leave it open to check the timeout and the release without a join.
 */
#include "stream_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "text.h"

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

void write_text(const Fd& fd, std::string_view text) { write_all(fd, text); }

TEST(StreamLog, AppendsWholeLinesAndSnapshotsCopies) {
  StreamLog log;
  EXPECT_EQ(snapshot(log), "");
  append_line(log, "first");
  append_line(log, "");
  std::string copy = snapshot(log);
  append_line(log, "later");
  EXPECT_EQ(copy, "first\n\n");
  EXPECT_EQ(snapshot(log), "first\n\nlater\n");
}

/// Records `output` through a reader thread and returns the log's text.
std::string record(std::string_view output) {
  TestPipe pipe = make_pipe();
  auto log = std::make_shared<StreamLog>();
  StreamReader reader = start_stream_reader(std::move(pipe.read_end), log);
  write_text(pipe.write_end, output);
  // Gives the reader its end of file. With the end still open, the join below would use up its ten
  // seconds.
  pipe.write_end.close();
  join_stream_reader(reader, 10s);
  EXPECT_EQ(log.use_count(), 1) << "the reader kept its share of the log";
  return snapshot(*log);
}

TEST(StreamReader, RecordsWhatTheListenerPrinted) {
  struct Case {
    std::string output;
    std::string recorded;
  };
  // A carriage return is dropped only right before the newline, and a last line without a newline
  // gains one. The first line that isn't UTF-8 ends the recording, so even the valid line after it
  // is missing.
  for (const Case& c : std::vector<Case>{
           {"", ""},
           {"one\ntwo\n", "one\ntwo\n"},
           {"crlf\r\nends\r\n", "crlf\nends\n"},
           {"no line end", "no line end\n"},
           {"cr\rinside\n", "cr\rinside\n"},
           {"kept\n\xFF\xFE not utf-8\nnever recorded\n", "kept\n"},
       }) {
    EXPECT_EQ(record(c.output), c.recorded) << quoted_form(c.output);
  }
}

TEST(StreamReader, SnapshotsNeverHoldPartOfALine) {
  TestPipe pipe = make_pipe();
  auto log = std::make_shared<StreamLog>();
  StreamReader reader = start_stream_reader(std::move(pipe.read_end), log);
  std::thread writer([&] {
    // Odd sizes so lines straddle the reader's reads.
    for (int i = 0; i < 2000; ++i) write_text(pipe.write_end, std::string(1 + i % 97, 'x') + "\n");
    pipe.write_end.close();
  });
  // Runs while the writer is still busy, so a snapshot may catch any number of lines, but it must
  // be empty or end at a line boundary.
  for (int i = 0; i < 2000; ++i) {
    std::string text = snapshot(*log);
    ASSERT_TRUE(text.empty() || text.back() == '\n');
  }
  // The writer closes the pipe as its last act, so the reader can then reach the end and all 2000
  // lines can be counted.
  writer.join();
  join_stream_reader(reader, 10s);
  EXPECT_EQ(count_occurrences(snapshot(*log), "\n"), 2000u);
}

TEST(StreamReader, JoinGivesUpOnAPipeThatNeverEnds) {
  TestPipe pipe = make_pipe();
  auto log = std::make_shared<StreamLog>();
  StreamReader reader = start_stream_reader(std::move(pipe.read_end), log);
  write_text(pipe.write_end, "before the end\n");
  // The write end stays open, as if a child of the listener still held it.
  auto started = std::chrono::steady_clock::now();
  // No end of file will come, so only the 100 ms limit can end this wait. The line written earlier
  // must still be in the log.
  join_stream_reader(reader, 100ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(snapshot(*log), "before the end\n");
}

TEST(StreamReader, ReleasedWithoutJoinEndsOnItsOwn) {
  TestPipe pipe = make_pipe();
  auto log = std::make_shared<StreamLog>();
  {
    // Destroyed at the closing brace without a join. The write end is still open, so the thread
    // must stop without an end of file.
    StreamReader reader = start_stream_reader(std::move(pipe.read_end), log);
  }
  // The detached reader lets go of its share once it has stopped.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (log.use_count() > 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(log.use_count(), 1);
}

}  // namespace
