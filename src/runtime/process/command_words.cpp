/*
 * Splits a command line into words with shell-like quoting. A character-by-character state machine
 * tracks whether it stands between words, in a word, inside single or double quotes, after a
 * backslash, or in a comment, and it appends characters to the current word. No expansion is done;
 * substitute_placeholders replaces placeholders afterwards, word by word.
 */
#include "runtime/process/command_words.h"

#include <cstddef>

namespace quor::runtime::process {

namespace {

constexpr std::string_view kMissingClosingQuote = "missing closing quote";

bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// Where the splitter stands after the characters read so far.
enum class Mode {
  between_words,
  backslash_between_words,  // a backslash before any character of a word
  in_word,
  backslash_in_word,
  single_quoted,
  double_quoted,
  backslash_double_quoted,
  comment,
};

}  // namespace

CommandWords split_command_words(std::string_view command) {
  CommandWords out;
  std::string word;
  Mode mode = Mode::between_words;
  // A word made only of quotes, such as '', is still pushed as an empty word, because leaving the
  // quote sets in_word and in_word ends the word.
  auto end_word = [&] {
    out.words.push_back(std::move(word));
    word.clear();
  };
  for (const char c : command) {
    switch (mode) {
      case Mode::between_words:
        if (is_separator(c)) break;
        if (c == '\'') {
          mode = Mode::single_quoted;
        } else if (c == '"') {
          mode = Mode::double_quoted;
        } else if (c == '\\') {
          mode = Mode::backslash_between_words;
        } else if (c == '#') {
          mode = Mode::comment;
        } else {
          word.push_back(c);
          mode = Mode::in_word;
        }
        break;
      case Mode::backslash_between_words:
        // A line continuation before a word starts nothing.
        if (c == '\n') {
          mode = Mode::between_words;
        } else {
          word.push_back(c);
          mode = Mode::in_word;
        }
        break;
      case Mode::in_word:
        if (is_separator(c)) {
          end_word();
          mode = Mode::between_words;
        } else if (c == '\'') {
          mode = Mode::single_quoted;
        } else if (c == '"') {
          mode = Mode::double_quoted;
        } else if (c == '\\') {
          mode = Mode::backslash_in_word;
        } else {
          word.push_back(c);
        }
        break;
      // Outside quotes a backslash keeps the next character literally, while backslash-newline is
      // a line continuation and adds nothing.
      case Mode::backslash_in_word:
        if (c != '\n') word.push_back(c);
        mode = Mode::in_word;
        break;
      case Mode::single_quoted:
        if (c == '\'') {
          mode = Mode::in_word;
        } else {
          word.push_back(c);
        }
        break;
      case Mode::double_quoted:
        if (c == '"') {
          mode = Mode::in_word;
        } else if (c == '\\') {
          mode = Mode::backslash_double_quoted;
        } else {
          word.push_back(c);
        }
        break;
      case Mode::backslash_double_quoted:
        if (c == '$' || c == '`' || c == '"' || c == '\\') {
          word.push_back(c);
        } else if (c != '\n') {
          word.push_back('\\');
          word.push_back(c);
        }
        mode = Mode::double_quoted;
        break;
      case Mode::comment:
        if (c == '\n') mode = Mode::between_words;
        break;
    }
  }
  // An unterminated quote fails the whole split with no words at all, dropping any words found
  // before it.
  switch (mode) {
    case Mode::single_quoted:
    case Mode::double_quoted:
    case Mode::backslash_double_quoted:
      return CommandWords{{}, std::string(kMissingClosingQuote)};
    case Mode::backslash_between_words:
    case Mode::backslash_in_word:
      // A backslash with nothing after it stands for itself.
      word.push_back('\\');
      end_word();
      break;
    case Mode::in_word:
      end_word();
      break;
    case Mode::between_words:
    case Mode::comment:
      break;
  }
  return out;
}

std::string substitute_placeholders(std::string_view word, const Placeholders& placeholders) {
  std::string out;
  out.reserve(word.size());
  std::size_t pos = 0;
  while (pos < word.size()) {
    bool replaced = false;
    for (const auto& [placeholder, value] : placeholders) {
      // Placeholders are tried in the container's iteration order, and the first that matches at
      // this position wins. Inserted values are not scanned again. Empty placeholders are skipped,
      // since they would match without advancing pos.
      if (!placeholder.empty() && word.substr(pos).starts_with(placeholder)) {
        out += value;
        pos += placeholder.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(word[pos++]);
  }
  return out;
}

std::vector<std::string> substitute_placeholders(std::vector<std::string> words,
                                                 const Placeholders& placeholders) {
  for (std::string& word : words) word = substitute_placeholders(word, placeholders);
  return words;
}

}  // namespace quor::runtime::process
