// ECDSA over P-256 with SHA-256: the SEC1 key rules and the DER-then-raw signature reading are
// ours, checked before OpenSSL sees the bytes; OpenSSL does the curve arithmetic.

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <array>

#include "runtime/security/crypto.h"
#include "runtime/security/openssl_handles.h"

namespace quor::runtime::security {
namespace {

constexpr std::size_t kCoordinateBytes = 32;
using Scalar = std::array<unsigned char, kCoordinateBytes>;

// The group order n, big-endian.
constexpr Scalar kOrder = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,
                           0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17,
                           0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

// r and s as 32-byte big-endian numbers, zero-padded on the left.
struct FixedSignature {
  Scalar r{};
  Scalar s{};
};

bool scalar_in_range(const Scalar& v) {
  // Zero and anything at or above n are refused; since both arrays are 32 bytes big-endian, the
  // lexicographic byte compare is the numeric compare.
  const bool zero = std::all_of(v.begin(), v.end(), [](unsigned char b) { return b == 0; });
  return !zero && std::lexicographical_compare(v.begin(), v.end(), kOrder.begin(), kOrder.end());
}

bool fixed_in_range(const FixedSignature& sig) {
  return scalar_in_range(sig.r) && scalar_in_range(sig.s);
}

// One DER INTEGER at `pos`: short-form length, minimal encoding, non-negative, magnitude of at
// most 32 bytes, right-aligned into `out`.
bool read_der_integer(std::string_view der, std::size_t& pos, Scalar& out) {
  // Needs the INTEGER tag 0x02 and a length byte before anything is read.
  if (pos + 2 > der.size() || static_cast<unsigned char>(der[pos]) != 0x02) return false;
  const std::size_t len = static_cast<unsigned char>(der[pos + 1]);
  pos += 2;
  // Lengths of 0x80 and above would be long-form or indefinite and are refused, as are empty
  // values and values running past the end.
  if (len == 0 || len > 0x7F || pos + len > der.size()) return false;
  std::string_view value = der.substr(pos, len);
  pos += len;
  const auto first = static_cast<unsigned char>(value[0]);
  // A set top bit makes a DER integer negative.
  if (first & 0x80) return false;
  // A leading zero is minimal only when the next byte has its top bit set: 00 80 .. is kept and
  // stripped to 80 .., while 00 01 is refused. A lone 00 passes and is left to the range check.
  if (first == 0 && value.size() > 1) {
    if ((static_cast<unsigned char>(value[1]) & 0x80) == 0) return false;
    value.remove_prefix(1);
  }
  // After stripping, a magnitude of 33 bytes would exceed 256 bits.
  if (value.size() > kCoordinateBytes) return false;
  out.fill(0);
  // A 31-byte value lands in out[1..31] with out[0] zero.
  std::copy(value.begin(), value.end(), out.end() - static_cast<std::ptrdiff_t>(value.size()));
  return true;
}

// SEQUENCE { INTEGER r, INTEGER s } with nothing before, between or after.
bool read_der_signature(std::string_view der, FixedSignature& out) {
  if (der.size() < 2 || static_cast<unsigned char>(der[0]) != 0x30) return false;
  const std::size_t len = static_cast<unsigned char>(der[1]);
  // Long-form lengths are never minimal here: the largest valid signature is 72 bytes.
  if (len > 0x7F || len + 2 != der.size()) return false;
  std::size_t pos = 2;
  // Requiring pos to reach the end refuses any bytes trailing s.
  return read_der_integer(der, pos, out.r) && read_der_integer(der, pos, out.s) &&
         pos == der.size();
}

bool read_signature(std::string_view signature, FixedSignature& out) {
  // DER is tried first; a 64-byte input that fails to parse, or parses to an out-of-range r or s,
  // is then read as raw r followed by s, overwriting what the DER attempt wrote.
  if (read_der_signature(signature, out) && fixed_in_range(out)) return true;
  if (signature.size() != 2 * kCoordinateBytes) return false;
  std::copy_n(signature.begin(), kCoordinateBytes, out.r.begin());
  std::copy_n(signature.begin() + kCoordinateBytes, kCoordinateBytes, out.s.begin());
  return fixed_in_range(out);
}

detail::EcGroup p256_group() {
  return detail::EcGroup(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
}

// The uncompressed SEC1 form of an accepted key, or empty. The compact form (0x05, x only)
// stands for the point whose y is the smaller of y and p - y.
std::string uncompressed_key(std::string_view key) {
  if (key.empty()) return {};
  const auto tag = static_cast<unsigned char>(key[0]);
  std::size_t expected = 0;
  // 0x02 and 0x03 are compressed forms (x plus the parity of y), 0x04 is uncompressed and 0x05 is
  // the compact form; each tag has exactly one valid length.
  switch (tag) {
    case 0x02:
    case 0x03:
    case 0x05:
      expected = 1 + kCoordinateBytes;
      break;
    case 0x04:
      expected = 1 + 2 * kCoordinateBytes;
      break;
    default:
      // 0x00 is the point at infinity, never a usable key; everything else is no SEC1 form.
      return {};
  }
  if (key.size() != expected) return {};
  std::string encoded(key);
  // The compact form is decoded as the even-y compressed point, then corrected below.
  if (tag == 0x05) encoded[0] = 0x02;
  detail::EcGroup group = p256_group();
  detail::BnCtx ctx(BN_CTX_new());
  if (!group || !ctx) return {};
  detail::EcPoint point(EC_POINT_new(group.get()));
  // oct2point refuses coordinates >= p and points off the curve.
  if (!point || EC_POINT_oct2point(group.get(), point.get(), detail::bytes_of(encoded.data()),
                                   encoded.size(), ctx.get()) != 1) {
    return {};
  }
  if (tag == 0x05) {
    detail::Bn x(BN_new());
    detail::Bn y(BN_new());
    detail::Bn p(BN_new());
    detail::Bn neg_y(BN_new());
    if (!x || !y || !p || !neg_y ||
        EC_POINT_get_affine_coordinates(group.get(), point.get(), x.get(), y.get(), ctx.get()) !=
            1 ||
        EC_GROUP_get_curve(group.get(), p.get(), nullptr, nullptr, ctx.get()) != 1 ||
        BN_sub(neg_y.get(), p.get(), y.get()) != 1) {
      return {};
    }
    // When p - y is smaller than y the point is replaced by its inverse (x, p - y), so the y kept
    // is never the larger of the two.
    if (BN_cmp(neg_y.get(), y.get()) < 0 &&
        EC_POINT_invert(group.get(), point.get(), ctx.get()) != 1) {
      return {};
    }
  }
  // The result is always 65 bytes, 0x04 then x and y, whichever form came in.
  std::string out(1 + 2 * kCoordinateBytes, '\0');
  if (EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED,
                         detail::bytes_of(out.data()), out.size(), ctx.get()) != out.size()) {
    return {};
  }
  return out;
}

// An EVP key from an uncompressed point and, when given, the private scalar.
detail::Pkey make_key(const std::string& public_point, const BIGNUM* private_scalar) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  if (bld == nullptr) return nullptr;
  OSSL_PARAM* params = nullptr;
  // Short-circuiting means `params` is built only when every push succeeded; the private scalar is
  // pushed only when given.
  const bool built =
      OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) == 1 &&
      OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, public_point.data(),
                                       public_point.size()) == 1 &&
      (private_scalar == nullptr ||
       OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, private_scalar) == 1) &&
      (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr;
  // The builder is not needed once `params` exists; `params` itself is freed separately after key
  // creation.
  OSSL_PARAM_BLD_free(bld);
  detail::Pkey key;
  if (built) {
    detail::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* raw = nullptr;
    if (ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
        EVP_PKEY_fromdata(ctx.get(), &raw, private_scalar ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                          params) == 1) {
      key.reset(raw);
    }
  }
  OSSL_PARAM_free(params);
  return key;
}

// EVP_DigestVerify takes an ECDSA signature in DER, so the fixed r and s are re-encoded; an empty
// result reads as failure.
std::string to_der(const FixedSignature& sig) {
  ECDSA_SIG* ecdsa = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(sig.r.data(), static_cast<int>(sig.r.size()), nullptr);
  BIGNUM* s = BN_bin2bn(sig.s.data(), static_cast<int>(sig.s.size()), nullptr);
  std::string der;
  if (ecdsa != nullptr && r != nullptr && s != nullptr && ECDSA_SIG_set0(ecdsa, r, s) == 1) {
    // ECDSA_SIG_set0 took ownership on success; nulling the locals stops the BN_free calls below
    // from freeing them again, while on failure those calls release them.
    r = s = nullptr;  // owned by ecdsa now
    unsigned char* out = nullptr;
    const int len = i2d_ECDSA_SIG(ecdsa, &out);
    if (len > 0) der.assign(reinterpret_cast<const char*>(out), static_cast<std::size_t>(len));
    OPENSSL_free(out);
  }
  BN_free(r);
  BN_free(s);
  ECDSA_SIG_free(ecdsa);
  return der;
}

}  // namespace

SignatureCheck verify_p256_signature(std::string_view public_key, std::string_view message,
                                     std::string_view signature) {
  // The key form is checked before the signature form, so input bad in both reports the key.
  const std::string point = uncompressed_key(public_key);
  if (point.empty()) return {std::string(kInvalidP256PublicKey)};
  FixedSignature fixed;
  if (!read_signature(signature, fixed)) return {std::string(kInvalidP256Signature)};
  detail::Pkey key = make_key(point, nullptr);
  // A key that decoded but that OpenSSL will not build is still reported as an invalid key.
  if (!key) return {std::string(kInvalidP256PublicKey)};
  const std::string der = to_der(fixed);
  detail::MdCtx ctx(EVP_MD_CTX_new());
  if (der.empty() || !ctx ||
      EVP_DigestVerifyInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key.get(), nullptr) !=
          1 ||
      EVP_DigestVerify(ctx.get(), detail::bytes_of(der.data()), der.size(),
                       detail::bytes_of(message.data()), message.size()) != 1) {
    // Any failure past this point, including setting up the context, reports a mismatch.
    return {std::string(kSignatureMismatch)};
  }
  return {};
}

KeyPair p256_generate() {
  detail::Pkey key(EVP_EC_gen("P-256"));
  if (!key) return {};
  KeyPair pair;
  // The public key is requested as a 65-byte octet string, and any other written length is
  // refused.
  pair.public_key.assign(1 + 2 * kCoordinateBytes, '\0');
  std::size_t size = 0;
  BIGNUM* scalar = nullptr;
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY,
                                      detail::bytes_of(pair.public_key.data()),
                                      pair.public_key.size(), &size) != 1 ||
      size != pair.public_key.size() ||
      EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &scalar) != 1) {
    return {};
  }
  // The scalar allocated by EVP_PKEY_get_bn_param is owned from here and freed on every return.
  detail::Bn owned(scalar);
  pair.private_key.assign(kCoordinateBytes, '\0');
  // Padding to 32 bytes keeps a scalar with leading zero bytes at full width.
  if (BN_bn2binpad(owned.get(), detail::bytes_of(pair.private_key.data()),
                   static_cast<int>(kCoordinateBytes)) != static_cast<int>(kCoordinateBytes)) {
    return {};
  }
  return pair;
}

std::string p256_sign(std::string_view private_key, std::string_view message) {
  // The private key is a 32-byte big-endian scalar; its public point is derived as scalar times
  // the generator because make_key always takes a public point.
  if (private_key.size() != kCoordinateBytes) return {};
  detail::EcGroup group = p256_group();
  detail::BnCtx bn_ctx(BN_CTX_new());
  detail::Bn scalar(BN_bin2bn(detail::bytes_of(private_key.data()),
                              static_cast<int>(private_key.size()), nullptr));
  if (!group || !bn_ctx || !scalar) return {};
  detail::EcPoint point(EC_POINT_new(group.get()));
  std::string public_point(1 + 2 * kCoordinateBytes, '\0');
  if (!point ||
      EC_POINT_mul(group.get(), point.get(), scalar.get(), nullptr, nullptr, bn_ctx.get()) != 1 ||
      EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED,
                         detail::bytes_of(public_point.data()), public_point.size(),
                         bn_ctx.get()) != public_point.size()) {
    return {};
  }
  detail::Pkey key = make_key(public_point, scalar.get());
  detail::MdCtx ctx(EVP_MD_CTX_new());
  if (!key || !ctx ||
      EVP_DigestSignInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key.get(), nullptr) !=
          1) {
    return {};
  }
  std::size_t size = 0;
  // The first call with a null buffer only reports the largest signature size; the second writes
  // the DER signature.
  if (EVP_DigestSign(ctx.get(), nullptr, &size, detail::bytes_of(message.data()), message.size()) !=
      1) {
    return {};
  }
  std::string signature(size, '\0');
  if (EVP_DigestSign(ctx.get(), detail::bytes_of(signature.data()), &size,
                     detail::bytes_of(message.data()), message.size()) != 1) {
    return {};
  }
  // DER length varies with r and s, so the string is shrunk to what was written;
  // verify_p256_signature reads this form first.
  signature.resize(size);
  return signature;
}

}  // namespace quor::runtime::security
