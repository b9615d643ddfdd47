#include "serve.hpp"

#include <unistd.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "endpoint/endpoint.hpp"
#include "log/log.hpp"
#include "parent/parent_watch.hpp"
#include "protocol/envelope.hpp"
#include "server/agent_state.hpp"
#include "server/connection_server.hpp"
#include "version.hpp"

namespace qvrn {
namespace {

// How long the agent lets queued events (shuttingDown above all) reach clients at exit.
constexpr std::chrono::milliseconds EXIT_FLUSH_GRACE{200};

asio::awaitable<void> watch_parent(std::optional<std::uint32_t> parent_pid,
                                   std::shared_ptr<AgentState> state) {
  co_await wait_for_parent(parent_pid);
  state->shutdown.fire(ShutdownReason::ParentExited);
}

// How long the agent waits at exit for cancelled download threads to leave. Their partial
// files stay resumable either way: a journal only ever names flushed chunks.
constexpr std::chrono::seconds DOWNLOAD_STOP_GRACE{3};

// Keeps the io thread serving (so the jobs' last events still go out) while the download
// threads see their cancel and leave.
asio::awaitable<void> let_downloads_stop(const AgentState& state) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + DOWNLOAD_STOP_GRACE;
  while (!state.downloads->wait_for_threads(std::chrono::milliseconds(0)) &&
         std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> let_events_drain(const AgentState& state) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + EXIT_FLUSH_GRACE;
  while (!state.event_hub->drained() && std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// Spawns `task` and returns the signal that cancels it. The signal lives as long as the
// task, which may finish after serve itself has returned.
std::shared_ptr<asio::cancellation_signal> spawn_cancellable(const asio::any_io_executor& executor,
                                                             asio::awaitable<void> task) {
  auto signal = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(executor, std::move(task),
                 asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr error) {
                   if (!error) return;
                   try {
                     std::rethrow_exception(error);
                   } catch (const std::exception& e) {
                     log_line(std::string("task failed: ") + e.what());
                   }
                 }));
  return signal;
}

std::string parent_text(std::optional<std::uint32_t> parent_pid) {
  return parent_pid ? "Some(" + std::to_string(*parent_pid) + ")" : std::string("None");
}

}  // namespace

asio::awaitable<int> serve(AgentOptions options) {
  auto executor = co_await asio::this_coro::executor;
  auto& io = static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));

  auto path = resolve_endpoint(options.instance);
  if (!path) {
    log_line("cannot resolve endpoint: " + path.error());
    co_return 1;
  }
  BindOutcome bound = bind_endpoint(io, *path);
  if (std::holds_alternative<AlreadyRunning>(bound)) {
    log_line("already running on " + *path);
    write_stdout_line(event_line("alreadyRunning", {{"endpoint", *path}}));
    co_return 3;
  }
  if (auto* failed = std::get_if<BindFailed>(&bound)) {
    log_line("cannot listen on " + *path + ": " + failed->error);
    co_return 1;
  }
  auto endpoint = std::make_unique<Endpoint>(std::move(std::get<Endpoint>(bound)));

  std::optional<std::string> data_dir =
      options.data_dir ? options.data_dir : default_data_dir(options.instance);
  auto state = std::make_shared<AgentState>(io, std::move(data_dir));

  log_line(std::string(AGENT_VERSION) + " listening on " + *path + " (parent " +
           parent_text(options.parent_pid) + ")");
  write_stdout_line(event_line("ready", {{"agentVersion", AGENT_VERSION},
                                         {"endpoint", *path},
                                         {"pid", ::getpid()},
                                         {"protocolVersion", PROTOCOL_VERSION}}));

  auto accepting = spawn_cancellable(executor, accept_loop(*endpoint, state));
  auto watching = spawn_cancellable(executor, watch_parent(options.parent_pid, state));

  const ShutdownReason reason = co_await state->shutdown.wait();

  accepting->emit(asio::cancellation_type::terminal);
  watching->emit(asio::cancellation_type::terminal);
  state->downloads->cancel_all();
  const std::string reason_text(shutdown_reason_text(reason));
  state->events.emit("shuttingDown", {{"reason", reason_text}});
  log_line("exiting: " + reason_text);
  endpoint.reset();  // removes the socket file, then closes the listener
  co_await let_downloads_stop(*state);
  co_await let_events_drain(*state);
  co_return 0;
}

}  // namespace qvrn
