// Sessions through the loaded library, against a plain-HTTP/2 gRPC listener on loopback.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "recording_stub.h"

namespace {

using TextFn = char* (*)(const char*);
using HandleFn = char* (*)(uint64_t);
using RequestFn = char* (*)(uint64_t, const char*);
using FreeFn = void (*)(char*);

// A loopback port on which nothing listens.
int unused_port() {
  // Binding to port 0 makes the kernel pick a free loopback port, which getsockname reads back;
  // the socket is then closed without listening, so connections to that port are refused.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// A loopback peer that accepts every connection and then closes it at once, answers with bytes
// that are not HTTP/2 (keeping the connection open), or never says anything.
class ScriptedPeer {
 public:
  // close_at_once drops each connection, not_http2 writes an HTTP/1.1 reply and keeps the
  // connection, and silence keeps the connection without writing.
  enum class Reply { close_at_once, not_http2, silence };

  // The listener is bound to an ephemeral loopback port with a backlog of 16; the acceptor thread
  // starts only after port_ is set, so endpoint() is valid once construction returns.
  explicit ScriptedPeer(Reply reply) : reply_(reply) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listener_, 16);
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { serve(); });
  }
  ~ScriptedPeer() {
    // Shutting the listener down makes the blocked accept fail, so serve returns and join can
    // finish; accepted_ is closed only after the join, since the acceptor writes it until then.
    shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    close(listener_);
    for (int fd : accepted_) close(fd);
  }

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    while (true) {
      const int fd = accept(listener_, nullptr, nullptr);
      // accept fails once the destructor has shut the listener, and that is the only way the loop
      // ends.
      if (fd < 0) return;
      if (reply_ == Reply::close_at_once) {
        close(fd);
        continue;
      }
      if (reply_ == Reply::not_http2) {
        const std::string bytes = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
        (void)!write(fd, bytes.data(), bytes.size());
      }
      // Kept connections stay open until the destructor, so a silent peer never ends the client's
      // set-up on its own.
      accepted_.push_back(fd);
    }
  }

  Reply reply_;
  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::vector<int> accepted_;  // touched by the acceptor until it is joined
};

// One gRPC listener serves the whole suite through a callback generic service with no handlers, so
// calls reach it and end Unimplemented.
class BridgeSessions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    library_ = dlopen(QUOR_SPINDREL_BRIDGE_SO, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library_, nullptr) << dlerror();
    grpc::ServerBuilder builder;
    builder.RegisterCallbackGenericService(&generic_service_);
    // Port 0 lets gRPC choose the port; port_ holds the chosen number once BuildAndStart returns.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
  }
  static void TearDownTestSuite() {
    if (server_ != nullptr) server_->Shutdown();
  }

  template <class Fn>
  static Fn symbol(const char* name) {
    return reinterpret_cast<Fn>(dlsym(library_, name));
  }
  static nlohmann::json take(char* text) {
    std::string copy(text);
    symbol<FreeFn>("quor_spindrel_string_free")(text);
    return nlohmann::json::parse(copy);
  }
  // take_text keeps the raw text for checks that depend on key order, which take loses by parsing.
  static std::string take_text(char* text) {
    std::string copy(text);
    symbol<FreeFn>("quor_spindrel_string_free")(text);
    return copy;
  }
  static nlohmann::json open(const std::string& config) {
    return take(symbol<TextFn>("quor_spindrel_client_open_json")(config.c_str()));
  }
  static nlohmann::json close_session(uint64_t handle) {
    return take(symbol<HandleFn>("quor_spindrel_client_close_json")(handle));
  }
  static std::string endpoint() { return "http://127.0.0.1:" + std::to_string(port_); }

  // The open's answer and how long it took, or nullopt when it has not answered within `bound`
  // (the open is then left to finish on its own thread).
  struct TimedOpen {
    nlohmann::json answer;
    std::chrono::milliseconds took;
  };
  static std::optional<TimedOpen> open_within(const nlohmann::json& config,
                                              std::chrono::seconds bound) {
    // The promise is shared with the detached thread, so it outlives this function when the open
    // answers after bound; the config is dumped to a string that the thread owns for the same
    // reason.
    auto answered = std::make_shared<std::promise<TimedOpen>>();
    auto result = answered->get_future();
    std::thread([answered, text = config.dump()] {
      // Only the open call itself is timed, inside the thread.
      const auto start = std::chrono::steady_clock::now();
      nlohmann::json answer = open(text);
      answered->set_value({answer, std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - start)});
    }).detach();
    // On time-out the thread is left running and still holds the promise, which it fills when the
    // open returns.
    if (result.wait_for(bound) != std::future_status::ready) return std::nullopt;
    return result.get();
  }

  static inline void* library_ = nullptr;
  static inline int port_ = 0;
  static inline grpc::CallbackGenericService generic_service_;
  static inline std::unique_ptr<grpc::Server> server_;
};

TEST_F(BridgeSessions, OpenAnswersHandleThenOk) {
  char* text = symbol<TextFn>("quor_spindrel_client_open_json")(
      (R"({"endpoint":")" + endpoint() + R"("})").c_str());
  std::string answer = take_text(text);
  // Checking the raw text shows the handle is the first key and ok the last.
  EXPECT_EQ(answer.rfind(R"({"handle":)", 0), 0u) << answer;
  EXPECT_NE(answer.find(R"(,"ok":true})"), std::string::npos) << answer;
  close_session(nlohmann::json::parse(answer)["handle"].get<uint64_t>());
}

TEST_F(BridgeSessions, FailedOpensReportAndConsumeNoHandle) {
  // The first handle is kept so the check after the failures can show that no failed open used a
  // handle number.
  auto first = open(R"({"endpoint":")" + endpoint() + R"("})");
  ASSERT_TRUE(first["ok"].get<bool>()) << first;
  // Connecting to this address is refused, since nothing listens on the port.
  const std::string dead = "127.0.0.1:" + std::to_string(unused_port());
  const struct {
    std::string config;
    std::string error;
  } failures[] = {
      {R"({"endpoint":"http://127.0.0.1: 1"})", "invalid endpoint: invalid URI"},
      {R"({"endpoint":""})", "invalid endpoint: invalid URI"},
      {R"({"endpoint":"http://[::1"})", "invalid endpoint: invalid URI"},
      {R"({"endpoint":"http://127.0.0.1:-1"})", "invalid endpoint: invalid URI"},
      {R"({"endpoint":"http://127.0.0.1:65536"})", "invalid endpoint: invalid URI"},
      {R"({"endpoint":"http://)" + dead + R"(","connect_timeout_ms":2000})",
       "failed to connect endpoint: transport error"},
      {R"({"endpoint":"127.0.0.1:)" + std::to_string(port_) + R"("})",
       "failed to connect endpoint: transport error"},
      {R"({"endpoint":"https://127.0.0.1:)" + std::to_string(port_) + R"("})",
       "failed to connect endpoint: transport error"},
      {R"({"endpoint":")" + endpoint() + R"(","connect_timeout_ms":-1})",
       "invalid config json: invalid value: integer `-1`, expected u64 at line 1 column " +
           std::to_string(38 + endpoint().size())},
  };
  for (const auto& failure : failures) {
    auto answer = open(failure.config);
    EXPECT_EQ(answer, nlohmann::json({{"ok", false}, {"error", failure.error}})) << failure.config;
  }
  auto second = open(R"({"endpoint":")" + endpoint() + R"(","connect_timeout_ms":3000})");
  ASSERT_TRUE(second["ok"].get<bool>()) << second;
  // Handles are consecutive, so the failed opens in between took none.
  EXPECT_EQ(second["handle"].get<uint64_t>(), first["handle"].get<uint64_t>() + 1);
  close_session(first["handle"]);
  close_session(second["handle"]);
}

// The first failed connection attempt ends the open, however long the connect time-out; only a
// peer that never completes the set-up runs the time-out out.
TEST_F(BridgeSessions, AFailedConnectionAttemptEndsTheOpenAtOnce) {
  const nlohmann::json failed = {{"ok", false},
                                 {"error", "failed to connect endpoint: transport error"}};
  // Well below the time-outs asked for, and generous for a sanitized build.
  constexpr std::chrono::seconds kAtOnce{10};
  // Both peers live until the test ends, so their ports keep answering while the loop below runs.
  ScriptedPeer closing(ScriptedPeer::Reply::close_at_once);
  ScriptedPeer not_http2(ScriptedPeer::Reply::not_http2);
  const struct {
    std::string endpoint;
    nlohmann::json connect_timeout_ms;
  } refusing[] = {
      {"http://127.0.0.1:" + std::to_string(unused_port()), 18446744073709551615ull},
      {"http://127.0.0.1:" + std::to_string(unused_port()), nullptr},
      {closing.endpoint(), 60000},
      {not_http2.endpoint(), 60000},
  };
  for (const auto& peer : refusing) {
    // Each open must answer within kAtOnce, well under the 60000 ms and larger time-outs asked
    // for.
    auto opened = open_within(
        {{"endpoint", peer.endpoint}, {"connect_timeout_ms", peer.connect_timeout_ms}}, kAtOnce);
    ASSERT_TRUE(opened.has_value())
        << peer.endpoint << " still connecting after " << kAtOnce.count() << " s";
    EXPECT_EQ(opened->answer, failed) << peer.endpoint;
  }

  ScriptedPeer silent(ScriptedPeer::Reply::silence);
  // The silent peer accepts and never answers, so only the 700 ms time-out can end the open; took
  // at least 700 ms shows it waited the time-out out.
  auto opened =
      open_within({{"endpoint", silent.endpoint()}, {"connect_timeout_ms", 700}}, kAtOnce);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->answer, failed);
  EXPECT_GE(opened->took, std::chrono::milliseconds(700));
}

TEST_F(BridgeSessions, LookupFindsOpenSessionsUntilClosed) {
  auto opened = open(R"({"endpoint":")" + endpoint() + R"("})");
  ASSERT_TRUE(opened["ok"].get<bool>()) << opened;
  const auto handle = opened["handle"].get<uint64_t>();
  auto get_call = symbol<RequestFn>("quor_spindrel_voice_get_call_json");
  const char* request = R"({"tenant_id":"t","call_id":"c"})";

  // The session is found: the call reaches the listener, which serves no method.
  EXPECT_EQ(take(get_call(handle, request))["error"].get<std::string>().rfind(
                "sdk get_voice_call failed: status: Unimplemented, ", 0),
            0u);
  // A broken text is reported before the handle is looked at.
  EXPECT_EQ(take(get_call(handle + 1000, "{"))["error"],
            "invalid request json: EOF while parsing an object at line 1 column 1");

  // The first close removes the session and the second finds nothing; handle 0 was never issued
  // and also answers removed false.
  EXPECT_EQ(close_session(handle), nlohmann::json({{"ok", true}, {"removed", true}}));
  EXPECT_EQ(close_session(handle), nlohmann::json({{"ok", true}, {"removed", false}}));
  EXPECT_EQ(close_session(0), nlohmann::json({{"ok", true}, {"removed", false}}));
  // After the close the lookup fails, and the error names the handle.
  EXPECT_EQ(take(get_call(handle, request))["error"],
            "spindrel session handle not found: " + std::to_string(handle));
}

// Each session rides a connection of its own, which every call of that session shares.
TEST_F(BridgeSessions, EachSessionHasItsOwnConnection) {
  // A stub server of its own records the peer address of each call, which tells one connection
  // from another.
  quor::testing::RecordingStub stub;
  int port = 0;
  auto server = quor::testing::start_stub_server(stub, port);
  ASSERT_NE(server, nullptr);
  const std::string config = R"({"endpoint":"http://127.0.0.1:)" + std::to_string(port) + R"("})";
  auto unary = symbol<RequestFn>("quor_spindrel_unary_call_json");
  // The lambda runs one unary call on the given session and returns the peer the stub recorded for
  // it; each call overwrites the previous peer.
  auto peer_of_call = [&](uint64_t handle) {
    auto answer = take(unary(handle, R"({"path":"/t.S/M","request_base64":""})"));
    EXPECT_TRUE(answer["ok"].get<bool>()) << answer;
    std::lock_guard lock(stub.mu);
    return stub.peer;
  };
  const auto first = open(config)["handle"].get<uint64_t>();
  const auto second = open(config)["handle"].get<uint64_t>();
  const std::string first_peer = peer_of_call(first);
  EXPECT_FALSE(first_peer.empty());
  // A different peer for the second session shows a separate connection, and the same peer on the
  // first session's next call shows it reuses its own.
  EXPECT_NE(peer_of_call(second), first_peer);
  EXPECT_EQ(peer_of_call(first), first_peer);
  close_session(first);
  close_session(second);
  // The server is local to this test, so it is shut down here rather than in the suite teardown.
  server->Shutdown();
}

}  // namespace
