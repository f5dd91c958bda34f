// Protocol Buffers codec of EncryptedPayload. It sits in the payload of an invocation rather than
// in a gRPC message, so it is read here with the same rules the wire decoder applies.

#include "runtime/security/encrypted_payload.h"

#include "runtime/text.h"

namespace quor::runtime::security {
namespace {

enum WireType : std::uint32_t {
  kVarint = 0,
  kFixed64 = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

// Nesting of unknown groups that the reader follows before it gives up.
constexpr int kMaxGroupDepth = 100;

class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  bool done() const { return pos_ == bytes_.size(); }

  // At most ten bytes, and the tenth may only carry the 64th bit.
  bool varint(std::uint64_t& out) {
    out = 0;
    for (int i = 0; i < 10; ++i) {
      if (pos_ >= bytes_.size()) return false;
      const auto b = static_cast<std::uint8_t>(bytes_[pos_++]);
      if (i == 9 && b > 1) return false;
      out |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) return true;
    }
    return false;
  }

  bool tag(std::uint32_t& field, std::uint32_t& wire_type) {
    std::uint64_t key = 0;
    if (!varint(key) || key > 0xFFFFFFFFu) return false;
    field = static_cast<std::uint32_t>(key >> 3);
    wire_type = static_cast<std::uint32_t>(key & 7);
    return field != 0;
  }

  bool length_delimited(std::string_view& out) {
    std::uint64_t len = 0;
    if (!varint(len) || len > bytes_.size() - pos_) return false;
    out = bytes_.substr(pos_, static_cast<std::size_t>(len));
    pos_ += static_cast<std::size_t>(len);
    return true;
  }

  bool skip(std::size_t count) {
    if (count > bytes_.size() - pos_) return false;
    pos_ += count;
    return true;
  }

  // Skips the value of an unknown field; a group is skipped up to its matching end tag.
  bool skip_value(std::uint32_t field, std::uint32_t wire_type, int depth) {
    std::uint64_t ignored = 0;
    std::string_view ignored_bytes;
    switch (wire_type) {
      case kVarint:
        return varint(ignored);
      case kFixed64:
        return skip(8);
      case kLengthDelimited:
        return length_delimited(ignored_bytes);
      case kFixed32:
        return skip(4);
      case kStartGroup: {
        if (depth >= kMaxGroupDepth) return false;
        for (;;) {
          std::uint32_t inner_field = 0;
          std::uint32_t inner_type = 0;
          if (!tag(inner_field, inner_type)) return false;
          if (inner_type == kEndGroup) return inner_field == field;
          if (!skip_value(inner_field, inner_type, depth + 1)) return false;
        }
      }
      default:
        // An end tag without its group, or wire types 6 and 7.
        return false;
    }
  }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

void put_varint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

void put_bytes(std::string& out, std::uint32_t field, std::string_view value) {
  put_varint(out, (field << 3) | kLengthDelimited);
  put_varint(out, value.size());
  out.append(value);
}

}  // namespace

std::optional<EncryptedPayload> decode_encrypted_payload(std::string_view bytes) {
  EncryptedPayload payload;
  Reader reader(bytes);
  while (!reader.done()) {
    std::uint32_t field = 0;
    std::uint32_t wire_type = 0;
    if (!reader.tag(field, wire_type)) return std::nullopt;
    if (field < 1 || field > 6) {
      if (!reader.skip_value(field, wire_type, 0)) return std::nullopt;
      continue;
    }
    if (field == 1) {
      std::uint64_t value = 0;
      if (wire_type != kVarint || !reader.varint(value)) return std::nullopt;
      // int32 keeps the low 32 bits of the varint, as negative values are sign-extended.
      payload.algorithm = static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
      continue;
    }
    std::string_view value;
    if (wire_type != kLengthDelimited || !reader.length_delimited(value)) return std::nullopt;
    switch (field) {
      case 2:
        if (!is_valid_utf8(value)) return std::nullopt;
        payload.key_id = value;
        break;
      case 3:
        payload.nonce = value;
        break;
      case 4:
        payload.ciphertext = value;
        break;
      case 5:
        payload.auth_tag = value;
        break;
      default:
        payload.aad = value;
        break;
    }
  }
  return payload;
}

std::string encode_encrypted_payload(const EncryptedPayload& payload) {
  std::string out;
  out.reserve(payload.ciphertext.size() + payload.key_id.size() + payload.aad.size() + 64);
  put_varint(out, (1u << 3) | kVarint);
  // A negative int32 is written as its 64-bit sign extension, ten bytes.
  put_varint(out, static_cast<std::uint64_t>(static_cast<std::int64_t>(payload.algorithm)));
  if (!payload.key_id.empty()) put_bytes(out, 2, payload.key_id);
  put_bytes(out, 3, payload.nonce);
  if (!payload.ciphertext.empty()) put_bytes(out, 4, payload.ciphertext);
  if (!payload.auth_tag.empty()) put_bytes(out, 5, payload.auth_tag);
  if (!payload.aad.empty()) put_bytes(out, 6, payload.aad);
  return out;
}

}  // namespace quor::runtime::security
