// The low descriptor numbers a start reserves for its child's pipe ends, so
// that the child copies only the bottom of our table.

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "platform/posix/process_internals.h"
#include "platform/system_error.h"

namespace {

/// Starts that may take a small table at once; more wait for none, they copy
/// the whole table as before. A group is held only from just before the
/// clone until the exec, a fraction of a millisecond.
constexpr int kGroups = 16;
/// stdin, stdout and stderr.
constexpr int kSlotsPerGroup = 3;

struct Slots {
  std::array<int, kGroups * kSlotsPerGroup> fds{};
  int placeholder = -1;  ///< /dev/null, which an empty slot holds a copy of.
  /// Each group's limit: above its slots and what children inherit. The
  /// groups are taken lowest first, so a child mostly copies a handful.
  std::array<unsigned, kGroups> limits{};
  bool reserved = false;
  std::atomic<std::uint32_t> free{0};  ///< A bit for each free group.
  /// The descriptors above 2 that children inherit, ascending.
  std::array<int, 64> inherited{};
  int inherited_count = 0;
};
Slots g_slots;

/// The highest descriptor this process was given to pass on to its
/// children (open without close-on-exec), which must stay below the limit,
/// with each of them noted in `g_slots.inherited`; -1 when it cannot be
/// known (no /proc) or they are too many to note.
int highest_inheritable() {
  int highest = STDERR_FILENO;
  DIR* open_fds = ::opendir("/proc/self/fd");
  if (open_fds == nullptr) return -1;
  bool noted_all = true;
  while (const dirent* entry = ::readdir(open_fds)) {
    const int fd = std::atoi(entry->d_name);
    if (fd <= STDERR_FILENO || fd == ::dirfd(open_fds)) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags == -1 || (flags & FD_CLOEXEC) != 0) continue;
    highest = std::max(highest, fd);
    if (g_slots.inherited_count == static_cast<int>(g_slots.inherited.size())) {
      noted_all = false;
      continue;
    }
    g_slots.inherited[static_cast<std::size_t>(g_slots.inherited_count++)] = fd;
  }
  ::closedir(open_fds);
  std::sort(g_slots.inherited.begin(), g_slots.inherited.begin() + g_slots.inherited_count);
  return noted_all ? highest : -1;
}

}  // namespace

void reserve_descriptor_slots() {
  if (g_slots.reserved) return;
  const int inheritable = highest_inheritable();
  if (inheritable == -1) return;  // every start copies the whole table
  const int placeholder = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (placeholder == -1) return;
  int highest = std::max(placeholder, inheritable);
  for (std::size_t i = 0; i < g_slots.fds.size(); ++i) {
    g_slots.fds[i] = ::fcntl(placeholder, F_DUPFD_CLOEXEC, 0);
    if (g_slots.fds[i] == -1) {
      for (std::size_t taken = 0; taken < i; ++taken) ::close(g_slots.fds[taken]);
      ::close(placeholder);
      return;  // every start copies the whole table
    }
    highest = std::max(highest, g_slots.fds[i]);
    if (i % kSlotsPerGroup == kSlotsPerGroup - 1)
      g_slots.limits[i / kSlotsPerGroup] = static_cast<unsigned>(highest) + 1;
  }
  g_slots.placeholder = placeholder;
  g_slots.reserved = true;
  g_slots.free = (std::uint32_t{1} << kGroups) - 1;
}

SlotGroup take_slot_group() {
  SlotGroup taken;
  std::uint32_t free = g_slots.free.load();
  while (free != 0) {
    const int group = std::countr_zero(free);
    if (g_slots.free.compare_exchange_weak(free, free & ~(std::uint32_t{1} << group))) {
      taken.group_ = group;
      break;
    }
  }
  return taken;
}

SlotGroup::SlotGroup(SlotGroup&& other) noexcept
    : group_(std::exchange(other.group_, -1)), used_(std::exchange(other.used_, 0)) {}

int SlotGroup::put(int index, const Fd& fd) {
  const int slot = g_slots.fds[static_cast<std::size_t>(group_ * kSlotsPerGroup + index)];
  // Replaces the placeholder at once: the number is never free for another
  // thread's open to take.
  if (::dup3(fd.get(), slot, O_CLOEXEC) == -1) throw_errno(errno, "dup3");
  used_ |= 1U << index;
  return slot;
}

unsigned SlotGroup::table_limit() const { return g_slots.limits[static_cast<std::size_t>(group_)]; }

void SlotGroup::release() {
  if (group_ < 0) return;
  for (int index = 0; index < kSlotsPerGroup; ++index)
    if ((used_ & (1U << index)) != 0)
      ::dup3(g_slots.placeholder, g_slots.fds[static_cast<std::size_t>(group_ * kSlotsPerGroup + index)], O_CLOEXEC);
  g_slots.free |= std::uint32_t{1} << group_;
  group_ = -1;
  used_ = 0;
}

__attribute__((no_sanitize("address"))) void close_all_but_inherited(unsigned limit) {
  unsigned from = STDERR_FILENO + 1;
  for (int i = 0; i < g_slots.inherited_count; ++i) {
    const auto kept = static_cast<unsigned>(g_slots.inherited[static_cast<std::size_t>(i)]);
    if (kept > from) ::syscall(SYS_close_range, from, kept - 1, 0U);
    from = kept + 1;
  }
  if (limit > from) ::syscall(SYS_close_range, from, limit - 1, 0U);
}
