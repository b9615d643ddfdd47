/*
 * Keeps a table of named functions and, when the environment asks for one, registers it as a
 * GoogleTest test and narrows the filter to it. The table must be complete before the lookup, and
 * the lookup must come before the tests run.
 */
#include "support/child_entry.hpp"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>

#include <gtest/gtest.h>

namespace qvrn::test {
namespace {

// Filled before main by QVRN_CHILD_ENTRY, only read afterwards.
std::map<std::string, ChildBody>& entries() {
  // Built on first use, so static initialisers in other translation units find it ready whatever
  // order they run in.
  static std::map<std::string, ChildBody> added;
  return added;
}

class ChildEntryTest : public ::testing::Test {
 public:
  ChildEntryTest(ChildBody body, std::string argument)
      : body_(body), argument_(std::move(argument)) {}
  void TestBody() override { body_(argument_); }

 private:
  ChildBody body_;
  std::string argument_;
};

}  // namespace

bool add_child_entry(const char* name, ChildBody body) {
  if (!entries().emplace(name, body).second) {
    throw std::logic_error(std::string("two child entries are named ") + name);
  }
  return true;
}

bool register_requested_child_entry() {
  const char* name = std::getenv(CHILD_ENTRY_VARIABLE);
  if (name == nullptr) return true;
  const auto entry = entries().find(name);
  if (entry == entries().end()) {
    std::fprintf(stderr, "no child entry is named %s\n", name);
    return false;
  }
  const char* given = std::getenv(CHILD_ARGUMENT_VARIABLE);
  const std::string argument = given == nullptr ? "" : given;
  // Copied into the lambda below, because GoogleTest calls that factory only after this function
  // has returned.
  const ChildBody body = entry->second;
  ::testing::RegisterTest(
      "ChildEntry", name, nullptr, nullptr, __FILE__, __LINE__,
      [body, argument]() -> ChildEntryTest* { return new ChildEntryTest(body, argument); });
  GTEST_FLAG_SET(filter, std::string("ChildEntry.") + name);
  return true;
}

}  // namespace qvrn::test
