// Loading a library while the agent runs: its functions, a name it lacks, a library that
// is not there.
#include <gtest/gtest.h>

#include "http/curl_library.hpp"
#include "platform/shared_library.hpp"

namespace qvrn {
namespace {

TEST(SharedLibrary, BindsWhatIsThereAndNamesTheFirstMissingFunction) {
  auto libc = SharedLibrary::open("libc.so.6");
  ASSERT_TRUE(libc.has_value()) << libc.error();
  std::size_t (*length)(const char*) = nullptr;
  ASSERT_TRUE(libc->bind(length, "strlen"));
  EXPECT_EQ(length("four"), 4u);
  EXPECT_EQ(libc->first_missing(), "");

  int (*none)() = nullptr;
  EXPECT_FALSE(libc->bind(none, "qvrn_no_such_function"));
  EXPECT_FALSE(libc->bind(none, "qvrn_nor_this_one"));
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(libc->first_missing(), "qvrn_no_such_function");

  auto absent = SharedLibrary::open("libqvrn-absent.so.9");
  ASSERT_FALSE(absent.has_value());
  EXPECT_TRUE(absent.error().starts_with("cannot load libqvrn-absent.so.9: ")) << absent.error();
}

TEST(CurlLibrary, LoadsOnceWithTlsAndOpenSslsReadAheadCalls) {
  auto first = curl_library();
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(*curl_library(), *first);  // one library, loaded once
  const CurlLibrary& lib = **first;
  const curl_version_info_data* info = lib.version_info(CURLVERSION_NOW);
  ASSERT_NE(info, nullptr);
  EXPECT_NE(info->features & CURL_VERSION_SSL, 0);
  // Debian's libcurl4 speaks TLS through OpenSSL: the read-ahead calls are all there.
  EXPECT_TRUE(std::string_view(info->ssl_version).starts_with("OpenSSL/"));
  EXPECT_TRUE(lib.tls_is_openssl());
  EXPECT_NE(lib.ssl_ctx_ctrl, nullptr);
  EXPECT_NE(lib.ssl_ctx_set_default_read_buffer_len, nullptr);
}

}  // namespace
}  // namespace qvrn
