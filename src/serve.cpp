#include "serve.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <system_error>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "async/notifier.hpp"
#include "endpoint/endpoint.hpp"
#include "log/log.hpp"
#include "parent/parent_watch.hpp"
#include "platform/process.hpp"
#include "protocol/envelope.hpp"
#include "server/accept_loop.hpp"
#include "server/agent_state.hpp"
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

ShutdownReason reason_for_signal(int number) {
  switch (number) {
    case SIGINT:
      return ShutdownReason::InterruptSignal;
    case SIGHUP:
      return ShutdownReason::HangUpSignal;
    default:
      return ShutdownReason::TerminateSignal;
  }
}

// Catches the stop signals from now on. A signal the process was started with ignored (SIGHUP
// under nohup, SIGINT in a shell's background job) stays ignored. They reach this thread (the
// io thread) whatever mask the process inherited; a call a signal interrupts resumes where
// the system allows it (SA_RESTART).
std::shared_ptr<asio::signal_set> catch_stop_signals(asio::io_context& io) {
  auto signals = std::make_shared<asio::signal_set>(io);
  for (const int number : STOP_SIGNALS) {
    if (signal_ignored(number)) continue;
    asio::error_code error;
    signals->add(number, error);
    if (error) {
      log_line("cannot catch " + std::string(shutdown_reason_text(reason_for_signal(number))) +
               ": " + error.message());
      continue;
    }
    resume_calls_interrupted_by(number);
  }
  take_stop_signals_in_this_thread();
  return signals;
}

// The first stop signal asks serve to stop, with the signal's name as the reason (a stop
// already under way keeps its own). A second one ends the process at once: the signal's
// own default action, as if the agent did not catch it. Runs for the process's life.
asio::awaitable<void> watch_signals(std::shared_ptr<asio::signal_set> signals,
                                    std::weak_ptr<AgentState> weak_state) {
  const int first = co_await signals->async_wait(asio::use_awaitable);
  if (auto state = weak_state.lock()) state->shutdown.fire(reason_for_signal(first));
  const int second = co_await signals->async_wait(asio::use_awaitable);
  log_line("exiting at once: " + std::string(shutdown_reason_text(reason_for_signal(second))) +
           " during the stop");
  asio::error_code ignored;
  signals->clear(ignored);  // back to the default action
  std::raise(second);
  std::_Exit(128 + second);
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

  // Caught from here on; one that comes before serving begins takes effect once it does.
  auto signals = catch_stop_signals(io);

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
  // Never cancelled: a signal during the stop, or after serve has returned, still reaches it.
  asio::co_spawn(executor, watch_signals(signals, state), asio::detached);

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
