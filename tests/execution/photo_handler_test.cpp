// The photo handler in mock mode and in real mode with a fake capture command given through
// QUOR_CAMERA_CAPTURE_CMD: the options and flags, the modes, the classification of capture
// failures and the answer's members.

#include "services/execution/photo_handler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>

#include "execution/execution_fixture.h"
#include "runtime/security/crypto.h"

namespace quor::testing {
namespace {

using runtime::execution::ExecutionOutcome;
using runtime::execution::LinuxCaptureRoute;

const LinuxCaptureRoute kPhotoNoFfmpeg{"/nonexistent/ffmpeg", "/dev/video0",
                                       std::chrono::seconds(12)};

class PhotoHandlerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

  // The handler under the environment `env` (TMPDIR is added) with `script` as the capture
  // command when given.
  ExecutionOutcome photo(const std::string& input, std::map<std::string, std::string> env = {},
                         const std::string& script = "") {
    env["TMPDIR"] = tmp_.path().string();
    if (!script.empty()) {
      const std::string path = tools_.file("capture.sh");
      std::ofstream(path) << "#!/bin/sh\n" << script;
      ::chmod(path.c_str(), 0755);
      env["QUOR_CAMERA_CAPTURE_CMD"] = path + " {output}";
    }
    std::ostringstream warnings;
    runtime::RuntimeConfig config = runtime::load_runtime_config(
        [&env](const char* name) -> std::optional<std::string> {
          const auto it = env.find(name);
          if (it == env.end()) return std::nullopt;
          return it->second;
        },
        warnings);
    StateFixture f(std::move(config), kExecNow);
    return run_coro(runtime::execution::take_photo(f.ctx, "n1", "camera", input, kPhotoNoFfmpeg));
  }

  static nlohmann::json answer(const ExecutionOutcome& outcome) {
    const auto parsed = nlohmann::json::parse(outcome.output);
    // Compact, members in byte order.
    EXPECT_EQ(parsed.dump(), outcome.output);
    EXPECT_TRUE(std::regex_match(parsed["photo_id"].get<std::string>(),
                                 std::regex("photo-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab]["
                                            "0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_EQ(parsed["captured_at_unix_ms"], kExecNow);
    EXPECT_EQ(parsed["mime_type"], "image/jpeg");
    EXPECT_EQ(parsed["node_id"], "n1");
    EXPECT_EQ(parsed["capability"], "camera");
    return parsed;
  }

  TempDir tmp_;
  TempDir tools_;
};

const std::map<std::string, std::string> kMockCamera = {{"QUOR_USE_REAL_CAMERA", "0"}};
const std::string kWritesImage = "printf 'REALJPEG' > \"$1\"\n";

TEST_F(PhotoHandlerTest, MockModeReturnsThePlaceholder) {
  const ExecutionOutcome outcome = photo("", kMockCamera);
  EXPECT_EQ(outcome.state, 5u);
  EXPECT_FALSE(outcome.error);
  const auto a = answer(outcome);
  EXPECT_EQ(a["capture_mode"], "mock");
  EXPECT_EQ(a["capture_ok"], true);
  EXPECT_EQ(a["ok"], true);
  EXPECT_EQ(a["real_capture_requested"], false);
  EXPECT_EQ(a["real_capture_confirmed"], false);
  EXPECT_EQ(a["mock_fallback_used"], false);
  EXPECT_EQ(a["image_size_bytes"], 0);
  EXPECT_EQ(a["camera_id"], "default");
  EXPECT_EQ(a["resolution"], "1920x1080");
  EXPECT_EQ(a["sandbox_id"], "desktop-sandbox");
  EXPECT_FALSE(a.contains("capture_error"));
  EXPECT_FALSE(a.contains("capture_error_code"));
  EXPECT_EQ(runtime::security::base64_decode(a["image_base64"].get<std::string>()),
            std::string(runtime::execution::placeholder_jpeg()));
}

TEST_F(PhotoHandlerTest, ThePlaceholderIsAOneByOneJpeg) {
  const std::string_view jpeg = runtime::execution::placeholder_jpeg();
  ASSERT_GT(jpeg.size(), 20u);
  EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
  EXPECT_EQ(jpeg.substr(jpeg.size() - 2), "\xFF\xD9");
  // The baseline frame header: precision 8, height 1, width 1.
  const std::size_t frame = jpeg.find("\xFF\xC0");
  ASSERT_NE(frame, std::string_view::npos);
  EXPECT_EQ(jpeg.substr(frame + 4, 5), std::string_view("\x08\x00\x01\x00\x01", 5));
}

TEST_F(PhotoHandlerTest, RealModeCapturesThroughTheCaptureCommand) {
  const ExecutionOutcome outcome =
      photo("{\"camera_id\":\"cam0\",\"resolution\":\"640x480\",\"sandbox_id\":\"lab\"}", {},
            kWritesImage);
  EXPECT_EQ(outcome.state, 5u);
  const auto a = answer(outcome);
  EXPECT_EQ(a["capture_mode"], "real");
  EXPECT_EQ(a["real_capture_confirmed"], true);
  EXPECT_EQ(a["real_capture_requested"], true);
  EXPECT_EQ(a["mock_fallback_used"], false);
  EXPECT_EQ(a["image_size_bytes"], 8);
  EXPECT_EQ(a["image_base64"], runtime::security::base64_encode("REALJPEG"));
  EXPECT_EQ(a["camera_id"], "cam0");
  EXPECT_EQ(a["resolution"], "640x480");
  EXPECT_EQ(a["sandbox_id"], "lab");
  EXPECT_FALSE(a.contains("capture_error"));
}

TEST_F(PhotoHandlerTest, ARequiredCaptureThatFailsFailsTheCall) {
  // Nothing set: a real capture is attempted and required.
  const ExecutionOutcome outcome = photo("", {}, "exit 1\n");
  EXPECT_EQ(outcome.state, 6u);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->code(), "QUOR_REAL_CAMERA_CAPTURE_FAILED");
  EXPECT_EQ(outcome.error->message(), "real camera capture failed");
  EXPECT_FALSE(outcome.error->retryable());
  const auto a = answer(outcome);
  EXPECT_EQ(a["capture_mode"], "real_failed");
  EXPECT_EQ(a["ok"], false);
  EXPECT_EQ(a["capture_ok"], false);
  EXPECT_EQ(a["image_base64"], "");
  EXPECT_EQ(a["image_size_bytes"], 0);
  EXPECT_EQ(a["capture_error"], "real camera capture failed");
  EXPECT_EQ(a["capture_error_code"], "QUOR_REAL_CAMERA_CAPTURE_FAILED");
}

TEST_F(PhotoHandlerTest, AnOptionalCaptureThatFailsFallsBackToThePlaceholder) {
  const ExecutionOutcome outcome =
      photo("{\"use_real_camera\":true,\"require_real\":false}", kMockCamera,
            "echo 'Access Denied by policy' >&2; exit 1\n");
  EXPECT_EQ(outcome.state, 5u);
  EXPECT_FALSE(outcome.error);
  const auto a = answer(outcome);
  EXPECT_EQ(a["capture_mode"], "mock_fallback");
  EXPECT_EQ(a["mock_fallback_used"], true);
  EXPECT_EQ(a["capture_ok"], false);
  EXPECT_EQ(a["ok"], true);
  EXPECT_EQ(a["capture_error_code"], "QUOR_CAMERA_PERMISSION_DENIED");
  EXPECT_EQ(a["capture_error"], "camera permission denied");
  EXPECT_EQ(runtime::security::base64_decode(a["image_base64"].get<std::string>()),
            std::string(runtime::execution::placeholder_jpeg()));
}

TEST_F(PhotoHandlerTest, FlagsAndOptionsDecideWhetherToCapture) {
  struct Case {
    std::string input;
    std::map<std::string, std::string> env;
    std::string mode;
  };
  const std::vector<Case> cases = {
      // Requested is false, but required still makes it attempted.
      {"{\"use_real_camera\":false,\"require_real\":true}", {}, "real"},
      {"{\"use_real_camera\":\" YES \"}", kMockCamera, "real"},
      {"{\"use_real_camera\":1}", kMockCamera, "mock"},  // a number leaves it unset
      {"{\"prefer_real_camera\":\"on\"}", kMockCamera, "real"},
      {"{\"use_real_camera\":\"off\",\"prefer_real_camera\":true}", {}, "mock"},
      {"{\"strict_real_camera\":\"1\"}", kMockCamera, "real"},
      {"not json", kMockCamera, "mock"},
      {"[true]", {}, "real"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(answer(photo(c.input, c.env, kWritesImage))["capture_mode"], c.mode);
  }
  EXPECT_EQ(answer(photo("{\"camera_id\":7}", kMockCamera))["camera_id"], "default");
  EXPECT_EQ(answer(photo("{\"camera_id\":\"\"}", kMockCamera))["camera_id"], "");
}

TEST_F(PhotoHandlerTest, PermissionProblemsAreRecognised) {
  for (const std::string text : {"permission denied", "Not Authorized", "operation not permitted",
                                 "blocked by Camera Privacy settings"}) {
    const ExecutionOutcome outcome = photo("", {}, "echo '" + text + "' >&2; exit 1\n");
    ASSERT_TRUE(outcome.error) << text;
    EXPECT_EQ(outcome.error->code(), "QUOR_CAMERA_PERMISSION_DENIED") << text;
  }
}

}  // namespace
}  // namespace quor::testing
