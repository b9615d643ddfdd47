/*
 * Turns a method name and its JSON params into a typed download request, or into a message that
 * says which parameter is wrong. parse_download_request picks the parser by method; the start and
 * add parsers share files, which passes each array entry to parse_file_spec. Checks run one after
 * another and the first failure ends the parse, so a caller gets one message and no partly filled
 * request. Failures travel as std::unexpected strings up through each level.
 */
#include "download/plan/download_request.hpp"

#include <algorithm>

#include "download/plan/relative_path.hpp"
#include "protocol/origin.hpp"
#include "protocol/params.hpp"
#include "text/utf8.hpp"

namespace qvrn {
namespace {

using json = nlohmann::json;
using Failure = std::unexpected<std::string>;

std::expected<std::string, std::string> job_id(const json& params) {
  const json* value = find_present_param(params, "jobId");
  // The type test comes before get_ref, which throws when the value is not a string. The limit of
  // 64 counts bytes, and the characters themselves are not restricted here, unlike a file's id.
  if (value == nullptr || !value->is_string() || value->get_ref<const std::string&>().empty() ||
      value->get_ref<const std::string&>().size() > 64) {
    return Failure(std::string("params.jobId must be a job id string"));
  }
  return value->get<std::string>();
}

std::expected<bool, std::string> flag(const json& params, std::string_view name) {
  const json* value = find_present_param(params, name);
  // A flag that is not found means false, but one of another type is an error: the number 1 or the
  // string "true" is refused, not converted.
  if (value == nullptr) return false;
  if (!value->is_boolean()) return Failure("params." + std::string(name) + " must be a boolean");
  return value->get<bool>();
}

std::expected<std::vector<FileSpec>, std::string> files(const json& params, bool more) {
  const json* value = find_present_param(params, "files");
  if (value == nullptr || !value->is_array())
    return Failure(std::string("params.files must be an array"));
  // The count is checked before any entry is parsed, so an oversized list costs no per-entry work.
  if (value->size() > MAX_FILES_PER_REQUEST) {
    return Failure(
        std::string("at most 500 files per request \u2014 send the rest with downloadAdd"));
  }
  // An empty list passes only when the caller has announced more files to come.
  if (value->empty() && !more) return Failure(std::string("params.files is empty"));
  std::vector<FileSpec> specs;
  specs.reserve(value->size());
  for (std::size_t i = 0; i < value->size(); ++i) {
    // One bad entry fails the whole request, and the index passed along lets the message name it,
    // as in files[3].
    auto spec = parse_file_spec((*value)[i], i);
    if (!spec) return Failure(spec.error());
    specs.push_back(std::move(*spec));
  }
  return specs;
}

std::expected<DownloadRequest, std::string> parse_start(const json& params) {
  DownloadStartRequest request;
  const json* target = find_present_param(params, "targetDir");
  if (target == nullptr || !target->is_string() || target->get_ref<const std::string&>().empty() ||
      target->get_ref<const std::string&>().size() > 4096 ||
      !target->get_ref<const std::string&>().starts_with('/')) {
    return Failure(std::string("params.targetDir must be an absolute folder path"));
  }
  request.target_dir = target->get<std::string>();
  // connections is optional: when it is not found, the request keeps its default value. 0 and 17
  // are both refused.
  if (const json* connections = find_present_param(params, "connections")) {
    auto n = non_negative_integer(*connections);
    if (!n || *n < 1 || *n > MAX_CONNECTIONS)
      return Failure(std::string("params.connections must be 1\u201316"));
    request.connections = *n;
  }
  // more is read ahead of the files because it decides whether an empty list is acceptable.
  auto more = flag(params, "more");
  if (!more) return Failure(more.error());
  request.more = *more;
  auto specs = files(params, request.more);
  if (!specs) return Failure(specs.error());
  request.files = std::move(*specs);
  auto overwrite = flag(params, "overwrite");
  if (!overwrite) return Failure(overwrite.error());
  request.overwrite = *overwrite;
  return request;
}

std::expected<DownloadRequest, std::string> parse_add(const json& params) {
  DownloadAddRequest request;
  // The order fixes which error is reported when several parameters are wrong: more, then the job
  // id, then the files.
  auto more = flag(params, "more");
  if (!more) return Failure(more.error());
  request.more = *more;
  auto id = job_id(params);
  if (!id) return Failure(id.error());
  request.job_id = std::move(*id);
  auto specs = files(params, request.more);
  if (!specs) return Failure(specs.error());
  request.files = std::move(*specs);
  return request;
}

bool is_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

}  // namespace

bool is_download_url(std::string_view url) {
  if (url.size() > MAX_URL_BYTES) return false;
  std::size_t pos = 0;
  while (pos < url.size()) {
    // decode_utf8 moves pos forward, which is what ends the loop. Malformed UTF-8, white space and
    // control characters are refused anywhere in the URL, its path and query included.
    const auto c = decode_utf8(url, pos);
    if (!c || is_white_space(*c) || is_control(*c)) return false;
  }
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return false;
  const auto authority_end = url.find_first_of("/?#", scheme_end + 3);
  return check_origin(url.substr(0, authority_end)).has_value();
}

std::expected<FileSpec, std::string> parse_file_spec(const json& entry, std::size_t index) {
  const std::string at = "files[" + std::to_string(index) + "]";
  if (!entry.is_object()) return Failure(at + " must be an object");
  FileSpec spec;
  const json* id = find_param(entry, "id");
  if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>().empty() ||
      id->get_ref<const std::string&>().size() > 64 ||
      !std::ranges::all_of(id->get_ref<const std::string&>(), is_id_char)) {
    return Failure(at + ".id must be 1\u201364 of [A-Za-z0-9_-]");
  }
  spec.id = id->get<std::string>();
  const json* url = find_param(entry, "url");
  if (url == nullptr || !url->is_string() || !is_download_url(url->get_ref<const std::string&>())) {
    return Failure(at + ".url must be an https URL");
  }
  spec.url = url->get<std::string>();
  const json* size = find_param(entry, "size");
  // A size that is not found becomes nullopt and fails the same test as a negative or oversized
  // one, so size is required; 0 is accepted.
  const auto bytes = size == nullptr ? std::nullopt : non_negative_integer(*size);
  if (!bytes || *bytes > MAX_DOWNLOAD_SIZE)
    return Failure(at + ".size must be a non-negative integer");
  spec.size = *bytes;
  const json* relative = find_param(entry, "relativePath");
  if (relative == nullptr || !relative->is_string())
    return Failure(at + ".relativePath must be a string");
  auto segments = split_relative_path(relative->get_ref<const std::string&>());
  if (!segments) return Failure(at + ": " + segments.error());
  spec.segments = std::move(*segments);
  // The version is optional, and content_version keeps its default when it is not found. The limit
  // counts bytes, and an empty string passes.
  if (const json* version = find_present_param(entry, "contentVersion")) {
    if (!version->is_string() ||
        version->get_ref<const std::string&>().size() > MAX_CONTENT_VERSION_BYTES) {
      return Failure(at + ".contentVersion must be a short string");
    }
    spec.content_version = version->get<std::string>();
  }
  return spec;
}

// The two layers tell different things apart: an outer nullopt means the method is none of those
// handled here, while an error inside means the method is known but its params are wrong.
std::optional<std::expected<DownloadRequest, std::string>> parse_download_request(
    std::string_view method, const json& params) {
  if (method == "downloadStart") return parse_start(params);
  if (method == "downloadAdd") return parse_add(params);
  if (method == "downloadPause" || method == "downloadResume" || method == "downloadCancel") {
    auto id = job_id(params);
    if (!id) return Failure(id.error());
    if (method == "downloadPause") return DownloadRequest{DownloadPauseRequest{std::move(*id)}};
    if (method == "downloadResume") return DownloadRequest{DownloadResumeRequest{std::move(*id)}};
    // discard is read for a cancel alone, so a pause or resume that carries it is not checked for
    // it.
    auto discard = flag(params, "discard");
    if (!discard) return Failure(discard.error());
    return DownloadRequest{DownloadCancelRequest{std::move(*id), *discard}};
  }
  if (method == "downloadStatus") {
    // Without a jobId the status request names no job. A jobId that is found but malformed is an
    // error, so a bad id does not turn into a request without one.
    if (find_present_param(params, "jobId") == nullptr)
      return DownloadRequest{DownloadStatusRequest{}};
    auto id = job_id(params);
    if (!id) return Failure(id.error());
    return DownloadRequest{DownloadStatusRequest{std::move(*id)}};
  }
  return std::nullopt;
}

}  // namespace qvrn
