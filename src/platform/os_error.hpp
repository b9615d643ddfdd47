// How operating-system errors read in this agent's messages.
#pragma once

#include <string>

namespace qvrn {

// "{description} (os error {number})", for example "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

// os_error_text(errno), read at the call.
std::string last_os_error_text();

}  // namespace qvrn
