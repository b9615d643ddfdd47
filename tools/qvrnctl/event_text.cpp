/*
 * Turns the agent's JSON events into single lines for people, and offers two lenient field readers
 * that other commands use on replies too. describe() picks a sentence by the event's name and
 * fills it through field_text and field_count, so a missing field gives empty text or 0 instead of
 * an exception. Events it does not know are still shown, as their name and raw JSON.
 */
#include "event_text.hpp"

#include <fmt/format.h>

#include "units.hpp"

namespace qvrnctl {

std::string field_text(const nlohmann::json& data, const char* key) {
  // find() on a value that is not an object returns end(), so null or an array is handled like a
  // missing key. Numbers and booleans come back as their JSON text, 42 as "42".
  const auto it = data.find(key);
  if (it == data.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

std::uint64_t field_count(const nlohmann::json& data, const char* key) {
  const auto it = data.find(key);
  // Negative numbers, fractions and text count as 0. The parser stores whole numbers from 0 up as
  // unsigned, so ordinary counts pass.
  return it != data.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

namespace {

using json = nlohmann::json;

std::string percent(std::uint64_t done, std::uint64_t total) {
  // Cut to a whole number and capped: 5 of 8 gives 62%, 12 of 10 gives 100%, and a total of 0
  // gives 0%.
  return fmt::format("{}%", total == 0 ? 0 : std::min<std::uint64_t>(100, done * 100 / total));
}

// Brings its own leading ": " and is empty without an error object, so callers can append it
// unconditionally.
std::string error_of(const json& data) {
  const auto it = data.find("error");
  if (it == data.end() || !it->is_object()) return "";
  return fmt::format(": {}: {}", field_text(*it, "code"), field_text(*it, "message"));
}

// With a label "a.mov" for id "a1" this gives "a1 (a.mov)"; an id without a label stands alone.
std::string named(const std::string& id, const std::map<std::string, std::string>& labels) {
  const auto it = labels.find(id);
  return it == labels.end() ? id : fmt::format("{} ({})", id, it->second);
}

}  // namespace

std::string describe(const Event& event, const std::map<std::string, std::string>& labels) {
  const json& d = event.data;
  const std::string& name = event.name;
  // Must come before the check for non-objects below, because here such data has a meaning of its
  // own: the session is gone.
  if (name == "sessionChanged") {
    if (!d.is_object()) return "session: cleared";
    return fmt::format("session: set for {}", field_text(d, "apiOrigin"));
  }
  // From here on `d` is an object, which d.value() needs, as it throws on other types.
  if (!d.is_object()) return fmt::format("{}: {}", name, d.dump());
  if (name == "uploadState") {
    std::string line = fmt::format("upload {}: {}", named(field_text(d, "uploadId"), labels),
                                   field_text(d, "state"));
    if (const auto file = d.find("file"); file != d.end() && file->is_object()) {
      line += fmt::format(" as {} {}", field_text(*file, "name"), field_text(*file, "id"));
    }
    // An "error" key holding null is passed over, so a healthy upload gets no error text.
    if (const auto error = d.find("error"); error != d.end() && error->is_object()) {
      line += error_of(d);
      if (error->value("resumable", false)) line += " (resumable)";
    }
    return line;
  }
  if (name == "uploadProgress") {
    return fmt::format(
        "upload {}: {} ({} of {}, {}/{} parts)", named(field_text(d, "uploadId"), labels),
        percent(field_count(d, "bytesDone"), field_count(d, "bytesTotal")),
        format_bytes(field_count(d, "bytesDone")), format_bytes(field_count(d, "bytesTotal")),
        field_count(d, "partsDone"), field_count(d, "partsTotal"));
  }
  if (name == "downloadState") {
    return fmt::format("download {}: {}", field_text(d, "jobId"), field_text(d, "state"));
  }
  if (name == "downloadProgress") {
    return fmt::format("download {}: {} ({} of {}, {}/{} files)", field_text(d, "jobId"),
                       percent(field_count(d, "bytesDone"), field_count(d, "bytesTotal")),
                       format_bytes(field_count(d, "bytesDone")),
                       format_bytes(field_count(d, "bytesTotal")), field_count(d, "filesFinished"),
                       field_count(d, "filesTotal"));
  }
  if (name == "downloadFile") {
    std::string line = fmt::format("download {}: {} {}", field_text(d, "jobId"),
                                   field_text(d, "path"), field_text(d, "state"));
    // Missing and 0 look alike here, so a file fetched from its start gets no resume note.
    if (field_count(d, "resumedBytes") > 0) {
      line += fmt::format(" (resumed after {})", format_bytes(field_count(d, "resumedBytes")));
    }
    return line + error_of(d);
  }
  if (name == "downloadJob") {
    return fmt::format("download {}: {} ({} done, {} skipped, {} failed, {} cancelled of {})",
                       field_text(d, "jobId"), field_text(d, "state"), field_count(d, "filesDone"),
                       field_count(d, "filesSkipped"), field_count(d, "filesFailed"),
                       field_count(d, "filesCancelled"), field_count(d, "filesTotal"));
  }
  if (name == "networkState") {
    // Without an "online" field the network is taken to be up.
    return d.value("online", true) ? "network: online again, transfers continue"
                                   : "network: offline, transfers wait for it";
  }
  if (name == "shuttingDown")
    return fmt::format("agent: shutting down ({})", field_text(d, "reason"));
  return fmt::format("{}: {}", name, d.dump());
}

}  // namespace qvrnctl
