// How the program opens files on Windows: never locking others out, so that
// a file can still be renamed or removed while the program holds it, as on
// POSIX.
#pragma once

#include <windows.h>

inline constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
