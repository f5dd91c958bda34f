// X25519 key agreement (RFC 7748).

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/proverr.h>

#include "runtime/security/crypto.h"
#include "runtime/security/openssl_handles.h"

namespace quor::runtime::security {
namespace {

// The length in bytes of raw X25519 private keys, public keys and shared secrets.
constexpr std::size_t kX25519Bytes = 32;

// Returns an empty string, never partial bytes, when extraction fails or the length is not 32.
std::string raw_key(EVP_PKEY* key, bool private_part) {
  std::string out(kX25519Bytes, '\0');
  std::size_t size = out.size();
  const int ok = private_part
                     ? EVP_PKEY_get_raw_private_key(key, detail::bytes_of(out.data()), &size)
                     : EVP_PKEY_get_raw_public_key(key, detail::bytes_of(out.data()), &size);
  if (ok != 1 || size != kX25519Bytes) return {};
  return out;
}

}  // namespace

// Gives the public bytes first, then the private. Both parts are empty when key generation fails,
// and either part is empty when its extraction fails.
KeyPair x25519_generate() {
  detail::Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  if (!key) return {};
  return {raw_key(key.get(), false), raw_key(key.get(), true)};
}

// Returns an empty string when the private key is not exactly 32 bytes long or OpenSSL will not
// load it.
std::string x25519_public_key(std::string_view private_key) {
  if (private_key.size() != kX25519Bytes) return {};
  detail::Pkey key(EVP_PKEY_new_raw_private_key(
      EVP_PKEY_X25519, nullptr, detail::bytes_of(private_key.data()), private_key.size()));
  if (!key) return {};
  return raw_key(key.get(), false);
}

// Returns nullopt for wrong lengths, keys OpenSSL will not load, or a failed derive set-up. The
// peer is set without OpenSSL's peer validation (flag 0).
std::optional<std::string> x25519(std::string_view private_key, std::string_view peer_public) {
  if (private_key.size() != kX25519Bytes || peer_public.size() != kX25519Bytes) {
    return std::nullopt;
  }
  detail::Pkey own(EVP_PKEY_new_raw_private_key(
      EVP_PKEY_X25519, nullptr, detail::bytes_of(private_key.data()), private_key.size()));
  detail::Pkey peer(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_X25519, nullptr, detail::bytes_of(peer_public.data()), peer_public.size()));
  if (!own || !peer) return std::nullopt;
  detail::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) != 1) {
    return std::nullopt;
  }
  std::string shared(kX25519Bytes, '\0');
  std::size_t size = shared.size();
  // Clears stale errors so that the error peeked after a failed derive is the derive's own.
  ERR_clear_error();
  if (EVP_PKEY_derive(ctx.get(), detail::bytes_of(shared.data()), &size) == 1 &&
      size == kX25519Bytes) {
    return shared;
  }
  // OpenSSL refuses exactly one outcome of the function itself: the all-zero result that a
  // peer point of small order gives. RFC 7748 defines that result, so it is returned as such.
  const unsigned long err = ERR_peek_last_error();
  // Empties the thread's OpenSSL error queue before either outcome below is returned.
  ERR_clear_error();
  if (ERR_GET_LIB(err) == ERR_LIB_PROV && ERR_GET_REASON(err) == PROV_R_FAILED_DURING_DERIVATION) {
    return std::string(kX25519Bytes, '\0');
  }
  return std::nullopt;
}

}  // namespace quor::runtime::security
