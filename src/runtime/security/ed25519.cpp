// Ed25519 (RFC 8032, pure): key generation, signing and the verifier with its reason codes.
// OpenSSL answers only "verifies" or "does not", so the public key is decoded here to tell a key
// that is no curve point from a signature that does not match.

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <array>

#include "runtime/security/crypto.h"
#include "runtime/security/openssl_handles.h"

namespace quor::runtime::security {
namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kSignatureBytes = 64;

// The field prime p = 2^255 - 19 and the curve constant d = -121665 / 121666 mod p, built once.
struct Curve {
  detail::Bn p{BN_new()};
  detail::Bn d{BN_new()};
  bool ready = false;

  Curve() {
    detail::BnCtx ctx(BN_CTX_new());
    detail::Bn a(BN_new());
    detail::Bn b(BN_new());
    if (!ctx || !p || !d || !a || !b) return;
    ready = BN_set_word(p.get(), 1) == 1 && BN_lshift(p.get(), p.get(), 255) == 1 &&
            BN_sub_word(p.get(), 19) == 1 && BN_set_word(a.get(), 121665) == 1 &&
            BN_sub(a.get(), p.get(), a.get()) == 1 && BN_set_word(b.get(), 121666) == 1 &&
            BN_mod_inverse(b.get(), b.get(), p.get(), ctx.get()) != nullptr &&
            BN_mod_mul(d.get(), a.get(), b.get(), p.get(), ctx.get()) == 1;
  }
};

const Curve& curve() {
  static const Curve c;
  return c;
}

// RFC 8032 section 5.1.3: y must be below p, x^2 = (y^2 - 1) / (d y^2 + 1) must have a square
// root, and x = 0 must not come with the sign bit set. The denominator is never 0 (d is not a
// square), so x^2 is a square exactly when the numerator times the denominator is one.
bool decodes_to_point(std::string_view key) {
  const Curve& c = curve();
  if (!c.ready) return false;
  std::array<unsigned char, kKeyBytes> y_bytes{};
  std::copy(key.begin(), key.end(), y_bytes.begin());
  const bool x_sign = (y_bytes[31] & 0x80) != 0;
  y_bytes[31] &= 0x7F;
  detail::BnCtx ctx(BN_CTX_new());
  detail::Bn y(BN_lebin2bn(y_bytes.data(), static_cast<int>(y_bytes.size()), nullptr));
  detail::Bn y2(BN_new());
  detail::Bn u(BN_new());
  detail::Bn v(BN_new());
  if (!ctx || !y || !y2 || !u || !v) return false;
  if (BN_cmp(y.get(), c.p.get()) >= 0) return false;
  if (BN_mod_sqr(y2.get(), y.get(), c.p.get(), ctx.get()) != 1 ||
      BN_mod_sub(u.get(), y2.get(), BN_value_one(), c.p.get(), ctx.get()) != 1 ||
      BN_mod_mul(v.get(), c.d.get(), y2.get(), c.p.get(), ctx.get()) != 1 ||
      BN_mod_add(v.get(), v.get(), BN_value_one(), c.p.get(), ctx.get()) != 1) {
    return false;
  }
  if (BN_is_zero(u.get())) return !x_sign;
  if (BN_mod_mul(u.get(), u.get(), v.get(), c.p.get(), ctx.get()) != 1) return false;
  return BN_kronecker(u.get(), c.p.get(), ctx.get()) == 1;
}

// The two decoding rules that OpenSSL's own point decoding does not apply: y must be below p
// (OpenSSL reduces it), and x = 0 must not come with the sign bit (OpenSSL negates 0 to 0). Once
// they hold, OpenSSL decodes exactly the keys that decodes_to_point accepts.
bool passes_rules_openssl_skips(std::string_view key) {
  const auto byte = [&key](std::size_t i) { return static_cast<unsigned char>(key[i]); };
  const bool sign = (byte(31) & 0x80) != 0;
  const unsigned char top = byte(31) & 0x7F;
  bool middle_all_ff = true;
  bool middle_all_zero = true;
  for (std::size_t i = 1; i < 31; ++i) {
    middle_all_ff = middle_all_ff && byte(i) == 0xFF;
    middle_all_zero = middle_all_zero && byte(i) == 0x00;
  }
  // p = 2^255 - 19 is ed ff .. ff 7f in little-endian order.
  const bool high = middle_all_ff && top == 0x7F;
  if (high && byte(0) >= 0xED) return false;  // y >= p
  const bool y_is_one = middle_all_zero && top == 0 && byte(0) == 0x01;
  const bool y_is_p_minus_one = high && byte(0) == 0xEC;
  return !(sign && (y_is_one || y_is_p_minus_one));  // x = 0 with the sign bit
}

bool openssl_verify(std::string_view public_key, std::string_view message,
                    std::string_view signature) {
  detail::Pkey key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, detail::bytes_of(public_key.data()), public_key.size()));
  detail::MdCtx ctx(EVP_MD_CTX_new());
  if (!key || !ctx ||
      EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) !=
          1) {
    return false;
  }
  return EVP_DigestVerify(ctx.get(), detail::bytes_of(signature.data()), signature.size(),
                          detail::bytes_of(message.data()), message.size()) == 1;
}

detail::Pkey private_key_of(std::string_view seed) {
  if (seed.size() != kKeyBytes) return nullptr;
  return detail::Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                                   detail::bytes_of(seed.data()), seed.size()));
}

std::string raw_public(EVP_PKEY* key) {
  std::string out(kKeyBytes, '\0');
  std::size_t size = out.size();
  if (EVP_PKEY_get_raw_public_key(key, detail::bytes_of(out.data()), &size) != 1 ||
      size != kKeyBytes) {
    return {};
  }
  return out;
}

}  // namespace

SignatureCheck verify_ed25519_signature(std::string_view public_key, std::string_view message,
                                        std::string_view signature) {
  if (public_key.size() != kKeyBytes) return {std::string(kInvalidEd25519PublicKeyLength)};
  if (!passes_rules_openssl_skips(public_key)) return {std::string(kInvalidEd25519PublicKey)};
  // A verifying signature proves the key decoded, so the full decoding (a modular square test,
  // a sizeable part of a verify) runs only when something has already failed.
  if (signature.size() == kSignatureBytes && openssl_verify(public_key, message, signature)) {
    return {};
  }
  if (!decodes_to_point(public_key)) return {std::string(kInvalidEd25519PublicKey)};
  if (signature.size() != kSignatureBytes) return {std::string(kInvalidEd25519Signature)};
  // OpenSSL refuses S >= L and compares the recomputed R with the given bytes, as the check
  // requires; every refusal is a mismatch.
  return {std::string(kSignatureMismatch)};
}

KeyPair ed25519_generate() {
  detail::Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return {};
  KeyPair pair{raw_public(key.get()), std::string(kKeyBytes, '\0')};
  std::size_t size = pair.private_key.size();
  if (EVP_PKEY_get_raw_private_key(key.get(), detail::bytes_of(pair.private_key.data()), &size) !=
          1 ||
      size != kKeyBytes) {
    return {};
  }
  return pair;
}

std::string ed25519_public_key(std::string_view seed) {
  detail::Pkey key = private_key_of(seed);
  return key ? raw_public(key.get()) : std::string();
}

std::string ed25519_sign(std::string_view seed, std::string_view message) {
  detail::Pkey key = private_key_of(seed);
  detail::MdCtx ctx(EVP_MD_CTX_new());
  if (!key || !ctx ||
      EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) !=
          1) {
    return {};
  }
  std::string signature(kSignatureBytes, '\0');
  std::size_t size = signature.size();
  if (EVP_DigestSign(ctx.get(), detail::bytes_of(signature.data()), &size,
                     detail::bytes_of(message.data()), message.size()) != 1 ||
      size != kSignatureBytes) {
    return {};
  }
  return signature;
}

}  // namespace quor::runtime::security
