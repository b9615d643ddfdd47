// The endpoints that gave the agent an HTTP answer lately, and the rule that decides from
// them whether a transport failure means the network is gone or only that one host is.
//
// An endpoint is a host and port (two servers on one host are two endpoints). A failure
// takes the network down only when the failing endpoint and every endpoint that answered
// within the last ANSWER_MEMORY are all unreachable; with no other endpoint known, the
// failing one decides alone. Pure: every time is passed in.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qvrn {

struct HostPort {
  std::string host;  // an IPv6 literal without its brackets
  std::uint16_t port = 0;
  bool operator==(const HostPort&) const = default;
};

// How long an answer keeps its endpoint known as live.
inline constexpr std::chrono::minutes ANSWER_MEMORY{10};
// The most endpoints remembered (the most recent answers win): a failure tests at most this
// many besides its own, however many servers the agent has talked to.
inline constexpr std::size_t REMEMBERED_ENDPOINTS = 8;

class AnsweredHosts {
 public:
  // `endpoint` gave an HTTP answer (any status) at `now`.
  void note(const HostPort& endpoint, std::chrono::nanoseconds now);

  // The endpoints that answered within ANSWER_MEMORY before `now`, most recent first,
  // without `except`.
  std::vector<HostPort> live(std::chrono::nanoseconds now, const HostPort& except) const;

 private:
  struct Entry {
    HostPort endpoint;
    std::chrono::nanoseconds answered_at;
  };
  std::vector<Entry> entries_;  // most recent first, at most REMEMBERED_ENDPOINTS
};

// The endpoints a failure of `failing` is tested against, in the order they are tried: the
// failing one, then the live ones. The network counts as down only when none of them can
// be reached.
std::vector<HostPort> endpoints_to_test(const HostPort& failing, const AnsweredHosts& answers,
                                        std::chrono::nanoseconds now);

}  // namespace qvrn
