// Cuts what a client sends into request lines.
//
// A line ends at "\n"; one "\r" right before it is dropped too, so "\r\n" ends a line as
// well. Blank lines are skipped. When the input ends, bytes after the last "\n" are one
// last line. A line may hold at most MAX_LINE_BYTES before its "\n" (a "\r" counts): as
// soon as more than that has arrived without one, the reader refuses the line and reads
// nothing more, so a line costs at most about MAX_LINE_BYTES + READ_BUFFER_BYTES of memory.
//
// Lives on the io thread; one reader per socket, not thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

namespace qvrn {

inline constexpr std::size_t READ_BUFFER_BYTES = 8192;

// Why no further line comes.
struct InputEnd {
  enum class Kind {
    Closed,       // the input ended (after its last line, if any)
    LineTooLong,  // the next line exceeds MAX_LINE_BYTES
    ReadFailed,   // the socket reported `error`
  };
  Kind kind = Kind::Closed;
  std::error_code error;
};

class LineReader {
 public:
  // Reads from `socket`, which must outlive the reader.
  explicit LineReader(asio::local::stream_protocol::socket& socket) : socket_(socket) {}

  // The next line (without its line end), reading from the socket until it has arrived in
  // full; or why none follows. Once it has reported an end, it reports that end again
  // without reading.
  asio::awaitable<std::expected<std::string, InputEnd>> next();

  // The next line if it has already arrived in full (its "\n" included), without reading;
  // nullopt otherwise, also when the line that follows is too long.
  std::optional<std::string> next_received();

 private:
  // Length of the line at the front of what has arrived, as far as next_received looked:
  // up to its "\n", or all of it.
  std::size_t front_length() const { return searched_ - begin_; }

  asio::local::stream_protocol::socket& socket_;
  std::array<char, READ_BUFFER_BYTES> buffer_;
  std::string pending_;    // arrived, not yet taken; pending_[begin_] starts the next line
  std::size_t begin_ = 0;  // taken lines stay in front until the next read compacts them
  // No "\n" in pending_[begin_, searched_): a line that arrives a byte at a time is looked
  // through once, not once a read.
  std::size_t searched_ = 0;
  std::optional<InputEnd> end_;
  bool closed_ = false;  // the input has ended; what is pending is the last line
};

}  // namespace qvrn
