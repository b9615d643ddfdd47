#include "args.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qvrn {
namespace {

std::expected<AgentOptions, std::string> parse(std::vector<std::string_view> args) {
  return parse_args(args);
}

TEST(ParseArgs, RejectsEachBadCommandLineWithItsMessage) {
  const std::string long_instance(33, 'a');
  const struct {
    std::vector<std::string_view> args;
    std::string message;
  } cases[] = {
      {{"--parent-pid"}, "--parent-pid needs a value"},
      {{"--parent-pid", "0"}, "--parent-pid must be a positive integer"},
      {{"--parent-pid", "-5"}, "--parent-pid must be a positive integer"},
      {{"--parent-pid", "12x"}, "--parent-pid must be a positive integer"},
      {{"--parent-pid", "4294967296"}, "--parent-pid must be a positive integer"},
      {{"--parent-pid", ""}, "--parent-pid must be a positive integer"},
      {{"--parent-pid", "+"}, "--parent-pid must be a positive integer"},
      {{"--instance"}, "--instance needs a value"},
      {{"--instance", "Work"}, "--instance must match [a-z0-9-]{1,32}"},
      {{"--instance", ""}, "--instance must match [a-z0-9-]{1,32}"},
      {{"--instance", long_instance}, "--instance must match [a-z0-9-]{1,32}"},
      {{"--instance", "a_b"}, "--instance must match [a-z0-9-]{1,32}"},
      {{"--data-dir"}, "--data-dir needs a value"},
      {{"--data-dir", ""}, "--data-dir must be an absolute path"},
      {{"--data-dir", "rel/path"}, "--data-dir must be an absolute path"},
      {{"--version", "--bogus"}, "unknown argument --bogus"},
      {{"--help", "--bogus"}, "unknown argument --bogus"},
      {{"--help=1"}, "unknown argument --help=1"},
      {{"-h"}, "unknown argument -h"},
      {{"--parent-pid=4"}, "unknown argument --parent-pid=4"},
      {{"-v"}, "unknown argument -v"},
      {{"\xff"}, "argument 1 is not valid UTF-8"},
      {{"--data-dir", "/a\xc3"}, "argument 2 is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.args);
    ASSERT_FALSE(parsed.has_value()) << c.message;
    EXPECT_EQ(parsed.error(), c.message);
  }
}

TEST(ParseArgs, AcceptsValidCommandLines) {
  auto parsed = parse({"--parent-pid", "+42", "--instance", "a", "--instance", "work-2",
                       "--data-dir", "/x/../y", "--version"});
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(parsed->parent_pid, 42u);
  EXPECT_EQ(parsed->instance, "work-2");
  EXPECT_EQ(parsed->data_dir, "/x/../y");
  EXPECT_TRUE(parsed->show_version);
  EXPECT_FALSE(parsed->show_help);

  const struct {
    std::vector<std::string_view> args;
    bool version;
  } helps[] = {{{"--help"}, false},
               {{"--instance", "a", "--help"}, false},
               {{"--help", "--version"}, true},
               {{"--version", "--help", "--data-dir", "/d"}, true}};
  for (const auto& h : helps) {
    auto help = parse(h.args);
    ASSERT_TRUE(help.has_value()) << help.error();
    EXPECT_TRUE(help->show_help);
    EXPECT_EQ(help->show_version, h.version);
  }

  auto max_pid = parse({"--parent-pid", "4294967295"});
  ASSERT_TRUE(max_pid.has_value());
  EXPECT_EQ(max_pid->parent_pid, 4294967295u);

  auto none = parse({});
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->parent_pid || none->instance || none->data_dir || none->show_version ||
               none->show_help);
}

TEST(ParseArgs, HelpBeginsWithTheUsageAndGivesEveryOptionALine) {
  const std::string help(help_text());
  EXPECT_TRUE(
      help.starts_with("usage: qvrn-agent [--parent-pid <pid>] [--instance <name>] "
                       "[--data-dir <path>] | --version | --help\n"))
      << help;
  EXPECT_TRUE(help.ends_with("\n"));
  for (const char* option :
       {"\n  --parent-pid <pid>  ", "\n  --instance <name>   ", "\n  --data-dir <path>   ",
        "\n  --version           ", "\n  --help              "}) {
    EXPECT_NE(help.find(option), std::string::npos) << option;
  }
}

TEST(ParseArgs, VersionLine) {
  EXPECT_EQ(version_line(), "qvrn-agent 0.1.0 (protocol 1)\n");
}

}  // namespace
}  // namespace qvrn
