// Downloads through the real binary against servers that change under them: a partial
// file whose object changed is refused by the resume probe and fetched afresh, a probe
// answered with a body without end fails its file having read a piece of it, a network
// outage parks a download without spending its attempts, and redirects are followed hop by
// hop with the byte range kept, within five hops and only to URLs the agent would fetch.
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "download/plan/chunk_plan.hpp"
#include "support/agent_process.hpp"
#include "support/cloud/fake_cloud.hpp"
#include "support/hashing.hpp"
#include "support/protocol_client.hpp"
#include "support/temp_dir.hpp"
#include "support/test_values.hpp"

namespace qvrn::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// The messages of a redirect the agent does not follow.
const std::string REFUSED_REDIRECT = "redirected to a URL the agent does not fetch";
const std::string TOO_MANY_REDIRECTS = "more than 5 redirects";

// The agent trusts the fake cloud's throw-away CA when it runs in a private mount
// namespace that shows the CA as the system's trust store (root only).
std::vector<std::string> trusting(const fs::path& ca) {
  return {"unshare",
          "-m",
          "--propagation",
          "private",
          "sh",
          "-c",
          "mount --bind \"$0\" /etc/ssl/certs/ca-certificates.crt && exec \"$@\"",
          ca.string()};
}

class ServerDownloads : public ::testing::Test {
 protected:
  void launch(std::vector<std::string> prefix = {}) {
    agent_ = std::make_unique<AgentProcess>(AgentLaunch{{}, {{"HOME", home_.str()}}, prefix});
    agent_->wait_ready();
    client_ = std::make_unique<ProtocolClient>(agent_->socket_path());
    client_->hello();
  }

  // The agent, and a fake cloud of the test's own for the first URL of a file: over https
  // when asked, and the agent then trusts its CA (root only).
  FakeCloud& launch_with_origin(bool https) {
    FakeCloudOptions options;
    std::vector<std::string> prefix;
    if (https) {
      const TestPki pki = make_test_pki(pki_folder_.path());
      options.tls = pki.server;
      prefix = trusting(pki.ca_certificate);
    }
    origin_ = std::make_unique<FakeCloud>(options);
    launch(prefix);
    return *origin_;
  }

  static json entry(const std::string& id, const std::string& url, std::uint64_t size) {
    return {{"id", id}, {"url", url}, {"size", size}, {"relativePath", id + ".bin"}};
  }
  json ok(const std::string& method, json params) {
    json reply = client_->request(method, std::move(params));
    EXPECT_TRUE(reply.value("ok", false)) << method << ": " << reply.dump();
    return reply.contains("result") ? reply["result"] : json();
  }
  // Starts a job of `files` and returns its id.
  std::string start(json files, unsigned connections) {
    return ok("downloadStart", {{"targetDir", target_.str()},
                                {"files", std::move(files)},
                                {"connections", connections}})["jobId"];
  }
  // Events until `stop` holds (included); fails the test when it does not within `timeout`.
  std::vector<json> events_until(const std::function<bool(const json&)>& stop,
                                 std::chrono::seconds timeout = 90s) {
    std::vector<json> seen;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto event = client_->next_any_event(1s)) {
        seen.push_back(*event);
        if (stop(*event)) return seen;
      }
    }
    ADD_FAILURE() << "the awaited event did not come; " << seen.size() << " events seen";
    return seen;
  }
  std::vector<json> until_job_ends(const std::string& job) {
    return events_until(
        [&](const json& e) { return e["event"] == "downloadJob" && e["data"]["jobId"] == job; });
  }
  // The downloadFile event of `id` among `events`.
  static json file_event(const std::vector<json>& events, const std::string& id) {
    for (const json& e : events) {
      if (e["event"] == "downloadFile" && e["data"]["id"] == id) return e["data"];
    }
    return json();
  }
  // The GETs of `file` the cloud logged from the `from`-th on.
  static std::vector<RequestRecord> gets_since(const FakeCloud& cloud, std::size_t from,
                                               const std::string& file) {
    std::vector<RequestRecord> out;
    const auto log = cloud.requests("get");
    for (std::size_t i = from; i < log.size(); ++i) {
      if (log[i].file == file) out.push_back(log[i]);
    }
    return out;
  }
  fs::path landed(const std::string& id) const { return target_.path() / (id + ".bin"); }

  FakeCloud cloud_;
  TempDir home_;
  TempDir target_;
  TempDir pki_folder_;
  std::unique_ptr<FakeCloud> origin_;
  std::unique_ptr<AgentProcess> agent_;
  std::unique_ptr<ProtocolClient> client_;
};

// A stale partial file: the first chunk journalled, then the object replaced by one of the
// same size, and the resume probe told (or not) that it changed.
struct ProbeCase {
  const char* name;
  std::function<void(FakeCloud&, const std::string& id)> change;
  std::string reason;  // the restart's reason; empty: the partial file is resumed
};

void PrintTo(const ProbeCase& c, std::ostream* out) {
  *out << c.name;
}

class ResumeProbe : public ServerDownloads, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(ResumeProbe, RefusesAStalePartialFileAndFetchesTheNewObjectFromZero) {
  const ProbeCase& c = GetParam();
  const std::uint64_t size = 2 * MIN_CHUNK_BYTES + 12345;  // three chunks
  const std::string before = pattern_bytes(size, 11);
  const std::string after = c.reason.empty() ? before : pattern_bytes(size, 12);
  const std::string id = "obj";
  const json wanted = json::array({entry(id, cloud_.add_file(id, before), size)});
  // The second chunk is refused: the first stays journalled beside a partial file.
  cloud_.script("get", {Fault::with_status(403)}, MIN_CHUNK_BYTES);
  launch();
  const std::string first = start(wanted, 1);
  EXPECT_EQ(file_event(until_job_ends(first), id)["error"]["code"], "urlExpired");
  ASSERT_TRUE(fs::exists(landed(id).string() + ".qvpart.json"));

  cloud_.add_file(id, after);
  c.change(cloud_, id);
  const std::size_t mark = cloud_.requests("get").size();
  const std::string second = start(wanted, 1);
  const json done = file_event(until_job_ends(second), id);
  EXPECT_EQ(done["state"], "done") << done.dump();
  EXPECT_EQ(sha256_file(landed(id)), sha256_hex(after));
  const auto gets = gets_since(cloud_, mark, id);
  ASSERT_GE(gets.size(), 2u);
  EXPECT_EQ(gets[0].range, "bytes=0-0");  // the probe
  const std::string restarted =
      "[qvrn-agent] download obj: restarting from zero (" + c.reason + ")";
  if (c.reason.empty()) {
    EXPECT_EQ(done["resumedBytes"], MIN_CHUNK_BYTES);
    EXPECT_EQ(gets[1].range, "bytes=" + std::to_string(MIN_CHUNK_BYTES) + "-" +
                                 std::to_string(2 * MIN_CHUNK_BYTES - 1));
    EXPECT_EQ(agent_->stderr_text().find("restarting from zero"), std::string::npos);
  } else {
    EXPECT_EQ(done["resumedBytes"], 0);
    EXPECT_EQ(gets[1].range, "bytes=0-" + std::to_string(MIN_CHUNK_BYTES - 1));
    EXPECT_TRUE(agent_->wait_for_log(restarted + "\n", 2s)) << agent_->stderr_text();
  }
  EXPECT_FALSE(fs::exists(landed(id).string() + ".qvpart"));
  EXPECT_FALSE(fs::exists(landed(id).string() + ".qvpart.json"));
}

INSTANTIATE_TEST_SUITE_P(
    Downloads, ResumeProbe,
    ::testing::Values(ProbeCase{"Unchanged", [](FakeCloud&, const std::string&) {}, ""},
                      ProbeCase{"NewEtag",
                                [](FakeCloud& cloud, const std::string& id) {
                                  cloud.change_etag_after(id, 0);
                                },
                                "the object changed since the partial download"},
                      ProbeCase{"OtherTotalSize",
                                [](FakeCloud& cloud, const std::string&) {
                                  cloud.script("get", {Fault::of(Fault::Kind::OtherTotal, 100)}, 0);
                                },
                                "the file's size changed"},
                      ProbeCase{"RangeNotSatisfiable",
                                [](FakeCloud& cloud, const std::string&) {
                                  cloud.script("get", {Fault::with_status(416)}, 0);
                                },
                                "the file's size changed (HTTP 416)"},
                      ProbeCase{"RangeIgnored",
                                [](FakeCloud& cloud, const std::string&) {
                                  cloud.script("get", {Fault::of(Fault::Kind::IgnoreRange)}, 0);
                                },
                                "the server stopped honouring byte ranges"}),
    [](const ::testing::TestParamInfo<ProbeCase>& info) { return std::string(info.param.name); });

// A server that answers the one-byte resume probe with a body without end, under a download
// limit of 1,000,000 bytes a second: the agent reads no more than a piece of it, and the
// file fails at once as a bad response instead of reading on for ever.
TEST_F(ServerDownloads, AResumeProbeAnsweredWithoutEndFailsTheFileAtOnce) {
  const std::uint64_t size = 2 * MIN_CHUNK_BYTES + 12345;
  const std::string id = "obj";
  const json wanted = json::array({entry(id, cloud_.add_file(id, pattern_bytes(size, 13)), size)});
  cloud_.script("get", {Fault::with_status(403)}, MIN_CHUNK_BYTES);
  launch();
  EXPECT_EQ(file_event(until_job_ends(start(wanted, 1)), id)["error"]["code"], "urlExpired");
  ASSERT_TRUE(fs::exists(landed(id).string() + ".qvpart.json"));

  ok("setBandwidthLimit", {{"downloadBytesPerSec", 1000000}});
  cloud_.script("get", {Fault::of(Fault::Kind::EndlessBody)}, 0);
  const std::size_t mark = cloud_.requests("get").size();
  const std::string second = start(wanted, 1);
  const json failed =
      file_event(events_until(
                     [&](const json& e) {
                       return e["event"] == "downloadJob" && e["data"]["jobId"] == second;
                     },
                     20s),
                 id);
  EXPECT_EQ(failed["state"], "failed") << failed.dump();
  EXPECT_EQ(failed["error"], json({{"code", "badResponse"},
                                   {"message", "the server sent more bytes than asked for"}}));
  const auto gets = gets_since(cloud_, mark, id);
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].range, "bytes=0-0");
  // No more than loopback sockets hold.
  EXPECT_LT(cloud_.endless_bytes_sent(), 64 * MiB);
  EXPECT_FALSE(fs::exists(landed(id).string() + ".qvpart"));
  EXPECT_FALSE(fs::exists(landed(id).string() + ".qvpart.json"));
}

// Six attempts with their back-off (250 ms to 4 s, each up to twice as long) are over
// within 15.5 s; the outage lasts longer.
constexpr auto OUTAGE = 16s;

TEST_F(ServerDownloads, AnOutageParksTheDownloadWithoutSpendingItsAttempts) {
  const std::uint64_t size = 2 * MIN_CHUNK_BYTES + 777;
  const std::string bytes = pattern_bytes(size, 21);
  const std::string id = "far";
  const json wanted = json::array({entry(id, cloud_.add_file(id, bytes), size)});
  launch();
  ok("setBandwidthLimit", {{"downloadBytesPerSec", 4 * MiB}});
  const std::string job = start(wanted, 2);
  events_until([](const json& e) {
    return e["event"] == "downloadProgress" && e["data"]["bytesDone"].get<std::uint64_t>() > 0;
  });
  cloud_.go_offline();
  const auto parked = events_until([](const json& e) { return e["event"] == "networkState"; });
  EXPECT_EQ(parked.back()["data"], json({{"online", false}}));
  std::this_thread::sleep_for(OUTAGE);
  cloud_.go_online();
  ok("setBandwidthLimit", {{"downloadBytesPerSec", 0}});
  const auto rest = until_job_ends(job);
  std::vector<json> states;
  for (const json& e : rest) {
    if (e["event"] == "networkState") states.push_back(e["data"]);
  }
  EXPECT_EQ(states, std::vector<json>{json({{"online", true}})});
  EXPECT_EQ(file_event(rest, id)["state"], "done") << file_event(rest, id).dump();
  EXPECT_EQ(sha256_file(landed(id)), sha256_hex(bytes));
  const std::string log = agent_->stderr_text();
  EXPECT_NE(log.find("[qvrn-agent] network unreachable (127.0.0.1:"), std::string::npos) << log;
  EXPECT_EQ(log.find("retrying"), std::string::npos) << log;
}

// Where a redirect goes: the fake cloud the file is first asked of ("a", http or https),
// another ("b", plain http on loopback, serving the same file), and the faults scripted
// on "a" for each request.
struct RedirectCase {
  const char* name;
  bool https;
  std::function<std::vector<Fault>(const FakeCloud& b, const std::string& id)> faults;
  std::uint64_t hops;  // redirects each exchange follows before its answer
  bool served_by_b;
};

void PrintTo(const RedirectCase& c, std::ostream* out) {
  *out << c.name;
}

class FollowedRedirects : public ServerDownloads,
                          public ::testing::WithParamInterface<RedirectCase> {};

TEST_P(FollowedRedirects, KeepTheRangeOnEveryHop) {
  const RedirectCase& c = GetParam();
  if (c.https && ::geteuid() != 0) GTEST_SKIP() << "trusting the test CA needs root";
  FakeCloud& a = launch_with_origin(c.https);
  const std::uint64_t size = 2 * MIN_CHUNK_BYTES + 99;  // three chunks, three exchanges
  const std::string bytes = pattern_bytes(size, 31);
  const std::string id = "moved";
  const std::string url = a.add_file(id, bytes);
  cloud_.add_file(id, bytes);
  std::vector<Fault> faults;
  for (int exchange = 0; exchange < 3; ++exchange) {
    for (const Fault& f : c.faults(cloud_, id)) faults.push_back(f);
  }
  a.script("get", faults);
  const auto events = until_job_ends(start(json::array({entry(id, url, size)}), 1));
  EXPECT_EQ(file_event(events, id)["state"], "done") << file_event(events, id).dump();
  EXPECT_EQ(sha256_file(landed(id)), sha256_hex(bytes));

  // Every exchange: its first request to "a", then each hop, all with the same range.
  auto hops = gets_since(a, 0, id);
  const auto at_b = gets_since(cloud_, 0, id);
  hops.insert(hops.end(), at_b.begin(), at_b.end());
  std::map<std::string, std::uint64_t> per_range;
  for (const RequestRecord& r : hops) ++per_range[r.range];
  ASSERT_EQ(per_range.size(), 3u);
  for (const auto& [range, n] : per_range) {
    EXPECT_TRUE(range.starts_with("bytes=")) << range;
    EXPECT_EQ(n, c.hops + 1) << range;
  }
  EXPECT_EQ(at_b.size(), c.served_by_b ? 3u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Downloads, FollowedRedirects,
    ::testing::Values(RedirectCase{"ToAnotherOrigin", false,
                                   [](const FakeCloud& b, const std::string& id) {
                                     return std::vector{Fault::redirect(307, b.file_url(id))};
                                   },
                                   1, true},
                      RedirectCase{"FiveHops", false,
                                   [](const FakeCloud&, const std::string&) {
                                     return std::vector{Fault::redirect_chain(302, 5)};
                                   },
                                   5, false},
                      RedirectCase{"HttpsToHttpOnLoopback", true,
                                   [](const FakeCloud& b, const std::string& id) {
                                     return std::vector{Fault::redirect(301, b.file_url(id))};
                                   },
                                   1, true}),
    [](const ::testing::TestParamInfo<RedirectCase>& info) {
      return std::string(info.param.name);
    });

// Redirects the agent must not follow: each fails the file at once, and no request goes
// further than the hop before the refused one.
struct RefusedRedirectCase {
  const char* name;
  bool https;
  Fault fault;
  std::string message;
  std::uint64_t requests;  // how many reach the fake cloud
};

void PrintTo(const RefusedRedirectCase& c, std::ostream* out) {
  *out << c.name;
}

class RefusedRedirects : public ServerDownloads,
                         public ::testing::WithParamInterface<RefusedRedirectCase> {};

TEST_P(RefusedRedirects, FailTheFileWithoutRetrying) {
  const RefusedRedirectCase& c = GetParam();
  if (c.https && ::geteuid() != 0) GTEST_SKIP() << "trusting the test CA needs root";
  FakeCloud& a = launch_with_origin(c.https);
  const std::string id = "astray";
  const std::string bytes = pattern_bytes(64 * KiB, 41);
  const std::string url = a.add_file(id, bytes);
  a.script("get", {c.fault});
  const auto events = until_job_ends(start(json::array({entry(id, url, bytes.size())}), 1));
  EXPECT_EQ(file_event(events, id)["error"],
            json({{"code", "badResponse"}, {"message", c.message}}));
  EXPECT_EQ(gets_since(a, 0, id).size(), c.requests);
  EXPECT_FALSE(fs::exists(landed(id)));
  EXPECT_FALSE(fs::exists(landed(id).string() + ".qvpart"));
}

INSTANTIATE_TEST_SUITE_P(
    Downloads, RefusedRedirects,
    ::testing::Values(
        RefusedRedirectCase{"SixHops", false, Fault::redirect_chain(301, 6), TOO_MANY_REDIRECTS, 6},
        RefusedRedirectCase{"HttpToAnotherHost", false,
                            Fault::redirect(302, "http://downloads.example.com/files/astray"),
                            REFUSED_REDIRECT, 1},
        RefusedRedirectCase{"HttpsToPlainHttp", true,
                            Fault::redirect(307, "http://downloads.example.com/files/astray"),
                            REFUSED_REDIRECT, 1},
        RefusedRedirectCase{"HttpsToAnotherScheme", true,
                            Fault::redirect(302, "ftp://127.0.0.1/files/astray"), REFUSED_REDIRECT,
                            1}),
    [](const ::testing::TestParamInfo<RefusedRedirectCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace qvrn::test
