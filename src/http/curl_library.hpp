// libcurl, loaded on the first HTTP exchange rather than when the agent starts: libcurl
// brings some thirty libraries (TLS, Kerberos, LDAP, SSH, IDN, …) whose loading is most of
// an agent's start-up and whose pages are most of an idle agent's memory. When libcurl's
// TLS is OpenSSL, the OpenSSL calls the client makes come from the OpenSSL that libcurl
// loaded.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include <curl/curl.h>
#include <openssl/ssl.h>

namespace qvrn {

// Which library is loaded: the name its package installs it under.
inline constexpr const char* LIBCURL_SONAME = "libcurl.so.4";

struct CurlLibrary {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_version_info) version_info = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_reset) easy_reset = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_setopt) multi_setopt = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_socket_action) multi_socket_action = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_share_init) share_init = nullptr;
  decltype(&::curl_share_cleanup) share_cleanup = nullptr;
  decltype(&::curl_share_setopt) share_setopt = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_free) free = nullptr;

  // OpenSSL's, all set when libcurl's TLS is OpenSSL, all null otherwise.
  decltype(&::SSL_CTX_ctrl) ssl_ctx_ctrl = nullptr;
  decltype(&::SSL_CTX_set_default_read_buffer_len) ssl_ctx_set_default_read_buffer_len = nullptr;
  decltype(&::SSL_has_pending) ssl_has_pending = nullptr;
  decltype(&::SSL_CTX_clear_options) ssl_ctx_clear_options = nullptr;

  // Also OpenSSL's, for one trust store shared by a client's connections: all set or all
  // null, and only set when the four above are.
  decltype(&::X509_STORE_new) x509_store_new = nullptr;
  decltype(&::X509_STORE_free) x509_store_free = nullptr;
  decltype(&::X509_STORE_load_file) x509_store_load_file = nullptr;
  decltype(&::X509_STORE_load_path) x509_store_load_path = nullptr;
  decltype(&::X509_STORE_set_flags) x509_store_set_flags = nullptr;
  decltype(&::SSL_CTX_set1_cert_store) ssl_ctx_set1_cert_store = nullptr;

  bool tls_is_openssl() const { return ssl_has_pending != nullptr; }
  bool tls_trust_is_shareable() const { return ssl_ctx_set1_cert_store != nullptr; }
};

// The library, loaded and initialised (curl_global_init) by the first call, from any
// thread. Every call gives the same library or the same error: "cannot load …", a missing
// function, a failed initialisation, or "this libcurl has no TLS support".
std::expected<const CurlLibrary*, std::string> curl_library();

}  // namespace qvrn
