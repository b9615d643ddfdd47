/*
 * Calls fetch_file() directly, with no agent between, and checks the result on disk and in the
 * cloud's request log. serve() registers the bytes and builds the spec that fetch() takes. The
 * limiter, permits, stop source and progress counter belong to the fixture, so their state carries
 * over between fetches of one test.
 */
#include "support/fetch_fixture.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include <gtest/gtest.h>

#include "support/hashing.hpp"

namespace qvrn::test {
namespace {

namespace fs = std::filesystem;

}  // namespace

FileSpec FetchFixture::serve(const std::string& name, const std::string& bytes,
                             std::optional<std::string> version) {
  return FileSpec{name, cloud.add_file(name, bytes), bytes.size(), {name}, std::move(version)};
}

fs::path FetchFixture::target(const std::string& name) const {
  return dir.path() / name;
}

FetchOutcome FetchFixture::fetch(const FileSpec& spec, unsigned connections, bool overwrite) {
  // The last path segment names the target, as target() does for the checks. Once `stop` has been
  // requested, later fetches receive a token that is already stopped.
  return fetch_file(spec, target(spec.segments.back()),
                    FetchContext{*client, limiter, *network, permits, stop.get_token(), progress,
                                 connections, overwrite});
}

std::vector<std::string> FetchFixture::ranges_asked(const std::string& name) const {
  std::vector<std::string> ranges;
  for (const auto& r : cloud.requests("get")) {
    if (r.file == name) ranges.push_back(r.range);
  }
  return ranges;
}

void FetchFixture::expect_target(const std::string& name, const std::string& bytes) const {
  EXPECT_EQ(test::sha256_file(target(name)), test::sha256_hex(bytes));
  EXPECT_FALSE(fs::exists(partial_path(target(name))));
  EXPECT_FALSE(fs::exists(journal_path(target(name))));
}

FetchOutcome failed(std::string kind, std::string message) {
  return {FetchOutcome::Kind::Failed, 0, std::move(kind), std::move(message)};
}

void expect_every_byte_asked_once(const std::vector<std::string>& ranges, std::uint64_t size) {
  std::vector<std::pair<unsigned long long, unsigned long long>> asked;
  for (const std::string& r : ranges) {
    unsigned long long first = 0;
    unsigned long long last = 0;
    // Both ends must be present: an open range such as "bytes=5-" converts one number and fails
    // here.
    ASSERT_EQ(std::sscanf(r.c_str(), "bytes=%llu-%llu", &first, &last), 2) << r;
    ASSERT_LE(first, last) << r;
    asked.emplace_back(first, last);
  }
  // Ranges may arrive in any order. Sorted, 5-9 and 0-4 of a 10-byte file move `next` from 0 to 5
  // to 10, which equals the size; a repeated 0-4 would start at 0 where 5 is expected.
  std::sort(asked.begin(), asked.end());
  unsigned long long next = 0;
  for (const auto& [first, last] : asked) {
    EXPECT_EQ(first, next) << "a gap or a byte asked twice before " << first;
    next = last + 1;
  }
  EXPECT_EQ(next, size);
}

}  // namespace qvrn::test
