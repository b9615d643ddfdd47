/*
 * Keeps a short queue of timed byte counts and divides the growth between its oldest and newest
 * entry by the time from the oldest up to now.
 */
#include "rate_meter.hpp"

namespace qvrnctl {
namespace {

constexpr auto WINDOW = std::chrono::seconds(5);
// Over a shorter span the rate would jump about: 1 MB within 10 ms would read as 100 MB/s.
constexpr auto SHORTEST_SPAN = std::chrono::milliseconds(200);

}  // namespace

void RateMeter::add(Clock::time_point now, std::uint64_t bytes) {
  if (!samples_.empty() && bytes < samples_.back().second) samples_.clear();
  // Runs after the clearing above, so a restarted count also restarts the stall clock.
  if (samples_.empty() || bytes > samples_.back().second) last_growth_ = now;
  samples_.emplace_back(now, bytes);
  // Keep one sample older than the window so the span covers all of it.
  while (samples_.size() > 2 && samples_[1].first < now - WINDOW) samples_.pop_front();
}

double RateMeter::bytes_per_second(Clock::time_point now) const {
  if (samples_.size() < 2) return 0;
  const auto span = now - samples_.front().first;
  if (span < SHORTEST_SPAN) return 0;
  const double seconds = std::chrono::duration<double>(span).count();
  return static_cast<double>(samples_.back().second - samples_.front().second) / seconds;
}

bool RateMeter::stalled(Clock::time_point now) const {
  return !samples_.empty() && now - last_growth_ >= STALL_AFTER;
}

}  // namespace qvrnctl
