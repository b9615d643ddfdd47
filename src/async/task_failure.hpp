// What ended a coroutine task abnormally, as text for a log line.
#pragma once

#include <exception>
#include <string>

namespace qvrn {

// The exception's what(), or "unknown failure" for one that is not a std::exception.
std::string task_failure_text(std::exception_ptr error);

}  // namespace qvrn
