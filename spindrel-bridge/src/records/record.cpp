/*
 * Holds one optional FieldValue for each field of a RecordSpec, in the spec's declaration order,
 * and finds a key's slot by a linear scan of the spec's fields. Typed accessors go through get,
 * which returns nullopt for an unset slot and otherwise calls std::get on the requested
 * alternative, so asking with the wrong kind throws std::bad_variant_access. An undeclared key
 * throws std::logic_error. The spec is held by pointer and must outlive the record.
 */
#include "records/record.h"

#include <stdexcept>

namespace quor::bridge::records {

// One slot per declared field, each starting empty.
Record::Record(const RecordSpec& spec) : spec_(&spec), values_(spec.fields.size()) {}

// Runs in linear time over the fields; if two fields shared a key, the first one would win.
std::size_t Record::index_of(std::string_view key) const {
  for (std::size_t i = 0; i < spec_->fields.size(); ++i) {
    if (spec_->fields[i].key == key) return i;
  }
  throw std::logic_error("record field not declared");
}

const std::optional<FieldValue>& Record::slot(std::string_view key) const {
  return values_[index_of(key)];
}

template <class T>
std::optional<T> Record::get(std::string_view key) const {
  const auto& value = slot(key);
  if (!value) return std::nullopt;
  return std::get<T>(*value);
}

bool Record::has(std::string_view key) const { return slot(key).has_value(); }

std::optional<std::string> Record::text(std::string_view key) const {
  return get<std::string>(key);
}
std::optional<bool> Record::boolean(std::string_view key) const { return get<bool>(key); }
std::optional<std::uint64_t> Record::unsigned_int(std::string_view key) const {
  return get<std::uint64_t>(key);
}
std::optional<std::int64_t> Record::signed_int(std::string_view key) const {
  return get<std::int64_t>(key);
}
std::optional<double> Record::number(std::string_view key) const { return get<double>(key); }
std::optional<std::vector<std::string>> Record::text_list(std::string_view key) const {
  return get<std::vector<std::string>>(key);
}
std::optional<std::map<std::string, std::string>> Record::text_map(std::string_view key) const {
  return get<std::map<std::string, std::string>>(key);
}
std::optional<nlohmann::json> Record::json(std::string_view key) const {
  return get<nlohmann::json>(key);
}
// Returns null when unset. The pointer stays valid while this record keeps its shared_ptr to the
// nested record.
const Record* Record::record(std::string_view key) const {
  const auto& value = slot(key);
  if (!value) return nullptr;
  return std::get<std::shared_ptr<const Record>>(*value).get();
}

}  // namespace quor::bridge::records
