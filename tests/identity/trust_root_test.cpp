/*
 * Tests the trust-root read and rotate handlers. A fresh state reports version 1, algorithm
 * Ed25519, no key and a positive rotation time. Each admin rotation raises the version by one,
 * records previous_version and stamps the fixture clock, while a non-admin is refused with nothing
 * changed.
 */
#include "services/identity/trust_root.h"

#include <gtest/gtest.h>

#include "identity/identity_fixture.h"

namespace quor::testing {
namespace {

namespace identity = runtime::identity;

class TrustRootTest : public IdentityFixture, public ::testing::Test {
 protected:
  // The request carries no envelope and no bearer token, so reading the trust root needs no
  // authentication.
  v1::GetTrustRootResponse get() {
    return call(identity::handle_get_trust_root, v1::GetTrustRootRequest{});
  }

  v1::RotateTrustRootResponse rotate(const std::string& token, const std::string& key,
                                     const std::string& algorithm) {
    v1::RotateTrustRootRequest request;
    *request.mutable_envelope() = envelope("t1", "root");
    request.set_new_public_key(key);
    request.set_algorithm(algorithm);
    return call(identity::handle_rotate_trust_root, request, bearer_call(token));
  }
};

TEST_F(TrustRootTest, StartsAtVersionOneWithoutKey) {
  const auto root = get();
  EXPECT_FALSE(root.has_error());
  EXPECT_EQ(root.version(), 1u);
  EXPECT_EQ(root.algorithm(), "Ed25519");
  EXPECT_TRUE(root.public_key().empty());
  EXPECT_GT(root.rotated_at_unix_ms(), 0);
}

TEST_F(TrustRootTest, RotationsAdvanceTheVersion) {
  add_token("quor_tok_admin", "t1", "root", {"admin"});
  // An empty algorithm keeps the current "Ed25519".
  const auto first = rotate("quor_tok_admin", "key-one", "");
  ASSERT_FALSE(first.has_error());
  EXPECT_EQ(first.new_version(), 2u);
  EXPECT_EQ(first.previous_version(), 1u);
  EXPECT_EQ(first.rotated_at_unix_ms(), clock->now_unix_ms());
  auto root = get();
  EXPECT_EQ(root.algorithm(), "Ed25519");
  EXPECT_EQ(root.public_key(), "key-one");
  EXPECT_EQ(root.rotated_at_unix_ms(), clock->now_unix_ms());

  // An empty key is stored as given and clears "key-one", unlike an empty algorithm, which keeps
  // the old value.
  const auto second = rotate("quor_tok_admin", "", "ecdsa-p256");
  EXPECT_EQ(second.new_version(), 3u);
  EXPECT_EQ(second.previous_version(), 2u);
  root = get();
  EXPECT_EQ(root.algorithm(), "ecdsa-p256");
  EXPECT_TRUE(root.public_key().empty());
}

TEST_F(TrustRootTest, NonAdminLeavesItUntouched) {
  add_token("quor_tok_user", "t1", "root", {"read"});
  const auto refused = rotate("quor_tok_user", "key", "");
  EXPECT_EQ(refused.error().message(), "admin scope is required for admin operation");
  // A refused rotation reports new_version 0, and the stored version stays at 1.
  EXPECT_EQ(refused.new_version(), 0u);
  EXPECT_EQ(get().version(), 1u);
}

}  // namespace
}  // namespace quor::testing
