#include "support/cloud/fake_cloud.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

#include "support/child_entry.hpp"
#include "support/hashing.hpp"

namespace qvrn::test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
constexpr std::string_view API_PREFIX = "/api/desktop/v1/uploads";

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

std::string xml_error(const std::string& code, const std::string& message) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + code + "</Code><Message>" +
         message + "</Message></Error>";
}

void respond_json(HttpExchange& exchange, int status, const json& body) {
  exchange.respond(status, {{"Content-Type", "application/json"}}, body.dump());
}

void respond_xml_error(HttpExchange& exchange, int status, const std::string& code,
                       const std::string& message) {
  exchange.respond(status, {{"Content-Type", "application/xml"}}, xml_error(code, message));
}

// "name (2).ext" for the first free k >= 2.
std::string free_name(const std::string& name, const std::set<std::string>& taken) {
  if (!taken.contains(name)) return name;
  const auto dot = name.rfind('.');
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
  for (int k = 2;; ++k) {
    std::string candidate = stem + " (" + std::to_string(k) + ")" + ext;
    if (!taken.contains(candidate)) return candidate;
  }
}

struct ByteRange {
  std::uint64_t first;
  std::uint64_t last;
};

// One "bytes=a-b", "bytes=a-" or "bytes=-n" range; nullopt when unsatisfiable or malformed.
std::optional<ByteRange> parse_range(const std::string& header, std::uint64_t size) {
  if (!header.starts_with("bytes=") || header.find(',') != std::string::npos) return std::nullopt;
  const std::string spec = header.substr(6);
  const auto dash = spec.find('-');
  if (dash == std::string::npos) return std::nullopt;
  const auto a = parse_number(spec.substr(0, dash));
  const auto b = parse_number(spec.substr(dash + 1));
  if (!a) {
    if (!b || *b == 0 || size == 0) return std::nullopt;
    return ByteRange{size - std::min(*b, size), size - 1};
  }
  if (*a >= size) return std::nullopt;
  const std::uint64_t last = b ? std::min(*b, size - 1) : size - 1;
  if (last < *a) return std::nullopt;
  return ByteRange{*a, last};
}

}  // namespace

Fault Fault::with_status(int status, std::string body, std::string content_type) {
  Fault f;
  f.kind = Kind::Status;
  f.status = status;
  f.body = std::move(body);
  f.content_type = std::move(content_type);
  return f;
}

Fault Fault::api_error(int status, const std::string& message) {
  return with_status(status, json{{"error", message}}.dump(), "application/json");
}

Fault Fault::store_error(int status, const std::string& code) {
  return with_status(status, xml_error(code, "scripted"), "application/xml");
}

Fault Fault::cut_body(std::uint64_t after_bytes) {
  return of(Kind::CutBody, after_bytes);
}

Fault Fault::stall(std::chrono::milliseconds duration, std::uint64_t after_bytes) {
  Fault f = of(Kind::Stall, after_bytes);
  f.duration = duration;
  return f;
}

Fault Fault::stall_until_hang_up(std::chrono::milliseconds duration, std::uint64_t after_bytes) {
  Fault f = stall(duration, after_bytes);
  f.until_hang_up = true;
  return f;
}

Fault Fault::slow(std::uint64_t bytes_per_second) {
  return of(Kind::Slow, bytes_per_second);
}

Fault Fault::drop() {
  return of(Kind::Drop);
}

Fault Fault::of(Kind kind, std::uint64_t bytes) {
  Fault f;
  f.kind = kind;
  f.bytes = bytes;
  return f;
}

Fault Fault::redirect(int status, std::string location) {
  Fault f = of(Kind::Redirect);
  f.status = status;
  f.body = std::move(location);
  return f;
}

Fault Fault::redirect_chain(int status, std::uint64_t hops) {
  Fault f = of(Kind::Redirect, std::max<std::uint64_t>(hops, 1));
  f.status = status;
  return f;
}

struct FakeCloud::FileEntry {
  fs::path path;
  std::uint64_t size = 0;
  std::string tag;  // stable part of the ETag
  bool weak = false;
  std::uint64_t served = 0;
  std::vector<std::uint64_t> change_points;  // served counts after which the ETag changes

  std::string etag() const {
    std::uint64_t version = 1;
    for (auto point : change_points) version += served >= point ? 1 : 0;
    return std::string(weak ? "W/" : "") + "\"" + tag + "-v" + std::to_string(version) + "\"";
  }
};

std::string uploaded_file_name(const std::string& upload_id) {
  return "uploads/" + upload_id;
}

FakeCloud::FakeCloud(FakeCloudOptions options) : options_(std::move(options)) {
  if (options_.data_dir) {
    data_dir_ = *options_.data_dir;
  } else {
    own_dir_ = std::make_unique<TempDir>();
    data_dir_ = own_dir_->path();
  }
  fs::create_directories(data_dir_ / "files");
  fs::create_directories(data_dir_ / "uploads");
  std::random_device random;
  for (int i = 0; i < 4; ++i) signing_key_ += std::to_string(random());
  // Assigned under the lock every request takes first: a request can arrive from another
  // process as soon as the server listens, and the lock is what orders its handler's reads
  // of origin_ after this write.
  std::lock_guard lock(mutex_);
  server_ = std::make_unique<HttpServer>([this](HttpExchange& e) { handle(e); }, options_.port,
                                         options_.tls);
  origin_ = options_.tls ? "https://localhost:" + std::to_string(server_->port())
                         : "http://127.0.0.1:" + std::to_string(server_->port());
}

FakeCloud::~FakeCloud() {
  {
    std::lock_guard lock(stall_mutex_);
    torn_down_ = true;
  }
  stall_ended_.notify_all();
  release_puts();
  server_.reset();
}

void FakeCloud::stall_for(std::chrono::milliseconds duration) {
  std::unique_lock lock(stall_mutex_);
  stall_ended_.wait_for(lock, duration, [this] { return torn_down_; });
}

bool FakeCloud::stall(HttpExchange& exchange, const Fault& fault) {
  if (!fault.until_hang_up) {
    stall_for(fault.duration);
    return false;
  }
  // Looks for the cloud's teardown between short looks at the connection; a hang-up is
  // seen the moment it arrives.
  constexpr auto LOOK = std::chrono::milliseconds(20);
  ++stalls_holding_;
  const auto deadline = std::chrono::steady_clock::now() + fault.duration;
  while (true) {
    {
      std::lock_guard lock(stall_mutex_);
      if (torn_down_) break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    const auto look = std::min<std::chrono::milliseconds>(
        LOOK, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
    if (exchange.client_closed(look)) {
      const auto seen = std::chrono::steady_clock::now();
      // No longer held by the time the hang-up can be seen.
      --stalls_holding_;
      std::lock_guard lock(hang_ups_mutex_);
      hang_ups_.push_back(seen);
      return true;
    }
  }
  --stalls_holding_;
  return false;
}

std::vector<std::chrono::steady_clock::time_point> FakeCloud::stall_hang_ups() const {
  std::lock_guard lock(hang_ups_mutex_);
  return hang_ups_;
}

std::string FakeCloud::origin() const {
  return origin_;
}

std::string FakeCloud::add_file(const std::string& name, std::string_view bytes) {
  auto entry = std::make_shared<FileEntry>();
  entry->path = data_dir_ / "files" / name;
  fs::create_directories(entry->path.parent_path());
  std::ofstream(entry->path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  entry->size = bytes.size();
  entry->tag = md5_hex(name).substr(0, 12);
  std::lock_guard lock(mutex_);
  files_[name] = entry;
  return file_url(name);
}

std::vector<std::string> FakeCloud::serve_existing_files() {
  std::vector<std::string> names;
  const fs::path root = data_dir_ / "files";
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    if (!item.is_regular_file()) continue;
    auto entry = std::make_shared<FileEntry>();
    entry->path = item.path();
    entry->size = item.file_size();
    const std::string name = fs::relative(item.path(), root).string();
    entry->tag = md5_hex(name + std::to_string(entry->size)).substr(0, 12);
    std::lock_guard lock(mutex_);
    files_[name] = entry;
    names.push_back(name);
  }
  return names;
}

std::string FakeCloud::file_url(const std::string& name) const {
  return origin() + "/files/" + name;
}

void FakeCloud::set_weak_etag(const std::string& name, bool weak) {
  std::lock_guard lock(mutex_);
  files_.at(name)->weak = weak;
}

void FakeCloud::change_etag_after(const std::string& name, std::uint64_t responses) {
  std::lock_guard lock(mutex_);
  auto& entry = *files_.at(name);
  entry.change_points.push_back(entry.served + responses);
}

std::string FakeCloud::etag_of(const std::string& name) const {
  std::lock_guard lock(mutex_);
  return files_.at(name)->etag();
}

std::string FakeCloud::part_url(const std::string& upload_id, std::uint32_t part,
                                std::int64_t expires) const {
  const std::string path = "/store/" + upload_id + "/" + std::to_string(part);
  const std::string signature =
      hmac_sha256_hex(signing_key_, "PUT\n" + path + "\n" + std::to_string(expires));
  return origin() + path + "?expires=" + std::to_string(expires) + "&signature=" + signature;
}

void FakeCloud::script(const std::string& route, std::vector<Fault> faults,
                       std::optional<std::uint64_t> selector) {
  const std::string key = selector ? route + "#" + std::to_string(*selector) : route;
  std::lock_guard lock(mutex_);
  auto& queue = faults_[key];
  queue.insert(queue.end(), faults.begin(), faults.end());
}

std::optional<Fault> FakeCloud::take_fault(const std::string& route,
                                           std::optional<std::uint64_t> selector) {
  std::lock_guard lock(mutex_);
  for (const std::string& key :
       {selector ? route + "#" + std::to_string(*selector) : std::string(), route}) {
    if (key.empty()) continue;
    auto it = faults_.find(key);
    if (it == faults_.end() || it->second.empty()) continue;
    Fault fault = it->second.front();
    it->second.erase(it->second.begin());
    return fault;
  }
  return std::nullopt;
}

void FakeCloud::record(RequestRecord entry) {
  std::lock_guard lock(mutex_);
  log_.push_back(std::move(entry));
}

std::vector<RequestRecord> FakeCloud::requests(const std::string& route) const {
  std::lock_guard lock(mutex_);
  if (route.empty()) return log_;
  std::vector<RequestRecord> out;
  for (const auto& r : log_) {
    if (r.route == route) out.push_back(r);
  }
  return out;
}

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

void FakeCloud::handle(HttpExchange& exchange) {
  const HttpRequest& request = exchange.request();
  RequestRecord entry;
  bool recorded = false;
  exchange.on_answer([&](int status) {
    entry.status = status;
    record(entry);
    recorded = true;
  });
  entry.method = request.method;
  entry.target = request.target;
  entry.connection = request.connection_id;
  entry.headers = request.headers;
  entry.route = "unknown";
  if (request.path.starts_with(API_PREFIX) && request.method == "POST") {
    handle_api(exchange, entry, request.path.substr(API_PREFIX.size()));
  } else if (request.path.starts_with("/store/") && request.method == "PUT") {
    entry.route = "put";
    handle_put(exchange, entry);
  } else if (request.path.starts_with("/files/") && request.method == "GET") {
    entry.route = "get";
    handle_get(exchange, entry);
  } else {
    exchange.read_body_all();
    exchange.respond(404, {{"Content-Type", "text/plain"}}, "no such route");
  }
  if (!recorded) record(std::move(entry));  // a handler that never answered
}

bool FakeCloud::authorized(const HttpExchange& exchange) const {
  return exchange.request().header("authorization") == "Bearer " + options_.access_token &&
         exchange.request().header("x-quorvelle-device-id") == options_.device_id;
}

// Plays a Status, Drop or Stall fault; true when that answered the request.
bool FakeCloud::apply_common_fault(HttpExchange& exchange, const std::optional<Fault>& fault) {
  if (!fault) return false;
  switch (fault->kind) {
    case Fault::Kind::Status:
      exchange.read_body_all();
      exchange.respond(fault->status, {{"Content-Type", fault->content_type}}, fault->body);
      return true;
    case Fault::Kind::Drop:
      exchange.drop();
      return true;
    case Fault::Kind::Stall:
      if (fault->bytes == 0 && stall(exchange, *fault)) {
        exchange.drop();
        return true;
      }
      return false;
    default:
      return false;
  }
}

void FakeCloud::handle_api(HttpExchange& exchange, RequestRecord& entry, const std::string& rest) {
  std::string route;
  if (rest.empty()) {
    route = "initiate";
  } else {
    const auto slash = rest.find('/', 1);
    if (rest[0] != '/' || slash == std::string::npos) {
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

  auto body_text = exchange.read_body_all(10 << 20);
  // A service call stalled after its bytes: the whole request has arrived, so the agent
  // waits for the answer rather than cutting the call short.
  if (fault && fault->kind == Fault::Kind::Stall && fault->bytes > 0) {
    ++stalled_calls_;
    if (stall(exchange, *fault)) {
      exchange.drop();
      return;
    }
  }
  if (!authorized(exchange)) {
    respond_json(exchange, 401, {{"error", "invalid token or device"}});
    return;
  }
  const json body = body_text ? json::parse(*body_text, nullptr, false) : json();
  if (!body.is_object()) {
    respond_json(exchange, 400, {{"error", "the body must be a JSON object"}});
    return;
  }
  json answer;
  int status = 200;
  {
    std::lock_guard lock(mutex_);
    if (route == "initiate") {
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
        upload.name = body.value("keepName", false) ? wanted : free_name(wanted, taken_names_);
        taken_names_.insert(upload.name);
        upload.initiate = body;
        const std::uint32_t parts = body["parts"].get<std::uint32_t>();
        json urls = json::array();
        const std::int64_t expires = unix_now() + options_.url_lifetime.count();
        for (std::uint32_t n = 1; n <= std::min(parts, options_.first_batch); ++n) {
          urls.push_back({{"partNumber", n}, {"url", part_url(upload.id, n, expires)}});
        }
        fs::create_directories(data_dir_ / "uploads" / upload.id);
        answer = {{"id", upload.id}, {"name", upload.name}, {"parts", urls}};
        entry.upload_id = upload.id;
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
            std::ofstream out(upload.assembled, std::ios::binary);
            for (std::size_t n = 1; n <= parts.size(); ++n) {
              std::ifstream in(folder / ("part-" + std::to_string(n)), std::ios::binary);
              out << in.rdbuf();
            }
            // A finished upload can be downloaded again, as from the real service.
            auto served = std::make_shared<FileEntry>();
            served->path = upload.assembled;
            served->size = total;
            served->tag = md5_hex(upload.id).substr(0, 12);
            files_[uploaded_file_name(upload.id)] = served;
          }
          answer = {{"id", upload.id}, {"name", upload.name}, {"size", total}};
        }
      } else if (route == "abort") {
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
  if (fault && fault->kind == Fault::Kind::CutBody) {
    const std::string text = answer.dump();
    exchange.write_head(status, {{"Content-Type", "application/json"}}, text.size());
    exchange.write_body(
        std::string_view(text).substr(0, std::min<std::uint64_t>(fault->bytes, text.size())));
    exchange.drop();
    return;
  }
  if (status == 204) {
    exchange.respond(204, {}, "");
  } else {
    respond_json(exchange, status, answer);
  }
}

void FakeCloud::hold_gets_until(std::size_t count, std::chrono::milliseconds patience) {
  std::lock_guard lock(stall_mutex_);
  hold_gets_until_ = count;
  hold_gets_patience_ = patience;
}

void FakeCloud::hold_puts_until(std::size_t count, std::chrono::milliseconds patience) {
  std::lock_guard lock(puts_mutex_);
  hold_until_ = count;
  hold_patience_ = patience;
}

void FakeCloud::release_puts() {
  std::lock_guard lock(puts_mutex_);
  hold_until_ = 0;
  puts_changed_.notify_all();
}

std::size_t FakeCloud::max_puts_in_flight() const {
  std::lock_guard lock(puts_mutex_);
  return max_puts_in_flight_;
}

std::size_t FakeCloud::puts_in_flight() const {
  std::lock_guard lock(puts_mutex_);
  return puts_in_flight_;
}

void FakeCloud::handle_put(HttpExchange& exchange, RequestRecord& entry) {
  {
    std::unique_lock lock(puts_mutex_);
    max_puts_in_flight_ = std::max(max_puts_in_flight_, ++puts_in_flight_);
    puts_changed_.notify_all();
    if (hold_until_ > 0) {
      const bool reached = puts_changed_.wait_for(lock, hold_patience_, [this] {
        return puts_in_flight_ >= hold_until_ || hold_until_ == 0;
      });
      if (reached) hold_until_ = 0;  // released together; later PUTs go straight on
    }
  }
  struct Leave {
    FakeCloud& cloud;
    ~Leave() {
      std::lock_guard lock(cloud.puts_mutex_);
      --cloud.puts_in_flight_;
      cloud.puts_changed_.notify_all();
    }
  } leave{*this};
  serve_put(exchange, entry);
}

void FakeCloud::serve_put(HttpExchange& exchange, RequestRecord& entry) {
  const HttpRequest& request = exchange.request();
  const std::string rest = request.path.substr(7);  // after "/store/"
  const auto slash = rest.find('/');
  const auto part =
      slash == std::string::npos ? std::nullopt : parse_number(rest.substr(slash + 1));
  if (!part || *part == 0 || *part > 10000) {
    respond_xml_error(exchange, 400, "InvalidArgument", "bad part");
    return;
  }
  entry.upload_id = rest.substr(0, slash);
  entry.part = static_cast<std::uint32_t>(*part);
  auto fault = take_fault("put", *part);
  if (apply_common_fault(exchange, fault)) return;

  const auto expires = request.query_param("expires");
  const auto signature = request.query_param("signature");
  const auto expires_at = expires ? parse_number(*expires) : std::nullopt;
  if (!expires_at || !signature ||
      *signature != hmac_sha256_hex(signing_key_, "PUT\n" + request.path + "\n" + *expires)) {
    respond_xml_error(exchange, 403, "SignatureDoesNotMatch",
                      "The request signature does not match");
    return;
  }
  if (static_cast<std::int64_t>(*expires_at) < unix_now()) {
    respond_xml_error(exchange, 403, "AccessDenied", "Request has expired");
    return;
  }
  if (!request.content_length) {
    respond_xml_error(exchange, 411, "MissingContentLength", "Content-Length is required");
    return;
  }
  bool known;
  {
    std::lock_guard lock(mutex_);
    auto it = uploads_.find(entry.upload_id);
    known = it != uploads_.end() && !it->second.aborted;
  }
  // Answered without the lock: the answer is recorded under it.
  if (!known) {
    respond_xml_error(exchange, 404, "NoSuchUpload", "The upload does not exist");
    return;
  }

  const fs::path folder = data_dir_ / "uploads" / entry.upload_id;
  const fs::path final_path = folder / ("part-" + std::to_string(*part));
  const fs::path temporary = folder / ("part-" + std::to_string(*part) + ".receiving-" +
                                       std::to_string(request.connection_id));
  const bool keep = options_.keep_upload_bytes;
  const int fd = keep ? ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)
                      : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::uint64_t received = 0;
  const std::uint64_t cut_after =
      fault && fault->kind == Fault::Kind::CutBody ? fault->bytes : UINT64_MAX;
  std::string md5_hex_digest;
  if (options_.md5_etags || cut_after != UINT64_MAX) {
    Md5 md5;
    std::vector<char> buffer(1 << 20);
    while (!exchange.body_complete() && received < cut_after) {
      const std::size_t want = std::min<std::uint64_t>(buffer.size(), cut_after - received);
      const std::size_t got = exchange.read_body(buffer.data(), want);
      if (got == 0) break;
      md5.update(buffer.data(), got);
      if (fd >= 0 && ::write(fd, buffer.data(), got) != static_cast<ssize_t>(got)) break;
      received += got;
    }
    md5_hex_digest = md5.hex();
  } else if (fd >= 0) {
    received = exchange.receive_body_into(fd);
  }
  if (fd >= 0) ::close(fd);
  if (!exchange.body_complete() || fd < 0) {
    std::error_code ignored;
    if (keep) fs::remove(temporary, ignored);
    exchange.drop();
    return;
  }
  if (keep) fs::rename(temporary, final_path);
  std::string etag;
  {
    std::lock_guard lock(mutex_);
    etag = "\"" + (options_.md5_etags ? md5_hex_digest : "part-" + std::to_string(++next_serial_)) +
           "\"";
    auto& upload = uploads_[entry.upload_id];
    upload.parts[static_cast<std::uint32_t>(*part)] = StoredPart{received, etag};
    part_order_[entry.upload_id].push_back(static_cast<std::uint32_t>(*part));
  }
  if (fault && fault->kind == Fault::Kind::LongEtag) {
    etag.insert(etag.size() - 1, fault->bytes > etag.size() ? fault->bytes - etag.size() : 0, 'x');
    std::lock_guard lock(mutex_);
    uploads_[entry.upload_id].parts[static_cast<std::uint32_t>(*part)].etag = etag;
  }
  Headers headers;
  if (!fault || fault->kind != Fault::Kind::NoEtag) {
    headers.emplace_back(
        "ETag", fault && fault->kind == Fault::Kind::PaddedEtag ? "  " + etag + "  " : etag);
  }
  exchange.respond(200, headers, "");
}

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
    const std::string tag =
        options_.md5_etags ? md5_hex(bytes) : "part-" + std::to_string(++next_serial_);
    upload.parts[number] = StoredPart{bytes.size(), "\"" + tag + "\""};
  }
  std::uint64_t serial = 0;
  const std::string_view digits = std::string_view(id).substr(std::min<std::size_t>(4, id.size()));
  if (id.starts_with("srv-") &&
      std::from_chars(digits.data(), digits.data() + digits.size(), serial).ec == std::errc()) {
    next_upload_ = std::max(next_upload_, serial + 1);
  }
  taken_names_.insert(upload.name);
  uploads_[id] = std::move(upload);
}

std::string fault_name(Fault::Kind kind) {
  switch (kind) {
    case Fault::Kind::Status:
      return "status";
    case Fault::Kind::CutBody:
      return "cutBody";
    case Fault::Kind::Stall:
      return "stall";
    case Fault::Kind::Drop:
      return "drop";
    case Fault::Kind::IgnoreRange:
      return "ignoreRange";
    case Fault::Kind::WrongContentRange:
      return "wrongContentRange";
    case Fault::Kind::Compressed:
      return "compressed";
    case Fault::Kind::ExtraBytes:
      return "extraBytes";
    case Fault::Kind::NoEtag:
      return "noEtag";
    case Fault::Kind::PaddedEtag:
      return "paddedEtag";
    case Fault::Kind::LongEtag:
      return "longEtag";
    case Fault::Kind::Redirect:
      return "redirect";
    case Fault::Kind::NoContentRange:
      return "noContentRange";
    case Fault::Kind::OtherTotal:
      return "otherTotal";
    case Fault::Kind::OtherEtag:
      return "otherEtag";
    case Fault::Kind::WeakEtag:
      return "weakEtag";
    case Fault::Kind::Reset:
      return "reset";
    case Fault::Kind::UnterminatedChunks:
      return "unterminatedChunks";
    case Fault::Kind::LongContentLength:
      return "longContentLength";
    case Fault::Kind::EndlessBody:
      return "endlessBody";
    case Fault::Kind::Slow:
      return "slow";
  }
  return "unknown";
}

std::vector<Fault::Kind> ChaosOptions::chaos_repertoire() {
  using K = Fault::Kind;
  return {K::Status,
          K::CutBody,
          K::Stall,
          K::Drop,
          K::IgnoreRange,
          K::WrongContentRange,
          K::Compressed,
          K::ExtraBytes,
          K::Redirect,
          K::NoContentRange,
          K::OtherTotal,
          K::OtherEtag,
          K::WeakEtag,
          K::Reset,
          K::UnterminatedChunks,
          K::LongContentLength,
          K::Slow};
}

void FakeCloud::start_chaos(ChaosOptions options) {
  std::lock_guard lock(mutex_);
  chaos_random_.seed(options.seed);
  chaos_ = std::move(options);
}

void FakeCloud::stop_chaos() {
  std::lock_guard lock(mutex_);
  chaos_.reset();
}

std::map<std::string, std::uint64_t> FakeCloud::chaos_played() const {
  std::lock_guard lock(mutex_);
  return chaos_played_;
}

std::optional<Fault> FakeCloud::draw_chaos(std::uint64_t length) {
  static constexpr int SERVER_ERRORS[] = {500, 502, 503, 504};
  static constexpr int REDIRECTS[] = {301, 302, 307};
  // Longer than any client follows, now and then.
  constexpr std::uint64_t TOO_MANY_HOPS = 6;
  constexpr std::uint64_t TOTAL_SLACK = 1 << 20;
  std::lock_guard lock(mutex_);
  if (!chaos_ || chaos_->kinds.empty()) return std::nullopt;
  const auto below = [this](std::uint64_t n) {
    return n == 0 ? 0 : std::uniform_int_distribution<std::uint64_t>(0, n - 1)(chaos_random_);
  };
  if (below(100) >= chaos_->fault_percent) return std::nullopt;
  const Fault::Kind kind = chaos_->kinds[below(chaos_->kinds.size())];
  Fault fault = Fault::of(kind);
  switch (kind) {
    case Fault::Kind::Status:
      fault = Fault::with_status(SERVER_ERRORS[below(std::size(SERVER_ERRORS))], "chaos");
      break;
    case Fault::Kind::CutBody:
    case Fault::Kind::Reset:
      fault.bytes = below(length);
      break;
    case Fault::Kind::Stall:
      fault = Fault::stall(std::chrono::milliseconds(20 + below(280)), below(length + 1));
      break;
    case Fault::Kind::ExtraBytes:
      fault.bytes = 1 + below(64);
      break;
    case Fault::Kind::OtherTotal:
      fault.bytes = 1 + below(TOTAL_SLACK);
      break;
    case Fault::Kind::LongContentLength:
      fault.bytes = 1 + below(1000);
      break;
    case Fault::Kind::Slow:  // the body takes 0.3 to 1.5 s
      fault = Fault::slow(std::max<std::uint64_t>(64 * 1024, length * 1000 / (300 + below(1200))));
      break;
    case Fault::Kind::Redirect:
      fault = Fault::redirect_chain(REDIRECTS[below(std::size(REDIRECTS))],
                                    below(8) == 0 ? TOO_MANY_HOPS : 1 + below(3));
      break;
    default:
      break;
  }
  ++chaos_played_[fault_name(kind)];
  return fault;
}

void FakeCloud::handle_get(HttpExchange& exchange, RequestRecord& entry) {
  const HttpRequest& request = exchange.request();
  struct InFlight {
    std::atomic<std::uint64_t>& now;
    InFlight(std::atomic<std::uint64_t>& n, std::atomic<std::uint64_t>& most) : now(n) {
      const std::uint64_t mine = ++now;
      std::uint64_t seen = most.load();
      while (mine > seen && !most.compare_exchange_weak(seen, mine)) {
      }
    }
    ~InFlight() { --now; }
  } in_flight(gets_in_flight_, max_gets_in_flight_);
  struct Waiting {
    std::atomic<std::uint64_t>& now;
    Waiting(std::atomic<std::uint64_t>& n, std::atomic<std::uint64_t>& most) : now(n) {
      const std::uint64_t mine = ++now;
      std::uint64_t seen = most.load();
      while (mine > seen && !most.compare_exchange_weak(seen, mine)) {
      }
    }
    ~Waiting() { --now; }
  };
  std::optional<Waiting> waiting;
  waiting.emplace(gets_waiting_, max_gets_waiting_);
  {
    std::unique_lock lock(stall_mutex_);
    if (hold_gets_until_ > 0) {
      stall_ended_.notify_all();
      stall_ended_.wait_for(lock, hold_gets_patience_, [this] {
        return gets_waiting_.load() >= hold_gets_until_ || hold_gets_until_ == 0 || torn_down_;
      });
      // Released together (or out of patience); later GETs go straight on.
      hold_gets_until_ = 0;
      stall_ended_.notify_all();
    }
  }
  entry.file = request.path.substr(7);  // after "/files/"
  entry.range = request.header("range");
  std::shared_ptr<FileEntry> file;
  {
    std::lock_guard lock(mutex_);
    auto it = files_.find(entry.file);
    if (it != files_.end()) file = it->second;
  }
  std::optional<ByteRange> asked;
  if (file && !entry.range.empty()) asked = parse_range(entry.range, file->size);

  std::optional<Fault> fault;
  if (const auto hops = request.query_param("hops")) {
    // A hop of a redirect chain: the next hop, or at its end the file as it is.
    const auto left = parse_number(*hops);
    const auto status = parse_number(request.query_param("status").value_or(""));
    if (left && *left > 0) fault = Fault::redirect_chain(status ? int(*status) : 302, *left);
  } else {
    fault = take_fault("get", asked ? std::optional(asked->first) : std::nullopt);
    if (!fault && file) {
      const std::uint64_t answer_length = entry.range.empty() ? file->size
                                          : asked             ? asked->last - asked->first + 1
                                                              : 0;
      fault = draw_chaos(answer_length);
    }
  }
  if (fault) entry.fault = fault_name(fault->kind);
  std::string etag;
  if (file && !(fault && fault->kind == Fault::Kind::Redirect)) {
    std::lock_guard lock(mutex_);
    etag = file->etag();
    ++file->served;  // redirects are not answers of the file
  }
  if (fault && fault->kind == Fault::Kind::Stall && fault->bytes == 0) {
    if (stall(exchange, *fault)) {  // before the answer
      exchange.drop();
      return;
    }
    fault->duration = std::chrono::milliseconds(0);
  }
  if (options_.get_latency.count() > 0) stall_for(options_.get_latency);
  waiting.reset();
  if (fault && fault->kind == Fault::Kind::Status) {
    // A scripted error closes its connection, so the next scripted fault meets a fresh
    // one: a client quietly retries a request whose reused connection was dropped, which
    // would hide a Drop scripted after this answer.
    exchange.respond(fault->status,
                     {{"Content-Type", fault->content_type}, {"Connection", "close"}}, fault->body);
    return;
  }
  if (fault && fault->kind == Fault::Kind::Redirect) {
    const std::string location =
        !fault->body.empty() ? fault->body
                             : file_url(entry.file) + "?hops=" + std::to_string(fault->bytes - 1) +
                                   "&status=" + std::to_string(fault->status);
    exchange.respond(fault->status, {{"Location", location}, {"Content-Type", "text/plain"}}, "");
    return;
  }
  if (fault && fault->kind == Fault::Kind::Reset && fault->bytes == 0) {
    exchange.reset();
    return;
  }
  if (apply_common_fault(exchange, fault)) return;
  if (!file) {
    exchange.respond(404, {{"Content-Type", "text/plain"}}, "not found");
    return;
  }
  const auto kind = fault ? fault->kind : Fault::Kind::Status;
  const bool faulted = fault.has_value();

  std::uint64_t first = 0;
  std::uint64_t last = file->size == 0 ? 0 : file->size - 1;
  int status = 200;
  if (!entry.range.empty() && !(faulted && kind == Fault::Kind::IgnoreRange)) {
    if (!asked) {
      exchange.respond(416, {{"Content-Range", "bytes */" + std::to_string(file->size)}}, "");
      return;
    }
    first = asked->first;
    last = asked->last;
    status = 206;
  }
  const std::uint64_t length = file->size == 0 ? 0 : last - first + 1;
  if (faulted && kind == Fault::Kind::OtherEtag) etag = "\"" + file->tag + "-other\"";
  if (faulted && kind == Fault::Kind::WeakEtag && !etag.starts_with("W/")) etag = "W/" + etag;
  Headers headers{
      {"Content-Type", "application/octet-stream"}, {"Accept-Ranges", "bytes"}, {"ETag", etag}};
  if (status == 206 && !(faulted && kind == Fault::Kind::NoContentRange)) {
    const std::uint64_t shift = faulted && kind == Fault::Kind::WrongContentRange ? 1 : 0;
    const std::uint64_t more = faulted && kind == Fault::Kind::OtherTotal ? fault->bytes : 0;
    headers.emplace_back("Content-Range", "bytes " + std::to_string(first + shift) + "-" +
                                              std::to_string(last + shift) + "/" +
                                              std::to_string(file->size + more));
  }
  if (faulted && kind == Fault::Kind::Compressed) headers.emplace_back("Content-Encoding", "gzip");
  const std::uint64_t extra = faulted && kind == Fault::Kind::ExtraBytes ? fault->bytes : 0;
  if (faulted && kind == Fault::Kind::EndlessBody) {
    const std::string piece(64 * 1024, 'X');
    bool ok = exchange.write_head(status, headers,
                                  fault->bytes > 0 ? std::optional(fault->bytes) : std::nullopt);
    while (ok) {
      ok = exchange.write_body(piece);
      if (ok) endless_bytes_sent_ += piece.size();
    }
    exchange.drop();
    return;
  }

  const int fd = ::open(file->path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    exchange.respond(500, {}, "cannot open");
    return;
  }
  if (faulted &&
      (kind == Fault::Kind::CutBody || kind == Fault::Kind::Stall || kind == Fault::Kind::Reset ||
       kind == Fault::Kind::UnterminatedChunks || kind == Fault::Kind::LongContentLength)) {
    serve_body_fault(exchange, *fault, fd, first, length, status, std::move(headers));
    ::close(fd);
    return;
  }
  bool ok = exchange.write_head(status, headers, length + extra);
  std::uint64_t rate = options_.get_rate;
  if (faulted && kind == Fault::Kind::Slow) {
    rate = std::max<std::uint64_t>(fault->bytes, 1);
  } else if (rate > 0 && options_.get_rate_spread > 0) {
    const double spread = std::min(options_.get_rate_spread, 99u) / 100.0;
    std::lock_guard lock(mutex_);
    const double factor =
        std::uniform_real_distribution<double>(1 - spread, 1 + spread)(rate_random_);
    rate =
        std::max<std::uint64_t>(1, static_cast<std::uint64_t>(static_cast<double>(rate) * factor));
  }
  ok = ok && (rate > 0 ? send_paced(exchange, fd, first, length, rate)
                       : exchange.send_file(fd, first, length));
  ::close(fd);
  if (ok && extra > 0) ok = exchange.write_body(std::string(extra, 'X'));
  if (!ok) {
    exchange.drop();
    return;
  }
  exchange.finish();
}

// The faults that break a body: all of them begin with a head that promises the answer.
void FakeCloud::serve_body_fault(HttpExchange& exchange, const Fault& fault, int fd,
                                 std::uint64_t first, std::uint64_t length, int status,
                                 Headers headers) {
  switch (fault.kind) {
    case Fault::Kind::UnterminatedChunks: {
      headers.emplace_back("Transfer-Encoding", "chunked");
      bool ok = exchange.write_head(status, headers, std::nullopt);
      std::vector<char> buffer(64 * 1024);
      for (std::uint64_t sent = 0; ok && sent < length;) {
        const std::size_t want = std::min<std::uint64_t>(buffer.size(), length - sent);
        const ssize_t got = ::pread(fd, buffer.data(), want, static_cast<off_t>(first + sent));
        if (got <= 0) break;
        char size_line[32];
        std::snprintf(size_line, sizeof size_line, "%zx\r\n", static_cast<std::size_t>(got));
        ok = exchange.write_body(size_line) &&
             exchange.write_body(std::string_view(buffer.data(), static_cast<std::size_t>(got))) &&
             exchange.write_body("\r\n");
        sent += static_cast<std::uint64_t>(got);
      }
      exchange.drop();  // the "0\r\n\r\n" that ends the body never comes
      return;
    }
    case Fault::Kind::LongContentLength:
      if (exchange.write_head(status, headers, length + fault.bytes)) {
        exchange.send_file(fd, first, length);
      }
      exchange.drop();
      return;
    default:
      break;
  }
  // Cut, stall or reset after `bytes` of the body.
  const std::uint64_t before = std::min(fault.bytes, length);
  bool ok = exchange.write_head(status, headers, length);
  ok = ok && exchange.send_file(fd, first, before);
  if (fault.kind == Fault::Kind::CutBody) {
    exchange.drop();
    return;
  }
  if (fault.kind == Fault::Kind::Reset) {
    exchange.reset();
    return;
  }
  if (stall(exchange, fault)) {
    exchange.drop();
    return;
  }
  ok = ok && exchange.send_file(fd, first + before, length - before);
  if (!ok) {
    exchange.drop();
    return;
  }
  exchange.finish();
}

bool FakeCloud::send_paced(HttpExchange& exchange, int fd, std::uint64_t first,
                           std::uint64_t length, std::uint64_t rate) {
  // Pieces of a fiftieth of a second's worth (at least 1 KiB, at most 64 KiB), each sent
  // when the pace allows it.
  const std::uint64_t piece = std::clamp<std::uint64_t>(rate / 50, 1024, 64 * 1024);
  const auto start = std::chrono::steady_clock::now();
  for (std::uint64_t sent = 0; sent < length;) {
    const std::uint64_t n = std::min(piece, length - sent);
    if (!exchange.send_file(fd, first + sent, n)) return false;
    sent += n;
    const auto due = start + std::chrono::microseconds(sent * 1000000 / rate);
    const auto now = std::chrono::steady_clock::now();
    if (due > now) {
      stall_for(std::chrono::ceil<std::chrono::milliseconds>(due - now));
      std::lock_guard lock(stall_mutex_);
      if (torn_down_) return false;
    }
  }
  return true;
}

TestPki make_test_pki(const fs::path& folder) {
  fs::create_directories(folder);
  const auto q = [](const fs::path& p) { return "'" + p.string() + "'"; };
  TestPki pki{folder / "ca.pem", {folder / "server.pem", folder / "server.key"}};
  const fs::path ca_key = folder / "ca.key";
  const fs::path csr = folder / "server.csr";
  const fs::path ext = folder / "server.ext";
  std::ofstream(ext) << "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                        "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n";
  const std::string curve = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  const std::string commands =
      "openssl req -x509" + curve + " -keyout " + q(ca_key) + " -out " + q(pki.ca_certificate) +
      " -days 2 -subj '/CN=qvrn throw-away test CA' -addext basicConstraints=critical,CA:TRUE"
      " -addext keyUsage=critical,keyCertSign,cRLSign && "
      "openssl req" +
      curve + " -keyout " + q(pki.server.private_key) + " -out " + q(csr) +
      " -subj '/CN=localhost' && "
      "openssl x509 -req -in " +
      q(csr) + " -CA " + q(pki.ca_certificate) + " -CAkey " + q(ca_key) + " -CAcreateserial -out " +
      q(pki.server.certificate_chain) + " -days 2 -extfile " + q(ext);
  if (std::system(("(" + commands + ") >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("openssl could not make the test certificates");
  }
  return pki;
}

nlohmann::json session_for(const FakeCloud& cloud, const std::string& refresh_token) {
  return {{"accessToken", cloud.options().access_token},
          {"refreshToken", refresh_token},
          {"apiOrigin", cloud.origin()},
          {"deviceId", cloud.options().device_id}};
}

bool run_trusting_child(const fs::path& ca, const std::string& entry, const std::string& argument,
                        std::string& output) {
  const fs::path log = ca.parent_path() / "child.log";
  const std::string command = "unshare -m --propagation private sh -c 'mount --bind \"" +
                              ca.string() + "\" " + SYSTEM_BUNDLE + " && " + CHILD_ENTRY_VARIABLE +
                              "=" + entry + " " + CHILD_ARGUMENT_VARIABLE + "=\"" + argument +
                              "\" exec /proc/" + std::to_string(::getpid()) + "/exe' > " +
                              log.string() + " 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream in(log);
  output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
         output.find("[  PASSED  ] 1 test") != std::string::npos;
}

}  // namespace qvrn::test
