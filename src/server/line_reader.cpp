/*
 * Collects socket bytes in one string and cuts lines out of it by moving offsets. next() first
 * takes lines that have already arrived through next_received(), and reads the socket only when no
 * complete one is left. Once end_ is set, both methods stop producing lines.
 */
#include "server/line_reader.hpp"

#include <string_view>
#include <utility>

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "protocol/envelope.hpp"

namespace qvrn {
namespace {

std::string_view without_carriage_return(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

std::optional<std::string> LineReader::next_received() {
  while (!end_) {
    const auto newline = pending_.find('\n', searched_);
    // For "ab\r\ncd" the first pass stops at 3, yields "ab" and sets begin_ to 4; the next finds
    // no newline, so searched_ becomes 6 and front_length() 2.
    searched_ = newline == std::string::npos ? pending_.size() : newline;
    if (newline == std::string::npos || front_length() > MAX_LINE_BYTES) return std::nullopt;
    const std::string_view line =
        without_carriage_return(std::string_view(pending_).substr(begin_, newline - begin_));
    begin_ = searched_ = newline + 1;
    if (!line.empty()) return std::string(line);
  }
  return std::nullopt;
}

asio::awaitable<std::expected<std::string, InputEnd>> LineReader::next() {
  while (true) {
    if (end_) co_return std::unexpected(*end_);
    if (auto line = next_received()) co_return std::move(*line);
    if (front_length() > MAX_LINE_BYTES) {
      end_ = InputEnd{InputEnd::Kind::LineTooLong};
      continue;
    }
    if (closed_) {
      // The input ended without a final "\n": what arrived after the last one is a line.
      const std::string_view last =
          without_carriage_return(std::string_view(pending_).substr(begin_));
      begin_ = pending_.size();
      end_ = InputEnd{InputEnd::Kind::Closed};
      if (!last.empty()) co_return std::string(last);
      continue;
    }
    // Both offsets must shift with the erased bytes. searched_ is never below begin_ here, so the
    // subtraction cannot wrap.
    pending_.erase(0, begin_);
    searched_ -= begin_;
    begin_ = 0;
    auto [ec, n] = co_await socket_.async_read_some(
        asio::buffer(buffer_), asio::experimental::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof || (!ec && n == 0)) {
      closed_ = true;
    } else if (ec) {
      end_ = InputEnd{InputEnd::Kind::ReadFailed, ec};
    } else {
      pending_.append(buffer_.data(), n);
    }
  }
}

}  // namespace qvrn
