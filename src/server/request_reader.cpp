/*
 * Hands out a connection's parsed lines with one line of lookahead. next_received_start_upload()
 * parks in ahead_ what it parsed but did not take, and next() empties that slot before reading on,
 * so lines keep their order.
 */
#include "server/request_reader.hpp"

#include <string>
#include <utility>
#include <variant>

namespace qvrn {

asio::awaitable<std::expected<ParsedLine, InputEnd>> RequestReader::next() {
  using Next = std::expected<ParsedLine, InputEnd>;
  if (ahead_) co_return Next(std::in_place, *std::exchange(ahead_, std::nullopt));
  auto line = co_await lines_.next();
  if (!line) co_return std::unexpected(line.error());
  co_return Next(std::in_place, parse_request(*line));
}

std::optional<StartUploadRequest> RequestReader::next_received_start_upload() {
  if (!ahead_) {
    auto line = lines_.next_received();
    if (!line) return std::nullopt;
    ahead_ = parse_request(*line);
  }
  // A refused line also stays parked, so next() still delivers its error in turn.
  if (!*ahead_) return std::nullopt;
  auto* start = std::get_if<StartUploadRequest>(&**ahead_);
  if (start == nullptr) return std::nullopt;
  StartUploadRequest taken = std::move(*start);
  ahead_.reset();
  return taken;
}

}  // namespace qvrn
