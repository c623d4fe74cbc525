#include "race/race.h"

#include "race/race_steering.h"

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "race/failure.h"
#include "race/file_trace_roles.h"
#include "platform/file_trace_recorder.h"
#include "platform/interruption.h"
#include "platform/process.h"
#include "platform/ptrace_tracer.h"
#include "platform/sandbox_directory.h"
#include "race/sandbox.h"
#include "race/stream_log.h"
#include "text/text.h"
#include "race/tool_launcher.h"
#include "race/tool_state.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kDeliveryWindow = 2s;
constexpr auto kDeliveryPoll = 100ms;
constexpr auto kExitWindow = 12s;
constexpr auto kExitPoll = 200ms;
/// How long the reader may go on after the listener is gone: only a process
/// the listener left holding its output needs it.
constexpr auto kReaderGrace = 5s;
constexpr std::size_t kInfoJsonLimit = std::size_t{1} << 20;
/// The lowest priority nice gives: a perturbed tool runs only when nothing else wants the core.
constexpr int kLowestNice = 19;
/// What every race token begins with, this run's or another's.
constexpr std::string_view kTokenFamily = "RACE_TOKEN_";

/// Everything that runs during one race, released in one place: the
/// destructor kills the listener's group and reaps it, ends every other
/// process the run's tools started (the set they all run in), and joins the
/// reader, in that order, so nothing still writes to the listener's pipes
/// when the reader is told to stop: a daemon that kept them open is gone
/// by then, and the reader sees their end at once. The sandbox the race
/// runs in is released after it.
struct RaceResources {
  const Sandbox& sandbox;
  std::optional<Clock::time_point>& listener_ended;  ///< Set when the listener is ended.
  /// The run's tool processes and all they start; known by the run's HOME
  /// where no cgroup can track them.
  ProcessSet processes;
  Child listener;
  StreamReader reader;

  RaceResources(const Sandbox& home, std::optional<Clock::time_point>& ended)
      : sandbox(home),
        listener_ended(ended),
        processes(open_process_set("HOME=" + home.path().string(), program_interruption())) {}
  RaceResources(const RaceResources&) = delete;
  RaceResources& operator=(const RaceResources&) = delete;
  ~RaceResources() {
    if (listener.pid > 0 && !listener.wait_status) {
      end_child(listener);
      listener_ended = Clock::now();
    }
    end_process_set(processes);
    stop_stream_reader(reader, kReaderGrace);
  }
};

/// Milliseconds since the race began.
struct Stopwatch {
  Clock::time_point start = Clock::now();
  double at(Clock::time_point when) const { return std::chrono::duration<double, std::milli>(when - start).count(); }
  double now() const { return at(Clock::now()); }
};

void pause(std::chrono::microseconds duration, Interruption interruption) {
  if (!pause_for(duration, interruption)) throw RunInterrupted{};
}

std::filesystem::path info_json_path(const Sandbox& sandbox, const std::string& agent) {
  return sandbox.path() / ".qmr" / "zarnery" / agent / "info.json";
}

std::string read_info_json(const std::filesystem::path& path) {
  std::string text;
  try {
    text = read_regular_file(path, kInfoJsonLimit);
  } catch (const std::system_error& error) {
    fail_with_error(kInfoJsonMissing, error.code().message());
  } catch (const FileRefused& refused) {
    fail_with_error(kInfoJsonMissing, refused.what());
  }
  if (!is_valid_utf8(text)) fail_with_error(kInfoJsonMissing, "stream did not contain valid UTF-8");
  return text;
}

/// When `path` was last written, on `clock`, from its modification time;
/// none where the file system keeps no such time.
std::optional<double> written_at(const std::filesystem::path& path, const Stopwatch& clock) {
  std::error_code error;
  const std::filesystem::file_time_type written = std::filesystem::last_write_time(path, error);
  if (error) return std::nullopt;
  const auto age = std::chrono::system_clock::now() - std::chrono::file_clock::to_sys(written);
  return clock.now() - std::chrono::duration<double, std::milli>(age).count();
}

/// The session identifier from the agent's info.json, read once.
std::string discover_session(const std::filesystem::path& path) {
  std::string text = read_info_json(path);
  nlohmann::json info;
  try {
    info = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& error) {
    // Syntax errors and numbers out of range alike.
    fail_with_error("info.json parse", error.what());
  }
  if (!info.is_object()) fail("session_id field missing");
  auto member = info.find("session_id");
  if (member == info.end() || !member->is_string()) fail("session_id field missing");
  std::string session = member->get<std::string>();
  // It travels in the environment too, where a NUL would cut it short.
  if (session.find('\0') != std::string::npos) fail("session_id holds a NUL character");
  return session;
}

/// Polls until the token shows up in either output or the window closes.
void wait_for_delivery(StreamLog& log, const HookCheckOutcome& hook, const std::string& token,
                       Interruption interruption) {
  auto deadline = Clock::now() + kDeliveryWindow;
  while (Clock::now() < deadline) {
    if (token_count(log) > 0) return;
    if (contains(hook.out, token)) return;
    pause(kDeliveryPoll, interruption);
  }
}

/// Polls until the listener has exited (or the question fails) or the window closes.
void wait_for_listener_exit(Child& listener, Interruption interruption) {
  auto deadline = Clock::now() + kExitWindow;
  while (Clock::now() < deadline) {
    try {
      if (has_exited(listener)) return;
    } catch (const std::system_error&) {
      return;
    }
    pause(kExitPoll, interruption);
  }
}

std::string with_left_out(std::string text, std::uint64_t left_out) {
  if (left_out > 0) text += fmt::format(" ({} bytes left out)", left_out);
  return text;
}

/// What the steps hand to the verdict.
struct RaceRecord {
  std::string agent;
  std::string token;
  std::optional<std::int32_t> send_exit_code;
  std::optional<std::int32_t> hook_exit_code;
  HookCheckOutcome hook;
  Timeline timeline;
  std::optional<double> info_json_written;
  StartedRoles started;  ///< Every tool run started, with its role, for the file trace.
};

/// Where a started run's pid goes, to be given its role once known.
ProcessId& started_as(RaceRecord& record, TraceRole role) { return record.started.emplace_back(0, role).first; }

void run_steps(const RaceSettings& settings, const ToolProgram& tool, Interruption interruption,
               RaceResources& resources, const std::shared_ptr<StreamLog>& log, const Stopwatch& clock,
               RaceRecord& record, RaceSteering* steering) {
  Timeline& timeline = record.timeline;
  const auto starter = [steering](TraceRole role) -> ChildStarter {
    if (steering == nullptr) return {};
    return [steering, role](const Command& command, ProcessSet& set) { return steering->start(command, set, role); };
  };
  const std::filesystem::path& home = resources.sandbox.path();
  record.agent = unique_name("stream_hook_race");

  resources.listener =
      spawn_tool(resources.processes, tool, home,
                 {"poll", record.agent, "listen", "--setup", "--pulse-interval",
                  std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(kListenerPulse).count())},
                 {}, starter(TraceRole::listener));
  record.started.emplace_back(resources.listener.pid, TraceRole::listener);
  timeline.listener_started = clock.now();
  if (!resources.listener.out) fail("stream child stdout missing");
  resources.reader =
      start_stream_reader(std::move(resources.listener.out), std::move(resources.listener.err), log, interruption);

  pause(kListenerStartPause, interruption);
  const std::filesystem::path info_json = info_json_path(resources.sandbox, record.agent);
  std::string session_id = discover_session(info_json);
  timeline.info_json_read = clock.now();
  record.info_json_written = written_at(info_json, clock);
  // Only now: lowered earlier, the listener could miss the fixed pause for its info.json.
  const std::optional<TraceRole> lowered = perturbation_row(settings.perturbation).lowers;
  const bool slow_listener = lowered == TraceRole::listener;
  auto nice_of = [&](TraceRole run) { return lowered == run ? std::optional(kLowestNice) : std::nullopt; };
  if (slow_listener) set_group_nice(resources.listener, kLowestNice);
  record.token = std::string(kTokenFamily) + unique_name("body");
  watch_token(*log, record.token);

  if (steering != nullptr) steering->before_send(interruption);
  timeline.send_started = clock.now();
  SendOutcome send = run_send(resources.processes, tool, home, record.agent, record.token, nice_of(TraceRole::send),
                              &started_as(record, TraceRole::send), interruption, starter(TraceRole::send));
  timeline.send_exited = clock.now();
  record.send_exit_code = send.exit_code;
  check_equal(send.exit_code, 0,
              "send must exit 0; stderr: " + with_left_out(cut_text(send.err, kShownOutputSide), send.err_left_out));

  pause(settings.hook_delay, interruption);
  if (steering != nullptr) steering->before_hook_check(interruption);
  timeline.hook_check_started = clock.now();
  record.hook =
      run_hook_check(resources.processes, tool, home, session_id, nice_of(TraceRole::hook_check),
                     &started_as(record, TraceRole::hook_check), interruption, starter(TraceRole::hook_check));
  timeline.hook_check_exited = clock.now();
  if (steering != nullptr) steering->after_hook_check(interruption);
  record.hook_exit_code = record.hook.exit_code;
  check_equal(record.hook.exit_code, 0, "hook-check must always exit 0");

  wait_for_delivery(*log, record.hook, record.token, interruption);
  timeline.stop_started = clock.now();
  // The window has closed. Raising a priority again needs CAP_SYS_NICE or
  // RLIMIT_NICE; without them the listener stops at its lowered priority.
  if (slow_listener) set_group_nice(resources.listener, 0);
  if (steering != nullptr) steering->before_stop(interruption);
  run_stop(resources.processes, tool, home, record.agent, &started_as(record, TraceRole::stop), interruption,
           starter(TraceRole::stop));
  if (steering != nullptr) steering->after_stop();
  wait_for_listener_exit(resources.listener, interruption);
}

/// An output in quoted form, its middle cut out when long, with the bytes
/// the capture itself did not keep noted after it.
std::string quoted_output(std::string_view text, std::uint64_t not_kept) {
  CutText cut = cut_middle(text, kShownOutputSide);
  std::string quoted = quoted_form(cut.head);
  if (cut.left_out > 0) quoted += fmt::format(" ({} bytes left out) {}", cut.left_out, quoted_form(cut.tail));
  return with_left_out(std::move(quoted), not_kept);
}

/// Both recorded outputs, quoted, as a failure's message ends.
std::string quoted_outputs(const StreamSnapshot& stream, const HookCheckOutcome& hook) {
  return fmt::format("stream stdout: {}\nhook stdout: {}", quoted_output(stream.text, stream.text_left_out),
                     quoted_output(hook.out, hook.out_left_out));
}

/// What the run observed, as its class is decided from.
RaceFacts race_facts(const StreamSnapshot& stream, const RaceRecord& record, std::size_t hook_count, bool finished,
                     bool interrupted) {
  const std::size_t hook_family = count_occurrences(record.hook.out, kTokenFamily);
  RaceFacts facts;
  // A signal wins over whatever the cut-short run looked like.
  facts.interrupted = interrupted || interruption_signal() != 0;
  facts.errored = !finished || stream.reader_stopped_early;
  facts.stream_count = stream.token_count;
  facts.hook_count = hook_count;
  facts.other_tokens = stream.family_count - std::min(stream.family_count, stream.token_count) + hook_family -
                       std::min(hook_family, hook_count);
  return facts;
}

/// The failure of a run whose steps all ended, in the words of its class.
std::optional<CaseFailure> finished_run_failure(const RaceFacts& facts, const StreamSnapshot& stream,
                                                const HookCheckOutcome& hook,
                                                std::source_location where = std::source_location::current()) {
  // A pass has no words: its outputs are not quoted for nothing.
  if (class_row(message_class(facts)).message.text.empty()) return std::nullopt;
  MessageDetails details;
  details.reader_failure = stream.reader_failure.empty() ? "unknown error" : stream.reader_failure;
  details.outputs = quoted_outputs(stream, hook);
  std::optional<ClassFailure> words = class_failure(facts, details);
  if (!words) return std::nullopt;
  return CaseFailure{std::move(words->message), std::move(words->compared),
                     words->shows_position ? position_of(where) : SourcePosition{}};
}

void take_failure(RaceResult& result, const CaseFailure& failure) {
  result.message = failure.message;
  result.compared = failure.compared;
  result.where = failure.where;
}

/// One race, steered where `steering` is given.
RaceResult run_race(const RaceSettings& settings, RaceSteering* steering, Interruption interruption) {
  Stopwatch clock;
  RaceResult result;
  result.run = settings.run;
  result.phase = settings.phase;
  result.round = settings.round;
  result.hook_delay = settings.hook_delay;
  result.perturbation = settings.perturbation;
  auto log = std::make_shared<StreamLog>();
  count_family(*log, kTokenFamily);
  RaceRecord record;
  std::optional<CaseFailure> failure;
  bool interrupted = false;
  bool finished = false;
  Sandbox sandbox;  // removed last, after the verdict
  // Where ptrace's helpers write: outside the home, so the tool never sees it.
  Sandbox ptrace_folder;
  ToolProgram tool(settings.tool);
  std::optional<Clock::time_point> listener_ended;
  // Stopped once every process of the run has ended, before the sandbox goes.
  std::optional<FileTraceRecording> recording;
  std::string recording_failure;
  try {
    const bool by_fanotify = settings.file_recorder == FileRecorder::fanotify;
    sandbox = setup_sandbox(settings.tool, by_fanotify);
    if (settings.file_recorder == FileRecorder::ptrace) {
      try {
        ptrace_folder = make_sandbox();
        const std::filesystem::path log_path = ptrace_folder.path() / "ptrace.log";
        touch_regular_file(log_path);
        tool.ptrace = PtraceLog{sandbox.path(), log_path};
      } catch (const std::system_error& error) {
        recording_failure = fmt::format("the trace's log could not be made: {}", error.code().message());
      }
    }
    if (by_fanotify) {
      try {
        recording.emplace(sandbox.path(), kTraceEventBound, program_interruption());
      } catch (const std::system_error& error) {
        // The race goes on without its trace; the trace says why.
        recording_failure = fmt::format("the recorder could not start: {}", error.code().message());
      }
    }
    RaceResources resources(sandbox, listener_ended);
    run_steps(settings, tool, interruption, resources, log, clock, record, steering);
    finished = true;
  } catch (const CaseFailure& stopped) {
    failure = stopped;
  } catch (const RunInterrupted&) {
    interrupted = true;
  } catch (const std::exception& error) {
    failure = CaseFailure{fmt::format("unexpected error: {}", error.what()), std::nullopt, {}};
  }

  // Every process of the run has ended by now, and the reader is joined.
  if (recording) {
    result.trace = fanotify_trace(recording->stop(), record.started);
  } else if (tool.ptrace) {
    result.trace =
        recorded_trace(read_ptrace_log(tool.ptrace->log, kTraceEventBound), record.started, FileRecorder::ptrace);
  } else if (!recording_failure.empty()) {
    result.trace.recorder = std::string(file_recorder_name(settings.file_recorder));
    result.trace.state = TraceState::incomplete;
    result.trace.incomplete_reason = recording_failure;
  }
  if (listener_ended) record.timeline.listener_exited = clock.at(*listener_ended);
  StreamSnapshot stream = snapshot(*log);
  if (stream.token_first_seen) record.timeline.token_first_seen = clock.at(*stream.token_first_seen);
  result.agent = record.agent;
  result.token = record.token;
  result.stream_count = stream.token_count;
  result.hook_count = count_occurrences(record.hook.out, record.token);
  result.listener_out = {stream.text, stream.text_left_out};
  result.listener_err = {stream.err, stream.err_left_out};
  result.hook_out = {record.hook.out, record.hook.out_left_out};
  result.timeline = record.timeline;
  result.info_json_written = record.info_json_written;
  result.send_exit_code = record.send_exit_code;
  result.hook_exit_code = record.hook_exit_code;

  const RaceFacts facts = race_facts(stream, record, result.hook_count, finished, interrupted);
  result.verdict = classify(facts);
  if (finished) failure = finished_run_failure(facts, stream, record.hook);
  if (failure) {
    switch (class_row(result.verdict).outcome) {
      case RunOutcome::passed:
      case RunOutcome::failed: take_failure(result, *failure); break;
      case RunOutcome::not_counted: break;  // Cut short: what stopped it is the signal, not a failure.
    }
  }
  if (!result.message.empty() && !stream.err.empty()) result.message += "\nlistener stderr: " + quoted_form(stream.err);
  if (settings.keep_tool_state && is_failure(result.verdict))
    keep_tool_state(sandbox.path(), *settings.keep_tool_state);
  result.seconds = std::chrono::duration<double>(Clock::now() - clock.start).count();
  return result;
}

}  // namespace

RaceResult race_once(const RaceSettings& settings, Interruption interruption) {
  return run_race(settings, nullptr, interruption);
}

RaceResult steered_race_once(const RaceSettings& settings, RaceSteering& steering, Interruption interruption) {
  return run_race(settings, &steering, interruption);
}

bool delivered_exactly_once(const RaceResult& result) {
  // Another run's token fails a stress, not the promise to this run.
  const ClassRow& row = class_row(result.verdict);
  if (row.violation) return result.stream_count + result.hook_count == 1;
  switch (row.outcome) {
    case RunOutcome::passed: return true;
    case RunOutcome::failed:
    case RunOutcome::not_counted: return false;
  }
  return false;
}
