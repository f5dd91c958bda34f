// The session tool: its exact JSON replies to malformed requests and to each action, the reply
// encoding with its entries line and size limit, and the maintenance sweep of its tables.

#include "services/execution/session_bridge.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "execution/execution_fixture.h"
#include "services/execution/execution_state.h"

namespace quor::testing {
namespace {

using runtime::execution::PtySession;
using runtime::execution::SessionTombstone;

runtime::RuntimeConfig session_config(std::uint64_t max_sessions = 8,
                                      std::uint64_t max_response_bytes = 1048576) {
  runtime::RuntimeConfig config;
  config.session_bridge.max_sessions = max_sessions;
  config.session_bridge.max_response_bytes = max_response_bytes;
  return config;
}

class SessionBridgeTest : public ExecutionTest {
 protected:
  explicit SessionBridgeTest(runtime::RuntimeConfig config = session_config())
      : ExecutionTest(std::move(config)) {}

  std::string ask(const std::string& request, const std::string& node = "n1") {
    const auto outcome = run(runtime::execution::session_bridge_handle(ctx(), node, request));
    EXPECT_EQ(outcome.state, 5u);
    EXPECT_FALSE(outcome.error);
    return outcome.output;
  }

  void put_session(const std::string& id, const std::string& node, std::int64_t created,
                   std::int64_t last_activity) {
    st().execution->pty_sessions.insert_or_assign(
        id, std::make_shared<PtySession>(PtySession{id, node, created, last_activity}));
  }

  // Keeps the next request from sweeping (the last sweep was just now).
  void swept_recently() { st().execution->pty_last_sweep_ms.store(kExecNow); }
};

std::string error_reply(const std::string& code, const std::string& message) {
  return "{\"_v\":1,\"code\":\"" + code + "\",\"entries\":[\"" + message + "\"],\"error\":\"" +
         message + "\",\"ok\":false}";
}

TEST_F(SessionBridgeTest, MalformedRequestsGetTheirReplies) {
  struct Case {
    std::string request;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"", error_reply("bad_request", "empty request")},
      {"[]", error_reply("bad_request", "empty request")},
      {"\"ping\"", error_reply("bad_request", "empty request")},
      {"null", error_reply("bad_request", "empty request")},
      {"not json", error_reply("invalid_json", "invalid JSON")},
      {"{\"action\":\"ping\"} extra", error_reply("invalid_json", "invalid JSON")},
      {"{", error_reply("invalid_json", "invalid JSON")},
      {"{}", error_reply("bad_request", "missing action")},
      {"{\"action\":5}", error_reply("bad_request", "missing action")},
      {"{\"action\":\"   \"}", error_reply("bad_request", "missing action")},
  };
  for (const Case& c : cases) EXPECT_EQ(ask(c.request), c.reply) << c.request;
}

TEST_F(SessionBridgeTest, UnknownActionsListTheKnownOnes) {
  EXPECT_EQ(ask("{\"action\":\"Ping\"}"),
            "{\"_v\":1,\"code\":\"unknown_action\",\"entries\":[\"unknown action: Ping\"],"
            "\"error\":\"unknown action: Ping\",\"known\":[\"ping\",\"shutdown\",\"exec\","
            "\"session_start\",\"session_input\",\"session_read\",\"session_resize\","
            "\"session_close\",\"session_list\"],\"ok\":false}");
}

TEST_F(SessionBridgeTest, PingCountsTheNodesSessions) {
  swept_recently();
  put_session("s1", "n1", kExecNow, kExecNow);
  put_session("s2", "n2", kExecNow, kExecNow);
  const std::string reply = ask(" {\"action\":\" ping \",\"extra\":[1]} ");
  const std::regex shape(
      "\\{\"_v\":1,\"daemon\":true,\"entries\":\\[\"ok\"\\],\"ok\":true,\"pid\":([0-9]+),"
      "\"sessions\":1,\"timestamp\":[0-9.e+]+,\"uptime_s\":[0-9.]+\\}");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(reply, match, shape)) << reply;
  EXPECT_EQ(std::stol(match[1]), static_cast<long>(::getpid()));
  EXPECT_GT(nlohmann::json::parse(reply)["timestamp"].get<double>(), 1.7e9);
}

TEST_F(SessionBridgeTest, SessionListShowsTheNodesSessionsWithRoundedAges) {
  EXPECT_EQ(ask("{\"action\":\"session_list\"}"),
            "{\"_v\":1,\"count\":0,\"entries\":[\"ok\"],\"ok\":true,\"sessions\":[]}");
  swept_recently();
  put_session("s1", "n1", kExecNow - 12345, kExecNow - 1250);
  put_session("s2", "n2", kExecNow, kExecNow);
  EXPECT_EQ(ask("{\"action\":\"session_list\"}"),
            "{\"_v\":1,\"count\":1,\"entries\":[\"ok\"],\"ok\":true,\"sessions\":[{\"age_s\":12.3,"
            "\"alive\":false,\"idle_s\":1.3,\"session_id\":\"s1\"}]}");
}

TEST_F(SessionBridgeTest, ShutdownRemovesOnlyTheNodesSessions) {
  swept_recently();
  put_session("s1", "n1", kExecNow, kExecNow);
  put_session("s2", "n1", kExecNow, kExecNow);
  put_session("s3", "n2", kExecNow, kExecNow);
  EXPECT_EQ(ask("{\"action\":\"shutdown\"}"),
            "{\"_v\":1,\"entries\":[\"daemon shutting down\"],\"ok\":true}");
  EXPECT_FALSE(st().execution->pty_sessions.contains("s1"));
  EXPECT_FALSE(st().execution->pty_sessions.contains("s2"));
  EXPECT_TRUE(st().execution->pty_sessions.contains("s3"));
  EXPECT_TRUE(st().execution->pty_tombstones.empty());
}

TEST_F(SessionBridgeTest, TerminalActionsAreNotSupportedHere) {
  for (const std::string action :
       {"session_start", "session_input", "session_read", "session_resize", "session_close"}) {
    EXPECT_EQ(ask("{\"action\":\"" + action + "\",\"shell\":\"bash\",\"session_id\":\"x\"}"),
              error_reply("io_error", "pty not supported on this platform"))
        << action;
  }
}

class SessionBridgeFullTable : public SessionBridgeTest {
 protected:
  SessionBridgeFullTable() : SessionBridgeTest(session_config(2)) {}
};

TEST_F(SessionBridgeFullTable, SessionStartCountsEveryNodesSessions) {
  swept_recently();
  put_session("s1", "n2", kExecNow, kExecNow);
  put_session("s2", "n3", kExecNow, kExecNow);
  EXPECT_EQ(ask("{\"action\":\"session_start\"}"),
            error_reply("session_limit", "max active sessions reached (2)"));
}

class SessionBridgeSmallReplies : public SessionBridgeTest {
 protected:
  SessionBridgeSmallReplies() : SessionBridgeTest(session_config(8, 1024)) {}
};

TEST_F(SessionBridgeSmallReplies, OversizedRepliesAreReplaced) {
  EXPECT_EQ(ask("{\"action\":\"" + std::string(1500, 'x') + "\"}"),
            "{\"code\":\"response_too_large\",\"entries\":[\"response too large\"],"
            "\"error\":\"response too large\",\"ok\":false}");
}

TEST_F(SessionBridgeTest, MalformedRequestsStillSweep) {
  put_session("idle", "n1", 0, kExecNow - 600001);
  put_session("fresh", "n1", 0, kExecNow - 600000);
  ask("");
  EXPECT_FALSE(st().execution->pty_sessions.contains("idle"));
  EXPECT_TRUE(st().execution->pty_sessions.contains("fresh"));
  const auto tombstone = st().execution->pty_tombstones.get("idle");
  ASSERT_TRUE(tombstone);
  EXPECT_EQ(tombstone->reason, "idle_timeout");
  EXPECT_FALSE(tombstone->exit_code);
  EXPECT_EQ(tombstone->closed_at_ms, kExecNow);
}

TEST(EncodeSessionReply, EntriesLineComesFromErrorStdoutOrBanner) {
  using runtime::execution::encode_session_reply;
  const auto encode = [](const nlohmann::json& reply) {
    return encode_session_reply(reply, 1048576, 2048);
  };
  EXPECT_EQ(encode({{"ok", false}, {"error", "\x1b[31mred\x1b[0m failure"}}),
            "{\"_v\":1,\"entries\":[\"red failure\"],\"error\":\"\\u001b[31mred\\u001b[0m "
            "failure\",\"ok\":false}");
  EXPECT_EQ(encode({{"ok", false}}), "{\"_v\":1,\"entries\":[\"error\"],\"ok\":false}");
  EXPECT_EQ(encode({{"ok", false}, {"error", ""}}),
            "{\"_v\":1,\"entries\":[\"\"],\"error\":\"\",\"ok\":false}");
  EXPECT_EQ(encode({{"ok", true}, {"stdout", ""}, {"banner", " hi "}}),
            "{\"_v\":1,\"banner\":\" hi \",\"entries\":[\"hi\"],\"ok\":true,\"stdout\":\"\"}");
  EXPECT_EQ(encode({{"_v", 7}, {"entries", 3}}), "{\"_v\":7,\"entries\":3}");
  EXPECT_EQ(encode(nlohmann::json::array()), "{\"_v\":1,\"entries\":[\"ok\"]}");
  // A text that cannot be serialised.
  EXPECT_EQ(encode({{"ok", true}, {"stdout", "\xff"}}),
            "{\"code\":\"io_error\",\"error\":\"failed to encode JSON\",\"ok\":false}");

  const std::string long_text(3000, 'a');
  const auto reply = nlohmann::json::parse(encode({{"ok", false}, {"error", long_text}}));
  EXPECT_EQ(reply["entries"][0], std::string(2048, 'a') + "...");
}

TEST(SanitizeEntry, RemovesEscapeSequencesAndCutsAtCharacters) {
  using runtime::execution::sanitize_entry;
  struct Case {
    std::string input;
    std::string output;
  };
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"  padded \n", "padded"},
      {"a\x1b[1;31mb\x1b[0mc", "abc"},
      {"a\x1b]0;title\x07"
       "b",
       "ab"},
      {"a\x1b]0;title\x1b\\b", "ab"},
      {"a\x1bPdevice\x1b\\b", "ab"},
      {"a\x1b_app\x1b\\b", "ab"},
      {"a\x1b"
       "cb",
       "ab"},
      {"a\x1b", "a"},
      {"a\x1b[12", "a"},
      {"a\x1bPunterminated", "a"},
      {"bad\xff", "bad\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize_entry(c.input, 2048), c.output) << c.input;
  // A cut inside a character goes back to its start.
  EXPECT_EQ(sanitize_entry("ab\xC3\xA9", 3), "ab...");
  EXPECT_EQ(sanitize_entry("abc", 3), "abc");
}

class SessionSweep : public ExecutionTest {
 protected:
  void put_tombstone(const std::string& id, std::int64_t closed_at) {
    st().execution->pty_tombstones.insert_or_assign(id, SessionTombstone{"x", 0, closed_at});
  }
  void sweep(std::int64_t now) {
    runtime::execution::sweep_pty_sessions(st(), st().config.session_bridge, now);
  }
  runtime::SessionBridgeConfig& config() { return st().config.session_bridge; }
};

TEST_F(SessionSweep, RunsAtMostEveryTenSeconds) {
  put_tombstone("old", 0);
  sweep(kExecNow);
  EXPECT_FALSE(st().execution->pty_tombstones.contains("old"));
  put_tombstone("old", 0);
  sweep(kExecNow + 9999);
  EXPECT_TRUE(st().execution->pty_tombstones.contains("old"));
  sweep(kExecNow + 10000);
  EXPECT_FALSE(st().execution->pty_tombstones.contains("old"));
  // A clock that went back sweeps nothing.
  put_tombstone("old", 0);
  sweep(kExecNow - 60000);
  EXPECT_TRUE(st().execution->pty_tombstones.contains("old"));
}

TEST_F(SessionSweep, TombstonesAgeOutAndTheOldestGoBeyondTheCap) {
  put_tombstone("at-cutoff", kExecNow - 60000);
  put_tombstone("expired", kExecNow - 60001);
  sweep(kExecNow);
  EXPECT_TRUE(st().execution->pty_tombstones.contains("at-cutoff"));
  EXPECT_FALSE(st().execution->pty_tombstones.contains("expired"));

  st().execution->pty_tombstones.clear();
  config().max_tombstones = 8;
  for (int i = 0; i < 10; ++i) put_tombstone("t" + std::to_string(i), kExecNow + 100 - i);
  sweep(kExecNow + 20000);
  EXPECT_EQ(st().execution->pty_tombstones.size(), 8u);
  EXPECT_FALSE(st().execution->pty_tombstones.contains("t9"));
  EXPECT_FALSE(st().execution->pty_tombstones.contains("t8"));
  EXPECT_TRUE(st().execution->pty_tombstones.contains("t7"));
}

TEST_F(SessionSweep, ClockSteppingBackExpiresNothing) {
  st().execution->pty_sessions.insert_or_assign(
      "s", std::make_shared<PtySession>(PtySession{"s", "n1", kExecNow, kExecNow}));
  put_tombstone("t", kExecNow);
  st().execution->pty_last_sweep_ms.store(kExecNow - 2'000'000);
  sweep(kExecNow - 1'000'000);
  EXPECT_TRUE(st().execution->pty_sessions.contains("s"));
  EXPECT_TRUE(st().execution->pty_tombstones.contains("t"));
}

}  // namespace
}  // namespace quor::testing
