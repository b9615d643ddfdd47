// Download jobs through the real binary, over its socket, against the fake cloud: files
// landing byte for byte, clashing and overlong names, large jobs, and failures of single
// files while the rest of the job goes on.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/downloads_fixture.hpp"
#include "support/hashing.hpp"
#include "support/test_values.hpp"

namespace qvrn::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Checks one job from the start answer, through a downloadFile event for each file, to the final
// downloadJob summary and the bytes on disk. The replies are compared as whole JSON objects, so a
// key added to or dropped from the protocol fails here too.
TEST_F(Downloads, AJobOfManyFilesLandsByteForByteWithClashingNamesRenamed) {
  // The first three paths differ only in letter case, and the agent must treat them as the same
  // name. The big file runs 5 bytes past CHUNK, and the empty one must still be created and
  // reported.
  std::vector<Served> files{
      {"upper", "first", "docs/A.txt"}, {"lower-caps-ext", "second", "docs/a.TXT"},
      {"lower", "third", "docs/a.txt"}, {"big", pattern_bytes(CHUNK + 5, 2), "media/big.bin"},
      {"empty", "", "empty.txt"},
  };
  for (int i = 0; i < 10; ++i) {
    // Sizes run from 1000 to 1009 and the pattern argument from 100 to 109, so bytes landing under
    // the wrong name would show up in the comparison.
    files.push_back({"small-" + std::to_string(i), pattern_bytes(1000 + i, 100 + i),
                     "many/f" + std::to_string(i) + ".dat"});
  }
  // Here that is 16 bytes of short text, CHUNK + 5 for the big file, 0 for the empty one and 10045
  // for the small ones: CHUNK + 10066.
  std::uint64_t total = 0;
  for (const auto& f : files) total += f.bytes.size();

  const json started = start(entries(files));
  EXPECT_EQ(started["jobId"], "dl-1");
  EXPECT_EQ(started["state"], "running");
  EXPECT_EQ(started["filesTotal"], files.size());
  EXPECT_EQ(started["bytesTotal"], total);
  EXPECT_EQ(started["acceptingFiles"], false);
  EXPECT_EQ(started["targetDir"], target_.str());

  const auto events = until_job_ends("dl-1");
  const json end = events.back()["data"];
  EXPECT_EQ(end, json({{"acceptingFiles", false},
                       {"bytesDone", total},
                       {"bytesTotal", total},
                       {"filesCancelled", 0},
                       {"filesDone", files.size()},
                       {"filesFailed", 0},
                       {"filesSkipped", 0},
                       {"filesTotal", files.size()},
                       {"jobId", "dl-1"},
                       {"state", "done"},
                       {"targetDir", target_.str()}}));
  const auto by_id = files_by_id(events);
  // An assertion rather than an expectation, because the by_id.at() calls below throw for an id
  // that has no event.
  ASSERT_EQ(by_id.size(), files.size());
  // The first file in the list keeps its name. Later ones get a number before the extension and
  // keep their own letter case, and the number goes on counting across spellings: a.TXT takes (2),
  // so a.txt takes (3).
  const std::map<std::string, std::string> landed{
      {"upper", "docs/A.txt"}, {"lower-caps-ext", "docs/a (2).TXT"}, {"lower", "docs/a (3).txt"}};
  for (const Served& f : files) {
    const std::string path = landed.contains(f.id) ? landed.at(f.id) : f.relative_path;
    EXPECT_EQ(by_id.at(f.id), json({{"id", f.id},
                                    {"jobId", "dl-1"},
                                    {"path", path},
                                    {"resumedBytes", 0},
                                    {"state", "done"}}));
    expect_bytes(path, f.bytes);
  }
  // The walk is recursive because docs, media and many each had downloads of their own; a finished
  // job must leave no partial file or journal in any of them.
  for (const auto& item : fs::recursive_directory_iterator(target_.path())) {
    EXPECT_EQ(item.path().string().find(".qvpart"), std::string::npos) << item.path();
  }

  // downloadJob was the job's last event; the ended job is left as it is.
  EXPECT_FALSE(client_->next_any_event(400ms).has_value());
  // Cancelling an ended job is not an error: it answers with the same summary the last event
  // carried. Pausing one, checked next, is refused with jobEnded.
  EXPECT_EQ(ok("downloadCancel", {{"jobId", "dl-1"}}), end);
  EXPECT_EQ(error_of("downloadPause", {{"jobId", "dl-1"}}),
            json({{"code", "jobEnded"}, {"message", "the job has ended"}}));
  // An ended job stays in the list given when no jobId is asked for, although it no longer counts
  // in downloadsRunning.
  EXPECT_EQ(ok("downloadStatus", json::object()), json({{"jobs", {end}}}));
  EXPECT_EQ(ok("status", json::object())["downloadsRunning"], 0);
  EXPECT_EQ(error_of("downloadStatus", {{"jobId", "dl-9"}}),
            json({{"code", "unknownJob"}, {"message", "no download job with that id"}}));
  EXPECT_TRUE(agent_->wait_for_log("[qvrn-agent] download job dl-1 ended: \"done\"\n"));
}

// Files whose names are the agent's own names beside another file of the job (its partial
// file, journal, temporary journal) are renamed like any clash, so that no file costs
// another its bytes.
TEST_F(Downloads, FilesNamedLikeTheAgentsOwnFilesAreRenamedLikeAnyClash) {
  // The first file is longer than two chunks, so its partial file and journal are really in use
  // while the others land. The journal's namesake starts with a capital X, which checks that
  // reserved names are also compared without regard to case.
  const std::vector<Served> files{
      {"target", pattern_bytes(2 * CHUNK + 3, 7), "x.bin"},
      {"partial", "named like x.bin's partial file", "x.bin.qvpart"},
      {"journal", "named like x.bin's journal", "X.bin.qvpart.json"},
      {"temporary", "named like x.bin's temporary journal", "x.bin.qvpart.json.tmp"},
  };
  start(entries(files), {{"connections", 2}});
  const auto events = until_job_ends("dl-1");
  EXPECT_EQ(events.back()["data"]["filesDone"], files.size());
  const auto by_id = files_by_id(events);
  // The number goes before the last extension only, so x.bin.qvpart becomes "x.bin (2).qvpart" and
  // not "x (2).bin.qvpart".
  const std::map<std::string, std::string> landed{{"target", "x.bin"},
                                                  {"partial", "x.bin (2).qvpart"},
                                                  {"journal", "X.bin.qvpart (2).json"},
                                                  {"temporary", "x.bin.qvpart.json (2).tmp"}};
  std::set<std::string> names;
  for (const Served& f : files) {
    EXPECT_EQ(by_id.at(f.id)["path"], landed.at(f.id));
    expect_bytes(landed.at(f.id), f.bytes);
    names.insert(landed.at(f.id));
  }
  std::set<std::string> on_disk;
  for (const auto& item : fs::directory_iterator(target_.path()))
    on_disk.insert(item.path().filename().string());
  // Comparing whole sets catches both a missing file and a leftover of the agent's own. Every path
  // here is at the top level, so a walk that does not descend is enough.
  EXPECT_EQ(on_disk, names);
}

// Names count bytes as the disk does: a component is cut, on a character boundary, to
// 255 bytes, and a file's name to 239 so that its journal's temporary name still fits.
TEST_F(Downloads, LongNonAsciiNamesAreCutToFitTheDisk) {
  const auto repeat = [](const std::string& piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  const std::string cjk = repeat("\u4e2d", 120);            // 120 characters, 360 bytes
  const std::string e240 = repeat("\u00e9", 118) + ".txt";  // 240 bytes
  const std::vector<Served> files{
      {"cjk", pattern_bytes(CHUNK + 3, 7), cjk},  // journalled: a chunk before the last
      {"folder", "in a long folder", cjk + "/a.txt"},
      {"e240", pattern_bytes(CHUNK + 9, 8), e240},
      {"e240-again", "the same cut name", e240},
  };
  start(entries(files), {{"connections", 1}});
  const auto events = until_job_ends("dl-1");
  EXPECT_EQ(named(events, "downloadJob").back()["state"], "done");
  const auto by_id = files_by_id(events);
  // The limit of 239 leaves 16 bytes for ".qvpart.json.tmp", which makes 255. A 3-byte character
  // fits 79 times in a file name (237) and 85 times in a folder name (255). The 240-byte name
  // loses its final "t". Its namesake must also fit " (2)" and ".tx", 7 bytes, so its stem shrinks
  // to 232 bytes, or 116 two-byte characters.
  const std::map<std::string, std::string> landed{
      {"cjk", repeat("\u4e2d", 79)},
      {"folder", repeat("\u4e2d", 85) + "/a.txt"},
      {"e240", repeat("\u00e9", 118) + ".tx"},
      {"e240-again", repeat("\u00e9", 116) + " (2).tx"},
  };
  for (const Served& f : files) {
    EXPECT_EQ(by_id.at(f.id)["state"], "done") << by_id.at(f.id).dump();
    EXPECT_EQ(by_id.at(f.id)["path"], landed.at(f.id)) << f.id;
    expect_bytes(landed.at(f.id), f.bytes);
  }
}

// Opens an empty job that still takes files, then fills and closes it with a single large
// downloadAdd.
TEST_F(Downloads, FiveHundredFilesAddedInOneRequest) {
  // The "more" flag keeps a job with no files open; the later add sends it as false, and only then
  // can the job finish.
  const json first = start(json::array(), {{"more", true}});
  EXPECT_EQ(first["acceptingFiles"], true);
  std::vector<Served> files;
  for (int i = 0; i < 500; ++i) {
    files.push_back({"f" + std::to_string(i), pattern_bytes(64 + i, 1000 + i),
                     "many/" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt"});
  }
  // Taken before the add, so the recorded time covers handling the request as well as the
  // downloads. It is only reported as a test property; no limit is checked.
  const auto began = std::chrono::steady_clock::now();
  const json added =
      ok("downloadAdd", {{"jobId", "dl-1"}, {"files", entries(files)}, {"more", false}});
  EXPECT_EQ(added["filesTotal"], 500);
  EXPECT_EQ(added["acceptingFiles"], false);
  const auto events = until_job_ends("dl-1");
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - began);
  RecordProperty("five_hundred_files_ms", static_cast<int>(took.count()));
  EXPECT_EQ(events.back()["data"]["filesDone"], 500);
  EXPECT_EQ(files_by_id(events).size(), 500u);
  for (const Served& f : files) expect_bytes(f.relative_path, f.bytes);
}

TEST_F(Downloads, FilesThatFailAreReportedWhileTheRestOfTheJobGoesOn) {
  const std::string changing = pattern_bytes(CHUNK + MiB, 5);
  json files = entries({{"before", "before bytes", "before.txt"},
                        {"changing", changing, "changing.bin"},
                        {"after", "after bytes", "after.txt"}});
  // Written by hand with only a URL, so the cloud has no object behind it and answers 404. It goes
  // in second place, with good files on both sides.
  files.insert(files.begin() + 1, json{{"id", "missing"},
                                       {"url", cloud_.file_url("missing")},
                                       {"size", 10},
                                       {"relativePath", "missing.txt"}});
  // The object changes during the fetch and again after its restart.
  cloud_.change_etag_after("changing", 1);
  // One change is survived by starting the file again; the second, counted from the same
  // beginning, falls in the new attempt and makes the failure final.
  cloud_.change_etag_after("changing", 3);
  // With a single connection all the files share one slot, so a failure that did not give it back
  // would keep after.txt from landing.
  start(files, {{"connections", 1}});
  const auto events = until_job_ends("dl-1");
  const auto by_id = files_by_id(events);
  // A failed file's event carries an error and has no resumedBytes, unlike that of a finished one.
  EXPECT_EQ(
      by_id.at("missing"),
      json({{"error",
             {{"code", "notFound"}, {"message", "the file is no longer in storage (HTTP 404)"}}},
            {"id", "missing"},
            {"jobId", "dl-1"},
            {"path", "missing.txt"},
            {"state", "failed"}}));
  EXPECT_EQ(
      by_id.at("changing")["error"],
      json({{"code", "contentChanged"}, {"message", "the object changed while downloading"}}));
  EXPECT_EQ(by_id.at("before")["state"], "done");
  EXPECT_EQ(by_id.at("after")["state"], "done");
  expect_bytes("before.txt", "before bytes");
  expect_bytes("after.txt", "after bytes");
  // Bytes of an object that has changed are no use for resuming, so the partial file goes, whereas
  // a cancelled job keeps its own.
  EXPECT_FALSE(fs::exists(target("changing.bin.qvpart")));
  const json end = events.back()["data"];
  // One failed file is enough to make the whole job "failed", even though two others landed.
  EXPECT_EQ(end["state"], "failed");
  EXPECT_EQ(end["filesFailed"], 2);
  EXPECT_EQ(end["filesDone"], 2);
  EXPECT_TRUE(agent_->wait_for_log(
      "[qvrn-agent] download missing failed: notFound: the file is no longer in storage (HTTP "
      "404)\n"));
}

// Three jobs overlap: dl-1 holds a large file open under a low limit, while dl-2 and dl-3 ask for
// names it is using and for a path that leaves the folder.
TEST_F(Downloads, ATargetBusyInAnotherJobOrOutsideTheFolderFailsOnlyThatFile) {
  const std::vector<Served> held = large_files(1, "h");
  set_download_limit(4 * MiB);
  start(entries(held), {{"connections", 1}});
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The partial file on disk is the sign that dl-1 has taken its target. Starting dl-2 sooner
  // could let it claim the name first.
  while (!fs::exists(target(held[0].relative_path + ".qvpart")) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  TempDir outside;
  // The link sits inside the download folder and points out of it, so "escape/x.txt" looks
  // harmless as text and is caught only once the folder is resolved.
  fs::create_directory_symlink(outside.path(), target("escape"));
  json second = json::array({{{"id", "same"},
                              {"url", cloud_.file_url(held[0].id)},
                              {"size", held[0].bytes.size()},
                              {"relativePath", held[0].relative_path}}});
  for (const json& entry : entries({{"out", "x", "escape/x.txt"}, {"fine", "fine", "fine.txt"}})) {
    second.push_back(entry);
  }
  start(second);
  auto by_id = files_by_id(until_job_ends("dl-2"));
  // A file named like the held file's partial file is busy too (in one job it would have
  // been renamed).
  start(entries({{"its-partial", "y", held[0].relative_path + ".qvpart"}}));
  // merge() keeps an entry whose key is already present, which loses nothing here because the ids
  // in the two jobs differ.
  by_id.merge(files_by_id(until_job_ends("dl-3")));
  // The limit may be lifted only now: dl-1 had to be still writing until both other jobs had been
  // answered.
  set_download_limit(0);
  for (const char* busy : {"same", "its-partial"}) {
    EXPECT_EQ(by_id.at(busy)["error"],
              json({{"code", "targetBusy"},
                    {"message", "another download is writing this file right now"}}))
        << busy;
  }
  EXPECT_EQ(by_id.at("out")["error"],
            json({{"code", "pathRefused"},
                  {"message", "target folder resolves outside the download folder"}}));
  EXPECT_EQ(by_id.at("fine")["state"], "done");
  // The refusal must come before anything is written through the link.
  EXPECT_FALSE(fs::exists(outside.path() / "x.txt"));
  EXPECT_TRUE(agent_->wait_for_log("[qvrn-agent] download out: target refused: "));
  // The job that held the name must finish untouched by the two refused attempts on it.
  EXPECT_EQ(until_job_ends("dl-1").back()["data"]["state"], "done");
  expect_bytes(held[0].relative_path, held[0].bytes);
}

}  // namespace
}  // namespace qvrn::test
