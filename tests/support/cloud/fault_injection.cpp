// The fake cloud's faults: those scripted per route, the ones every route plays alike, and
// the random ones of chaos.
#include <iterator>
#include <random>

#include "support/cloud/fake_cloud.hpp"

namespace qvrn::test {

// Faults given a selector queue under a key of their own, so script("get", faults, 4096) fills
// "get#4096" and leaves the "get" queue alone. Repeated calls append, and take_fault plays a queue
// in that order.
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
  // The selector's queue is tried before the route's. Without a selector the first key is empty
  // and is skipped.
  for (const std::string& key :
       {selector ? route + "#" + std::to_string(*selector) : std::string(), route}) {
    if (key.empty()) continue;
    auto it = faults_.find(key);
    if (it == faults_.end() || it->second.empty()) continue;
    Fault fault = it->second.front();
    // Taken out as it is handed over, so one scripted fault breaks one request and a retry meets
    // the next.
    it->second.erase(it->second.begin());
    return fault;
  }
  return std::nullopt;
}

// Plays a Status, Drop or Stall fault; true when that answered the request.
bool FakeCloud::apply_common_fault(HttpExchange& exchange, const std::optional<Fault>& fault) {
  if (!fault) return false;
  switch (fault->kind) {
    case Fault::Kind::Status:
      // A request body left unread would make write_head close the connection.
      exchange.read_body_all();
      exchange.respond(fault->status, {{"Content-Type", fault->content_type}}, fault->body);
      return true;
    case Fault::Kind::Drop:
      exchange.drop();
      return true;
    case Fault::Kind::Stall:
      // A stall after some bytes needs a body to interrupt, so it is left to the caller, as is one
      // that stall() returns false for.
      if (fault->bytes == 0 && stall(exchange, *fault)) {
        exchange.drop();
        return true;
      }
      return false;
    default:
      return false;
  }
}

void FakeCloud::start_chaos(ChaosOptions options) {
  std::lock_guard lock(mutex_);
  // Reseeding restarts the draws. chaos_played_ is kept, so its counts add up over several runs.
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
  // Gives 0 to n - 1, and 0 for n == 0, so an empty answer needs no special case. It advances
  // chaos_random_, hence the lock.
  const auto below = [this](std::uint64_t n) {
    return n == 0 ? 0 : std::uniform_int_distribution<std::uint64_t>(0, n - 1)(chaos_random_);
  };
  // With fault_percent 25, draws 0 to 24 play a fault and 25 to 99 do not.
  if (below(100) >= chaos_->fault_percent) return std::nullopt;
  const Fault::Kind kind = chaos_->kinds[below(chaos_->kinds.size())];
  Fault fault = Fault::of(kind);
  switch (kind) {
    case Fault::Kind::Status:
      fault = Fault::with_status(SERVER_ERRORS[below(std::size(SERVER_ERRORS))], "chaos");
      break;
    case Fault::Kind::CutBody:
    case Fault::Kind::Reset:
      // Stays below length, so at least one byte of a non-empty body is missing.
      fault.bytes = below(length);
      break;
    case Fault::Kind::Stall:
      // Waits 20 to 299 ms; length + 1 lets the stall also fall after the last byte.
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
      // A 3,000,000-byte body and a draw of 700 give 3,000,000 bytes a second, thus 1 s. The 64
      // KiB floor lets small bodies finish sooner.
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
}  // namespace qvrn::test
