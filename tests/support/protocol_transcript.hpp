// A record of every line the agent sends a test, for the schema check that runs after the
// suites (docs/check_protocol_schema.py --transcripts).
//
// Recording is on only when the environment variable QVRN_PROTOCOL_TRANSCRIPTS names a
// folder (ctest sets it for the end-to-end suites). Each transcript appends to the file
// {folder}/{pid}.jsonl, one JSON object a line:
//
//   {"test":"Suite.Name","kind":"response","method":"hello","line":"{…}"}
//   {"test":"Suite.Name","kind":"event","line":"{…}"}
//
// "line" is the agent's line as it arrived; "method" names the request a response answers,
// when the client sent one with that id. A line that is not JSON has the kind "unparsed". Each
// record goes out in one write() to a file opened for appending, so the transcripts of one process
// never tear each other.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace qvrn::test {

class ProtocolTranscript {
 public:
  ProtocolTranscript();
  ~ProtocolTranscript();
  ProtocolTranscript(const ProtocolTranscript&) = delete;
  ProtocolTranscript& operator=(const ProtocolTranscript&) = delete;

  // Bytes the client sent: complete request lines teach the transcript which method each
  // id names. Lines longer than a mebibyte are not parsed (floods, oversized on purpose).
  void sent(std::string_view bytes);
  // One line the agent sent on the socket: a response or an event.
  void received(const std::string& line);
  // One line of the agent's standard output (events only; other text is not protocol).
  void stdout_line(const std::string& line);

 private:
  void write(std::string_view kind, const std::string& line, const std::string* method);

  int fd_ = -1;
  std::string pending_;                         // the sent bytes after the last line feed
  bool skipping_ = false;                       // the pending line grew past the limit
  std::map<std::string, std::string> methods_;  // the id's JSON text -> method
};

}  // namespace qvrn::test
