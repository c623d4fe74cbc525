/*
 * Builds a straight run of BPF instructions: the architecture is checked first, then the call
 * number is loaded and compared with each listed number in turn. Falling through every comparison
 * reaches the allow; a match jumps to the action behind it.
 */
#include "platform/linux/seccomp_filter.h"

#include <linux/seccomp.h>

#include <cstddef>
#include <limits>
#include <stdexcept>

#include "platform/linux/seccomp_arch.h"

std::vector<sock_filter> seccomp_filter_for(std::span<const std::uint32_t> calls, std::uint32_t action) {
  // A match jumps over the comparisons after it and the allow: a jump's
  // offset is one byte.
  if (calls.size() > std::numeric_limits<std::uint8_t>::max())
    throw std::length_error("a seccomp filter's list of calls is longer than its jumps reach");
  std::vector<sock_filter> program;
  program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kSeccompNativeArch, 1, 0));
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  // With three calls the offsets are 3, 2 and 1: the first skips two comparisons and the allow,
  // the last only the allow.
  for (std::size_t i = 0; i < calls.size(); ++i)
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, calls[i], static_cast<std::uint8_t>(calls.size() - i), 0));
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  program.push_back(BPF_STMT(BPF_RET | BPF_K, action));
  return program;
}
