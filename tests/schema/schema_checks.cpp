/*
 * Resolves short names against the quor.v1 package in the generated descriptor pool and renders a
 * field as one string through describe(). With that string a test compares a field's whole layout
 * in a single EXPECT_EQ. expect_fields, expect_oneof and expect_unused build on find_message, and
 * their ASSERTs abandon only the current helper call.
 */
#include "schema/schema_checks.h"

#include <gtest/gtest.h>

#include <string_view>

namespace quor::testing::schema {

namespace {

// Includes the trailing dot, so stripping it leaves a bare name such as "NodeKey".
constexpr std::string_view kPackage = "quor.v1.";

// "quor.v1.NodeKey" becomes "NodeKey". A name in any other package comes back whole.
std::string short_name(const std::string& full_name) {
  if (std::string_view(full_name).substr(0, kPackage.size()) == kPackage) {
    return full_name.substr(kPackage.size());
  }
  return full_name;
}

// Message and enum fields print their type's name. Scalars print the descriptor's type name, such
// as "uint64" or "string".
std::string type_of(const pb::FieldDescriptor* field) {
  if (field->message_type() != nullptr) return short_name(field->message_type()->full_name());
  if (field->enum_type() != nullptr) return short_name(field->enum_type()->full_name());
  return field->type_name();
}

}  // namespace

std::string qualified(const std::string& name) { return std::string(kPackage) + name; }

const pb::Descriptor* find_message(const std::string& name) {
  return pb::DescriptorPool::generated_pool()->FindMessageTypeByName(qualified(name));
}

const pb::ServiceDescriptor* find_service(const std::string& name) {
  return pb::DescriptorPool::generated_pool()->FindServiceByName(qualified(name));
}

std::string describe(const pb::FieldDescriptor* field) {
  // The number always comes first. A map then returns early, so it never reads as "repeated".
  std::string out = std::to_string(field->number()) + " ";
  if (field->is_map()) {
    const pb::Descriptor* entry = field->message_type();
    return out + "map<" + type_of(entry->map_key()) + ", " + type_of(entry->map_value()) + ">";
  }
  if (field->is_repeated()) out += "repeated ";
  if (field->has_optional_keyword()) out += "optional ";
  out += type_of(field);
  // Only a real oneof is named, so a proto3 optional field's synthetic oneof adds no " in ..."
  // suffix.
  if (const pb::OneofDescriptor* oneof = field->real_containing_oneof()) {
    out += " in " + oneof->name();
  }
  return out;
}

void expect_field(const pb::Descriptor* message, const std::string& field,
                  const std::string& expected) {
  SCOPED_TRACE(message->name() + "." + field);
  const pb::FieldDescriptor* found = message->FindFieldByName(field);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(describe(found), expected);
  // Maps are left out because their entries are messages. Only packable repeated scalars must be
  // packed.
  if (found->is_repeated() && !found->is_map() && found->is_packable()) {
    EXPECT_TRUE(found->is_packed());
  }
}

void expect_fields(const std::vector<FieldCase>& cases) {
  for (const FieldCase& c : cases) {
    const pb::Descriptor* message = find_message(c.message);
    ASSERT_NE(message, nullptr) << c.message;
    expect_field(message, c.field, c.expected);
  }
}

// Each member must describe as "<first_number + i> <type> in <oneof>", so it must be a singular
// field of the named type.
void expect_oneof(const OneofCase& c) {
  SCOPED_TRACE(std::string(c.message) + "." + c.oneof);
  const pb::Descriptor* message = find_message(c.message);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->field_count(), c.field_count);
  const pb::OneofDescriptor* oneof = message->FindOneofByName(c.oneof);
  ASSERT_NE(oneof, nullptr);
  ASSERT_EQ(oneof->field_count(), static_cast<int>(c.members.size()));
  for (int i = 0; i < oneof->field_count(); ++i) {
    const auto& [name, type] = c.members[static_cast<size_t>(i)];
    EXPECT_EQ(oneof->field(i)->name(), name);
    EXPECT_EQ(describe(oneof->field(i)),
              std::to_string(c.first_number + i) + " " + type + " in " + c.oneof);
  }
}

void expect_unused(const std::string& message, const std::vector<int>& numbers) {
  const pb::Descriptor* descriptor = find_message(message);
  ASSERT_NE(descriptor, nullptr) << message;
  for (int number : numbers) {
    // Any field found at one of these numbers fails, whatever its name.
    EXPECT_EQ(descriptor->FindFieldByNumber(number), nullptr) << message << " field " << number;
  }
}

}  // namespace quor::testing::schema
