// The service API client and the part PUT against the fake cloud over real HTTP.
#include "upload/api/upload_api.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "support/child_entry.hpp"
#include "support/cloud/fake_cloud.hpp"
#include "support/cloud_session.hpp"
#include "support/hashing.hpp"
#include "support/test_values.hpp"
#include "upload/api/part_put.hpp"
#include "upload/journal/upload_journal.hpp"

namespace qvrn {
namespace {

using json = nlohmann::json;
using test::credentials_for;
using test::FakeCloud;
using test::FakeCloudOptions;
using test::Fault;
using ApiKind = ApiError::Kind;

// The stop of calls that are never stopped: a token without a source.
const std::stop_token API_CALLS_RUN_ON;

// If the client cannot be made, value() throws, and the test fails there instead of going on with
// a null pointer.
std::shared_ptr<HttpClient> upload_client() {
  return make_http_client(HttpClientConfig::for_uploads()).value();
}

// Sets only the fields the tests here need; a test that wants the optional ones, such as the MIME
// type, sets them on the result.
InitiateRequest request_for(std::uint64_t size, std::uint32_t parts) {
  InitiateRequest r;
  r.project_id = test::PROJECT;
  r.file_name = "report.pdf";
  r.size = size;
  r.parts = parts;
  return r;
}

// Follows one upload of 7 bytes in three parts through its whole life. Later steps use what
// earlier ones returned: the id and URLs from initiate, then the ETags from the PUTs, which
// complete has to send back.
TEST(UploadApi, InitiatePartUrlsCompleteAndAbortWithExactRequests) {
  FakeCloudOptions options;
  // Initiate hands out URLs for the first two parts only, so part 3 has to get its URL from a
  // separate request.
  options.first_batch = 2;
  FakeCloud cloud(options);
  auto client = upload_client();
  const ApiCredentials credentials = credentials_for(cloud);

  InitiateRequest request = request_for(7, 3);
  request.mime_type = "application/pdf";
  request.keep_name = true;
  auto initiated = initiate_upload(*client, credentials, request, API_CALLS_RUN_ON);
  ASSERT_TRUE(initiated.has_value()) << initiated.error().message;
  EXPECT_EQ(initiated->name, "report.pdf");
  ASSERT_EQ(initiated->parts.size(), 2u);
  EXPECT_EQ(initiated->parts[1].part_number, 2u);

  const auto log = cloud.requests("initiate").at(0);
  EXPECT_EQ(log.headers.at("authorization"), "Bearer " + credentials.access_token);
  EXPECT_EQ(log.headers.at("x-quorvelle-device-id"), credentials.device_id);
  EXPECT_EQ(log.headers.at("content-type"), "application/json");
  // The whole body is compared as text, so an unexpected extra field fails the test as well as a
  // wrong value. The JSON library sorts object keys, so the order in which the client sets them
  // does not matter.
  EXPECT_EQ(cloud.upload(initiated->id)->initiate.dump(),
            R"({"fileName":"report.pdf","keepName":true,"mimeType":"application/pdf","parts":3,)"
            R"("projectId":")" +
                test::PROJECT + R"(","size":7})");

  // The numbers are given out of order on purpose: the request must carry them as given, and the
  // first answer must be for part 3.
  auto urls = request_part_urls(*client, credentials, initiated->id, {3, 1}, API_CALLS_RUN_ON);
  ASSERT_TRUE(urls.has_value()) << urls.error().message;
  EXPECT_EQ(urls->at(0).part_number, 3u);
  EXPECT_EQ(cloud.requests("part-urls").at(0).part_numbers, (std::vector<std::uint32_t>{3, 1}));

  // All three PUTs add to this one counter, so it ends at the size of the whole file, 3 + 3 + 1 =
  // 7.
  std::atomic<std::uint64_t> progress{0};
  const std::stop_token stop;
  BandwidthLimiter unlimited(std::make_shared<SystemClock>());
  test::TempDir dir;
  const auto source = dir.path() / "source.bin";
  std::ofstream(source) << "abcdefg";
  std::vector<CompletedPart> parts;
  for (std::uint32_t n = 1; n <= 3; ++n) {
    // Parts count from 1 but the list from 0. Parts 1 and 2 use the URLs of initiate; part 3 uses
    // the first entry of the later answer.
    const std::string url = n <= 2 ? initiated->parts[n - 1].url : urls->at(0).url;
    auto etag = put_part(*client, url, source, source_facts(source).value(),
                         part_range(7, 3, n).value(), progress, stop, unlimited);
    ASSERT_TRUE(etag.has_value()) << etag.error().message;
    parts.push_back({n, *etag});
  }
  // The quotes belong to the ETag and are kept, because complete sends back exactly what the store
  // answered.
  EXPECT_EQ(parts[0].etag, "\"" + test::md5_hex("abc") + "\"");
  EXPECT_EQ(progress.load(), 7u);

  auto completed = complete_upload(*client, credentials, initiated->id, parts, std::nullopt, "f-1",
                                   "sess-123", API_CALLS_RUN_ON, API_CALLS_RUN_ON);
  ASSERT_TRUE(completed.has_value()) << completed.error().message;
  EXPECT_EQ((*completed)["name"], "report.pdf");
  EXPECT_EQ(cloud.upload(initiated->id)->complete["folderId"], "f-1");
  EXPECT_EQ(test::sha256_file(cloud.upload(initiated->id)->assembled), test::sha256_hex("abcdefg"));

  // A 204 has no body and still counts as success, given as JSON null. An empty body with status
  // 200 is an error, as ErrorShapes checks.
  cloud.script("complete", {Fault::with_status(204)});
  EXPECT_EQ(complete_upload(*client, credentials, initiated->id, parts, std::nullopt, std::nullopt,
                            std::nullopt, API_CALLS_RUN_ON, API_CALLS_RUN_ON),
            json(nullptr));
  EXPECT_TRUE(abort_upload(*client, credentials, initiated->id).has_value());

  // Sequential calls share one connection.
  EXPECT_EQ(cloud.accepted_connections(), 1u);
}

// Each script call sets up the answer for the request that follows it, so every pair of script and
// call must stay together and in order.
TEST(UploadApi, ErrorShapes) {
  FakeCloud cloud;
  auto client = upload_client();
  const ApiCredentials credentials = credentials_for(cloud);
  // Far longer than an error message may be. The line break and tab are dropped and the rest is
  // cut to 300 characters: 12 for the two tags and 288 of the x's.
  const std::string html = "<html>\n<body>\t" + std::string(5000, 'x') + "</body></html>";
  // 11 MiB of blanks. Read to its end, it would fail as bad JSON, so the Network error expected
  // below shows that the transfer itself was given up.
  const std::string big(11 * 1024 * 1024, ' ');
  // The message is the service's own error text if that is a string. With a number there, as in
  // the 404 row, the raw body is used. The 500 row loses three control characters, one of them two
  // bytes long in UTF-8; its literal is split so that the b is not read as part of the hex escape.
  const struct {
    Fault fault;
    ApiError expected;
  } cases[] = {
      {Fault::api_error(401, "token expired"), {ApiKind::Unauthorized, 401, "token expired"}},
      {Fault::with_status(404, R"({"error":404})", "application/json"),
       {ApiKind::Rejected, 404, R"({"error":404})"}},
      {Fault::with_status(503, html, "text/html"),
       {ApiKind::Server, 503, "<html><body>" + std::string(288, 'x')}},
      {Fault::with_status(429, ""), {ApiKind::Rejected, 429, ""}},
      {Fault::with_status(500,
                          "a\x01\x7f\xc2\x85"
                          "b"),
       {ApiKind::Server, 500, "ab"}},
  };
  for (const auto& c : cases) {
    cloud.script("part-urls", {c.fault});
    auto result = request_part_urls(*client, credentials, "srv-x", {1}, API_CALLS_RUN_ON);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.expected) << c.expected.message;
  }

  cloud.script("initiate", {Fault::with_status(200, "not json")});
  auto initiate = initiate_upload(*client, credentials, request_for(1, 1), API_CALLS_RUN_ON);
  EXPECT_EQ(initiate.error().kind, ApiKind::BadResponse);
  // Parse errors begin with the path below the uploads address, which is empty for initiate and
  // "/srv-x/part-urls" for the part URLs. That is why this message starts with a bare colon.
  EXPECT_TRUE(initiate.error().message.starts_with(": ")) << initiate.error().message;

  cloud.script("initiate",
               {Fault::with_status(200, R"({"id":"x","parts":[]})", "application/json")});
  // Valid JSON of the wrong shape is named by call and field instead of by path.
  EXPECT_EQ(initiate_upload(*client, credentials, request_for(1, 1), API_CALLS_RUN_ON).error(),
            (ApiError{ApiKind::BadResponse, 0, "initiate: missing field `name`"}));
  cloud.script("part-urls",
               {Fault::with_status(200, R"({"parts":[{"partNumber":-1,"url":"u"}]})")});
  EXPECT_EQ(request_part_urls(*client, credentials, "srv-x", {1}, API_CALLS_RUN_ON).error(),
            (ApiError{ApiKind::BadResponse, 0,
                      "part-urls: invalid type for `partNumber`: expected an unsigned integer"}));

  // The JSON reader throws out_of_range, not parse_error, for a number no double can hold.
  for (const char* body : {R"({"parts":[{"partNumber":1,"url":"u","ttl":1e400}]})", "-1e999"}) {
    // The number breaks the parsing itself, so it fails the call wherever it stands: deep inside a
    // part or as the whole body.
    cloud.script("part-urls", {Fault::with_status(200, body, "application/json")});
    auto overflow = request_part_urls(*client, credentials, "srv-x", {1}, API_CALLS_RUN_ON);
    ASSERT_FALSE(overflow.has_value()) << body;
    EXPECT_EQ(overflow.error().kind, ApiKind::BadResponse);
    EXPECT_TRUE(overflow.error().message.starts_with("/srv-x/part-urls: ")) << body;
  }
  cloud.script("initiate",
               {Fault::with_status(200, R"({"id":"x","name":"n","parts":[],"e":2e308})")});
  EXPECT_EQ(initiate_upload(*client, credentials, request_for(1, 1), API_CALLS_RUN_ON).error().kind,
            ApiKind::BadResponse);

  cloud.script("complete", {Fault::with_status(200, "")});
  auto complete = complete_upload(*client, credentials, "srv-x", {}, std::nullopt, std::nullopt,
                                  std::nullopt, API_CALLS_RUN_ON, API_CALLS_RUN_ON);
  EXPECT_EQ(complete.error().kind, ApiKind::BadResponse);
  EXPECT_TRUE(complete.error().message.starts_with("/srv-x/complete: "))
      << complete.error().message;
  cloud.script("abort", {Fault::with_status(200, "")});
  EXPECT_EQ(abort_upload(*client, credentials, "srv-x").error().kind, ApiKind::BadResponse);

  cloud.script("complete", {Fault::with_status(200, big)});
  EXPECT_EQ(complete_upload(*client, credentials, "srv-x", {}, std::nullopt, std::nullopt,
                            std::nullopt, API_CALLS_RUN_ON, API_CALLS_RUN_ON)
                .error()
                .kind,
            ApiKind::Network);

  // A copy with one changed field, so that only the token can be the reason for the refusal.
  ApiCredentials wrong = credentials;
  wrong.access_token = "stale";
  EXPECT_EQ(initiate_upload(*client, wrong, request_for(1, 1), API_CALLS_RUN_ON).error(),
            (ApiError{ApiKind::Unauthorized, 401, "invalid token or device"}));

  ApiCredentials nowhere = credentials;
  // Relies on nothing listening on port 1 of this machine, so the connection is refused at once
  // and no timeout has to run out.
  nowhere.api_origin = "http://127.0.0.1:1";
  auto refused = initiate_upload(*client, nowhere, request_for(1, 1), API_CALLS_RUN_ON);
  EXPECT_EQ(refused.error().kind, ApiKind::Network);
  EXPECT_TRUE(refused.error().message.starts_with("Couldn't connect to server"))
      << refused.error().message;
}

// The id comes from the service and goes into the path, so characters that would end or split the
// segment are percent-encoded. Dots stay as they are inside a longer id, but an id of just two
// dots is encoded too, since a URL parser may take it as a step up.
TEST(UploadApi, ServerIdsStayOnePathSegment) {
  FakeCloud cloud;
  auto client = upload_client();
  // The results are dropped because the cloud does not know these ids; only the request target it
  // logged matters.
  request_part_urls(*client, credentials_for(cloud), "../x?y#z", {1}, API_CALLS_RUN_ON);
  request_part_urls(*client, credentials_for(cloud), "..", {1}, API_CALLS_RUN_ON);
  const auto log = cloud.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].target, "/api/desktop/v1/uploads/..%2Fx%3Fy%23z/part-urls");
  EXPECT_EQ(log[1].target, "/api/desktop/v1/uploads/%2E%2E/part-urls");
  // The limit counts characters and not bytes, and the dropped line break uses up none of it: five
  // characters remain, which take eight bytes in UTF-8, and no character is cut in half.
  EXPECT_EQ(shorten_text("\u00e9t\u00e9\n\u00e9t\u00e9", 5), "\u00e9t\u00e9\u00e9t");
}

// Members are initialised in the order they are declared, so dir must stay above source, and cloud
// and client above the constructor's use of them. The stop source cannot be reset: once a test has
// requested a stop, later PUTs of the same fixture are stopped too.
struct PutFixture {
  FakeCloud cloud;
  std::shared_ptr<HttpClient> client = upload_client();
  std::string id;
  test::TempDir dir;
  std::filesystem::path source = dir.path() / "source.bin";
  std::string bytes = test::pattern_bytes(3 << 20);
  std::atomic<std::uint64_t> progress{0};
  std::stop_source stop;
  BandwidthLimiter limiter{std::make_shared<SystemClock>()};
  SourceFacts facts;  // what the journal of the upload recorded

  PutFixture() {
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // facts are taken on the next line.
    std::ofstream(source, std::ios::binary) << bytes;
    facts = source_facts(source).value();
    id = initiate_upload(*client, credentials_for(cloud), request_for(bytes.size(), 2),
                         API_CALLS_RUN_ON)
             .value()
             .id;
  }
  // The lifetime is in seconds from now; a negative one gives a URL that has already expired.
  std::string url(std::uint32_t n, std::int64_t lifetime = 600) const {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    return cloud.part_url(id, n, now + lifetime);
  }
  // An empty URL or a range of length 0 means the default: a URL signed for this call, and the
  // part's usual range. Progress is not reset between calls.
  std::expected<std::string, PartError> put(std::uint32_t n, std::string u = "",
                                            PartRange range = {}) {
    if (u.empty()) u = url(n);
    // With parts of 2 MiB, the 3 MiB file has part 1 with 2 MiB and part 2 with the last 1 MiB.
    if (range.length == 0) range = part_range(bytes.size(), 2 << 20, n).value();
    return put_part(*client, u, source, facts, range, progress, stop.get_token(), limiter);
  }
};

TEST(PartPut, EtagsAndStoreErrors) {
  PutFixture f;
  // The faults are used up in order, one for each PUT of part 1, so the four checks below must
  // match this list in number and order.
  f.cloud.script("put",
                 {Fault::of(Fault::Kind::PaddedEtag), Fault::of(Fault::Kind::NoEtag),
                  Fault::with_status(403, "plain text"), Fault::with_status(503, "")},
                 1);
  const std::string md5 = "\"" + test::md5_hex(f.bytes.substr(0, 2 << 20)) + "\"";
  EXPECT_EQ(f.put(1), md5);  // padded: trimmed, quotes kept
  EXPECT_EQ(f.put(1).error(),
            (PartError{PartError::Kind::Status, 200, "no ETag on the part response"}));
  // A body without a store error code leaves the code empty; the plain text is not passed on.
  EXPECT_EQ(f.put(1).error(), (PartError{PartError::Kind::Status, 403, ""}));
  EXPECT_EQ(f.put(1).error(), (PartError{PartError::Kind::Status, 503, ""}));
  // An ETag is recorded up to the longest a part line holds; a longer one counts as none.
  f.cloud.script("put",
                 {Fault::of(Fault::Kind::LongEtag, MAX_PART_ETAG_BYTES),
                  Fault::of(Fault::Kind::LongEtag, MAX_PART_ETAG_BYTES + 1)},
                 1);
  EXPECT_EQ(f.put(1).value_or("").size(), MAX_PART_ETAG_BYTES);
  EXPECT_EQ(f.put(1).error(),
            (PartError{PartError::Kind::Status, 200, "no ETag on the part response"}));
  // No scripted fault is left by now, so this 403 is the cloud's own answer to an expired URL.
  EXPECT_EQ(f.put(1, f.url(1, -5)).error(),
            (PartError{PartError::Kind::Status, 403, "AccessDenied"}));
  f.cloud.script("put", {Fault::store_error(400, "Request_Timeout!")}, 2);
  // The underscore and exclamation mark are dropped from the code, which leaves the name that the
  // retry policy knows as a retryable 400.
  EXPECT_EQ(f.put(2).error(), (PartError{PartError::Kind::Status, 400, "RequestTimeout"}));
  EXPECT_EQ(f.put(2), "\"" + test::md5_hex(f.bytes.substr(2 << 20)) + "\"");
  // A code is cut to 64 characters, and one without its closing tag counts as no code at all.
  EXPECT_EQ(object_store_code("<Error><Code>" + std::string(80, 'A') + "</Code>"),
            std::string(64, 'A'));
  EXPECT_EQ(object_store_code("<Code>Open"), "");
}

TEST(PartPut, AnEarlyRefusalIsReadAndTheNextPutGetsItsOwnAnswer) {
  // The store refuses an expired URL before it reads the body. Larger bodies than the
  // socket buffers hold are still being sent when the refusal comes: the client must read
  // the 403 (not a reset), and the next PUT must not land on the spent connection.
  PutFixture f;
  const std::string big(24 << 20, 'x');
  std::ofstream(f.source, std::ios::binary | std::ios::trunc) << big;
  // The facts must be taken again after the rewrite, or the PUT would report a changed source and
  // send nothing.
  f.facts = source_facts(f.source).value();
  // Given explicitly, because the default range would cover only the first 2 MiB.
  const PartRange whole{0, big.size(), 1};
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(f.put(1, f.url(1, -5), whole).error(),
              (PartError{PartError::Kind::Status, 403, "AccessDenied"}));
    EXPECT_EQ(f.put(1, f.url(1), whole), "\"" + test::md5_hex(big) + "\"");
  }
}

// Each row records the facts of a fresh file, changes what lies at its path and then tries to send
// part 1. A refusal must come before any request reaches the store, so the number of logged PUTs
// is compared too.
TEST(PartPut, ASourceThatIsNotTheRecordedFileSendsNothing) {
  PutFixture f;
  namespace fs = std::filesystem;
  const fs::path other = f.dir.path() / "other.bin";
  std::ofstream(other, std::ios::binary) << "other bytes";
  const PartError changed{PartError::Kind::Changed};
  const struct {
    std::string name;
    std::function<void(const fs::path&)> change;
    std::optional<PartError> error;  // none: the part is sent
  } cases[] = {
      {"shrunk", [](const fs::path& p) { fs::resize_file(p, 1 << 20); }, changed},
      {"touched",
       [](const fs::path& p) {
         // The size and bytes stay the same; the modification time alone is enough to count as
         // changed.
         fs::last_write_time(p, fs::last_write_time(p) + std::chrono::hours(1));
       },
       changed},
      {"a folder in its place",
       [](const fs::path& p) {
         fs::remove(p);
         fs::create_directory(p);
       },
       changed},
      {"a FIFO in its place",  // nobody writes to it: a blocking open would wait for ever
       [](const fs::path& p) {
         fs::remove(p);
         // A failed ASSERT here leaves only the lambda, not the test, so the PUT would still be
         // tried.
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
       },
       changed},
      {"a link to another file in its place",
       [&](const fs::path& p) {
         fs::remove(p);
         fs::create_symlink(other, p);
       },
       changed},
      {"gone", [](const fs::path& p) { fs::remove(p); },
       PartError{PartError::Kind::Local, 0, "",
                 "stat source: No such file or directory (os error 2)"}},
      {"a link to the recorded file, as the client may give it",
       [&](const fs::path& p) {
         const fs::path real = f.dir.path() / "real.bin";
         // A rename keeps the size and modification time, so the file reached through the link
         // still matches the recorded facts.
         fs::rename(p, real);
         fs::create_symlink(real, p);
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    // Handles whatever the last row left: a file, folder, FIFO, link or nothing. A link is removed
    // without touching its target, so other.bin lives on.
    fs::remove_all(f.source);
    fs::remove_all(f.dir.path() / "real.bin");
    std::ofstream(f.source, std::ios::binary) << f.bytes;
    f.facts = source_facts(f.source).value();
    c.change(f.source);
    const std::size_t puts = f.cloud.requests("put").size();
    auto sent = f.put(1);
    if (c.error) {
      EXPECT_EQ(sent.error(), *c.error) << c.name;
      EXPECT_EQ(f.cloud.requests("put").size(), puts) << c.name;
    } else {
      EXPECT_TRUE(sent.has_value()) << c.name;
    }
  }

  // The last argument is a check that gets the file's stat data and here always reports it as
  // evicted. Part 2 is used because no other PUT in this test sends it, so a single logged request
  // for it would prove a leak.
  auto evicted = put_part(*f.client, f.url(2), f.source, f.facts,
                          part_range(f.bytes.size(), 2 << 20, 2).value(), f.progress,
                          f.stop.get_token(), f.limiter, [](const struct stat&) { return true; });
  EXPECT_EQ(evicted.error().kind, PartError::Kind::Evicted);
  for (const auto& request : f.cloud.requests("put")) EXPECT_NE(request.part, 2u);  // nothing sent
}

TEST(PartPut, LimiterPacesThePutAndStopCancelsIt) {
  PutFixture f;
  f.limiter.set_rate(2 << 20);  // 2 MiB/s, burst 512 KiB: a 2 MiB part needs about 0.75 s
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(f.put(1).has_value());
  // The bound lies below the expected 0.75 s to leave room for timing differences, yet far above
  // what an unpaced PUT to this machine should need.
  EXPECT_GT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
  EXPECT_EQ(f.progress.load(), 2u << 20);

  // At this rate 2 MiB would take about 8 s without any burst, so the stop after 300 ms comes in
  // the middle of the PUT.
  f.limiter.set_rate(256 * 1024);
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    f.stop.request_stop();
  });
  auto stopped = f.put(1);
  // Joined before the checks, because destroying a thread that was not joined ends the program.
  stopper.join();
  EXPECT_EQ(stopped.error().kind, PartError::Kind::Cancelled);
  // The counter already stood at 2 MiB after the first PUT; less than 4 MiB means the second one
  // did not send its whole part.
  EXPECT_LT(f.progress.load(), 4u << 20);
}

TEST(PartPut, StopEndsAPutWhoseAnswerTheStoreHolds) {
  PutFixture f;
  // The stop comes at 0.3 s and the answer at 5 s. The limit of 2.5 s lies between them, so a PUT
  // that waited for the answer would fail the test.
  f.cloud.script("put", {Fault::stall(std::chrono::seconds(5))}, 1);
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    f.stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  auto stopped = f.put(1);
  stopper.join();
  EXPECT_EQ(stopped.error().kind, PartError::Kind::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
}

// Runs in a child process whose mount namespace shows the throw-away CA as the system
// trust store; see HttpsVerifiesAgainstTheSystemTrustStore.
// `argument`: the fake cloud's origin.
QVRN_CHILD_ENTRY(UploadApiHttps) {
  auto client = upload_client();
  // Starts no cloud: only the default token and device id are read from it. They match the
  // parent's cloud because the parent changes nothing but the TLS option.
  const FakeCloudOptions cloud;
  const ApiCredentials credentials{cloud.access_token, argument, cloud.device_id};
  auto initiated = initiate_upload(*client, credentials, request_for(1, 1), API_CALLS_RUN_ON);
  ASSERT_TRUE(initiated.has_value()) << initiated.error().message;
}

TEST(UploadApi, HttpsVerifiesAgainstTheSystemTrustStore) {
  test::TempDir dir;
  const test::TestPki pki = test::make_test_pki(dir.path());
  FakeCloudOptions options;
  options.tls = pki.server;
  FakeCloud cloud(options);
  auto client = upload_client();

  // Untrusted: the system store does not know the throw-away CA.
  auto refused =
      initiate_upload(*client, credentials_for(cloud), request_for(1, 1), API_CALLS_RUN_ON);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ApiKind::Network);
  // The connection fails before any request is sent, so the cloud has seen no upload.
  EXPECT_TRUE(cloud.uploads().empty());

  // The skip leaves the test here, after the refusal has been checked, so that half runs without
  // root too.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  std::string output;
  EXPECT_TRUE(
      test::run_trusting_child(pki.ca_certificate, "UploadApiHttps", cloud.origin(), output))
      << output;
  // The one upload is the child's, since the refused call above left none. It shows that the child
  // reached this cloud and did not merely exit without an error.
  EXPECT_EQ(cloud.uploads().size(), 1u);
}

}  // namespace
}  // namespace qvrn
