// The one name format of what a program makes and a later program's sweep
// may find: "<stem><pid>.<program>" for a cgroup, with ".<unique>" after it
// for a sandbox or a report temporary. <program> is drawn at random once
// per process, so two programs with the same pid (in two PID namespaces,
// or one after the other) never share a name, and what this program made
// is told from what another did by it alone.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process_id.h"

/// A name's parts, as parse_leftover_name read them.
struct LeftoverName {
  ProcessId owner = 0;  ///< The pid of the program that made it, for people: it proves nothing.
  std::string program;  ///< The maker's random field.
  std::string unique;   ///< What tells apart the maker's things of one kind; empty for a cgroup.
};

/// "<stem><pid>.<program>" for this process.
std::string leftover_name(std::string_view stem);

/// "<stem><pid>.<program>.<unique>" for this process.
std::string leftover_name(std::string_view stem, std::string_view unique);

/// The parts of `name` when it is `stem` followed by a name of this format
/// whose unique part has `unique_length` characters (0: none); nothing for
/// any other name.
std::optional<LeftoverName> parse_leftover_name(std::string_view name, std::string_view stem,
                                                std::size_t unique_length);

/// True when this process made the thing so named.
bool made_by_this_program(const LeftoverName& name);

/// `length` random letters and digits, for a unique part.
std::string random_name_part(std::size_t length);
