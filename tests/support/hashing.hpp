// Digests for checking bytes in tests and in the fake cloud.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace qvrn::test {

std::string sha256_hex(std::string_view bytes);
std::string sha256_file(const std::filesystem::path& path);
std::string hmac_sha256_hex(std::string_view key, std::string_view message);

// An MD5 computed piece by piece (the object store's ETag).
class Md5 {
 public:
  Md5();
  ~Md5();
  void update(const char* data, std::size_t n);
  std::string hex();  // finishes the digest

 private:
  void* ctx_;
};

std::string md5_hex(std::string_view bytes);

// `n` bytes of a fixed pseudo-random pattern (the same for the same seed).
std::string pattern_bytes(std::size_t n, unsigned seed = 1);

}  // namespace qvrn::test
