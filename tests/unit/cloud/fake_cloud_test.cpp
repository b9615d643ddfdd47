// The fake cloud's own contract, so that a failing agent test points at the agent.
#include "support/cloud/fake_cloud.hpp"

#include <gtest/gtest.h>

#include "support/hashing.hpp"
#include "support/http_fetch.hpp"

namespace qvrn::test {
namespace {

using json = nlohmann::json;

std::vector<std::string> auth(const FakeCloud& cloud) {
  return {"authorization: Bearer " + cloud.options().access_token,
          "x-quorvelle-device-id: " + cloud.options().device_id, "content-type: application/json"};
}

FetchResult api(const FakeCloud& cloud, const std::string& suffix, const json& body) {
  return http_fetch(
      {"POST", cloud.origin() + "/api/desktop/v1/uploads" + suffix, auth(cloud), body.dump()});
}

FetchResult put(const std::string& url, const std::string& bytes) {
  return http_fetch({"PUT", url, {}, bytes});
}

TEST(FakeCloud, UploadRoundTripAssemblesTheSourceBytes) {
  FakeCloudOptions options;
  options.first_batch = 1;
  FakeCloud cloud(options);
  const std::string source = pattern_bytes(3000);

  auto refused = http_fetch(
      {"POST", cloud.origin() + "/api/desktop/v1/uploads", {"x-quorvelle-device-id: x"}, "{}"});
  EXPECT_EQ(refused.status, 401);
  EXPECT_TRUE(json::parse(refused.body)["error"].is_string());

  auto initiated =
      api(cloud, "", {{"projectId", "p"}, {"fileName", "a.txt"}, {"size", 3000}, {"parts", 2}});
  ASSERT_EQ(initiated.status, 200) << initiated.body;
  const json answer = json::parse(initiated.body);
  const std::string id = answer["id"];
  EXPECT_EQ(answer["name"], "a.txt");
  ASSERT_EQ(answer["parts"].size(), 1u);  // first batch of one

  auto urls = api(cloud, "/" + id + "/part-urls", {{"partNumbers", {2}}});
  ASSERT_EQ(urls.status, 200);
  const std::string url2 = json::parse(urls.body)["parts"][0]["url"];
  auto second = put(url2, source.substr(2000));
  auto first = put(answer["parts"][0]["url"], source.substr(0, 2000));
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.headers["etag"], "\"" + md5_hex(source.substr(0, 2000)) + "\"");
  EXPECT_EQ(cloud.stored_part_order(id), (std::vector<std::uint32_t>{2, 1}));

  auto wrong = api(cloud, "/" + id + "/complete",
                   {{"parts",
                     {{{"etag", "\"x\""}, {"partNumber", 1}},
                      {{"etag", second.headers["etag"]}, {"partNumber", 2}}}}});
  EXPECT_EQ(wrong.status, 400);
  auto done = api(cloud, "/" + id + "/complete",
                  {{"parts",
                    {{{"etag", first.headers["etag"]}, {"partNumber", 1}},
                     {{"etag", second.headers["etag"]}, {"partNumber", 2}}}},
                   {"folderId", "f"}});
  ASSERT_EQ(done.status, 200) << done.body;
  auto record = cloud.upload(id);
  ASSERT_TRUE(record && record->completed);
  EXPECT_EQ(sha256_file(record->assembled), sha256_hex(source));
  EXPECT_EQ(cloud.requests("part-urls").at(0).part_numbers, (std::vector<std::uint32_t>{2}));

  // The same name again is recorded under another name, unless kept.
  auto again =
      api(cloud, "", {{"projectId", "p"}, {"fileName", "a.txt"}, {"size", 1}, {"parts", 1}});
  EXPECT_EQ(json::parse(again.body)["name"], "a (2).txt");
  auto kept = api(
      cloud, "",
      {{"projectId", "p"}, {"fileName", "a.txt"}, {"size", 1}, {"parts", 1}, {"keepName", true}});
  EXPECT_EQ(json::parse(kept.body)["name"], "a.txt");
  auto aborted =
      api(cloud, "/" + json::parse(kept.body)["id"].get<std::string>() + "/abort", json::object());
  EXPECT_EQ(aborted.status, 204);
}

TEST(FakeCloud, PresignedUrlsExpireAndRefuseTampering) {
  FakeCloud cloud;
  auto initiated =
      api(cloud, "", {{"projectId", "p"}, {"fileName", "b"}, {"size", 4}, {"parts", 1}});
  const std::string id = json::parse(initiated.body)["id"];
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  auto expired = put(cloud.part_url(id, 1, now - 1), "data");
  EXPECT_EQ(expired.status, 403);
  EXPECT_NE(expired.body.find("<Code>AccessDenied</Code>"), std::string::npos);
  std::string tampered = cloud.part_url(id, 1, now + 60);
  tampered.back() = tampered.back() == '0' ? '1' : '0';
  EXPECT_EQ(put(tampered, "data").status, 403);
  EXPECT_EQ(put(cloud.part_url(id, 1, now + 60), "data").status, 200);
}

TEST(FakeCloud, RangesEtagsAndStatuses) {
  FakeCloud cloud;
  const std::string url = cloud.add_file("f.bin", "0123456789");
  auto whole = http_fetch({"GET", url, {"Accept-Encoding: identity"}, ""});
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "0123456789");
  const std::string etag = whole.headers["etag"];
  EXPECT_TRUE(etag.starts_with("\""));

  auto part = http_fetch({"GET", url, {"Range: bytes=2-5"}, ""});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "2345");
  EXPECT_EQ(part.headers["content-range"], "bytes 2-5/10");
  EXPECT_EQ(part.headers["etag"], etag);
  EXPECT_EQ(http_fetch({"GET", url, {"Range: bytes=9-20"}, ""}).body, "9");
  auto impossible = http_fetch({"GET", url, {"Range: bytes=10-"}, ""});
  EXPECT_EQ(impossible.status, 416);
  EXPECT_EQ(impossible.headers["content-range"], "bytes */10");
  EXPECT_EQ(http_fetch({"GET", cloud.file_url("missing")}).status, 404);

  cloud.set_weak_etag("f.bin", true);
  EXPECT_TRUE(http_fetch({"GET", url}).headers["etag"].starts_with("W/\""));
  cloud.set_weak_etag("f.bin", false);
  cloud.change_etag_after("f.bin", 1);
  EXPECT_EQ(http_fetch({"GET", url}).headers["etag"], etag);
  EXPECT_NE(http_fetch({"GET", url}).headers["etag"], etag);
}

TEST(FakeCloud, ScriptedFaultsFireExactlyAsScripted) {
  FakeCloud cloud;
  const std::string source = pattern_bytes(100);
  const std::string url = cloud.add_file("g.bin", source);

  cloud.script("get", {Fault::with_status(503), Fault::of(Fault::Kind::IgnoreRange)}, 10);
  cloud.script("get",
               {Fault::of(Fault::Kind::WrongContentRange), Fault::of(Fault::Kind::Compressed),
                Fault::of(Fault::Kind::ExtraBytes, 3), Fault::cut_body(7), Fault::drop()});
  const std::vector<std::string> range_10 = {"Range: bytes=10-19"};
  EXPECT_EQ(http_fetch({"GET", url, range_10}).status, 503);
  auto ignored = http_fetch({"GET", url, range_10});
  EXPECT_EQ(ignored.status, 200);
  EXPECT_EQ(ignored.body, source);
  auto wrong = http_fetch({"GET", url, range_10});
  EXPECT_EQ(wrong.headers["content-range"], "bytes 11-20/100");
  EXPECT_EQ(http_fetch({"GET", url, range_10}).headers["content-encoding"], "gzip");
  EXPECT_EQ(http_fetch({"GET", url, range_10}).body.size(), 13u);
  auto cut = http_fetch({"GET", url});
  EXPECT_EQ(cut.status, 0);  // the body ended early: curl reports a transfer error
  EXPECT_FALSE(cut.error.empty());
  EXPECT_FALSE(http_fetch({"GET", url}).error.empty());  // dropped
  auto normal = http_fetch({"GET", url, range_10});
  EXPECT_EQ(normal.status, 206);
  EXPECT_EQ(normal.body, source.substr(10, 10));

  // Per part for PUTs; other parts are untouched.
  auto initiated =
      api(cloud, "", {{"projectId", "p"}, {"fileName", "c"}, {"size", 2}, {"parts", 2}});
  const json parts = json::parse(initiated.body)["parts"];
  cloud.script("put",
               {Fault::store_error(400, "RequestTimeout"), Fault::of(Fault::Kind::NoEtag),
                Fault::of(Fault::Kind::PaddedEtag)},
               2);
  EXPECT_EQ(put(parts[0]["url"], "a").status, 200);
  auto timeout = put(parts[1]["url"], "b");
  EXPECT_EQ(timeout.status, 400);
  EXPECT_NE(timeout.body.find("<Code>RequestTimeout</Code>"), std::string::npos);
  EXPECT_EQ(put(parts[1]["url"], "b").headers.count("etag"), 0u);
  EXPECT_EQ(put(parts[1]["url"], "b").headers["etag"], "  \"" + md5_hex("b") + "\"  ");
  EXPECT_EQ(put(parts[1]["url"], "b").headers["etag"], "\"" + md5_hex("b") + "\"");

  cloud.script("initiate", {Fault::api_error(503, "busy"),
                            Fault::with_status(500, "<html>oops</html>", "text/html")});
  EXPECT_EQ(api(cloud, "", json::object()).body, R"({"error":"busy"})");
  EXPECT_EQ(api(cloud, "", json::object()).status, 500);
  EXPECT_EQ(cloud.requests("initiate").size(), 3u);
}

TEST(FakeCloud, ReusedConnectionsAreCountedOnce) {
  FakeCloud cloud;
  const std::string url = cloud.add_file("h.bin", "abc");
  auto results = http_fetch_all({{"GET", url}, {"GET", url}, {"GET", url}});
  for (const auto& r : results) EXPECT_EQ(r.body, "abc");
  EXPECT_EQ(cloud.accepted_connections(), 1u);
  auto log = cloud.requests("get");
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].connection, log[2].connection);
}

TEST(FakeCloud, HttpsWithAThrowAwayCa) {
  TempDir folder;
  const TestPki pki = make_test_pki(folder.path());
  FakeCloudOptions options;
  options.tls = pki.server;
  FakeCloud cloud(options);
  const std::string url = cloud.add_file("s.bin", "secure");
  EXPECT_TRUE(url.starts_with("https://localhost:"));
  auto trusted = http_fetch({"GET", url, {}, "", pki.ca_certificate.string()});
  EXPECT_EQ(trusted.status, 200) << trusted.error;
  EXPECT_EQ(trusted.body, "secure");
  auto untrusted = http_fetch({"GET", url});  // the system's trust store
  EXPECT_EQ(untrusted.status, 0);
  EXPECT_FALSE(untrusted.error.empty());
}

}  // namespace
}  // namespace qvrn::test

namespace qvrn::test {
namespace {

TEST(FakeCloud, SerialEtagsStoreTheSameBytes) {
  FakeCloudOptions options;
  options.md5_etags = false;
  FakeCloud cloud(options);
  const std::string source = pattern_bytes(3 << 20, 9);
  auto initiated = api(
      cloud, "", {{"projectId", "p"}, {"fileName", "s"}, {"size", source.size()}, {"parts", 2}});
  const json parts = json::parse(initiated.body)["parts"];
  auto first = put(parts[0]["url"], source.substr(0, 2 << 20));
  auto second = put(parts[1]["url"], source.substr(2 << 20));
  EXPECT_EQ(first.headers["etag"], "\"part-1\"");
  auto done = api(cloud, "/" + json::parse(initiated.body)["id"].get<std::string>() + "/complete",
                  {{"parts",
                    {{{"etag", first.headers["etag"]}, {"partNumber", 1}},
                     {{"etag", second.headers["etag"]}, {"partNumber", 2}}}}});
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(sha256_file(cloud.uploads().at(0).assembled), sha256_hex(source));
}

TEST(FakeCloud, RedirectsAndBrokenAnswersOfTheChaosRepertoire) {
  FakeCloud cloud;
  const std::string source = pattern_bytes(100);
  const std::string url = cloud.add_file("k.bin", source);
  const std::string etag = http_fetch({"GET", url}).headers["etag"];
  const std::vector<std::string> range = {"Range: bytes=10-19"};
  const std::string part = source.substr(10, 10);
  struct Case {
    Fault fault;
    long status;  // 0: no whole answer
    std::map<std::string, std::string> headers;
    std::optional<std::string> body;
  };
  const std::vector<Case> cases{
      {Fault::redirect(307, "http://elsewhere.example/x"),
       307,
       {{"location", "http://elsewhere.example/x"}},
       ""},
      {Fault::redirect_chain(302, 2), 302, {{"location", url + "?hops=1&status=302"}}, ""},
      {Fault::of(Fault::Kind::NoContentRange), 206, {{"content-range", ""}}, part},
      {Fault::of(Fault::Kind::OtherTotal, 5), 206, {{"content-range", "bytes 10-19/105"}}, part},
      {Fault::of(Fault::Kind::OtherEtag),
       206,
       {{"etag", "\"" + etag.substr(1, 12) + "-other\""}},
       part},
      {Fault::of(Fault::Kind::WeakEtag), 206, {{"etag", "W/" + etag}}, part},
      {Fault::of(Fault::Kind::Reset), 0, {}, ""},
      {Fault::of(Fault::Kind::Reset, 4), 0, {}, std::nullopt},
      {Fault::of(Fault::Kind::UnterminatedChunks), 0, {}, part},
      {Fault::of(Fault::Kind::LongContentLength, 50), 0, {}, part},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fault_name(c.fault.kind));
    cloud.script("get", {c.fault});
    const FetchResult got = http_fetch({"GET", url, range});
    EXPECT_EQ(got.status, c.status) << got.error;
    EXPECT_EQ(got.error.empty(), c.status != 0);
    for (const auto& [name, value] : c.headers) {
      EXPECT_EQ(got.headers.contains(name) ? got.headers.at(name) : "", value) << name;
    }
    if (c.body) {
      EXPECT_EQ(got.body, *c.body);
    }
    EXPECT_EQ(cloud.requests("get").back().fault, fault_name(c.fault.kind));
  }
  // The rest of a chain: one more hop, then the file, each with the range asked for.
  FetchResult hop = http_fetch({"GET", url + "?hops=1&status=302", range});
  EXPECT_EQ(hop.headers["location"], url + "?hops=0&status=302");
  const FetchResult end = http_fetch({"GET", url + "?hops=0&status=302", range});
  EXPECT_EQ(end.status, 206);
  EXPECT_EQ(end.body, part);
  const auto log = cloud.requests("get");
  EXPECT_EQ(log[log.size() - 2].fault, "redirect");
  EXPECT_EQ(log.back().fault, "");
  EXPECT_EQ(log.back().range, "bytes=10-19");
}

TEST(FakeCloud, ChaosDrawsItsFaultsFromTheSeed) {
  const auto faults_of = [](std::uint64_t seed, unsigned percent) {
    FakeCloud cloud;
    const std::string url = cloud.add_file("c.bin", pattern_bytes(1000));
    cloud.start_chaos({.seed = seed, .fault_percent = percent});
    std::vector<std::string> faults;
    for (int i = 0; i < 40; ++i) {
      http_fetch(
          {"GET", url, {"Range: bytes=" + std::to_string(i) + "-" + std::to_string(i + 99)}});
      faults.push_back(cloud.requests("get").back().fault);
    }
    cloud.stop_chaos();
    EXPECT_EQ(http_fetch({"GET", url}).status, 200);
    EXPECT_EQ(cloud.requests("get").back().fault, "");
    return faults;
  };
  const auto first = faults_of(7, 50);
  EXPECT_EQ(faults_of(7, 50), first);
  EXPECT_NE(faults_of(8, 50), first);
  const auto faulty = std::count_if(first.begin(), first.end(), [](auto& f) { return !f.empty(); });
  EXPECT_GT(faulty, 5);
  EXPECT_LT(faulty, 35);
  EXPECT_EQ(faults_of(7, 0), std::vector<std::string>(40, ""));
}

}  // namespace
}  // namespace qvrn::test
