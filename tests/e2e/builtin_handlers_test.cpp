// The two built-in handlers reached through Invoke on the real quor_runtime binary: an ability
// bound to "take_photo" (placeholder, captured, failed and fallen-back photos) and the session
// tool every placeable node offers as "session_bridge". The runtime must still serve afterwards.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "e2e/invoke_fixture.h"
#include "runtime/security/crypto.h"
#include "services/execution/photo_handler.h"

namespace quor::testing {
namespace {

// Tenant and node used for every registration, binding and invoke in this file.
constexpr const char* kBuiltinTenant = "acme";
constexpr const char* kBuiltinNode = "node-a";

// Writes "JPEG" to the output file for camera "good"; fails for any other camera.
constexpr const char* kCaptureCommand =
    "/bin/sh -c 'test \"$1\" = good && printf JPEG > \"$0\"' {output} {camera_id}";

class BuiltinHandlersE2e : public InvokeE2e {
 protected:
  // Parses with exceptions turned off, so a result that is not JSON gives a discarded value
  // instead of throwing. Callers check is_object or read fields with defaults, and `reply` keeps
  // the raw response for states and error codes.
  nlohmann::json invoke_json(const std::string& ability, const std::string& arguments,
                             v1::InvokeResponse& reply) {
    reply = invoke(request(kBuiltinTenant, kBuiltinNode, ability, arguments));
    return nlohmann::json::parse(reply.result(), nullptr, false);
  }

  // A ping through session_bridge plus a still-running process show that none of the earlier calls
  // stopped the runtime.
  void expect_still_serving() {
    v1::InvokeResponse reply;
    const auto pong = invoke_json("session_bridge", R"({"action":"ping"})", reply);
    EXPECT_EQ(pong.value("ok", false), true) << reply.result();
    EXPECT_TRUE(runtime_->running());
  }
};

TEST_F(BuiltinHandlersE2e, TakePhotoAnswersEachCaptureOutcome) {
  // The environment turns the real camera on and supplies kCaptureCommand. The binding passes no
  // command and names the take_photo handler in its metadata.
  start({{"QUOR_USE_REAL_CAMERA", "1"}, {"QUOR_CAMERA_CAPTURE_CMD", kCaptureCommand}});
  register_node(kBuiltinTenant, kBuiltinNode);
  BoundAbilities(runtime_->channel())
      .bind(kBuiltinTenant, "camera", "", {kBuiltinNode}, {{"quor.exec.handler", "take_photo"}});
  const std::string placeholder =
      runtime::security::base64_encode(runtime::execution::placeholder_jpeg());

  struct Case {
    const char* arguments;
    int state;
    const char* mode;
    std::string image_base64;
    const char* error_code;
  };
  // Real camera off gives the placeholder in mode mock. Camera "good" gives the captured bytes. A
  // bad camera with require_real false falls back to the placeholder. Otherwise a bad camera ends
  // in state 6 with an empty image and a capture error code. A photo JSON carrying node_id comes
  // back in every case.
  const Case cases[] = {
      {R"({"use_real_camera":false})", 5, "mock", placeholder, ""},
      {R"({"camera_id":"good"})", 5, "real", runtime::security::base64_encode("JPEG"), ""},
      {R"({"camera_id":"bad","require_real":false})", 5, "mock_fallback", placeholder, ""},
      {R"({"camera_id":"bad"})", 6, "real_failed", "", "QUOR_REAL_CAMERA_CAPTURE_FAILED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    v1::InvokeResponse reply;
    const auto photo = invoke_json("camera", c.arguments, reply);
    ASSERT_TRUE(photo.is_object()) << reply.result();
    EXPECT_EQ(reply.state(), c.state) << reply.error().message();
    EXPECT_EQ(reply.error().code(), c.error_code);
    EXPECT_EQ(photo["capture_mode"], c.mode);
    EXPECT_EQ(photo["image_base64"], c.image_base64);
    EXPECT_EQ(photo["node_id"], kBuiltinNode);
  }
  expect_still_serving();
}

TEST_F(BuiltinHandlersE2e, TheSessionToolAnswersItsActions) {
  // No binding is made: session_bridge answers as soon as the node is registered.
  start();
  register_node(kBuiltinTenant, kBuiltinNode);

  v1::InvokeResponse reply;
  // The action is padded with spaces and still handled as ping.
  const auto pong = invoke_json("session_bridge", R"({"action":" ping "})", reply);
  EXPECT_EQ(reply.state(), 5) << reply.error().message();
  EXPECT_EQ(pong["daemon"], true) << reply.result();
  EXPECT_EQ(pong["sessions"], 0);

  const auto listed = invoke_json("session_bridge", R"({"action":"session_list"})", reply);
  EXPECT_EQ(listed["count"], 0) << reply.result();

  // Refusals are answers of the tool, not failed calls.
  struct Case {
    const char* arguments;
    const char* code;
  };
  // Each refusal arrives in state 5 with ok false and a code. The cases are an unknown action, no
  // action field, text that is not JSON, and session_input while the session count is 0.
  const Case cases[] = {
      {R"({"action":"fly"})", "unknown_action"},
      {R"({"shell":"sh"})", "bad_request"},
      {"not json", "invalid_json"},
      {R"({"action":"session_input"})", "io_error"},
  };
  for (const Case& c : cases) {
    const auto refused = invoke_json("session_bridge", c.arguments, reply);
    EXPECT_EQ(reply.state(), 5) << c.arguments;
    EXPECT_EQ(refused["ok"], false) << reply.result();
    EXPECT_EQ(refused["code"], c.code) << reply.result();
  }
  expect_still_serving();
}

}  // namespace
}  // namespace quor::testing
