#include "platform/resources.h"

#include <windows.h>
#include <psapi.h>

#include <bit>
#include <string>

#include "platform/windows/wide_text.h"

unsigned usable_cores() {
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  // A mask covers one processor group; a process nobody restricted may
  // run on every group's processors.
  if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) && process_mask != 0 &&
      process_mask != system_mask)
    return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process_mask)));
  const DWORD active = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  return active > 0 ? static_cast<unsigned>(active) : 1;
}

std::optional<OpenFileShortfall> raise_open_file_limit(std::uint64_t /*needed*/) {
  // Windows caps a process's handles only by its memory: there is no limit
  // to raise. The C runtime's own cap on open FILE streams (_setmaxstdio)
  // does not matter either: the program reaches its children's pipes and
  // its files through handles, never through FILE*, and the tools inherit
  // no such limit.
  return std::nullopt;
}

void keep_thread_reservations_small(std::size_t /*stack_bytes*/, int /*heap_arenas*/) {
  // Nothing to keep small: Windows has no cap on reserved address space
  // like `ulimit -v` (a job object's memory limit counts committed memory,
  // and a thread's stack is reserved, its pages committed only as used),
  // and its heap is one per process, not an arena per thread.
}

void name_this_thread(std::string_view name) {
  // SetThreadDescription came with Windows 10 1607: found at run time, so
  // that older systems start the program and leave threads unnamed.
  using SetThreadDescriptionCall = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set_description = [] {
    const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    FARPROC found = kernel == nullptr ? nullptr : GetProcAddress(kernel, "SetThreadDescription");
    // Through void(*)(), the one cast between function types GCC takes
    // without a warning.
    return reinterpret_cast<SetThreadDescriptionCall>(reinterpret_cast<void (*)()>(found));
  }();
  if (set_description == nullptr) return;
  // Windows keeps longer names; cut as Linux must, so both show the same.
  const std::wstring short_name = wide_from_utf8(name.substr(0, 15));
  set_description(GetCurrentThread(), short_name.c_str());
}

std::uint64_t peak_resident_kib() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return static_cast<std::uint64_t>(counters.PeakWorkingSetSize) / 1024;
}

std::optional<std::string> host_name() {
  wchar_t name[256] = {};
  DWORD size = 256;
  if (!GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return std::nullopt;
  return utf8_from_wide(std::wstring_view(name, size));
}
