#include "platform/os_error.hpp"

#include <cerrno>
#include <cstring>

namespace qvrn {

std::string os_error_text(int error_number) {
  char buffer[256];
  // GNU strerror_r returns a pointer that may or may not be into the buffer.
  const char* description = ::strerror_r(error_number, buffer, sizeof buffer);
  return std::string(description) + " (os error " + std::to_string(error_number) + ")";
}

std::string last_os_error_text() {
  return os_error_text(errno);
}

}  // namespace qvrn
