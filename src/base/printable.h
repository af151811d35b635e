// Bytes from a peer made safe to print on a terminal.
#ifndef TARN_BASE_PRINTABLE_H
#define TARN_BASE_PRINTABLE_H

#include <string>
#include <string_view>

namespace tarn::detail {

// escapeControls gives bytes with every control byte written as \xHH: C0
// controls but tab, DEL, the C1 controls (U+0080 to U+009F in UTF-8) and
// each byte of a sequence that is not UTF-8. Everything else, line ends
// aside, is printed as it came, so a peer can neither move the cursor, set
// a title nor start a line of its own.
std::string escapeControls(std::string_view bytes);

}  // namespace tarn::detail

#endif  // TARN_BASE_PRINTABLE_H
