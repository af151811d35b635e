/*
 * Turns digit-only text into a bounded int: the digit check bars the minus sign std::from_chars
 * accepts, and its error code catches values too large for int.
 */
#include "decimal.h"

#include <charconv>
#include <system_error>

namespace topofetch {

std::optional<int> decimal(std::string_view text, int min, int max) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) {
    return std::nullopt;
  }
  return value;
}

}  // namespace topofetch
