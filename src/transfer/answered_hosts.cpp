/*
 * Keeps a short, newest-first list of endpoints that answered and derives from it which ones to
 * probe after a failure.
 */
#include "transfer/answered_hosts.hpp"

#include <algorithm>

namespace qvrn {

void AnsweredHosts::note(const HostPort& endpoint, std::chrono::nanoseconds now) {
  // Dropping the old entry first keeps each endpoint in the list once; otherwise one busy host
  // would push out the others.
  std::erase_if(entries_, [&](const Entry& e) { return e.endpoint == endpoint; });
  entries_.insert(entries_.begin(), Entry{endpoint, now});
  if (entries_.size() > REMEMBERED_ENDPOINTS) entries_.resize(REMEMBERED_ENDPOINTS);
}

std::vector<HostPort> AnsweredHosts::live(std::chrono::nanoseconds now,
                                          const HostPort& except) const {
  std::vector<HostPort> out;
  for (const Entry& e : entries_) {
    // An answer stamped after `now` (a caller's clock read before another's note) is fresh.
    if (now - e.answered_at > ANSWER_MEMORY) continue;
    if (e.endpoint == except) continue;
    out.push_back(e.endpoint);
  }
  return out;
}

std::vector<HostPort> endpoints_to_test(const HostPort& failing, const AnsweredHosts& answers,
                                        std::chrono::nanoseconds now) {
  // The failing endpoint must stay first: Connectivity::report_network_failure treats the elements
  // after it as the live ones.
  std::vector<HostPort> out{failing};
  for (HostPort& endpoint : answers.live(now, failing)) out.push_back(std::move(endpoint));
  return out;
}

}  // namespace qvrn
