/*
 * Checks the text protocol in both directions without a socket or a running agent. Request lines
 * go through parse_request, which gives either a typed request or an error; errors are turned back
 * into the response line a client would read and compared byte for byte, while accepted requests
 * are checked by their place in nested variants and by their fields. The remaining tests pin the
 * exact text of responses, events and error codes. The expected positions are partly plain
 * numbers, so reordering variant alternatives or ErrorCode values makes these tests fail.
 */
#include "server/method_table.hpp"

#include <gtest/gtest.h>

namespace qvrn {
namespace {

// The error response the agent would send for a refused line, or "" when it is accepted.
std::string refusal(std::string_view line) {
  // An accepted line gives "", which matches no expected response because each of those ends in
  // "\n". A malformed line that slips through therefore fails its case. The error's id is optional
  // and becomes null when the line had no usable one.
  auto parsed = parse_request(line);
  if (parsed) return "";
  const auto& e = parsed.error();
  return error_response_line(e.id, e.code, e.message);
}

// The cases also pin which check wins. The version is tested before the id:
// {"v":2,"method":"hello"} lacks an id and is still answered with unsupportedVersion and a null
// id. When the id is usable the refusal repeats it, as with 7 beside "v":2, so the client can
// match the answer to its request.
TEST(ParseRequest, RefusesEachMalformedRequestWithItsErrorLine) {
  // One character more than the 200 that AcceptsWellFormedRequests expects to pass.
  const std::string big_client(201, 'c');
  // Types are strict: 1.0 and "1" are not the version 1, and "7" is not an id.
  // 18446744073709551616 is 2^64, one more than a 64-bit id can hold. Method names are
  // case-sensitive, so "Hello" is unknown. A protocolVersion of null counts as given and is
  // refused. The 65537 spaces must give lineTooLong rather than "not valid JSON", so the length is
  // checked before the text is parsed.
  const struct {
    std::string line;
    std::string response;
  } cases[] = {
      {"not json",
       R"({"error":{"code":"badRequest","message":"not valid JSON"},"id":null,"ok":false,"v":1})"},
      {"\xff\xfe",
       R"({"error":{"code":"badRequest","message":"not valid JSON"},"id":null,"ok":false,"v":1})"},
      {R"({"v":1,"id":1,"method":"hello"} trailing)",
       R"({"error":{"code":"badRequest","message":"not valid JSON"},"id":null,"ok":false,"v":1})"},
      {"[1,2]",
       R"({"error":{"code":"badRequest","message":"a request must be a JSON object"},"id":null,"ok":false,"v":1})"},
      {R"({"v":2,"id":7,"method":"hello"})",
       R"({"error":{"code":"unsupportedVersion","message":"v must be 1"},"id":7,"ok":false,"v":1})"},
      {R"({"v":2,"method":"hello"})",
       R"({"error":{"code":"unsupportedVersion","message":"v must be 1"},"id":null,"ok":false,"v":1})"},
      {R"({"v":1.0,"id":7,"method":"hello"})",
       R"({"error":{"code":"unsupportedVersion","message":"v must be 1"},"id":7,"ok":false,"v":1})"},
      {R"({"v":"1","id":7,"method":"hello"})",
       R"({"error":{"code":"unsupportedVersion","message":"v must be 1"},"id":7,"ok":false,"v":1})"},
      {R"({"id":7,"method":"hello"})",
       R"({"error":{"code":"unsupportedVersion","message":"v must be 1"},"id":7,"ok":false,"v":1})"},
      {R"({"v":1,"id":-1,"method":"hello"})",
       R"({"error":{"code":"badRequest","message":"id must be a non-negative integer"},"id":null,"ok":false,"v":1})"},
      {R"({"v":1,"id":"7","method":"hello"})",
       R"({"error":{"code":"badRequest","message":"id must be a non-negative integer"},"id":null,"ok":false,"v":1})"},
      {R"({"v":1,"id":1.5,"method":"hello"})",
       R"({"error":{"code":"badRequest","message":"id must be a non-negative integer"},"id":null,"ok":false,"v":1})"},
      {R"({"v":1,"id":18446744073709551616,"method":"hello"})",
       R"({"error":{"code":"badRequest","message":"id must be a non-negative integer"},"id":null,"ok":false,"v":1})"},
      {R"({"v":1,"method":"hello"})",
       R"({"error":{"code":"badRequest","message":"id must be a non-negative integer"},"id":null,"ok":false,"v":1})"},
      {R"({"v":1,"id":3})",
       R"({"error":{"code":"badRequest","message":"method must be a string"},"id":3,"ok":false,"v":1})"},
      {R"({"v":1,"id":3,"method":5})",
       R"({"error":{"code":"badRequest","message":"method must be a string"},"id":3,"ok":false,"v":1})"},
      {R"({"v":1,"id":1,"method":"hello","params":[]})",
       R"({"error":{"code":"invalidParams","message":"params must be an object"},"id":1,"ok":false,"v":1})"},
      {R"({"v":1,"id":1,"method":"Hello"})",
       R"({"error":{"code":"unknownMethod","message":"unknown method Hello"},"id":1,"ok":false,"v":1})"},
      {R"({"v":1,"id":1,"method":"ünï/x"})",
       R"({"error":{"code":"unknownMethod","message":"unknown method ünï/x"},"id":1,"ok":false,"v":1})"},
      {R"({"v":1,"id":1,"method":"hello","params":{"protocolVersion":2}})",
       R"({"error":{"code":"unsupportedVersion","message":"this agent speaks protocol 1"},"id":1,"ok":false,"v":1})"},
      {R"({"v":1,"id":1,"method":"hello","params":{"protocolVersion":null}})",
       R"({"error":{"code":"unsupportedVersion","message":"this agent speaks protocol 1"},"id":1,"ok":false,"v":1})"},
      {R"({"v":1,"id":1,"method":"hello","params":{"client":5}})",
       R"({"error":{"code":"invalidParams","message":"params.client must be a short string"},"id":1,"ok":false,"v":1})"},
      {R"({"v":1,"id":1,"method":"hello","params":{"client":")" + big_client + R"("}})",
       R"({"error":{"code":"invalidParams","message":"params.client must be a short string"},"id":1,"ok":false,"v":1})"},
      {R"({"v":1,"id":1,"method":"hello","params":{"clientVersion":true}})",
       R"({"error":{"code":"invalidParams","message":"params.clientVersion must be a short string"},"id":1,"ok":false,"v":1})"},
      {R"({"v":1,"id":1,"method":"downloadPause","params":{}})",
       R"({"error":{"code":"invalidParams","message":"params.jobId must be a job id string"},"id":1,"ok":false,"v":1})"},
      {std::string(65537, ' '),
       R"({"error":{"code":"lineTooLong","message":"line exceeds 65536 bytes"},"id":null,"ok":false,"v":1})"},
  };
  for (const auto& c : cases) {
    // Only the first 100 characters go into the failure message, since one of the lines is over 64
    // KiB long.
    EXPECT_EQ(refusal(c.line), c.response + "\n") << c.line.substr(0, 100);
  }
}

// The position of `T` among the methods, so the table below names kinds, not numbers.
template <typename T>
std::size_t method_index() {
  // Builds a Method holding a default-made T and asks for its index. in_place_type compiles only
  // when T occurs exactly once in the variant, so a removed or doubled kind is caught by the
  // compiler.
  return Method(std::in_place_type<T>).index();
}

// What is accepted beside the plain form: keys in any order, unknown fields at the top level and
// in params, params of null, and ids at both ends of the range, 0 and 2^64 - 1.
TEST(ParseRequest, AcceptsWellFormedRequests) {
  const std::string client(200, 'c');
  const struct {
    std::string line;
    std::uint64_t id;
    std::size_t method_index;
    // The position inside the nested variant, written as a plain number: pauseAll is 1 and
    // resumeAll 2 among the transfer controls, for example. Reordering those alternatives means
    // changing the numbers here. For methods without a nested variant it stays 0 and is not
    // compared.
    std::size_t sub_index = 0;  // for the transfer controls, upload and download methods
  } cases[] = {
      {R"({"v":1,"id":18446744073709551615,"method":"hello"})", 18446744073709551615ULL,
       method_index<HelloRequest>()},
      {R"({"v":1,"id":1,"method":"hello","params":null})", 1, method_index<HelloRequest>()},
      {R"({"method":"hello","id":0,"v":1,"extra":[1],"params":{"protocolVersion":1,"client":")" +
           client + R"("}})",
       0, method_index<HelloRequest>()},
      {R"({"v":1,"id":2,"method":"status","params":{"anything":1}})", 2,
       method_index<StatusRequest>()},
      {R"({"v":1,"id":3,"method":"shutdown"})", 3, method_index<ShutdownRequest>()},
      {R"({"v":1,"id":4,"method":"clearSession","params":{"x":[]}})", 4,
       method_index<ClearSessionRequest>()},
      {R"({"v":1,"id":5,"method":"pauseAll"})", 5, method_index<TransferControlRequest>(), 1},
      {R"({"v":1,"id":6,"method":"resumeAll"})", 6, method_index<TransferControlRequest>(), 2},
      {R"({"v":1,"id":7,"method":"downloadStatus"})", 7, method_index<DownloadRequest>(), 5},
      {R"({"v":1,"id":8,"method":"downloadCancel","params":{"jobId":"dl-1"}})", 8,
       method_index<DownloadRequest>(), 4},
      {R"({"v":1,"id":9,"method":"listUploads"})", 9, method_index<UploadRequest>(), 3},
      {R"({"v":1,"id":10,"method":"pauseUpload","params":{"uploadId":"3f9c"}})", 10,
       method_index<UploadRequest>(), 0},
  };
  for (const auto& c : cases) {
    auto incoming = parse_request(c.line);
    // The message is evaluated only when the assertion fails, which is the only time error() may
    // be read. Stopping here also protects the dereference below.
    ASSERT_TRUE(incoming.has_value()) << c.line << " " << incoming.error().message;
    // A startUpload is an alternative of its own beside Request, so the kind must be settled
    // before std::get, which throws on the wrong one.
    ASSERT_TRUE(std::holds_alternative<Request>(*incoming)) << c.line;
    const Request* parsed = &std::get<Request>(*incoming);
    EXPECT_EQ(parsed->id, c.id);
    EXPECT_EQ(parsed->method.index(), c.method_index) << c.line;
    // At most one of the three get_if calls finds something, since the method holds one
    // alternative at a time. For hello, status, shutdown and clearSession none does.
    if (const auto* control = std::get_if<TransferControlRequest>(&parsed->method)) {
      EXPECT_EQ(control->index(), c.sub_index) << c.line;
    }
    if (const auto* download = std::get_if<DownloadRequest>(&parsed->method)) {
      EXPECT_EQ(download->index(), c.sub_index) << c.line;
    }
    if (const auto* upload = std::get_if<UploadRequest>(&parsed->method)) {
      EXPECT_EQ(upload->index(), c.sub_index) << c.line;
    }
  }
  // The table checks kinds only; here the values are followed into the fields of the parsed hello.
  auto hello = parse_request(
      R"({"v":1,"id":1,"method":"hello","params":{"client":"app","clientVersion":"2.0"}})");
  ASSERT_TRUE(hello.has_value());
  const Method& greeting = std::get<Request>(*hello).method;
  EXPECT_EQ(std::get<HelloRequest>(greeting).client, "app");
  EXPECT_EQ(std::get<HelloRequest>(greeting).client_version, "2.0");

  // startUpload can't join the table above because it doesn't arrive as a Request. request_id
  // reads the id from either kind.
  auto start = parse_request(
      R"({"v":1,"id":11,"method":"startUpload","params":{"path":"/tmp/a.bin","projectId":"0b7e6a52-8f0c-4b8e-9d3a-2f1e4c5b6a7d"}})");
  ASSERT_TRUE(start.has_value()) << start.error().message;
  ASSERT_TRUE(std::holds_alternative<StartUploadRequest>(*start));
  EXPECT_EQ(request_id(*start), 11u);
  EXPECT_EQ(std::get<StartUploadRequest>(*start).params.path, "/tmp/a.bin");
}

TEST(ParseRequest, SetBandwidthLimitParameters) {
  const std::string max_message =
      "params.downloadBytesPerSec must be an integer 0\u201310000000000 (0 = unlimited)";
  // Both limits are inclusive: 10000000000 passes and 10000000001 does not. When both parameters
  // are bad, the upload one is reported, as the last case shows.
  const struct {
    std::string params;
    std::string error;  // "" = accepted
    // Empty means the limit was not given, and a null in the request counts the same. That differs
    // from 0, which is a value of its own meaning unlimited, so {"uploadBytesPerSec":0} must give
    // 0 for the upload and empty for the download.
    std::optional<std::uint64_t> upload = std::nullopt, download = std::nullopt;
  } cases[] = {
      {R"({"uploadBytesPerSec":0})", "", 0, std::nullopt},
      {R"({"downloadBytesPerSec":10000000000})", "", std::nullopt, 10000000000ULL},
      {R"({"uploadBytesPerSec":5,"downloadBytesPerSec":null})", "", 5, std::nullopt},
      {R"({})", "give uploadBytesPerSec and/or downloadBytesPerSec"},
      {R"({"uploadBytesPerSec":null,"downloadBytesPerSec":null})",
       "give uploadBytesPerSec and/or downloadBytesPerSec"},
      {R"({"downloadBytesPerSec":10000000001})", max_message},
      {R"({"downloadBytesPerSec":1.5})", max_message},
      {R"({"downloadBytesPerSec":-1})", max_message},
      {R"({"downloadBytesPerSec":"5"})", max_message},
      {R"({"downloadBytesPerSec":true})", max_message},
      {R"({"uploadBytesPerSec":-1,"downloadBytesPerSec":-1})",
       "params.uploadBytesPerSec must be an integer 0\u201310000000000 (0 = unlimited)"},
  };
  for (const auto& c : cases) {
    auto parsed =
        parse_request(R"({"v":1,"id":9,"method":"setBandwidthLimit","params":)" + c.params + "}");
    if (c.error.empty()) {
      ASSERT_TRUE(parsed.has_value()) << c.params << parsed.error().message;
      // Opens three layers: the line is a Request, its method a transfer control, and that control
      // a bandwidth limit. A wrong kind at any layer throws and fails the test.
      const auto& request = std::get<SetBandwidthLimitRequest>(
          std::get<TransferControlRequest>(std::get<Request>(*parsed).method));
      EXPECT_EQ(request.upload_bytes_per_sec, c.upload) << c.params;
      EXPECT_EQ(request.download_bytes_per_sec, c.download) << c.params;
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.params;
      EXPECT_EQ(parsed.error().code, ErrorCode::InvalidParams);
      // The id is read before the parameters are judged, so the refusal still carries the 9 from
      // the line.
      EXPECT_EQ(parsed.error().id, 9u);
      EXPECT_EQ(parsed.error().message, c.error) << c.params;
    }
  }
}

TEST(ResponseLines, AreCompactWithSortedKeysAtEveryLevel) {
  // The largest 64-bit id must come out digit for digit, which a detour through a double would not
  // preserve. The keys are given in reverse order at both levels to show the sorting, and "/" and
  // "é" are written as they are, not escaped.
  EXPECT_EQ(
      ok_response_line(18446744073709551615ULL,
                       {{"zeta", {{"b", 1}, {"a", "x/y"}}}, {"alpha", "é"}}),
      R"({"id":18446744073709551615,"ok":true,"result":{"alpha":"é","zeta":{"a":"x/y","b":1}},"v":1})"
      "\n");
  // A missing id is written as null rather than left out, so an error line has the same keys
  // either way.
  EXPECT_EQ(error_response_line(std::nullopt, ErrorCode::JobEnded, "m"),
            R"({"error":{"code":"jobEnded","message":"m"},"id":null,"ok":false,"v":1})"
            "\n");
  // An event answers no request, so it has neither "id" nor "ok".
  EXPECT_EQ(event_line("shuttingDown", {{"reason", "request"}}),
            R"({"data":{"reason":"request"},"event":"shuttingDown","v":1})"
            "\n");
  // Keys sort by bytes: upper case before lower case, shorter prefix first.
  EXPECT_EQ(event_line("e", {{"b", 1}, {"B", 2}, {"bb", 3}, {"\xc3\xa9", 4}}),
            "{\"data\":{\"B\":2,\"b\":1,\"bb\":3,\"\xc3\xa9\":4},\"event\":\"e\",\"v\":1}\n");
}

TEST(ErrorCodes, WireTextsInOrder) {
  // Each text stands at the numeric value of its ErrorCode. A code inserted in the middle shifts
  // the ones behind it and fails here.
  const char* expected[] = {"badRequest",
                            "unsupportedVersion",
                            "unknownMethod",
                            "invalidParams",
                            "helloRequired",
                            "lineTooLong",
                            "noSession",
                            "uploadUnavailable",
                            "uploadNotFound",
                            "uploadBusy",
                            "sourceUnreadable",
                            "sourceChanged",
                            "sessionMismatch",
                            "unknownJob",
                            "busy",
                            "internal",
                            "jobEnded"};
  // The count of 17 is the length of the array above, and the two have to change together: a
  // larger count alone would read past its end.
  for (int i = 0; i < 17; ++i) EXPECT_EQ(error_code_text(static_cast<ErrorCode>(i)), expected[i]);
}

}  // namespace
}  // namespace qvrn
