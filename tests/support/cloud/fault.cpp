/*
 * Builds the faults that tests script, names the kinds for the log and lists those that chaos
 * draws by default. The factories rest on two of their own: with_status() for an answer with a
 * body, and of() for a kind with a byte count, on which the stall and redirect factories set
 * further fields. What a factory leaves alone keeps the default declared in Fault.
 */
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/cloud/fake_cloud.hpp"
#include "support/cloud/wire_format.hpp"

namespace qvrn::test {

using json = nlohmann::json;

Fault Fault::with_status(int status, std::string body, std::string content_type) {
  Fault f;
  f.kind = Kind::Status;
  f.status = status;
  f.body = std::move(body);
  f.content_type = std::move(content_type);
  return f;
}

Fault Fault::api_error(int status, const std::string& message) {
  // The inner braces make a key and value pair, so a message of busy gives {"error":"busy"};
  // dump() escapes quotes inside the message.
  return with_status(status, json{{"error", message}}.dump(), "application/json");
}

Fault Fault::store_error(int status, const std::string& code) {
  return with_status(status, xml_error(code, "scripted"), "application/xml");
}

Fault Fault::cut_body(std::uint64_t after_bytes) {
  return of(Kind::CutBody, after_bytes);
}

Fault Fault::stall(std::chrono::milliseconds duration, std::uint64_t after_bytes) {
  Fault f = of(Kind::Stall, after_bytes);
  f.duration = duration;
  return f;
}

Fault Fault::stall_until_hang_up(std::chrono::milliseconds duration, std::uint64_t after_bytes) {
  Fault f = stall(duration, after_bytes);
  f.until_hang_up = true;
  return f;
}

Fault Fault::slow(std::uint64_t bytes_per_second) {
  // For this kind the byte field carries a rate per second, not an amount.
  return of(Kind::Slow, bytes_per_second);
}

Fault Fault::drop() {
  return of(Kind::Drop);
}

Fault Fault::of(Kind kind, std::uint64_t bytes) {
  Fault f;
  f.kind = kind;
  f.bytes = bytes;
  return f;
}

Fault Fault::redirect(int status, std::string location) {
  // The byte count stays 0 and the body carries the target. The location must not be empty, as an
  // empty body is what marks a chain.
  Fault f = of(Kind::Redirect);
  f.status = status;
  f.body = std::move(location);
  return f;
}

Fault Fault::redirect_chain(int status, std::uint64_t hops) {
  // At least one hop, so 0 becomes 1 while 3 stays 3. The body is left empty to mark the chain.
  // The template argument is spelled out because std::max cannot deduce one type from a 64-bit
  // count and an int.
  Fault f = of(Kind::Redirect, std::max<std::uint64_t>(hops, 1));
  f.status = status;
  return f;
}

std::string fault_name(Fault::Kind kind) {
  // Without a default case, compilers can warn when a new kind has no name here; the return after
  // the switch covers values outside the enum.
  switch (kind) {
    case Fault::Kind::Status:
      return "status";
    case Fault::Kind::CutBody:
      return "cutBody";
    case Fault::Kind::Stall:
      return "stall";
    case Fault::Kind::Drop:
      return "drop";
    case Fault::Kind::IgnoreRange:
      return "ignoreRange";
    case Fault::Kind::WrongContentRange:
      return "wrongContentRange";
    case Fault::Kind::Compressed:
      return "compressed";
    case Fault::Kind::ExtraBytes:
      return "extraBytes";
    case Fault::Kind::NoEtag:
      return "noEtag";
    case Fault::Kind::PaddedEtag:
      return "paddedEtag";
    case Fault::Kind::LongEtag:
      return "longEtag";
    case Fault::Kind::Redirect:
      return "redirect";
    case Fault::Kind::NoContentRange:
      return "noContentRange";
    case Fault::Kind::OtherTotal:
      return "otherTotal";
    case Fault::Kind::OtherEtag:
      return "otherEtag";
    case Fault::Kind::WeakEtag:
      return "weakEtag";
    case Fault::Kind::Reset:
      return "reset";
    case Fault::Kind::UnterminatedChunks:
      return "unterminatedChunks";
    case Fault::Kind::LongContentLength:
      return "longContentLength";
    case Fault::Kind::EndlessBody:
      return "endlessBody";
    case Fault::Kind::Slow:
      return "slow";
  }
  return "unknown";
}

std::vector<Fault::Kind> ChaosOptions::chaos_repertoire() {
  using K = Fault::Kind;
  // Besides EndlessBody, the three ETag kinds meant for PUTs are left out, since chaos only
  // touches GETs. A new kind joins the default draw only once it is listed here.
  return {K::Status,
          K::CutBody,
          K::Stall,
          K::Drop,
          K::IgnoreRange,
          K::WrongContentRange,
          K::Compressed,
          K::ExtraBytes,
          K::Redirect,
          K::NoContentRange,
          K::OtherTotal,
          K::OtherEtag,
          K::WeakEtag,
          K::Reset,
          K::UnterminatedChunks,
          K::LongContentLength,
          K::Slow};
}
}  // namespace qvrn::test
