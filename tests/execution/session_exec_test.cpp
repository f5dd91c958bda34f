// The session tool's exec action with real shells: its refusals, time limits (clamped, killing
// the shell's whole process group), working directory, outputs and exit codes.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "execution/execution_fixture.h"
#include "services/execution/session_bridge.h"

namespace quor::testing {
namespace {

runtime::RuntimeConfig exec_config(bool enabled, std::string shell = "/bin/sh",
                                   std::uint64_t max_response_bytes = 1048576) {
  runtime::RuntimeConfig config;
  config.session_bridge.exec_enabled = enabled;
  config.session_bridge.shell = std::move(shell);
  config.session_bridge.max_response_bytes = max_response_bytes;
  return config;
}

class SessionExecTest : public ExecutionTest {
 protected:
  explicit SessionExecTest(runtime::RuntimeConfig config = exec_config(true))
      : ExecutionTest(std::move(config)) {}

  std::string ask(const nlohmann::json& request) {
    return run(runtime::execution::session_bridge_handle(ctx(), "n1", request.dump())).output;
  }
};

class SessionExecDisabled : public SessionExecTest {
 protected:
  SessionExecDisabled() : SessionExecTest(exec_config(false)) {}
};

TEST_F(SessionExecDisabled, EveryExecIsRefused) {
  const std::string refused =
      "{\"_v\":1,\"code\":\"exec_disabled\",\"entries\":[\"exec disabled\"],\"error\":\"exec "
      "action is disabled (set TOLVANE_SESSION_BRIDGE_EXEC_ENABLED=1 to enable)\",\"ok\":false}";
  EXPECT_EQ(ask({{"action", "exec"}}), refused);
  EXPECT_EQ(ask({{"action", "exec"}, {"command", "touch /tmp/never"}}), refused);
}

TEST_F(SessionExecTest, CommandMustBeNonBlankText) {
  const std::string missing =
      "{\"_v\":1,\"code\":\"bad_request\",\"entries\":[\"missing 'command'\"],\"error\":\"missing "
      "'command'\",\"ok\":false}";
  EXPECT_EQ(ask({{"action", "exec"}}), missing);
  EXPECT_EQ(ask({{"action", "exec"}, {"command", 42}}), missing);
  EXPECT_EQ(ask({{"action", "exec"}, {"command", ""}}), missing);
  EXPECT_EQ(ask({{"action", "exec"}, {"command", " \t "}}), missing);
}

TEST_F(SessionExecTest, CwdMustExist) {
  EXPECT_EQ(ask({{"action", "exec"}, {"command", "pwd"}, {"cwd", ""}}),
            "{\"_v\":1,\"code\":\"bad_request\",\"entries\":[\"cwd does not exist: \"],\"error\":"
            "\"cwd does not exist: \",\"ok\":false}");
  EXPECT_EQ(ask({{"action", "exec"}, {"command", "pwd"}, {"cwd", "/nonexistent/dir"}}),
            "{\"_v\":1,\"code\":\"bad_request\",\"entries\":[\"cwd does not exist: "
            "/nonexistent/dir\"],\"error\":\"cwd does not exist: /nonexistent/dir\",\"ok\":false}");
  TempDir dir;
  const auto reply =
      nlohmann::json::parse(ask({{"action", "exec"}, {"command", "pwd"}, {"cwd", dir.path()}}));
  EXPECT_EQ(reply["stdout"], dir.path().string() + "\n");
  // A cwd of another JSON type counts as absent.
  EXPECT_EQ(nlohmann::json::parse(ask({{"action", "exec"}, {"command", "true"}, {"cwd", 5}}))["ok"],
            true);
}

TEST_F(SessionExecTest, CompletedRunsReportBothOutputsAndTheExitCode) {
  const std::string command = "printf 'out\\033[32m!\\033[0m'; printf ' err' >&2; exit 3";
  EXPECT_EQ(ask({{"action", "exec"}, {"command", command}}),
            nlohmann::json({{"_v", 1},
                            {"command", command},
                            {"entries", {"out! err"}},
                            {"exit_code", 3},
                            {"ok", false},
                            {"stderr", " err"},
                            {"stdout", "out\x1b[32m!\x1b[0m"}})
                .dump());
  EXPECT_EQ(ask({{"action", "exec"}, {"command", "true"}}),
            "{\"_v\":1,\"command\":\"true\",\"entries\":[\"\"],\"exit_code\":0,\"ok\":true,"
            "\"stderr\":\"\",\"stdout\":\"\"}");
  // stdin is /dev/null: a command reading it ends at once.
  const auto read_stdin = nlohmann::json::parse(ask({{"action", "exec"}, {"command", "cat"}}));
  EXPECT_EQ(read_stdin["ok"], true);
  EXPECT_EQ(read_stdin["stdout"], "");
}

TEST_F(SessionExecTest, TimeoutsAreClampedAndKillTheGroup) {
  struct Case {
    nlohmann::json timeout;
    std::string shown;
  };
  const std::vector<Case> cases = {{0, "0.1"}, {-3, "0.1"}, {0.25, "0.25"}, {1, "1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout.dump());
    const auto reply = nlohmann::json::parse(
        ask({{"action", "exec"}, {"command", "sleep 20"}, {"timeout", c.timeout}}));
    EXPECT_EQ(reply["code"], "exec_timeout");
    EXPECT_EQ(reply["error"], "command timed out after " + c.shown + "s");
    EXPECT_EQ(reply["entries"], nlohmann::json::array({"timeout"}));
    EXPECT_EQ(reply["command"], "sleep 20");
  }

  TempDir dir;
  const std::string pid_file = dir.file("grandchild.pid");
  const auto started = std::chrono::steady_clock::now();
  const auto reply =
      nlohmann::json::parse(ask({{"action", "exec"},
                                 {"command", "sleep 30 & echo $! > " + pid_file + "; wait"},
                                 {"timeout", 0.3}}));
  EXPECT_EQ(reply["code"], "exec_timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_TRUE(process_in_file_gone_soon(pid_file));
}

TEST_F(SessionExecTest, NonNumericTimeoutMeansThirtySeconds) {
  // Finishes long before the default 30 s; a text "0" would have been 0.1 s.
  const auto reply = nlohmann::json::parse(
      ask({{"action", "exec"}, {"command", "sleep 0.3; echo done"}, {"timeout", "0"}}));
  EXPECT_EQ(reply["stdout"], "done\n");
}

class SessionExecWithoutShell : public SessionExecTest {
 protected:
  SessionExecWithoutShell() : SessionExecTest(exec_config(true, "/nonexistent/sh")) {}
};

TEST_F(SessionExecWithoutShell, StartFailureIsExecFailed) {
  EXPECT_EQ(ask({{"action", "exec"}, {"command", "true"}}),
            "{\"_v\":1,\"code\":\"exec_failed\",\"command\":\"true\",\"entries\":[\"exec failed: "
            "No such file or directory\"],\"error\":\"exec failed: No such file or directory\","
            "\"ok\":false}");
}

class SessionExecSmallReplies : public SessionExecTest {
 protected:
  SessionExecSmallReplies() : SessionExecTest(exec_config(true, "/bin/sh", 4096)) {}
};

TEST_F(SessionExecSmallReplies, LargeOutputGivesResponseTooLarge) {
  EXPECT_EQ(ask({{"action", "exec"}, {"command", "head -c 10000 /dev/zero | tr '\\0' a"}}),
            "{\"code\":\"response_too_large\",\"entries\":[\"response too large\"],"
            "\"error\":\"response too large\",\"ok\":false}");
}

class SessionExecLargeReplies : public SessionExecTest {
 protected:
  SessionExecLargeReplies() : SessionExecTest(exec_config(true, "/bin/sh", 8388608)) {}
};

TEST_F(SessionExecLargeReplies, OutputIsCappedPerStream) {
  const auto reply = nlohmann::json::parse(
      ask({{"action", "exec"}, {"command", "head -c 3000000 /dev/zero | tr '\\0' a"}}));
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["stdout"].get<std::string>().size(), 1024u * 1024u);
}

}  // namespace
}  // namespace quor::testing
