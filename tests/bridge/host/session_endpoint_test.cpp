// Sessions through the loaded library reach exactly the host and port their endpoint names, and
// a request may carry unknown keys whose values nest to any depth.
#include <dlfcn.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "recording_stub.h"
#include "support/e2e_harness.h"

namespace quor::bridge::testing {
namespace {

using nlohmann::json;

class SessionEndpoints : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    library_ = dlopen(QUOR_SPINDREL_BRIDGE_SO, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library_, nullptr) << dlerror();
  }

  static json take(char* text) {
    std::string copy(text);
    reinterpret_cast<void (*)(char*)>(dlsym(library_, "quor_spindrel_string_free"))(text);
    return json::parse(copy);
  }
  static json open(const json& config) {
    auto fn =
        reinterpret_cast<char* (*)(const char*)>(dlsym(library_, "quor_spindrel_client_open_json"));
    return take(fn(config.dump().c_str()));
  }
  static void close(std::uint64_t handle) {
    take(reinterpret_cast<char* (*)(std::uint64_t)>(
        dlsym(library_, "quor_spindrel_client_close_json"))(handle));
  }
  // The request goes as written: nlohmann's own reader and writer recurse per level.
  static json call(const char* name, std::uint64_t handle, const std::string& request) {
    auto fn = reinterpret_cast<char* (*)(std::uint64_t, const char*)>(dlsym(library_, name));
    return take(fn(handle, request.c_str()));
  }

  static inline void* library_ = nullptr;
};

// The working directory of the test for its lifetime.
class InDirectory {
 public:
  explicit InDirectory(const std::filesystem::path& dir)
      : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~InDirectory() { std::filesystem::current_path(previous_); }

 private:
  std::filesystem::path previous_;
};

// "unix" and "unix-abstract" are host names like any other: the open resolves them and fails,
// and never reaches the local sockets that the gRPC library would name by those words.
TEST_F(SessionEndpoints, HostsNamedLikeLocalSocketsAreNotLocalSockets) {
  const auto dir = quor::testing::make_temp_dir("quor-endpoint-host");
  const std::string port = std::to_string(quor::testing::free_loopback_port());
  const std::string abstract_port = std::to_string(quor::testing::free_loopback_port());
  {
    InDirectory in_dir(dir);
    // Listeners on the sockets a bare "unix:PORT" target would name: a relative path in the
    // working directory and an abstract socket.
    quor::testing::RecordingStub stub;
    grpc::ServerBuilder builder;
    builder.RegisterCallbackGenericService(&stub);
    builder.AddListeningPort("unix:" + port, grpc::InsecureServerCredentials());
    builder.AddListeningPort("unix-abstract:" + abstract_port, grpc::InsecureServerCredentials());
    auto server = builder.BuildAndStart();
    ASSERT_NE(server, nullptr);
    for (const std::string& target : {"unix:" + port, "unix-abstract:" + abstract_port}) {
      auto channel = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
      EXPECT_TRUE(
          channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(20)))
          << target << " does not serve";
    }

    for (const std::string& endpoint :
         {"http://unix:" + port, "http://unix-abstract:" + abstract_port}) {
      const json answer = open({{"endpoint", endpoint}, {"connect_timeout_ms", 5000}});
      EXPECT_EQ(answer,
                json({{"ok", false}, {"error", "failed to connect endpoint: transport error"}}))
          << endpoint;
      if (answer.value("ok", false)) close(answer["handle"].get<std::uint64_t>());
    }
    server->Shutdown();
  }
  std::filesystem::remove_all(dir);
}

// An IPv6 literal is handed to the channel as that address.
TEST_F(SessionEndpoints, AnIpv6LiteralIsReached) {
  quor::testing::RecordingStub stub;
  int port = 0;
  grpc::ServerBuilder builder;
  builder.RegisterCallbackGenericService(&stub);
  builder.AddListeningPort("[::1]:0", grpc::InsecureServerCredentials(), &port);
  auto server = builder.BuildAndStart();
  if (server == nullptr || port == 0) GTEST_SKIP() << "no IPv6 loopback here";
  const json opened = open({{"endpoint", "http://[::1]:" + std::to_string(port)}});
  EXPECT_EQ(opened["ok"], true) << opened;
  if (opened.value("ok", false)) close(opened["handle"].get<std::uint64_t>());
  server->Shutdown();
}

// `depth` times `open`, then `inner`, then `depth` times `close`.
std::string nested(int depth, const std::string& open, const std::string& close,
                   const std::string& inner) {
  std::string out;
  for (int i = 0; i < depth; ++i) out += open;
  out += inner;
  for (int i = 0; i < depth; ++i) out += close;
  return out;
}

TEST_F(SessionEndpoints, DeeplyNestedUnknownKeysReachTheRuntime) {
  auto runtime = quor::testing::RuntimeProcess::start();
  ASSERT_TRUE(runtime->wait_serving()) << runtime->stderr_text();
  // An address and a name that resolves to it.
  for (const std::string& endpoint :
       {"http://" + runtime->address(), "http://localhost:" + std::to_string(runtime->port())}) {
    const json opened = open({{"endpoint", endpoint}});
    ASSERT_EQ(opened["ok"], true) << endpoint << ": " << opened;
    const auto session = opened["handle"].get<std::uint64_t>();
    for (const std::string& value : {nested(127, "[", "]", ""), nested(100000, "[", "]", ""),
                                     nested(200, R"({"k":)", "}", "null")}) {
      const json answer =
          call("quor_spindrel_list_nodes_json", session, R"({"tenant_id":"t1","x":)" + value + "}");
      EXPECT_EQ(answer["ok"], true) << endpoint << " " << value.substr(0, 20) << ": " << answer;
    }
    close(session);
  }
}

}  // namespace
}  // namespace quor::bridge::testing
