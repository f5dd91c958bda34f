#pragma once

#include <span>
#include <string_view>

namespace quor::bridge::records {

// The value kinds a request record field can take; the integer kinds and the number kind each
// carry the short type word that the reader's messages name.
enum class FieldKind {
  text,
  boolean,
  u32,
  i32,
  u64,
  usize,
  i64,
  f64,
  text_list,
  text_map,
  any_json,
  record,
};

struct RecordSpec;

struct FieldSpec {
  std::string_view key;
  FieldKind kind;
  bool required = false;
  const RecordSpec* nested = nullptr;  // for FieldKind::record
  // Absent (key missing or array ended) reads as the empty text; null stays a type error.
  bool empty_text_default = false;
};

// One request record: its name (used in "struct <name>") and its fields in declaration order.
struct RecordSpec {
  std::string_view name;
  std::span<const FieldSpec> fields;
};

}  // namespace quor::bridge::records
