// The architecture a seccomp filter of this build checks each call against.
#pragma once

#include <cstdint>

#include <linux/audit.h>

// A filter compares call numbers, which differ by architecture, and reads
// the calls' registers by name: both are written for these two.
#if defined(__x86_64__)
inline constexpr std::uint32_t kSeccompNativeArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
inline constexpr std::uint32_t kSeccompNativeArch = AUDIT_ARCH_AARCH64;
#else
#error "the seccomp filters know the system call numbers of x86-64 and AArch64 only"
#endif
