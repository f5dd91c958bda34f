#pragma once
// A text that must never leave the process: an operator's shared secret. Its bytes are wiped
// whenever the object lets go of them (destruction, assignment, the source of a move), it
// compares in constant time and it has no stream output, so that it cannot end up in a log line
// by accident.

#include <string>
#include <string_view>

namespace quor::runtime {

// Overwrites every byte of `text`'s buffer (its whole capacity) and empties it.
void wipe_text(std::string& text);

class SecretText {
 public:
  SecretText() = default;
  // Takes the text and wipes the caller's buffer.
  explicit SecretText(std::string& text);
  ~SecretText();

  SecretText(const SecretText& other);
  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(const SecretText& other);
  SecretText& operator=(SecretText&& other) noexcept;

  bool empty() const { return text_.empty(); }
  // The secret's bytes, for the one computation that keys with them; never to be copied out.
  std::string_view reveal() const { return text_; }

  // Length first, then every byte, without stopping at the first difference.
  friend bool operator==(const SecretText& a, const SecretText& b);

 private:
  std::string text_;
};

}  // namespace quor::runtime
