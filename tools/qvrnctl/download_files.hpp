// The files of a download request: from URLs (each asked for its size) or from a manifest.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qvrnctl {

// One entry of downloadStart's `files`: {"id","url","size","relativePath"[,"contentVersion"]}.
using FileEntry = nlohmann::json;

// Asks each URL for its size (a GET of its first byte, redirects followed) and names the
// file after the URL's last path segment. The error names the URL that failed.
std::expected<std::vector<FileEntry>, std::string> files_from_urls(
    const std::vector<std::string>& urls);

// Reads a manifest: a JSON array (or {"files": array}) of objects with "url", "size" and
// "relativePath", and optionally "id" and "contentVersion". Entries without an id get
// "f1", "f2", … by position. Everything else is the agent's to check.
std::expected<std::vector<FileEntry>, std::string> files_from_manifest(const std::string& path);

}  // namespace qvrnctl
