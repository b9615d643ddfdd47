/*
 * Turns bytes into lower-case hex digests through OpenSSL, and makes repeatable test data. Input
 * already in memory is hashed in one call, while a file or a caller's pieces go through a digest
 * context that is initialised, updated and then finalised, in that order. Each path ends in the
 * same hex helper, which takes the length OpenSSL reported and so serves digests of different
 * sizes.
 */
#include "support/hashing.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <fstream>
#include <random>

namespace qvrn::test {
namespace {

std::string hex(const unsigned char* data, unsigned n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    // The high half of the byte goes first, so 0x3f becomes "3f".
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 15]);
  }
  return out;
}

std::string digest(const EVP_MD* md, std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &n, md, nullptr);
  return hex(out, n);
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  return digest(EVP_sha256(), bytes);
}
std::string md5_hex(std::string_view bytes) {
  return digest(EVP_md5(), bytes);
}

std::string sha256_file(const std::filesystem::path& path) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::ifstream in(path, std::ios::binary);
  // On the stack: a test may hash thousands of small files, and under the sanitizers a large
  // heap buffer made and freed for each costs far more than the hashing.
  char buffer[64 * 1024];
  while (in) {
    in.read(buffer, sizeof buffer);
    // A short last read ends the loop but still delivers bytes, so gcount() sets the length: a
    // file of 100000 bytes is hashed as 65536 and then 34464.
    EVP_DigestUpdate(ctx, buffer, static_cast<std::size_t>(in.gcount()));
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_DigestFinal_ex(ctx, out, &n);
  EVP_MD_CTX_free(ctx);
  return hex(out, n);
}

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, &n);
  return hex(out, n);
}

Md5::Md5() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_md5(), nullptr);
}
Md5::~Md5() {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}
void Md5::update(const char* data, std::size_t n) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, n);
}
std::string Md5::hex() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out, &n);
  // Qualified because plain hex would find this method instead of the helper.
  return qvrn::test::hex(out, n);
}

std::string pattern_bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 random(seed);
  std::string out(n, '\0');
  std::size_t i = 0;
  // Whole 8-byte words first, then one draw for each leftover byte: n = 20 takes two words and
  // four single draws.
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t word = random();
    std::memcpy(out.data() + i, &word, 8);
  }
  for (; i < n; ++i) out[i] = static_cast<char>(random());
  return out;
}

}  // namespace qvrn::test
