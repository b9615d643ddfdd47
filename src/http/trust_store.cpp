#include "http/trust_store.hpp"

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include "http/curl_library.hpp"

namespace qvrn {
namespace {

// A path libcurl reports for `info` of a fresh handle, or "" when it has none.
std::string default_path(const CurlLibrary& curl, CURL* probe, CURLINFO info) {
  char* path = nullptr;
  if (curl.easy_getinfo(probe, info, &path) != CURLE_OK || path == nullptr) return {};
  return path;
}

}  // namespace

std::unique_ptr<SharedTrustStore> SharedTrustStore::of_libcurl_defaults() {
  const auto loaded = curl_library();
  if (!loaded || !(*loaded)->tls_trust_is_shareable()) return nullptr;
  const CurlLibrary& curl = **loaded;
  CURL* probe = curl.easy_init();
  if (probe == nullptr) return nullptr;
  std::string bundle = default_path(curl, probe, CURLINFO_CAINFO);
  std::string folder = default_path(curl, probe, CURLINFO_CAPATH);
  curl.easy_cleanup(probe);
  if (bundle.empty() && folder.empty()) return nullptr;
  return std::unique_ptr<SharedTrustStore>(
      new SharedTrustStore(std::move(bundle), std::move(folder)));
}

SharedTrustStore::SharedTrustStore(std::string bundle_file, std::string certificate_folder)
    : bundle_file_(std::move(bundle_file)), certificate_folder_(std::move(certificate_folder)) {}

SharedTrustStore::~SharedTrustStore() {
  if (store_ != nullptr) (*curl_library())->x509_store_free(store_);
}

bool SharedTrustStore::install(SSL_CTX* context) {
  // Made only once libcurl was loaded (of_libcurl_defaults), so it is there.
  const CurlLibrary& curl = **curl_library();
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  if (store_ == nullptr || now - read_at_ >= TRUST_STORE_LIFETIME) {
    X509_STORE* fresh = curl.x509_store_new();
    if (fresh == nullptr) return false;
    // As libcurl does: a bundle that cannot be read fails the connection, where a folder
    // is only looked into when a certificate is wanted.
    if ((!bundle_file_.empty() && curl.x509_store_load_file(fresh, bundle_file_.c_str()) != 1) ||
        (!certificate_folder_.empty() &&
         curl.x509_store_load_path(fresh, certificate_folder_.c_str()) != 1) ||
        curl.x509_store_set_flags(fresh, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN) !=
            1) {
      curl.x509_store_free(fresh);
      return false;
    }
    if (store_ != nullptr) curl.x509_store_free(store_);  // contexts keep their own references
    store_ = fresh;
    read_at_ = now;
  }
  curl.ssl_ctx_set1_cert_store(context, store_);
  return true;
}

}  // namespace qvrn
