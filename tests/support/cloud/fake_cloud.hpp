// A stand-in for everything the agent talks to over HTTP: the service's upload API, the
// object store behind presigned part URLs, and the servers behind download URLs, on one
// loopback origin, with faults scripted per route from a test in a line or two.
//
//   FakeCloud cloud;                                   // http://127.0.0.1:{port}
//   std::string url = cloud.add_file("a.bin", bytes);  // GET with ranges and ETags
//   cloud.script("put", {Fault::status(503), Fault::status(503)}, 3);  // part 3 fails twice
//   ... run the agent ...
//   cloud.requests("part-urls"), cloud.uploads(), cloud.accepted_connections()
//   cloud.start_chaos({.seed = 7});  // from now on some GETs of files meet a random fault
//
// Routes (the `route` names used for scripts and the request log):
//   "initiate"   POST {origin}/api/desktop/v1/uploads
//   "part-urls"  POST {origin}/api/desktop/v1/uploads/{id}/part-urls
//   "complete"   POST {origin}/api/desktop/v1/uploads/{id}/complete
//   "abort"      POST {origin}/api/desktop/v1/uploads/{id}/abort
//   "put"        PUT  {origin}/store/{id}/{part}?expires={unix s}&signature={hmac}
//   "get"        GET  {origin}/files/{name}; a completed upload is also served, under the
//                name uploaded_file_name(id)
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/cloud/http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_values.hpp"

namespace qvrn::test {

// One scripted misbehaviour, used by the next matching request.
struct Fault {
  enum class Kind {
    Status,             // answer `status` with `body` (API: JSON or text; store: XML)
    CutBody,            // declare the full length, send `bytes` of the body, close
    Stall,              // wait `duration` (after `bytes` of the body for GET), then go on
    Drop,               // close the connection without an answer
    IgnoreRange,        // GET: 200 with the whole file whatever the Range
    WrongContentRange,  // GET: 206 whose Content-Range names other bytes than sent
    Compressed,         // GET: Content-Encoding: gzip on the response
    ExtraBytes,         // GET: `bytes` more body bytes than the range asked for
    NoEtag,             // PUT: success without an ETag header
    PaddedEtag,         // PUT: ETag header value with spaces around it
    LongEtag,           // PUT: an ETag of `bytes` bytes (the part's own, padded inside its quotes)
    // GET: `status` (301, 302, 307, …) whose Location is `body`; with an empty `body`, a
    // chain of `bytes` such answers on this origin that ends at the same file (its last
    // hop is served without a fault). Every hop is logged as a "get" of the file.
    Redirect,
    NoContentRange,      // GET: 206 without a Content-Range
    OtherTotal,          // GET: 206 whose Content-Range names a total `bytes` above the size
    OtherEtag,           // GET: this answer carries an ETag that is not the file's
    WeakEtag,            // GET: this answer carries the file's ETag as a weak one (W/…)
    Reset,               // GET: a connection reset after `bytes` of the body (0: before the head)
    UnterminatedChunks,  // GET: a chunked body whose closing empty chunk never comes; closed
    LongContentLength,   // GET: a Content-Length `bytes` above the body sent; closed after it
    // GET: the head the request asks for (206 with its Content-Range, or 200), then body
    // bytes without end until the client hangs up: with no Content-Length, or with a
    // Content-Length of `bytes` when that is above 0. Not among the chaos faults: an
    // ExtraBytes stands for it there.
    EndlessBody,
    Slow,  // GET: the body sent at `bytes` bytes a second, in small pieces
  };
  Kind kind = Kind::Status;
  int status = 0;
  std::string body;
  std::string content_type;
  std::uint64_t bytes = 0;
  std::chrono::milliseconds duration{0};
  // Stall: the stall also ends as soon as the client closes its end of the connection,
  // and the connection with it (the request is recorded with status 0); FakeCloud's
  // stalls_holding() and stall_hang_ups() tell how many such stalls hold a request and
  // when clients hung up on them.
  bool until_hang_up = false;

  static Fault with_status(int status, std::string body = "",
                           std::string content_type = "text/plain");
  // {"error": message} as the service sends it.
  static Fault api_error(int status, const std::string& message);
  // <Error><Code>{code}</Code>…</Error> as the object store sends it.
  static Fault store_error(int status, const std::string& code);
  static Fault cut_body(std::uint64_t after_bytes);
  // Before the answer; on a GET after `after_bytes` of the body, on a service call (any
  // `after_bytes` above 0) once the whole request has been read.
  static Fault stall(std::chrono::milliseconds duration, std::uint64_t after_bytes = 0);
  // The same stall, ended early when the client hangs up (until_hang_up).
  static Fault stall_until_hang_up(std::chrono::milliseconds duration,
                                   std::uint64_t after_bytes = 0);
  static Fault drop();
  static Fault of(Kind kind, std::uint64_t bytes = 0);
  static Fault redirect(int status, std::string location);
  static Fault redirect_chain(int status, std::uint64_t hops);
  static Fault slow(std::uint64_t bytes_per_second);
};

// The name of a fault kind ("cutBody", "redirect", …), as the request log records it.
std::string fault_name(Fault::Kind kind);

// Random faults for GETs of files: each GET with no scripted fault waiting meets, with a
// chance of `fault_percent` in 100, one fault drawn from `kinds` with parameters that fit
// the request (a cut inside the range asked for, a short stall, a 5xx, a chain of 1–3
// redirects or, rarely, 6, …); the others are answered correctly. The draws follow
// `seed`, in the order the requests arrive.
struct ChaosOptions {
  std::uint64_t seed = 1;
  unsigned fault_percent = 25;
  std::vector<Fault::Kind> kinds = chaos_repertoire();

  // Every GET fault kind but EndlessBody: what a broken server, proxy or network does to an
  // answer.
  static std::vector<Fault::Kind> chaos_repertoire();
};

struct RequestRecord {
  std::string route;  // as above, or "unknown"
  std::string method;
  std::string target;
  std::string upload_id;                    // for upload routes
  std::optional<std::uint32_t> part;        // for "put"
  std::vector<std::uint32_t> part_numbers;  // for "part-urls": the batch asked for
  std::string file;                         // for "get"
  std::string range;                        // the Range header as sent
  std::string fault;                        // the fault played (fault_name), or ""
  int status = 0;                           // 0 when dropped
  std::uint64_t connection = 0;
  std::map<std::string, std::string> headers;
};

struct StoredPart {
  std::uint64_t size = 0;
  std::string etag;  // quoted MD5
};

struct UploadRecord {
  std::string id;
  std::string name;         // as recorded by the service
  nlohmann::json initiate;  // the request body
  std::map<std::uint32_t, StoredPart> parts;
  bool completed = false;
  bool aborted = false;
  nlohmann::json complete;          // the complete request body
  std::filesystem::path assembled;  // the whole file once completed
};

struct FakeCloudOptions {
  // The credentials the service takes: by default the owner's.
  std::string access_token = TOKEN;
  std::string device_id = DEVICE_ID;
  std::uint16_t port = 0;
  std::optional<TlsFiles> tls;
  std::optional<std::filesystem::path> data_dir;  // default: a temporary folder
  std::chrono::seconds url_lifetime{3600};
  std::uint32_t first_batch = 100;  // part URLs in the initiate answer
  // ETags as S3 makes them (the quoted MD5 of the part). Off, a part's ETag is a quoted
  // serial number: benchmarks use that so the stand-in spends no CPU on digests.
  bool md5_etags = true;
  // Off, part bodies are read and thrown away: only their sizes and ETags are kept, and a
  // completed upload is not assembled (nor served). For uploads larger than the disk.
  bool keep_upload_bytes = true;
  // Every GET of a file waits this long before its answer (counted as waiting, see
  // max_waiting_gets): the round trip of a server far away, on loopback.
  std::chrono::milliseconds get_latency{0};
  // Every GET's body is sent at no more than this many bytes a second (0: as fast as the
  // socket takes it): one connection of a link far away, on loopback.
  std::uint64_t get_rate = 0;
  // With get_rate, each GET's own rate is get_rate times a factor drawn evenly from
  // 1 ± get_rate_spread / 100 (a fixed sequence): the connections of a real link differ.
  unsigned get_rate_spread = 0;
};

// The name under {origin}/files/ at which a completed upload is served: "uploads/{id}".
std::string uploaded_file_name(const std::string& upload_id);

class FakeCloud {
 public:
  explicit FakeCloud(FakeCloudOptions options = {});
  ~FakeCloud();

  // "http://127.0.0.1:{port}" or "https://localhost:{port}".
  std::string origin() const;
  const FakeCloudOptions& options() const { return options_; }

  // Serves `bytes` at {origin}/files/{name}; returns that URL.
  std::string add_file(const std::string& name, std::string_view bytes);
  std::string file_url(const std::string& name) const;
  // Serves every regular file already under {data}/files (for the devserver program).
  std::vector<std::string> serve_existing_files();
  // Weak ETags (W/"…") for this file.
  void set_weak_etag(const std::string& name, bool weak);
  // After `responses` more GET answers the file's ETag changes (its bytes do not).
  void change_etag_after(const std::string& name, std::uint64_t responses);
  std::string etag_of(const std::string& name) const;

  // A presigned URL for a part, valid until `expires` (unix seconds).
  std::string part_url(const std::string& upload_id, std::uint32_t part,
                       std::int64_t expires) const;

  // Faults for the next requests of `route` (and of one part for "put", one range start
  // for "get", when `selector` is given); each request uses up one.
  void script(const std::string& route, std::vector<Fault> faults,
              std::optional<std::uint64_t> selector = std::nullopt);

  // Every PUT that arrives from now on waits, before it reads its body, until `count` PUTs
  // are in flight at once (or `patience` has passed); then all of them go on. Shows that a
  // client really holds that many PUTs open together.
  void hold_puts_until(std::size_t count, std::chrono::milliseconds patience);
  // Lets every held PUT go on now, and later ones straight on.
  void release_puts();
  // The most PUTs that were in flight at one time, and how many are now.
  std::size_t max_puts_in_flight() const;
  std::size_t puts_in_flight() const;

  // The network gone and back: the listener stops (connections are refused and the open
  // ones cut) and starts again on the same port.
  void go_offline() { server_->go_offline(); }
  void go_online() { server_->go_online(); }

  // Random faults for GETs of files (above), until stop_chaos(). Scripted faults go first.
  void start_chaos(ChaosOptions options);
  void stop_chaos();
  // How many of each fault chaos played, by fault_name.
  std::map<std::string, std::uint64_t> chaos_played() const;

  std::vector<RequestRecord> requests(const std::string& route = "") const;
  std::uint64_t accepted_connections() const { return server_->accepted_connections(); }
  // The most GETs of files that were waiting for their answer at the same time (from the
  // request's arrival until its status line goes out, so a stalled answer keeps its
  // request counted while the client cannot yet have ended it).
  std::uint64_t max_waiting_gets() const { return max_gets_waiting_.load(); }
  // GETs of files being answered now: from the request's arrival until its last body byte
  // went out (or the answer broke off).
  std::uint64_t gets_in_flight() const { return gets_in_flight_.load(); }
  std::uint64_t max_gets_in_flight() const { return max_gets_in_flight_.load(); }
  // Every GET of a file that arrives from now on waits, before its answer, until `count`
  // GETs are waiting at once (or `patience` has passed); then all of them go on, and later
  // ones straight on. Shows that a client really holds that many GETs out together.
  void hold_gets_until(std::size_t count, std::chrono::milliseconds patience);
  // How many service calls have begun a stall scripted after their request (stall with
  // `after_bytes` above 0): each was received whole before it is counted.
  std::uint64_t stalled_calls() const { return stalled_calls_.load(); }
  // How many requests a stall_until_hang_up holds now (each counted from the moment its
  // stall begins: on a GET after the head and the stall's body bytes went out, on a PUT
  // before its body is read).
  std::size_t stalls_holding() const { return stalls_holding_.load(); }
  // When clients closed the connections of stall_until_hang_up stalls, in that order, as
  // this process's steady clock saw it.
  std::vector<std::chrono::steady_clock::time_point> stall_hang_ups() const;
  // Body bytes that EndlessBody answers have handed to their connections so far.
  std::uint64_t endless_bytes_sent() const { return endless_bytes_sent_.load(); }
  // Part numbers in the order their PUTs were stored.
  std::vector<std::uint32_t> stored_part_order(const std::string& upload_id) const;
  std::optional<UploadRecord> upload(const std::string& id) const;
  // Takes over an upload that the service of an earlier run initiated: `id`, the initiate
  // request body it was given ("fileName", "size" and "parts" at least; the name is taken
  // as recorded) and the bytes of the parts it stored, each given the ETag a PUT of those
  // bytes gets. Ids drawn afterwards never repeat `id`.
  void restore_upload(const std::string& id, nlohmann::json initiate,
                      const std::map<std::uint32_t, std::string>& parts);
  std::vector<UploadRecord> uploads() const;

 private:
  struct FileEntry;
  void handle(HttpExchange& exchange);
  std::optional<Fault> take_fault(const std::string& route, std::optional<std::uint64_t> selector);
  void record(RequestRecord record);
  bool authorized(const HttpExchange& exchange) const;
  void handle_api(HttpExchange& exchange, RequestRecord& record, const std::string& rest);
  void handle_initiate(HttpExchange& exchange, RequestRecord& record);
  void handle_put(HttpExchange& exchange, RequestRecord& record);
  void serve_put(HttpExchange& exchange, RequestRecord& record);
  void handle_get(HttpExchange& exchange, RequestRecord& record);
  bool apply_common_fault(HttpExchange& exchange, const std::optional<Fault>& fault);
  // A fault drawn for a GET of `length` bytes, or none (chaos off, or a correct answer).
  std::optional<Fault> draw_chaos(std::uint64_t length);
  void serve_body_fault(HttpExchange& exchange, const Fault& fault, int fd, std::uint64_t first,
                        std::uint64_t length, int status, Headers headers);
  // Sends `length` bytes of `fd` from `first` at no more than `rate` bytes a second.
  bool send_paced(HttpExchange& exchange, int fd, std::uint64_t first, std::uint64_t length,
                  std::uint64_t rate);

  FakeCloudOptions options_;
  std::unique_ptr<TempDir> own_dir_;
  std::filesystem::path data_dir_;
  std::string signing_key_;
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<Fault>> faults_;
  std::vector<RequestRecord> log_;
  std::map<std::string, UploadRecord> uploads_;
  std::map<std::string, std::vector<std::uint32_t>> part_order_;
  std::set<std::string> taken_names_;
  std::map<std::string, std::shared_ptr<FileEntry>> files_;
  mutable std::mutex puts_mutex_;
  std::condition_variable puts_changed_;
  std::size_t puts_in_flight_ = 0;
  std::size_t max_puts_in_flight_ = 0;
  std::size_t hold_until_ = 0;
  std::chrono::milliseconds hold_patience_{0};
  std::uint64_t next_upload_ = 1;
  std::uint64_t next_serial_ = 0;
  std::optional<ChaosOptions> chaos_;  // under mutex_, like the generator
  std::mt19937_64 chaos_random_;
  std::mt19937_64 rate_random_{1};  // under mutex_
  std::map<std::string, std::uint64_t> chaos_played_;
  std::atomic<std::uint64_t> gets_waiting_{0};
  std::atomic<std::uint64_t> gets_in_flight_{0};
  std::atomic<std::uint64_t> max_gets_in_flight_{0};
  std::atomic<std::uint64_t> max_gets_waiting_{0};
  std::atomic<std::uint64_t> stalled_calls_{0};
  std::atomic<std::uint64_t> endless_bytes_sent_{0};
  // Stalls end early when the cloud is torn down, so a test may stall far longer than
  // any wait it checks without paying for it at the end.
  void stall_for(std::chrono::milliseconds duration);
  // Plays the wait of a Stall fault on `exchange`; true when the client hung up meanwhile
  // (until_hang_up), and the caller then drops the connection.
  bool stall(HttpExchange& exchange, const Fault& fault);
  std::atomic<std::size_t> stalls_holding_{0};
  mutable std::mutex hang_ups_mutex_;
  std::vector<std::chrono::steady_clock::time_point> hang_ups_;
  std::mutex stall_mutex_;
  std::condition_variable stall_ended_;
  bool torn_down_ = false;
  std::size_t hold_gets_until_ = 0;  // under stall_mutex_
  std::chrono::milliseconds hold_gets_patience_{0};
  std::unique_ptr<HttpServer> server_;
  // Set with server_, and what handlers use: one still in a stall when the cloud is torn
  // down runs on after server_ is gone (the server waits for it in its destructor).
  std::string origin_;
};

// A throw-away certificate authority and a server certificate for localhost and
// 127.0.0.1 signed by it, written into `folder` with the openssl command.
struct TestPki {
  std::filesystem::path ca_certificate;
  TlsFiles server;
};
TestPki make_test_pki(const std::filesystem::path& folder);

// The params of a setSession that signs in to `cloud` with the credentials it takes and
// `refresh_token`.
nlohmann::json session_for(const FakeCloud& cloud,
                           const std::string& refresh_token = "refresh-0123");

// The system's trust store as OpenSSL and libcurl find it on Debian.
inline constexpr const char* SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt";

// Runs this test program again for the child entry `entry` (support/child_entry.hpp),
// handed `argument`, in a private mount namespace whose system trust store (SYSTEM_BUNDLE)
// is `ca` alone (needs root). Returns whether that entry ran and passed; `output` gets what
// the child printed.
bool run_trusting_child(const std::filesystem::path& ca, const std::string& entry,
                        const std::string& argument, std::string& output);

}  // namespace qvrn::test
