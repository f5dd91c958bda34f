// Loads the built shared library the way a host does and calls its exports through dlsym.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

using RequestFn = char* (*)(uint64_t, const char*);
using TextFn = char* (*)(const char*);
using HandleFn = char* (*)(uint64_t);
using VoidFn = char* (*)();
using FreeFn = void (*)(char*);

// Opens the library named by the build once for the whole suite. RTLD_NOW resolves every symbol at
// load, so an unresolved dependency fails here, and RTLD_LOCAL keeps its symbols out of the global
// scope.
class BridgeLibrary : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    handle_ = dlopen(QUOR_SPINDREL_BRIDGE_SO, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
  }

  // Casts a dlsym lookup to the expected signature; a missing name gives null, which callers
  // check.
  template <class Fn>
  static Fn symbol(const char* name) {
    return reinterpret_cast<Fn>(dlsym(handle_, name));
  }

  // Calls an export, frees its text with the library's own free function, returns the text.
  static std::string take(char* text) {
    EXPECT_NE(text, nullptr);
    if (text == nullptr) return {};
    std::string out(text);
    symbol<FreeFn>("quor_spindrel_string_free")(text);
    return out;
  }

  // A missing export records a failure and returns an empty string instead of calling through
  // null.
  static std::string call(const char* name, uint64_t handle, const char* request) {
    auto fn = symbol<RequestFn>(name);
    EXPECT_NE(fn, nullptr) << name;
    return fn == nullptr ? std::string() : take(fn(handle, request));
  }

  static inline void* handle_ = nullptr;
};

// Collects each quor_spindrel_ name followed by '(' in the header text, once per occurrence, so a
// name that appears twice is counted twice.
std::vector<std::string> header_export_names() {
  std::ifstream header(QUOR_SPINDREL_BRIDGE_HEADER);
  std::string text((std::istreambuf_iterator<char>(header)), std::istreambuf_iterator<char>());
  std::regex name_re(R"(\b(quor_spindrel_[a-z0-9_]+)\()");
  std::vector<std::string> names;
  for (std::sregex_iterator it(text.begin(), text.end(), name_re), end; it != end; ++it) {
    names.push_back((*it)[1]);
  }
  return names;
}

TEST_F(BridgeLibrary, EveryDeclaredFunctionResolves) {
  auto names = header_export_names();
  ASSERT_EQ(names.size(), 48u);
  for (const auto& name : names) {
    EXPECT_NE(dlsym(handle_, name.c_str()), nullptr) << name;
  }
}

// Bad arguments come back as JSON error envelopes rather than null, with the keys in the order
// error, ok.
TEST_F(BridgeLibrary, ArgumentReadingFailuresAreEnvelopes) {
  EXPECT_EQ(call("quor_spindrel_unary_call_json", 1, nullptr),
            R"({"error":"request_json is null","ok":false})");
  EXPECT_EQ(call("quor_spindrel_voice_get_call_json", 1, "\xC3\x28"),
            R"({"error":"request_json is not valid UTF-8","ok":false})");
  EXPECT_EQ(take(symbol<TextFn>("quor_spindrel_client_open_json")(nullptr)),
            R"({"error":"config_json is null","ok":false})");
}

// The request here is valid, so the reply names the unbuilt operation instead of reporting an
// argument error.
TEST_F(BridgeLibrary, OperationsNotYetBuiltAnswerNotImplemented) {
  EXPECT_EQ(call("quor_spindrel_voice_get_call_json", 1, "{}"),
            R"({"error":"voice_get_call is not implemented in this build","ok":false})");
  EXPECT_EQ(take(symbol<VoidFn>("quor_spindrel_protocol_coverage_json")()),
            R"({"error":"protocol_coverage is not implemented in this build","ok":false})");
}

// Passing null to the library's free function must return without effect.
TEST_F(BridgeLibrary, FreeAcceptsNull) { symbol<FreeFn>("quor_spindrel_string_free")(nullptr); }

}  // namespace
