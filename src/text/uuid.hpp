// The textual shape of a UUID, as the service writes its ids.
#pragma once

#include <string_view>

namespace qvrn {

// 36 bytes, "-" at 8, 13, 18 and 23, hex digits (either case) elsewhere.
bool is_uuid(std::string_view text);

}  // namespace qvrn
