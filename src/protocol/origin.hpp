// Which service origins the agent will talk to.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qvrn {

// Normalises an origin: lower-cased, one trailing "/" dropped, no user information, path,
// query or fragment, a host of [a-z0-9.-] (not starting or ending with ".") or "[::1]",
// an optional port 1-65535. https is accepted for any such host, http only for localhost,
// 127.0.0.1 and [::1]. nullopt when the text is not such an origin.
std::optional<std::string> check_origin(std::string_view text);

}  // namespace qvrn
