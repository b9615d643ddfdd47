// A file the fake cloud serves under {origin}/files/: where its bytes are, and the ETag
// its answers carry. Shared by the routes that serve files and the one that completes uploads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/cloud/fake_cloud.hpp"

namespace qvrn::test {

struct FakeCloud::FileEntry {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::string tag;  // stable part of the ETag
  bool weak = false;
  std::uint64_t served = 0;
  std::vector<std::uint64_t> change_points;  // served counts after which the ETag changes

  std::string etag() const {
    std::uint64_t version = 1;
    for (auto point : change_points) version += served >= point ? 1 : 0;
    return std::string(weak ? "W/" : "") + "\"" + tag + "-v" + std::to_string(version) + "\"";
  }
};
}  // namespace qvrn::test
