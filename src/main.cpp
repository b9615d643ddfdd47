// qvrn-agent: the per-user transfer agent's process entry.
#include <csignal>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string_view>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "args.hpp"
#include "log/log.hpp"
#include "open_file_limit.hpp"
#include "platform/process.hpp"
#include "serve.hpp"

int main(int argc, char** argv) {
  using namespace qvrn;
  // A reader that hangs up (a client, or whoever reads standard output) must cost a write
  // error, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  limit_heap_arenas(HEAP_ARENAS);

  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto options = parse_args(args);
  if (!options) {
    log_line(options.error());
    log_raw_line(USAGE_LINE);
    return 2;
  }
  if (options->show_help) {
    write_stdout_line(help_text());
    return 0;
  }
  if (options->show_version) {
    write_stdout_line(version_line());
    return 0;
  }
  // The session's tokens will live in this process's memory: no core file may hold them.
  if (auto undumpable = make_process_undumpable(); !undumpable) {
    log_line("core dumps stay possible: " + undumpable.error());
  }
  for (const std::string& line : raise_open_file_limit(system_file_limit_ops())) log_line(line);

  std::optional<asio::io_context> io;
  try {
    io.emplace(1);
  } catch (const std::exception& e) {
    log_line(std::string("runtime start failed: ") + e.what());
    return 1;
  }

  int code = 1;
  asio::co_spawn(*io, serve(*std::move(options)), [&](std::exception_ptr error, int result) {
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        log_line(std::string("agent failed: ") + e.what());
      }
      code = 1;
    } else {
      code = result;
    }
    io->stop();
  });
  io->run();
  // Tasks still on the runtime and threads still blocked (the parent watch, transfers)
  // are dropped, not joined: their journals hold what was confirmed.
  std::_Exit(code);
}
