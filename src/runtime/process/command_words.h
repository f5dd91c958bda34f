#pragma once
// Command templates: a text split into argument words by POSIX shell quoting rules, then
// placeholders such as "{node_id}" replaced by request values. Splitting comes first and
// substitution is one pass over each finished word, so a value is never split, unquoted or
// substituted again: whatever it holds (blanks, quotes, another placeholder) stays inside the
// one word it was put in. Nothing here runs a shell.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quor::runtime::process {

// The words of a command, or why it could not be split.
struct CommandWords {
  std::vector<std::string> words;
  // "missing closing quote" when a quote or a backslash inside double quotes is left open.
  std::string error;
  bool ok() const noexcept { return error.empty(); }
};

// Splits like a POSIX shell, without expansions: blanks, tabs and line feeds separate words;
// single quotes keep everything literally; inside double quotes a backslash escapes '"', '$',
// '`', '\' and a line feed (before anything else it stays); outside quotes a backslash escapes
// the next character, and a backslash-line feed pair is removed. A '#' that starts a word begins
// a comment up to the end of the line. Quotes that open and close produce a word even when empty.
CommandWords split_command_words(std::string_view command);

// A placeholder (its whole text, braces included) and the value that replaces it.
using Placeholders = std::vector<std::pair<std::string, std::string>>;

// Replaces, left to right in one scan, each occurrence of a placeholder in `word` by its value;
// where several placeholders match at one place the first listed wins. Text that came from a
// value is not scanned again. Unknown placeholders stay as they are.
std::string substitute_placeholders(std::string_view word, const Placeholders& placeholders);

// `substitute_placeholders` on every word; the number of words never changes.
std::vector<std::string> substitute_placeholders(std::vector<std::string> words,
                                                 const Placeholders& placeholders);

}  // namespace quor::runtime::process
