// The number that names a process, the same type on every platform.
#pragma once

#include <cstdint>

/// A process's id: pid_t on a POSIX system (an int there), a DWORD on Windows.
#ifdef _WIN32
using ProcessId = std::uint32_t;
#else
using ProcessId = int;
#endif

/// This process's id.
ProcessId own_process_id();
