// The idle drivers of one HTTP client, kept by origin so that the next exchange with the
// same server reuses a live connection instead of opening one (and making a TLS
// handshake). Each driver holds at most one connection.
//
// At most IDLE_DRIVERS_PER_ORIGIN drivers of one origin and IDLE_DRIVERS_TOTAL in all are
// kept; handing one back beyond either bound closes the oldest idle ones at once (no
// timer). Safe for use from many threads at once.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qvrn {

class CurlDriver;

// Per origin, as many as a download job's most connections: its connections hand their
// drivers back between chunks, several at once while they flush, and with fewer kept the
// surplus would be closed and opened again moments later, each time with a full TLS
// handshake.
inline constexpr std::size_t IDLE_DRIVERS_PER_ORIGIN = 16;
// In all, two origins' worth, so that a burst of exchanges leaves no crowd of sockets
// behind once it is over.
inline constexpr std::size_t IDLE_DRIVERS_TOTAL = 32;

class ConnectionPool {
 public:
  ConnectionPool();
  // Closes every idle connection.
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // The newest idle driver of `origin` ("{scheme}://{host}:{port}", see url_origin), whose
  // connection is the likeliest to be alive, or a new driver without a connection; nullptr
  // when libcurl can make none.
  std::unique_ptr<CurlDriver> take(const std::string& origin);

  // Keeps `driver`, whose connection (if any) leads to `origin`, for reuse, and closes the
  // oldest idle drivers beyond the bounds, outside the pool's lock (closing a connection
  // may write a TLS close notice).
  void give_back(const std::string& origin, std::unique_ptr<CurlDriver> driver);

 private:
  struct Idle {
    std::string origin;
    std::unique_ptr<CurlDriver> driver;
  };

  std::mutex mutex_;
  std::vector<Idle> idle_;  // guarded by mutex_, oldest first
};

}  // namespace qvrn
