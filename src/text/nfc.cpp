/*
 * Turns arbitrary bytes into well-formed UTF-8 and composes text to NFC through ICU.
 */
#include "text/nfc.hpp"

#include <cstdint>

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "text/utf8.hpp"

namespace qvrn {

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t start = pos;
    if (decode_utf8(bytes, pos)) {
      out.append(bytes.substr(start, pos - start));
    } else {
      out.append("\xEF\xBF\xBD");
      // A failed decode leaves pos alone, so this step keeps the loop moving. It skips one byte,
      // so a cut-off E2 82 gives two replacement characters.
      ++pos;
    }
  }
  return out;
}

std::string to_nfc(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  // ICU owns this shared instance; it must not be deleted.
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return std::string(text);
  const icu::UnicodeString source = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  const icu::UnicodeString composed = nfc->normalize(source, status);
  if (U_FAILURE(status)) return std::string(text);
  std::string out;
  composed.toUTF8String(out);
  return out;
}

}  // namespace qvrn
