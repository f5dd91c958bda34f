// Case tables and checks shared by the schema tests: they read the generated descriptors of the
// quor.v1 files and compare them with what clients rely on.
#pragma once

#include <google/protobuf/descriptor.h>

#include <string>
#include <utility>
#include <vector>

namespace quor::testing::schema {

namespace pb = google::protobuf;

enum class Shape { unary, server_stream, client_stream, bidi };

struct MethodCase {
  const char* name;
  const char* request;  // message names without the quor.v1 package
  const char* reply;
  Shape shape = Shape::unary;
};

struct ServiceCase {
  // The file the service must live in; taking it from a generated class also links that file in.
  const pb::FileDescriptor* file;
  const char* name;
  std::vector<MethodCase> methods;
};

// `expected` is the field as describe() prints it.
struct FieldCase {
  const char* message;
  const char* field;
  const char* expected;
};

// A oneof whose members are message fields numbered one after another.
struct OneofCase {
  const char* message;
  const char* oneof;
  std::vector<std::pair<const char*, const char*>> members;  // field name, message type
  int first_number;
  int field_count;  // the whole message, oneof members included
};

std::string qualified(const std::string& name);

// Lookups in the generated pool by name without the quor.v1 package; null when absent.
const pb::Descriptor* find_message(const std::string& name);
const pb::ServiceDescriptor* find_service(const std::string& name);

// A field as "<number> [repeated |optional ]<type>[ in <oneof>]" or "<number> map<<key>, <value>>",
// e.g. "4 repeated NodeDirective", "7 optional double", "10 AbilityTarget in typed_target" or
// "8 map<string, string>". Message and enum types of quor.v1 drop the package.
std::string describe(const pb::FieldDescriptor* field);

// The named field of `message` must read as `expected`; a repeated scalar must also be packed.
void expect_field(const pb::Descriptor* message, const std::string& field,
                  const std::string& expected);
void expect_fields(const std::vector<FieldCase>& cases);

void expect_oneof(const OneofCase& c);

// Numbers a layout leaves out must stay unused, so a sender's field there is skipped.
void expect_unused(const std::string& message, const std::vector<int>& numbers);

}  // namespace quor::testing::schema
