// The service's answer to a part-urls request, from the body bytes: every body is either a
// list of part URLs or a BadResponse, never an exception.
#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "upload/api/upload_api.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto answer = qvrn::success_body_json("/srv-1/part-urls", qvrn::fuzz::bytes_of(data, size));
  if (!answer) {
    FUZZ_CHECK(answer.error().kind == qvrn::ApiError::Kind::BadResponse);
    FUZZ_CHECK(answer.error().message.starts_with("/srv-1/part-urls: "));
    return 0;
  }
  auto urls = qvrn::part_urls_from_answer(*answer);
  if (!urls) {
    FUZZ_CHECK(urls.error().kind == qvrn::ApiError::Kind::BadResponse);
    FUZZ_CHECK(urls.error().message.starts_with("part-urls: "));
    return 0;
  }
  FUZZ_CHECK(answer->is_object() && urls->size() == answer->at("parts").size());
  return 0;
}
