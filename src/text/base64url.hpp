// RFC 4648 base64url (alphabet A-Z a-z 0-9 - _) without padding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qvrn {

// Decodes `text`, which must not carry "=" padding. nullopt for a character outside the
// alphabet, a length of 1 modulo 4, or non-zero bits left over in the last character.
std::optional<std::string> decode_base64url(std::string_view text);

}  // namespace qvrn
