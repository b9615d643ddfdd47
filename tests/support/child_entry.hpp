// Bodies of checks that run only in a child process a test starts for them (see
// run_trusting_child in support/cloud/fake_cloud.hpp), never as tests of their own: a run
// of the test program lists none of them.
//
// A body is added before main with QVRN_CHILD_ENTRY(Name) { ... }, where it may use every
// GoogleTest assertion and reads the string its parent gave it as `argument`. The test
// program's main calls register_requested_child_entry() between InitGoogleTest and
// RUN_ALL_TESTS.
#pragma once

#include <string>

namespace qvrn::test {

// The environment of a child started for an entry: its name, and the string handed to it.
inline constexpr const char* CHILD_ENTRY_VARIABLE = "QVRN_CHILD_ENTRY";
inline constexpr const char* CHILD_ARGUMENT_VARIABLE = "QVRN_CHILD_ARGUMENT";

using ChildBody = void (*)(const std::string& argument);

// Adds `body` under `name` (unique); called by QVRN_CHILD_ENTRY before main. Returns true.
bool add_child_entry(const char* name, ChildBody body);

// In a child started for an entry, registers that one body as the test "ChildEntry.<name>"
// and selects it alone; in any other run, registers nothing. Returns false, with a message
// on stderr, when the environment names an entry that was never added.
bool register_requested_child_entry();

}  // namespace qvrn::test

#define QVRN_CHILD_ENTRY(name)                                        \
  void qvrn_child_entry_##name(const std::string& argument);          \
  [[maybe_unused]] const bool qvrn_child_entry_added_##name =         \
      ::qvrn::test::add_child_entry(#name, &qvrn_child_entry_##name); \
  void qvrn_child_entry_##name([[maybe_unused]] const std::string& argument)
