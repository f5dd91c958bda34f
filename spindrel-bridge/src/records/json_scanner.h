#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quor::bridge::records {

// A failure of the request reader: its message and the byte offset it refers to.
struct ReaderFailure {
  std::string message;
  std::size_t offset;
};

// A JSON number as the reader classifies it: a whole number without sign, a negative whole
// number, or floating point (fraction, exponent, "-0", or too large for the integer forms).
struct ScannedNumber {
  enum class Form { unsigned_int, negative_int, floating } form;
  std::uint64_t unsigned_value = 0;
  std::int64_t negative_value = 0;
  double floating_value = 0;
};

// The byte-level half of the request reader: white space, literals, strings, numbers and
// skipping. It reports failures by throwing ReaderFailure with the reader's exact texts.
class JsonScanner {
 public:
  explicit JsonScanner(std::string_view text) : text_(text) {}

  // Skips space, tab, line feed and carriage return; returns the next byte, if any.
  std::optional<char> skip_whitespace();
  void advance() { ++pos_; }
  std::size_t offset() const { return pos_; }

  [[noreturn]] void fail_here(std::string message) const;  // at the bytes read so far
  [[noreturn]] void fail_peek(std::string message) const;  // just past the next byte

  // Reads the rest of a literal after its first byte was consumed.
  void expect_ident(std::string_view rest);
  // Reads a string whose opening quote was consumed; returns its unescaped text.
  std::string read_string_body();
  // Reads a number; the leading minus sign, if any, was consumed (`positive` false).
  ScannedNumber read_number(bool positive);
  // Steps to the next element of an array whose opening bracket was consumed; false at the
  // closing bracket (left unread). `first` is true until the first element has been stepped to.
  bool next_element(bool& first);
  // Steps to the next member of an object whose opening brace was consumed and consumes the
  // opening quote of its key; false at the closing brace (left unread).
  bool next_member(bool& first);
  // Reads the colon after an object key.
  void read_colon();
  // Reads and discards one well-formed value (the values of unknown keys), however deeply it
  // nests: it keeps its brackets on an explicit stack and has no nesting limit of its own.
  void skip_value();

  // Reads the scalar at the current byte and describes it for a type message ("integer `5`",
  // "string \"x\"", "sequence"...); fails with "expected value" on a byte that starts no value.
  std::string describe_unexpected();

 private:
  std::uint16_t read_hex_escape();
  void read_unicode_escape(std::string& out);

  std::string_view text_;
  std::size_t pos_ = 0;
};

std::string describe_number(const ScannedNumber& number);
std::string format_floating(double value);

}  // namespace quor::bridge::records
