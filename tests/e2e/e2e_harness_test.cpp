// The harness that every end-to-end test starts its runtime through: a runtime counts as serving
// only when it is the process this harness started, whatever else listens on the port.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <utility>

#include "quor/v1/observe.grpc.pb.h"
#include "support/e2e_calls.h"
#include "support/e2e_harness.h"

namespace quor::testing {
namespace {

// A listening socket on 127.0.0.1:`port` that accepts nothing; -1 if the port is taken.
int listen_on(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool health_answers(const std::shared_ptr<grpc::Channel>& channel) {
  auto observe = v1::Observe::NewStub(channel);
  v1::HealthRequest request;
  v1::HealthResponse health;
  return observe->Health(context().get(), request, &health).ok() && !health.status().empty();
}

// The drawn port is taken between the draw and the runtime's bind: the runtime is started again
// on another port, and the harness names the port it really has.
TEST(E2eHarness, ARuntimeThatLosesItsDrawnPortIsStartedAgainOnAnother) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto runtime = RuntimeProcess::start();
    const int drawn = runtime->port();
    const pid_t first_pid = runtime->pid();
    // Taken before the runtime binds it: the process is still loading its libraries.
    const int taken = listen_on(drawn);
    if (taken < 0) continue;  // the runtime was quicker; draw again
    const bool serving = runtime->wait_serving();
    ::close(taken);
    ASSERT_TRUE(serving) << runtime->stderr_text();
    EXPECT_NE(runtime->port(), drawn);
    EXPECT_NE(runtime->pid(), first_pid);
    EXPECT_EQ(runtime->address(), "127.0.0.1:" + std::to_string(runtime->port()));
    EXPECT_TRUE(process_listens_on(runtime->pid(), runtime->port()));
    EXPECT_TRUE(health_answers(runtime->channel()));
    EXPECT_EQ(runtime->stop(), 0) << runtime->stderr_text();
    return;
  }
  FAIL() << "every runtime bound its drawn port before the test could take it";
}

// A port the test names is kept: another runtime listening there never passes for this one.
TEST(E2eHarness, ANamedAddressHeldByAnotherRuntimeIsAFailureNeverThatRuntime) {
  auto holder = RuntimeProcess::start();
  ASSERT_TRUE(holder->wait_serving()) << holder->stderr_text();
  RuntimeOptions options;
  options.env["QUOR_BIND"] = holder->address();
  auto named = RuntimeProcess::start(options);
  EXPECT_EQ(named->port(), holder->port());
  ::testing::internal::CaptureStderr();
  const bool serving = named->wait_serving();
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(serving);
  EXPECT_EQ(named->address(), holder->address());
  EXPECT_NE(said.find(holder->address() + " is held by another process"), std::string::npos)
      << said;
  EXPECT_NE(named->stderr_text().find("Address already in use"), std::string::npos)
      << named->stderr_text();
  EXPECT_TRUE(holder->running());
}

TEST(E2eHarness, TestPortRangeIsReadFromFirstToLast) {
  const std::pair<int, int> defaults{20000, 32000};
  EXPECT_EQ(test_port_range(nullptr), defaults);
  EXPECT_EQ(test_port_range(""), defaults);
  EXPECT_EQ(test_port_range("20000-20002"), std::make_pair(20000, 20002));
  EXPECT_EQ(test_port_range("7-7"), std::make_pair(7, 7));
  for (const char* malformed : {"20002-20000", "0-5", "1-65536", "20000", "-20000", "20000-",
                                "2e4-3e4", "20000-20002-20004", " 20000-20002"}) {
    EXPECT_THROW(test_port_range(malformed), std::runtime_error) << malformed;
  }
}

}  // namespace
}  // namespace quor::testing
