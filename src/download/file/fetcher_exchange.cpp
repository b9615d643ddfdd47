#include "download/file/fetcher.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <stop_token>

#include "log/log.hpp"
#include "transfer/clock.hpp"

namespace qvrn {
namespace {

constexpr const char* TOO_MANY_BYTES = "the server sent more bytes than asked for";

}  // namespace

FetchStep Fetcher::get(std::optional<ChunkBounds> range,
                       const std::function<FetchStep(const ResponseHead&)>& check, WriteBuffer* to,
                       std::uint64_t expected, std::uint64_t& written,
                       ChunkSchedule::Piece* piece) {
  HttpRequest request;
  request.url = file_.url;
  request.headers.emplace_back("Accept-Encoding", "identity");
  if (range) {
    request.headers.emplace_back(
        "Range", "bytes=" + std::to_string(range->first) + "-" + std::to_string(range->last));
  }
  const std::uint64_t start = to != nullptr ? to->offset() : 0;
  std::uint64_t received = 0;
  FetchStep decided = FetchStep::ok();
  bool body_started = false;
  bool ended_at_share = false;  // the piece had its bytes before the range asked for ended
  ResponseSink sink{[&](const ResponseHead& head) {
                      decided = head.status >= 400 ? status_step(head.status) : check(head);
                      body_started = decided.is == FetchStep::Is::Ok;
                      return body_started;
                    },
                    [&](std::string_view bytes) {
                      if (to == nullptr) {
                        // A body that is not stored (the probe's byte) is dropped, and
                        // may no more exceed what was asked for than a stored one.
                        received += bytes.size();
                        if (received <= expected) return true;
                        decided = expected == 0
                                      ? FetchStep::failed("sizeMismatch", "expected an empty file")
                                      : FetchStep::failed("badResponse", TOO_MANY_BYTES);
                        return false;
                      }
                      if (stopped()) {
                        decided = FetchStep::cancelled();
                        return false;
                      }
                      if (received + bytes.size() > expected) {
                        decided = FetchStep::failed("badResponse", TOO_MANY_BYTES);
                        return false;
                      }
                      // Bytes past a share taken over by another connection are read (and
                      // counted by the limiter) but not kept.
                      bool complete = false;
                      if (piece != nullptr) {
                        bytes = bytes.substr(0, piece->receive(bytes.size(), complete));
                      }
                      if (FetchStep stored = put(*to, bytes); stored.is != FetchStep::Is::Ok) {
                        decided = stored;
                        return false;
                      }
                      received += bytes.size();
                      ctx_.progress.fetch_add(bytes.size());
                      if (complete && received < expected) {
                        ended_at_share = true;
                        return false;
                      }
                      return true;
                    }};
  // The exchange ends on the fetch's stop, and on the piece's abandonment: another
  // connection took over every byte it had left once this one stalled.
  std::stop_source exchange;
  const auto end_exchange = [&exchange] { exchange.request_stop(); };
  const std::stop_callback on_fetch_stop(stop_token(), end_exchange);
  const std::stop_callback on_abandon(piece != nullptr ? piece->abandoned() : std::stop_token(),
                                      end_exchange);
  request.stop = exchange.get_token();
  // Every byte taken from the network waits for the limiter, whether it is stored, dropped
  // or refused.
  request.on_received = [this, piece, stop = request.stop](std::size_t bytes) {
    if (piece != nullptr) piece->arrived(ChunkSchedule::Clock::now());
    return ctx_.limiter.acquire(bytes, stop) && !stop.stop_requested();
  };
  auto sent = ctx_.client.send(request, sink);
  if (!sent && sent.error().stopped && !stopped() && piece != nullptr &&
      piece->abandoned().stop_requested()) {
    // Ended on purpose: the piece holds what arrived, the rest went to another connection.
    log_line("download " + file_.id + ": a stalled connection's range went to another");
    ended_at_share = true;
  }
  const auto cut_short = [&] {
    return FetchStep::transient("connection closed after " + std::to_string(received) + " of " +
                                    std::to_string(expected) + " bytes",
                                true);
  };
  FetchStep result = decided;
  if (ended_at_share) {
    // Ended by this side on purpose; the piece has every byte it still owns.
  } else if (result.is == FetchStep::Is::Ok && !sent) {
    const TransportError& error = sent.error();
    if (error.stopped) {
      result = FetchStep::cancelled();
    } else if (error.redirect_refused) {
      result = FetchStep::failed("badResponse", error.detail);
    } else if (!body_started) {
      result = FetchStep::transient(error.message(), true);
    } else if (error.body_cut_short || to == nullptr) {
      result = cut_short();
    } else {
      result = FetchStep::transient("read failed: " + error.message(), true);
    }
  } else if (result.is == FetchStep::Is::Ok && to != nullptr && received < expected) {
    result = cut_short();
  }
  if (to != nullptr) {
    // What a retry or the chunk's flush builds on goes to disk now; after any other
    // outcome the chunk is abandoned and its held bytes with it.
    if (result.is == FetchStep::Is::Ok || result.is == FetchStep::Is::Transient) {
      if (FetchStep drained = drain(*to); drained.is != FetchStep::Is::Ok) result = drained;
    }
    written = to->offset() - start;
    to->move_to(to->offset());
  }
  return result;
}

FetchStep Fetcher::write_at(std::string_view bytes, std::uint64_t offset) {
  // The kernel lets one write into a file at a time, and the writers waiting for its lock
  // spin on the CPU for as long as the one inside takes: on a busy disk, or while the page
  // cache must clear pages, that is several cores spinning. The connections of a file
  // therefore take turns on a lock of their own, whose waiters sleep.
  const std::uint64_t first = offset;
  const std::uint64_t length = bytes.size();
  {
    std::lock_guard turn(write_mutex_);
    while (!bytes.empty()) {
      const auto n = files_.write_at(partial_.fd(), bytes, offset);
      if (!n || *n == 0) return FetchStep::disk_failure("write", n ? EIO : n.error());
      bytes.remove_prefix(*n);
      offset += *n;
    }
  }
  // The run goes to the disk now rather than at its chunk's flush, which then finds it
  // written: the disk works while the bytes arrive instead of in bursts at each chunk's
  // end.
  if (length > 0) files_.start_writeback(partial_.fd(), first, length);
  return FetchStep::ok();
}

FetchStep Fetcher::put(WriteBuffer& buffer, std::string_view piece) {
  if (!buffer.usable() || (buffer.held().empty() && piece.size() >= DIRECT_WRITE_BYTES)) {
    if (FetchStep wrote = write_at(piece, buffer.offset()); wrote.is != FetchStep::Is::Ok)
      return wrote;
    buffer.written(piece.size());
    return FetchStep::ok();
  }
  while (!piece.empty()) {
    piece.remove_prefix(buffer.take(piece));
    if (buffer.must_drain()) {
      if (FetchStep drained = drain(buffer); drained.is != FetchStep::Is::Ok) return drained;
    }
  }
  return FetchStep::ok();
}

FetchStep Fetcher::drain(WriteBuffer& buffer) {
  const std::string_view held = buffer.held();
  if (held.empty()) return FetchStep::ok();
  if (FetchStep wrote = write_at(held, buffer.offset()); wrote.is != FetchStep::Is::Ok)
    return wrote;
  buffer.written(held.size());
  return FetchStep::ok();
}

FetchStep Fetcher::flush_partial() {
  if (auto synced = files_.sync_barrier(partial_.fd()); !synced)
    return FetchStep::disk_failure("flush partial file", synced.error());
  return FetchStep::ok();
}

std::optional<FetchStep> Fetcher::retry_or_give_up(const FetchStep& transient, int& attempts,
                                                   const std::string& subject) {
  if (transient.network && !stopped() && ctx_.network.report_network_failure(file_.url)) {
    if (ctx_.network.wait_until_online_blocking(stop_token())) return std::nullopt;
    return FetchStep::cancelled();
  }
  if (FETCH_RETRIES.is_final(++attempts)) {
    return FetchStep::failed("network", "gave up after " + std::to_string(MAX_FETCH_ATTEMPTS) +
                                            " attempts: " + transient.error);
  }
  log_line("download " + subject + ": retrying (" + transient.error + ")");
  std::uint64_t random_bits;
  {
    std::lock_guard lock(rng_mutex_);
    if (!rng_) rng_.emplace(std::random_device{}());
    random_bits = (*rng_)();
  }
  if (!sleep_unless_stopped(FETCH_RETRIES.delay(attempts, random_bits), stop_token()))
    return FetchStep::cancelled();
  return std::nullopt;
}

std::optional<Permit> Fetcher::take_permit(std::optional<WriteBuffer>* buffer) {
  if (!ctx_.permits.try_acquire()) {
    if (buffer != nullptr) buffer->reset();
    if (!ctx_.permits.acquire(stop_token())) return std::nullopt;
  }
  Permit permit(ctx_.permits);
  if (stopped()) return std::nullopt;  // released on the way out
  return permit;
}

}  // namespace qvrn
