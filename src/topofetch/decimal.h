// Numbers on the command line: decimal digits and nothing else.
#ifndef TARN_TOPOFETCH_DECIMAL_H
#define TARN_TOPOFETCH_DECIMAL_H

#include <optional>
#include <string_view>

namespace topofetch {

// decimal gives the value of text when it is made of decimal digits only
// (no sign, no blank) and lies within [min, max]; nothing otherwise.
std::optional<int> decimal(std::string_view text, int min, int max);

}  // namespace topofetch

#endif  // TARN_TOPOFETCH_DECIMAL_H
