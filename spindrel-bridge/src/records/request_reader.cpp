/*
 * Parses a host's JSON request text into Records that follow a RecordSpec, and turns any failure
 * into a message with a line and column. RequestReader sits on JsonScanner: read_record accepts a
 * record either as an object keyed by field name or as an array in field declaration order.
 * read_field dispatches on the field kind to read text, booleans, range-checked numbers, string
 * lists, string maps, arbitrary JSON or a nested record. Containers read into a record are counted
 * through open_container and released by the close methods, up to a fixed limit, while values
 * skipped for unknown keys are not counted. parse_record and parse_record_list catch ReaderFailure
 * and append position_suffix to its message.
 */
#include "records/request_reader.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "records/json_scanner.h"

namespace quor::bridge::records {
namespace {

// At most 127 kept containers may be open at once; opening the 128th fails "recursion limit
// exceeded".
constexpr int kMaxOpenContainers = 127;

// Supplies the text after "expected" in type messages. any_json and record fall back to "a value";
// records are named through expecting_text instead.
std::string_view type_word(FieldKind kind) {
  switch (kind) {
    case FieldKind::text:
      return "a string";
    case FieldKind::boolean:
      return "a boolean";
    case FieldKind::u32:
      return "u32";
    case FieldKind::i32:
      return "i32";
    case FieldKind::u64:
      return "u64";
    case FieldKind::usize:
      return "usize";
    case FieldKind::i64:
      return "i64";
    case FieldKind::f64:
      return "f64";
    case FieldKind::text_list:
      return "a sequence";
    case FieldKind::text_map:
      return "a map";
    case FieldKind::any_json:
    case FieldKind::record:
      break;
  }
  return "a value";
}

std::string expecting_text(const RecordSpec& spec) { return "struct " + std::string(spec.name); }

// For example, a spec named Foo with two fields gives "struct Foo with 2 elements", and one field
// uses the singular "element".
std::string array_form_text(const RecordSpec& spec) {
  std::size_t count = spec.fields.size();
  return expecting_text(spec) + " with " + std::to_string(count) +
         (count == 1 ? " element" : " elements");
}

// The record half of the reader: record forms, field kinds and the nesting limit.
class RequestReader {
 public:
  explicit RequestReader(std::string_view text) : scan_(text) {}

  // After the record, only white space may remain before the end of the text.
  Record read_whole(const RecordSpec& spec) {
    Record record = read_record(spec);
    if (scan_.skip_whitespace()) scan_.fail_peek("trailing characters");
    return record;
  }

  // The top level must be an array of records, and that array itself counts toward the nesting
  // limit. For example, "{}" fails with "invalid type: map, expected a sequence".
  std::vector<Record> read_whole_list(const RecordSpec& spec) {
    std::vector<Record> out;
    auto peek = value_start();
    if (*peek != '[') fail_type(scan_.describe_unexpected(), "a sequence");
    open_container();
    bool first = true;
    while (next_element(first)) out.push_back(read_record(spec));
    close_array();
    if (scan_.skip_whitespace()) scan_.fail_peek("trailing characters");
    return out;
  }

 private:
  // Used for a value of the wrong JSON kind. describe_unexpected has already consumed a scalar, so
  // the offset points just past it.
  [[noreturn]] void fail_type(const std::string& found, std::string_view expected) {
    scan_.fail_here("invalid type: " + found + ", expected " + std::string(expected));
  }
  // Used for a value of the right kind that lies out of range or has the wrong sign for the field.
  [[noreturn]] void fail_value(const std::string& found, std::string_view expected) {
    scan_.fail_here("invalid value: " + found + ", expected " + std::string(expected));
  }

  // The result is always engaged, because EOF fails here, so callers dereference it without
  // checking.
  std::optional<char> value_start() {
    auto peek = scan_.skip_whitespace();
    if (!peek) scan_.fail_peek("EOF while parsing a value");
    return peek;
  }

  // The limit is checked before the bracket is consumed, so the failure points just past the
  // bracket.
  void open_container() {
    if (open_ >= kMaxOpenContainers) scan_.fail_peek("recursion limit exceeded");
    ++open_;
    scan_.advance();
  }

  bool next_element(bool& first) { return scan_.next_element(first); }

  // Steps to the next object key and reads it; nullopt at the closing brace (left unread).
  std::optional<std::string> next_key(bool& first) {
    if (!scan_.next_member(first)) return std::nullopt;
    return scan_.read_string_body();
  }

  void read_colon() { scan_.read_colon(); }

  // Precondition: next_element or next_key has just returned false, leaving the closing bracket
  // unread at pos_.
  void close_array() {
    scan_.advance();
    --open_;
  }

  void close_object() {
    scan_.advance();
    --open_;
  }

  // For example, the string "x" where struct Foo is expected fails with: invalid type: string "x",
  // expected struct Foo.
  Record read_record(const RecordSpec& spec) {
    auto peek = value_start();
    if (*peek == '{') return read_record_object(spec);
    if (*peek == '[') return read_record_array(spec);
    fail_type(scan_.describe_unexpected(), expecting_text(spec));
  }

  Record read_record_object(const RecordSpec& spec) {
    open_container();
    Record record(spec);
    // Records which declared keys appeared, both to reject duplicates and to apply the required
    // and default rules after the closing brace.
    std::vector<bool> given(spec.fields.size(), false);
    bool first = true;
    while (auto key = next_key(first)) {
      auto field = std::find_if(spec.fields.begin(), spec.fields.end(),
                                [&](const FieldSpec& f) { return f.key == *key; });
      if (field == spec.fields.end()) {
        read_colon();
        // Skipped without recursion and kept nowhere, so the nesting limit does not count it.
        scan_.skip_value();
        continue;
      }
      auto index = static_cast<std::size_t>(field - spec.fields.begin());
      if (given[index]) {
        // Reported where the reader stands once it has looked past the key.
        if (scan_.skip_whitespace() == '}') scan_.advance();
        scan_.fail_here("duplicate field `" + std::string(field->key) + "`");
      }
      given[index] = true;
      read_colon();
      read_field(record, index, *field);
    }
    close_object();
    // These checks run after the brace is consumed, and in declaration order, so the first missing
    // required field is reported at the offset just past '}'. Absent fields with
    // empty_text_default become "", and other absent fields stay unset.
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
      const FieldSpec& field = spec.fields[i];
      if (given[i]) continue;
      if (field.required) scan_.fail_here("missing field `" + std::string(field.key) + "`");
      if (field.empty_text_default) record.set(i, std::string());
    }
    return record;
  }

  // Elements map to fields by position. If the array ends early, trailing fields with
  // empty_text_default become "" and the first other field fails. For example, [1] against a spec
  // with three fields fails with "invalid length 1, expected struct X with 3 elements", at an
  // offset past the consumed ']'.
  Record read_record_array(const RecordSpec& spec) {
    open_container();
    Record record(spec);
    bool first = true;
    bool ended = false;
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
      const FieldSpec& field = spec.fields[i];
      if (!ended && !next_element(first)) ended = true;
      if (ended) {
        if (field.empty_text_default) {
          record.set(i, std::string());
          continue;
        }
        close_array();
        scan_.fail_here("invalid length " + std::to_string(i) + ", expected " +
                        array_form_text(spec));
      }
      read_field(record, i, field);
    }
    // Once every field is read, only ']' may follow. An extra element fails as "trailing
    // characters", and a comma followed directly by ']' fails as "trailing comma".
    if (!ended) {
      auto peek = scan_.skip_whitespace();
      if (!peek) scan_.fail_peek("EOF while parsing a list");
      if (*peek == ',') {
        scan_.advance();
        if (scan_.skip_whitespace() == ']') scan_.fail_peek("trailing comma");
        scan_.fail_peek("trailing characters");
      }
      if (*peek != ']') scan_.fail_peek("trailing characters");
    }
    close_array();
    return record;
  }

  void read_field(Record& record, std::size_t index, const FieldSpec& field) {
    // null counts as absent only for fields that are optional and have no empty-text default. For
    // required or defaulted fields, null goes on to the kind's reader and fails as a type error.
    if (!field.required && !field.empty_text_default) {
      auto peek = scan_.skip_whitespace();
      if (peek == 'n') {
        scan_.advance();
        scan_.expect_ident("ull");
        return;
      }
    }
    switch (field.kind) {
      case FieldKind::text:
        return record.set(index, read_text());
      case FieldKind::boolean:
        return record.set(index, read_boolean());
      case FieldKind::u32:
      case FieldKind::i32:
      case FieldKind::u64:
      case FieldKind::usize:
      case FieldKind::i64:
      case FieldKind::f64:
        return read_numeric(record, index, field.kind);
      case FieldKind::text_list:
        return record.set(index, read_text_list());
      case FieldKind::text_map:
        return record.set(index, read_text_map());
      case FieldKind::any_json:
        return record.set(index, read_any());
      case FieldKind::record:
        // The nested record is read with its own spec and counts toward the same nesting limit.
        return record.set(index, std::make_shared<const Record>(read_record(*field.nested)));
    }
  }

  std::string read_text() {
    auto peek = value_start();
    if (*peek != '"') fail_type(scan_.describe_unexpected(), type_word(FieldKind::text));
    scan_.advance();
    return scan_.read_string_body();
  }

  bool read_boolean() {
    auto peek = value_start();
    if (*peek == 't' || *peek == 'f') {
      scan_.advance();
      scan_.expect_ident(*peek == 't' ? "rue" : "alse");
      return *peek == 't';
    }
    fail_type(scan_.describe_unexpected(), type_word(FieldKind::boolean));
  }

  void read_numeric(Record& record, std::size_t index, FieldKind kind) {
    auto peek = value_start();
    const std::string_view word = type_word(kind);
    ScannedNumber number;
    if (*peek == '-') {
      scan_.advance();
      number = scan_.read_number(false);
    } else if (*peek >= '0' && *peek <= '9') {
      number = scan_.read_number(true);
    } else {
      fail_type(scan_.describe_unexpected(), word);
    }
    // f64 accepts every number form and converts the integer forms to double.
    if (kind == FieldKind::f64) {
      switch (number.form) {
        case ScannedNumber::Form::unsigned_int:
          return record.set(index, static_cast<double>(number.unsigned_value));
        case ScannedNumber::Form::negative_int:
          return record.set(index, static_cast<double>(number.negative_value));
        case ScannedNumber::Form::floating:
          return record.set(index, number.floating_value);
      }
    }
    // For integer kinds a fraction or exponent is a type error. "-0" is too, because it scans as
    // floating; for i32 it fails with: invalid type: floating point `-0.0`, expected i32.
    if (number.form == ScannedNumber::Form::floating) fail_type(describe_number(number), word);
    const bool is_signed = kind == FieldKind::i32 || kind == FieldKind::i64;
    if (number.form == ScannedNumber::Form::negative_int) {
      if (!is_signed) fail_value(describe_number(number), word);
      // For example, -2147483649 fails for i32, while i64 accepts magnitudes down to the int64
      // minimum.
      if (kind == FieldKind::i32 && number.negative_value < std::numeric_limits<int32_t>::min()) {
        fail_value(describe_number(number), word);
      }
      return record.set(index, number.negative_value);
    }
    // Sets the upper bound by kind; u64 and usize share the full uint64 range. For example,
    // 4294967296 fails for u32 as an invalid value.
    std::uint64_t max = kind == FieldKind::u32   ? std::numeric_limits<uint32_t>::max()
                        : kind == FieldKind::i32 ? std::numeric_limits<int32_t>::max()
                        : kind == FieldKind::i64 ? std::numeric_limits<int64_t>::max()
                                                 : std::numeric_limits<uint64_t>::max();
    if (number.unsigned_value > max) fail_value(describe_number(number), word);
    // Signed kinds are stored as int64_t and unsigned kinds as uint64_t, matching FieldValue.
    if (is_signed) return record.set(index, static_cast<std::int64_t>(number.unsigned_value));
    record.set(index, number.unsigned_value);
  }

  // Each element must be a string; a null element fails as a type error.
  std::vector<std::string> read_text_list() {
    auto peek = value_start();
    if (*peek != '[') fail_type(scan_.describe_unexpected(), type_word(FieldKind::text_list));
    open_container();
    std::vector<std::string> out;
    bool first = true;
    while (next_element(first)) out.push_back(read_text());
    close_array();
    return out;
  }

  std::map<std::string, std::string> read_text_map() {
    auto peek = value_start();
    if (*peek != '{') fail_type(scan_.describe_unexpected(), type_word(FieldKind::text_map));
    open_container();
    std::map<std::string, std::string> out;
    bool first = true;
    while (auto key = next_key(first)) {
      read_colon();
      // A repeated key keeps its last value, unlike record fields, which reject duplicates.
      out.insert_or_assign(std::move(*key), read_text());
    }
    close_object();
    return out;
  }

  // Keeps whole numbers as unsigned or signed 64-bit JSON integers and everything else as double.
  // In objects, a repeated key keeps its last value.
  nlohmann::json read_any() {
    auto peek = value_start();
    switch (*peek) {
      case 'n':
        scan_.advance();
        scan_.expect_ident("ull");
        return nullptr;
      case 't':
        scan_.advance();
        scan_.expect_ident("rue");
        return true;
      case 'f':
        scan_.advance();
        scan_.expect_ident("alse");
        return false;
      case '"':
        scan_.advance();
        return scan_.read_string_body();
      case '[': {
        open_container();
        nlohmann::json out = nlohmann::json::array();
        bool first = true;
        while (next_element(first)) out.push_back(read_any());
        close_array();
        return out;
      }
      case '{': {
        open_container();
        nlohmann::json out = nlohmann::json::object();
        bool first = true;
        while (auto key = next_key(first)) {
          read_colon();
          out[std::move(*key)] = read_any();
        }
        close_object();
        return out;
      }
      default:
        break;
    }
    ScannedNumber number;
    if (*peek == '-') {
      scan_.advance();
      number = scan_.read_number(false);
    } else if (*peek >= '0' && *peek <= '9') {
      number = scan_.read_number(true);
    } else {
      // A byte that starts no value fails at the offset just past it.
      scan_.fail_peek("expected value");
    }
    switch (number.form) {
      case ScannedNumber::Form::unsigned_int:
        return number.unsigned_value;
      case ScannedNumber::Form::negative_int:
        return number.negative_value;
      case ScannedNumber::Form::floating:
        break;
    }
    return number.floating_value;
  }

  JsonScanner scan_;
  int open_ = 0;
};

}  // namespace

std::string position_suffix(std::string_view text, std::size_t offset) {
  std::string_view before = text.substr(0, offset);
  std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  std::size_t last_newline = before.rfind('\n');
  std::size_t column = last_newline == std::string_view::npos ? offset : offset - last_newline - 1;
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Only ReaderFailure becomes a failed Expected; an exception of any other type propagates to the
// caller.
Expected<Record> parse_record(const RecordSpec& spec, std::string_view text) {
  try {
    return RequestReader(text).read_whole(spec);
  } catch (const ReaderFailure& failure) {
    return Expected<Record>::failure(failure.message + position_suffix(text, failure.offset));
  }
}

Expected<std::vector<Record>> parse_record_list(const RecordSpec& spec, std::string_view text) {
  try {
    return RequestReader(text).read_whole_list(spec);
  } catch (const ReaderFailure& failure) {
    return Expected<std::vector<Record>>::failure(failure.message +
                                                  position_suffix(text, failure.offset));
  }
}

}  // namespace quor::bridge::records
