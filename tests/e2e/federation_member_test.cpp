// A real quor_runtime started with a hub address, against a stand-in hub: it joins with its
// settings and still exits promptly and cleanly on ctrl-c while its invocation watch is open.

#include <gtest/gtest.h>

#include <chrono>

#include "support/e2e_harness.h"
#include "support/fake_hub.h"

namespace quor::testing {
namespace {

TEST(FederationMemberE2e, AJoinedMemberExitsCleanlyWithItsWatchOpen) {
  FakeHub hub;
  {
    auto held = hub.lock();
    hub.join_answer.set_federation_id("fed-1");
    hub.join_answer.set_heartbeat_interval_ms(1000);
  }
  RuntimeOptions options;
  options.env = {{"QUOR_HUB", " " + hub.endpoint() + " "},
                 {"QUOR_FEDERATION_TENANT", "acme"},
                 {"QUOR_FEDERATION_LABEL", "edge-1"},
                 {"QUOR_HUB_JOIN_TOKEN", " s3cret-token "}};
  auto member = RuntimeProcess::start(options);
  ASSERT_TRUE(member->wait_serving()) << member->stderr_text();
  ASSERT_TRUE(hub.wait_for([&] { return !hub.watches.empty() && !hub.heartbeats.empty(); }))
      << member->stdout_text();
  {
    auto held = hub.lock();
    EXPECT_EQ(hub.joins[0].runtime_label(), "edge-1");
    EXPECT_EQ(hub.joins[0].join_token(), "s3cret-token");
    EXPECT_EQ(hub.joins[0].envelope().tenant_id(), "acme");
  }
  EXPECT_TRUE(member->wait_for_stdout("federation: joined hub"));
  const std::string out = member->stdout_text() + member->stderr_text();
  EXPECT_NE(out.find("federation: will connect to hub at " + hub.endpoint() + " as edge-1"),
            std::string::npos);
  EXPECT_EQ(out.find("s3cret-token"), std::string::npos);

  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(member->stop(), 0) << member->stderr_text();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10));
  // The process ends without leaving the federation.
  auto held = hub.lock();
  EXPECT_TRUE(hub.leaves.empty());
}

}  // namespace
}  // namespace quor::testing
