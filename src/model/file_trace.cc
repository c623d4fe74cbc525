#include "model/file_trace.h"

#include <array>
#include <utility>

namespace {

constexpr std::array kOperationNames{
    std::pair{FileOperation::open, std::string_view{"OPEN"}},
    std::pair{FileOperation::access, std::string_view{"ACCESS"}},
    std::pair{FileOperation::modify, std::string_view{"MODIFY"}},
    std::pair{FileOperation::close, std::string_view{"CLOSE"}},
    std::pair{FileOperation::create, std::string_view{"CREATE"}},
    std::pair{FileOperation::remove, std::string_view{"DELETE"}},
    std::pair{FileOperation::rename, std::string_view{"RENAME"}},
};

}  // namespace

std::string_view file_recorder_name(FileRecorder recorder) {
  switch (recorder) {
    case FileRecorder::off: return "off";
    case FileRecorder::fanotify: return "fanotify";
    case FileRecorder::ptrace: return "ptrace";
  }
  return "off";
}

std::string_view trace_role_name(TraceRole role) {
  switch (role) {
    case TraceRole::listener: return "listener";
    case TraceRole::send: return "send";
    case TraceRole::hook_check: return "hook-check";
    case TraceRole::stop: return "stop";
    case TraceRole::unknown: return "unknown";
  }
  return "unknown";
}

std::string_view file_operation_name(FileOperation operation) {
  for (const auto& [each, name] : kOperationNames)
    if (each == operation) return name;
  return "?";
}

std::string file_operations_text(std::uint16_t operations) {
  std::string text;
  for (const auto& [each, name] : kOperationNames) {
    if ((operations & static_cast<std::uint16_t>(each)) == 0) continue;
    if (!text.empty()) text += '|';
    text += name;
  }
  return text;
}
