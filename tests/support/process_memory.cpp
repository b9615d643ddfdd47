/*
 * Scans /proc/{pid}/status for a label and returns the number after it; the public functions
 * differ only in the label.
 */
#include "support/process_memory.hpp"

#include <fstream>
#include <string>
#include <string_view>

namespace qvrn::test {
namespace {

// A "{field} {n}" line of /proc/{pid}/status ("{field} {n} kB" for sizes).
std::optional<std::uint64_t> status_field(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  // When the file cannot be opened, the loop never runs and the result is nullopt.
  while (status >> key) {
    // Extraction stops at white space, so the key includes the colon.
    if (key == field) {
      std::uint64_t n = 0;
      if (status >> n) return n;
      return std::nullopt;
    }
    status.ignore(1 << 16, '\n');
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> resident_kib(pid_t pid) {
  return status_field(pid, "VmRSS:");
}

std::optional<std::uint64_t> peak_resident_kib(pid_t pid) {
  return status_field(pid, "VmHWM:");
}

std::optional<std::uint64_t> thread_count(pid_t pid) {
  return status_field(pid, "Threads:");
}

}  // namespace qvrn::test
