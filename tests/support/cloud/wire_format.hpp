// The pieces of the fake cloud's wire format that more than one of its routes uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qvrn::test {

// Now, in unix seconds (the clock a presigned URL's expiry is read on).
std::int64_t unix_now();

// A decimal number of at most 19 digits and nothing else; nullopt otherwise.
std::optional<std::uint64_t> parse_number(std::string_view text);

// The object store's error body: <Error><Code>{code}</Code><Message>{message}</Message></Error>.
std::string xml_error(const std::string& code, const std::string& message);

}  // namespace qvrn::test
