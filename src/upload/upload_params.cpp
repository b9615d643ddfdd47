/*
 * Checks the JSON parameters of upload requests and turns them into typed structs. The optional_
 * helpers share one convention: an error for a bad value, an empty optional for an absent one. The
 * parsers add which fields are required and which exclude each other, and return the first failure
 * as text for the client. Nothing here touches the file system.
 */
#include "upload/upload_params.hpp"

#include <algorithm>

#include "protocol/params.hpp"
#include "text/utf8.hpp"
#include "text/uuid.hpp"

namespace qvrn {
namespace {

using json = nlohmann::json;
using Failure = std::unexpected<std::string>;

// Builds the common error text: must("path", "absolute") gives "params.path must be absolute".
std::string must(std::string_view name, std::string_view rule) {
  return "params." + std::string(name) + " must be " + std::string(rule);
}

// An empty string counts as present and is returned; callers that can't accept one must test for
// it.
std::expected<std::optional<std::string>, std::string> optional_string(const json& params,
                                                                       std::string_view name) {
  const json* value = find_present_param(params, name);
  if (value == nullptr) return std::nullopt;
  if (!value->is_string()) return Failure(must(name, "a string"));
  return value->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> optional_uuid(const json& params,
                                                                     std::string_view name) {
  auto text = optional_string(params, name);
  // Passes on both an error and an absent value, so the lines below work on real text only.
  if (!text || !*text) return text;
  if (!is_uuid(**text)) return Failure(must(name, "a UUID"));
  std::string lower = **text;
  // Lower-casing gives one spelling per UUID, so "3F2A" at the start becomes "3f2a". Only A to F
  // need mapping, as a UUID has no other letters.
  std::ranges::transform(lower, lower.begin(), [](char c) {
    return (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return lower;
}

// Accepts text of at most max characters that is valid UTF-8, has no control characters and isn't
// only white space. Spaces beside visible characters are kept, not trimmed.
std::expected<std::optional<std::string>, std::string> optional_printable(const json& params,
                                                                          std::string_view name,
                                                                          std::size_t max) {
  auto text = optional_string(params, name);
  if (!text || !*text) return text;
  const std::string& value = **text;
  bool has_visible = false;
  bool clean = true;
  std::size_t pos = 0;
  while (pos < value.size()) {
    // decode_utf8 moves pos past the character it read, which is what ends the loop; an invalid
    // sequence stops it early.
    const auto c = decode_utf8(value, pos);
    if (!c || is_control(*c)) {
      clean = false;
      break;
    }
    has_visible = has_visible || !is_white_space(*c);
  }
  // The length is counted last, so it is taken only of text that decoded fully. It counts Unicode
  // scalars, not bytes: "é" as one scalar is two bytes but counts once.
  if (!clean || !has_visible || count_scalars(value) > max) {
    return Failure(must(name, "1\u2013" + std::to_string(max) + " printable characters"));
  }
  return text;
}

// Both bounds are inclusive. A wrong type, a negative number and a number out of range get the
// same message, which names the bounds.
std::expected<std::optional<std::uint64_t>, std::string> optional_integer(const json& params,
                                                                          std::string_view name,
                                                                          std::uint64_t min,
                                                                          std::uint64_t max) {
  const json* value = find_present_param(params, name);
  if (value == nullptr) return std::nullopt;
  if (auto n = non_negative_integer(*value); n && *n >= min && *n <= max) return *n;
  return Failure(
      must(name, "an integer between " + std::to_string(min) + " and " + std::to_string(max)));
}

// Only ASCII passes, so the byte size equals the number of characters.
bool is_session_id(std::string_view text) {
  return text.size() >= 8 && text.size() <= MAX_UPLOAD_SESSION_ID_CHARS &&
         std::ranges::all_of(text, [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-';
         });
}

}  // namespace

// Wider than the hexadecimal ids made by new_upload_id: letters up to z and dashes pass too. Upper
// case, dots and slashes don't.
bool is_upload_id(std::string_view text) {
  return !text.empty() && text.size() <= MAX_UPLOAD_ID_CHARS &&
         std::ranges::all_of(text, [](char c) {
           return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
         });
}

std::expected<StartUploadParams, std::string> parse_start_upload(const json& params) {
  StartUploadParams out;

  auto path = optional_string(params, "path");
  if (!path) return Failure(path.error());
  // A zero byte is refused because stat_source passes the path as a C string, which would end
  // there and name another file.
  if (!*path || (*path)->empty() || count_scalars(**path) > MAX_UPLOAD_PATH_CHARS ||
      (*path)->find('\0') != std::string::npos) {
    return Failure(must("path", "a file path"));
  }
  // A relative path would depend on the agent's working directory, not the client's.
  if (!(*path)->starts_with('/')) return Failure(must("path", "absolute"));
  out.path = std::move(**path);

  auto project = optional_uuid(params, "projectId");
  if (!project) return Failure(project.error());
  // optional_uuid accepts absence, so the required field is enforced here, with the same message
  // as a malformed one.
  if (!*project) return Failure(must("projectId", "a UUID"));
  out.project_id = std::move(**project);

  auto task = optional_uuid(params, "taskId");
  if (!task) return Failure(task.error());
  out.task_id = std::move(*task);
  auto folder = optional_uuid(params, "folderId");
  if (!folder) return Failure(folder.error());
  out.folder_id = std::move(*folder);
  // A task's file can't also be given a folder; sending both is an error rather than one being
  // ignored.
  if (out.task_id && out.folder_id) {
    return Failure(
        std::string("params.folderId only applies to project files \u2014 omit it with taskId"));
  }

  auto concurrency = optional_integer(params, "concurrency", 1, MAX_UPLOAD_CONCURRENCY);
  if (!concurrency) return Failure(concurrency.error());
  // Stays empty when the client gave none, so a default can still be told from a choice.
  out.concurrency = *concurrency;
  auto file_name = optional_printable(params, "fileName", MAX_FILE_NAME_CHARS);
  if (!file_name) return Failure(file_name.error());
  out.file_name = std::move(*file_name);
  auto mime_type = optional_printable(params, "mimeType", MAX_MIME_TYPE_CHARS);
  if (!mime_type) return Failure(mime_type.error());
  out.mime_type = std::move(*mime_type);
  // The bounds are 5 MiB (5 × 1024 × 1024) and 5 GiB. Whether the file then fits in the allowed
  // number of parts isn't checked here, as its size isn't known yet.
  auto part_bytes = optional_integer(params, "partBytes", 5242880, 5368709120);
  if (!part_bytes) return Failure(part_bytes.error());
  out.part_bytes = *part_bytes;

  auto session = optional_string(params, "uploadSessionId");
  if (!session) return Failure(session.error());
  if (*session && !is_session_id(**session)) {
    return Failure(must("uploadSessionId", "8\u201364 letters, digits or dashes"));
  }
  out.upload_session_id = std::move(*session);

  auto keep_name = optional_bool(params, "keepName");
  if (!keep_name) return Failure(keep_name.error());
  out.keep_name = *keep_name;
  return out;
}

std::expected<UploadIdParams, std::string> parse_upload_id(const json& params) {
  auto id = optional_string(params, "uploadId");
  if (!id) return Failure(id.error());
  // A missing id and a malformed one get the same answer. Whether such an upload exists is left to
  // the command.
  if (!*id || !is_upload_id(**id)) return Failure(must("uploadId", "an upload id"));
  return UploadIdParams{std::move(**id)};
}

}  // namespace qvrn
