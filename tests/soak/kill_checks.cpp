// The checks after every kill of the crash soak: finished files and journalled chunks hold
// the sources' bytes, stored parts their ETags, and what the kill lost and what was asked
// for or sent again stays within what was in flight.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <utility>

#include <gtest/gtest.h>

#include "download/job/commit_queue.hpp"
#include "download/journal/download_journal.hpp"
#include "download/plan/chunk_plan.hpp"
#include "soak/crash_soak.hpp"
#include "support/hashing.hpp"

namespace qvrn::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range(const std::string& header) {
  unsigned long long a = 0, b = 0;
  if (std::sscanf(header.c_str(), "bytes=%llu-%llu", &a, &b) != 2) return std::nullopt;
  return std::pair<std::uint64_t, std::uint64_t>{a, b};
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

void CrashSoak::check_and_account(int cycle, const std::vector<RequestRecord>& requests) {
  check_uploads(cycle, requests);
  check_downloads(cycle, requests);
}

void CrashSoak::check_downloads(int cycle, const std::vector<RequestRecord>& requests) {
  std::map<std::string, Intervals> asked;
  for (const auto& r : requests) {
    if (r.route != "get") continue;
    if (r.range == "bytes=0-0") {
      ++figures_.probes;
      continue;
    }
    auto it = std::find_if(downloads_.begin(), downloads_.end(),
                           [&](const DownloadFile& f) { return f.id == r.file; });
    if (it == downloads_.end()) {
      ADD_FAILURE() << "cycle " << cycle << ": GET of an earlier generation's " << r.file;
      continue;
    }
    if (r.range.empty()) {
      asked[r.file].add(0, it->bytes.size());
    } else if (auto range = parse_range(r.range)) {
      asked[r.file].add(range->first, range->second + 1);
    } else {
      ADD_FAILURE() << "cycle " << cycle << ": unexpected Range " << r.range;
    }
  }
  std::uint64_t refetched = 0;
  std::uint64_t lost_now = 0;
  for (auto& file : downloads_) {
    const fs::path final_path = target() / file.name;
    const fs::path partial = partial_path(final_path);
    const fs::path journal = journal_path(final_path);
    const Intervals& now = asked[file.id];
    // Asked for again: only what an earlier kill lost.
    const std::uint64_t again = file.asked.overlap(now);
    const std::uint64_t again_lost = file.lost.overlap(now);
    EXPECT_EQ(again, again_lost) << "cycle " << cycle << ": " << file.id << " asked again for "
                                 << again - again_lost << " bytes that were kept";
    refetched += again;

    Intervals kept;
    const std::uint64_t size = file.bytes.size();
    if (fs::exists(final_path)) {
      EXPECT_EQ(sha256_file(final_path), file.sha) << "cycle " << cycle << ": " << file.id;
      EXPECT_FALSE(fs::exists(partial)) << "cycle " << cycle << ": " << file.id;
      kept.add(0, size);
    } else if (fs::exists(journal)) {
      auto parsed = parse_journal(read_all(journal));
      EXPECT_TRUE(parsed.has_value()) << "cycle " << cycle << ": journal of " << file.id
                                      << " does not load: " << parsed.error();
      std::error_code ec;
      const auto length = fs::file_size(partial, ec);
      const std::uint64_t chunk = plan_chunk_size(size);
      auto plan =
          check_resume(parsed ? std::optional(*parsed) : std::nullopt,
                       ec ? std::nullopt : std::optional(length), size, chunk, std::nullopt);
      if (plan) {
        const std::string bytes = read_all(partial);
        for (std::uint32_t index : plan->done) {
          const auto bounds = chunk_bounds(size, chunk, index);
          const std::uint64_t n = bounds.last + 1 - bounds.first;
          EXPECT_TRUE(bytes.compare(bounds.first, n, file.bytes, bounds.first, n) == 0)
              << "cycle " << cycle << ": " << file.id << " chunk " << index
              << " is journalled but its bytes differ";
          kept.add(bounds.first, bounds.last + 1);
        }
        EXPECT_EQ(plan->etag, cloud_->etag_of(file.id));
      }
    }
    // A partial file without a journal is started afresh by the next run: nothing kept.
    Intervals lost = now;
    lost.subtract(kept);
    lost_now += lost.total();
    file.lost.subtract(now);
    file.lost.add(lost);
    file.asked.add(now);
  }
  // A chunk is in flight from its request until a journal names it or its file is in
  // place. Until a journal names it or its file is handed over to be committed, it holds
  // one of the job's connections; from the hand-over until its file is in place, it
  // counts against the commit queue, which holds at most COMMIT_GROUP_BYTES of such
  // bytes. So a kill costs at most one chunk per connection and that, whatever the files
  // are doing and however many of them are in flight at once (a job fetches up to one file
  // per connection, and a worker waiting to hand its file over keeps that file's
  // connection): the bound follows the connections, not the files.
  EXPECT_LE(lost_now, download_bound())
      << "cycle " << cycle << ": a kill lost more than the job had in flight";
  last_.download_loss = lost_now;
  last_.refetch = refetched;
  figures_.worst_download_loss = std::max(figures_.worst_download_loss, lost_now);
  figures_.worst_refetch = std::max(figures_.worst_refetch, refetched);
  figures_.total_refetch += refetched;
  // Anything else in the target folder is a leftover the next run could misread.
  for (const auto& entry : fs::directory_iterator(target())) {
    const std::string name = entry.path().filename().string();
    const bool ours = std::any_of(downloads_.begin(), downloads_.end(), [&](const auto& f) {
      return name == f.name || name == f.name + ".qvpart" || name == f.name + ".qvpart.json" ||
             name == f.name + ".qvpart.json.tmp";
    });
    EXPECT_TRUE(ours) << "cycle " << cycle << ": unexpected " << name;
  }
}

void CrashSoak::check_uploads(int cycle, const std::vector<RequestRecord>& requests) {
  // Which upload each server id belongs to.
  std::map<std::string, UploadFile*> by_server_id;
  for (const auto& record : cloud_->uploads()) {
    if (auto* u = upload_by_name(record.initiate.value("fileName", ""))) {
      by_server_id[record.id] = u;
      if (record.completed && !u->verified) {
        EXPECT_EQ(sha256_file(record.assembled), u->sha) << "cycle " << cycle << ": " << u->name;
        u->verified = true;
        figures_.bytes_uploaded += u->size;
        fs::remove_all(root_.path() / "cloud" / "uploads" / record.id);
      }
    }
  }
  last_.upload_loss = 0;
  last_.resend = 0;
  std::map<UploadFile*, Intervals> sent;
  for (const auto& r : requests) {
    if (r.route != "put" || !r.part) continue;
    auto it = by_server_id.find(r.upload_id);
    if (it == by_server_id.end()) {
      ADD_FAILURE() << "cycle " << cycle << ": PUT for an unknown upload " << r.upload_id;
      continue;
    }
    sent[it->second].add(*r.part, *r.part + 1);
    it->second->history +=
        " put " + r.upload_id + "/" + std::to_string(*r.part) + ":" + std::to_string(r.status);
  }
  std::map<UploadFile*, Intervals> kept;
  for (const auto& [id, journal] : load_journals()) {
    UploadFile* u = upload_by_path(journal.header.path);
    if (!u) {
      ADD_FAILURE() << "cycle " << cycle << ": journal " << id << " names " << journal.header.path;
      continue;
    }
    if (!journal.parts.empty()) {
      EXPECT_TRUE(journal.header.server_file_id.has_value()) << id;
    }
    const auto stored = journal.header.server_file_id
                            ? cloud_->upload(*journal.header.server_file_id)
                            : std::nullopt;
    for (const auto& [n, etag] : journal.parts) {
      EXPECT_EQ(etag, u->part_etags[n])
          << "cycle " << cycle << ": " << u->name << " part " << n << " recorded wrongly";
      const bool on_store = stored && stored->parts.contains(n) && stored->parts.at(n).etag == etag;
      EXPECT_TRUE(on_store) << "cycle " << cycle << ": " << u->name << " part " << n
                            << " is recorded but not stored";
      kept[u].add(n, n + 1);
      u->history += " kept " + id + "/" + std::to_string(n);
    }
  }
  for (auto& u : uploads_) {
    const Intervals& now = sent[&u];
    const std::uint64_t again = u.sent.overlap(now);
    EXPECT_EQ(again, u.lost.overlap(now))
        << "cycle " << cycle << ": " << u.name
        << " sent a recorded part again; its history:" << u.history;
    u.history += "\n  after cycle " + std::to_string(cycle) + ":";
    std::uint64_t again_bytes = 0;
    for (const auto& [a, b] : now.ranges()) {
      for (auto n = a; n < b; ++n) {
        if (u.sent.overlap(n, n + 1) > 0)
          again_bytes += u.part_length(static_cast<std::uint32_t>(n));
      }
    }
    figures_.worst_resend = std::max(figures_.worst_resend, again_bytes);
    figures_.total_resend += again_bytes;
    Intervals lost = now;
    if (u.verified) {
      lost = Intervals();
    } else {
      lost.subtract(kept[&u]);
    }
    std::uint64_t lost_bytes = 0;
    for (const auto& [a, b] : lost.ranges()) {
      for (auto n = a; n < b; ++n) lost_bytes += u.part_length(static_cast<std::uint32_t>(n));
    }
    EXPECT_LE(lost.total(), u.concurrency)
        << "cycle " << cycle << ": " << u.name << " lost more parts than it had in flight";
    figures_.worst_upload_loss = std::max(figures_.worst_upload_loss, lost_bytes);
    last_.upload_loss += lost_bytes;
    last_.resend += again_bytes;
    u.lost.subtract(now);
    u.lost.add(lost);
    u.sent.add(now);
  }
  // An upload is done once the cloud holds it and no journal names it any more (a kill
  // between the complete call and the journal's removal leaves one to resume).
  std::set<std::string> journalled;
  for (const auto& [id, journal] : load_journals()) journalled.insert(journal.header.path);
  for (auto& u : uploads_) u.completed = u.verified && !journalled.contains(u.path.string());
}

}  // namespace qvrn::test
