// A host that unloads the library and loads it again, as hosts that reload their plugins do. The
// library's generated message descriptions live in the process's libprotobuf, which outlives an
// unload: a library that was really unmapped registered them a second time on its next load, and
// libprotobuf aborted the host ("File already exists in database"), with or without a call made.
// The library stays mapped once loaded, so the second load is the first one again: same exports,
// same sessions, gRPC still initialised.
//
// The host is this test binary started again with only the disabled host case selected, so that
// the library's first load in that process is the case's own.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "host_process.h"
#include "support/e2e_harness.h"

namespace quor::testing {
namespace {

using nlohmann::json;

constexpr const char* kReloadEndpointVar = "QUOR_RELOAD_ENDPOINT";

// One load of the library: its exports called through dlsym, every text freed by the library.
class Load {
 public:
  Load() : library_(dlopen(QUOR_SPINDREL_BRIDGE_SO, RTLD_NOW | RTLD_LOCAL)) {}
  ~Load() { unload(); }
  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;

  void* handle() const { return library_; }

  bool unload() {
    if (library_ == nullptr) return true;
    const bool closed = dlclose(library_) == 0;
    library_ = nullptr;
    return closed;
  }

  json open(const std::string& endpoint) {
    using TextFn = char* (*)(const char*);
    auto fn = reinterpret_cast<TextFn>(dlsym(library_, "quor_spindrel_client_open_json"));
    return take(fn(json{{"endpoint", endpoint}}.dump().c_str()));
  }

  json call(const char* name, std::uint64_t handle, const json& request) {
    using RequestFn = char* (*)(std::uint64_t, const char*);
    auto fn = reinterpret_cast<RequestFn>(dlsym(library_, name));
    return take(fn(handle, request.dump().c_str()));
  }

  json close(std::uint64_t session) {
    using HandleFn = char* (*)(std::uint64_t);
    auto fn = reinterpret_cast<HandleFn>(dlsym(library_, "quor_spindrel_client_close_json"));
    return take(fn(session));
  }

 private:
  json take(char* text) {
    using FreeFn = void (*)(char*);
    std::string copy(text);
    reinterpret_cast<FreeFn>(dlsym(library_, "quor_spindrel_string_free"))(text);
    return json::parse(copy);
  }

  void* library_;
};

// The host process. Exits normally (0) when the whole run passed; an abort ends it by signal.
TEST(LibraryReloadHost, DISABLED_Run) {
  const char* endpoint = std::getenv(kReloadEndpointVar);
  ASSERT_NE(endpoint, nullptr) << "started by LibraryReload only";
  const json list_nodes = {{"tenant_id", "acme"}};

  // Loaded and unloaded with no call made, then loaded again.
  {
    Load first;
    ASSERT_NE(first.handle(), nullptr) << dlerror();
    ASSERT_TRUE(first.unload()) << dlerror();
  }
  Load second;
  ASSERT_NE(second.handle(), nullptr) << dlerror();
  const json opened = second.open(endpoint);
  ASSERT_EQ(opened["ok"], true) << opened.dump();
  const std::uint64_t session = opened["handle"];
  const json listed = second.call("quor_spindrel_list_nodes_json", session, list_nodes);
  ASSERT_EQ(listed["ok"], true) << listed.dump();
  EXPECT_EQ(listed["count"], 0);

  // Unloaded with a session open: the next load finds it still there and still connected.
  ASSERT_TRUE(second.unload()) << dlerror();
  Load third;
  ASSERT_NE(third.handle(), nullptr) << dlerror();
  EXPECT_EQ(third.call("quor_spindrel_list_nodes_json", session, list_nodes), listed);
  EXPECT_EQ(third.close(session), json({{"ok", true}, {"removed", true}}));
}

TEST(LibraryReload, AHostLoadsTheLibraryAgainAfterUnloadingItAndCallsARuntime) {
  auto runtime = RuntimeProcess::start();
  ASSERT_TRUE(runtime->wait_serving()) << runtime->stderr_text();
  const std::filesystem::path dir = make_temp_dir("quor-reload");
  const std::filesystem::path output = dir / "host.txt";
  const ChildExit exit = run_host_case(
      "LibraryReloadHost.DISABLED_Run",
      {std::string(kReloadEndpointVar) + "=http://127.0.0.1:" + std::to_string(runtime->port())},
      output, std::chrono::seconds(60));
  const std::string text = read_file(output);
  std::filesystem::remove_all(dir);
  expect_host_passed(exit, text);
}

}  // namespace
}  // namespace quor::testing
