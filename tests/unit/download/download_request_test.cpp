/*
 * Checks the step before a download starts: JSON parameters become typed requests or exact error
 * texts, relative paths become names that fit the disk and stay distinct inside a job, and a
 * file's size becomes a chunk plan. The request tests patch one field of a valid request, so the
 * message they get back belongs to that field. The path tests first split a path into sanitised
 * segments, then claim them from a JobPaths, which remembers earlier claims, so the order of
 * claims decides who is renamed. The last test works out chunk sizes and inclusive byte bounds by
 * hand.
 */
#include "download/plan/download_request.hpp"

#include <gtest/gtest.h>

#include "download/journal/download_journal.hpp"
#include "download/plan/chunk_plan.hpp"
#include "download/plan/relative_path.hpp"

namespace qvrn {
namespace {

using json = nlohmann::json;

// The patch follows JSON merge-patch rules: a null value removes the key instead of storing null.
// {"id", nullptr} therefore builds an entry without an id.
json entry(json patch = json::object()) {
  json e{{"id", "f1"},
         {"url", "https://cdn.example.com/a?sig=1"},
         {"size", 10},
         {"relativePath", "a.txt"}};
  e.merge_patch(patch);
  return e;
}

// A merge patch replaces arrays whole, so a "files" patch swaps out the default entry and does not
// add to it.
json start(json patch = json::object()) {
  json params{{"targetDir", "/Users/ann/Downloads"}, {"files", {entry()}}};
  params.merge_patch(patch);
  return params;
}

// The parser's result has two layers: an empty optional means the method is not a download method,
// and the expected inside holds either the request or its error. Success gives "", so a row that
// is wrongly accepted shows up as an empty message.
std::string error_of(const std::string& method, const json& params) {
  auto parsed = parse_download_request(method, params);
  if (!parsed) return "<not mine>";
  return *parsed ? "" : parsed->error();
}

// Texts are compared in full, so rewording a message in the parser means changing its row here.
// Limits are probed one step outside: 501 files, a 65-character id, a 1025-byte path, and a size
// of 2^50 + 1. The downloadAdd row with a bad "more", a bad jobId and no files at all pins the
// order: "more" is reported first.
TEST(DownloadRequest, MessagesInCheckOrder) {
  const std::string connections = "params.connections must be 1\u201316";
  // One text covers the wrong scheme, user info, port 0 or above 65535, an empty host label, a
  // space and excessive length. Plain http is refused here for a named host, but AcceptedShapes
  // shows that it passes for 127.0.0.1.
  const std::string url = "files[0].url must be an https URL";
  const struct {
    std::string method;
    json params;
    std::string message;
  } cases[] = {
      {"downloadStart", start({{"targetDir", "rel"}}),
       "params.targetDir must be an absolute folder path"},
      {"downloadStart", start({{"targetDir", "/" + std::string(4096, 'a')}}),
       "params.targetDir must be an absolute folder path"},
      {"downloadStart", start({{"targetDir", nullptr}}),
       "params.targetDir must be an absolute folder path"},
      {"downloadStart", start({{"connections", 0}}), connections},
      {"downloadStart", start({{"connections", 17}}), connections},
      {"downloadStart", start({{"connections", -1}}), connections},
      {"downloadStart", start({{"connections", 2.5}}), connections},
      {"downloadStart", start({{"connections", "4"}}), connections},
      {"downloadStart", start({{"more", "no"}}), "params.more must be a boolean"},
      {"downloadStart", start({{"files", "x"}}), "params.files must be an array"},
      {"downloadStart", start({{"files", json::array()}}), "params.files is empty"},
      {"downloadStart", start({{"files", json(std::vector<json>(501, entry()))}}),
       "at most 500 files per request \u2014 send the rest with downloadAdd"},
      {"downloadStart", start({{"overwrite", 1}}), "params.overwrite must be a boolean"},
      {"downloadStart", start({{"files", {5}}}), "files[0] must be an object"},
      {"downloadStart", start({{"files", {entry({{"id", std::string(65, 'a')}})}}}),
       "files[0].id must be 1\u201364 of [A-Za-z0-9_-]"},
      {"downloadStart", start({{"files", {entry(), entry({{"id", "a.b"}})}}}),
       "files[1].id must be 1\u201364 of [A-Za-z0-9_-]"},
      {"downloadStart", start({{"files", {entry({{"id", nullptr}})}}}),
       "files[0].id must be 1\u201364 of [A-Za-z0-9_-]"},
      {"downloadStart", start({{"files", {entry({{"url", "http://cdn.example.com/a"}})}}}), url},
      {"downloadStart", start({{"files", {entry({{"url", "https://u@cdn.example.com/a"}})}}}), url},
      {"downloadStart", start({{"files", {entry({{"url", "https://cdn.example.com:0/a"}})}}}), url},
      {"downloadStart", start({{"files", {entry({{"url", "https://cdn.example.com:70000/a"}})}}}),
       url},
      {"downloadStart", start({{"files", {entry({{"url", "https://.example.com/a"}})}}}), url},
      {"downloadStart", start({{"files", {entry({{"url", "https://cdn.example.com/a b"}})}}}), url},
      {"downloadStart", start({{"files", {entry({{"url", "ftp://cdn.example.com/a"}})}}}), url},
      {"downloadStart",
       start({{"files", {entry({{"url", "https://cdn.example.com/" + std::string(8192, 'a')}})}}}),
       url},
      {"downloadStart", start({{"files", {entry({{"size", 1125899906842625ULL}})}}}),
       "files[0].size must be a non-negative integer"},
      {"downloadStart", start({{"files", {entry({{"size", -1}})}}}),
       "files[0].size must be a non-negative integer"},
      {"downloadStart", start({{"files", {entry({{"size", 1.5}})}}}),
       "files[0].size must be a non-negative integer"},
      {"downloadStart", start({{"files", {entry({{"relativePath", 3}})}}}),
       "files[0].relativePath must be a string"},
      {"downloadStart", start({{"files", {entry({{"relativePath", "a//b"}})}}}),
       "files[0]: relativePath has an empty segment"},
      {"downloadStart", start({{"files", {entry({{"relativePath", "a/"}})}}}),
       "files[0]: relativePath has an empty segment"},
      {"downloadStart", start({{"files", {entry({{"relativePath", "a/../b"}})}}}),
       "files[0]: relativePath must not contain . or .."},
      {"downloadStart", start({{"files", {entry({{"relativePath", "./b"}})}}}),
       "files[0]: relativePath must not contain . or .."},
      {"downloadStart", start({{"files", {entry({{"relativePath", "C:x"}})}}}),
       "files[0]: relativePath must not start with a drive letter"},
      {"downloadStart", start({{"files", {entry({{"relativePath", "\\a"}})}}}),
       "files[0]: relativePath must be relative"},
      {"downloadStart", start({{"files", {entry({{"relativePath", "/a"}})}}}),
       "files[0]: relativePath must be relative"},
      {"downloadStart", start({{"files", {entry({{"relativePath", ""}})}}}),
       "files[0]: relativePath must be 1\u20131024 bytes"},
      {"downloadStart", start({{"files", {entry({{"relativePath", std::string(1025, 'a')}})}}}),
       "files[0]: relativePath must be 1\u20131024 bytes"},
      {"downloadStart", start({{"files", {entry({{"contentVersion", std::string(1025, 'v')}})}}}),
       "files[0].contentVersion must be a short string"},
      {"downloadStart", start({{"files", {entry({{"contentVersion", 7}})}}}),
       "files[0].contentVersion must be a short string"},
      {"downloadAdd", {{"more", 1}, {"jobId", 5}}, "params.more must be a boolean"},
      {"downloadAdd", {{"files", {entry()}}}, "params.jobId must be a job id string"},
      {"downloadAdd",
       {{"jobId", std::string(65, 'j')}, {"files", {entry()}}},
       "params.jobId must be a job id string"},
      {"downloadAdd", {{"jobId", "dl-1"}}, "params.files must be an array"},
      {"downloadPause", json::object(), "params.jobId must be a job id string"},
      {"downloadResume", {{"jobId", ""}}, "params.jobId must be a job id string"},
      {"downloadCancel", {{"jobId", 1}}, "params.jobId must be a job id string"},
      {"downloadStatus", {{"jobId", 1}}, "params.jobId must be a job id string"},
      {"status", json::object(), "<not mine>"},
  };
  // EXPECT lets the remaining rows run after a mismatch. The dump is cut to 200 characters because
  // some rows carry hundreds of entries or a URL over 8 KB.
  for (const auto& c : cases)
    EXPECT_EQ(error_of(c.method, c.params), c.message)
        << c.method << " " << c.params.dump().substr(0, 200);
}

TEST(DownloadRequest, AcceptedShapes) {
  // 500 is the largest accepted count; the table above has 501 refused.
  std::vector<json> many(500, entry());
  // start() drops the null "connections", so the parser sees no such key and the default of 6 is
  // what gets checked below.
  auto full = parse_download_request(
      "downloadStart", start({{"connections", nullptr}, {"files", many}, {"overwrite", true}}));
  // Must be an ASSERT: the next line dereferences both layers, which is undefined if either holds
  // no value.
  ASSERT_TRUE(full && *full) << (full ? full->error() : "");
  const auto& request = std::get<DownloadStartRequest>(**full);
  EXPECT_EQ(request.connections, 6u);
  EXPECT_EQ(request.files.size(), 500u);
  EXPECT_TRUE(request.overwrite);

  // "more" set to true is what makes an empty list acceptable; without it the same list fails with
  // "params.files is empty".
  auto empty =
      parse_download_request("downloadStart", start({{"files", json::array()}, {"more", true}}));
  ASSERT_TRUE(empty && *empty);
  EXPECT_TRUE(std::get<DownloadStartRequest>(**empty).files.empty());

  // The URL is kept exactly as sent, with its upper-case scheme and fragment. The size is 2^50,
  // the largest allowed. A backslash separates segments like a slash, and the colon in IMG:1.JPG
  // becomes an underscore. An empty contentVersion stays an empty string and does not turn into an
  // absent one.
  auto spec = parse_file_spec(entry({{"url", "HTTPS://CDN.Example.com/a?q=1#frag"},
                                     {"size", 1125899906842624ULL},
                                     {"relativePath", "Photos\\2024/IMG:1.JPG"},
                                     {"contentVersion", ""}}),
                              0);
  ASSERT_TRUE(spec.has_value()) << spec.error();
  EXPECT_EQ(spec->url, "HTTPS://CDN.Example.com/a?q=1#frag");
  EXPECT_EQ(spec->segments, (std::vector<std::string>{"Photos", "2024", "IMG_1.JPG"}));
  EXPECT_EQ(spec->content_version, "");
  EXPECT_TRUE(parse_file_spec(entry({{"url", "http://127.0.0.1:8080/f"}}), 0).has_value());

  // No merge patch is involved here, so the parser receives a real null and treats it as no job
  // id, whereas the number 1 is refused in the table above.
  auto status = parse_download_request("downloadStatus", {{"jobId", nullptr}});
  EXPECT_FALSE(std::get<DownloadStatusRequest>(**status).job_id.has_value());
  auto cancel = parse_download_request("downloadCancel", {{"jobId", "dl-3"}});
  EXPECT_EQ(std::get<DownloadCancelRequest>(**cancel).job_id, "dl-3");
  // Null counts as false. The first element spells out its pair type so that the braced ones after
  // it can take the same type.
  for (const auto& [discard, wanted] :
       {std::pair{json(nullptr), false}, {json(false), false}, {json(true), true}}) {
    auto parsed =
        parse_download_request("downloadCancel", {{"jobId", "dl-3"}, {"discard", discard}});
    EXPECT_EQ(std::get<DownloadCancelRequest>(**parsed).discard, wanted) << discard;
  }
}

TEST(RelativePath, DepthAndSanitising) {
  std::string deep;
  // Builds "d/d/.../d" with 32 segments and no leading slash, which would make the path absolute.
  for (int i = 0; i < 32; ++i) deep += (i ? "/" : "") + std::string("d");
  // The limit counts the file name as a segment too: 32 pass, and the appended "x" is the 33rd.
  EXPECT_EQ(split_relative_path(deep)->size(), 32u);
  EXPECT_EQ(split_relative_path(deep + "/x").error(), "relativePath is deeper than 32 folders");
  // CON is a reserved device name on Windows and gets an underscore in front; trailing dots and
  // spaces are dropped, so "a. " becomes "a".
  EXPECT_EQ(split_relative_path("CON/a. "), (std::vector<std::string>{"_CON", "a"}));
  // A single letter before the colon, as in "C:x", is refused as a drive; with two letters the
  // colon is merely replaced.
  EXPECT_EQ(split_relative_path("ab:c"), (std::vector<std::string>{"ab_c"}));
}

TEST(RelativePath, KeysAndRenamesInsideAJob) {
  // The left side uses the composed letter, the right side an e followed by a combining accent.
  // Equal keys show that both case and Unicode composition are evened out before names are
  // compared.
  EXPECT_EQ(path_key("Photos/\u00c9T\u00c9.JPG"), path_key("photos/e\u0301te\u0301.jpg"));
  EXPECT_EQ(path_key("\u0130"), "i\u0307");  // the full lower-case mapping
  // One JobPaths serves all the claims below, so each expected name depends on the lines before
  // it; moving or inserting a claim changes the later numbers.
  JobPaths paths;
  const auto next = [&](std::vector<std::string> s) {
    return join_segments(paths.claim(std::move(s)));
  };
  EXPECT_EQ(next({"A.txt"}), "A.txt");
  // Clashes ignore case, but the result keeps the spelling that was asked for, and the number goes
  // before the extension.
  EXPECT_EQ(next({"a.TXT"}), "a (2).TXT");
  EXPECT_EQ(next({"a.txt"}), "a (3).txt");
  EXPECT_EQ(next({"Photos", "IMG.JPG"}), "Photos/IMG.JPG");
  // The folders match without regard to case, so the files clash; the number goes on the file
  // name, and "photos" keeps its own spelling.
  EXPECT_EQ(next({"photos", "img.jpg"}), "photos/img (2).jpg");
  EXPECT_EQ(next({"a.tar.gz"}), "a.tar.gz");
  // Just the last extension is split off, so the number lands between ".tar" and ".gz".
  EXPECT_EQ(next({"A.tar.gz"}), "A.tar (2).gz");
  EXPECT_EQ(next({".profile"}), ".profile");
  // A leading dot does not begin an extension, so the number goes at the end.
  EXPECT_EQ(next({".PROFILE"}), ".PROFILE (2)");
  EXPECT_EQ(next({"README"}), "README");
  EXPECT_EQ(next({"readme"}), "readme (2)");
  // A name asked for by itself is never handed out again as a rename.
  EXPECT_EQ(next({"b (2).txt"}), "b (2).txt");
  EXPECT_EQ(next({"b.txt"}), "b.txt");
  // The number 2 is skipped because "b (2).txt" was claimed outright above.
  EXPECT_EQ(next({"B.txt"}), "B (3).txt");
  EXPECT_EQ(next({"b (4).txt"}), "b (4).txt");
  // 2 and 4 were asked for by name and 3 went to "B (3).txt", which differs only in case, so 5 is
  // the first free number.
  EXPECT_EQ(next({"b.txt"}), "b (5).txt");
}

TEST(RelativePath, TheAgentsOwnNamesBesideATargetAreClaimedWithIt) {
  // Each pair in one job, in the order asked: the second is renamed like any clash, so
  // that neither is ever the other's partial file, journal or temporary journal.
  const struct {
    const char* first;
    const char* second;
    // The first path must come back unchanged in each row; this is what the second becomes, equal
    // to the request where there is no clash.
    const char* second_gets;
  } cases[] = {
      {"x", "x.qvpart", "x (2).qvpart"},
      {"x", "X.QVPART.json", "X.QVPART (2).json"},
      {"x", "x.qvpart.json.tmp", "x.qvpart.json (2).tmp"},
      {"x.qvpart", "x", "x (2)"},
      {"x.qvpart.json", "X", "X (2)"},
      {"x.qvpart.json.tmp", "x", "x (2)"},
      {"d/x.bin", "d/x.bin.qvpart", "d/x.bin (2).qvpart"},
      {"x", "x.qvpart.bak", "x.qvpart.bak"},  // not a name of the agent's
      {"x", "d/x.qvpart", "d/x.qvpart"},      // beside another folder's x
  };
  // A fresh JobPaths for each row keeps one row's claims from renaming another's.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " then " + c.second);
    JobPaths paths;
    const auto split = [](const char* path) { return *split_relative_path(path); };
    EXPECT_EQ(join_segments(paths.claim(split(c.first))), c.first);
    EXPECT_EQ(join_segments(paths.claim(split(c.second))), c.second_gets);
  }
}

TEST(RelativePath, NamesFitTheDiskWithTheAgentsOwnSuffixes) {
  // The file's name keeps room for "{name}.qvpart.json.tmp"; folders may use all 255 bytes.
  const std::string cjk = [] {
    std::string s;
    // 120 characters of three bytes each make 360 bytes, too long for a folder or a file name.
    for (int i = 0; i < 120; ++i) s += "\u4e2d";
    return s;
  }();
  const auto split = split_relative_path(cjk + "/" + cjk + ".txt");
  ASSERT_TRUE(split);
  // 85 whole characters fill 255 bytes exactly. The file name below is checked with an upper bound
  // instead, since cutting between three-byte characters need not reach its limit exactly.
  EXPECT_EQ(split->at(0).size(), 255u);
  EXPECT_LE(split->at(1).size(), MAX_FILE_NAME_BYTES);
  // journal_path appends ".qvpart.json"; the 4 stands for the ".tmp" of the temporary journal.
  EXPECT_EQ(journal_path(std::filesystem::path("/t") / split->at(1)).filename().string().size() + 4,
            split->at(1).size() + OWN_SUFFIX_BYTES)
      << "the journal's temporary name is the longest the agent makes";
  // A name that works today keeps its form; a clash cuts the stem on a character
  // boundary and keeps the extension.
  std::string e_acute;
  for (int i = 0; i < 117; ++i) e_acute += "\u00e9";
  // 117 two-byte letters give 234 bytes, and "n.txt" brings the name to 239. With the 16 bytes of
  // ".qvpart.json.tmp" that is exactly 255.
  const std::string longest = e_acute + "n.txt";
  ASSERT_EQ(longest.size(), MAX_FILE_NAME_BYTES);
  EXPECT_EQ(split_relative_path(longest), (std::vector<std::string>{longest}));
  JobPaths paths;
  EXPECT_EQ(paths.claim({longest}).back(), longest);
  // " (2)" and ".txt" take 8 of the 239 bytes and leave 231 for the stem. Byte 231 would split a
  // two-byte letter, so the stem stops at 230.
  EXPECT_EQ(paths.claim({longest}).back(), e_acute.substr(0, 230) + " (2).txt");
  // The number's length counts as well: " (10)" takes 5 bytes, leaving 234 of the 239.
  EXPECT_EQ(clash_name(std::string(239, 'x'), 10), std::string(234, 'x') + " (10)");
  // An extension too long to keep beside a stem is cut with the rest.
  EXPECT_EQ(clash_name("a." + std::string(237, 'e'), 2), "a." + std::string(233, 'e') + " (2)");
  // Renames never stop short of a new name, and the thousandth costs what the second did.
  for (int i = 0; i < 998; ++i) paths.claim({"same.txt"});
  // The loop used "same.txt" and the numbers 2 to 998, so the next claim gets 999, even with a
  // different case.
  EXPECT_EQ(paths.claim({"Same.txt"}).back(), "Same (999).txt");
}

// The rule behind these numbers: chunks are at least 8 MiB, and grow in whole MiB once a file
// would otherwise need more than 4096 of them.
TEST(ChunkPlan, SizesAndBounds) {
  const std::uint64_t MiB = 1 << 20;
  const std::uint64_t GiB = 1ULL << 30;
  EXPECT_EQ(plan_chunk_size(1), 8 * MiB);
  EXPECT_EQ(plan_chunk_size(20 * MiB), 8 * MiB);
  EXPECT_EQ(chunk_count(20 * MiB, 8 * MiB), 3u);
  // Both bounds are inclusive, as in an HTTP range, and the last chunk is short: 4 MiB are left
  // after two chunks of 8 MiB.
  EXPECT_EQ(chunk_bounds(20 * MiB, 8 * MiB, 2), (ChunkBounds{16 * MiB, 20 * MiB - 1}));
  // 32 GiB is the turning point: 4096 chunks of 8 MiB cover it exactly.
  EXPECT_EQ(plan_chunk_size(32 * GiB), 8 * MiB);
  // 33 GiB over 4096 chunks is 8.25 MiB, rounded up to 9. That gives 3754.67 chunks, so 3755 with
  // the short last one.
  EXPECT_EQ(plan_chunk_size(33 * GiB), 9 * MiB);
  EXPECT_EQ(chunk_count(33 * GiB, 9 * MiB), 3755u);
  EXPECT_EQ(plan_chunk_size(40 * GiB), 10 * MiB);
  EXPECT_EQ(chunk_count(40 * GiB, 10 * MiB), 4096u);
  // 2^50 bytes is the largest size a request may declare, so the chunk limit is checked at that
  // extreme too.
  EXPECT_LE(chunk_count(1ULL << 50, plan_chunk_size(1ULL << 50)), 4096u);
}

}  // namespace
}  // namespace qvrn
