// The upload manager's pure parts: upload ids, and the bounds a journal header must keep.
#include <set>

#include <gtest/gtest.h>

#include "upload/plan/part_plan.hpp"
#include "upload/upload_id.hpp"
#include "upload/upload_manager.hpp"
#include "upload/upload_params.hpp"

namespace qvrn {
namespace {

TEST(UploadId, SameMillisecondGivesAnotherIdWhenTheFirstIsTaken) {
  const std::uint64_t ms = 1765000000123;
  const auto none = [](const std::string&) { return false; };
  const NewUploadId first = new_upload_id(ms, none).value();
  EXPECT_EQ(first.id, new_upload_id(ms, none).value().id);
  EXPECT_EQ(first.hashed_ms, ms);
  EXPECT_TRUE(is_upload_id(first.id));
  EXPECT_LE(first.id.size(), 16u);
  EXPECT_NE(first.id.front(), '0');

  std::set<std::string> taken{first.id};
  for (int i = 0; i < 5; ++i) {
    const NewUploadId next =
        new_upload_id(ms, [&](const std::string& id) { return taken.contains(id); }).value();
    EXPECT_FALSE(taken.contains(next.id));
    EXPECT_EQ(next.hashed_ms, ms + 1 + i);
    EXPECT_TRUE(is_upload_id(next.id));
    taken.insert(next.id);
  }
  EXPECT_FALSE(new_upload_id(ms, [](const std::string&) { return true; }).has_value());
}

// An agent that started a thousand uploads in a few milliseconds has hashed the next
// thousand millisecond values: an upload started after the first ones ended, and so no
// longer in use anywhere, must still not get one of their ids.
TEST(UploadId, AnAgentNeverHandsOutAnIdTwice) {
  const std::uint64_t ms = 1765000000123;
  const auto none = [](const std::string&) { return false; };
  UploadIds ids;
  std::set<std::string> seen;
  for (const std::uint64_t now : {ms, ms, ms, ms + 1, ms, ms - 50, ms + 2, ms + 500}) {
    const std::string id = ids.next(now, none).value();
    EXPECT_TRUE(seen.insert(id).second) << "at " << now << ": " << id;
  }
  // Taken ids are passed over, and what is passed over is never handed out later.
  const std::string skipped = new_upload_id(ms + 501, none).value().id;
  const std::string next =
      ids.next(ms, [&](const std::string& id) { return id == skipped; }).value();
  EXPECT_NE(next, skipped);
  EXPECT_NE(ids.next(ms, none).value(), skipped);
}

TEST(UploadHeaderBounds, OnlyWhatStartUploadCanWrite) {
  UploadHeader good;
  // Three parts of the minimum size fill the file exactly, so a parts_total of 3 fits and the 7 in
  // the table below does not.
  good.size = 3 * MIN_PART_BYTES;
  good.part_bytes = MIN_PART_BYTES;
  good.parts_total = 3;
  good.concurrency = 4;
  EXPECT_TRUE(check_header_bounds(good).has_value());

  struct Case {
    const char* what;
    void (*spoil)(UploadHeader&);
  };
  const Case cases[] = {
      {"partBytes 0", [](UploadHeader& h) { h.part_bytes = 0; }},
      {"partBytes above the maximum", [](UploadHeader& h) { h.part_bytes = MAX_PART_BYTES + 1; }},
      {"size 0", [](UploadHeader& h) { h.size = 0; }},
      {"size too large", [](UploadHeader& h) { h.size = MAX_UPLOAD_BYTES + 1; }},
      {"parts that do not fit", [](UploadHeader& h) { h.parts_total = 7; }},
      {"concurrency 0", [](UploadHeader& h) { h.concurrency = 0; }},
      {"huge concurrency", [](UploadHeader& h) { h.concurrency = 100000; }},
  };
  for (const Case& c : cases) {
    // A fresh copy per case keeps one case's damage out of the next and leaves good valid for the
    // check after the loop.
    UploadHeader h = good;
    c.spoil(h);
    EXPECT_FALSE(check_header_bounds(h).has_value()) << c.what;
  }
  // The upper limit is inclusive.
  good.concurrency = MAX_UPLOAD_CONCURRENCY;
  EXPECT_TRUE(check_header_bounds(good).has_value());
}

}  // namespace
}  // namespace qvrn
