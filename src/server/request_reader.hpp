// A connection's requests: its lines (server/line_reader.hpp), each parsed once.
//
// Lives on the io thread; not thread-safe.
#pragma once

#include <expected>
#include <optional>

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include "protocol/envelope.hpp"
#include "server/line_reader.hpp"
#include "server/method_table.hpp"

namespace qvrn {

// A request line as parsed: the request, or the refusal its error response carries.
using ParsedLine = std::expected<IncomingRequest, RequestError>;

class RequestReader {
 public:
  // Reads from `socket`, which must outlive the reader.
  explicit RequestReader(asio::local::stream_protocol::socket& socket) : lines_(socket) {}

  // The next line, parsed, reading until it has arrived in full; or why none follows.
  asio::awaitable<std::expected<ParsedLine, InputEnd>> next();

  // The next request if its line has already arrived in full and it is a startUpload;
  // otherwise nullopt, and whatever comes next is still what next() gives.
  std::optional<StartUploadRequest> next_received_start_upload();

 private:
  LineReader lines_;
  // A line that next_received_start_upload parsed and did not take.
  std::optional<ParsedLine> ahead_;
};

}  // namespace qvrn
