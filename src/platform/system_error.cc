/*
 * Turns errno values into exceptions and text, both through the standard generic category.
 */
#include "platform/system_error.h"

#include <system_error>

void throw_errno(int error, std::string_view what) {
  throw std::system_error(error, std::generic_category(), std::string(what));
}

std::string describe(int error) { return std::generic_category().message(error); }
