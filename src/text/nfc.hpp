// Unicode text forms.
#pragma once

#include <string>
#include <string_view>

namespace qvrn {

// The bytes as UTF-8 text, each malformed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Canonical composition (normalisation form C) of well-formed UTF-8 text. Text that ICU
// cannot normalise comes back unchanged.
std::string to_nfc(std::string_view text);

}  // namespace qvrn
