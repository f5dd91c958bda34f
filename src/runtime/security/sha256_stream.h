#pragma once
// SHA-256 of bytes that arrive in pieces, such as an upload hashed while it comes in.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quor::runtime::security {

// The same digest as `sha256` of the pieces' concatenation.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void update(std::string_view bytes);
  // 64 lower-case hexadecimal characters; none when OpenSSL failed along the way. The stream
  // takes no more bytes after it.
  std::optional<std::string> final_hex();

 private:
  struct Context;
  std::unique_ptr<Context> ctx_;
};

}  // namespace quor::runtime::security
