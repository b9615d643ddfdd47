/*
 * Takes one file from a resumed or new partial file to a written one ready to commit. run settles
 * the folder and whatever holds the target's name, then loops: begin prepares the partial file,
 * chunk_phase fills it, and the step they return leads to finish, to one restart from zero, to a
 * GET of the whole file or to conclude. begin sets the resume state (ETag, finished chunks, byte
 * counts) before each chunk phase. finish must come last, because it gives the partial file's
 * descriptor away.
 */
#include "download/file/fetcher.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <span>
#include <utility>

#include "download/file/file_commit.hpp"
#include "log/log.hpp"
#include "platform/os_error.hpp"

namespace qvrn {
namespace {

namespace fs = std::filesystem;
using Kind = FetchOutcome::Kind;

}  // namespace

Fetcher::Fetcher(const FileSpec& file, const fs::path& target, const FetchContext& ctx)
    : file_(file),
      target_(target),
      journal_(journal_path(target)),
      target_name_(target.filename()),
      ctx_(ctx),
      files_(*ctx.files),
      partial_(file, target, *ctx.files) {
  link_stop();
}

void Fetcher::link_stop() {
  // The old link goes first, so that no stop of the job can reach own_stop_ while it is replaced.
  // Linking to a job that has already stopped runs the callback at once, so an earlier stop is not
  // lost.
  job_stop_link_.reset();
  own_stop_ = std::stop_source();
  job_stop_link_.emplace(ctx_.stop, RequestStop{&own_stop_});
}

FetchOutcome Fetcher::run() {
  folder_ = ctx_.folder;
  if (folder_ < 0) {
    auto opened = ScopedDescriptor::open_folder(files_, target_.parent_path());
    if (!opened) {
      return FetchOutcome{Kind::Failed, 0, "pathRefused", os_error_text(opened.error())};
    }
    // own_folder_ keeps the descriptor open for as long as folder_ is used; finish then moves it
    // into the WrittenFile, so the commit can still reach the folder.
    own_folder_.emplace(std::move(*opened));
    folder_ = own_folder_->fd();
  }
  // A link at the target's name is an existing entry like any other: it is never followed.
  if (auto st = files_.stat_at(folder_, target_name_)) {
    // Tested before the overwrite setting, so a folder in the way fails the file in both modes.
    if (S_ISDIR(st->st_mode))
      return FetchOutcome{Kind::Failed, 0, "pathConflict", "a folder already has this name"};
    if (!ctx_.overwrite) return FetchOutcome{Kind::Skipped};
  }
  // An empty file has no first or last byte to ask for, so it leaves before any chunk arithmetic.
  if (file_.size == 0) return empty_file();
  chunk_ = plan_chunk_size(file_.size);
  chunks_ = chunk_count(file_.size, chunk_);
  bool consult_journal = true;
  while (true) {
    FetchStep begun = begin(consult_journal);
    if (begun.is == FetchStep::Is::Ok) begun = chunk_phase();
    switch (begun.is) {
      case FetchStep::Is::Ok:
        return finish();
      case FetchStep::Is::Restart:
        partial_.close();
        if (auto outcome = restart(begun.reason)) return *outcome;
        // After a restart the recorded chunks belong to an object the server no longer offers, so
        // the next round must go straight to start_fresh.
        consult_journal = false;
        continue;
      case FetchStep::Is::RangeFallback:
        partial_.close();
        return range_fallback();
      default:
        return conclude(begun);
    }
  }
}

// Grants one restart per fetch: the first call sets restarted_ and returns nullopt, so run loops
// again; the second removes the files and fails with contentChanged. Without the flag, an object
// that keeps changing would keep the fetch looping.
std::optional<FetchOutcome> Fetcher::restart(const std::string& reason) {
  if (restarted_) {
    remove_partial_and_journal(folder_, target_, file_.id, files_);
    return FetchOutcome{Kind::Failed, 0, "contentChanged", reason};
  }
  restarted_ = true;
  log_line("download " + file_.id + ": restarting from zero (" + reason + ")");
  return std::nullopt;
}

// Cancelled leaves the files; a failure removes them unless a later attempt can resume.
// A full disk is such a failure: what was fetched and journalled stays for when space is
// freed (a partial file that could not even be reserved is removed where that fails).
FetchOutcome Fetcher::conclude(const FetchStep& step) {
  if (step.is == FetchStep::Is::Cancelled) return FetchOutcome{Kind::Cancelled};
  if (step.failure != "network" && step.failure != "httpError" && step.failure != "urlExpired" &&
      step.failure != "diskFull") {
    // Closed only for the kinds that remove the files. After a stop or a resumable failure the
    // partial file is left open, and left_behind can still ask it for its identity.
    partial_.close();
    remove_partial_and_journal(folder_, target_, file_.id, files_);
  }
  return failed_outcome(step);
}

// Resuming needs a partial file of full length, a journal that passes check_resume, a server that
// confirms the recorded ETag, and a partial file that opens. If the length, the journal or an
// empty open result rules it out, the file starts fresh. A probe that is not Ok ends the round
// instead, so its Restart uses up the one restart run allows.
FetchStep Fetcher::begin(bool consult_journal) {
  if (consult_journal) {
    // The length does not tell how much was fetched, since start_fresh sizes the file in full at
    // the outset; that comes from the journal's list of chunks.
    const std::optional<std::uint64_t> length = partial_.own_length(folder_);
    // A journal speaks only for a partial file of the full length: without one (most
    // files) it is not even read.
    FileIdentity read{};
    auto plan = length == file_.size
                    ? check_resume(load_journal(folder_, journal_, files_, &read), length,
                                   file_.size, chunk_, file_.content_version)
                    : std::nullopt;
    if (plan) {
      FetchStep probed = probe(plan->etag);
      if (probed.is != FetchStep::Is::Ok) return probed;
      auto opened = partial_.open_own(folder_);
      if (!opened) return FetchStep::disk_failure("open partial file", opened.error());
      // An empty result, unlike an error, only drops the plan, and control falls through to
      // start_fresh.
      if (!*opened) plan.reset();
    }
    if (plan) {
      resumed_journal_ = read;
      etag_recorded_ = true;
      etag_ = plan->etag;
      done_ = plan->done;
      done_changes_ = saved_changes_ = 0;
      resumed_ = unrecorded_ = 0;
      journalled_ = true;
      for (auto index : done_) {
        // Bounds are inclusive, hence the + 1. In a 10-byte file cut into 4-byte chunks, finished
        // chunks 0 (bytes 0 to 3) and 2 (bytes 8 to 9) give 4 + 2 = 6.
        const ChunkBounds b = chunk_bounds(file_.size, chunk_, index);
        resumed_ += b.last - b.first + 1;
      }
      ctx_.progress = resumed_;
      return FetchStep::ok();
    }
  }
  return start_fresh();
}

// Asks for byte 0 alone and judges the head: status 206, the expected total and the recorded
// strong ETag. A mismatch is a Restart, not a failure, because the object can still be fetched
// from zero. A missing or weak ETag counts as a mismatch.
FetchStep Fetcher::probe(const std::string& recorded_etag) {
  int attempts = 0;
  while (true) {
    FetchStep result = FetchStep::cancelled();
    {
      // The permit lives only in this inner block, so no connection is held while retry_or_give_up
      // waits. The other retry loops here do the same.
      auto permit = take_permit();
      if (!permit) return FetchStep::cancelled();
      std::uint64_t ignored = 0;
      result = get(
          ChunkBounds{0, 0},
          [&](const ResponseHead& head) {
            if (head.status != 206)
              return FetchStep::restart("the server stopped honouring byte ranges");
            auto range = parse_content_range(head.header("content-range").value_or(""));
            if (!range || range->total != file_.size)
              return FetchStep::restart("the file's size changed");
            if (strong_etag(head.header("etag")) != recorded_etag) {
              return FetchStep::restart("the object changed since the partial download");
            }
            return FetchStep::ok();
          },
          nullptr, 1, ignored);
    }
    if (result.is != FetchStep::Is::Transient) return result;
    if (auto outcome = retry_or_give_up(result, attempts, file_.id)) return *outcome;
  }
}

// The partial file could not be given its space: it goes, so that it holds none.
FetchStep Fetcher::unreserved(const std::string& error) {
  // Closing matters as much as removing: a deleted file keeps its disk blocks while a descriptor
  // to it is open.
  partial_.close();
  remove_partial_and_journal(folder_, target_, file_.id, files_);
  return FetchStep::failed("diskFull", "reserve space: " + error);
}

FetchStep Fetcher::start_fresh() {
  // The old journal goes before the new partial file comes. Left beside a new file of full length,
  // it would let a later begin count chunks as done that were never written.
  remove_journal(folder_, target_, file_.id, files_);
  journal_files_ = {};
  resumed_journal_.reset();
  if (FetchStep created = partial_.create(folder_, "create partial file");
      created.is != FetchStep::Is::Ok)
    return created;
  if (const int err = files_.reserve_space(partial_.fd(), file_.size); err != 0) {
    // Only ENOSPC ends the fetch here. ENOTSUP passes silently and other errors are logged; both
    // go on to truncate, which sets the length without reserving space.
    if (err == ENOSPC) return unreserved(os_error_text(err));
    if (err != ENOTSUP) {
      log_line("durable: cannot reserve " + std::to_string(file_.size) + " bytes (" +
               os_error_text(err) + "); continuing with a sparse file");
    }
  }
  if (auto sized = files_.truncate(partial_.fd(), file_.size); !sized)
    return unreserved(os_error_text(sized.error()));
  // Nothing recorded about an earlier object may survive: a kept ETag or finished chunk would mix
  // the bytes of two versions in one file.
  etag_recorded_ = false;
  etag_.reset();
  done_.clear();
  done_changes_ = saved_changes_ = 0;
  resumed_ = unrecorded_ = 0;
  journalled_ = false;
  // Progress may move backwards here, since a restart discards bytes already counted.
  ctx_.progress = 0;
  return FetchStep::ok();
}

std::vector<FileIdentity> Fetcher::left_behind() {
  std::vector<FileIdentity> left;
  if (auto open = partial_.identity()) left.push_back(*open);
  // The journal read on resuming is listed separately, so a resumed fetch that has saved none of
  // its own still reports it.
  for (const auto& known : {journal_files_.journal, journal_files_.spare, resumed_journal_}) {
    if (known) left.push_back(*known);
  }
  return left;
}

// Fetches the whole file with one GET that names no range. No journal is kept, and each retry
// begins with a new partial file and progress 0, because a broken-off body cannot be continued
// without ranges.
FetchOutcome Fetcher::range_fallback() {
  remove_partial_and_journal(folder_, target_, file_.id, files_);
  journal_files_ = {};
  journalled_ = false;
  int attempts = 0;
  while (true) {
    FetchStep result = FetchStep::cancelled();
    {
      auto permit = take_permit();
      // Looked at again once the permit is held, so that a stopped fetch does not create another
      // partial file.
      if (!permit || stopped()) return FetchOutcome{Kind::Cancelled};
      ctx_.progress = 0;
      result = partial_.create(folder_, "create partial file");
      std::uint64_t written = 0;
      WriteBuffer buffer(file_.size);
      if (result.is == FetchStep::Is::Ok) {
        result = get(
            std::nullopt,
            [&](const ResponseHead& head) {
              // Even a 206 is refused, as no range was asked for and the body must be the whole
              // file.
              if (head.status != 200) {
                return FetchStep::failed("badResponse",
                                         "unexpected HTTP " + std::to_string(head.status));
              }
              return check_encoding(head);
            },
            &buffer, file_.size, written);
      }
      // As with a chunk, the bytes stay in flight, and the permit taken, until the file
      // is in place or handed over.
      if (result.is == FetchStep::Is::Ok) {
        // With no journal, the whole size counts as unrecorded, and finish passes that figure on
        // to the commit.
        unrecorded_ = file_.size;
        return finish();
      }
    }
    if (result.is == FetchStep::Is::Transient) {
      if (auto outcome = retry_or_give_up(result, attempts, file_.id)) {
        result = *outcome;
      } else {
        continue;
      }
    }
    if (result.is == FetchStep::Is::Cancelled) return FetchOutcome{Kind::Cancelled};
    // Neither step has anywhere left to go, so both become a failure. The Restart of an HTTP 416
    // reads "the server ignores byte ranges and the file's size changed (HTTP 416)".
    if (result.is == FetchStep::Is::Restart || result.is == FetchStep::Is::RangeFallback) {
      result = FetchStep::failed(
          "rangeUnsupported",
          "the server ignores byte ranges and " +
              (result.reason.empty() ? std::string("asked for them") : result.reason));
    }
    // Unlike conclude, this removes the files after a network failure too, since without a journal
    // nothing could be resumed.
    partial_.close();
    remove_partial_and_journal(folder_, target_, file_.id, files_);
    return failed_outcome(result);
  }
}

// Makes a request although there are no bytes to fetch, so that a refused link or a file that is
// no longer empty is still noticed. The partial file is created only after the server has answered
// as expected.
FetchOutcome Fetcher::empty_file() {
  int attempts = 0;
  while (true) {
    FetchStep result = FetchStep::cancelled();
    {
      auto permit = take_permit();
      if (!permit) return FetchOutcome{Kind::Cancelled};
      std::uint64_t ignored = 0;
      result = get(
          std::nullopt,
          [](const ResponseHead& head) {
            if (head.status != 200) {
              return FetchStep::failed("badResponse",
                                       "unexpected HTTP " + std::to_string(head.status));
            }
            // A response without a length passes this test; only a stated length other than 0
            // fails it.
            if (auto length = head.content_length(); length && *length != 0) {
              return FetchStep::failed("sizeMismatch", "expected an empty file");
            }
            return FetchStep::ok();
          },
          nullptr, 0, ignored);
    }
    if (result.is == FetchStep::Is::Transient) {
      auto outcome = retry_or_give_up(result, attempts, file_.id);
      if (!outcome) continue;
      result = *outcome;
    }
    if (result.is != FetchStep::Is::Ok) return conclude(result);
    if (FetchStep created = partial_.create(folder_, "create partial file");
        created.is != FetchStep::Is::Ok)
      return conclude(created);
    return finish();
  }
}

FetchOutcome Fetcher::finish() {
  const auto fail = [](const FetchStep& s) { return failed_outcome(s); };
  auto open_st = files_.fstat(partial_.fd());
  // If fstat failed, its error is carried into path_st, so the one test below covers both calls.
  auto path_st = open_st ? files_.stat_at(folder_, partial_.name()) : open_st;
  if (!path_st) {
    return fail(FetchStep::failed("partialReplaced",
                                  "the partial file is gone: " + os_error_text(path_st.error())));
  }
  // Device and inode are compared together, since inode numbers are unique only within one file
  // system. On a mismatch nothing is removed, because the name now leads to a file this fetch did
  // not write.
  if (open_st->st_dev != path_st->st_dev || open_st->st_ino != path_st->st_ino) {
    return fail(FetchStep::failed(
        "partialReplaced", "another writer replaced the partial file \u2014 download it again"));
  }
  // The same file, looked at after the descriptor: its length as it is now.
  const auto length = static_cast<std::uint64_t>(path_st->st_size);
  // A chunked file got its full length at the outset, so there this catches one cut or extended
  // since. After a GET of the whole file it reflects what was written.
  if (length != file_.size) {
    partial_.close();
    remove_partial_and_journal(folder_, target_, file_.id, files_);
    return fail(FetchStep::failed(
        "sizeMismatch",
        "got " + std::to_string(length) + " bytes, expected " + std::to_string(file_.size)));
  }
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // Set through the descriptor before the commit, so the file already carries the mark when it
  // takes its final name. A failure is only logged and does not cost the download.
  if (const int err = files_.set_quarantine(partial_.fd(), quarantine_value(now.count()));
      err != 0) {
    log_line("download " + file_.id + ": cannot set the quarantine mark: " + os_error_text(err));
  }
  // From here the WrittenFile owns the partial file's descriptor, and the folder's too if run
  // opened it; a folder lent by the caller stays the caller's, hence the nullptr. The device and
  // inode come from the open descriptor, so they identify the file actually written, whatever its
  // name leads to later.
  WrittenFile written{
      file_.id,
      target_,
      folder_,
      partial_.release(),
      open_st->st_dev,
      open_st->st_ino,
      ctx_.overwrite,
      ctx_.next_free_name,
      resumed_,
      unrecorded_,
      journalled_,
      own_folder_ ? std::make_unique<ScopedDescriptor>(std::move(*own_folder_)) : nullptr};
  if (ctx_.hand_over) {
    // Its bytes are already on their way to the disk (write_at), so the group's flush
    // finds them written.
    ctx_.hand_over(std::move(written));
    return FetchOutcome{Kind::Committing};
  }
  return std::move(commit_files(std::span(&written, 1), files_).front());
}

}  // namespace qvrn
