/*
 * Opens libcurl at run time and fills a table of function pointers for the client to call through.
 * The order is fixed: bind the required functions, give up if one is missing, initialise libcurl,
 * check that it has TLS, then try the optional OpenSSL calls. A failure before that last step
 * becomes an error text, while a missing OpenSSL call only leaves its group null. The outcome is
 * kept in one static that callers share.
 */
#include "http/curl_library.hpp"

#include <string_view>

#include "platform/shared_library.hpp"

namespace qvrn {
namespace {

std::expected<CurlLibrary, std::string> load_curl() {
  auto library = SharedLibrary::open(LIBCURL_SONAME);
  if (!library) return std::unexpected(library.error());
  CurlLibrary lib;
  library->bind(lib.global_init, "curl_global_init");
  library->bind(lib.version_info, "curl_version_info");
  library->bind(lib.easy_init, "curl_easy_init");
  library->bind(lib.easy_cleanup, "curl_easy_cleanup");
  library->bind(lib.easy_reset, "curl_easy_reset");
  library->bind(lib.easy_setopt, "curl_easy_setopt");
  library->bind(lib.easy_getinfo, "curl_easy_getinfo");
  library->bind(lib.easy_strerror, "curl_easy_strerror");
  library->bind(lib.multi_init, "curl_multi_init");
  library->bind(lib.multi_cleanup, "curl_multi_cleanup");
  library->bind(lib.multi_setopt, "curl_multi_setopt");
  library->bind(lib.multi_add_handle, "curl_multi_add_handle");
  library->bind(lib.multi_remove_handle, "curl_multi_remove_handle");
  library->bind(lib.multi_socket_action, "curl_multi_socket_action");
  library->bind(lib.multi_info_read, "curl_multi_info_read");
  library->bind(lib.share_init, "curl_share_init");
  library->bind(lib.share_cleanup, "curl_share_cleanup");
  library->bind(lib.share_setopt, "curl_share_setopt");
  library->bind(lib.slist_append, "curl_slist_append");
  library->bind(lib.slist_free_all, "curl_slist_free_all");
  library->bind(lib.url, "curl_url");
  library->bind(lib.url_cleanup, "curl_url_cleanup");
  library->bind(lib.url_set, "curl_url_set");
  library->bind(lib.url_get, "curl_url_get");
  library->bind(lib.free, "curl_free");
  // Must come before the first call through the table. The OpenSSL names are bound later, so one
  // of those missing is not an error here.
  if (!library->first_missing().empty()) {
    return std::unexpected(std::string(LIBCURL_SONAME) + " lacks " + library->first_missing());
  }

  const CURLcode global = lib.global_init(CURL_GLOBAL_ALL);
  if (global != CURLE_OK) return std::unexpected(std::string(lib.easy_strerror(global)));
  const curl_version_info_data* info = lib.version_info(CURLVERSION_NOW);
  if (info == nullptr || (info->features & CURL_VERSION_SSL) == 0) {
    return std::unexpected(std::string("this libcurl has no TLS support"));
  }
  // The TLS objects libcurl hands out are OpenSSL's only when it says so; the calls are
  // taken from the OpenSSL it loaded, each group all or none.
  if (info->ssl_version != nullptr && std::string_view(info->ssl_version).starts_with("OpenSSL/")) {
    // Binds into a copy, since the chain stops at the first failure with earlier pointers already
    // set. If SSL_has_pending is missing, the two before it stay in the discarded copy and
    // tls_is_openssl() is false on lib.
    CurlLibrary with_tls = lib;
    if (library->bind(with_tls.ssl_ctx_ctrl, "SSL_CTX_ctrl") &&
        library->bind(with_tls.ssl_ctx_set_default_read_buffer_len,
                      "SSL_CTX_set_default_read_buffer_len") &&
        library->bind(with_tls.ssl_has_pending, "SSL_has_pending") &&
        library->bind(with_tls.ssl_ctx_clear_options, "SSL_CTX_clear_options")) {
      lib = with_tls;
      // Starts from a table that already holds the first four, so a failure here costs only the
      // trust store calls: tls_is_openssl() stays true.
      CurlLibrary with_trust = lib;
      if (library->bind(with_trust.x509_store_new, "X509_STORE_new") &&
          library->bind(with_trust.x509_store_free, "X509_STORE_free") &&
          library->bind(with_trust.x509_store_load_file, "X509_STORE_load_file") &&
          library->bind(with_trust.x509_store_load_path, "X509_STORE_load_path") &&
          library->bind(with_trust.x509_store_set_flags, "X509_STORE_set_flags") &&
          library->bind(with_trust.ssl_ctx_set1_cert_store, "SSL_CTX_set1_cert_store")) {
        lib = with_trust;
      }
    }
  }
  return lib;
}

}  // namespace

std::expected<const CurlLibrary*, std::string> curl_library() {
  // The language runs this initialiser once while other threads wait for it, so curl_global_init
  // is not repeated. An error is kept too: later calls do not try the load again.
  static const std::expected<CurlLibrary, std::string> loaded = load_curl();
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

}  // namespace qvrn
