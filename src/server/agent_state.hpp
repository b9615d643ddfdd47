// The one shared state that serve creates and every connection and subsystem uses.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/io_context.hpp>

#include "async/notifier.hpp"
#include "async/semaphore.hpp"
#include "download/download_manager.hpp"
#include "protocol/event_sink.hpp"
#include "server/event_hub.hpp"
#include "server/session.hpp"
#include "transfer/bandwidth_limiter.hpp"
#include "transfer/connectivity.hpp"
#include "upload/upload_manager.hpp"

namespace qvrn {

// What ends serve: a client's shutdown request, the parent's exit, or one of the stop
// signals (SIGTERM, SIGINT, SIGHUP).
enum class ShutdownReason {
  ShutdownRequested,
  ParentExited,
  TerminateSignal,
  InterruptSignal,
  HangUpSignal
};

// The reason's text in the shuttingDown event and the "exiting: {reason}" line:
// "shutdown requested", "parent exited", or the signal's name ("SIGTERM", "SIGINT",
// "SIGHUP").
std::string_view shutdown_reason_text(ShutdownReason reason);

// The signal that ends serve. The first reason given wins; io thread only.
class ShutdownSignal {
 public:
  explicit ShutdownSignal(const asio::any_io_executor& executor) : fired_(executor) {}

  void fire(ShutdownReason reason);
  asio::awaitable<ShutdownReason> wait();

 private:
  OneShot fired_;
  ShutdownReason reason_ = ShutdownReason::ShutdownRequested;
};

struct AgentState {
  AgentState(asio::io_context& io, std::optional<std::string> data_dir);

  std::atomic<std::uint64_t> connected_clients{0};
  ShutdownSignal shutdown;
  std::shared_ptr<EventHub> event_hub;
  EventSink events;
  SessionSlot session;
  std::shared_ptr<BandwidthLimits> limits;
  std::shared_ptr<Connectivity> network;
  std::shared_ptr<DownloadManager> downloads;
  std::optional<std::string> data_dir;
  std::shared_ptr<UploadManager> uploads;
  std::chrono::steady_clock::time_point started_at;
  // Requests are handled one at a time, as if each ran to its end before the next began.
  // The one handling that suspends (a batch of startUploads writing their journals) holds
  // this gate meanwhile; every other request that reaches dispatch waits for it while it
  // is held, but for those whose answers read nothing it changes
  // (server/start_upload_batch.hpp).
  AsyncMutex dispatch_gate;
};

}  // namespace qvrn
