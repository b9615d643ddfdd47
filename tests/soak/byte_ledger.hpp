// Sets of byte ranges (or part numbers) as disjoint half-open intervals, for the crash
// soak's account of what was asked for, what was kept and what a kill lost.
#pragma once

#include <cstdint>
#include <map>

namespace qvrn::test {

class Intervals {
 public:
  // Adds [first, end).
  void add(std::uint64_t first, std::uint64_t end);
  // Removes [first, end).
  void subtract(std::uint64_t first, std::uint64_t end);
  void add(const Intervals& other);
  void subtract(const Intervals& other);
  // How many of [first, end) are in the set.
  std::uint64_t overlap(std::uint64_t first, std::uint64_t end) const;
  // How many of `other` are in the set.
  std::uint64_t overlap(const Intervals& other) const;
  std::uint64_t total() const;
  bool empty() const { return ranges_.empty(); }
  const std::map<std::uint64_t, std::uint64_t>& ranges() const { return ranges_; }

 private:
  std::map<std::uint64_t, std::uint64_t> ranges_;  // first -> end, disjoint, not touching
};

}  // namespace qvrn::test
