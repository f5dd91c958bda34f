// Digests, MACs, hex and randomness of the security module.

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <system_error>
#include <vector>

#include "runtime/clock.h"
#include "runtime/ids.h"
#include "runtime/security/crypto.h"
#include "runtime/security/openssl_handles.h"
#include "runtime/security/sha256_stream.h"

namespace quor::runtime::security {
namespace {

// Fetched once: an implicit fetch on every call costs more than hashing a short text.
const EVP_MD* sha256_md() {
  // A function-local static is initialised once even under concurrent first calls, so every thread
  // shares the one fetched digest.
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

std::string system_text(int err) { return std::error_code(err, std::system_category()).message(); }

std::string hmac(const char* digest, std::size_t size, std::string_view key,
                 std::string_view data) {
  // The buffer is sized to the digest's output length up front; a failed call, or one writing any
  // count but `size`, yields an empty string, which callers must read as failure.
  std::string out(size, '\0');
  // A null key pointer would mean "keep the previous key"; an empty key is a real key.
  static const unsigned char kNoKey = 0;
  const unsigned char* key_ptr = key.empty() ? &kNoKey : detail::bytes_of(key.data());
  std::size_t written = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, digest, nullptr, key_ptr, key.size(),
                detail::bytes_of(data.data()), data.size(), detail::bytes_of(out.data()),
                out.size(), &written) == nullptr ||
      written != size) {
    return {};
  }
  return out;
}

}  // namespace

// One-shot hash into a zeroed 32-byte array; the length OpenSSL writes into `size` is not read.
std::array<std::uint8_t, 32> sha256(std::string_view data) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &size, sha256_md(), nullptr);
  return digest;
}

std::string sha256_hex(std::string_view data) { return hex_digest(sha256(data)); }

// A null `md` marks a stream that has failed or already been finalised.
struct Sha256Stream::Context {
  detail::MdCtx md{EVP_MD_CTX_new()};
};

// A failure of OpenSSL drops the context; `final_hex` then has no digest to give.
Sha256Stream::Sha256Stream() : ctx_(std::make_unique<Context>()) {
  if (ctx_->md && EVP_DigestInit_ex(ctx_->md.get(), sha256_md(), nullptr) != 1) ctx_->md.reset();
}

Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(std::string_view bytes) {
  // After a failure the context is dropped, so later updates are ignored and the final digest is
  // refused rather than computed over partial input.
  if (ctx_->md && EVP_DigestUpdate(ctx_->md.get(), bytes.data(), bytes.size()) != 1) {
    ctx_->md.reset();
  }
}

std::optional<std::string> Sha256Stream::final_hex() {
  std::array<std::uint8_t, 32> digest{};
  unsigned int size = 0;
  const bool ok = ctx_->md && EVP_DigestFinal_ex(ctx_->md.get(), digest.data(), &size) == 1;
  // The context is dropped whatever the outcome, so a second call to final_hex returns nullopt.
  ctx_->md.reset();
  if (!ok) return std::nullopt;
  return hex_digest(digest);
}

FileDigest sha256_file_hex(const std::filesystem::path& path) {
  // O_CLOEXEC keeps the descriptor out of any process started by exec.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return {{}, "open payload " + path.string() + ": " + system_text(errno)};
  }
  FileDigest result;
  detail::MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), sha256_md(), nullptr) != 1) {
    ::close(fd);
    return {{}, "read: " + system_text(ENOMEM)};
  }
  // The file is hashed in 64 KiB blocks; an empty file reaches the end on the first read and gets
  // the digest of no bytes.
  std::vector<unsigned char> block(65536);
  for (;;) {
    const ssize_t got = ::read(fd, block.data(), block.size());
    if (got < 0) {
      // A read interrupted by a signal is retried rather than reported.
      if (errno == EINTR) continue;
      result.error = "read: " + system_text(errno);
      break;
    }
    if (got == 0) {
      std::array<std::uint8_t, 32> digest{};
      unsigned int size = 0;
      EVP_DigestFinal_ex(ctx.get(), digest.data(), &size);
      result.digest = hex_digest(digest);
      break;
    }
    EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(got));
  }
  ::close(fd);
  return result;
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  return hmac("SHA256", 32, key, data);
}

std::string hmac_sha1(std::string_view key, std::string_view data) {
  return hmac("SHA1", 20, key, data);
}

// Each byte becomes two lowercase digits, high nibble first: byte 0xA5 gives "a5", and an empty
// input gives an empty string.
std::string hex_encode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    // The cast to unsigned char keeps bytes of 0x80 and above from indexing the table with a
    // negative value.
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

std::optional<std::string> random_bytes(std::size_t count) {
  // RAND_bytes takes an int count, so larger requests are refused; a count of 0 returns an empty
  // string without calling it.
  if (count > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  std::string out(count, '\0');
  if (count > 0 && RAND_bytes(detail::bytes_of(out.data()), static_cast<int>(count)) != 1) {
    return std::nullopt;
  }
  return out;
}

}  // namespace quor::runtime::security
