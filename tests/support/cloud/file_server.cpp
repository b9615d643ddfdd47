// The servers behind download URLs: GETs of files with ranges and ETags, and the faults that
// break an answer's head or body.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>

#include "support/cloud/fake_cloud.hpp"
#include "support/cloud/file_entry.hpp"
#include "support/cloud/wire_format.hpp"
#include "support/hashing.hpp"

namespace qvrn::test {
namespace {

namespace fs = std::filesystem;

// Both ends are inclusive, as in the header, so the length is last - first + 1.
struct ByteRange {
  std::uint64_t first;
  std::uint64_t last;
};

// One "bytes=a-b", "bytes=a-" or "bytes=-n" range; nullopt when unsatisfiable or malformed.
std::optional<ByteRange> parse_range(const std::string& header, std::uint64_t size) {
  // A list of ranges is turned down whole, and handle_get then answers 416.
  if (!header.starts_with("bytes=") || header.find(',') != std::string::npos) return std::nullopt;
  const std::string spec = header.substr(6);
  const auto dash = spec.find('-');
  if (dash == std::string::npos) return std::nullopt;
  const auto a = parse_number(spec.substr(0, dash));
  const auto b = parse_number(spec.substr(dash + 1));
  // No number before the dash means the last n bytes: "bytes=-500" of 2000 gives 1500 to 1999. An
  // n above the size gives the whole file.
  if (!a) {
    if (!b || *b == 0 || size == 0) return std::nullopt;
    return ByteRange{size - std::min(*b, size), size - 1};
  }
  if (*a >= size) return std::nullopt;
  // An end past the file is cut to its last byte: "bytes=100-9999" of 1000 gives 100 to 999.
  const std::uint64_t last = b ? std::min(*b, size - 1) : size - 1;
  if (last < *a) return std::nullopt;
  return ByteRange{*a, last};
}

}  // namespace

// Writes the bytes to disk before the entry is published under the lock, so a GET that finds the
// entry finds its file too. The tag comes from the name alone: adding a name again with other
// bytes keeps the tag, while the new entry starts with no answers served and no change points.
std::string FakeCloud::add_file(const std::string& name, std::string_view bytes) {
  auto entry = std::make_shared<FileEntry>();
  entry->path = data_dir_ / "files" / name;
  fs::create_directories(entry->path.parent_path());
  std::ofstream(entry->path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  entry->size = bytes.size();
  entry->tag = md5_hex(name).substr(0, 12);
  std::lock_guard lock(mutex_);
  files_[name] = entry;
  return file_url(name);
}

// Registers what already lies on disk under "files", which must exist or the iterator throws.
// Names are relative to that root, so nested files keep their subdirectory in the URL.
std::vector<std::string> FakeCloud::serve_existing_files() {
  std::vector<std::string> names;
  const fs::path root = data_dir_ / "files";
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    if (!item.is_regular_file()) continue;
    auto entry = std::make_shared<FileEntry>();
    entry->path = item.path();
    entry->size = item.file_size();
    const std::string name = fs::relative(item.path(), root).string();
    // The size goes into the tag here, so the same file gets a different ETag than add_file would
    // give it.
    entry->tag = md5_hex(name + std::to_string(entry->size)).substr(0, 12);
    std::lock_guard lock(mutex_);
    files_[name] = entry;
    names.push_back(name);
  }
  return names;
}

std::string FakeCloud::file_url(const std::string& name) const {
  return origin() + "/files/" + name;
}

// An unknown name throws std::out_of_range, here and in the two methods below.
void FakeCloud::set_weak_etag(const std::string& name, bool weak) {
  std::lock_guard lock(mutex_);
  files_.at(name)->weak = weak;
}

void FakeCloud::change_etag_after(const std::string& name, std::uint64_t responses) {
  std::lock_guard lock(mutex_);
  auto& entry = *files_.at(name);
  // Counted from now: with 3 answers served and responses = 2 the point is 5. The next two answers
  // keep the old ETag and the third carries the new one, since handle_get reads the ETag before it
  // counts the answer.
  entry.change_points.push_back(entry.served + responses);
}

std::string FakeCloud::etag_of(const std::string& name) const {
  std::lock_guard lock(mutex_);
  return files_.at(name)->etag();
}

// Arms a one-time gate in handle_get: GETs wait there until count of them are waiting or patience
// runs out. A count of 0 disarms it.
void FakeCloud::hold_gets_until(std::size_t count, std::chrono::milliseconds patience) {
  std::lock_guard lock(stall_mutex_);
  hold_gets_until_ = count;
  hold_gets_patience_ = patience;
}

// Serves one GET in a fixed order: gate, file lookup, choice of at most one fault, faults that
// replace the answer, then the head and body with any fault that bends those. The chosen fault is
// recorded in the entry before it is played.
void FakeCloud::handle_get(HttpExchange& exchange, RequestRecord& entry) {
  const HttpRequest& request = exchange.request();
  // Counts this GET until the handler returns, by whichever path, and raises the recorded peak. A
  // failed exchange reloads seen, so the loop ends once this thread's count is stored or another
  // thread has stored one at least as high.
  struct InFlight {
    std::atomic<std::uint64_t>& now;
    InFlight(std::atomic<std::uint64_t>& n, std::atomic<std::uint64_t>& most) : now(n) {
      const std::uint64_t mine = ++now;
      std::uint64_t seen = most.load();
      while (mine > seen && !most.compare_exchange_weak(seen, mine)) {
      }
    }
    ~InFlight() { --now; }
  } in_flight(gets_in_flight_, max_gets_in_flight_);
  struct Waiting {
    std::atomic<std::uint64_t>& now;
    Waiting(std::atomic<std::uint64_t>& n, std::atomic<std::uint64_t>& most) : now(n) {
      const std::uint64_t mine = ++now;
      std::uint64_t seen = most.load();
      while (mine > seen && !most.compare_exchange_weak(seen, mine)) {
      }
    }
    ~Waiting() { --now; }
  };
  // Optional so that the count can end before the handler does: it is reset once the answer is
  // about to start, while in_flight lasts through the body.
  std::optional<Waiting> waiting;
  waiting.emplace(gets_waiting_, max_gets_waiting_);
  {
    std::unique_lock lock(stall_mutex_);
    if (hold_gets_until_ > 0) {
      // This GET has already counted itself, so it may be the one that the earlier ones wait for.
      stall_ended_.notify_all();
      stall_ended_.wait_for(lock, hold_gets_patience_, [this] {
        return gets_waiting_.load() >= hold_gets_until_ || hold_gets_until_ == 0 || torn_down_;
      });
      // Released together (or out of patience); later GETs go straight on.
      hold_gets_until_ = 0;
      stall_ended_.notify_all();
    }
  }
  entry.file = request.path.substr(7);  // after "/files/"
  entry.range = request.header("range");
  std::shared_ptr<FileEntry> file;
  {
    // The shared_ptr copy keeps the entry alive if add_file replaces it during this answer. Its
    // changing fields are still read under the lock.
    std::lock_guard lock(mutex_);
    auto it = files_.find(entry.file);
    if (it != files_.end()) file = it->second;
  }
  std::optional<ByteRange> asked;
  // Empty for a request without a range and for a bad range alike; entry.range tells the two apart
  // further down.
  if (file && !entry.range.empty()) asked = parse_range(entry.range, file->size);

  std::optional<Fault> fault;
  if (const auto hops = request.query_param("hops")) {
    // A hop of a redirect chain: the next hop, or at its end the file as it is.
    const auto left = parse_number(*hops);
    const auto status = parse_number(request.query_param("status").value_or(""));
    if (left && *left > 0) fault = Fault::redirect_chain(status ? int(*status) : 302, *left);
  } else {
    // Scripted faults go before random ones. The selector is the first byte of the range, so a
    // test can aim at one part of a file whatever order the parts are asked for in.
    fault = take_fault("get", asked ? std::optional(asked->first) : std::nullopt);
    if (!fault && file) {
      // The length the answer would have without a fault, which draw_chaos needs to place cuts and
      // stalls inside the body.
      const std::uint64_t answer_length = entry.range.empty() ? file->size
                                          : asked             ? asked->last - asked->first + 1
                                                              : 0;
      fault = draw_chaos(answer_length);
    }
  }
  if (fault) entry.fault = fault_name(fault->kind);
  std::string etag;
  // Reading the ETag and counting the answer share one lock, so parallel GETs cross a change point
  // one at a time. Answers replaced by an error status count as well.
  if (file && !(fault && fault->kind == Fault::Kind::Redirect)) {
    std::lock_guard lock(mutex_);
    etag = file->etag();
    ++file->served;  // redirects are not answers of the file
  }
  if (fault && fault->kind == Fault::Kind::Stall && fault->bytes == 0) {
    if (stall(exchange, *fault)) {  // before the answer
      exchange.drop();
      return;
    }
    // The wait is over but the fault stays a Stall and reaches stall() again below, so its
    // duration is cleared to keep it from being served twice.
    fault->duration = std::chrono::milliseconds(0);
  }
  if (options_.get_latency.count() > 0) stall_for(options_.get_latency);
  waiting.reset();
  if (fault && fault->kind == Fault::Kind::Status) {
    // A scripted error closes its connection, so the next scripted fault meets a fresh
    // one: a client quietly retries a request whose reused connection was dropped, which
    // would hide a Drop scripted after this answer.
    exchange.respond(fault->status,
                     {{"Content-Type", fault->content_type}, {"Connection", "close"}}, fault->body);
    return;
  }
  if (fault && fault->kind == Fault::Kind::Redirect) {
    // Each hop carries the number still to come: a fault with bytes = 3 leads to hops=2, then 1,
    // then 0, and hops=0 serves the file. That makes three redirects. A body in the fault is used
    // as the location instead.
    const std::string location =
        !fault->body.empty() ? fault->body
                             : file_url(entry.file) + "?hops=" + std::to_string(fault->bytes - 1) +
                                   "&status=" + std::to_string(fault->status);
    exchange.respond(fault->status, {{"Location", location}, {"Content-Type", "text/plain"}}, "");
    return;
  }
  // A reset at byte 0 comes before any head; a later one is left to serve_body_fault.
  if (fault && fault->kind == Fault::Kind::Reset && fault->bytes == 0) {
    exchange.reset();
    return;
  }
  if (apply_common_fault(exchange, fault)) return;
  if (!file) {
    exchange.respond(404, {{"Content-Type", "text/plain"}}, "not found");
    return;
  }
  // Status is only a filler when there is no fault, which is why the tests of kind below also ask
  // for faulted.
  const auto kind = fault ? fault->kind : Fault::Kind::Status;
  const bool faulted = fault.has_value();

  std::uint64_t first = 0;
  std::uint64_t last = file->size == 0 ? 0 : file->size - 1;
  int status = 200;
  if (!entry.range.empty() && !(faulted && kind == Fault::Kind::IgnoreRange)) {
    if (!asked) {
      exchange.respond(416, {{"Content-Range", "bytes */" + std::to_string(file->size)}}, "");
      return;
    }
    first = asked->first;
    last = asked->last;
    status = 206;
  }
  // An empty file has first = last = 0, which the formula would count as one byte.
  const std::uint64_t length = file->size == 0 ? 0 : last - first + 1;
  if (faulted && kind == Fault::Kind::OtherEtag) etag = "\"" + file->tag + "-other\"";
  if (faulted && kind == Fault::Kind::WeakEtag && !etag.starts_with("W/")) etag = "W/" + etag;
  Headers headers{
      {"Content-Type", "application/octet-stream"}, {"Accept-Ranges", "bytes"}, {"ETag", etag}};
  if (status == 206 && !(faulted && kind == Fault::Kind::NoContentRange)) {
    // Only the header is shifted: bytes 100 to 199 are announced as 101-200 while the body still
    // starts at 100.
    const std::uint64_t shift = faulted && kind == Fault::Kind::WrongContentRange ? 1 : 0;
    const std::uint64_t more = faulted && kind == Fault::Kind::OtherTotal ? fault->bytes : 0;
    headers.emplace_back("Content-Range", "bytes " + std::to_string(first + shift) + "-" +
                                              std::to_string(last + shift) + "/" +
                                              std::to_string(file->size + more));
  }
  if (faulted && kind == Fault::Kind::Compressed) headers.emplace_back("Content-Encoding", "gzip");
  const std::uint64_t extra = faulted && kind == Fault::Kind::ExtraBytes ? fault->bytes : 0;
  if (faulted && kind == Fault::Kind::EndlessBody) {
    const std::string piece(64 * 1024, 'X');
    // A length given in the fault is announced but not kept to: the pieces go on until a write
    // fails, normally because the client hung up.
    bool ok = exchange.write_head(status, headers,
                                  fault->bytes > 0 ? std::optional(fault->bytes) : std::nullopt);
    while (ok) {
      ok = exchange.write_body(piece);
      if (ok) endless_bytes_sent_ += piece.size();
    }
    exchange.drop();
    return;
  }

  const int fd = ::open(file->path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    exchange.respond(500, {}, "cannot open");
    return;
  }
  // These faults write a head of their own, so they must branch off before the one below is sent.
  if (faulted &&
      (kind == Fault::Kind::CutBody || kind == Fault::Kind::Stall || kind == Fault::Kind::Reset ||
       kind == Fault::Kind::UnterminatedChunks || kind == Fault::Kind::LongContentLength)) {
    serve_body_fault(exchange, *fault, fd, first, length, status, std::move(headers));
    ::close(fd);
    return;
  }
  // The extra bytes are part of Content-Length, so the answer is well formed as HTTP and is only
  // longer than the range it was asked for.
  bool ok = exchange.write_head(status, headers, length + extra);
  std::uint64_t rate = options_.get_rate;
  if (faulted && kind == Fault::Kind::Slow) {
    // At least 1, since send_paced divides by the rate.
    rate = std::max<std::uint64_t>(fault->bytes, 1);
  } else if (rate > 0 && options_.get_rate_spread > 0) {
    // A spread of 30 turns a rate of 1,000,000 into 700,000 to 1,300,000. The cap of 99 keeps the
    // factor above zero. rate_random_ is shared by the connections' threads, hence the lock.
    const double spread = std::min(options_.get_rate_spread, 99u) / 100.0;
    std::lock_guard lock(mutex_);
    const double factor =
        std::uniform_real_distribution<double>(1 - spread, 1 + spread)(rate_random_);
    rate =
        std::max<std::uint64_t>(1, static_cast<std::uint64_t>(static_cast<double>(rate) * factor));
  }
  ok = ok && (rate > 0 ? send_paced(exchange, fd, first, length, rate)
                       : exchange.send_file(fd, first, length));
  ::close(fd);
  if (ok && extra > 0) ok = exchange.write_body(std::string(extra, 'X'));
  if (!ok) {
    exchange.drop();
    return;
  }
  exchange.finish();
}

// The faults that break a body: all of them begin with a head that promises the answer.
void FakeCloud::serve_body_fault(HttpExchange& exchange, const Fault& fault, int fd,
                                 std::uint64_t first, std::uint64_t length, int status,
                                 Headers headers) {
  switch (fault.kind) {
    case Fault::Kind::UnterminatedChunks: {
      headers.emplace_back("Transfer-Encoding", "chunked");
      bool ok = exchange.write_head(status, headers, std::nullopt);
      std::vector<char> buffer(64 * 1024);
      for (std::uint64_t sent = 0; ok && sent < length;) {
        const std::size_t want = std::min<std::uint64_t>(buffer.size(), length - sent);
        const ssize_t got = ::pread(fd, buffer.data(), want, static_cast<off_t>(first + sent));
        if (got <= 0) break;
        char size_line[32];
        // Chunk sizes are hexadecimal: a full buffer of 65536 bytes is announced as "10000".
        std::snprintf(size_line, sizeof size_line, "%zx\r\n", static_cast<std::size_t>(got));
        ok = exchange.write_body(size_line) &&
             exchange.write_body(std::string_view(buffer.data(), static_cast<std::size_t>(got))) &&
             exchange.write_body("\r\n");
        sent += static_cast<std::uint64_t>(got);
      }
      exchange.drop();  // the "0\r\n\r\n" that ends the body never comes
      return;
    }
    case Fault::Kind::LongContentLength:
      // The whole range arrives, then the connection ends fault.bytes short of the promised
      // length.
      if (exchange.write_head(status, headers, length + fault.bytes)) {
        exchange.send_file(fd, first, length);
      }
      exchange.drop();
      return;
    default:
      break;
  }
  // Cut, stall or reset after `bytes` of the body.
  const std::uint64_t before = std::min(fault.bytes, length);
  // Announces the full length even though the body may stop early, so the client can tell that
  // bytes are missing.
  bool ok = exchange.write_head(status, headers, length);
  ok = ok && exchange.send_file(fd, first, before);
  if (fault.kind == Fault::Kind::CutBody) {
    exchange.drop();
    return;
  }
  if (fault.kind == Fault::Kind::Reset) {
    exchange.reset();
    return;
  }
  if (stall(exchange, fault)) {
    exchange.drop();
    return;
  }
  // The stall ended with the client still wanted, so the rest follows and the answer is complete,
  // only late.
  ok = ok && exchange.send_file(fd, first + before, length - before);
  if (!ok) {
    exchange.drop();
    return;
  }
  exchange.finish();
}

bool FakeCloud::send_paced(HttpExchange& exchange, int fd, std::uint64_t first,
                           std::uint64_t length, std::uint64_t rate) {
  // Pieces of a fiftieth of a second's worth (at least 1 KiB, at most 64 KiB), each sent
  // when the pace allows it.
  const std::uint64_t piece = std::clamp<std::uint64_t>(rate / 50, 1024, 64 * 1024);
  const auto start = std::chrono::steady_clock::now();
  for (std::uint64_t sent = 0; sent < length;) {
    const std::uint64_t n = std::min(piece, length - sent);
    if (!exchange.send_file(fd, first + sent, n)) return false;
    sent += n;
    // Measured from the start and not from the last piece, so a late piece is made up for. At
    // 1,000,000 bytes a second, the wait after 500,000 bytes lasts until 0.5 s.
    const auto due = start + std::chrono::microseconds(sent * 1000000 / rate);
    const auto now = std::chrono::steady_clock::now();
    if (due > now) {
      // Rounded up so that a piece is not sent ahead of the pace. The check after it lets teardown
      // end a slow body without waiting for its last byte.
      stall_for(std::chrono::ceil<std::chrono::milliseconds>(due - now));
      std::lock_guard lock(stall_mutex_);
      if (torn_down_) return false;
    }
  }
  return true;
}
}  // namespace qvrn::test
