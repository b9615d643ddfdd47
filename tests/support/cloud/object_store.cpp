// The object store behind presigned part URLs: signed PUTs of parts, and the PUTs in flight.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "support/cloud/fake_cloud.hpp"
#include "support/cloud/wire_format.hpp"
#include "support/hashing.hpp"

namespace qvrn::test {
namespace {

namespace fs = std::filesystem;

// Signs part URLs and takes the PUTs sent to them. part_url signs a path and an expiry; serve_put
// recomputes that signature from the request, streams the body into a temporary file, renames it
// into place and records size and ETag, which the complete call later compares. handle_put wraps
// serve_put to count the PUTs in flight and can hold them until enough have arrived. puts_mutex_
// guards the counting and holding, and mutex_ guards the stored uploads.
void respond_xml_error(HttpExchange& exchange, int status, const std::string& code,
                       const std::string& message) {
  exchange.respond(status, {{"Content-Type", "application/xml"}}, xml_error(code, message));
}

}  // namespace

// The signature covers the method, the path (and so the upload and part number) and the expiry,
// joined by newlines. serve_put rebuilds the same text, so the two must change together.
std::string FakeCloud::part_url(const std::string& upload_id, std::uint32_t part,
                                std::int64_t expires) const {
  const std::string path = "/store/" + upload_id + "/" + std::to_string(part);
  const std::string signature =
      hmac_sha256_hex(signing_key_, "PUT\n" + path + "\n" + std::to_string(expires));
  return origin() + path + "?expires=" + std::to_string(expires) + "&signature=" + signature;
}

// A count of 0 means no hold. Each PUT waits at most `patience`, measured from its own arrival.
void FakeCloud::hold_puts_until(std::size_t count, std::chrono::milliseconds patience) {
  std::lock_guard lock(puts_mutex_);
  hold_until_ = count;
  hold_patience_ = patience;
}

void FakeCloud::release_puts() {
  std::lock_guard lock(puts_mutex_);
  hold_until_ = 0;
  puts_changed_.notify_all();
}

std::size_t FakeCloud::max_puts_in_flight() const {
  std::lock_guard lock(puts_mutex_);
  return max_puts_in_flight_;
}

std::size_t FakeCloud::puts_in_flight() const {
  std::lock_guard lock(puts_mutex_);
  return puts_in_flight_;
}

void FakeCloud::handle_put(HttpExchange& exchange, RequestRecord& entry) {
  {
    std::unique_lock lock(puts_mutex_);
    // Counted before any wait, so held PUTs are in flight too and the last one needed can release
    // the rest.
    max_puts_in_flight_ = std::max(max_puts_in_flight_, ++puts_in_flight_);
    puts_changed_.notify_all();
    if (hold_until_ > 0) {
      const bool reached = puts_changed_.wait_for(lock, hold_patience_, [this] {
        // The second test lets the other waiters go: the first to wake sets hold_until_ to 0, and
        // by the time they run, finished PUTs may have brought the count below the target. After a
        // timeout hold_until_ stays set, so later PUTs still wait.
        return puts_in_flight_ >= hold_until_ || hold_until_ == 0;
      });
      if (reached) hold_until_ = 0;  // released together; later PUTs go straight on
    }
  }
  // Lowers the count on every way out of serve_put, early returns and exceptions included, after
  // the answer has been sent.
  struct Leave {
    FakeCloud& cloud;
    ~Leave() {
      std::lock_guard lock(cloud.puts_mutex_);
      --cloud.puts_in_flight_;
      cloud.puts_changed_.notify_all();
    }
  } leave{*this};
  serve_put(exchange, entry);
}

void FakeCloud::serve_put(HttpExchange& exchange, RequestRecord& entry) {
  const HttpRequest& request = exchange.request();
  // The path must start with "/store/", 7 characters. "/store/srv-1/3" leaves "srv-1/3", which
  // gives upload "srv-1" and part 3.
  const std::string rest = request.path.substr(7);  // after "/store/"
  const auto slash = rest.find('/');
  const auto part =
      slash == std::string::npos ? std::nullopt : parse_number(rest.substr(slash + 1));
  if (!part || *part == 0 || *part > 10000) {
    respond_xml_error(exchange, 400, "InvalidArgument", "bad part");
    return;
  }
  entry.upload_id = rest.substr(0, slash);
  entry.part = static_cast<std::uint32_t>(*part);
  // Faults are taken before the signature is checked, so a planned fault is used up even by a
  // request that would be refused.
  auto fault = take_fault("put", *part);
  if (apply_common_fault(exchange, fault)) return;

  const auto expires = request.query_param("expires");
  const auto signature = request.query_param("signature");
  const auto expires_at = expires ? parse_number(*expires) : std::nullopt;
  if (!expires_at || !signature ||
      *signature != hmac_sha256_hex(signing_key_, "PUT\n" + request.path + "\n" + *expires)) {
    respond_xml_error(exchange, 403, "SignatureDoesNotMatch",
                      "The request signature does not match");
    return;
  }
  // Checked after the signature, so only a correctly signed URL is reported as expired. A URL is
  // still good in the very second it names.
  if (static_cast<std::int64_t>(*expires_at) < unix_now()) {
    respond_xml_error(exchange, 403, "AccessDenied", "Request has expired");
    return;
  }
  if (!request.content_length) {
    respond_xml_error(exchange, 411, "MissingContentLength", "Content-Length is required");
    return;
  }
  bool known;
  {
    std::lock_guard lock(mutex_);
    auto it = uploads_.find(entry.upload_id);
    known = it != uploads_.end() && !it->second.aborted;
  }
  // Answered without the lock: the answer is recorded under it.
  if (!known) {
    respond_xml_error(exchange, 404, "NoSuchUpload", "The upload does not exist");
    return;
  }

  const fs::path folder = data_dir_ / "uploads" / entry.upload_id;
  const fs::path final_path = folder / ("part-" + std::to_string(*part));
  // The connection id keeps two connections sending the same part out of each other's file; the
  // rename below then lets the later one replace the earlier.
  const fs::path temporary = folder / ("part-" + std::to_string(*part) + ".receiving-" +
                                       std::to_string(request.connection_id));
  const bool keep = options_.keep_upload_bytes;
  const int fd = keep ? ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)
                      : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::uint64_t received = 0;
  const std::uint64_t cut_after =
      fault && fault->kind == Fault::Kind::CutBody ? fault->bytes : UINT64_MAX;
  std::string md5_hex_digest;
  // Hashing or cutting needs the bytes in user space. Otherwise receive_body_into moves them
  // straight to the file, or to /dev/null when they are not kept.
  if (options_.md5_etags || cut_after != UINT64_MAX) {
    Md5 md5;
    std::vector<char> buffer(1 << 20);
    while (!exchange.body_complete() && received < cut_after) {
      // The read never goes past the cut: with a cut at 1000 bytes, a longer body stops at exactly
      // 1000, is left incomplete and is dropped below. A body of 1000 bytes or fewer is stored
      // normally.
      const std::size_t want = std::min<std::uint64_t>(buffer.size(), cut_after - received);
      const std::size_t got = exchange.read_body(buffer.data(), want);
      if (got == 0) break;
      md5.update(buffer.data(), got);
      if (fd >= 0 && ::write(fd, buffer.data(), got) != static_cast<ssize_t>(got)) break;
      received += got;
    }
    md5_hex_digest = md5.hex();
  } else if (fd >= 0) {
    received = exchange.receive_body_into(fd);
  }
  if (fd >= 0) ::close(fd);
  if (!exchange.body_complete() || fd < 0) {
    std::error_code ignored;
    if (keep) fs::remove(temporary, ignored);
    exchange.drop();
    return;
  }
  // Renamed before the part is recorded, so a complete call that finds the record also finds the
  // file.
  if (keep) fs::rename(temporary, final_path);
  std::string etag;
  {
    std::lock_guard lock(mutex_);
    // Without MD5 ETags each stored PUT takes a new serial, so a part sent again gets a new ETag
    // and the old one no longer completes the upload.
    etag = "\"" + (options_.md5_etags ? md5_hex_digest : "part-" + std::to_string(++next_serial_)) +
           "\"";
    auto& upload = uploads_[entry.upload_id];
    upload.parts[static_cast<std::uint32_t>(*part)] = StoredPart{received, etag};
    part_order_[entry.upload_id].push_back(static_cast<std::uint32_t>(*part));
  }
  if (fault && fault->kind == Fault::Kind::LongEtag) {
    // Pads inside the closing quote up to fault->bytes characters: "part-3" with its quotes has 8,
    // so a fault of 20 inserts 12. The record is changed as well, because the complete call must
    // match what the client was sent.
    etag.insert(etag.size() - 1, fault->bytes > etag.size() ? fault->bytes - etag.size() : 0, 'x');
    std::lock_guard lock(mutex_);
    uploads_[entry.upload_id].parts[static_cast<std::uint32_t>(*part)].etag = etag;
  }
  Headers headers;
  // These two faults alter only the header. The part stays stored under its plain ETag, so a
  // client must strip the padding before it completes.
  if (!fault || fault->kind != Fault::Kind::NoEtag) {
    headers.emplace_back(
        "ETag", fault && fault->kind == Fault::Kind::PaddedEtag ? "  " + etag + "  " : etag);
  }
  exchange.respond(200, headers, "");
}
}  // namespace qvrn::test
