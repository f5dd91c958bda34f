#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "records/record_spec.h"

namespace quor::bridge::records {

class Record;

// Unsigned integer kinds are held as uint64_t, signed ones as int64_t.
using FieldValue =
    std::variant<std::string, bool, std::uint64_t, std::int64_t, double, std::vector<std::string>,
                 std::map<std::string, std::string>, nlohmann::json, std::shared_ptr<const Record>>;

// A parsed request record: one optional value per field of its spec. Accessors name fields by
// key; asking for a key the record does not declare, or with the wrong kind, is a fault.
class Record {
 public:
  explicit Record(const RecordSpec& spec);

  const RecordSpec& spec() const { return *spec_; }
  bool has(std::string_view key) const;

  std::optional<std::string> text(std::string_view key) const;
  std::optional<bool> boolean(std::string_view key) const;
  std::optional<std::uint64_t> unsigned_int(std::string_view key) const;
  std::optional<std::int64_t> signed_int(std::string_view key) const;
  std::optional<double> number(std::string_view key) const;
  std::optional<std::vector<std::string>> text_list(std::string_view key) const;
  std::optional<std::map<std::string, std::string>> text_map(std::string_view key) const;
  std::optional<nlohmann::json> json(std::string_view key) const;
  const Record* record(std::string_view key) const;

  template <class T>
  void set(std::size_t index, T&& value) {
    values_[index].emplace(std::in_place_type<std::decay_t<T>>, std::forward<T>(value));
  }
  bool is_set(std::size_t index) const { return values_[index].has_value(); }

  // Sets a field by key, for records built in code rather than read from a host's text.
  template <class T>
  void put(std::string_view key, T&& value) {
    set(index_of(key), std::forward<T>(value));
  }

 private:
  std::size_t index_of(std::string_view key) const;
  const std::optional<FieldValue>& slot(std::string_view key) const;
  template <class T>
  std::optional<T> get(std::string_view key) const;

  const RecordSpec* spec_;
  std::vector<std::optional<FieldValue>> values_;
};

}  // namespace quor::bridge::records
