/*
 * Checks that an operation which throws under run_gated leaves that session's gate poisoned, so a
 * later operation on it gets the poisoned-gate error without running, while a session holding its
 * own new gate still succeeds.
 */
#include "control/operation_frame.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

namespace quor::bridge {
namespace {

TEST(OperationFrame, AFaultUnderTheGatePoisonsItForLaterOperations) {
  BridgeSession session;
  session.gate = std::make_shared<PoisonMutex>();
  EXPECT_THROW(run_gated(session, []() -> OperationResult { throw std::runtime_error("fault"); }),
               std::runtime_error);
  bool ran = false;
  auto later = run_gated(session, [&]() -> OperationResult {
    ran = true;
    return nlohmann::json::object();
  });
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error(), "spindrel session gate lock poisoned");
  EXPECT_FALSE(ran);

  BridgeSession other;
  other.gate = std::make_shared<PoisonMutex>();
  EXPECT_TRUE(run_gated(other, [] { return OperationResult(nlohmann::json::object()); }).ok());
}

}  // namespace
}  // namespace quor::bridge
