/*
 * Pairs each OpenSSL object type the module allocates with its matching free function through
 * deleter functors, and names a unique_ptr alias for each, so an object is released on whichever
 * path leaves its scope. bytes_of reinterprets the module's char buffers as the unsigned char
 * pointers that OpenSSL's byte interfaces take, without copying.
 */
#pragma once
// Owning handles for the OpenSSL objects the security module creates, so every path frees them.

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <memory>

namespace quor::runtime::security::detail {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const noexcept { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const noexcept { EVP_CIPHER_CTX_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* p) const noexcept { BN_free(p); }
};
struct BnCtxFree {
  void operator()(BN_CTX* p) const noexcept { BN_CTX_free(p); }
};
struct EcGroupFree {
  void operator()(EC_GROUP* p) const noexcept { EC_GROUP_free(p); }
};
struct EcPointFree {
  void operator()(EC_POINT* p) const noexcept { EC_POINT_free(p); }
};

using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;
using EcGroup = std::unique_ptr<EC_GROUP, EcGroupFree>;
using EcPoint = std::unique_ptr<EC_POINT, EcPointFree>;

// OpenSSL takes unsigned bytes; the module keeps bytes in std::string.
inline const unsigned char* bytes_of(const char* p) noexcept {
  // Viewing char storage through an unsigned char pointer is permitted access, since both are
  // character types.
  return reinterpret_cast<const unsigned char*>(p);
}
inline unsigned char* bytes_of(char* p) noexcept { return reinterpret_cast<unsigned char*>(p); }

}  // namespace quor::runtime::security::detail
