/*
 * Computes SipHash through function pointers that are looked up in libcrypto at run time. A call
 * obtains the pointer table, creates a MAC and a context, draws or reuses the process key, and
 * runs init, update and final over the value's bytes. The table and the key are function-local
 * statics, so concurrent first calls wait for one initialisation. The key is drawn through the
 * table, which therefore has to load first.
 */
#include "upload/keyed_hash.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <array>
#include <memory>
#include <random>

#include "platform/shared_library.hpp"

namespace qvrn {
namespace {

// libcrypto is loaded on the first hash, not at start: only uploads need it, and by then
// libcurl has usually loaded it already.
constexpr const char* LIBCRYPTO_SONAME = "libcrypto.so.3";
constexpr std::size_t KEY_BYTES = 16;

using Key = std::array<unsigned char, KEY_BYTES>;

// Taking decltype of the OpenSSL declarations gives each pointer its exact signature without
// creating a link-time reference to the function.
struct Crypto {
  decltype(&::EVP_MAC_fetch) mac_fetch = nullptr;
  decltype(&::EVP_MAC_free) mac_free = nullptr;
  decltype(&::EVP_MAC_CTX_new) mac_ctx_new = nullptr;
  decltype(&::EVP_MAC_CTX_free) mac_ctx_free = nullptr;
  decltype(&::EVP_MAC_init) mac_init = nullptr;
  decltype(&::EVP_MAC_update) mac_update = nullptr;
  decltype(&::EVP_MAC_final) mac_final = nullptr;
  decltype(&::OSSL_PARAM_construct_uint) param_uint = nullptr;
  decltype(&::OSSL_PARAM_construct_end) param_end = nullptr;
  decltype(&::RAND_bytes) rand_bytes = nullptr;
  decltype(&::ERR_get_error) err_get_error = nullptr;
  decltype(&::ERR_error_string_n) err_string = nullptr;
};

std::expected<Crypto, std::string> load_crypto() {
  auto library = SharedLibrary::open(LIBCRYPTO_SONAME);
  if (!library) return std::unexpected(library.error());
  Crypto c;
  library->bind(c.mac_fetch, "EVP_MAC_fetch");
  library->bind(c.mac_free, "EVP_MAC_free");
  library->bind(c.mac_ctx_new, "EVP_MAC_CTX_new");
  library->bind(c.mac_ctx_free, "EVP_MAC_CTX_free");
  library->bind(c.mac_init, "EVP_MAC_init");
  library->bind(c.mac_update, "EVP_MAC_update");
  library->bind(c.mac_final, "EVP_MAC_final");
  library->bind(c.param_uint, "OSSL_PARAM_construct_uint");
  library->bind(c.param_end, "OSSL_PARAM_construct_end");
  library->bind(c.rand_bytes, "RAND_bytes");
  library->bind(c.err_get_error, "ERR_get_error");
  library->bind(c.err_string, "ERR_error_string_n");
  // The hashing code calls these pointers without null checks, so a table with a gap must not be
  // returned.
  if (!library->first_missing().empty()) {
    return std::unexpected(std::string(LIBCRYPTO_SONAME) + " lacks " + library->first_missing());
  }
  return c;
}

// Loaded by the first call, from any thread; the same answer on every call.
std::expected<const Crypto*, std::string> crypto() {
  // A failed load is kept as well: later calls get the same error and do not try the library
  // again.
  static const std::expected<Crypto, std::string> loaded = load_crypto();
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

// Drawn on first use and never changed afterwards.
const Key& process_key(const Crypto& c) {
  // Replacing the key would change the hash of a value already used in this process.
  static const Key key = [&c] {
    Key k{};
    if (c.rand_bytes(k.data(), static_cast<int>(k.size())) != 1) {
      // The system's generator is the fallback; either way nothing is built in.
      std::random_device device;
      // Each call yields an unsigned int, of which the cast keeps the low eight bits.
      for (auto& byte : k) byte = static_cast<unsigned char>(device());
    }
    return k;
  }();
  return key;
}

std::string openssl_reason(const Crypto& c, const char* step) {
  // This takes the oldest entry off the calling thread's error queue; zero means the queue was
  // empty, and then the step alone is reported.
  const unsigned long code = c.err_get_error();
  char text[256] = {0};
  if (code != 0) c.err_string(code, text, sizeof text);
  return std::string("keyed hash: ") + step + (code != 0 ? std::string(": ") + text : "");
}

}  // namespace

std::expected<std::uint64_t, std::string> keyed_hash(std::uint64_t value) {
  auto loaded = crypto();
  if (!loaded) return std::unexpected("keyed hash: " + loaded.error());
  const Crypto& c = **loaded;
  // Declared before the context, so it is destroyed after it.
  std::unique_ptr<EVP_MAC, decltype(c.mac_free)> mac(c.mac_fetch(nullptr, "SIPHASH", nullptr),
                                                     c.mac_free);
  if (!mac) return std::unexpected(openssl_reason(c, "SipHash is unavailable"));
  std::unique_ptr<EVP_MAC_CTX, decltype(c.mac_ctx_free)> ctx(c.mac_ctx_new(mac.get()),
                                                             c.mac_ctx_free);
  if (!ctx) return std::unexpected(openssl_reason(c, "no context"));
  // SipHash in OpenSSL gives 16 bytes unless told otherwise. The parameter stores the address of
  // this variable, which must stay alive until init has read it.
  unsigned int size = 8;
  const OSSL_PARAM params[] = {c.param_uint(OSSL_MAC_PARAM_SIZE, &size), c.param_end()};
  const Key& key = process_key(c);
  std::array<unsigned char, 8> input{};
  // Shifting fixes the byte order whatever the host's is: 0x0102 becomes 02 01 followed by six
  // zeros.
  for (std::size_t i = 0; i < input.size(); ++i)
    input[i] = static_cast<unsigned char>(value >> (8 * i));
  std::array<unsigned char, 8> out{};
  std::size_t out_size = 0;
  if (c.mac_init(ctx.get(), key.data(), key.size(), params) != 1 ||
      c.mac_update(ctx.get(), input.data(), input.size()) != 1 ||
      c.mac_final(ctx.get(), out.data(), &out_size, out.size()) != 1 || out_size != out.size()) {
    return std::unexpected(openssl_reason(c, "cannot compute"));
  }
  std::uint64_t hash = 0;
  // Each byte is widened before the shift; as a promoted int it could not be shifted by 32 or
  // more.
  for (std::size_t i = 0; i < out.size(); ++i) hash |= std::uint64_t{out[i]} << (8 * i);
  return hash;
}

}  // namespace qvrn
