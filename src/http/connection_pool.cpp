/*
 * Idle drivers sit in one vector in hand-back order, so a backward scan meets the newest first and
 * a forward scan the oldest.
 */
#include "http/connection_pool.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "http/curl_driver.hpp"

namespace qvrn {

ConnectionPool::ConnectionPool() = default;

// Defined here because unique_ptr can delete a CurlDriver only where its type is complete.
ConnectionPool::~ConnectionPool() = default;

std::unique_ptr<CurlDriver> ConnectionPool::take(const std::string& origin) {
  {
    std::lock_guard lock(mutex_);
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if (it->origin == origin) {
        std::unique_ptr<CurlDriver> driver = std::move(it->driver);
        // base() points one past the reverse iterator's element, hence the step first.
        idle_.erase(std::next(it).base());
        return driver;
      }
    }
  }
  return CurlDriver::create();
}

void ConnectionPool::give_back(const std::string& origin, std::unique_ptr<CurlDriver> driver) {
  std::vector<std::unique_ptr<CurlDriver>> closed;
  {
    std::lock_guard lock(mutex_);
    const auto same_origin = std::ranges::count(idle_, origin, &Idle::origin);
    // With 16 already idle, one leaves before the push, so find cannot miss and the count stays
    // 16.
    if (static_cast<std::size_t>(same_origin) >= IDLE_DRIVERS_PER_ORIGIN) {
      auto oldest = std::ranges::find(idle_, origin, &Idle::origin);
      closed.push_back(std::move(oldest->driver));
      idle_.erase(oldest);
    }
    idle_.push_back(Idle{origin, std::move(driver)});
    while (idle_.size() > IDLE_DRIVERS_TOTAL) {
      closed.push_back(std::move(idle_.front().driver));
      idle_.erase(idle_.begin());
    }
  }
  // `closed` goes here, outside the lock.
}

}  // namespace qvrn
