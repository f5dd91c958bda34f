#include "state/secret_text.h"

#include <openssl/crypto.h>

namespace quor::runtime {

void wipe_text(std::string& text) {
  // Sizing to the capacity first makes the whole buffer addressable without reallocating it.
  text.resize(text.capacity());
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

SecretText::SecretText(std::string& text) : text_(text) { wipe_text(text); }

SecretText::~SecretText() { wipe_text(text_); }

SecretText::SecretText(const SecretText& other) : text_(other.text_) {}

// Copied rather than moved: a moved-from short string keeps its bytes in the object itself.
SecretText::SecretText(SecretText&& other) noexcept : text_(other.text_) { wipe_text(other.text_); }

SecretText& SecretText::operator=(const SecretText& other) {
  if (this == &other) return *this;
  wipe_text(text_);
  text_ = other.text_;
  return *this;
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this == &other) return *this;
  wipe_text(text_);
  text_ = other.text_;
  wipe_text(other.text_);
  return *this;
}

bool operator==(const SecretText& a, const SecretText& b) {
  if (a.text_.size() != b.text_.size()) return false;
  return a.text_.empty() || CRYPTO_memcmp(a.text_.data(), b.text_.data(), a.text_.size()) == 0;
}

}  // namespace quor::runtime
