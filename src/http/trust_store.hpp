// The certificates a client's TLS connections are verified against, read once for all of
// them. libcurl, left to itself, reads the system's trust store for each new connection:
// OpenSSL 3 takes about 12 ms of processor to decode the 144 certificates of Debian 12's
// bundle, and connections that decode it at the same time contend inside OpenSSL. One
// store for all of them decodes the bundle once.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include <openssl/ssl.h>

namespace qvrn {

// Read again once this old, as libcurl's own cache would be, so that a long-running agent
// sees certificates the system added or withdrew meanwhile.
inline constexpr std::chrono::hours TRUST_STORE_LIFETIME{24};

class SharedTrustStore {
 public:
  // The store of the bundle file and certificate folder libcurl was built to trust (either
  // may be empty), or nullptr when libcurl's TLS is not OpenSSL or names neither: the
  // connections then read the trust store the way libcurl does.
  static std::unique_ptr<SharedTrustStore> of_libcurl_defaults();
  ~SharedTrustStore();
  SharedTrustStore(const SharedTrustStore&) = delete;
  SharedTrustStore& operator=(const SharedTrustStore&) = delete;

  // Gives `context` the store, with the verification flags libcurl would set on its own
  // (trusted certificates first, an intermediate in the store trusted as an anchor). False
  // when no store can be made; the connection must then be refused, not left unverified.
  // Any thread.
  bool install(SSL_CTX* context);

 private:
  SharedTrustStore(std::string bundle_file, std::string certificate_folder);

  const std::string bundle_file_;
  const std::string certificate_folder_;
  std::mutex mutex_;
  X509_STORE* store_ = nullptr;  // guarded by mutex_, one reference of ours
  std::chrono::steady_clock::time_point read_at_;
};

}  // namespace qvrn
