/*
 * Answers the dataless query on Linux with a constant false.
 */
#include "platform/file_flags.hpp"

namespace qvrn {

bool system_is_dataless(const struct stat&) {
  return false;
}

}  // namespace qvrn
