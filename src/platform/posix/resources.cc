#include "platform/resources.h"

#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <string>

unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<unsigned>(CPU_COUNT(&set));
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1;
}

std::optional<OpenFileShortfall> raise_open_file_limit(std::uint64_t needed) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == -1) return std::nullopt;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur >= needed) return std::nullopt;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < needed)
    return OpenFileShortfall{static_cast<std::uint64_t>(limit.rlim_max), 0};
  limit.rlim_cur = static_cast<rlim_t>(needed);
  if (::setrlimit(RLIMIT_NOFILE, &limit) == -1) return OpenFileShortfall{std::nullopt, errno};
  return std::nullopt;
}

void keep_thread_reservations_small(std::size_t stack_bytes, int heap_arenas) {
  ::mallopt(M_ARENA_MAX, heap_arenas);
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return;
  if (::pthread_attr_setstacksize(&attributes, stack_bytes) == 0) ::pthread_setattr_default_np(&attributes);
  ::pthread_attr_destroy(&attributes);
}

void name_this_thread(std::string_view name) {
  // Linux refuses a longer name rather than cutting it.
  const std::string short_name(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), short_name.c_str());
}

std::uint64_t peak_resident_kib() {
  rusage self{};
  if (::getrusage(RUSAGE_SELF, &self) == -1) return 0;
  return static_cast<std::uint64_t>(self.ru_maxrss);
}

std::optional<std::string> host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) == -1) return std::nullopt;
  return std::string(name);
}
