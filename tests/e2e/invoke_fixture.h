/*
 * A fixture that starts a real runtime per test and offers helpers over its Invocation and
 * ControlPlane stubs. start must run first, because every other helper uses runtime_ or the stubs
 * it creates. Nodes are registered under the tenant's envelope, and abilities are bound through
 * the same channel. request builds the InvokeRequest that invoke sends with a 30-second deadline.
 */
#pragma once
// The real runtime for the Invoke tests, with nodes registered through the control plane and
// abilities bound to command templates through a published, installed and activated package.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "e2e/bound_abilities.h"
#include "quor/v1/control.grpc.pb.h"
#include "quor/v1/invoke.grpc.pb.h"
#include "support/e2e_calls.h"
#include "support/e2e_harness.h"

namespace quor::testing {

class InvokeE2e : public ::testing::Test {
 protected:
  // Environment overrides map a variable name to an optional value, for settings such as the
  // circuit open time or the sweep interval. The default empty map applies none.
  void start(std::map<std::string, std::optional<std::string>> env = {}) {
    RuntimeOptions options;
    options.env = std::move(env);
    runtime_ = RuntimeProcess::start(std::move(options));
    ASSERT_TRUE(runtime_->wait_serving()) << runtime_->stderr_text();
    invoke_ = v1::Invocation::NewStub(runtime_->channel());
    control_ = v1::ControlPlane::NewStub(runtime_->channel());
  }

  // Takes the request by value and overwrites its envelope with the tenant's. A caller can
  // therefore copy one request, change the node id and register it again, as the placement test
  // does.
  v1::RegisterNodeResponse register_node(v1::RegisterNodeRequest r, const std::string& tenant) {
    *r.mutable_envelope() = envelope(tenant);
    v1::RegisterNodeResponse reply;
    EXPECT_TRUE(control_->RegisterNode(context().get(), r, &reply).ok());
    EXPECT_FALSE(reply.has_error()) << reply.error().message();
    return reply;
  }

  void register_node(const std::string& tenant, const std::string& node_id) {
    v1::RegisterNodeRequest r;
    r.set_node_id(node_id);
    register_node(r, tenant);
  }

  // Publishes, installs and activates ability `name` on `node_id`, bound to `command`.
  void bind_command(const std::string& tenant, const std::string& node_id, const std::string& name,
                    const std::string& command) {
    BoundAbilities(runtime_->channel()).bind(tenant, name, command, {node_id});
  }

  // A request for `ability` on `node_id` (empty: placement chooses) of `tenant`.
  static v1::InvokeRequest request(const std::string& tenant, const std::string& node_id,
                                   const std::string& ability, const std::string& arguments = "{}",
                                   const std::string& key = "") {
    v1::InvokeRequest r;
    *r.mutable_envelope() = envelope(tenant);
    // The key is always set. The default empty key is what the tests use as "no key", where every
    // call runs the child again.
    r.mutable_envelope()->set_idempotency_key(key);
    r.mutable_target()->set_node_id(node_id);
    r.mutable_target()->set_ability_name(ability);
    r.set_function_name("run");
    r.set_arguments(arguments);
    return r;
  }

  v1::InvokeResponse invoke(const v1::InvokeRequest& r) {
    v1::InvokeResponse reply;
    auto ctx = context();
    ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    const grpc::Status status = invoke_->Invoke(ctx.get(), r, &reply);
    // Every call must return OK with header status completed, even when the reply's state is a
    // failure. Refusals such as a missing tenant or a rate limit arrive in the body this way.
    EXPECT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(reply.header().status(), "completed");
    return reply;
  }

  std::unique_ptr<RuntimeProcess> runtime_;
  std::unique_ptr<v1::Invocation::Stub> invoke_;
  std::unique_ptr<v1::ControlPlane::Stub> control_;
};

}  // namespace quor::testing
