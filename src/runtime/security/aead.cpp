// AES-256-GCM and ChaCha20-Poly1305 seal and open, 12-byte nonces and 16-byte tags.

#include <openssl/evp.h>

#include <algorithm>
#include <climits>

#include "runtime/security/crypto.h"
#include "runtime/security/openssl_handles.h"

namespace quor::runtime::security {
namespace {

// The function-local statics are fetched once, on first call, with thread-safe initialisation. A
// fetch that fails leaves a null pointer, which makes every later seal or open report kFailed. Any
// value other than kAes256Gcm selects ChaCha20-Poly1305.
const EVP_CIPHER* cipher_of(AeadAlgorithm algorithm) {
  // Fetched once per process: fetching per call would cost more than sealing a small payload.
  static const EVP_CIPHER* aes = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  static const EVP_CIPHER* chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return algorithm == AeadAlgorithm::kAes256Gcm ? aes : chacha;
}

AeadStatus check_sizes(std::string_view key, std::string_view nonce, std::size_t data_size,
                       std::size_t aad_size) {
  if (key.size() != kAeadKeyBytes) return AeadStatus::kInvalidKey;
  if (nonce.size() != kAeadNonceBytes) return AeadStatus::kInvalidNonce;
  // OpenSSL takes these lengths as int. Sizes above INT_MAX are refused here, so the later casts
  // never truncate.
  if (data_size > static_cast<std::size_t>(INT_MAX) ||
      aad_size > static_cast<std::size_t>(INT_MAX)) {
    return AeadStatus::kFailed;
  }
  return AeadStatus::kOk;
}

// Feeds `aad` and then `in` through the cipher into `out` (sized like `in`).
bool run(EVP_CIPHER_CTX* ctx, bool encrypt, std::string_view in, std::string_view aad,
         std::string& out) {
  int len = 0;
  // Both update functions share one signature, so one pointer serves both directions.
  auto update = encrypt ? EVP_EncryptUpdate : EVP_DecryptUpdate;
  // Passing a null output feeds the bytes as authenticated data only. Empty AAD is skipped.
  if (!aad.empty() &&
      update(ctx, nullptr, &len, detail::bytes_of(aad.data()), static_cast<int>(aad.size())) != 1) {
    return false;
  }
  // Both modes are stream-like, so output length equals input length and the presized `out` is
  // enough. Empty input is skipped.
  if (!in.empty() && update(ctx, detail::bytes_of(out.data()), &len, detail::bytes_of(in.data()),
                            static_cast<int>(in.size())) != 1) {
    return false;
  }
  return true;
}

}  // namespace

AeadSealed aead_seal(AeadAlgorithm algorithm, std::string_view key, std::string_view nonce,
                     std::string_view plaintext, std::string_view aad) {
  AeadSealed sealed;
  sealed.status = check_sizes(key, nonce, plaintext.size(), aad.size());
  if (sealed.status != AeadStatus::kOk) return sealed;
  // Sizes passed; from here every early return reports kFailed until the tag is fetched.
  sealed.status = AeadStatus::kFailed;
  detail::CipherCtx ctx(EVP_CIPHER_CTX_new());
  const EVP_CIPHER* cipher = cipher_of(algorithm);
  if (!ctx || cipher == nullptr ||
      EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, detail::bytes_of(key.data()),
                         detail::bytes_of(nonce.data())) != 1) {
    return sealed;
  }
  sealed.ciphertext.assign(plaintext.size(), '\0');
  if (!run(ctx.get(), true, plaintext, aad, sealed.ciphertext)) return sealed;
  // Receives whatever Final emits, which is nothing for these modes; len is not used.
  unsigned char tail[32];
  int len = 0;
  // The tag only exists once Final has run, so this must come before GET_TAG.
  if (EVP_EncryptFinal_ex(ctx.get(), tail, &len) != 1) return sealed;
  sealed.tag.assign(kAeadTagBytes, '\0');
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kAeadTagBytes),
                          sealed.tag.data()) != 1) {
    return sealed;
  }
  sealed.status = AeadStatus::kOk;
  return sealed;
}

AeadOpened aead_open(AeadAlgorithm algorithm, std::string_view key, std::string_view nonce,
                     std::string_view ciphertext, std::string_view tag, std::string_view aad) {
  AeadOpened opened;
  opened.status = check_sizes(key, nonce, ciphertext.size(), aad.size());
  if (opened.status != AeadStatus::kOk) return opened;
  opened.status = AeadStatus::kFailed;
  // Checked after key and nonce, so a bad key still reports kInvalidKey even when the tag length
  // is also wrong.
  if (tag.size() != kAeadTagBytes) return opened;
  detail::CipherCtx ctx(EVP_CIPHER_CTX_new());
  const EVP_CIPHER* cipher = cipher_of(algorithm);
  if (!ctx || cipher == nullptr ||
      EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, detail::bytes_of(key.data()),
                         detail::bytes_of(nonce.data())) != 1) {
    return opened;
  }
  opened.plaintext.assign(ciphertext.size(), '\0');
  // OpenSSL's ctrl takes a non-const pointer but only reads the expected tag.
  unsigned char expected[kAeadTagBytes];
  std::copy(tag.begin(), tag.end(), expected);
  unsigned char tail[32];
  int len = 0;
  // Order matters: all data is fed first, then the expected tag is set, and Final compares it. A
  // mismatch makes Final return something other than 1.
  if (!run(ctx.get(), false, ciphertext, aad, opened.plaintext) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kAeadTagBytes),
                          expected) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), tail, &len) != 1) {
    // Never hand out bytes whose tag did not verify.
    opened.plaintext.clear();
    return opened;
  }
  opened.status = AeadStatus::kOk;
  return opened;
}

}  // namespace quor::runtime::security
