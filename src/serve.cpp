#include "serve.hpp"

#include <unistd.h>

#include <system_error>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "async/notifier.hpp"
#include "endpoint/endpoint.hpp"
#include "log/log.hpp"
#include "parent/parent_watch.hpp"
#include "protocol/envelope.hpp"
#include "server/agent_state.hpp"
#include "server/connection_server.hpp"
#include "version.hpp"

namespace qvrn {
namespace {

// How long the agent lets queued lines (shuttingDown above all, and the reply to a
// shutdown request) reach clients at exit. A client that does not read costs no more.
constexpr std::chrono::milliseconds EXIT_FLUSH_GRACE{200};

asio::awaitable<void> watch_parent(std::optional<std::uint32_t> parent_pid,
                                   std::shared_ptr<AgentState> state) {
  co_await wait_for_parent(parent_pid);
  state->shutdown.fire(ShutdownReason::ParentExited);
}

// How long the agent waits at exit for cancelled download threads to leave. Their partial
// files stay resumable either way: a journal only ever names flushed chunks.
constexpr std::chrono::seconds DOWNLOAD_STOP_GRACE{3};

// Keeps the io thread serving (so last events and replies still go out) until `done`
// holds or `grace` has passed.
template <typename Done>
asio::awaitable<void> serve_until(Done done, std::chrono::milliseconds grace) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

bool is_cancellation(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// A task that serve starts and later cancels. The signal and the end mark live as long as
// the task, which may finish after serve itself has returned.
struct CancellableTask {
  std::shared_ptr<asio::cancellation_signal> signal;
  std::shared_ptr<OneShot> ended;

  void cancel() const { signal->emit(asio::cancellation_type::terminal); }
};

CancellableTask spawn_cancellable(const asio::any_io_executor& executor,
                                  asio::awaitable<void> task) {
  CancellableTask handle{std::make_shared<asio::cancellation_signal>(),
                         std::make_shared<OneShot>(executor)};
  asio::co_spawn(executor, std::move(task),
                 asio::bind_cancellation_slot(
                     handle.signal->slot(),
                     [signal = handle.signal, ended = handle.ended](std::exception_ptr error) {
                       ended->set();
                       // Being cancelled is how these tasks normally end.
                       if (!error || is_cancellation(error)) return;
                       try {
                         std::rethrow_exception(error);
                       } catch (const std::exception& e) {
                         log_line(std::string("task failed: ") + e.what());
                       } catch (...) {
                         log_line("task failed: unknown failure");
                       }
                     }));
  return handle;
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
  auto endpoint = std::make_shared<Endpoint>(std::move(std::get<Endpoint>(bound)));

  std::optional<std::string> data_dir =
      options.data_dir ? options.data_dir : default_data_dir(options.instance);
  auto state = std::make_shared<AgentState>(io, std::move(data_dir));

  log_line(std::string(AGENT_VERSION) + " listening on " + *path + " (parent " +
           parent_text(options.parent_pid) + ")");
  write_stdout_line(event_line("ready", {{"agentVersion", AGENT_VERSION},
                                         {"endpoint", *path},
                                         {"pid", ::getpid()},
                                         {"protocolVersion", PROTOCOL_VERSION}}));

  const CancellableTask accepting = spawn_cancellable(executor, accept_loop(endpoint, state));
  const CancellableTask watching =
      spawn_cancellable(executor, watch_parent(options.parent_pid, state));

  const ShutdownReason reason = co_await state->shutdown.wait();

  accepting.cancel();
  watching.cancel();
  state->downloads->cancel_all();
  const std::string reason_text(shutdown_reason_text(reason));
  state->events.emit("shuttingDown", {{"reason", reason_text}});
  log_line("exiting: " + reason_text);
  // The accept loop holds the endpoint until it has seen the cancellation; the last
  // holder removes the socket file, then closes the listener.
  co_await accepting.ended->wait();
  endpoint.reset();
  co_await serve_until([&] { return state->downloads->wait_for_threads({}); }, DOWNLOAD_STOP_GRACE);
  co_await serve_until([&] { return state->event_hub->all_sent(); }, EXIT_FLUSH_GRACE);
  co_return 0;
}

}  // namespace qvrn
