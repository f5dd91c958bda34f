#pragma once
// The runtime's one door to cryptography: digests, MACs, signatures, key agreement, AEAD,
// randomness and the base64 codecs, over OpenSSL 3. Byte strings travel as std::string /
// std::string_view (the form protobuf `bytes` fields have); keys and signatures use the raw
// encodings of the wire: 32-byte Ed25519 and X25519 keys, 64-byte Ed25519 signatures, SEC1 P-256
// points. Nothing here throws; malformed input is reported through the result.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quor::runtime::security {

// ---- Digests and MACs ----

std::array<std::uint8_t, 32> sha256(std::string_view data);

// SHA-256 as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view data);

// Outcome of hashing a file: `digest` (64 hex characters) or `error`.
struct FileDigest {
  std::string digest;
  std::string error;
  bool ok() const noexcept { return error.empty(); }
};

// Streams the file in 64 KiB blocks. Blocks on file reads: run it on the blocking pool.
// Errors: "open payload <path>: <system text>" or "read: <system text>".
FileDigest sha256_file_hex(const std::filesystem::path& path);

// Raw MAC bytes: 32 for SHA-256, 20 for SHA-1.
std::string hmac_sha256(std::string_view key, std::string_view data);
std::string hmac_sha1(std::string_view key, std::string_view data);

// Lower-case hexadecimal, two characters per byte.
std::string hex_encode(std::string_view bytes);

// ---- Signatures ----

// Reason codes of a failed signature check.
inline constexpr std::string_view kInvalidEd25519PublicKeyLength =
    "invalid_ed25519_public_key_length";
inline constexpr std::string_view kInvalidEd25519PublicKey = "invalid_ed25519_public_key";
inline constexpr std::string_view kInvalidEd25519Signature = "invalid_ed25519_signature";
inline constexpr std::string_view kInvalidP256PublicKey = "invalid_ecdsa_p256_public_key";
inline constexpr std::string_view kInvalidP256Signature = "invalid_ecdsa_p256_signature";
inline constexpr std::string_view kSignatureMismatch = "signature_mismatch";

// Outcome of a signature check: valid, or one reason code from the list above.
struct SignatureCheck {
  std::string reason;
  bool valid() const noexcept { return reason.empty(); }
};

// Ed25519 (RFC 8032, pure). Checks, in order: key length, key is a curve point, signature
// length, verification (S must be canonical).
SignatureCheck verify_ed25519_signature(std::string_view public_key, std::string_view message,
                                        std::string_view signature);

// ECDSA P-256 with SHA-256. Key: SEC1 (0x02/0x03 + 32, 0x04 + 64, 0x05 + 32 compact); the point
// at infinity is refused. Signature: strict DER, else 64-byte r || s; both scalars in 1..n-1.
SignatureCheck verify_p256_signature(std::string_view public_key, std::string_view message,
                                     std::string_view signature);

// Raw key pair: `private_key` is the 32-byte seed (Ed25519) or scalar (P-256, X25519).
struct KeyPair {
  std::string public_key;
  std::string private_key;
};

// Fresh Ed25519 key pair (32-byte public key, 32-byte seed).
KeyPair ed25519_generate();
// 32-byte public key of a 32-byte seed; empty for a seed of another length.
std::string ed25519_public_key(std::string_view seed);
// 64-byte signature; empty for a seed that is not 32 bytes.
std::string ed25519_sign(std::string_view seed, std::string_view message);

// Fresh P-256 key pair: 65-byte uncompressed SEC1 public key, 32-byte big-endian scalar.
KeyPair p256_generate();
// DER ECDSA signature over SHA-256(message); empty for a scalar that is not a valid key.
std::string p256_sign(std::string_view private_key, std::string_view message);

// ---- Key agreement ----

// Fresh X25519 key pair (32 bytes each).
KeyPair x25519_generate();
// X25519(private_key, 9); empty unless the private key is 32 bytes.
std::string x25519_public_key(std::string_view private_key);
// RFC 7748 X25519(private_key, peer_public). Both must be 32 bytes, else nullopt. The result is
// returned as computed, all zeros included (a peer point of small order).
std::optional<std::string> x25519(std::string_view private_key, std::string_view peer_public);

// ---- Authenticated encryption ----

enum class AeadAlgorithm { kAes256Gcm, kChaCha20Poly1305 };

inline constexpr std::size_t kAeadKeyBytes = 32;
inline constexpr std::size_t kAeadNonceBytes = 12;
inline constexpr std::size_t kAeadTagBytes = 16;

enum class AeadStatus {
  kOk,
  kInvalidKey,    // key is not 32 bytes
  kInvalidNonce,  // nonce is not 12 bytes
  kFailed,        // sealing failed, or opening found the data not authentic
};

struct AeadSealed {
  AeadStatus status = AeadStatus::kFailed;
  std::string ciphertext;  // same length as the plaintext
  std::string tag;         // kAeadTagBytes
};

struct AeadOpened {
  AeadStatus status = AeadStatus::kFailed;
  std::string plaintext;
};

AeadSealed aead_seal(AeadAlgorithm algorithm, std::string_view key, std::string_view nonce,
                     std::string_view plaintext, std::string_view aad);

// `tag` must be kAeadTagBytes long; any other length fails as not authentic.
AeadOpened aead_open(AeadAlgorithm algorithm, std::string_view key, std::string_view nonce,
                     std::string_view ciphertext, std::string_view tag, std::string_view aad);

// ---- Randomness ----

// `count` bytes from the operating system's cryptographic source; nullopt if it fails.
std::optional<std::string> random_bytes(std::size_t count);

// ---- Base64 ----

// Standard alphabet (RFC 4648 section 4) with "=" padding.
std::string base64_encode(std::string_view bytes);
// Strict: standard alphabet, padding required, no white space, unused bits zero.
std::optional<std::string> base64_decode(std::string_view text);

// URL-safe alphabet (RFC 4648 section 5) without padding.
std::string base64url_encode(std::string_view bytes);
// Strict: URL-safe alphabet, no "=" anywhere, no length of 1 mod 4, unused bits of the last
// character zero.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace quor::runtime::security
