/*
 * Makes names that tie a thing to the process that made it, and reads them back strictly. One
 * random engine, shared under a lock, gives both the program field, drawn once and then kept, and
 * the unique parts, drawn anew at each call. Parsing takes a name apart from the left and gives
 * nothing at the first part that does not fit, so a foreign file with a similar name is not taken
 * for a leftover.
 */
#include "platform/leftover_name.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <random>

#include <fmt/format.h>

namespace {

constexpr std::size_t kProgramLength = 16;
constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::string_view kHexDigits = "0123456789abcdef";

/// Seeded from the system's entropy and the clock, so that a random_device
/// that is weak somewhere still gives two processes different fields.
std::mt19937_64& generator() {
  static std::mt19937_64 engine = [] {
    std::random_device device;
    const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                     static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    std::seed_seq seed{device(),
                       device(),
                       device(),
                       device(),
                       static_cast<unsigned>(now),
                       static_cast<unsigned>(now >> 32),
                       static_cast<unsigned>(own_process_id())};
    return std::mt19937_64(seed);
  }();
  return engine;
}

// The engine is not thread-safe, so both places that draw from it hold this lock while they do.
std::mutex& generator_lock() {
  static std::mutex lock;
  return lock;
}

const std::string& this_program() {
  // Initialised once even when threads race here, so each name this process makes carries the same
  // field. The zero padding keeps it at the sixteen digits the parser demands.
  static const std::string field = [] {
    std::lock_guard held(generator_lock());
    return fmt::format("{:016x}", generator()());
  }();
  return field;
}

bool all_of(std::string_view text, std::string_view allowed) {
  return !text.empty() && text.find_first_not_of(allowed) == std::string_view::npos;
}

}  // namespace

std::string leftover_name(std::string_view stem) {
  return fmt::format("{}{}.{}", stem, own_process_id(), this_program());
}

std::string leftover_name(std::string_view stem, std::string_view unique) {
  return fmt::format("{}.{}", leftover_name(stem), unique);
}

std::optional<LeftoverName> parse_leftover_name(std::string_view name, std::string_view stem,
                                                std::size_t unique_length) {
  if (!name.starts_with(stem)) return std::nullopt;
  name.remove_prefix(stem.size());
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  // Ten digits at most: a Windows DWORD's.
  const std::string_view digits = name.substr(0, dot);
  // An empty pid fails too, since all_of refuses empty text. The length cap also keeps the sum
  // below from overflowing 64 bits.
  if (digits.size() > 10 || !all_of(digits, "0123456789")) return std::nullopt;
  std::uint64_t pid = 0;
  for (char digit : digits) pid = pid * 10 + static_cast<std::uint64_t>(digit - '0');
  // Ten digits reach 9999999999, more than a 32-bit id holds, so the range is checked before the
  // narrowing cast.
  if (pid > static_cast<std::uint64_t>(std::numeric_limits<ProcessId>::max())) return std::nullopt;
  std::string_view rest = name.substr(dot + 1);
  const std::string_view program = rest.substr(0, kProgramLength);
  if (program.size() != kProgramLength || !all_of(program, kHexDigits)) return std::nullopt;
  rest.remove_prefix(kProgramLength);
  std::string_view unique;
  if (unique_length > 0) {
    // The extra one is the dot: a unique length of 6 needs exactly 7 characters left.
    if (rest.size() != unique_length + 1 || rest.front() != '.') return std::nullopt;
    unique = rest.substr(1);
    if (!all_of(unique, kAlphabet)) return std::nullopt;
  } else if (!rest.empty()) {
    return std::nullopt;
  }
  return LeftoverName{static_cast<ProcessId>(pid), std::string(program), std::string(unique)};
}

bool made_by_this_program(const LeftoverName& name) {
  return name.owner == own_process_id() && name.program == this_program();
}

std::string random_name_part(std::size_t length) {
  std::lock_guard held(generator_lock());
  // Both bounds are inclusive: 62 characters give indexes 0 to 61.
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string part(length, 'a');
  for (char& c : part) c = kAlphabet[pick(generator())];
  return part;
}
