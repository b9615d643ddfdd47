/*
 * Writes a JSON record for each line received from the agent, and does nothing when no file is
 * open. Sent bytes are joined into request lines that map ids to methods, and a later response
 * looks up its method there, so a request has to be recorded before its answer. The state has no
 * lock: use one transcript from one thread at a time.
 */
#include "support/protocol_transcript.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qvrn::test {
namespace {

constexpr std::size_t LONGEST_PARSED_LINE = 1 << 20;

std::string current_test_name() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // Outside a running test, gtest has no current test, so the program's name stands in.
  if (info == nullptr) return program_invocation_short_name;
  return std::string(info->test_suite_name()) + "." + info->name();
}

}  // namespace

ProtocolTranscript::ProtocolTranscript() {
  const char* folder = std::getenv("QVRN_PROTOCOL_TRANSCRIPTS");
  if (folder == nullptr || *folder == '\0') return;
  const std::string path = std::string(folder) + "/" + std::to_string(::getpid()) + ".jsonl";
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ < 0)
    ADD_FAILURE() << "cannot open the protocol transcript " << path << ": " << std::strerror(errno);
}

ProtocolTranscript::~ProtocolTranscript() {
  if (fd_ >= 0) ::close(fd_);
}

void ProtocolTranscript::sent(std::string_view bytes) {
  if (fd_ < 0) return;
  while (!bytes.empty()) {
    const auto end = bytes.find('\n');
    // Without a line feed `end` is npos, and the piece is all that remains.
    const std::string_view piece = bytes.substr(0, end);
    // The limit covers the whole line gathered over several calls. Once it is passed, the text is
    // freed for reuse and the rest of the line ignored, so a flood does not pile up in memory.
    if (!skipping_ && pending_.size() + piece.size() <= LONGEST_PARSED_LINE) {
      pending_.append(piece);
    } else {
      skipping_ = true;
      pending_.clear();
    }
    if (end == std::string_view::npos) return;
    bytes.remove_prefix(end + 1);
    if (!skipping_) {
      // With exceptions off, malformed text yields a discarded value that fails is_object(), so a
      // test can send broken requests.
      const auto request = nlohmann::json::parse(pending_, nullptr, false);
      if (request.is_object() && request.contains("id") && request.contains("method") &&
          request["method"].is_string()) {
        // The dumped text keeps number and string ids apart: 7 and "7" get different keys. A
        // reused id takes the newest method.
        methods_[request["id"].dump()] = request["method"].get<std::string>();
      }
    }
    pending_.clear();
    skipping_ = false;
  }
}

void ProtocolTranscript::received(const std::string& line) {
  if (fd_ < 0) return;
  const auto message = nlohmann::json::parse(line, nullptr, false);
  if (message.is_discarded()) {
    write("unparsed", line, nullptr);
    return;
  }
  if (message.is_object() && message.contains("event")) {
    write("event", line, nullptr);
    return;
  }
  const std::string* method = nullptr;
  if (message.is_object() && message.contains("id")) {
    const auto found = methods_.find(message["id"].dump());
    // For an id that was never recorded the pointer stays null, and the record has no "method".
    if (found != methods_.end()) method = &found->second;
  }
  write("response", line, method);
}

void ProtocolTranscript::stdout_line(const std::string& line) {
  if (fd_ < 0 || line.empty() || line.front() != '{') return;
  write("event", line, nullptr);
}

void ProtocolTranscript::write(std::string_view kind, const std::string& line,
                               const std::string* method) {
  nlohmann::json record{{"test", current_test_name()}, {"kind", kind}};
  if (method != nullptr) record["method"] = *method;
  // Kept as text for the checker to parse. A line that is not JSON (kind "unparsed") may
  // not be UTF-8 either, so its bad bytes become U+FFFD here; the kind still fails it.
  record["line"] = line;
  const std::string text =
      record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd_, text.data() + written, text.size() - written);
    // An interrupted write took nothing, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ADD_FAILURE() << "cannot write the protocol transcript: " << std::strerror(errno);
      return;
    }
    written += static_cast<std::size_t>(n);
  }
}

}  // namespace qvrn::test
