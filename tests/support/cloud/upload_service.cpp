// The service's upload API: initiate, part URLs, complete and abort, and the uploads it holds.
#include <algorithm>
#include <charconv>
#include <fstream>

#include "support/cloud/fake_cloud.hpp"
#include "support/cloud/file_entry.hpp"
#include "support/cloud/wire_format.hpp"
#include "support/hashing.hpp"

namespace qvrn::test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
// Answers the upload API and keeps the record of each upload. handle_api works out the route,
// applies a planned fault, reads and checks the request, then builds the answer under mutex_ and
// sends it after unlocking. An upload starts with initiate, gains parts through the store's PUTs,
// and ends with complete, which checks and joins them, or abort, which discards them.
// restore_upload puts an upload back without any request.
void respond_json(HttpExchange& exchange, int status, const json& body) {
  exchange.respond(status, {{"Content-Type", "application/json"}}, body.dump());
}

// "name (2).ext" for the first free k >= 2.
std::string free_name(const std::string& name, const std::set<std::string>& taken) {
  if (!taken.contains(name)) return name;
  // Only the last dot splits the name: "a.tar.gz" becomes "a.tar (2).gz". A leading dot is not an
  // extension, so ".profile" becomes ".profile (2)".
  const auto dot = name.rfind('.');
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
  for (int k = 2;; ++k) {
    std::string candidate = stem + " (" + std::to_string(k) + ")" + ext;
    if (!taken.contains(candidate)) return candidate;
  }
}

}  // namespace

// The key under which a completed upload is entered in files_ for download.
std::string uploaded_file_name(const std::string& upload_id) {
  return "uploads/" + upload_id;
}

// Lists parts in the order their PUTs were recorded. A part stored twice appears twice, and parts
// from restore_upload do not appear.
std::vector<std::uint32_t> FakeCloud::stored_part_order(const std::string& upload_id) const {
  std::lock_guard lock(mutex_);
  auto it = part_order_.find(upload_id);
  return it == part_order_.end() ? std::vector<std::uint32_t>{} : it->second;
}

std::optional<UploadRecord> FakeCloud::upload(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = uploads_.find(id);
  if (it == uploads_.end()) return std::nullopt;
  return it->second;
}

std::vector<UploadRecord> FakeCloud::uploads() const {
  std::lock_guard lock(mutex_);
  std::vector<UploadRecord> out;
  for (const auto& [id, u] : uploads_) out.push_back(u);
  return out;
}

// Token and device id must both match exactly. Header names are given in lower case because the
// request stores them so.
bool FakeCloud::authorized(const HttpExchange& exchange) const {
  return exchange.request().header("authorization") == "Bearer " + options_.access_token &&
         exchange.request().header("x-quorvelle-device-id") == options_.device_id;
}

// `rest` is what follows the API's base path: empty means initiate, and "/srv-3/complete" gives
// upload "srv-3" and route "complete". A lone "/srv-3" has no route and gets 404.
void FakeCloud::handle_api(HttpExchange& exchange, RequestRecord& entry, const std::string& rest) {
  std::string route;
  if (rest.empty()) {
    route = "initiate";
  } else {
    const auto slash = rest.find('/', 1);
    if (rest[0] != '/' || slash == std::string::npos) {
      // The body is read although it is not used, because an unread body would cost the
      // connection.
      exchange.read_body_all();
      respond_json(exchange, 404, {{"error", "no such route"}});
      return;
    }
    entry.upload_id = rest.substr(1, slash - 1);
    route = rest.substr(slash + 1);
  }
  entry.route = route;
  auto fault = take_fault(route, std::nullopt);
  if (apply_common_fault(exchange, fault)) return;

  // A body over 10 MiB or cut short gives nullopt, which turns into a null JSON value below and is
  // answered with 400.
  auto body_text = exchange.read_body_all(10 << 20);
  // A service call stalled after its bytes: the whole request has arrived, so the agent
  // waits for the answer rather than cutting the call short.
  if (fault && fault->kind == Fault::Kind::Stall && fault->bytes > 0) {
    ++stalled_calls_;
    // When stall returns true the connection is dropped before anything about the upload has
    // changed; otherwise the call goes on as usual.
    if (stall(exchange, *fault)) {
      exchange.drop();
      return;
    }
  }
  if (!authorized(exchange)) {
    respond_json(exchange, 401, {{"error", "invalid token or device"}});
    return;
  }
  // Parsing without exceptions turns bad JSON into a discarded value, which is not an object and
  // so gets 400. Every route needs an object, abort included.
  const json body = body_text ? json::parse(*body_text, nullptr, false) : json();
  if (!body.is_object()) {
    respond_json(exchange, 400, {{"error", "the body must be a JSON object"}});
    return;
  }
  json answer;
  int status = 200;
  {
    // Held for the whole decision, so the checks and the changes that follow them are one step to
    // other connections. Only `answer` and `status` leave the block.
    std::lock_guard lock(mutex_);
    if (route == "initiate") {
      // The unsigned test turns away negative and fractional numbers. A size of 0 passes, but 0
      // parts does not.
      const bool ok = body.contains("projectId") && body["projectId"].is_string() &&
                      body.contains("fileName") && body["fileName"].is_string() &&
                      body.contains("size") && body["size"].is_number_unsigned() &&
                      body.contains("parts") && body["parts"].is_number_unsigned() &&
                      body["parts"].get<std::uint64_t>() > 0;
      if (!ok) {
        status = 400;
        answer = {{"error", "projectId, fileName, size and parts are required"}};
      } else {
        UploadRecord upload;
        upload.id = "srv-" + std::to_string(next_upload_++);
        const std::string wanted = body["fileName"];
        // With keepName the name is used even if taken; otherwise a second "plan.pdf" becomes
        // "plan (2).pdf".
        upload.name = body.value("keepName", false) ? wanted : free_name(wanted, taken_names_);
        taken_names_.insert(upload.name);
        upload.initiate = body;
        const std::uint32_t parts = body["parts"].get<std::uint32_t>();
        json urls = json::array();
        const std::int64_t expires = unix_now() + options_.url_lifetime.count();
        // Hands out at most first_batch URLs: with 10 parts and a batch of 4, parts 1 to 4 come
        // now and the client asks for the others through part-urls.
        for (std::uint32_t n = 1; n <= std::min(parts, options_.first_batch); ++n) {
          urls.push_back({{"partNumber", n}, {"url", part_url(upload.id, n, expires)}});
        }
        // The store opens part files here without creating the folder, so it must exist before the
        // client learns its URLs.
        fs::create_directories(data_dir_ / "uploads" / upload.id);
        answer = {{"id", upload.id}, {"name", upload.name}, {"parts", urls}};
        entry.upload_id = upload.id;
        // Moved last, since the answer and the log entry above still read from it.
        uploads_[upload.id] = std::move(upload);
      }
    } else {
      auto it = uploads_.find(entry.upload_id);
      if (it == uploads_.end()) {
        status = 404;
        answer = {{"error", "upload not found"}};
      } else if (route == "part-urls") {
        const json& numbers = body.value("partNumbers", json());
        if (!numbers.is_array()) {
          status = 400;
          answer = {{"error", "partNumbers must be an array"}};
        } else {
          json urls = json::array();
          const std::int64_t expires = unix_now() + options_.url_lifetime.count();
          for (const auto& n : numbers) {
            entry.part_numbers.push_back(n.get<std::uint32_t>());
            urls.push_back(
                {{"partNumber", n}, {"url", part_url(it->first, n.get<std::uint32_t>(), expires)}});
          }
          answer = {{"parts", urls}};
        }
      } else if (route == "complete") {
        UploadRecord& upload = it->second;
        const json& parts = body.value("parts", json());
        // The first problem found is the one reported, and it stops the later checks. The upload
        // is changed only if none is found.
        std::string problem;
        const std::uint64_t expected_parts = upload.initiate["parts"];
        if (upload.aborted) problem = "the upload was aborted";
        if (problem.empty() && (!parts.is_array() || parts.size() != expected_parts)) {
          problem = "expected " + std::to_string(expected_parts) + " parts";
        }
        std::uint64_t total = 0;
        for (std::size_t i = 0; problem.empty() && i < parts.size(); ++i) {
          const std::uint32_t number = parts[i].value("partNumber", 0u);
          auto stored = upload.parts.find(number);
          // Entry i must carry number i + 1, so gaps, repeats and a missing number (read as 0) all
          // fail here.
          if (number != i + 1) {
            problem = "parts must be listed in order";
          } else if (stored == upload.parts.end()) {
            problem = "part " + std::to_string(number) + " was never stored";
          } else if (parts[i].value("etag", "") != stored->second.etag) {
            problem = "part " + std::to_string(number) + " has another ETag";
          } else {
            total += stored->second.size;
          }
        }
        // The stored sizes must add up to the size announced at initiate: 10 + 10 + 4 against 25
        // is refused with "the parts hold 24 bytes".
        if (problem.empty() && total != upload.initiate["size"].get<std::uint64_t>()) {
          problem = "the parts hold " + std::to_string(total) + " bytes";
        }
        if (!problem.empty()) {
          status = 400;
          answer = {{"error", problem}};
        } else {
          upload.completed = true;
          upload.complete = body;
          if (options_.keep_upload_bytes) {
            const fs::path folder = data_dir_ / "uploads" / upload.id;
            upload.assembled = folder / "assembled";
            // Opening truncates the file, so a repeated complete writes it afresh. The stream
            // closes at the end of this block, still under mutex_.
            std::ofstream out(upload.assembled, std::ios::binary);
            for (std::size_t n = 1; n <= parts.size(); ++n) {
              std::ifstream in(folder / ("part-" + std::to_string(n)), std::ios::binary);
              out << in.rdbuf();
            }
            // A finished upload can be downloaded again, as from the real service.
            auto served = std::make_shared<FileEntry>();
            served->path = upload.assembled;
            served->size = total;
            // Derived from the upload id, not the content, so it stays the same if the upload is
            // completed again.
            served->tag = md5_hex(upload.id).substr(0, 12);
            files_[uploaded_file_name(upload.id)] = served;
          }
          answer = {{"id", upload.id}, {"name", upload.name}, {"size", total}};
        }
      } else if (route == "abort") {
        // The record itself stays, marked as aborted: later PUTs get 404 and complete is refused
        // with the reason, while a second abort is again answered with 204.
        it->second.aborted = true;
        std::error_code ignored;
        for (const auto& [n, part] : it->second.parts) {
          fs::remove(data_dir_ / "uploads" / it->first / ("part-" + std::to_string(n)), ignored);
        }
        it->second.parts.clear();
        status = 204;
      } else {
        status = 404;
        answer = {{"error", "no such route"}};
      }
    }
  }
  // Cuts only the answer; the work above is already done. The head declares the full length, so
  // the client can tell that bytes are missing, and a retry meets the changed state.
  if (fault && fault->kind == Fault::Kind::CutBody) {
    const std::string text = answer.dump();
    exchange.write_head(status, {{"Content-Type", "application/json"}}, text.size());
    exchange.write_body(
        std::string_view(text).substr(0, std::min<std::uint64_t>(fault->bytes, text.size())));
    exchange.drop();
    return;
  }
  // A 204 response carries no body, so it cannot go through respond_json.
  if (status == 204) {
    exchange.respond(204, {}, "");
  } else {
    respond_json(exchange, status, answer);
  }
}

// The part files are written before the lock is taken, whatever keep_upload_bytes says, and the
// upload becomes visible only with the last line.
void FakeCloud::restore_upload(const std::string& id, json initiate,
                               const std::map<std::uint32_t, std::string>& parts) {
  const fs::path folder = data_dir_ / "uploads" / id;
  fs::create_directories(folder);
  UploadRecord upload;
  upload.id = id;
  upload.name = initiate.value("fileName", "");
  upload.initiate = std::move(initiate);
  for (const auto& [number, bytes] : parts) {
    std::ofstream(folder / ("part-" + std::to_string(number)), std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  std::lock_guard lock(mutex_);
  for (const auto& [number, bytes] : parts) {
    // MD5 tags come out the same as before for the same bytes, while serial tags are new ones.
    const std::string tag =
        options_.md5_etags ? md5_hex(bytes) : "part-" + std::to_string(++next_serial_);
    upload.parts[number] = StoredPart{bytes.size(), "\"" + tag + "\""};
  }
  std::uint64_t serial = 0;
  // The min keeps substr from throwing on an id shorter than 4 characters.
  const std::string_view digits = std::string_view(id).substr(std::min<std::size_t>(4, id.size()));
  if (id.starts_with("srv-") &&
      std::from_chars(digits.data(), digits.data() + digits.size(), serial).ec == std::errc()) {
    // Restoring "srv-7" moves the counter to at least 8, so a later initiate cannot reuse the id
    // and overwrite this record. It never moves back.
    next_upload_ = std::max(next_upload_, serial + 1);
  }
  taken_names_.insert(upload.name);
  uploads_[id] = std::move(upload);
}
}  // namespace qvrn::test
