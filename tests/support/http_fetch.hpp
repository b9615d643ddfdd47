// A plain blocking HTTP(S) call for tests that check the fake cloud itself.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qvrn::test {

struct FetchResult {
  long status = 0;                             // 0: no response (see error)
  std::map<std::string, std::string> headers;  // lower-case names; a repeated header keeps the last
  std::string body;
  std::string error;
};

struct FetchRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  std::optional<std::string> ca_file;  // trust only this bundle
};

FetchResult http_fetch(const FetchRequest& request);

// Sends several requests over one reused connection pool (one curl handle).
std::vector<FetchResult> http_fetch_all(const std::vector<FetchRequest>& requests);

}  // namespace qvrn::test
