/*
 * Loads the bridge library and starts the runtime once per suite, then opens one session that
 * every test in the suite shares through session_. Every export hands back a string the library
 * allocated. text_of copies that string and frees it through quor_spindrel_string_free, and the
 * call helpers layer JSON serialising and parsing on top of it. Request and reply bytes travel as
 * base64 text, so b64 and unb64 sit between those calls and the schema encode/decode helpers.
 * SetUpTestSuite must run before symbol is used, because library_ is null until then.
 */
#pragma once
// The bridge library loaded with dlopen and one session on a real quor_runtime on loopback,
// shared by the tests of the raw transport, stream handles and protocol invocation.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "schema_messages.h"
#include "support/e2e_harness.h"

namespace quor::testing {

class RawBridgeTest : public ::testing::Test {
 protected:
  using RequestFn = char* (*)(std::uint64_t, const char*);
  using HandleFn = char* (*)(std::uint64_t);
  using TextFn = char* (*)(const char*);
  using VoidFn = char* (*)();
  using FreeFn = void (*)(char*);

  // A failed ASSERT returns from this function at once, so the runtime is only started if the
  // library loaded, and the session is only opened if the runtime serves.
  static void SetUpTestSuite() {
    library_ = dlopen(QUOR_SPINDREL_BRIDGE_SO, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library_, nullptr) << dlerror();
    // release() hands ownership to the static pointer; TearDownTestSuite deletes it.
    runtime_ = RuntimeProcess::start().release();
    ASSERT_TRUE(runtime_->wait_serving()) << runtime_->stderr_text();
    session_ = open_session();
  }

  // Another session on the suite's runtime; 0 when the open fails.
  static std::uint64_t open_session() {
    auto opened = json_of(symbol<TextFn>("quor_spindrel_client_open_json")(
        (R"({"endpoint":"http://127.0.0.1:)" + std::to_string(runtime_->port()) + R"("})")
            .c_str()));
    EXPECT_TRUE(opened["ok"].get<bool>()) << opened;
    // A failed open has no "handle" key, so the default 0 comes back, and TearDownTestSuite skips
    // closing a 0 session.
    return opened.value("handle", std::uint64_t{0});
  }
  static nlohmann::json close_handle(const char* name, std::uint64_t handle) {
    return json_of(symbol<HandleFn>(name)(handle));
  }

  static void TearDownTestSuite() {
    // The close answer is not checked, but it still goes through text_of so that its string is
    // freed.
    if (session_ != 0) text_of(symbol<HandleFn>("quor_spindrel_client_close_json")(session_));
    delete runtime_;
    runtime_ = nullptr;
  }

  template <class Fn>
  static Fn symbol(const char* name) {
    return reinterpret_cast<Fn>(dlsym(library_, name));
  }

  static std::string text_of(char* text) {
    // The copy is taken before the free, because the pointer is not valid after the library
    // releases it.
    std::string copy(text);
    symbol<FreeFn>("quor_spindrel_string_free")(text);
    return copy;
  }
  static nlohmann::json json_of(char* text) { return nlohmann::json::parse(text_of(text)); }

  // An export that takes a handle and a request text; the answer as written.
  static std::string call_text(const char* name, std::uint64_t handle, const std::string& request) {
    return text_of(symbol<RequestFn>(name)(handle, request.c_str()));
  }
  static nlohmann::json call(const char* name, std::uint64_t handle,
                             const nlohmann::json& request) {
    return nlohmann::json::parse(call_text(name, handle, request.dump()));
  }
  static nlohmann::json session_call(const char* name, const nlohmann::json& request) {
    return call(name, session_, request);
  }
  // The whole refusal object the exports answer with, so that tests can compare a JSON answer for
  // exact equality.
  static nlohmann::json failure(const std::string& text) {
    return {{"ok", false}, {"error", text}};
  }

  static constexpr const char* kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

  // Encodes each group of 3 input bytes as 4 characters. A short final group of n bytes gives n+1
  // characters padded with '='. For example, "Ma" (n=2) gives bits 0x4D6100 and the output "TWE=".
  static std::string b64(const std::string& bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
      const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
      std::uint32_t bits = 0;
      for (std::size_t k = 0; k < 3; ++k) {
        bits = (bits << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
      }
      for (std::size_t k = 0; k < 4; ++k) {
        out.push_back(k <= n ? kAlphabet[(bits >> (18 - 6 * k)) & 0x3F] : '=');
      }
    }
    return out;
  }
  // Collects 6 bits per character and emits a byte whenever 8 or more are pending. Decoding stops
  // at the first '=', and leftover bits are dropped. For "TWE=", T and W give 'M' with 4 bits left
  // over, then E gives 'a' with 2 bits left, which are dropped.
  static std::string unb64(const nlohmann::json& value) {
    const std::string text = value.get<std::string>();
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
      if (c == '=') break;
      const char* at = std::strchr(kAlphabet, c);
      EXPECT_NE(at, nullptr) << text;
      // A character outside the alphabet fails the expectation and yields an empty string, not a
      // partial decode.
      if (at == nullptr) return {};
      bits = (bits << 6) | static_cast<std::uint32_t>(at - kAlphabet);
      count += 6;
      if (count >= 8) {
        count -= 8;
        out.push_back(static_cast<char>((bits >> count) & 0xFF));
      }
    }
    return out;
  }

  // type is the message name without its "quor.v1." prefix, as SchemaMessages expects.
  static std::string encode(std::string_view type, const std::string& text) {
    return SchemaMessages::instance().encode(type, text);
  }
  static std::unique_ptr<google::protobuf::Message> decode(std::string_view type,
                                                           const nlohmann::json& base64) {
    return SchemaMessages::instance().decode(type, unb64(base64));
  }

  // These inline statics are shared by every test of a suite that derives from this fixture.
  // session_ stays 0 when no session was opened.
  static inline void* library_ = nullptr;
  static inline RuntimeProcess* runtime_ = nullptr;
  static inline std::uint64_t session_ = 0;
};

}  // namespace quor::testing
