// Ed25519 and ECDSA P-256 verification: known-answer vectors, every reason code in its order of
// checks, and a flipped byte anywhere.

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include "runtime/security/crypto.h"
#include "support/hex.h"

namespace quor::runtime::security {
namespace {

using quor::testing::unhex;

// Checks verify_ed25519_signature and verify_p256_signature with known-answer vectors, ordered
// tables of malformed keys and signatures, and single-bit flips across key, message and signature.
// Helpers build the inputs. flip toggles bits in one byte of a copy, and is_curve_point decides
// independently, with OpenSSL big numbers, whether 32 bytes decode to an Ed25519 point. For P-256,
// compressed, der_of, fixed_of and negate_scalar convert between key and signature encodings and
// produce the high-S twin. The reason expected for a flipped byte is computed per case, so results
// do not hinge on the random keys.
std::string flip(std::string s, std::size_t i, unsigned char bits = 0x01) {
  s[i] = static_cast<char>(s[i] ^ bits);
  return s;
}

// Hex strings for the seed, public key, message and signature; the first message is empty.
struct Rfc8032Case {
  const char* seed;
  const char* public_key;
  const char* message;
  const char* signature;
};

// RFC 8032 section 7.1, tests 1 to 3.
const Rfc8032Case kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e3970"
     "1cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613"
     "d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760"
     "984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

// The vectors pin key derivation and deterministic signing as well as verification.
TEST(Ed25519, Rfc8032Vectors) {
  for (const Rfc8032Case& c : kRfc8032) {
    const std::string seed = unhex(c.seed);
    const std::string message = unhex(c.message);
    EXPECT_EQ(hex_encode(ed25519_public_key(seed)), c.public_key);
    EXPECT_EQ(hex_encode(ed25519_sign(seed, message)), c.signature);
    EXPECT_TRUE(verify_ed25519_signature(unhex(c.public_key), message, unhex(c.signature)).valid());
  }
}

// Independent test of RFC 8032 point decoding for the flip test: y < p and a square root of
// (y^2 - 1) / (d y^2 + 1), found with OpenSSL's modular square root.
bool is_curve_point(const std::string& key) {
  // Bit 255 carries the sign of x; masking it off leaves y as the low 255 bits read little-endian.
  std::string le = key;
  const bool sign = (static_cast<unsigned char>(le[31]) & 0x80) != 0;
  le[31] = static_cast<char>(le[31] & 0x7F);
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* p = BN_new();
  BIGNUM* d = BN_new();
  BIGNUM* y = BN_lebin2bn(reinterpret_cast<const unsigned char*>(le.data()), 32, nullptr);
  BIGNUM* num = BN_new();
  BIGNUM* den = BN_new();
  // p = 2^255 - 19, formed as one set bit minus 19.
  BN_set_bit(p, 255);
  BN_sub_word(p, 19);
  BN_hex2bn(&d, "52036CEE2B6FFE738CC740797779E89800700A4D4141D8AB75EB4DCA135978A3");
  // A y at or above p is refused as non-canonical before any arithmetic.
  bool ok = BN_cmp(y, p) < 0;
  if (ok) {
    // num first holds y^2 so den = d y^2 + 1 can be formed, and only then is num reused for y^2 -
    // 1.
    BN_mod_sqr(num, y, p, ctx);
    BN_mod_mul(den, d, num, p, ctx);
    BN_mod_add(den, den, BN_value_one(), p, ctx);
    BN_mod_sub(num, num, BN_value_one(), p, ctx);
    BN_mod_inverse(den, den, p, ctx);
    BN_mod_mul(num, num, den, p, ctx);
    // A zero ratio forces x = 0, which has no negative form, so the point exists only with the
    // sign bit clear.
    if (BN_is_zero(num)) {
      ok = !sign;
    } else {
      // BN_mod_sqrt returns null when no root exists, which is the not-a-point case; a root that
      // is found is freed unused.
      BIGNUM* root = BN_mod_sqrt(nullptr, num, p, ctx);
      ok = root != nullptr;
      BN_free(root);
    }
  }
  for (BIGNUM* bn : {p, d, y, num, den}) BN_free(bn);
  BN_CTX_free(ctx);
  return ok;
}

TEST(Ed25519, FlippedByteAnywhereFailsWithItsReason) {
  const KeyPair key = ed25519_generate();
  const std::string message = "signed text";
  const std::string signature = ed25519_sign(key.private_key, message);
  ASSERT_TRUE(verify_ed25519_signature(key.public_key, message, signature).valid());
  for (std::size_t i = 0; i < message.size(); ++i) {
    EXPECT_EQ(verify_ed25519_signature(key.public_key, flip(message, i), signature).reason,
              kSignatureMismatch);
  }
  // A flip anywhere in the signature is reported as a mismatch, not a malformed signature, even
  // when it pushes S to L or above in the top byte.
  for (std::size_t i = 0; i < signature.size(); ++i) {
    EXPECT_EQ(verify_ed25519_signature(key.public_key, message, flip(signature, i)).reason,
              kSignatureMismatch);
  }
  // Each key byte is flipped at bit 0x01 and at bit 0x40. Flips that stay on the curve must fail
  // as mismatches, the rest as invalid keys, and not_points > 0 shows the second branch actually
  // ran.
  int not_points = 0;
  for (std::size_t i = 0; i < key.public_key.size(); ++i) {
    for (unsigned char bits : {0x01, 0x40}) {
      const std::string bad = flip(key.public_key, i, bits);
      const bool point = is_curve_point(bad);
      not_points += point ? 0 : 1;
      EXPECT_EQ(verify_ed25519_signature(bad, message, signature).reason,
                point ? kSignatureMismatch : kInvalidEd25519PublicKey)
          << "byte " << i;
    }
  }
  EXPECT_GT(not_points, 0);
}

// Key length is checked first, then point decoding, then signature length, so a bad key hides a
// bad signature.
TEST(Ed25519, ReasonsInTheirOrder) {
  const KeyPair key = ed25519_generate();
  const std::string sig = ed25519_sign(key.private_key, "m");
  // x = 0 exists only for y = 1 and y = p - 1; with the sign bit set the encoding is invalid.
  std::string y_one(32, '\0');
  // Little-endian y = 1.
  y_one[0] = 1;
  std::string y_minus_one =
      unhex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  struct Case {
    std::string name;
    std::string key;
    std::string signature;
    std::string_view reason;
  };
  const Case cases[] = {
      {"33-byte key, 10-byte signature", key.public_key + "k", std::string(10, 's'),
       kInvalidEd25519PublicKeyLength},
      {"empty key", "", sig, kInvalidEd25519PublicKeyLength},
      {"y = p (non-canonical)",
       unhex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), sig,
       kInvalidEd25519PublicKey},
      {"y = 2^255 - 1", std::string(31, '\xff') + "\x7f", sig, kInvalidEd25519PublicKey},
      {"x = 0 with sign bit, y = 1", flip(y_one, 31, 0x80), sig, kInvalidEd25519PublicKey},
      {"x = 0 with sign bit, y = p - 1", flip(y_minus_one, 31, 0x80), sig,
       kInvalidEd25519PublicKey},
      {"non-point key and short signature", flip(y_one, 31, 0x80), sig.substr(1),
       kInvalidEd25519PublicKey},
      {"63-byte signature", key.public_key, sig.substr(1), kInvalidEd25519Signature},
      {"65-byte signature", key.public_key, sig + "s", kInvalidEd25519Signature},
      {"y = 1 is a point (small order), signature does not match", y_one, sig, kSignatureMismatch},
      {"y = p - 1 is a point", y_minus_one, sig, kSignatureMismatch},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(verify_ed25519_signature(c.key, "m", c.signature).reason, c.reason) << c.name;
  }
}

// The adjusted signature must still be reported as a mismatch rather than as malformed.
TEST(Ed25519, NonCanonicalScalarIsAMismatch) {
  const KeyPair key = ed25519_generate();
  std::string sig = ed25519_sign(key.private_key, "m");
  // S + L, little-endian: the same value mod L but not below L.
  const std::string order =
      unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  // S is the second 32 bytes of the signature, added little-endian, so the carry runs toward
  // higher indices.
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum =
        static_cast<unsigned char>(sig[32 + i]) + static_cast<unsigned char>(order[i]) + carry;
    sig[32 + i] = static_cast<char>(sum & 0xFF);
    carry = sum >> 8;
  }
  // S is below L, so S + L stays under 2^253 and fits in 32 bytes; a carry out would mean the sum
  // wrapped.
  ASSERT_EQ(carry, 0u);
  EXPECT_EQ(verify_ed25519_signature(key.public_key, "m", sig).reason, kSignatureMismatch);
}

// ---- P-256 ----

const std::string kOrder =
    unhex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");

// The prefix is 02 for even y and 03 for odd y, followed by x. The parity is the last byte's low
// bit because the coordinate is big-endian.
std::string compressed(const std::string& uncompressed) {
  const bool odd = (static_cast<unsigned char>(uncompressed.back()) & 1) != 0;
  return std::string(1, odd ? '\x03' : '\x02') + uncompressed.substr(1, 32);
}

// Minimal DER of a fixed r || s.
std::string der_of(const std::string& fixed) {
  // Redundant leading zeros are stripped, keeping one when the next byte's top bit is set, and a
  // zero is added in front when the top bit is set so the integer reads as positive. Each integer
  // is at most 33 bytes, so a one-byte length suffices.
  auto integer = [](std::string v) {
    while (v.size() > 1 && v[0] == '\0' && !(static_cast<unsigned char>(v[1]) & 0x80))
      v.erase(0, 1);
    if (static_cast<unsigned char>(v[0]) & 0x80) v.insert(0, 1, '\0');
    return std::string("\x02", 1) + static_cast<char>(v.size()) + v;
  };
  const std::string body = integer(fixed.substr(0, 32)) + integer(fixed.substr(32));
  // The body is at most 70 bytes, so the short length form applies.
  return std::string("\x30", 1) + static_cast<char>(body.size()) + body;
}

// Fixed r || s of a DER signature as produced by p256_sign.
std::string fixed_of(const std::string& der) {
  // Reading starts past the sequence tag and its one-byte length. Each INTEGER's zero pad is
  // dropped and the value is left-padded to 32 bytes.
  std::string out;
  std::size_t pos = 2;
  for (int k = 0; k < 2; ++k) {
    std::size_t len = static_cast<unsigned char>(der[pos + 1]);
    std::string v = der.substr(pos + 2, len);
    pos += 2 + len;
    while (v.size() > 32) v.erase(0, 1);
    out += std::string(32 - v.size(), '\0') + v;
  }
  return out;
}

// n - s, big-endian.
std::string negate_scalar(const std::string& s) {
  // Big-endian subtraction from the last byte, with borrow. For s in 1..n-1 the result is also in
  // range and is the other valid s for the same r.
  std::string out(32, '\0');
  int borrow = 0;
  for (int i = 31; i >= 0; --i) {
    int d = static_cast<unsigned char>(kOrder[i]) - static_cast<unsigned char>(s[i]) - borrow;
    borrow = d < 0 ? 1 : 0;
    out[i] = static_cast<char>(d + (borrow ? 256 : 0));
  }
  return out;
}

// The vector is verified in uncompressed-plus-fixed form and in compressed-plus-DER form, and a
// one-letter change to the message must fail.
TEST(P256, Rfc6979KnownAnswer) {
  // RFC 6979 A.2.5, SHA-256, message "sample".
  const std::string key =
      "\x04" + unhex(
                   "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
                   "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299");
  const std::string fixed = unhex(
      "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716"
      "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8");
  EXPECT_TRUE(verify_p256_signature(key, "sample", fixed).valid());
  EXPECT_TRUE(verify_p256_signature(compressed(key), "sample", der_of(fixed)).valid());
  EXPECT_EQ(verify_p256_signature(key, "samplf", fixed).reason, kSignatureMismatch);
}

// Low and high s are accepted in both DER and fixed 64-byte form under both key forms: eight
// combinations.
TEST(P256, AcceptsBothKeyFormsBothSignatureFormsAndHighS) {
  const KeyPair key = p256_generate();
  ASSERT_EQ(key.public_key.size(), 65u);
  const std::string der = p256_sign(key.private_key, "payload");
  const std::string fixed = fixed_of(der);
  const std::string high_s = fixed.substr(0, 32) + negate_scalar(fixed.substr(32));
  for (const std::string& pub : {key.public_key, compressed(key.public_key)}) {
    for (const std::string& sig : {der, fixed, high_s, der_of(high_s)}) {
      EXPECT_TRUE(verify_p256_signature(pub, "payload", sig).valid());
    }
  }
}

TEST(P256, CompactKeyStandsForTheSmallerY) {
  // Over a few keys both cases occur: the compact form verifies exactly when y <= p - y, and
  // otherwise names the negated point, whose signatures do not match.
  const std::string p = unhex("ffffffff00000001000000000000000000000000ffffffffffffffffffffffff");
  bool seen[2] = {false, false};
  // Up to 64 fresh keys are tried, stopping once both cases have been seen.
  for (int i = 0; i < 64 && !(seen[0] && seen[1]); ++i) {
    const KeyPair key = p256_generate();
    const std::string y = key.public_key.substr(33);
    std::string neg_y(32, '\0');
    int borrow = 0;
    for (int k = 31; k >= 0; --k) {
      // neg_y = p - y by big-endian borrow subtraction, as in negate_scalar but over the field
      // prime.
      int d = static_cast<unsigned char>(p[k]) - static_cast<unsigned char>(y[k]) - borrow;
      borrow = d < 0 ? 1 : 0;
      neg_y[k] = static_cast<char>(d + (borrow ? 256 : 0));
    }
    // std::string compares bytes as unsigned char, which for equal-length big-endian numbers is
    // numeric order.
    const bool y_is_smaller = y <= neg_y;
    seen[y_is_smaller ? 1 : 0] = true;
    // Prefix 05 with x alone is a third key form; the test expects it to stand for the y not
    // larger than p - y.
    const std::string compact = "\x05" + key.public_key.substr(1, 32);
    const SignatureCheck check =
        verify_p256_signature(compact, "m", p256_sign(key.private_key, "m"));
    EXPECT_EQ(check.valid(), y_is_smaller) << check.reason;
    if (!y_is_smaller) {
      EXPECT_EQ(check.reason, kSignatureMismatch);
    }
  }
  EXPECT_TRUE(seen[0] && seen[1]);
}

// Key checks come first, so an empty key with an empty signature reports the key. Signature format
// and range come next, and only a well-formed pair can reach a mismatch.
TEST(P256, MalformedKeysAndSignaturesInTheirOrder) {
  const KeyPair key = p256_generate();
  const std::string der = p256_sign(key.private_key, "m");
  const std::string fixed = fixed_of(der);
  const std::string zero(32, '\0');
  struct Case {
    std::string name;
    std::string key;
    std::string signature;
    std::string_view reason;
  };
  const Case cases[] = {
      {"empty key", "", der, kInvalidP256PublicKey},
      {"point at infinity", std::string(1, '\0'), der, kInvalidP256PublicKey},
      {"0x04 with 33 bytes", "\x04" + key.public_key.substr(1, 32), der, kInvalidP256PublicKey},
      {"0x02 with 65 bytes", "\x02" + key.public_key.substr(1), der, kInvalidP256PublicKey},
      {"first byte 0x01", "\x01" + key.public_key.substr(1, 32), der, kInvalidP256PublicKey},
      {"hybrid 0x06", "\x06" + key.public_key.substr(1), der, kInvalidP256PublicKey},
      {"point off the curve", flip(key.public_key, 64), der, kInvalidP256PublicKey},
      {"bad key and bad signature", "", "", kInvalidP256PublicKey},
      {"empty signature", key.public_key, "", kInvalidP256Signature},
      {"fixed r = 0", key.public_key, zero + fixed.substr(32), kInvalidP256Signature},
      {"fixed s = n", key.public_key, fixed.substr(0, 32) + kOrder, kInvalidP256Signature},
      {"63 bytes", key.public_key, fixed.substr(1), kInvalidP256Signature},
      {"DER with trailing byte", key.public_key, der + std::string(1, '\0'), kInvalidP256Signature},
      {"DER with a padded integer", key.public_key,
       std::string("\x30", 1) + static_cast<char>(der.size() - 2 + 1) + "\x02" +
           static_cast<char>(der[3] + 1) + std::string(1, '\0') + der.substr(4),
       kInvalidP256Signature},
      {"DER with a negative r", key.public_key, der_of(fixed).replace(4, 1, 1, '\x80'),
       kInvalidP256Signature},
      {"DER with long-form length", key.public_key, std::string("\x30\x81", 2) + der.substr(1),
       kInvalidP256Signature},
      {"other message", key.public_key, der, kSignatureMismatch},
  };
  for (const Case& c : cases) {
    // The last case is picked out by name and verified against a different message.
    const std::string message = c.name == "other message" ? "n" : "m";
    EXPECT_EQ(verify_p256_signature(c.key, message, c.signature).reason, c.reason) << c.name;
  }
}

TEST(P256, FlippedByteAnywhereFailsWithItsReason) {
  const KeyPair key = p256_generate();
  const std::string fixed = fixed_of(p256_sign(key.private_key, "message"));
  for (std::size_t i = 0; i < fixed.size(); ++i) {
    const std::string bad = flip(fixed, i);
    const std::string r = bad.substr(0, 32);
    const std::string s = bad.substr(32);
    // A flipped bit can push r or s to n or above, so range is decided by byte comparison with
    // kOrder, since both are 32 big-endian bytes.
    const bool in_range = r < kOrder && s < kOrder;
    EXPECT_EQ(verify_p256_signature(key.public_key, "message", bad).reason,
              in_range ? kSignatureMismatch : kInvalidP256Signature);
  }
  for (std::size_t i = 0; i < std::string("message").size(); ++i) {
    EXPECT_EQ(verify_p256_signature(key.public_key, flip("message", i), fixed).reason,
              kSignatureMismatch);
  }
  // Starting at 1 keeps the 04 prefix, so only coordinate bytes are flipped.
  for (std::size_t i = 1; i < key.public_key.size(); ++i) {
    // Changing one coordinate byte moves the point off the curve.
    EXPECT_EQ(verify_p256_signature(flip(key.public_key, i), "message", fixed).reason,
              kInvalidP256PublicKey);
  }
}

}  // namespace
}  // namespace quor::runtime::security
