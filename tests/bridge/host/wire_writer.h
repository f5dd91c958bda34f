#pragma once
// Writes protobuf wire bytes by hand, so that a test that loads the bridge library needs none of
// the schema's generated classes (the library registers its own in the process).

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace quor::bridge::testing {

class WireWriter {
 public:
  WireWriter& varint(std::uint32_t field, std::uint64_t value) {
    key(field, 0);
    put_varint(value);
    return *this;
  }
  WireWriter& double_value(std::uint32_t field, double value) {
    key(field, 1);
    char bytes[8];
    std::memcpy(bytes, &value, 8);
    out_.append(bytes, 8);
    return *this;
  }
  WireWriter& bytes(std::uint32_t field, std::string_view value) {
    key(field, 2);
    put_varint(value.size());
    out_.append(value);
    return *this;
  }
  WireWriter& message(std::uint32_t field, const WireWriter& inner) {
    return bytes(field, inner.out_);
  }
  const std::string& str() const { return out_; }

 private:
  void key(std::uint32_t field, std::uint32_t wire_type) { put_varint(field << 3 | wire_type); }
  void put_varint(std::uint64_t value) {
    while (value >= 0x80) {
      out_.push_back(static_cast<char>(value | 0x80));
      value >>= 7;
    }
    out_.push_back(static_cast<char>(value));
  }
  std::string out_;
};

}  // namespace quor::bridge::testing
