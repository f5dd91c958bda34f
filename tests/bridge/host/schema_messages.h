#pragma once
// quor.v1 messages for the tests that load the bridge as a host does. The schema comes from a
// descriptor set that protoc writes at build time, built into a private pool: generated quor.v1
// code in the test would register the same schema files as the loaded library, which protobuf
// refuses.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

namespace quor::testing {

class SchemaMessages {
 public:
  using Message = google::protobuf::Message;

  static SchemaMessages& instance() {
    static SchemaMessages schema;
    return schema;
  }

  // The bytes of a `type` message (full name without "quor.v1.") written in text format.
  std::string encode(std::string_view type, const std::string& text) {
    auto message = make(type);
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, message.get())) << text;
    return message->SerializeAsString();
  }

  std::unique_ptr<Message> decode(std::string_view type, const std::string& bytes) {
    auto message = make(type);
    EXPECT_TRUE(message->ParseFromString(bytes)) << type;
    return message;
  }

 private:
  SchemaMessages() {
    std::ifstream in(QUOR_SCHEMA_DESCRIPTOR_SET, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    google::protobuf::FileDescriptorSet set;
    EXPECT_TRUE(set.ParseFromString(bytes));
    for (const auto& file : set.file()) EXPECT_NE(pool_.BuildFile(file), nullptr) << file.name();
  }

  std::unique_ptr<Message> make(std::string_view type) {
    const auto* descriptor = pool_.FindMessageTypeByName("quor.v1." + std::string(type));
    EXPECT_NE(descriptor, nullptr) << type;
    return std::unique_ptr<Message>(factory_.GetPrototype(descriptor)->New());
  }

  google::protobuf::DescriptorPool pool_;
  google::protobuf::DynamicMessageFactory factory_{&pool_};
};

// The value at a dotted field path of a decoded message, written as text (numbers in decimal);
// "" when a message on the way is absent.
inline std::string field(const google::protobuf::Message& message, std::string_view path) {
  const google::protobuf::Message* at = &message;
  while (true) {
    const auto dot = path.find('.');
    const std::string name(path.substr(0, dot));
    const auto* descriptor = at->GetDescriptor()->FindFieldByName(name);
    EXPECT_NE(descriptor, nullptr) << name;
    if (descriptor == nullptr) return "";
    const auto* reflection = at->GetReflection();
    if (dot != std::string_view::npos) {
      if (!reflection->HasField(*at, descriptor)) return "";
      at = &reflection->GetMessage(*at, descriptor);
      path = path.substr(dot + 1);
      continue;
    }
    using Cpp = google::protobuf::FieldDescriptor::CppType;
    switch (descriptor->cpp_type()) {
      case Cpp::CPPTYPE_STRING:
        return reflection->GetString(*at, descriptor);
      case Cpp::CPPTYPE_INT32:
        return std::to_string(reflection->GetInt32(*at, descriptor));
      case Cpp::CPPTYPE_INT64:
        return std::to_string(reflection->GetInt64(*at, descriptor));
      case Cpp::CPPTYPE_UINT32:
        return std::to_string(reflection->GetUInt32(*at, descriptor));
      case Cpp::CPPTYPE_UINT64:
        return std::to_string(reflection->GetUInt64(*at, descriptor));
      case Cpp::CPPTYPE_BOOL:
        return reflection->GetBool(*at, descriptor) ? "true" : "false";
      case Cpp::CPPTYPE_MESSAGE:
        return reflection->HasField(*at, descriptor) ? "present" : "";
      default:
        return "";
    }
  }
}

}  // namespace quor::testing
