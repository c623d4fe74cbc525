/*
 * Turns the values of a recorded file trace into the words that reports print. Operations and
 * error numbers are looked up by scanning two constant tables, recorders and roles by a switch. No
 * state is kept, so calls may come in any order. Single names are views of string literals, valid
 * for the whole program; composed texts are new strings.
 */
#include "model/file_trace.h"

#include <array>
#include <utility>

namespace {

// The order here is the order of names in a joined text.
constexpr std::array kOperationNames{
    std::pair{FileOperation::open, std::string_view{"OPEN"}},
    std::pair{FileOperation::access, std::string_view{"ACCESS"}},
    std::pair{FileOperation::modify, std::string_view{"MODIFY"}},
    std::pair{FileOperation::close, std::string_view{"CLOSE"}},
    std::pair{FileOperation::create, std::string_view{"CREATE"}},
    std::pair{FileOperation::remove, std::string_view{"DELETE"}},
    std::pair{FileOperation::rename, std::string_view{"RENAME"}},
};

/// The errors a file call of the tool may end in, by Linux's numbers.
constexpr std::array kErrorNames{
    std::pair{1, std::string_view{"EPERM"}},      std::pair{2, std::string_view{"ENOENT"}},
    std::pair{5, std::string_view{"EIO"}},        std::pair{9, std::string_view{"EBADF"}},
    std::pair{13, std::string_view{"EACCES"}},    std::pair{16, std::string_view{"EBUSY"}},
    std::pair{17, std::string_view{"EEXIST"}},    std::pair{18, std::string_view{"EXDEV"}},
    std::pair{20, std::string_view{"ENOTDIR"}},   std::pair{21, std::string_view{"EISDIR"}},
    std::pair{22, std::string_view{"EINVAL"}},    std::pair{23, std::string_view{"ENFILE"}},
    std::pair{24, std::string_view{"EMFILE"}},    std::pair{28, std::string_view{"ENOSPC"}},
    std::pair{30, std::string_view{"EROFS"}},     std::pair{36, std::string_view{"ENAMETOOLONG"}},
    std::pair{39, std::string_view{"ENOTEMPTY"}}, std::pair{40, std::string_view{"ELOOP"}},
    std::pair{122, std::string_view{"EDQUOT"}},
};

}  // namespace

// A negative result is a negated error number: -2 gives "= -1 ENOENT", while -71, not in the
// table, gives "= -1 errno 71".
std::string call_result_text(std::int32_t result) {
  if (result >= 0) return "= " + std::to_string(result);
  for (const auto& [number, name] : kErrorNames)
    if (number == -result) return "= -1 " + std::string(name);
  return "= -1 errno " + std::to_string(-result);
}

std::string_view file_recorder_name(FileRecorder recorder) {
  switch (recorder) {
    case FileRecorder::off: return "off";
    case FileRecorder::fanotify: return "fanotify";
    case FileRecorder::ptrace: return "ptrace";
  }
  // Reached only by a value that is none of the enumerators.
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
    // Tests one bit per name: 11 is 1 + 2 + 8 and gives "OPEN|ACCESS|CLOSE". Bits without a table
    // entry are dropped silently, and 0 gives an empty text.
    if ((operations & static_cast<std::uint16_t>(each)) == 0) continue;
    if (!text.empty()) text += '|';
    text += name;
  }
  return text;
}
