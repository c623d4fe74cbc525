// The seccomp filters' one shape: a list of calls that get an action, every
// other call let run.
#pragma once

#include <linux/filter.h>

#include <cstdint>
#include <span>
#include <vector>

/// The filter's instructions: a call numbered in `calls`, made with this
/// system's own numbers (seccomp_arch.h), gets `action` (SECCOMP_RET_TRACE,
/// SECCOMP_RET_USER_NOTIF, ...); every other call, another architecture's
/// among them, is allowed. Throws std::length_error for a list longer than
/// a filter's jumps reach (255 calls).
std::vector<sock_filter> seccomp_filter_for(std::span<const std::uint32_t> calls, std::uint32_t action);
