#pragma once
// The built shared library loaded the way a host loads it, with its exports called through
// dlsym and every result text freed by the library's own free function.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace quor::bridge::testing {

class LoadedBridge {
 public:
  LoadedBridge() : library_(dlopen(QUOR_SPINDREL_BRIDGE_SO, RTLD_NOW | RTLD_LOCAL)) {}

  bool loaded() const { return library_ != nullptr; }

  // Calls a session or stream export with a request object and parses its answer.
  nlohmann::json call(const char* name, std::uint64_t handle, const nlohmann::json& request) {
    using RequestFn = char* (*)(std::uint64_t, const char*);
    auto fn = reinterpret_cast<RequestFn>(dlsym(library_, name));
    EXPECT_NE(fn, nullptr) << name;
    if (fn == nullptr) return nullptr;
    return take(fn(handle, request.dump().c_str()));
  }

  // Opens a session on `endpoint`; 0 when the open fails.
  std::uint64_t open(const std::string& endpoint) {
    using TextFn = char* (*)(const char*);
    auto fn = reinterpret_cast<TextFn>(dlsym(library_, "quor_spindrel_client_open_json"));
    nlohmann::json answer = take(fn(nlohmann::json{{"endpoint", endpoint}}.dump().c_str()));
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    return answer.value("handle", std::uint64_t{0});
  }

  void close(std::uint64_t handle) {
    using HandleFn = char* (*)(std::uint64_t);
    take(reinterpret_cast<HandleFn>(dlsym(library_, "quor_spindrel_client_close_json"))(handle));
  }

 private:
  nlohmann::json take(char* text) {
    using FreeFn = void (*)(char*);
    std::string copy(text);
    reinterpret_cast<FreeFn>(dlsym(library_, "quor_spindrel_string_free"))(text);
    return nlohmann::json::parse(copy);
  }

  void* library_;
};

}  // namespace quor::bridge::testing
