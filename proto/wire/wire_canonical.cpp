/*
 * Re-encodes bytes that walk has already accepted so that every key and every length prefix takes
 * its shortest varint form. Rewriter copies one field at a time into the output. Varint values and
 * fixed payloads are copied byte for byte. A declared message or map field is rewritten into a
 * temporary string first, so its new length is known before that length is written. Groups are
 * copied field by field with no plan, and every other length-delimited payload is copied as it
 * stands.
 */
#include "wire/wire_canonical.h"

namespace quor::wire::detail {
namespace {

// Writes seven bits per byte, low bits first, with the top bit set on every byte but the last; for
// example, 300 becomes AC 02.
void put_varint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

// Walks bytes already known to be well formed, so nothing here is checked again.
class Rewriter {
 public:
  explicit Rewriter(std::string_view bytes)
      : p_(reinterpret_cast<const std::uint8_t*>(bytes.data())), end_(p_ + bytes.size()) {}

  // The reservation is enough because keys and prefixes can only get shorter, so the output never
  // exceeds the input's size.
  std::string run(const MessagePlan& plan) {
    std::string out;
    out.reserve(static_cast<std::size_t>(end_ - p_));
    fields(&plan, end_, out);
    return out;
  }

 private:
  // Nothing here checks the end of the input or the length of a varint; both rely on walk having
  // accepted the same bytes.
  std::uint64_t varint() {
    std::uint64_t value = 0;
    for (unsigned shift = 0;; shift += 7) {
      const std::uint8_t byte = *p_++;
      value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
      if (byte < 0x80) return value;
    }
  }

  void copy(std::size_t size, std::string& out) {
    out.append(reinterpret_cast<const char*>(p_), size);
    p_ += size;
  }

  // `plan` is null inside unknown groups, whose fields are all unknown.
  void fields(const MessagePlan* plan, const std::uint8_t* limit, std::string& out) {
    while (p_ < limit) field(plan, out);
  }

  // Copies one field; returns false when it was the end of the enclosing group.
  bool field(const MessagePlan* plan, std::string& out) {
    const std::uint64_t key = varint();
    put_varint(out, key);
    const auto number = static_cast<std::uint32_t>(key >> 3);
    switch (key & 7) {
      case 0: {
        // A varint value is copied unchanged, with any padding bytes it has, because only keys and
        // length prefixes are rewritten.
        const std::uint8_t* start = p_;
        while (*p_ >= 0x80) ++p_;
        ++p_;
        out.append(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p_ - start));
        return true;
      }
      case 1:
        copy(8, out);
        return true;
      case 5:
        copy(4, out);
        return true;
      case 2: {
        const std::uint64_t size = varint();
        const FieldPlan* known = plan != nullptr ? plan->find(number) : nullptr;
        // Keys inside the nested message may shrink, which changes its length, so the inner bytes
        // are built first and the prefix is taken from their final size.
        if (known != nullptr && known->nested != nullptr) {
          std::string inner;
          fields(known->nested, p_ + size, inner);
          put_varint(out, inner.size());
          out += inner;
        } else {
          put_varint(out, size);
          copy(static_cast<std::size_t>(size), out);
        }
        return true;
      }
      case 3:
        // field() writes each key before it switches on the wire type, so the closing end-group
        // key is already in the output when this loop stops on it.
        while (field(nullptr, out)) {
        }
        return true;
      // Wire type 4 (end group) lands here; the walk has already refused types 6 and 7.
      default:
        return false;
    }
  }

  const std::uint8_t* p_;
  const std::uint8_t* const end_;
};

}  // namespace

// A new Rewriter is made for each call, so calls share no cursor.
std::string canonical_form(const MessagePlan& plan, std::string_view checked) {
  return Rewriter(checked).run(plan);
}

}  // namespace quor::wire::detail
