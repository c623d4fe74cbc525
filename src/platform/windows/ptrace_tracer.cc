/*
 * Reports ptrace as unsupported, and throws if asked to wrap a command for it.
 */
#include "platform/ptrace_tracer.h"

#include <stdexcept>

PtraceSupport probe_ptrace_tracing() { return {false, std::string(kPtraceNotOnThisPlatform)}; }

Command ptrace_traced_command(const Command&, const PtraceLog&) { throw std::logic_error("Windows has no ptrace"); }

std::optional<int> run_ptrace_helper_if_asked(const std::vector<std::string>&) { return std::nullopt; }

RecordedOperations read_ptrace_log(const std::filesystem::path&, std::size_t) {
  RecordedOperations recorded;
  // The failure travels in the result, not as an exception; the log's path is not opened.
  recorded.failure = "Windows has no ptrace";
  return recorded;
}
