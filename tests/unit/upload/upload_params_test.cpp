/*
 * Pins the exact refusal messages of parse_start_upload and parse_upload_id, and the values they
 * hand back when they accept. Most upload cases begin with valid params from base() and change
 * only the fields under test, so the message can be traced to that change. Refusals sit in tables
 * of params and message. The accepting test reads the parsed fields one by one, and together the
 * two sides fix both ends of several ranges.
 */
#include "upload/upload_params.hpp"

#include <gtest/gtest.h>

#include "support/test_values.hpp"

namespace qvrn {
namespace {

using json = nlohmann::json;

// test::PROJECT in capitals: ids are taken in either case and kept in small letters.
const std::string CAPITALS_PROJECT = "123E4567-E89B-12D3-A456-426614174000";

// merge_patch deletes a key whose patch value is null, so base({{"folderId", nullptr}}) gives
// params with no folderId at all, not one holding null.
json base(json patch = json::object()) {
  json params{{"path", "/Users/ann/a.txt"}, {"projectId", CAPITALS_PROJECT}};
  params.merge_patch(patch);
  return params;
}

std::string repeat(const std::string& piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Where two fields are wrong, the expected message shows which is checked first: a relative path
// with a bad projectId reports the path. A missing path and one of the wrong type also get
// different messages.
TEST(StartUploadParams, MessagesInCheckOrder) {
  const std::string integer = "params.concurrency must be an integer between 1 and 16";
  // The bounds are 5 MiB and 5 GiB, both inclusive: the rows go one byte outside each, and the
  // accepting test uses the exact values.
  const std::string part_bytes =
      "params.partBytes must be an integer between 5242880 and 5368709120";
  const std::string file_name = "params.fileName must be 1\u2013255 printable characters";
  // The path holding a NUL is built with an explicit length of 4, as the literal alone would end
  // at "/a" and be a valid path. Concurrency 4.0 is refused although it is whole, because JSON
  // keeps it as a float.
  const struct {
    json params;
    std::string message;
  } cases[] = {
      {json::object(), "params.path must be a file path"},
      {{{"path", 5}}, "params.path must be a string"},
      {base({{"path", ""}}), "params.path must be a file path"},
      {base({{"path", "rel/a"}}), "params.path must be absolute"},
      {base({{"path", "/" + repeat("\u00e9", 4096)}}), "params.path must be a file path"},
      {base({{"path", std::string("/a\0b", 4)}}), "params.path must be a file path"},
      {{{"path", "rel"}, {"projectId", "bad"}}, "params.path must be absolute"},
      {{{"path", "/a"}}, "params.projectId must be a UUID"},
      {base({{"projectId", 7}}), "params.projectId must be a string"},
      {base({{"projectId", "123e4567e89b12d3a456426614174000"}}),
       "params.projectId must be a UUID"},
      {base({{"projectId", "123e4567e-89b-12d3-a456-426614174000"}}),
       "params.projectId must be a UUID"},
      {base({{"taskId", "x"}}), "params.taskId must be a UUID"},
      {base({{"folderId", 1}}), "params.folderId must be a string"},
      {base({{"taskId", CAPITALS_PROJECT}, {"folderId", CAPITALS_PROJECT}}),
       "params.folderId only applies to project files \u2014 omit it with taskId"},
      {base({{"concurrency", 17}}), integer},
      {base({{"concurrency", 0}}), integer},
      {base({{"concurrency", 4.0}}), integer},
      {base({{"concurrency", -1}}), integer},
      {base({{"concurrency", "4"}}), integer},
      {base({{"fileName", 3}}), "params.fileName must be a string"},
      {base({{"fileName", "   "}}), file_name},
      {base({{"fileName", ""}}), file_name},
      {base({{"fileName", "a\tb"}}), file_name},
      {base({{"fileName", "a\u0085b"}}), file_name},
      {base({{"fileName", repeat("\U0001F600", 256)}}), file_name},
      {base({{"mimeType", std::string(201, 'm')}}),
       "params.mimeType must be 1\u2013200 printable characters"},
      {base({{"partBytes", 5242879}}), part_bytes},
      {base({{"partBytes", 5368709121}}), part_bytes},
      {base({{"uploadSessionId", "abc_defgh"}}),
       "params.uploadSessionId must be 8\u201364 letters, digits or dashes"},
      {base({{"uploadSessionId", "abcdefg"}}),
       "params.uploadSessionId must be 8\u201364 letters, digits or dashes"},
      {base({{"uploadSessionId", 8}}), "params.uploadSessionId must be a string"},
      {base({{"keepName", "yes"}}), "params.keepName must be a boolean"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_start_upload(c.params);
    // An ASSERT leaves the whole test, so error() is never read from a parse that succeeded, and
    // later rows are not tried.
    ASSERT_FALSE(parsed.has_value()) << c.params.dump();
    EXPECT_EQ(parsed.error(), c.message) << c.params.dump();
  }
}

TEST(StartUploadParams, AcceptsAndNormalises) {
  auto minimal = parse_start_upload(base());
  ASSERT_TRUE(minimal.has_value()) << minimal.error();
  EXPECT_EQ(minimal->path, "/Users/ann/a.txt");
  EXPECT_EQ(minimal->project_id, test::PROJECT);
  // This tests presence, not value: an optional holding 0 would fail it too.
  EXPECT_FALSE(minimal->task_id || minimal->folder_id || minimal->concurrency ||
               minimal->file_name || minimal->mime_type || minimal->part_bytes ||
               minimal->upload_session_id);
  EXPECT_FALSE(minimal->keep_name);

  // Path, concurrency and partBytes sit at their upper limits here: "/" and 4095 letters make 4096
  // characters.
  auto full = parse_start_upload(base({{"path", "/" + repeat("\u00e9", 4095)},
                                       {"taskId", CAPITALS_PROJECT},
                                       {"folderId", nullptr},
                                       {"concurrency", 16},
                                       {"fileName", " name with spaces "},
                                       {"mimeType", "text/plain"},
                                       {"partBytes", 5368709120},
                                       {"uploadSessionId", "Ab3-5678"},
                                       {"keepName", true}}));
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(full->task_id, test::PROJECT);
  EXPECT_FALSE(full->folder_id.has_value());
  EXPECT_EQ(full->concurrency, 16u);
  // Outer spaces survive, though a name of spaces alone is refused.
  EXPECT_EQ(full->file_name, " name with spaces ");
  EXPECT_EQ(full->part_bytes, 5368709120u);
  EXPECT_EQ(full->upload_session_id, "Ab3-5678");
  EXPECT_TRUE(full->keep_name);

  // Each emoji takes four bytes, so 255 characters pass at 1020 bytes.
  EXPECT_TRUE(parse_start_upload(base({{"fileName", repeat("\U0001F600", 255)}})).has_value());
  EXPECT_TRUE(
      parse_start_upload(base({{"partBytes", 5242880}, {"keepName", nullptr}})).has_value());
}

TEST(UploadIdParams, Rules) {
  EXPECT_EQ(parse_upload_id({{"uploadId", "up-1a"}})->upload_id, "up-1a");
  EXPECT_TRUE(parse_upload_id({{"uploadId", std::string(40, 'a')}}).has_value());
  // These params skip base(), so the null really reaches the parser and is reported like a missing
  // id. Capitals are refused here, whereas UUIDs are lowered.
  const std::pair<json, std::string> bad[] = {
      {json::object(), "params.uploadId must be an upload id"},
      {{{"uploadId", nullptr}}, "params.uploadId must be an upload id"},
      {{{"uploadId", ""}}, "params.uploadId must be an upload id"},
      {{{"uploadId", "Up-1"}}, "params.uploadId must be an upload id"},
      {{{"uploadId", std::string(41, 'a')}}, "params.uploadId must be an upload id"},
      {{{"uploadId", 5}}, "params.uploadId must be a string"},
  };
  for (const auto& [params, message] : bad)
    EXPECT_EQ(parse_upload_id(params).error(), message) << params.dump();
}

}  // namespace
}  // namespace qvrn
