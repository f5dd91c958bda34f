// Digests, MACs, base64 codecs, X25519 and AEAD of the security module, against published
// known-answer vectors and tampering.

#include "runtime/security/crypto.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/hex.h"

namespace quor::runtime::security {
namespace {

using quor::testing::unhex;

// Digests are compared as lowercase hex, and the empty input must hash like any other input rather
// than fail.
TEST(Digest, Sha256KnownAnswers) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Digest, FileDigestMatchesInMemoryDigestAcrossBlockBoundaries) {
  // Six random bytes in hex give the directory a unique name, so concurrent runs do not share the
  // same files.
  const auto dir =
      std::filesystem::temp_directory_path() / ("quor-sha-" + hex_encode(*random_bytes(6)));
  std::filesystem::create_directories(dir);
  std::string big;
  // The file is 65536 * 3 + 17 = 196625 bytes: three full 65536-byte chunks and a 17-byte tail.
  // Because 251 does not divide 65536, no two chunks hold the same bytes.
  for (std::size_t i = 0; i < 65536 * 3 + 17; ++i) big.push_back(static_cast<char>(i * 31 % 251));
  // The empty file is checked as well, so a file read that yields zero bytes must still produce
  // the empty-input digest.
  for (const std::string& content : {std::string(), big}) {
    const auto path = dir / "payload.bin";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is digested.
    std::ofstream(path, std::ios::binary)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
    const FileDigest digest = sha256_file_hex(path);
    ASSERT_TRUE(digest.ok()) << digest.error;
    EXPECT_EQ(digest.digest, sha256_hex(content));
  }
  const auto missing = dir / "missing.bin";
  // A file that does not exist is reported through the result's error field, not thrown.
  const FileDigest failed = sha256_file_hex(missing);
  EXPECT_FALSE(failed.ok());
  // The error begins with "open payload ", then the path, then ": ", and the OS detail follows.
  EXPECT_TRUE(failed.error.starts_with("open payload " + missing.string() + ": ")) << failed.error;
  std::filesystem::remove_all(dir);
}

TEST(Digest, HmacKnownAnswers) {
  // RFC 4231 test case 2 and RFC 2202 test case 2; the empty key is a key like any other.
  EXPECT_EQ(hex_encode(hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // Both MAC widths are checked, so a mix-up between the SHA-1 and SHA-256 variants fails one of
  // them.
  EXPECT_EQ(hex_encode(hmac_sha1("Jefe", "what do ya want for nothing?")),
            "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  EXPECT_EQ(hex_encode(hmac_sha256("", "")),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  EXPECT_EQ(hex_encode(hmac_sha1("", "")), "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d");
}

// The standard codec pads with "=", while the url codec drops the padding. Both must round-trip
// every prefix of "foobar".
TEST(Base64, EncodesRfc4648Vectors) {
  const std::pair<std::string, std::string> cases[] = {{"", ""},
                                                       {"f", "Zg=="},
                                                       {"fo", "Zm8="},
                                                       {"foo", "Zm9v"},
                                                       {"foob", "Zm9vYg=="},
                                                       {"fooba", "Zm9vYmE="},
                                                       {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(plain), encoded);
    EXPECT_EQ(base64_decode(encoded), plain);
    // Takes the standard form up to its first "=", e.g. "Zg==" becomes "Zg". When there is no
    // padding, find gives npos and the whole string is kept.
    std::string unpadded = encoded.substr(0, encoded.find('='));
    EXPECT_EQ(base64url_encode(plain), unpadded);
    EXPECT_EQ(base64url_decode(unpadded), plain);
  }
  // Bytes 0xfb 0xff use the last two alphabet positions, which are "+/" in the standard alphabet
  // and "-_" in the url one.
  EXPECT_EQ(base64_encode("\xfb\xff"), "+/8=");
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
}

TEST(Base64, StrictDecodersRefuseEveryOtherSpelling) {
  struct Case {
    std::string text;
    bool url_ok;
    bool standard_ok;
  };
  // Each text gives whether the url decoder and the standard decoder should accept it. Only the
  // canonical spelling in each alphabet is accepted, and the empty string is valid for both.
  const Case cases[] = {
      {"Zm8", true, false},                          // standard needs padding
      {"Zm8=", false, true},                         // url refuses "=" anywhere
      {"Zm9", false, false},                         // last character carries non-zero unused bits
      {"Zm9=", false, false},  {"Z", false, false},  // a single dangling character
      {"Zg=", false, false},   {"Z===", false, false},
      {"Zm=v", false, false},  {"-_8", true, false},  // url alphabet only
      {"+/8=", false, true},                          // standard alphabet only
      {"Zm 8", false, false},                         // no white space
      {"Zm8\n", false, false}, {"", true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base64url_decode(c.text).has_value(), c.url_ok) << c.text;
    EXPECT_EQ(base64_decode(c.text).has_value(), c.standard_ok) << c.text;
  }
}

// The argument order is the own scalar first, then the peer's u-coordinate, and the result is
// optional.
TEST(X25519, Rfc7748Vectors) {
  EXPECT_EQ(hex_encode(
                *x25519(unhex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                        unhex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"))),
            "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
  const std::string alice =
      unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const std::string bob = unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(hex_encode(x25519_public_key(alice)),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex_encode(x25519_public_key(bob)),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  // Each side combines its own private key with the other's public key and must reach the same
  // shared value.
  EXPECT_EQ(hex_encode(*x25519(alice, x25519_public_key(bob))), shared);
  EXPECT_EQ(hex_encode(*x25519(bob, x25519_public_key(alice))), shared);
}

TEST(X25519, GeneratedPairsAgreeAndBadInputIsRefused) {
  const KeyPair a = x25519_generate();
  const KeyPair b = x25519_generate();
  ASSERT_EQ(a.public_key.size(), 32u);
  EXPECT_EQ(x25519(a.private_key, b.public_key), x25519(b.private_key, a.public_key));
  EXPECT_EQ(x25519_public_key(a.private_key), a.public_key);
  // A peer key one byte short (31 bytes) or a private key one byte long (33 bytes) is refused with
  // an empty optional.
  EXPECT_FALSE(x25519(a.private_key, b.public_key.substr(1)).has_value());
  EXPECT_FALSE(x25519(a.private_key + "x", b.public_key).has_value());
  // x25519_public_key has no optional result and reports a bad-length private key as an empty
  // string.
  EXPECT_EQ(x25519_public_key(a.private_key.substr(1)), "");
}

TEST(X25519, SmallOrderPeerGivesTheAllZeroResult) {
  // u = 0 and u = 1 are points of small order; the function's value is then all zeros.
  const KeyPair own = x25519_generate();
  // u = 1 is written as a leading 0x01 followed by 31 zero bytes, since the coordinate is
  // little-endian.
  for (const std::string& peer : {std::string(32, '\0'), "\x01" + std::string(31, '\0')}) {
    // The all-zero output comes back as a value, not refused, so callers who must reject it need
    // to compare it themselves.
    EXPECT_EQ(x25519(own.private_key, peer), std::string(32, '\0'));
  }
}

class Aead : public ::testing::TestWithParam<AeadAlgorithm> {};

// Runs once per algorithm from the instantiation below, with a fresh random 32-byte key and
// 12-byte nonce each time.
TEST_P(Aead, RoundTripsAndRefusesAnyTampering) {
  const AeadAlgorithm alg = GetParam();
  const std::string key = *random_bytes(32);
  const std::string nonce = *random_bytes(12);
  const std::string aad = "req-1";
  for (const std::string& plain : {std::string(), std::string("hello, sealed world")}) {
    const AeadSealed sealed = aead_seal(alg, key, nonce, plain, aad);
    ASSERT_EQ(sealed.status, AeadStatus::kOk);
    // The ciphertext has the same length as the plaintext, and the tag is returned separately.
    EXPECT_EQ(sealed.ciphertext.size(), plain.size());
    EXPECT_EQ(sealed.tag.size(), kAeadTagBytes);
    const AeadOpened opened = aead_open(alg, key, nonce, sealed.ciphertext, sealed.tag, aad);
    ASSERT_EQ(opened.status, AeadStatus::kOk);
    EXPECT_EQ(opened.plaintext, plain);

    // Takes its string by value and flips the lowest bit of byte i, leaving the original sealed
    // output untouched for the next check.
    auto flipped = [](std::string s, std::size_t i) {
      s[i] = static_cast<char>(s[i] ^ 0x01);
      return s;
    };
    // For the empty plaintext this loop does not run, so only the tag, aad, key and nonce checks
    // apply to it.
    for (std::size_t i = 0; i < sealed.ciphertext.size(); ++i) {
      EXPECT_EQ(aead_open(alg, key, nonce, flipped(sealed.ciphertext, i), sealed.tag, aad).status,
                AeadStatus::kFailed);
    }
    for (std::size_t i = 0; i < sealed.tag.size(); ++i) {
      EXPECT_EQ(aead_open(alg, key, nonce, sealed.ciphertext, flipped(sealed.tag, i), aad).status,
                AeadStatus::kFailed);
    }
    EXPECT_EQ(aead_open(alg, key, nonce, sealed.ciphertext, sealed.tag, "req-2").status,
              AeadStatus::kFailed);
    EXPECT_EQ(aead_open(alg, flipped(key, 0), nonce, sealed.ciphertext, sealed.tag, aad).status,
              AeadStatus::kFailed);
    // Index 11 is the last byte of the 12-byte nonce.
    EXPECT_EQ(aead_open(alg, key, flipped(nonce, 11), sealed.ciphertext, sealed.tag, aad).status,
              AeadStatus::kFailed);
    // A tag one byte short of the 16-byte tag used below must fail, and no plaintext may be
    // returned with the failure.
    const AeadOpened short_tag =
        aead_open(alg, key, nonce, sealed.ciphertext, sealed.tag.substr(0, 15), aad);
    EXPECT_EQ(short_tag.status, AeadStatus::kFailed);
    EXPECT_TRUE(short_tag.plaintext.empty());
  }
  // A 31-byte key and an 11-byte nonce are refused by status before any sealing happens.
  EXPECT_EQ(aead_seal(alg, key.substr(1), nonce, "x", aad).status, AeadStatus::kInvalidKey);
  EXPECT_EQ(aead_seal(alg, key, nonce.substr(1), "x", aad).status, AeadStatus::kInvalidNonce);
  // The ciphertext and 16-byte tag here are well formed, so kInvalidKey shows the 33-byte key
  // length is checked on open too.
  EXPECT_EQ(aead_open(alg, key + "k", nonce, "x", std::string(16, 'x'), aad).status,
            AeadStatus::kInvalidKey);
}

INSTANTIATE_TEST_SUITE_P(Algorithms, Aead,
                         ::testing::Values(AeadAlgorithm::kAes256Gcm,
                                           AeadAlgorithm::kChaCha20Poly1305),
                         [](const auto& info) {
                           // Only two algorithms are instantiated, so any value that is not
                           // AES-256-GCM is named chacha20_poly1305.
                           return std::string(info.param == AeadAlgorithm::kAes256Gcm
                                                  ? "aes_256_gcm"
                                                  : "chacha20_poly1305");
                         });

TEST(AeadKnownAnswer, AesGcmAndTheTwoAlgorithmsAreDistinct) {
  // McGrew-Viega GCM test case 14: zero key, zero nonce, one zero block.
  const std::string key(32, '\0');
  const std::string nonce(12, '\0');
  const AeadSealed sealed =
      aead_seal(AeadAlgorithm::kAes256Gcm, key, nonce, std::string(16, '\0'), "");
  EXPECT_EQ(hex_encode(sealed.ciphertext), "cea7403d4d606b6e074ec5d3baf39d18");
  EXPECT_EQ(hex_encode(sealed.tag), "d0d1c8a799996bf0265b98b5d48ab919");
  // Opening the AES-GCM output with ChaCha20-Poly1305, using the same key and nonce, must fail,
  // showing the algorithm choice is not ignored.
  EXPECT_EQ(
      aead_open(AeadAlgorithm::kChaCha20Poly1305, key, nonce, sealed.ciphertext, sealed.tag, "")
          .status,
      AeadStatus::kFailed);
}

}  // namespace
}  // namespace quor::runtime::security
