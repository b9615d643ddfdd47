/*
 * Rethrows the exception to learn its type, so the pointer must not be null.
 */
#include "async/task_failure.hpp"

namespace qvrn {

std::string task_failure_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace qvrn
