// Whether a Windows test runs under Wine, for the few things Wine lacks: a
// test that meets one says so and skips, rather than pass without a check.
#pragma once

#include <windows.h>

/// Wine says who it is through an export of its own.
inline bool running_under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}
