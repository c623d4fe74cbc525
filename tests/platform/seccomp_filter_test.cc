// The seccomp filters' one builder: each listed call gets the action,
// wherever it stands in the list, and every other call runs.
#include "platform/linux/seccomp_filter.h"

#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace {

/// What the listed calls get: they fail with this errno, and run nothing.
constexpr int kRefusal = EDOM;

/// A call number no system has, to fill a list.
constexpr std::uint32_t kNoSuchCall = 0x3fff0000;

/// In a child under the filter for `listed`: the bits of `probed` whose call
/// failed with kRefusal. The child's exit status carries them, so at most
/// seven calls.
int refused_under(const std::vector<std::uint32_t>& listed, const std::vector<long>& probed) {
  const std::vector<sock_filter> program = seccomp_filter_for(listed, SECCOMP_RET_ERRNO | kRefusal);
  const pid_t pid = ::fork();
  if (pid == -1) {
    ADD_FAILURE() << "fork failed: errno " << errno;
    return -1;
  }
  if (pid == 0) {
    sock_fprog fprog{static_cast<unsigned short>(program.size()), const_cast<sock_filter*>(program.data())};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &fprog) != 0)
      ::_exit(255);
    int refused = 0;
    for (std::size_t i = 0; i < probed.size(); ++i)
      if (::syscall(probed[i]) == -1 && errno == kRefusal) refused |= 1 << i;
    ::_exit(refused);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) == -1 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status)) << status;
  return WEXITSTATUS(status);
}

TEST(SeccompFilter, EachListedCallGetsTheActionAndTheOthersRun) {
  // The first, a middle and the last of the list, and one not in it.
  const int refused =
      refused_under({SYS_getppid, SYS_getuid, SYS_getgid}, {SYS_getppid, SYS_getuid, SYS_getgid, SYS_getpid});
  ASSERT_NE(refused, 255) << "the filter could not be installed";
  EXPECT_EQ(refused, 0b0111);
}

TEST(SeccompFilter, AnEmptyListLetsEveryCallRun) { EXPECT_EQ(refused_under({}, {SYS_getppid, SYS_getpid}), 0); }

TEST(SeccompFilter, TheLongestListReachesTheActionFromItsFirstCall) {
  // The first call's jump is the longest, 255 instructions.
  std::vector<std::uint32_t> listed(255, kNoSuchCall);
  listed.front() = SYS_getppid;
  listed.back() = SYS_getuid;
  EXPECT_EQ(refused_under(listed, {SYS_getppid, SYS_getuid, SYS_getpid}), 0b011);
}

TEST(SeccompFilter, AListLongerThanItsJumpsReachIsRefused) {
  const std::vector<std::uint32_t> listed(256, kNoSuchCall);
  EXPECT_THROW(seccomp_filter_for(listed, SECCOMP_RET_TRACE), std::length_error);
}

}  // namespace
