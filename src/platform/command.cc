// What process.h promises that needs no system: the commands' settings,
// the handles' moves and what a run collects.
#include "platform/process.h"

#include <utility>

// Searches in order and overwrites the first entry whose name matches exactly, so setting A=1 and
// then A=2 leaves one entry, A=2, in its old place. A new name goes to the end.
void set_env(Command& command, std::string_view name, std::string_view value) {
  for (auto& [existing, old_value] : command.env) {
    if (existing == name) {
      old_value = value;
      return;
    }
  }
  command.env.emplace_back(name, value);
}

// The pid and wait status are exchanged, since moving such plain values would leave them in
// `other`, whose destructor would then hand end_child the same process.
Child::Child(Child&& other) noexcept
    : pid(std::exchange(other.pid, static_cast<ProcessId>(-1))),
      exit_notice(std::move(other.exit_notice)),
      in(std::move(other.in)),
      out(std::move(other.out)),
      err(std::move(other.err)),
      job(std::move(other.job)),
      wait_status(std::exchange(other.wait_status, std::nullopt)),
      usage(other.usage) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // Must come before the members are overwritten: after that, nothing here would still hold the
    // old child's pid.
    end_child(*this);
    pid = std::exchange(other.pid, static_cast<ProcessId>(-1));
    exit_notice = std::move(other.exit_notice);
    in = std::move(other.in);
    out = std::move(other.out);
    err = std::move(other.err);
    job = std::move(other.job);
    wait_status = std::exchange(other.wait_status, std::nullopt);
    usage = other.usage;
  }
  return *this;
}

Child::~Child() { end_child(*this); }

// Exchanging with empty values leaves `other` naming no cgroup or marker when its destructor calls
// end_process_set.
ProcessSet::ProcessSet(ProcessSet&& other) noexcept
    : cgroup(std::exchange(other.cgroup, {})),
      cgroup_dir(std::move(other.cgroup_dir)),
      marker(std::exchange(other.marker, {})),
      interruption(other.interruption),
      job(std::move(other.job)) {}

ProcessSet& ProcessSet::operator=(ProcessSet&& other) noexcept {
  if (this != &other) {
    // The old set is ended while its own cgroup and marker still name it.
    end_process_set(*this);
    cgroup = std::exchange(other.cgroup, {});
    cgroup_dir = std::move(other.cgroup_dir);
    marker = std::exchange(other.marker, {});
    interruption = other.interruption;
    job = std::move(other.job);
  }
  return *this;
}

ProcessSet::~ProcessSet() { end_process_set(*this); }

// Both callbacks append to the local `run` by reference, so output gathers chunk by chunk while
// run_child works.
CapturedRun capture_child(Child& child, std::string_view input, const RunLimits& limits) {
  CapturedRun run;
  run.end = run_child(
      child, input, [&](std::string_view bytes) { run.out.append(bytes); },
      [&](std::string_view bytes) { run.err.append(bytes); }, limits);
  return run;
}
