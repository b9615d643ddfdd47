/*
 * Decides what follows a failed part PUT and words the failure. The part worker asks for the
 * action first; on a retry with attempts left it logs the error's debug form and waits the
 * computed delay, on a re-sign it fetches a new URL, and otherwise it turns the error into the
 * upload's failure. Attempt and re-sign limits are the worker's to enforce, since nothing here
 * keeps count between calls.
 */
#include "upload/retry_policy.hpp"

#include "log/log.hpp"
#include "upload/keyed_hash.hpp"

namespace qvrn {
namespace {

// A text in double quotes with quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          static constexpr char HEX[] = "0123456789abcdef";
          out += "\\u{";
          out += HEX[(c >> 4) & 0xF];
          out += HEX[c & 0xF];
          out += "}";
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// `value` / 10^`decimals`, with the trailing zeros of the fraction dropped.
std::string fixed(std::uint64_t value, int decimals) {
  std::uint64_t scale = 1;
  for (int i = 0; i < decimals; ++i) scale *= 10;
  std::string out = std::to_string(value / scale);
  std::string fraction = std::to_string(value % scale);
  // The remainder loses its leading zeros as a number, so they are put back: 1050000000 at 9
  // decimals leaves 50000000, padded to 050000000, giving 1.05 and not 1.5. `decimals` must be at
  // least 1, or the subtraction wraps.
  fraction.insert(0, static_cast<std::size_t>(decimals) - fraction.size(), '0');
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  if (!fraction.empty()) out += "." + fraction;
  return out;
}

}  // namespace

PartErrorAction classify_part_error(const PartError& error) {
  switch (error.kind) {
    case PartError::Kind::Network:
      return PartErrorAction::Retry;
    case PartError::Kind::Status: {
      const long s = error.status;
      if (s == 403) return PartErrorAction::Resign;
      if (s == 408 || s == 429 || s == 500 || s == 502 || s == 503 || s == 504 ||
          (s >= 506 && s <= 599)) {
        return PartErrorAction::Retry;
      }
      // A 400 is otherwise final; only the error code tells this passing timeout from a bad
      // request.
      if (s == 400 && error.code == "RequestTimeout") return PartErrorAction::Retry;
      return PartErrorAction::Fail;
    }
    case PartError::Kind::Local:
    case PartError::Kind::Evicted:
    case PartError::Kind::Changed:
    case PartError::Kind::Cancelled:
      return PartErrorAction::Fail;
  }
  return PartErrorAction::Fail;
}

std::chrono::nanoseconds retry_delay(std::uint32_t n, std::uint32_t attempt,
                                     const RetryBackoff& retries) {
  // Widened before multiplying so that no part number overflows. Attempts below 256 keep the
  // inputs distinct: part 3, attempt 2 hashes 770. The same pair gives the same delay throughout
  // one process.
  auto hash = keyed_hash(std::uint64_t{n} * 256 + attempt);
  if (!hash) {
    log_line(hash.error() + "; retrying after the middle of the back-off range");
    return retries.delay(attempt, std::uint64_t{1} << 63);
  }
  return retries.delay(attempt, *hash);
}

std::string delay_text(std::chrono::nanoseconds delay) {
  // A negative count would turn into a huge unsigned one, so it is raised to zero first.
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(delay.count(), 0));
  if (ns >= 1'000'000'000) return fixed(ns, 9) + "s";
  return fixed(ns, 6) + "ms";
}

std::string part_error_debug(const PartError& error) {
  switch (error.kind) {
    case PartError::Kind::Status:
      return "Status(" + std::to_string(error.status) + ", " + debug_quoted(error.code) + ")";
    case PartError::Kind::Network:
      return "Network(" + debug_quoted(error.message) + ")";
    case PartError::Kind::Local:
      return "Local(" + debug_quoted(error.message) + ")";
    case PartError::Kind::Evicted:
      return "Evicted";
    case PartError::Kind::Changed:
      return "Changed";
    case PartError::Kind::Cancelled:
      return "Cancelled";
  }
  return "Unknown";
}

UploadFailure failure_from_part_error(std::uint32_t n, const PartError& error) {
  const std::string part = "part " + std::to_string(n) + ": ";
  switch (error.kind) {
    case PartError::Kind::Status:
      return {"partRejected", part + "HTTP " + std::to_string(error.status) + " " + error.code,
              true};
    case PartError::Kind::Network:
      return {"network", part + error.message, true};
    case PartError::Kind::Local:
      return {"sourceUnreadable", part + error.message, true};
    case PartError::Kind::Evicted:
      return {"sourceUnreadable", std::string(EVICTED_MESSAGE), true};
    case PartError::Kind::Changed:
      return source_changed_failure();
    case PartError::Kind::Cancelled:
      return cancelled_failure();
  }
  return {"internal", part + "unknown failure", true};
}

}  // namespace qvrn
