/*
 * Scans JSON bytes for the request reader with a single cursor, pos_, over a borrowed string_view.
 * It skips white space and reads literals, escaped strings and numbers, and it steps through array
 * and object separators. Each failure throws a ReaderFailure that carries a message and a byte
 * offset: fail_here reports the bytes consumed so far, and fail_peek reports a point just past the
 * next unread byte. Callers consume a string's opening quote, a minus sign or a literal's first
 * letter before calling the matching read method. skip_value discards a value by keeping an
 * explicit bracket stack, and describe_unexpected, describe_number and format_floating turn a
 * misplaced value into the text used in type messages.
 */
#include "records/json_scanner.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "infra/text.h"

namespace quor::bridge::records {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a byte that is not a hex digit, so read_hex_escape can still consume all four
// bytes before it fails.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Picks 1 to 4 UTF-8 bytes by the code point's range. For example, 0xE9 is below 0x800 and becomes
// 0xC3 0xA9. read_unicode_escape never passes a lone surrogate here, and its largest pair value is
// 0x10FFFF.
void append_utf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

// Leaves pos_ on the returned byte rather than past it; callers call advance() once they accept
// the byte.
std::optional<char> JsonScanner::skip_whitespace() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
    ++pos_;
  }
  return std::nullopt;
}

// The offset is pos_, so a byte consumed just before the failure counts as read.
void JsonScanner::fail_here(std::string message) const {
  throw ReaderFailure{std::move(message), pos_};
}

// Points one byte past the unread byte at pos_; at the end of the text it is clamped to the text
// length. For example, with pos_ 3 in a 5-byte text the offset is 4.
void JsonScanner::fail_peek(std::string message) const {
  throw ReaderFailure{std::move(message), pos_ < text_.size() ? pos_ + 1 : text_.size()};
}

// Each byte is consumed before it is compared, so a mismatch reports the offset just past the
// wrong byte, and a text that ends as "nul" fails with the EOF message.
void JsonScanner::expect_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= text_.size()) fail_here("EOF while parsing a value");
    char c = text_[pos_++];
    if (c != expected) fail_here("expected ident");
  }
}

// When fewer than four bytes remain, pos_ jumps to the end so that the EOF failure points at the
// text length. Otherwise all four bytes are consumed first, so "invalid escape" points after them,
// and a bad digit only adds 0 to a sum that is then discarded.
std::uint16_t JsonScanner::read_hex_escape() {
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    fail_here("EOF while parsing a string");
  }
  int value = 0;
  bool valid = true;
  for (int k = 0; k < 4; ++k) {
    int digit = hex_value(text_[pos_ + k]);
    if (digit < 0) valid = false;
    value = value * 16 + (digit < 0 ? 0 : digit);
  }
  pos_ += 4;
  if (!valid) fail_here("invalid escape");
  return static_cast<std::uint16_t>(value);
}

void JsonScanner::read_unicode_escape(std::string& out) {
  std::uint32_t first = read_hex_escape();
  if (first >= 0xDC00 && first <= 0xDFFF) fail_here("lone leading surrogate in hex escape");
  if (first < 0xD800 || first > 0xDBFF) {
    append_utf8(out, first);
    return;
  }
  for (char expected : {'\\', 'u'}) {
    if (pos_ >= text_.size()) fail_here("EOF while parsing a string");
    if (text_[pos_++] != expected) fail_here("unexpected end of hex escape");
  }
  std::uint32_t second = read_hex_escape();
  if (second < 0xDC00 || second > 0xDFFF) fail_here("lone leading surrogate in hex escape");
  append_utf8(out, 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00));
}

// Copies runs of ordinary bytes in bulk and stops only at a quote, a backslash or a control byte.
// The cast to unsigned char keeps bytes from 0x80 upward from reading as negative, so they pass
// through unchecked instead of being taken for controls.
std::string JsonScanner::read_string_body() {
  std::string out;
  while (true) {
    std::size_t start = pos_;
    while (pos_ < text_.size()) {
      auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    out.append(text_.substr(start, pos_ - start));
    // The text ended inside the string, before any closing quote.
    if (pos_ >= text_.size()) fail_here("EOF while parsing a string");
    char c = text_[pos_++];
    if (c == '"') return out;
    if (c != '\\') fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    if (pos_ >= text_.size()) fail_here("EOF while parsing a string");
    char escape = text_[pos_++];
    switch (escape) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '/':
        out.push_back('/');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u':
        read_unicode_escape(out);
        break;
      default:
        fail_here("invalid escape");
    }
  }
}

// When a minus sign was consumed, start is moved back one byte so the literal handed to strtod
// keeps its sign.
ScannedNumber JsonScanner::read_number(bool positive) {
  const std::size_t start = positive ? pos_ : pos_ - 1;
  if (pos_ >= text_.size()) fail_here("EOF while parsing a value");
  char first = text_[pos_++];
  bool integer_overflow = false;
  std::uint64_t significand = 0;
  // A leading zero may not be followed by a digit. For example, "01" fails with pos_ at 1 and
  // offset 2.
  if (first == '0') {
    if (pos_ < text_.size() && is_digit(text_[pos_])) fail_peek("invalid number");
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    // Digits past the uint64 range set integer_overflow but are still scanned, so the whole
    // literal is later read as floating point.
    while (pos_ < text_.size() && is_digit(text_[pos_])) {
      auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
      if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        integer_overflow = true;
      } else {
        significand = significand * 10 + digit;
      }
      ++pos_;
    }
  } else {
    fail_here("invalid number");
  }
  bool floating = integer_overflow;
  // A fraction needs at least one digit, so "1." and "1.x" both fail.
  if (pos_ < text_.size() && text_[pos_] == '.') {
    floating = true;
    ++pos_;
    if (pos_ >= text_.size()) fail_peek("EOF while parsing a value");
    if (!is_digit(text_[pos_])) fail_peek("invalid number");
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  // The exponent's sign is optional but one digit is required. "1e" fails at EOF; in "1ex" the x
  // is consumed before the check, so fail_here points past it.
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    floating = true;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= text_.size()) fail_here("EOF while parsing a value");
    if (!is_digit(text_[pos_++])) fail_here("invalid number");
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  ScannedNumber out{};
  // Unsigned whole numbers are returned without going through strtod.
  if (!floating) {
    if (positive) {
      out.form = ScannedNumber::Form::unsigned_int;
      out.unsigned_value = significand;
      return out;
    }
    // The magnitude 2^63 maps directly to the int64 minimum, because negating it as int64 would
    // overflow. A significand of 0 ("-0") or one above 2^63 falls through to the floating form, so
    // "-0" reads as -0.0.
    constexpr auto kMinMagnitude = static_cast<std::uint64_t>(1) << 63;
    if (significand != 0 && significand <= kMinMagnitude) {
      out.form = ScannedNumber::Form::negative_int;
      out.negative_value = significand == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                                        : -static_cast<std::int64_t>(significand);
      return out;
    }
  }
  // The literal is copied into a std::string so that strtod gets a NUL-terminated text, which the
  // view does not provide.
  std::string literal(text_.substr(start, pos_ - start));
  errno = 0;
  double value = std::strtod(literal.c_str(), nullptr);
  // A literal that overflows to infinity, such as "1e400", fails. Underflow toward zero is
  // accepted.
  if (std::isinf(value)) fail_here("number out of range");
  out.form = ScannedNumber::Form::floating;
  out.floating_value = value;
  return out;
}

// On the first call it consumes nothing and returns true. Later calls require a comma, consume it,
// and reject "]" right after the comma as a trailing comma. It leaves pos_ on the element's first
// byte or on the closing bracket.
bool JsonScanner::next_element(bool& first) {
  auto peek = skip_whitespace();
  if (!peek) fail_peek("EOF while parsing a list");
  if (*peek == ']') return false;
  if (first) {
    first = false;
    return true;
  }
  if (*peek != ',') fail_peek("expected `,` or `]`");
  advance();
  auto next = skip_whitespace();
  if (!next) fail_peek("EOF while parsing a value");
  if (*next == ']') fail_peek("trailing comma");
  return true;
}

// Uses the same separator rules as next_element, then also consumes the key's opening quote so the
// caller can read the key with read_string_body.
bool JsonScanner::next_member(bool& first) {
  auto peek = skip_whitespace();
  if (!peek) fail_peek("EOF while parsing an object");
  if (*peek == '}') return false;
  if (first) {
    first = false;
  } else {
    if (*peek != ',') fail_peek("expected `,` or `}`");
    advance();
    peek = skip_whitespace();
    if (!peek) fail_peek("EOF while parsing a value");
    if (*peek == '}') fail_peek("trailing comma");
  }
  if (*peek != '"') fail_peek("key must be a string");
  advance();
  return true;
}

void JsonScanner::read_colon() {
  auto peek = skip_whitespace();
  if (!peek) fail_peek("EOF while parsing an object");
  if (*peek != ':') fail_peek("expected `:`");
  advance();
}

void JsonScanner::skip_value() {
  // The brackets open inside the skipped value, innermost last. A stack of its own rather than
  // recursion, so that no depth a host sends can exhaust the thread's stack.
  std::vector<char> open;
  // Tells whether the innermost open container has yet to reach its first entry. It is set when a
  // bracket opens and cleared after a container closes, because that closed container was an entry
  // of its parent.
  bool first = false;
  while (true) {
    auto peek = skip_whitespace();
    if (!peek) fail_peek("EOF while parsing a value");
    switch (*peek) {
      case 'n':
        advance();
        expect_ident("ull");
        break;
      case 't':
        advance();
        expect_ident("rue");
        break;
      case 'f':
        advance();
        expect_ident("alse");
        break;
      case '-':
        advance();
        read_number(false);
        break;
      case '"':
        advance();
        read_string_body();
        break;
      case '[':
      // An opened container consumes no value here; the stepping loop below finds either its first
      // entry or, for an empty container, the closing bracket.
      case '{':
        open.push_back(*peek);
        advance();
        first = true;
        break;
      default:
        if (is_digit(*peek)) {
          read_number(true);
        } else {
          fail_peek("expected value");
        }
    }
    // Step to the next value: past every container that ends here, then past the separator,
    // with the same steps and messages as a value that is kept.
    while (!open.empty()) {
      const bool in_object = open.back() == '{';
      // For an object the key and colon are read here, so the outer loop next meets the member's
      // value. A closing bracket of the wrong kind fails in the separator check.
      if (in_object ? next_member(first) : next_element(first)) {
        if (in_object) {
          read_string_body();
          read_colon();
        }
        break;
      }
      // The closing bracket is next, so it is consumed and popped, and the loop retries with the
      // enclosing container.
      advance();
      open.pop_back();
      first = false;
    }
    // A scalar at the top level, or the close of the outermost container, ends the skip.
    if (open.empty()) return;
  }
}

// Expects a byte at pos_; the reader only calls it after value_start has found one. Scalars are
// read whole so that a malformed one fails with its own message before any type error. Containers
// are only named and are left unconsumed.
std::string JsonScanner::describe_unexpected() {
  char c = text_[pos_];
  switch (c) {
    case 'n':
      advance();
      expect_ident("ull");
      return "null";
    case 't':
      advance();
      expect_ident("rue");
      return "boolean `true`";
    case 'f':
      advance();
      expect_ident("alse");
      return "boolean `false`";
    case '-':
      advance();
      return describe_number(read_number(false));
    case '"':
      advance();
      return "string " + sdk::debug_quoted(read_string_body());
    case '[':
      return "sequence";
    case '{':
      return "map";
    default:
      if (is_digit(c)) return describe_number(read_number(true));
      fail_peek("expected value");
  }
}

// For example, "integer `5`", "integer `-3`" or "floating point `1.5`".
std::string describe_number(const ScannedNumber& number) {
  switch (number.form) {
    case ScannedNumber::Form::unsigned_int:
      return "integer `" + std::to_string(number.unsigned_value) + "`";
    case ScannedNumber::Form::negative_int:
      return "integer `" + std::to_string(number.negative_value) + "`";
    case ScannedNumber::Form::floating:
      break;
  }
  return "floating point `" + format_floating(number.floating_value) + "`";
}

std::string format_floating(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Shortest round-trip digits, laid out as plain decimals for moderate exponents.
  char buffer[64];
  // Shortest scientific form of the magnitude, such as "1.2345e+03" for 1234.5; the sign is added
  // back separately.
  auto result = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value),
                              std::chars_format::scientific);
  std::string scientific(buffer, result.ptr);
  auto e = scientific.find('e');
  std::string digits;
  for (char c : scientific.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  // atoi reads the exponent text after the 'e', including its sign, so "+03" gives 3.
  int exponent = std::atoi(scientific.c_str() + e + 1);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits before the decimal point
  std::string out = std::signbit(value) ? "-" : "";
  // Whole values are padded with zeros and given ".0". For example, 100 has digits "1" and point
  // 3, giving "100.0".
  if (point >= length && point <= 16) {
    out += digits + std::string(point - length, '0') + ".0";
  } else if (point > 0 && point <= 16) {
    out += digits.substr(0, point) + "." + digits.substr(point);
  } else if (point > -5 && point <= 0) {
    out += "0." + std::string(-point, '0') + digits;
  } else {
    // Other exponents use one leading digit and an unpadded exponent. For example, 1.5e-7 becomes
    // "1.5e-7" and 1e20 becomes "1e20".
    out += digits.substr(0, 1);
    // Appended piece by piece: g++ 12 at -O3 misreads `"literal" + std::string` as an
    // overlapping copy.
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(exponent);
  }
  return out;
}

}  // namespace quor::bridge::records
