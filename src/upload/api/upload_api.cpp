/*
 * Makes the JSON calls of the upload service: initiate, part URLs, complete and abort. Each one
 * builds a body and goes through post_json, which sends it, maps error statuses to ApiError kinds
 * and parses a successful answer. Where typed results are needed, convert reads the fields and
 * turns a malformed answer into BadResponse. post_json takes two stop tokens, one that counts
 * until the body is handed over and one that counts afterwards; the calls differ mainly in which
 * tokens they pass.
 */
#include "upload/api/upload_api.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "log/log.hpp"
#include "text/json_fields.hpp"

namespace qvrn {
namespace {

using json = nlohmann::json;

// Throws JsonFieldError, so it has to be called inside convert. One bad item rejects the whole
// answer; an empty array gives an empty list.
std::vector<PartUrl> read_part_urls(const json& array) {
  std::vector<PartUrl> urls;
  for (const json& item : array) {
    if (!item.is_object())
      throw JsonFieldError("invalid type for `parts` item: expected an object");
    const JsonFields fields(item);
    urls.push_back(PartUrl{fields.u32("partNumber"), fields.text("url")});
  }
  return urls;
}

// Runs a conversion that may throw JsonFieldError; its text becomes "{what}: {error}".
template <class T, class F>
std::expected<T, ApiError> convert(const char* what, const json& value, F&& read) {
  try {
    // Also catches the null that post_json returns for a 204: a call that needs fields reports it
    // as BadResponse.
    if (!value.is_object()) throw JsonFieldError("expected a JSON object");
    return read(JsonFields(value));
  } catch (const JsonFieldError& e) {
    return std::unexpected(
        ApiError{ApiError::Kind::BadResponse, 0, std::string(what) + ": " + e.what()});
  }
}

}  // namespace

// Percent-encodes byte by byte, so "a/b" becomes "a%2Fb" and stays a single segment.
std::string path_segment(std::string_view id) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned because a negative char would index outside the hex table;
  // 0xC3 becomes "%C3".
  for (unsigned char c : id) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  // "." and ".." are path steps, not names, even when written plainly.
  if (out == "." || out == "..") {
    std::string dots;
    for (std::size_t i = 0; i < out.size(); ++i) dots += "%2E";
    return dots;
  }
  return out;
}

namespace {

// "/{server file id}/{action}".
std::string file_action_path(std::string_view server_file_id, std::string_view action) {
  // Only the id is encoded. The action goes in as it stands, so callers must pass text that is
  // already valid in a path.
  std::string path = "/";
  path += path_segment(server_file_id);
  path += '/';
  path += action;
  return path;
}

}  // namespace

std::expected<json, ApiError> success_body_json(std::string_view suffix, std::string_view body) {
  // An empty body is not valid JSON and ends up as BadResponse as well.
  try {
    return json::parse(body);
  } catch (const json::exception& e) {
    // Not only parse_error: a number beyond a double's range throws out_of_range.
    return std::unexpected(
        ApiError{ApiError::Kind::BadResponse, 0, std::string(suffix) + ": " + e.what()});
  }
}

std::expected<json, ApiError> post_json(const HttpClient& client, const ApiCredentials& credentials,
                                        std::string_view suffix, const json& body,
                                        const std::stop_token& stop,
                                        const std::stop_token& stop_once_sent) {
  HttpRequest request;
  request.method = "POST";
  request.url = credentials.api_origin + std::string(UPLOADS_API_PATH) + std::string(suffix);
  request.headers = {{"authorization", "Bearer " + credentials.access_token},
                     {"x-quorvelle-device-id", credentials.device_id},
                     {"content-type", "application/json"}};
  // The body is handed over piece by piece so that the call knows when all of it is gone.
  // All on the thread of the exchange.
  const std::string payload = body.dump(-1, ' ', false, json::error_handler_t::replace);
  std::size_t offset = 0;
  // The call's own stop: `stop` until the body is handed over whole, `stop_once_sent` from
  // then on. Which of the two came first, the body's last bytes or the stop, is settled
  // once: a stop that wins keeps the last bytes from ever being handed over, so a service
  // that acted on the request always has its answer read.
  enum : int { SENDING, SENT, STOPPED };
  // The client watches this one token; the callbacks below decide when a stop from either caller
  // token is passed on to it.
  std::stop_source call_stop;
  // Leaves SENDING once, for SENT or STOPPED, and neither value is left again. After a rewind it
  // therefore stays SENT, and during the resend only stop_once_sent can end the call.
  std::atomic<int> phase{SENDING};
  request.body_source =
      BodySource{payload.size(),
                 [&](char* buffer, std::size_t max) -> std::expected<std::size_t, std::string> {
                   if (phase.load() == STOPPED) return std::unexpected(std::string("stopped"));
                   const std::size_t n = std::min(max, payload.size() - offset);
                   // Tested before the copy, so the last bytes go out only if SENT has won. With a
                   // payload of 10, an offset of 8 and a buffer of 16, n is 2 and this is the last
                   // piece.
                   if (offset + n == payload.size()) {
                     int expected = SENDING;
                     // The exchange also fails when the phase is already SENT, on a resend or on a
                     // further call at the end of the body; that is no stop, and the call goes on.
                     if (!phase.compare_exchange_strong(expected, SENT) && expected == STOPPED)
                       return std::unexpected(std::string("stopped"));
                     // A stop_once_sent requested earlier found the phase still SENDING and did
                     // nothing, so it has to be acted on here.
                     if (stop_once_sent.stop_requested()) call_stop.request_stop();
                   }
                   std::memcpy(buffer, payload.data() + offset, n);
                   offset += n;
                   return n;
                 },
                 [&](std::uint64_t to) -> std::expected<void, std::string> {
                   offset = static_cast<std::size_t>(to);
                   return {};
                 }};
  // If `stop` was requested before this call, the callback runs right here and the body is refused
  // from its first byte. Both callbacks are declared after the state they use, so they are
  // unregistered before it is destroyed.
  const std::stop_callback stop_before_sent(stop, [&] {
    int expected = SENDING;
    if (phase.compare_exchange_strong(expected, STOPPED)) call_stop.request_stop();
  });
  const std::stop_callback stop_after_sent(stop_once_sent, [&] {
    if (phase.load() == SENT) call_stop.request_stop();
  });
  request.stop = call_stop.get_token();

  auto response = client.send_for_text(request, TEXT_BODY_LIMIT_BYTES);
  if (!response) {
    ApiError error{ApiError::Kind::Network, 0, response.error().message()};
    // A stop that won before the body's end may show as the body's own refusal.
    error.stopped = response.error().stopped || phase.load() == STOPPED;
    return std::unexpected(std::move(error));
  }
  const long status = response->head.status;
  if (status < 400) {
    // A 204 has no body to parse; null stands for success without data.
    if (status == 204) return json(nullptr);
    if (!response->body)
      return std::unexpected(ApiError{ApiError::Kind::Network, 0, response->body.error()});
    return success_body_json(suffix, *response->body);
  }
  std::string text;
  if (response->body) {
    text = *response->body;
  } else {
    log_line("upload api " + std::string(suffix) + ": unreadable " + std::to_string(status) +
             " body: " + response->body.error());
  }
  // Invalid JSON gives a discarded value here, not an exception, and is_object is false for it, so
  // the raw text stays as the message. {"error":"quota"} gives "quota".
  const json parsed = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_object()) {
    auto error = parsed.find("error");
    if (error != parsed.end() && error->is_string()) text = error->get<std::string>();
  }
  std::string message = shorten_text(text, API_MESSAGE_CHARS);
  // The kinds split by status: 401 is Unauthorized, 500 to 599 is Server, and the rest, such as
  // 404, is Rejected.
  if (status == 401)
    return std::unexpected(ApiError{ApiError::Kind::Unauthorized, status, std::move(message)});
  if (status >= 500 && status <= 599) {
    return std::unexpected(ApiError{ApiError::Kind::Server, status, std::move(message)});
  }
  return std::unexpected(ApiError{ApiError::Kind::Rejected, status, std::move(message)});
}

std::expected<Initiated, ApiError> initiate_upload(const HttpClient& client,
                                                   const ApiCredentials& credentials,
                                                   const InitiateRequest& r,
                                                   const std::stop_token& stop) {
  json body{
      {"projectId", r.project_id}, {"fileName", r.file_name}, {"size", r.size}, {"parts", r.parts}};
  // Optional fields are left out when unset, not sent as null, and keepName is sent only when
  // true.
  if (r.mime_type) body["mimeType"] = *r.mime_type;
  if (r.task_id) body["taskId"] = *r.task_id;
  if (r.upload_session_id) body["uploadSessionId"] = *r.upload_session_id;
  if (r.keep_name) body["keepName"] = true;
  // The empty second token can never be stopped. Once the body is handed over, `stop` no longer
  // ends the call, so the id of an upload the service has created can still be read.
  auto value = post_json(client, credentials, "", body, stop, std::stop_token());
  if (!value) return std::unexpected(value.error());
  return convert<Initiated>("initiate", *value, [](const JsonFields& fields) {
    return Initiated{fields.text("id"), fields.text("name"), read_part_urls(fields.array("parts"))};
  });
}

std::expected<std::vector<PartUrl>, ApiError> part_urls_from_answer(const json& answer) {
  return convert<std::vector<PartUrl>>("part-urls", answer, [](const JsonFields& fields) {
    return read_part_urls(fields.array("parts"));
  });
}

std::expected<std::vector<PartUrl>, ApiError> request_part_urls(
    const HttpClient& client, const ApiCredentials& credentials, std::string_view server_file_id,
    const std::vector<std::uint32_t>& part_numbers, const std::stop_token& stop) {
  // The same token is passed twice, so a stop ends this call both before and after the body is
  // sent.
  auto value = post_json(client, credentials, file_action_path(server_file_id, "part-urls"),
                         json{{"partNumbers", part_numbers}}, stop, stop);
  if (!value) return std::unexpected(value.error());
  return part_urls_from_answer(*value);
}

std::expected<json, ApiError> complete_upload(
    const HttpClient& client, const ApiCredentials& credentials, std::string_view server_file_id,
    const std::vector<CompletedPart>& parts, const std::optional<std::string>& task_id,
    const std::optional<std::string>& folder_id,
    const std::optional<std::string>& upload_session_id, const std::stop_token& stop,
    const std::stop_token& cancel) {
  // Made an array explicitly, because a default json value is null and an empty part list would be
  // sent as that.
  json list = json::array();
  for (const auto& part : parts)
    list.push_back({{"etag", part.etag}, {"partNumber", part.part_number}});
  json body{{"parts", std::move(list)}};
  if (task_id) body["taskId"] = *task_id;
  if (folder_id) body["folderId"] = *folder_id;
  if (upload_session_id) body["uploadSessionId"] = *upload_session_id;
  // `stop` counts only until the request is handed over; after that only `cancel` gives up waiting
  // for the answer. The parsed answer is returned as it is, null for a 204.
  return post_json(client, credentials, file_action_path(server_file_id, "complete"), body, stop,
                   cancel);
}

std::expected<void, ApiError> abort_upload(const HttpClient& client,
                                           const ApiCredentials& credentials,
                                           std::string_view server_file_id) {
  // Neither token can be stopped, so ending the transfer does not cut off its own abort. The
  // answer's content is dropped, but a success body that is not JSON still comes back as an error.
  auto value = post_json(client, credentials, file_action_path(server_file_id, "abort"),
                         json::object(), std::stop_token(), std::stop_token());
  if (!value) return std::unexpected(value.error());
  return {};
}

}  // namespace qvrn
