// A run's file trace as each recorder records it, against the fake tool: who
// read the message and who marked it, in order, by role; the bound; and for
// fanotify the mounts that make it the run's alone, which never show
// outside. ptrace also gives each call's result: a mark that failed shows.
//
// Each fanotify test enters a private mount namespace of its own (the
// program's probe), so whatever it mounts is gone with its process; ctest
// runs every test in a process of its own, before any thread exists.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/verdict.h"
#include "platform/fd.h"
#include "model/trace_reading.h"
#include "platform/file_trace_recorder.h"
#include "platform/ptrace_tracer.h"
#include "race/file_trace_roles.h"
#include "race/race.h"
#include "stress/scheduler.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

/// The mount table of the namespace the test started in, opened before it
/// leaves it: read later, it still shows that namespace.
Fd& host_mounts() {
  static Fd mounts(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  return mounts;
}

std::string mounts_of(const Fd& table) {
  ::lseek(table.get(), 0, SEEK_SET);
  return read_to_end(table);
}

/// The tmpfs mounts the program made, in a mount table.
std::vector<std::string> program_mounts(const std::string& table) {
  std::vector<std::string> found;
  std::istringstream lines(table);
  for (std::string line; std::getline(lines, line);)
    if (line.find(" tmpfs stream_hook_race ") != std::string::npos) found.push_back(line);
  return found;
}

/// The pids of this process's children, from every thread's list.
std::string own_children() {
  std::string all;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream children(task.path() / "children");
    std::string text;
    std::getline(children, text);
    all += text;
  }
  return all;
}

class FileTraceTest : public ::testing::TestWithParam<FileRecorder> {
 protected:
  void SetUp() override {
    (void)host_mounts();
    if (GetParam() == FileRecorder::ptrace) {
      static const PtraceSupport support = probe_ptrace_tracing();
      if (!support.available) GTEST_SKIP() << "no ptrace here: " << support.why_not;
      return;
    }
    if (::geteuid() != 0) GTEST_SKIP() << "fanotify of a whole file system needs root";
    static const FileTraceSupport support = enter_file_trace_namespace();
    if (!support.available()) GTEST_SKIP() << "no fanotify here: " << file_trace_lack_text(support);
  }

  static bool with_results() { return GetParam() == FileRecorder::ptrace; }

  void TearDown() override {
    if (IsSkipped()) return;
    // No helper, no tracee, stopped or not, outlives its run.
    EXPECT_EQ(own_children(), "");
    EXPECT_EQ(program_mounts(mounts_of(host_mounts())), std::vector<std::string>{});
    // Every run's own file system is detached with its sandbox.
    Fd own(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(program_mounts(mounts_of(own)), std::vector<std::string>{});
  }

  static RaceSettings settings(std::chrono::microseconds delay = 50ms) {
    RaceSettings settings;
    settings.tool = FAKE_ZARN;
    settings.hook_delay = delay;
    settings.file_recorder = GetParam();
    return settings;
  }
};

/// Sets the fake's mode for the runs started from now on.
void fake_mode(const std::string& mode) { ::setenv("FAKE_ZARN_MODE", mode.c_str(), 1); }

/// The events of `trace` on the file numbered `file`.
std::vector<TraceEvent> on_file(const FileTrace& trace, std::uint32_t file) {
  std::vector<TraceEvent> events;
  for (const TraceEvent& event : trace.events)
    if (event.file == file) events.push_back(event);
  return events;
}

bool has(const TraceEvent& event, FileOperation operation) {
  return (event.operations & static_cast<std::uint16_t>(operation)) != 0;
}

bool failed(const TraceEvent& event) { return event.result && *event.result < 0; }

/// The number of the file first seen at `path` (by any event's path or
/// rename target); 0 when none is. A failed call found no file there (the
/// listener's polls before the message comes).
std::uint32_t file_at(const FileTrace& trace, const std::string& path) {
  for (const TraceEvent& event : trace.events)
    if (!failed(event) && (event.path == path || event.to_path == path)) return event.file;
  return 0;
}

std::string shown(const FileTrace& trace) {
  std::string text =
      trace.recorder + " " + std::to_string(static_cast<int>(trace.state)) + " " + trace.incomplete_reason + "\n";
  for (const TraceEvent& event : trace.events)
    text += std::string(trace_role_name(event.role)) + " " + std::to_string(event.pid) + " " +
            file_operations_text(event.operations) + " #" + std::to_string(event.file) + " " + event.path +
            (event.to_path.empty() ? "" : " -> " + event.to_path) + (event.directory ? " (dir)" : "") +
            (event.result ? " = " + std::to_string(*event.result) : "") + "\n";
  return text;
}

// The correct tool: one path claims the message by renaming it, and reads
// it under its new name; the file is the same throughout, by identity.
TEST_P(FileTraceTest, APassingRunShowsOnePathRenamingTheMessageAndReadingIt) {
  fake_mode("exactly_once");
  const RaceResult result = race_once(settings());
  ASSERT_TRUE(result.verdict == RaceClass::stream || result.verdict == RaceClass::hook) << result.message;
  const TraceRole delivering = result.verdict == RaceClass::stream ? TraceRole::listener : TraceRole::hook_check;
  const FileTrace& trace = result.trace;
  EXPECT_EQ(trace.recorder, file_recorder_name(GetParam()));
  EXPECT_EQ(trace.state, TraceState::complete) << trace.incomplete_reason;
  const std::uint32_t message = file_at(trace, ".qmr/pending");
  ASSERT_NE(message, 0u) << shown(trace);
  std::vector<TraceEvent> renames;
  std::vector<TraceEvent> reads;
  for (const TraceEvent& event : on_file(trace, message)) {
    // Results where the recorder sees them, and only there.
    EXPECT_EQ(event.result.has_value(), with_results()) << shown(trace);
    if (failed(event)) continue;  // the other path's claim, too late
    if (has(event, FileOperation::rename) && event.path == ".qmr/pending") renames.push_back(event);
    if (has(event, FileOperation::access)) reads.push_back(event);
  }
  ASSERT_EQ(renames.size(), 1u) << shown(trace);
  EXPECT_EQ(renames[0].role, delivering) << shown(trace);
  EXPECT_EQ(renames[0].to_path, ".qmr/claimed");
  ASSERT_FALSE(reads.empty()) << shown(trace);
  for (const TraceEvent& read : reads) {
    EXPECT_EQ(read.role, delivering) << shown(trace);
    EXPECT_EQ(read.path, ".qmr/claimed") << shown(trace);
  }
  // The send made it under a name of its own and put it in place.
  EXPECT_TRUE(std::any_of(trace.events.begin(), trace.events.end(), [&](const TraceEvent& event) {
    return event.file == message && event.role == TraceRole::send && has(event, FileOperation::rename);
  })) << shown(trace);
  // Every role shows, and nothing of the program's own reads.
  std::set<TraceRole> roles;
  for (const TraceEvent& event : trace.events) roles.insert(event.role);
  EXPECT_EQ(roles, (std::set<TraceRole>{TraceRole::listener, TraceRole::send, TraceRole::hook_check, TraceRole::stop}))
      << shown(trace);
}

// The careless tool: both paths read the pending message before either
// marks it, and one of them removes it. Duplicates need the two to meet,
// so a hunt looks for the first, steering its delays to where the two
// paths meet (a fixed spread of delays met not once in 600 runs under the
// thread sanitizer). A process's read and its later removal of the same
// file can come as one event (the kernel merges what is not read yet), so
// a read is at or before the removal.
TEST_P(FileTraceTest, ADuplicatedRunShowsBothPathsReadingTheMessageBeforeItGoes) {
  fake_mode("racy");
  StressPlan plan;
  plan.tool = FAKE_ZARN;
  // Few in flight: under a sanitizer the hook checks of many start late and
  // the listener wins every race.
  plan.jobs = 2;
  plan.delay_min = 0us;
  plan.delay_max = 20ms;
  plan.hunt = HuntPlan{7, 10, true, 90s};
  plan.perturbations.assign(std::begin(kPerturbations), std::end(kPerturbations));
  plan.file_recorder = GetParam();
  std::optional<RaceResult> duplicated;
  run_stress(
      plan,
      [&](const RaceResult& result) {
        if (!duplicated && result.verdict == RaceClass::duplicated) duplicated = result;
      },
      [] {});
  // Under the address sanitizer the fake's window is rarely met (not once
  // in 4 minutes, at 2 or 16 in flight): without a duplicate there is no
  // trace of one to read, which is said, not passed.
  if (!duplicated) GTEST_SKIP() << "a hunt of the careless tool met no duplicate in 90 s here";
  const FileTrace& trace = duplicated->trace;
  EXPECT_EQ(trace.state, TraceState::complete) << trace.incomplete_reason;
  const std::uint32_t message = file_at(trace, ".qmr/pending");
  ASSERT_NE(message, 0u) << shown(trace);
  std::optional<std::size_t> removed;
  std::optional<std::size_t> failed_removal;
  std::map<TraceRole, std::size_t> first_read;
  for (std::size_t i = 0; i < trace.events.size(); ++i) {
    const TraceEvent& event = trace.events[i];
    if (event.file != message) continue;
    if (failed(event)) {
      // The path that came second: its removal finds nothing to remove.
      if (has(event, FileOperation::remove)) failed_removal = i;
      continue;
    }
    if (has(event, FileOperation::access)) first_read.try_emplace(event.role, i);
    if (has(event, FileOperation::remove)) {
      EXPECT_FALSE(removed) << "removed twice:\n" << shown(trace);
      removed = i;
      EXPECT_TRUE(event.role == TraceRole::listener || event.role == TraceRole::hook_check) << shown(trace);
    }
  }
  ASSERT_TRUE(removed) << shown(trace);
  ASSERT_TRUE(first_read.contains(TraceRole::listener)) << shown(trace);
  ASSERT_TRUE(first_read.contains(TraceRole::hook_check)) << shown(trace);
  // One of them read it strictly before the other removed it. The other's
  // read may be recorded after the removal: its open found the name before
  // the removal, but the kernel reports an open once it is done, and an
  // open file is read after its name is gone.
  EXPECT_LT(std::min(first_read[TraceRole::listener], first_read[TraceRole::hook_check]), *removed) << shown(trace);
  if (!with_results()) return;
  // ptrace shows the other path's removal too, failed, and the reading says so.
  ASSERT_TRUE(failed_removal) << shown(trace);
  const TraceEvent& late = trace.events[*failed_removal];
  EXPECT_EQ(*late.result, -ENOENT) << shown(trace);
  EXPECT_NE(late.role, trace.events[*removed].role) << shown(trace);
  const std::optional<Explanation> explanation = explain(*duplicated);
  ASSERT_TRUE(explanation) << shown(trace);
  const bool hook_marked = trace.events[*removed].role == TraceRole::hook_check;
  EXPECT_EQ(explanation->reading, hook_marked ? ReadingId::both_read_hook_marked : ReadingId::both_read_listener_marked)
      << explanation->sentence;
  EXPECT_NE(explanation->sentence.find(std::string(hook_marked ? "the listener's" : "the hook check's") +
                                       " mark failed: DELETE .qmr/pending = -1 ENOENT"),
            std::string::npos)
      << explanation->sentence;
  const std::string operations = operations_text(*explanation);
  EXPECT_NE(operations.find(std::string(trace_role_name(late.role)) + " DELETE .qmr/pending = -1 ENOENT\n"),
            std::string::npos)
      << operations;
}

// A tool that never delivers: the message is made and never read by
// either path.
TEST_P(FileTraceTest, ALostRunShowsTheMessageReadByNeitherPath) {
  fake_mode("neither");
  const RaceResult result = race_once(settings());
  ASSERT_EQ(result.verdict, RaceClass::lost) << result.message;
  const FileTrace& trace = result.trace;
  EXPECT_EQ(trace.state, TraceState::complete) << trace.incomplete_reason;
  const std::uint32_t message = file_at(trace, ".qmr/pending");
  ASSERT_NE(message, 0u) << shown(trace);
  for (const TraceEvent& event : on_file(trace, message)) EXPECT_EQ(event.role, TraceRole::send) << shown(trace);
}

TEST_P(FileTraceTest, ARunOfMoreOperationsThanTheBoundIsIncomplete) {
  fake_mode("exactly_once,file_storm");
  const RaceResult result = race_once(settings());
  EXPECT_TRUE(delivered_exactly_once(result)) << result.message;
  EXPECT_EQ(result.trace.state, TraceState::incomplete);
  EXPECT_EQ(result.trace.incomplete_reason, "more than 20000 events");
  EXPECT_EQ(result.trace.events.size(), kTraceEventBound);
}

// Off, nothing is recorded, and the sandbox is the plain directory.
TEST_P(FileTraceTest, ARunAskedForNoTraceHasNone) {
  fake_mode("exactly_once");
  RaceSettings plain = settings();
  plain.file_recorder = FileRecorder::off;
  const RaceResult result = race_once(plain);
  EXPECT_TRUE(delivered_exactly_once(result)) << result.message;
  EXPECT_EQ(result.trace.recorder, "off");
  EXPECT_EQ(result.trace.state, TraceState::off);
  EXPECT_TRUE(result.trace.events.empty());
}

// When the listener wrote its info.json is read from the file's own time:
// after the listener started (less the file clock's coarseness) and before
// the race read it, traced or not.
TEST_P(FileTraceTest, TheListenersStartIsReadFromItsInfoJsonsTime) {
  fake_mode("exactly_once");
  for (FileRecorder recorder : {GetParam(), FileRecorder::off}) {
    RaceSettings run = settings();
    run.file_recorder = recorder;
    const RaceResult result = race_once(run);
    ASSERT_TRUE(delivered_exactly_once(result)) << result.message;
    ASSERT_TRUE(result.info_json_written && result.timeline.listener_started && result.timeline.info_json_read);
    // A file's time comes from a clock that ticks every few milliseconds.
    EXPECT_GT(*result.info_json_written, *result.timeline.listener_started - 20);
    EXPECT_LE(*result.info_json_written, *result.timeline.info_json_read);
  }
}

// What a process the race did not start itself did goes to the role of its
// nearest ancestor the race started; a stranger's stays unknown.
TEST(TraceRoles, AProcessTakesTheRoleOfItsNearestStartedAncestor) {
  const StartedRoles started{{100, TraceRole::listener}, {200, TraceRole::hook_check}};
  const std::vector<std::pair<ProcessId, ProcessId>> parents{{101, 100}, {102, 101}, {201, 200},
                                                             {300, 1},   {400, 401}, {401, 400}};
  EXPECT_EQ(role_of(100, started, parents), TraceRole::listener);
  EXPECT_EQ(role_of(102, started, parents), TraceRole::listener);
  EXPECT_EQ(role_of(201, started, parents), TraceRole::hook_check);
  EXPECT_EQ(role_of(300, started, parents), TraceRole::unknown);
  EXPECT_EQ(role_of(999, started, parents), TraceRole::unknown);
  // Stale entries that loop end too.
  EXPECT_EQ(role_of(400, started, parents), TraceRole::unknown);
}

TEST(TraceRoles, AnOverflowOrTheBoundMakesTheTraceIncompleteSayingWhy) {
  RecordedOperations recorded;
  recorded.operations.push_back({100, 2, "a", "", 1, false, std::nullopt});
  EXPECT_EQ(fanotify_trace(recorded, {{100, TraceRole::send}}).state, TraceState::complete);
  EXPECT_EQ(fanotify_trace(recorded, {{100, TraceRole::send}}).events.at(0).role, TraceRole::send);
  recorded.overflowed = true;
  FileTrace overflowed = fanotify_trace(recorded, {});
  EXPECT_EQ(overflowed.state, TraceState::incomplete);
  EXPECT_EQ(overflowed.incomplete_reason, "the kernel's queue overflowed");
  recorded.bound_hit = true;
  EXPECT_EQ(fanotify_trace(recorded, {}).incomplete_reason, "more than 20000 events; the kernel's queue overflowed");
}

INSTANTIATE_TEST_SUITE_P(Recorders, FileTraceTest, testing::Values(FileRecorder::fanotify, FileRecorder::ptrace),
                         [](const testing::TestParamInfo<FileRecorder>& info) {
                           return std::string(file_recorder_name(info.param));
                         });

}  // namespace
