#include "event_text.hpp"

#include <fmt/format.h>

#include "units.hpp"

namespace qvrnctl {
namespace {

using json = nlohmann::json;

std::string str(const json& data, const char* key) {
  const auto it = data.find(key);
  if (it == data.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

std::uint64_t num(const json& data, const char* key) {
  const auto it = data.find(key);
  return it != data.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

std::string percent(std::uint64_t done, std::uint64_t total) {
  return fmt::format("{}%", total == 0 ? 0 : std::min<std::uint64_t>(100, done * 100 / total));
}

std::string error_of(const json& data) {
  const auto it = data.find("error");
  if (it == data.end() || !it->is_object()) return "";
  return fmt::format(": {}: {}", str(*it, "code"), str(*it, "message"));
}

std::string named(const std::string& id, const std::map<std::string, std::string>& labels) {
  const auto it = labels.find(id);
  return it == labels.end() ? id : fmt::format("{} ({})", id, it->second);
}

}  // namespace

std::string describe(const Event& event, const std::map<std::string, std::string>& labels) {
  const json& d = event.data;
  const std::string& name = event.name;
  if (name == "sessionChanged") {
    if (!d.is_object()) return "session: cleared";
    return fmt::format("session: set for {}", str(d, "apiOrigin"));
  }
  if (!d.is_object()) return fmt::format("{}: {}", name, d.dump());
  if (name == "uploadState") {
    std::string line =
        fmt::format("upload {}: {}", named(str(d, "uploadId"), labels), str(d, "state"));
    if (const auto file = d.find("file"); file != d.end() && file->is_object()) {
      line += fmt::format(" as {} {}", str(*file, "name"), str(*file, "id"));
    }
    if (const auto error = d.find("error"); error != d.end() && error->is_object()) {
      line += error_of(d);
      if (error->value("resumable", false)) line += " (resumable)";
    }
    return line;
  }
  if (name == "uploadProgress") {
    return fmt::format("upload {}: {} ({} of {}, {}/{} parts)", named(str(d, "uploadId"), labels),
                       percent(num(d, "bytesDone"), num(d, "bytesTotal")),
                       format_bytes(num(d, "bytesDone")), format_bytes(num(d, "bytesTotal")),
                       num(d, "partsDone"), num(d, "partsTotal"));
  }
  if (name == "downloadState") {
    return fmt::format("download {}: {}", str(d, "jobId"), str(d, "state"));
  }
  if (name == "downloadProgress") {
    return fmt::format("download {}: {} ({} of {}, {}/{} files)", str(d, "jobId"),
                       percent(num(d, "bytesDone"), num(d, "bytesTotal")),
                       format_bytes(num(d, "bytesDone")), format_bytes(num(d, "bytesTotal")),
                       num(d, "filesFinished"), num(d, "filesTotal"));
  }
  if (name == "downloadFile") {
    std::string line =
        fmt::format("download {}: {} {}", str(d, "jobId"), str(d, "path"), str(d, "state"));
    if (num(d, "resumedBytes") > 0) {
      line += fmt::format(" (resumed after {})", format_bytes(num(d, "resumedBytes")));
    }
    return line + error_of(d);
  }
  if (name == "downloadJob") {
    return fmt::format("download {}: {} ({} done, {} skipped, {} failed, {} cancelled of {})",
                       str(d, "jobId"), str(d, "state"), num(d, "filesDone"),
                       num(d, "filesSkipped"), num(d, "filesFailed"), num(d, "filesCancelled"),
                       num(d, "filesTotal"));
  }
  if (name == "networkState") {
    return d.value("online", true) ? "network: online again, transfers continue"
                                   : "network: offline, transfers wait for it";
  }
  if (name == "shuttingDown") return fmt::format("agent: shutting down ({})", str(d, "reason"));
  return fmt::format("{}: {}", name, d.dump());
}

}  // namespace qvrnctl
