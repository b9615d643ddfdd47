/*
 * Builds on one ordered map whose intervals neither overlap nor touch. Adding merges neighbours
 * and subtracting trims or splits them, which keeps that rule. The counting methods rely on it to
 * sum lengths without counting a value twice.
 */
#include "soak/byte_ledger.hpp"

#include <algorithm>

namespace qvrn::test {

void Intervals::add(std::uint64_t first, std::uint64_t end) {
  if (first >= end) return;
  auto it = ranges_.upper_bound(first);
  if (it != ranges_.begin()) {
    auto before = std::prev(it);
    // Touching counts as well as overlapping: adding [5, 8) to [0, 5) leaves the single range [0,
    // 8).
    if (before->second >= first) {
      first = before->first;
      end = std::max(end, before->second);
      it = ranges_.erase(before);
    }
  }
  while (it != ranges_.end() && it->first <= end) {
    end = std::max(end, it->second);
    it = ranges_.erase(it);
  }
  ranges_.emplace(first, end);
}

void Intervals::subtract(std::uint64_t first, std::uint64_t end) {
  if (first >= end) return;
  auto it = ranges_.upper_bound(first);
  // The range before may start at or below `first` and still reach into the cut.
  if (it != ranges_.begin()) --it;
  while (it != ranges_.end() && it->first < end) {
    const std::uint64_t a = it->first;
    const std::uint64_t b = it->second;
    if (b <= first) {
      ++it;
      continue;
    }
    it = ranges_.erase(it);
    // Taking [4, 6) from [2, 10) keeps [2, 4) here and [6, 10) below.
    if (a < first) ranges_.emplace(a, first);
    if (b > end) {
      ranges_.emplace(end, b);
      break;
    }
  }
}

void Intervals::add(const Intervals& other) {
  for (const auto& [a, b] : other.ranges_) add(a, b);
}

void Intervals::subtract(const Intervals& other) {
  for (const auto& [a, b] : other.ranges_) subtract(a, b);
}

std::uint64_t Intervals::overlap(std::uint64_t first, std::uint64_t end) const {
  std::uint64_t n = 0;
  auto it = ranges_.upper_bound(first);
  if (it != ranges_.begin()) --it;
  for (; it != ranges_.end() && it->first < end; ++it) {
    const std::uint64_t a = std::max(first, it->first);
    const std::uint64_t b = std::min(end, it->second);
    // The step back can land on a range that ends before `first`; the unsigned difference would
    // then wrap.
    if (a < b) n += b - a;
  }
  return n;
}

std::uint64_t Intervals::overlap(const Intervals& other) const {
  std::uint64_t n = 0;
  for (const auto& [a, b] : other.ranges_) n += overlap(a, b);
  return n;
}

std::uint64_t Intervals::total() const {
  std::uint64_t n = 0;
  for (const auto& [a, b] : ranges_) n += b - a;
  return n;
}

}  // namespace qvrn::test
