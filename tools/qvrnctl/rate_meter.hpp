// A transfer's recent speed from its running byte count. Pure: the caller gives the time.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <utility>

namespace qvrnctl {

class RateMeter {
 public:
  using Clock = std::chrono::steady_clock;

  // Records the byte count seen at `now`. A count lower than the last (a retried piece)
  // starts the measurement afresh.
  void add(Clock::time_point now, std::uint64_t bytes);

  // Bytes per second over the last few seconds up to `now` (so a stall brings it down);
  // 0 until two counts a moment apart are known.
  double bytes_per_second(Clock::time_point now) const;

  // True when counts were seen and none brought a byte for STALL_AFTER up to `now`: the
  // rate above then only tells how long ago bytes last came.
  bool stalled(Clock::time_point now) const;
  static constexpr std::chrono::seconds STALL_AFTER{3};

 private:
  std::deque<std::pair<Clock::time_point, std::uint64_t>> samples_;
  Clock::time_point last_growth_{};  // when the count last grew (or started afresh)
};

}  // namespace qvrnctl
