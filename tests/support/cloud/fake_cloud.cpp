/*
 * Starts and tears down the fake cloud's HTTP server, sends each request to the handler for its
 * route and keeps the request log. handle() fills a record, lets the route's handler add to it,
 * and logs it when the exchange reports an answer or, failing that, once the handler is back.
 * Stalls wait on the teardown flag, so destruction can cut them short. The log, that flag and the
 * hang-up times each have their own mutex.
 */
#include "support/cloud/fake_cloud.hpp"

#include <algorithm>
#include <chrono>
#include <random>
#include <string_view>

namespace qvrn::test {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view API_PREFIX = "/api/desktop/v1/uploads";

}  // namespace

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
  // The port is asked of the server, since the one in the options is 0 by default.
  origin_ = options_.tls ? "https://localhost:" + std::to_string(server_->port())
                         : "http://127.0.0.1:" + std::to_string(server_->port());
}

FakeCloud::~FakeCloud() {
  {
    // Set under the mutex, so a stall that has just tested the flag and is about to sleep cannot
    // miss the notification.
    std::lock_guard lock(stall_mutex_);
    torn_down_ = true;
  }
  stall_ended_.notify_all();
  // The server waits for its running handlers when destroyed, so held PUTs, like the stalls, must
  // be let go before the reset.
  release_puts();
  server_.reset();
}

void FakeCloud::stall_for(std::chrono::milliseconds duration) {
  std::unique_lock lock(stall_mutex_);
  // The predicate ignores spurious wake-ups and returns at once when teardown has already begun.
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
    // The last look is cut to the time left: 5 ms before the deadline it lasts 5 ms, not 20.
    // Rounding up turns 0.3 ms into 1 ms, where truncation would give 0 and make the loop spin.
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
  // Reached on teardown as well as at the deadline; neither counts as a hang-up.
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

void FakeCloud::handle(HttpExchange& exchange) {
  const HttpRequest& request = exchange.request();
  RequestRecord entry;
  bool recorded = false;
  // The callback holds the entry by reference, so the log gets a copy of whatever the handler has
  // filled in by the time of the answer; later changes to the entry are not logged.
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
    // A target path of /api/desktop/v1/uploads/7/complete is handed on as /7/complete, and the
    // bare prefix as an empty string.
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

nlohmann::json session_for(const FakeCloud& cloud, const std::string& refresh_token) {
  return {{"accessToken", cloud.options().access_token},
          {"refreshToken", refresh_token},
          {"apiOrigin", cloud.origin()},
          {"deviceId", cloud.options().device_id}};
}
}  // namespace qvrn::test
