/*
 * Checks the helpers that prepare a raw gRPC call's arguments: strict standard base64 decoding
 * with precise refusal reasons, method path normalization, ASCII request metadata, limited
 * decoding of request chunks, and optional base64 fields. The base64 reasons resurface inside the
 * other helpers' errors, prefixed with the name of the field that failed, so the exact texts
 * matter to every caller.
 */
#include "common/raw_call_args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base64.h"

namespace quor::bridge {
namespace {

TEST(Base64, DecodesCanonicalStandardText) {
  EXPECT_EQ(decode_base64_standard("").value(), "");
  EXPECT_EQ(decode_base64_standard("QQ==").value(), "A");
  EXPECT_EQ(decode_base64_standard("QUI=").value(), "AB");
  EXPECT_EQ(decode_base64_standard("QUJD").value(), "ABC");
  EXPECT_EQ(decode_base64_standard("QUJDRA==").value(), "ABCD");
  // The alphabet's '+' and '/' symbols decode too, giving bytes above 0x7f.
  EXPECT_EQ(decode_base64_standard("+/8=").value(), "\xfb\xff");
  // Every byte value at every place of a quad, over more quads than one block of output holds.
  std::string bytes;
  // 20 rounds of 256 bytes each make 5120 bytes, with the multiplier and offset varying the values
  // from round to round.
  for (int round = 0; round < 20; ++round) {
    for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>(b * (round % 3 + 1) + round));
  }
  // 5120 leaves 2 over a multiple of 3, so lengths 5118, 5119 and 5120 cover an encoding with no
  // padding, with "==" and with "=" in turn.
  for (std::size_t length : {bytes.size() - 2, bytes.size() - 1, bytes.size()}) {
    const std::string part = bytes.substr(0, length);
    EXPECT_EQ(decode_base64_standard(encode_base64_standard(part)).value(), part) << length;
  }
}

// Padding is required, offsets count from 0, and a symbol is reported by its character code, e.g.
// '=' (61) found at offset 4 in "QUJD=". "QR==" is refused because its last symbol leaves bits set
// that the decoded byte does not use, and a length that is not a multiple of 4 is reported with
// the length itself.
TEST(Base64, RefusalReasons) {
  const std::pair<const char*, const char*> cases[] = {
      {"QQ", "Invalid padding"},
      {"QQ=", "Invalid padding"},
      {"QUJD=", "Invalid symbol 61, offset 4."},
      {"QR==", "Invalid last symbol 82, offset 1."},
      {"QUI-", "Invalid symbol 45, offset 3."},
      {"Q UJD", "Invalid symbol 32, offset 1."},
      {"QQ==QUJD", "Invalid symbol 61, offset 2."},
      {"Q===", "Invalid symbol 61, offset 1."},
      {"QUJDR", "Invalid input length: 5"},
      {"QQ=A", "Invalid symbol 61, offset 2."},
      {"QUJDQU.-QUJD", "Invalid symbol 46, offset 6."},
  };
  for (const auto& [text, reason] : cases) {
    auto decoded = decode_base64_standard(text);
    ASSERT_FALSE(decoded.ok()) << text;
    EXPECT_EQ(decoded.error(), reason) << text;
  }
}

// A missing leading slash is added, so an empty path becomes "/", while a space or a line feed
// anywhere in the path is refused.
TEST(RawCallArgs, NormalizesGrpcPaths) {
  EXPECT_EQ(normalize_grpc_path("/a/b").value(), "/a/b");
  EXPECT_EQ(normalize_grpc_path("a/b").value(), "/a/b");
  EXPECT_EQ(normalize_grpc_path("").value(), "/");
  EXPECT_EQ(normalize_grpc_path("quor.v1.Invocation/Invoke").value(), "/quor.v1.Invocation/Invoke");
  EXPECT_EQ(normalize_grpc_path("/a b").error(), "invalid grpc path: invalid uri character");
  EXPECT_EQ(normalize_grpc_path("/a\nb").error(), "invalid grpc path: invalid uri character");
}

TEST(RawCallArgs, BuildsAsciiMetadata) {
  std::map<std::string, std::string> out;
  // Keys come out lowercased while values are kept as given, tab included; success returns
  // nullopt.
  EXPECT_EQ(build_request_metadata({{"X-Request-Id", "r1"}, {"x-tab", "a\tb"}}, out), std::nullopt);
  EXPECT_EQ(out, (std::map<std::string, std::string>{{"x-request-id", "r1"}, {"x-tab", "a\tb"}}));

  // A lowercase key ending in "-bin" gets the binary-metadata error, but "X-Trace-Bin" gets the
  // key-name error, and "X-Request-Id" above is accepted and lowercased. Spaces, colons and an
  // empty key fail the name check, and a line feed fails the value check.
  const std::pair<std::map<std::string, std::string>, const char*> refused[] = {
      {{{"x-trace-bin", "v"}},
       "binary metadata key 'x-trace-bin' is not supported yet; use ASCII metadata keys"},
      {{{"X-Trace-Bin", "v"}},
       "invalid metadata key 'X-Trace-Bin': invalid gRPC metadata key name"},
      {{{"a b", "v"}}, "invalid metadata key 'a b': invalid gRPC metadata key name"},
      {{{"a:b", "v"}}, "invalid metadata key 'a:b': invalid gRPC metadata key name"},
      {{{"", "v"}}, "invalid metadata key '': invalid gRPC metadata key name"},
      {{{"k", "a\nb"}}, "invalid metadata value for key 'k': failed to parse metadata value"},
  };
  for (const auto& [in, error] : refused) {
    // A fresh sink for each case, so output left by one refusal cannot affect the next.
    std::map<std::string, std::string> sink;
    EXPECT_EQ(build_request_metadata(in, sink), error);
  }
}

TEST(RawCallArgs, DecodesRequestChunksWithinTheLimit) {
  // An empty chunk decodes to an empty string and still counts toward the limit.
  EXPECT_EQ(decode_request_chunks({"QQ==", ""}, 2).value(), (std::vector<std::string>{"A", ""}));
  // The count is checked before any chunk is decoded, so three chunks over a limit of 2 report the
  // count even though "x" is not valid base64.
  EXPECT_EQ(decode_request_chunks({"x", "y", "z"}, 2).error(),
            "request chunk count 3 exceeds max_request_chunks 2");
  // A decoding error names the failing chunk by its index, here 1, followed by the base64 reason.
  EXPECT_EQ(decode_request_chunks({"QQ==", "QQ"}, 4).error(),
            "invalid request_chunks_base64[1]: Invalid padding");
}

// An absent value and a blank one both give nullopt; other text is trimmed before decoding, and an
// error names the field it came from.
TEST(RawCallArgs, DecodesOptionalBase64) {
  EXPECT_EQ(decode_optional_base64(std::nullopt, "input_base64").value(), std::nullopt);
  EXPECT_EQ(decode_optional_base64(" \t", "input_base64").value(), std::nullopt);
  EXPECT_EQ(decode_optional_base64(" QQ== ", "input_base64").value(), "A");
  EXPECT_EQ(decode_optional_base64("QR==", "signature_base64").error(),
            "invalid signature_base64: Invalid last symbol 82, offset 1.");
}

}  // namespace
}  // namespace quor::bridge
