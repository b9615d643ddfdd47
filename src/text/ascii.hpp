// ASCII case, for names that compare without regard to it (HTTP header names, URL schemes
// and hosts).
#pragma once

#include <string>
#include <string_view>

namespace qvrn {

// `text` with the letters A to Z made lower case; every other byte as it is.
std::string ascii_lower(std::string_view text);

}  // namespace qvrn
