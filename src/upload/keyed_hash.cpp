#include "upload/keyed_hash.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <array>
#include <memory>
#include <random>

namespace qvrn {
namespace {

constexpr std::size_t KEY_BYTES = 16;

using Key = std::array<unsigned char, KEY_BYTES>;

// Drawn on first use and never changed afterwards.
const Key& process_key() {
  static const Key key = [] {
    Key k{};
    if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) {
      // The system's generator is the fallback; either way nothing is built in.
      std::random_device device;
      for (auto& byte : k) byte = static_cast<unsigned char>(device());
    }
    return k;
  }();
  return key;
}

std::string openssl_reason(const char* step) {
  const unsigned long code = ERR_get_error();
  char text[256] = {0};
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  return std::string("keyed hash: ") + step + (code != 0 ? std::string(": ") + text : "");
}

}  // namespace

std::expected<std::uint64_t, std::string> keyed_hash(std::uint64_t value) {
  std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "SIPHASH", nullptr),
                                                        &EVP_MAC_free);
  if (!mac) return std::unexpected(openssl_reason("SipHash is unavailable"));
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(mac.get()),
                                                                &EVP_MAC_CTX_free);
  if (!ctx) return std::unexpected(openssl_reason("no context"));
  unsigned int size = 8;
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_SIZE, &size),
                               OSSL_PARAM_construct_end()};
  const Key& key = process_key();
  std::array<unsigned char, 8> input{};
  for (std::size_t i = 0; i < input.size(); ++i)
    input[i] = static_cast<unsigned char>(value >> (8 * i));
  std::array<unsigned char, 8> out{};
  std::size_t out_size = 0;
  if (EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), input.data(), input.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &out_size, out.size()) != 1 || out_size != out.size()) {
    return std::unexpected(openssl_reason("cannot compute"));
  }
  std::uint64_t hash = 0;
  for (std::size_t i = 0; i < out.size(); ++i) hash |= std::uint64_t{out[i]} << (8 * i);
  return hash;
}

}  // namespace qvrn
