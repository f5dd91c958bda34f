/*
 * Checks one protobuf message's bytes against its MessagePlan before protobuf parses them. run
 * calls fields, which reads each key and looks up its number. An unknown number goes to skip; a
 * known one goes to read, which matches the wire type to the field's kind and then reads a varint,
 * a fixed-width value, a length-delimited value, a packed run or a nested message. The first
 * failure sets error_'s description and returns false all the way up. Each fields level it passes
 * through adds its (message, field) pair, so the path ends up innermost first. All levels share
 * the cursor p_, and nesting is limited by a budget that drops by one per message or group level.
 */
#include "wire/wire_walk.h"

#include <cstring>
#include <string>

namespace quor::wire::detail {
namespace {

// The values are the wire type numbers carried in a key's low three bits.
enum WireType : unsigned {
  varint_type = 0,
  sixty_four_bit = 1,
  length_delimited = 2,
  start_group = 3,
  end_group = 4,
  thirty_two_bit = 5,
};

// Indexes the table directly; key() refuses wire types above 5 before any of them can reach here.
const char* wire_type_name(unsigned wire_type) {
  static constexpr const char* names[] = {"Varint",     "SixtyFourBit", "LengthDelimited",
                                          "StartGroup", "EndGroup",     "ThirtyTwoBit"};
  return names[wire_type];
}

// Protobuf's parser reads keys and length prefixes of at most this many bytes.
constexpr std::ptrdiff_t parser_prefix_bytes = 5;

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(const std::uint8_t* s, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    if (s[i] < 0x80) {
      // Tests eight bytes at a time: if no byte in the word has its top bit set, all eight are
      // ASCII. memcpy avoids reading an unaligned word.
      while (n - i >= 8) {
        std::uint64_t word;
        std::memcpy(&word, s + i, 8);
        if ((word & 0x8080808080808080ULL) != 0) break;
        i += 8;
      }
      while (i < n && s[i] < 0x80) ++i;
      continue;
    }
    const std::uint8_t lead = s[i];
    const std::size_t left = n - i;
    // Because of short-circuiting, cont is only called after the `left` check, so it never reads
    // at or past n.
    const auto cont = [&](std::size_t k) { return (s[i + k] & 0xC0) == 0x80; };
    if (lead >= 0xC2 && lead <= 0xDF) {
      if (left < 2 || !cont(1)) return false;
      i += 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      if (left < 3 || !cont(1) || !cont(2)) return false;
      // E0 80 80 is refused because it is an overlong form of U+0000, and ED A0 80 below is
      // refused because it is the surrogate U+D800.
      if (lead == 0xE0 && s[i + 1] < 0xA0) return false;  // overlong
      if (lead == 0xED && s[i + 1] > 0x9F) return false;  // surrogate
      i += 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return false;
      if (lead == 0xF0 && s[i + 1] < 0x90) return false;  // overlong
      if (lead == 0xF4 && s[i + 1] > 0x8F) return false;  // above U+10FFFF
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

// Reads one message's bytes. Nested content is read against the whole remaining input, not a
// slice of it: a field may run past its message's end, which is then refused once it is read.
class Walker {
 public:
  explicit Walker(std::string_view bytes)
      : p_(reinterpret_cast<const std::uint8_t*>(bytes.data())), end_(p_ + bytes.size()) {}

  WalkResult run(const MessagePlan& plan) {
    WalkResult result;
    // The error is moved out only on failure, but both flags are reported either way.
    if (!fields(plan, end_, request_budget)) result.error = std::move(error_);
    result.saw_unknown = saw_unknown_;
    result.overlong_prefix = overlong_prefix_;
    return result;
  }

 private:
  // Sets only the description; callers add the path entries as the failure unwinds. Returning
  // false lets a caller write `return fail(...)`.
  bool fail(std::string description) {
    error_.description = std::move(description);
    return false;
  }

  // For example, a varint field sent with wire type 1 gives "invalid wire type: SixtyFourBit
  // (expected Varint)".
  bool wrong_wire_type(unsigned actual, unsigned expected) {
    return fail(std::string("invalid wire type: ") + wire_type_name(actual) + " (expected " +
                wire_type_name(expected) + ")");
  }

  // At most 10 bytes, the tenth only 0 or 1.
  bool varint(std::uint64_t& value) {
    // Handles the common single-byte case. An empty input falls through to the loop, which stops
    // at once and fails.
    if (p_ != end_ && *p_ < 0x80) [[likely]] {
      value = *p_++;
      return true;
    }
    std::uint64_t result = 0;
    for (unsigned i = 0; i < 10; ++i) {
      if (p_ == end_) break;
      const std::uint8_t byte = *p_++;
      // The tenth byte lands at bit 63 (9 × 7), so only its lowest bit fits; any value above 1,
      // including a further continuation bit, is refused.
      if (i == 9 && byte > 1) break;
      result |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
      if (byte < 0x80) {
        value = result;
        return true;
      }
    }
    return fail("invalid varint");
  }

  bool key(std::uint32_t& number, unsigned& wire_type) {
    const std::uint8_t* start = p_;
    std::uint64_t value;
    if (!varint(value)) return false;
    // A padded key is accepted but flagged. For example, 88 80 80 80 80 00 is key 8 written in six
    // bytes, which makes decode_checked rewrite the bytes in shortest form before parsing.
    if (p_ - start > parser_prefix_bytes) overlong_prefix_ = true;
    // A key value of 0x1A, for example, gives wire type 2 and field number 3. Values above 32
    // bits, wire types 6 and 7, and field number 0 are refused.
    if (value > 0xFFFFFFFFULL) return fail("invalid key value: " + std::to_string(value));
    wire_type = static_cast<unsigned>(value & 7);
    if (wire_type > thirty_two_bit) {
      return fail("invalid wire type value: " + std::to_string(wire_type));
    }
    number = static_cast<std::uint32_t>(value >> 3);
    if (number == 0) return fail("invalid tag value: 0");
    return true;
  }

  // A length prefix that must fit in the remaining input.
  bool length(std::uint64_t& length) {
    const std::uint8_t* start = p_;
    if (!varint(length)) return false;
    if (p_ - start > parser_prefix_bytes) overlong_prefix_ = true;
    // The length is compared with the whole remaining input, not with the enclosing message's
    // limit; overrunning that limit is caught afterwards by nested() or packed().
    if (length > static_cast<std::uint64_t>(end_ - p_)) return fail("buffer underflow");
    return true;
  }

  bool fixed(std::size_t width) {
    if (static_cast<std::size_t>(end_ - p_) < width) return fail("buffer underflow");
    p_ += width;
    return true;
  }

  bool fields(const MessagePlan& plan, const std::uint8_t* limit, std::uint32_t budget) {
    // A field may carry p_ past `limit`. The loop then ends, and the caller compares p_ with the
    // limit.
    while (p_ < limit) {
      std::uint32_t number;
      unsigned wire_type;
      if (!key(number, wire_type)) return false;
      const FieldPlan* field = plan.find(number);
      if (field == nullptr) {
        saw_unknown_ = true;
        // A failure inside a skipped field adds no path entry for that field.
        if (!skip(wire_type, number, budget)) return false;
      } else if (!read(*field, wire_type, budget)) [[unlikely]] {
        // A map entry adds no pair of its own, so a failure in a key or value is named by the map
        // field in the enclosing message.
        if (!plan.map_entry) error_.path.emplace_back(plan.name, field->path_name);
        return false;
      }
    }
    return true;
  }

  bool read(const FieldPlan& field, unsigned wire_type, std::uint32_t budget) {
    switch (field.kind) {
      case Kind::varint:
        // Repeated scalar fields also accept a length-delimited packed run.
        if (wire_type == length_delimited && field.repeated) return packed(field.kind);
        if (wire_type != varint_type) return wrong_wire_type(wire_type, varint_type);
        {
          std::uint64_t ignored;
          return varint(ignored);
        }
      case Kind::fixed64:
        if (wire_type == length_delimited && field.repeated) return packed(field.kind);
        if (wire_type != sixty_four_bit) return wrong_wire_type(wire_type, sixty_four_bit);
        return fixed(8);
      case Kind::fixed32:
        if (wire_type == length_delimited && field.repeated) return packed(field.kind);
        if (wire_type != thirty_two_bit) return wrong_wire_type(wire_type, thirty_two_bit);
        return fixed(4);
      case Kind::string:
      case Kind::bytes: {
        if (wire_type != length_delimited) return wrong_wire_type(wire_type, length_delimited);
        std::uint64_t size;
        if (!length(size)) return false;
        // Only strings are UTF-8 checked; bytes fields are skipped unread. length() has already
        // made sure `size` bytes remain.
        if (field.kind == Kind::string && !valid_utf8(p_, size)) {
          return fail("invalid string value: data is not UTF-8 encoded");
        }
        p_ += size;
        return true;
      }
      case Kind::message:
      case Kind::map:
        if (wire_type != length_delimited) return wrong_wire_type(wire_type, length_delimited);
        return nested(*field.nested, budget);
    }
    return true;
  }

  bool nested(const MessagePlan& plan, std::uint32_t budget) {
    // The outermost message gets a budget of 100, and each nested level calls this with one less,
    // so the 101st level of nesting is refused before its length is read.
    if (budget == 0) return fail("recursion limit reached");
    std::uint64_t size;
    if (!length(size)) return false;
    const std::uint8_t* limit = p_ + size;
    if (!fields(plan, limit, budget - 1)) return false;
    // Here the inner fields stopped past the limit, as when a message declares length 3 but holds
    // a string field of 5 bytes.
    if (p_ != limit) return fail("delimited length exceeded");
    return true;
  }

  bool packed(Kind kind) {
    std::uint64_t size;
    if (!length(size)) return false;
    const std::uint8_t* limit = p_ + size;
    if (kind == Kind::varint) {
      // Varints are read until the limit; one that runs past it is caught below.
      while (p_ < limit) {
        std::uint64_t ignored;
        if (!varint(ignored)) return false;
      }
    } else {
      const std::uint64_t width = kind == Kind::fixed64 ? 8 : 4;
      // The element count rounds up. For example, a size of 10 with width 4 gives 3 elements, or
      // 12 bytes. That fails as underflow if fewer than 12 bytes remain in the input, and
      // otherwise lands past the limit. So a size that is not a multiple of the width is always
      // refused.
      const std::uint64_t elements = (size + width - 1) / width;
      // The last element may run past the run's end, and past the input's.
      if (elements * width > static_cast<std::uint64_t>(end_ - p_)) return fail("buffer underflow");
      p_ += elements * width;
    }
    if (p_ != limit) return fail("delimited length exceeded");
    return true;
  }

  // Skips a field the message does not declare; groups are skipped field by field.
  bool skip(unsigned wire_type, std::uint32_t number, std::uint32_t budget) {
    // The budget is checked for every skipped field, scalars included, so an unknown field at
    // budget 0 fails even if it is not a group.
    if (budget == 0) return fail("recursion limit reached");
    std::uint64_t size = 0;
    switch (wire_type) {
      case varint_type:
        return varint(size);
      case sixty_four_bit:
        return fixed(8);
      case thirty_two_bit:
        return fixed(4);
      case length_delimited:
        if (!length(size)) return false;
        // length() has already checked that `size` bytes remain in the input.
        p_ += size;
        return true;
      case start_group:
        // Inner keys are read until the matching end-group key, against the whole input rather
        // than any enclosing limit. Nested groups spend the budget one level each.
        for (;;) {
          std::uint32_t inner_number;
          unsigned inner_type;
          if (!key(inner_number, inner_type)) return false;
          if (inner_type == end_group) {
            if (inner_number != number) return fail("unexpected end group tag");
            return true;
          }
          if (!skip(inner_type, inner_number, budget - 1)) return false;
        }
      default:
        // Only wire type 4 arrives here, because key() refused types above 5; an end-group key
        // with no open group is refused.
        return fail("unexpected end group tag");
    }
  }

  // A single cursor is shared by every nesting level; nested and packed reads advance it in place.
  const std::uint8_t* p_;
  const std::uint8_t* const end_;
  DecodeError error_;
  // Set by any unknown field at any depth, and also when the walk then fails.
  bool saw_unknown_ = false;
  // Set only by keys and length prefixes longer than five bytes, not by padded varint values.
  bool overlong_prefix_ = false;
};

}  // namespace

// Each call uses a new Walker, so calls share no state beyond the read-only plan.
WalkResult walk(const MessagePlan& plan, std::string_view bytes) { return Walker(bytes).run(plan); }

}  // namespace quor::wire::detail
