/*
 * Forces one given order of file calls on the competing processes of a race and reports how far
 * that order came true. interleaved_race hands a Supervisor to steered_race_once as its steering;
 * children are started through it, and its before and after methods gate the stages of the race.
 * The Supervisor's own thread receives the children's held calls, lets go those that do not matter
 * and keeps steps and pulse sleeps until their turn. One mutex guards the state both threads
 * share, and a stuck order fires the interruption the race runs under.
 */
#include "race/interleaved_race.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/held_file_calls.h"
#include "platform/process.h"
#include "race/failure.h"
#include "race/race_steering.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

/// The supervisor's longest look away from its descriptors: only a run
/// started since its last look waits for it that long.
constexpr auto kLookInterval = 5ms;
/// How long an order may wait without a single call from either path
/// before the run ends as not realised.
constexpr auto kStepBound = 5s;
/// How long the listener may take to come to its pulse sleep when it is to park.
constexpr auto kParkBound = 5s;
/// How long the order may go on after the hook check has exited.
constexpr auto kOrderBound = 20s;
/// Pulses a listener may sleep through on its turn without making its step.
constexpr int kPulsesWithoutStep = 3;
/// How often the race's thread looks at what the supervisor has reached.
constexpr auto kReachedPoll = 2ms;

// The values index Supervisor::paths_, and the loop casts an index back to a Role, so count must
// stay last: it is the array's size.
enum class Role : std::size_t { listener, hook_check, send, stop, count };

Role role_of(InterleavePath path) {
  switch (path) {
    case InterleavePath::listener: return Role::listener;
    case InterleavePath::hook_check: return Role::hook_check;
    case InterleavePath::send: return Role::send;
  }
  return Role::listener;
}

std::size_t index_of(InterleaveStep step) { return static_cast<std::size_t>(step); }

enum class StepState { pending, made, not_made };

/// A call the supervisor holds: a step of the order, or a pulse sleep.
struct Holding {
  HeldCall call;
  bool sleep = false;
  std::size_t step = 0;
};

/// One delivery path's (or the send's) calls and where it is in the order.
struct PathCalls {
  // The loop polls this descriptor through a pointer without holding the lock, so it must stay in
  // place while the path is attached.
  Fd calls;
  bool attached = false;
  bool gone = false;
  // The child's pid, which on Linux is also the thread id of its main thread, so it can be
  // compared with a call's thread.
  ProcessId main = -1;
  /// The threads that make the path's calls on files under the home. A
  /// sleep of any other (a runtime's monitor, a timer) is not its pulse.
  std::set<ProcessId> workers;
  std::vector<Holding> held;
  std::array<StepState, 3> steps{StepState::pending, StepState::pending, StepState::pending};
  std::array<std::string, 3> why_not{};
  int idle_pulses = 0;
  std::string last_held;
};

std::string_view kind_word(HeldCallKind kind) {
  switch (kind) {
    case HeldCallKind::reads_directory: return "getdents";
    case HeldCallKind::looks_up: return "stat";
    case HeldCallKind::opens: return "open";
    case HeldCallKind::renames: return "rename";
    case HeldCallKind::removes: return "unlink";
    case HeldCallKind::sleeps: return "sleep";
    case HeldCallKind::exits: return "exit";
  }
  return "call";
}

// The race's thread enters through the public methods, the class's own thread through loop. The
// private helpers, apart from wait_until and loop, rely on their caller holding the mutex, which
// is not recursive and so must not be locked again inside them.
class Supervisor final : public RaceSteering {
 public:
  Supervisor(InterleaveOrder order, Interruption outer)
      : order_(std::move(order)), send_held_(holds_send(order_)), outer_(outer) {
    thread_ = std::thread([this] { loop(); });
  }
  ~Supervisor() override { finish(); }

  /// Fires at the program's interruption and when the order sticks.
  Interruption interruption() const { return switch_.interruption(); }

  // Called by interleaved_race and again by the destructor, so a second call must do no harm: the
  // thread is no longer joinable and nothing is held. The join comes before the lock because the
  // loop needs the mutex to finish its pass.
  void finish() {
    quit_ = true;
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    release_all();
  }

  // The loop sees a path only once attached is set, and the descriptor and pid are stored under
  // the same lock, so it cannot poll a half-filled path. Children of other roles are spawned with
  // their calls unheld.
  Child start(const Command& command, ProcessSet& set, TraceRole role) override {
    std::optional<Role> held_role;
    if (role == TraceRole::listener) held_role = Role::listener;
    if (role == TraceRole::hook_check) held_role = Role::hook_check;
    if (role == TraceRole::send) held_role = Role::send;
    if (role == TraceRole::stop) held_role = Role::stop;
    if (!held_role) return spawn(command, set);
    HeldChild held = spawn_with_held_file_calls(command, set);
    std::lock_guard lock(mutex_);
    PathCalls& path = path_of(*held_role);
    path.calls = std::move(held.calls);
    path.main = held.child.pid;
    path.attached = true;
    for (const auto& [name, value] : command.env)
      if (name == "HOME") home_ = value;
    return std::move(held.child);
  }

  // The request affects only sleeps that arrive after it, so the listener runs on until its next
  // pulse. A listener that ends also stops the wait, and the failure then names that instead of
  // the time limit.
  void before_send(Interruption interruption) override {
    {
      std::lock_guard lock(mutex_);
      park_requested_ = true;
    }
    wait_until([this] { return parked() || path_of(Role::listener).gone; }, kParkBound, interruption,
               "the listener did not come to its pulse sleep within 5 s, so the send could not run while it was "
               "parked");
    std::lock_guard lock(mutex_);
    if (path_of(Role::listener).gone) fail("the listener ended before the send");
  }

  void before_hook_check(Interruption) override {
    std::lock_guard lock(mutex_);
    if (send_held_ && path_of(Role::send).steps[index_of(InterleaveStep::rename)] != StepState::made)
      fail(
          "the send renamed no file to where the listener looks for messages: its rename, the step the order "
          "holds, was never made");
    if (message_files_.empty())
      fail("the send created or renamed no file under the home: there is no message whose calls could be held");
    // With the send held this is already true, set by handle at the rename. Otherwise the order
    // starts here, and the parked listener stays held until advance gives it a turn.
    ordered_ = true;
    park_requested_ = false;
    // Time spent on the send must not count towards the 5 s of silence that check_stuck allows.
    last_activity_ = Clock::now();
    advance();
  }

  // check_stuck measures only silence, so paths that keep making calls without ending the order
  // are stopped by this longer limit of 20 s. A stuck order ends the wait too, and its text
  // becomes the failure.
  void after_hook_check(Interruption interruption) override {
    wait_until([this] { return done_ || !stuck_.empty(); }, kOrderBound, interruption,
               fmt::format("order {} did not end within {} s of the hook check's exit", order_text(order_),
                           kOrderBound.count()));
    std::lock_guard lock(mutex_);
    if (!stuck_.empty()) fail(stuck_);
  }

  // Leaving the ordered phase lets steps pass freely while the listener's sleep is still held. A
  // listener already parked satisfies the wait at once, and one that has ended is accepted here,
  // unlike in before_send.
  void before_stop(Interruption interruption) override {
    {
      std::lock_guard lock(mutex_);
      ordered_ = false;
      park_requested_ = true;
    }
    wait_until([this] { return parked() || path_of(Role::listener).gone; }, kParkBound, interruption,
               "the listener did not come back to its pulse sleep within 5 s, so its stop could not be sent while "
               "it was parked");
  }

  void after_stop() override {
    std::lock_guard lock(mutex_);
    let_listener_go();
    release_all();
  }

  std::vector<HappenedStep> happened() const {
    std::lock_guard lock(mutex_);
    std::vector<HappenedStep> steps = happened_;
    // happened_ gains one entry each time cursor_ moves, so its size is the index of the first
    // unsettled step: with 6 steps and 4 entries, steps 4 and 5 are added as not made.
    for (std::size_t i = steps.size(); i < order_.size(); ++i)
      steps.push_back({order_[i], false, "the run ended first"});
    return steps;
  }
  std::vector<std::string> free_calls() const {
    std::lock_guard lock(mutex_);
    return free_calls_;
  }
  std::string stuck() const {
    std::lock_guard lock(mutex_);
    return stuck_;
  }
  bool done() const {
    std::lock_guard lock(mutex_);
    return done_;
  }

 private:
  PathCalls& path_of(Role role) { return paths_[static_cast<std::size_t>(role)]; }

  std::string relative(const std::string& path) const {
    if (!home_.empty() && path.starts_with(home_ + "/")) return path.substr(home_.size() + 1);
    return path;
  }

  std::string call_text(const HeldCall& call) const {
    std::string text = fmt::format("{} {}", kind_word(call.kind), relative(call.path));
    if (call.kind == HeldCallKind::renames) text += " -> " + relative(call.to_path);
    return text;
  }

  bool is_message(const std::string& path) const { return message_files_.contains(path); }

  bool is_message_directory(const std::string& path) const {
    return std::any_of(message_files_.begin(), message_files_.end(), [&](const std::string& file) {
      const std::size_t slash = file.rfind('/');
      return slash != std::string::npos && file.compare(0, slash, path) == 0 && slash == path.size();
    });
  }

  /// The step of the grain a call is, if it is one.
  std::optional<std::size_t> grain_step(const HeldCall& call) const {
    // A directory read and a lookup by name both count as the list step, a rename and a removal
    // both as the rename step. The match needs message_files_, so calls made before the message is
    // known are no steps.
    switch (call.kind) {
      case HeldCallKind::reads_directory:
        if (is_message_directory(call.path)) return index_of(InterleaveStep::list);
        break;
      case HeldCallKind::looks_up:
        if (is_message(call.path)) return index_of(InterleaveStep::list);
        break;
      case HeldCallKind::opens:
        if (is_message(call.path)) return index_of(InterleaveStep::open);
        break;
      case HeldCallKind::renames:
      case HeldCallKind::removes:
        if (is_message(call.path)) return index_of(InterleaveStep::rename);
        break;
      default: break;
    }
    return std::nullopt;
  }

  bool parked() {
    const PathCalls& listener = path_of(Role::listener);
    return std::any_of(listener.held.begin(), listener.held.end(), [](const Holding& h) { return h.sleep; });
  }

  // A path running between calls could still act beside the next step, so advance lets nothing go
  // until the listener and the hook check have each ended or wait in a held call.
  bool quiescent(Role role) {
    const PathCalls& path = path_of(role);
    // With the send held, the order begins before the hook check starts:
    // until it does it makes no call.
    if (send_held_ && role == Role::hook_check && !path.attached) return true;
    return path.gone || (path.attached && !path.held.empty());
  }

  static bool has_pending(const PathCalls& path) {
    return std::any_of(path.steps.begin(), path.steps.end(), [](StepState s) { return s == StepState::pending; });
  }

  static bool begun(const PathCalls& path) {
    return std::any_of(path.steps.begin(), path.steps.end(), [](StepState s) { return s == StepState::made; });
  }

  // Steps already made keep their state. The limit restricts this to lower-numbered steps: a path
  // reaching step 2 with 1 pending gives up 1 but not 2, while the default of 3 covers all.
  static void give_up_rest(PathCalls& path, const std::string& why, std::size_t below = 3) {
    for (std::size_t i = 0; i < below; ++i)
      if (path.steps[i] == StepState::pending) {
        path.steps[i] = StepState::not_made;
        path.why_not[i] = why;
      }
  }

  void release(PathCalls& path, const HeldCall& call) { release_held_call(path.calls, call.id); }

  void hold(PathCalls& path, const HeldCall& call, bool sleep, std::size_t step) {
    path.held.push_back({call, sleep, step});
    path.last_held = call_text(call);
  }

  void let_listener_go() {
    park_requested_ = false;
    PathCalls& listener = path_of(Role::listener);
    for (const Holding& holding : listener.held) release(listener, holding.call);
    listener.held.clear();
  }

  void release_all() {
    for (PathCalls& path : paths_) {
      for (const Holding& holding : path.held) {
        // One failed release must not keep the remaining calls held, and finish runs in a
        // destructor, where an escaping exception would end the program.
        try {
          release(path, holding.call);
        } catch (const std::exception&) {
          // Its process is being ended with the run.
        }
      }
      path.held.clear();
    }
  }

  /// What the send's call tells of the message: the files it creates or
  /// renames into place under the home are the message's.
  void learn_from_send(const HeldCall& call) {
    if (home_.empty()) return;
    const auto under_home = [&](const std::string& path) { return path.starts_with(home_ + "/"); };
    if (call.kind == HeldCallKind::opens && call.creates && under_home(call.path)) message_files_.insert(call.path);
    if (call.kind == HeldCallKind::renames && under_home(call.to_path)) message_files_.insert(call.to_path);
  }

  /// Where the listener looks for messages, from its own calls: the names
  /// it asks after, opens, renames or removes, and the directories it reads.
  void learn_from_listener(const HeldCall& call) {
    if (home_.empty() || !call.path.starts_with(home_ + "/")) return;
    if (call.kind == HeldCallKind::reads_directory) listener_directories_.insert(call.path);
    if (call.kind == HeldCallKind::looks_up || call.kind == HeldCallKind::opens || call.kind == HeldCallKind::renames ||
        call.kind == HeldCallKind::removes)
      listener_names_.insert(call.path);
  }

  /// Whether the send's rename puts its file where the listener has looked.
  bool renames_where_listener_looks(const HeldCall& call) const {
    if (call.kind != HeldCallKind::renames || home_.empty() || !call.to_path.starts_with(home_ + "/")) return false;
    const std::size_t slash = call.to_path.rfind('/');
    // Either the exact name or its directory is enough: after the listener has read /h/in, a
    // rename to /h/in/m1 matches even if it never asked for m1.
    return listener_names_.contains(call.to_path) || listener_directories_.contains(call.to_path.substr(0, slash));
  }

  // Answers one received call by letting it go or keeping it in held; each branch must do one of
  // the two, or the calling thread would stay blocked with nobody to release it.
  void handle(Role role, const HeldCall& call) {
    PathCalls& path = path_of(role);
    last_activity_ = Clock::now();
    if (!home_.empty() && call.path.starts_with(home_ + "/")) path.workers.insert(call.thread);
    if (call.kind == HeldCallKind::sleeps && call.thread != path.main && !path.workers.contains(call.thread))
      return release(path, call);
    if (role == Role::listener) learn_from_listener(call);
    if (role == Role::stop) {
      // Once the stop waits or ends it has said what it had to: the
      // listener goes on to hear it.
      if (call.kind == HeldCallKind::sleeps || call.kind == HeldCallKind::exits) let_listener_go();
      release(path, call);
      return;
    }
    if (call.kind == HeldCallKind::exits && call.thread == path.main) {
      path.gone = true;
      give_up_rest(path, fmt::format("{} exited before it", role == Role::listener ? "the listener" : "it"));
      release(path, call);
      return;
    }
    if (role == Role::send && send_held_) {
      // Its rename of a file to where the listener has looked is its step,
      // and its target is the message: the order begins once it waits there.
      const std::size_t rename = index_of(InterleaveStep::rename);
      if (path.steps[rename] == StepState::pending && renames_where_listener_looks(call)) {
        message_files_.insert(call.to_path);
        hold(path, call, false, rename);
        ordered_ = true;
        park_requested_ = false;
        return;
      }
      release(path, call);
      return;
    }
    if (role == Role::send) {
      learn_from_send(call);
      release(path, call);
      return;
    }
    const std::optional<std::size_t> step = grain_step(call);
    // The message lives on under its new name, so later calls on that name must still count as
    // steps.
    if (step && call.kind == HeldCallKind::renames && !call.to_path.empty()) message_files_.insert(call.to_path);
    if (!ordered_) {
      if (role == Role::listener && call.kind == HeldCallKind::sleeps && park_requested_)
        return hold(path, call, true, 0);
      if (step && begun(path)) free_calls_.push_back(fmt::format("{}: {}", letter(role), call_text(call)));
      return release(path, call);
    }
    if (call.kind == HeldCallKind::sleeps) {
      // A sleep after a first step ends the path's pass: one that made its list and then slept has
      // its open and rename settled as not made.
      if (begun(path)) give_up_rest(path, "went to its pulse sleep before it");
      // Parked until its turn, or until the order is over: what it does on
      // its next pulse must not run beside the other path's step.
      return hold(path, call, true, 0);
    }
    if (!step) return release(path, call);
    if (path.steps[*step] == StepState::pending) {
      // Without this the order could wait for a step the path has already passed: arriving at step
      // 2 with 1 pending settles 1 as not made.
      give_up_rest(path, fmt::format("made its {} first", step_name(kPathSteps[*step])), *step);
      return hold(path, call, false, *step);
    }
    free_calls_.push_back(fmt::format("{}: {}", letter(role), call_text(call)));
    release(path, call);
  }

  static std::string_view letter(Role role) { return role == Role::listener ? "L" : "H"; }

  // Walks the order from cursor_ and lets at most one step go per call. Steps already given up are
  // recorded without waiting; otherwise it returns, and the loop calls it again after the next
  // received call or look.
  void advance() {
    if (!ordered_ || !stuck_.empty()) return;
    while (cursor_ < order_.size()) {
      const OrderStep next = order_[cursor_];
      PathCalls& path = path_of(role_of(next.path));
      const std::size_t step = index_of(next.step);
      if (path.steps[step] == StepState::not_made) {
        happened_.push_back({next, false, path.why_not[step]});
        ++cursor_;
        continue;
      }
      if (!quiescent(Role::listener) || !quiescent(Role::hook_check)) return;
      auto held = std::find_if(path.held.begin(), path.held.end(),
                               [&](const Holding& h) { return !h.sleep && h.step == step; });
      if (held != path.held.end()) {
        happened_.push_back({next, true, call_text(held->call)});
        path.steps[step] = StepState::made;
        path.idle_pulses = 0;
        const HeldCall call = held->call;
        path.held.erase(held);
        ++cursor_;
        release(path, call);
        return;  // the next step waits until both paths wait again
      }
      if (path.gone) {
        give_up_rest(path, "it had ended");
        continue;
      }
      auto sleeping = std::find_if(path.held.begin(), path.held.end(), [](const Holding& h) { return h.sleep; });
      // Nothing can be let go for this step yet: the path waits in another step's call, or it is
      // the hook check, not yet started in an order that holds the send.
      if (sleeping == path.held.end()) return;
      const HeldCall call = sleeping->call;
      path.held.erase(sleeping);
      // The first three sleeps on the path's turn are let go and the order waits on. The fourth
      // raises idle_pulses to 4, above 3, so the remaining steps are given up; that sleep is
      // released as well, and the loop goes round to record the step.
      if (++path.idle_pulses > kPulsesWithoutStep)
        give_up_rest(path, fmt::format("slept {} pulses on its turn without coming to it", kPulsesWithoutStep));
      release(path, call);
      if (path.steps[step] == StepState::pending) return;
    }
    if (!done_) {
      done_ = true;
      release_all();
    }
  }

  std::string state_of(Role role) {
    const PathCalls& path = path_of(role);
    const std::string who(role == Role::listener ? "the listener" : "the hook check");
    if (!path.attached) return who + " had not started";
    if (path.gone) return who + " had ended";
    for (const Holding& holding : path.held)
      return fmt::format("{} waited in its held {}", who, holding.sleep ? "pulse sleep" : call_text(holding.call));
    if (path.last_held.empty()) return who + " was running and had reached none of its held calls";
    return fmt::format("{} was running, not in a held call (its last: {})", who, path.last_held);
  }

  // The 5 s start again with each call handled, so this catches a standstill, not slow progress.
  // The text counts steps from 1: cursor_ 2 reads as step 3. Held calls are let go before the
  // switch fires, so no child stays blocked while the race winds down.
  void check_stuck() {
    if (!ordered_ || done_ || !stuck_.empty() || Clock::now() - last_activity_ < kStepBound) return;
    stuck_ = fmt::format(
        "order {} could not be realised: it stuck at step {} ({}) with no call from either path for {} s: {}; {}",
        order_text(order_), cursor_ + 1, cursor_ < order_.size() ? step_text(order_[cursor_]) : "end",
        std::chrono::duration_cast<std::chrono::seconds>(kStepBound).count(), state_of(Role::listener),
        state_of(Role::hook_check));
    ordered_ = false;
    release_all();
    switch_.fire();
  }

  void loop() {
    while (!quit_) {
      std::vector<const Fd*> descriptors;
      std::vector<Role> roles;
      {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < paths_.size(); ++i)
          if (paths_[i].attached && !paths_[i].gone) {
            descriptors.push_back(&paths_[i].calls);
            roles.push_back(static_cast<Role>(i));
          }
      }
      try {
        const HeldCallsReady ready = wait_for_held_calls(descriptors, kLookInterval, outer_);
        if (ready.interrupted) {
          switch_.fire();
          outer_ = Interruption();  // fired for good; a poll on it would return at once from now on
        }
        // Readable descriptors are served before hang-ups, so a child's last calls are handled
        // before its path is marked as gone.
        for (std::size_t i : ready.readable) {
          std::optional<HeldCall> call = receive_held_call(*descriptors[i]);
          std::lock_guard lock(mutex_);
          if (call) handle(roles[i], *call);
          advance();
        }
        std::lock_guard lock(mutex_);
        for (std::size_t i : ready.hung_up) {
          PathCalls& path = path_of(roles[i]);
          path.gone = true;
          give_up_rest(path, "it had ended");
        }
        advance();
        check_stuck();
      } catch (const std::exception& error) {
        // An exception leaving a thread's function would end the program. Here it becomes the
        // stuck text unless an earlier reason stands, the held calls are let go and the race is
        // interrupted.
        std::lock_guard lock(mutex_);
        if (stuck_.empty())
          stuck_ = fmt::format("the supervisor of order {} failed: {}", order_text(order_), error.what());
        ordered_ = false;
        release_all();
        switch_.fire();
        return;
      }
    }
  }

  /// Waits, bounded and interruptibly, until `reached` holds (under the lock).
  void wait_until(const std::function<bool()>& reached, Clock::duration bound, Interruption interruption,
                  const std::string& otherwise) {
    const auto deadline = Clock::now() + bound;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (reached()) return;
        if (!stuck_.empty()) fail(stuck_);
      }
      if (Clock::now() > deadline) fail(otherwise);
      // When a stuck order fires the switch, the wait may end here instead of with the stuck text;
      // interleaved_race then puts that text into the result.
      if (!pause_for(kReachedPoll, interruption)) throw RunInterrupted{};
    }
  }

  const InterleaveOrder order_;
  const bool send_held_;
  Interruption outer_;
  InterruptionSwitch switch_;
  mutable std::mutex mutex_;
  std::array<PathCalls, static_cast<std::size_t>(Role::count)> paths_;
  std::string home_;
  std::set<std::string> message_files_;
  std::set<std::string> listener_names_;
  std::set<std::string> listener_directories_;
  bool ordered_ = false;
  bool park_requested_ = false;
  bool done_ = false;
  std::size_t cursor_ = 0;
  Clock::time_point last_activity_ = Clock::now();
  std::vector<HappenedStep> happened_;
  std::vector<std::string> free_calls_;
  std::string stuck_;
  std::atomic<bool> quit_{false};
  std::thread thread_;  // last: started once everything it reads exists
};

}  // namespace

InterleavedRun interleaved_race(const RaceSettings& settings, const InterleaveOrder& order, Interruption interruption) {
  RaceSettings steered = settings;
  steered.hook_delay = std::chrono::microseconds(0);
  Supervisor supervisor(order, interruption);
  InterleavedRun run;
  run.order = order;
  run.result = steered_race_once(steered, supervisor, supervisor.interruption());
  supervisor.finish();
  run.steps = supervisor.happened();
  run.free_calls = supervisor.free_calls();
  const std::string stuck = supervisor.stuck();
  // Realised means the order was walked to its end; single steps may still be reported as not
  // made.
  run.realised = stuck.empty() && supervisor.done();
  // A stuck order and a signal reach the race through the same interruption. After a signal the
  // result is left as it is; without one, the stuck text makes it an error.
  if (!stuck.empty() && interruption_signal() == 0) {
    run.result.verdict = RaceClass::error;
    run.result.message = stuck;
  }
  return run;
}
