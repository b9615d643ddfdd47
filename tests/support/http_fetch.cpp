/*
 * Runs HTTP requests one after another on a libcurl handle and gathers the status, headers and
 * body of each, or its error text. A single fetch is a batch of one. The options are set afresh
 * for each request, and the transfer then blocks while libcurl feeds the reply to two callbacks,
 * which fill the result through their user-data pointers.
 */
#include "support/http_fetch.hpp"

#include <curl/curl.h>

#include <algorithm>

namespace qvrn::test {
namespace {

size_t on_body(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  // libcurl aborts the transfer when a callback returns a count other than the one it was given.
  return size * n;
}

size_t on_header(char* data, size_t size, size_t n, void* out) {
  std::string line(data, size * n);
  const auto colon = line.find(':');
  // The status line and the closing blank line arrive here too; "HTTP/1.1 200 OK" has no colon and
  // is passed over.
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::ranges::transform(name, name.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    if (!value.empty() && value.front() == ' ') value.erase(0, 1);
    (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
  }
  return size * n;
}

FetchResult perform(CURL* curl, const FetchRequest& request) {
  FetchResult result;
  // Clears the previous request's options, including pointers to its result, but keeps live
  // connections open for reuse.
  curl_easy_reset(curl);
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result.headers);
  if (request.ca_file) curl_easy_setopt(curl, CURLOPT_CAINFO, request.ca_file->c_str());
  if (request.method == "PUT" || request.method == "POST") {
    // libcurl keeps this pointer without copying, so the body must outlive the transfer. The
    // explicit size lets it contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
  }
  curl_slist* headers = nullptr;
  for (const auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());
  // A name with no value removes the header, so libcurl does not hold back a larger body to wait
  // for "100 Continue".
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  const CURLcode code = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  if (code != CURLE_OK) {
    result.error = curl_easy_strerror(code);
  } else {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  }
  return result;
}

}  // namespace

FetchResult http_fetch(const FetchRequest& request) {
  return http_fetch_all({request}).front();
}

std::vector<FetchResult> http_fetch_all(const std::vector<FetchRequest>& requests) {
  CURL* curl = curl_easy_init();
  std::vector<FetchResult> results;
  for (const auto& request : requests) results.push_back(perform(curl, request));
  curl_easy_cleanup(curl);
  return results;
}

}  // namespace qvrn::test
