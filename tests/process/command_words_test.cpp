// Splitting command templates into words by shell quoting rules, and substituting placeholders
// into the finished words.

#include "runtime/process/command_words.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quor::runtime::process {
namespace {

using Words = std::vector<std::string>;

TEST(CommandWords, SplitsLikeAPosixShell) {
  struct Case {
    std::string command;
    Words words;
  };
  const Case cases[] = {
      {"", {}},
      {" \t\n ", {}},
      {"a  b\tc\nd", {"a", "b", "c", "d"}},
      {"'a b' \"c d\"", {"a b", "c d"}},
      {"pre'mid dle'post", {"premid dlepost"}},
      {"'' \"\"", {"", ""}},
      // Single quotes keep backslashes, double quotes and dollars as they are.
      {R"('a\"$b')", {R"(a\"$b)"}},
      // Inside double quotes only ", $, `, \ and a line feed are escaped.
      {R"("\" \$ \` \\ \n \a")", {R"(" $ ` \ \n \a)"}},
      {"\"a\\\nb\"", {"ab"}},
      // Outside quotes a backslash escapes anything; before a line feed it joins lines.
      {R"(a\ b \' \" \\)", {"a b", "'", "\"", "\\"}},
      {"a\\\nb \\\nc", {"ab", "c"}},
      {"trailing\\", {"trailing\\"}},
      // A comment starts only at the beginning of a word.
      {"echo a#b # rest 'of line\nnext", {"echo", "a#b", "next"}},
      {"# only a comment", {}},
      {"'#' \\#", {"#", "#"}},
  };
  for (const auto& c : cases) {
    const CommandWords got = split_command_words(c.command);
    EXPECT_TRUE(got.ok()) << c.command << ": " << got.error;
    EXPECT_EQ(got.words, c.words) << c.command;
  }
}

TEST(CommandWords, UnclosedQuotesAreRefused) {
  for (const std::string command : {"\"", "'", "echo 'open", "echo \"open", "\"ends in \\"}) {
    const CommandWords got = split_command_words(command);
    EXPECT_EQ(got.error, "missing closing quote") << command;
    EXPECT_TRUE(got.words.empty()) << command;
  }
}

TEST(CommandWords, SubstitutesOnceIntoOneWord) {
  const Placeholders placeholders = {
      {"{node_id}", "node 'a' \"b\" {ability_root} $(id)"},
      {"{ability_root}", "/srv/root dir"},
  };
  const CommandWords split =
      split_command_words("run --node={node_id} '{ability_root}/bin' {unknown} {node_id}{node_id}");
  ASSERT_TRUE(split.ok());
  const Words words = substitute_placeholders(split.words, placeholders);
  // A value is never split, unquoted or scanned for placeholders again.
  EXPECT_EQ(
      words,
      (Words{"run", "--node=node 'a' \"b\" {ability_root} $(id)", "/srv/root dir/bin", "{unknown}",
             "node 'a' \"b\" {ability_root} $(id)node 'a' \"b\" {ability_root} $(id)"}));
}

TEST(CommandWords, PlaceholdersAreFoundInTheUnquotedWords) {
  // Placeholders are found in the finished words, so quoting around one does not hide it, and a
  // placeholder's text made up of separately quoted parts is still one placeholder.
  const CommandWords split = split_command_words(R"("{node_id}" '{node'_id} \{node_id\})");
  ASSERT_TRUE(split.ok());
  EXPECT_EQ(substitute_placeholders(split.words, {{"{node_id}", "n1"}}), (Words{"n1", "n1", "n1"}));
}

}  // namespace
}  // namespace quor::runtime::process
