/*
 * Builds the list of files for a download request, either by asking web servers or by reading a
 * JSON manifest. For URLs, each one goes through remote_size, which sends a small ranged request
 * and reads the size from the response headers, and through name_from_url for its file name. For a
 * manifest the entries are passed on nearly as they are, with an id added where none is given.
 * Both ways stop at the first problem and return an error text instead of a partial list.
 */
#include "download_files.hpp"

#include <curl/curl.h>

#include <charconv>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include <fmt/format.h>

namespace qvrnctl {
namespace {

using json = nlohmann::json;

constexpr long CONNECT_TIMEOUT_S = 15;
constexpr long TOTAL_TIMEOUT_S = 60;
constexpr long MAX_REDIRECTS = 5;

// Ids count from one: index 0 gives "f1".
std::string file_id(std::size_t index) {
  return fmt::format("f{}", index + 1);
}

struct CurlFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(char* s) const { curl_free(s); }
};

std::optional<std::string> header(CURL* handle, const char* name) {
  curl_header* found = nullptr;
  // The -1 asks for the last response of a redirect chain, so a header of an earlier hop is not
  // mistaken for the file's own. The value is copied because it belongs to the handle.
  if (curl_easy_header(handle, name, 0, CURLH_HEADER, -1, &found) != CURLHE_OK) return std::nullopt;
  return std::string(found->value);
}

std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits: "12x", "*", empty text and numbers beyond 64 bits give nullopt.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The total of a Content-Range value "bytes a-b/total" or "bytes */total".
std::optional<std::uint64_t> range_total(const std::string& value) {
  const auto slash = value.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  return decimal(std::string_view(value).substr(slash + 1));
}

std::expected<std::uint64_t, std::string> remote_size(const std::string& url) {
  std::unique_ptr<CURL, CurlFree> handle(curl_easy_init());
  if (!handle) return std::unexpected(std::string("cannot start an HTTP client"));
  CURL* h = handle.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_RANGE, "0-0");
  // Null sends no Accept-Encoding header, so the server is not invited to compress and report the
  // compressed length.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, nullptr);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, CONNECT_TIMEOUT_S);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, TOTAL_TIMEOUT_S);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Limits both the given URL and the redirect targets to HTTP and HTTPS; a file: URL, for
  // instance, fails.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // The body is not wanted: stop at its first bytes (a server that ignores the range would
  // otherwise send the whole file).
  curl_easy_setopt(
      h, CURLOPT_WRITEFUNCTION,
      +[](char*, std::size_t, std::size_t, void*) -> std::size_t { return 0; });
  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // A write error is the expected end, since the callback refuses the first body bytes. The status
  // and headers have arrived by then and can still be read.
  if (rc != CURLE_OK && rc != CURLE_WRITE_ERROR) return std::unexpected(curl_easy_strerror(rc));
  if (status == 206 || status == 416) {
    if (auto range = header(h, "Content-Range")) {
      if (auto total = range_total(*range)) return *total;
    }
    return std::unexpected(fmt::format("HTTP {} without a usable Content-Range", status));
  }
  // The server ignored the range and offered the whole file, so its Content-Length is the size; -1
  // means it sent none.
  if (status == 200) {
    curl_off_t length = -1;
    curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length >= 0) return static_cast<std::uint64_t>(length);
    return std::unexpected(std::string("the server does not tell the size"));
  }
  return std::unexpected(fmt::format("HTTP {}", status));
}

// The URL's last path segment, decoded; "download" when it has none.
std::string name_from_url(const std::string& url) {
  std::unique_ptr<CURLU, CurlFree> parsed(curl_url());
  char* path = nullptr;
  if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parsed.get(), CURLUPART_PATH, &path, CURLU_URLDECODE) == CURLUE_OK) {
    // curl allocated the text, so it must go back through curl_free, which this owner does on
    // every way out.
    std::unique_ptr<char, CurlFree> owned(path);
    std::string text(path);
    // Works on the path alone, without the query: "/a/my%20file.bin?x=1" gives "my file.bin".
    // Decoding comes first, so an encoded slash also splits.
    const auto slash = text.rfind('/');
    std::string last = slash == std::string::npos ? text : text.substr(slash + 1);
    if (!last.empty()) return last;
  }
  return "download";
}

}  // namespace

std::expected<std::vector<FileEntry>, std::string> files_from_urls(
    const std::vector<std::string>& urls) {
  std::vector<FileEntry> files;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    auto size = remote_size(urls[i]);
    if (!size)
      return std::unexpected(fmt::format("cannot learn the size of {}: {}", urls[i], size.error()));
    files.push_back({{"id", file_id(i)},
                     {"url", urls[i]},
                     {"size", *size},
                     {"relativePath", name_from_url(urls[i])}});
  }
  return files;
}

std::expected<std::vector<FileEntry>, std::string> files_from_manifest(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("cannot read the manifest {}", path));
  std::stringstream text;
  text << in.rdbuf();
  // Broken JSON does not throw; it gives a value that is no array and ends in the error below.
  json manifest = json::parse(text.str(), nullptr, false);
  if (manifest.is_object() && manifest.contains("files")) manifest = manifest["files"];
  if (!manifest.is_array()) {
    return std::unexpected(fmt::format(
        "the manifest {} must be a JSON array of files (url, size, relativePath)", path));
  }
  std::vector<FileEntry> files;
  for (std::size_t i = 0; i < manifest.size(); ++i) {
    json entry = manifest[i];
    if (!entry.is_object()) {
      return std::unexpected(fmt::format("manifest entry {} must be an object", i + 1));
    }
    // The number is the position in the whole array: a third entry without an id gets "f3" even if
    // the first two bring their own.
    if (!entry.contains("id")) entry["id"] = file_id(i);
    files.push_back(std::move(entry));
  }
  return files;
}

}  // namespace qvrnctl
