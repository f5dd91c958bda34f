// The voice exports of the loaded library against the real runtime on loopback: a call's life
// with its views, transport sessions, bounded event watches, and the checks made before
// anything is sent.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "loaded_bridge.h"
#include "support/e2e_harness.h"

namespace quor::bridge::testing {
namespace {

using nlohmann::json;

// One loaded library, one runtime process and one session are shared by every test in the suite,
// so each test uses its own call id to keep its calls apart in the runtime's state.
class VoiceOperations : public ::testing::Test {
 protected:
  // Runs once for the suite, in a fixed order: the library must load, the runtime must be serving,
  // and only then is a session opened at the runtime's address. An ASSERT here only leaves this
  // function early, so after a failure session_ stays 0 and the tests then fail on their own
  // calls.
  static void SetUpTestSuite() {
    bridge_ = new LoadedBridge();
    ASSERT_TRUE(bridge_->loaded());
    quor::testing::RuntimeOptions options;
    // Set before start so the runtime process receives it in its environment.
    options.env["QUOR_VOICE_RELAY_SHARED_SECRET"] = "relay-secret-for-tests";
    // Ownership passes to the raw static pointer, which TearDownTestSuite deletes.
    runtime_ = quor::testing::RuntimeProcess::start(options).release();
    ASSERT_TRUE(runtime_->wait_serving()) << runtime_->stderr_text();
    session_ = bridge_->open("http://" + runtime_->address());
  }
  // The session is closed first, while both the runtime and the library still exist; a session
  // number of 0 means none was opened, so no close is attempted.
  static void TearDownTestSuite() {
    if (bridge_ != nullptr && session_ != 0) bridge_->close(session_);
    delete runtime_;
    delete bridge_;
  }

  // Every export call of the suite goes through the one shared session handle.
  static json call(const char* name, const json& request) {
    return bridge_->call(name, session_, request);
  }
  // The runtime names the caller after its session number, so session 7 gives
  // "spindrel-session-7"; the tests compare created_by_principal and participant_id against this
  // text.
  static std::string principal() { return "spindrel-session-" + std::to_string(session_); }

  // Pads the tenant and call id with spaces on purpose: later requests name the call as plain
  // "acme" and the bare id, so they only reach it because the export trims both values.
  static json create_call(const std::string& call_id) {
    json answer = call("quor_spindrel_voice_create_call_json",
                       {{"tenant_id", " acme "}, {"call_id", "  " + call_id + " "}});
    // EXPECT rather than ASSERT, because a helper that returns a value cannot use ASSERT; a failed
    // creation still shows up in the caller's later checks.
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    return answer;
  }

  static inline LoadedBridge* bridge_ = nullptr;
  static inline quor::testing::RuntimeProcess* runtime_ = nullptr;
  // Zero until SetUpTestSuite opens a session.
  static inline std::uint64_t session_ = 0;
};

// Follows one call through creation, join, metrics, media path change, leave, end and a replay of
// its events, checking each answer's call view as it goes.
TEST_F(VoiceOperations, ACallsLifeThroughTheExportsWithItsViews) {
  json created = call("quor_spindrel_voice_create_call_json", {{"tenant_id", "acme"},
                                                               {"call_id", "call-life"},
                                                               {"display_name", "  Stand-up  "},
                                                               {"participant_limit", 4},
                                                               {"metadata", {{"room", " blue "}}}});
  ASSERT_EQ(created["ok"], true) << created.dump();
  const json& view = created["call"];
  EXPECT_EQ(view["call_id"], "call-life");
  // The display name loses its outer spaces, but the metadata value " blue " comes back unchanged,
  // so only the named text fields are trimmed.
  EXPECT_EQ(view["display_name"], "Stand-up");
  EXPECT_EQ(view["created_by_principal"], principal());
  EXPECT_EQ(view["metadata"], json({{"room", " blue "}}));
  // A new call has neither ended nor settled on a codec, and both fields come back as JSON null
  // rather than being left out.
  EXPECT_EQ(view["ended_at_unix_ms"], nullptr);
  EXPECT_EQ(view["negotiated_codec"], nullptr);
  EXPECT_EQ(view["participants"], json::array());
  // Pins the view to exactly 13 keys, so adding or dropping a field in the call view fails here.
  EXPECT_EQ(view.size(), 13u) << view.dump();

  // No participant_id is sent; the runtime takes the caller's principal as the participant, and "
  // node-a " is trimmed to "node-a".
  json joined = call("quor_spindrel_voice_join_call_json",
                     {{"tenant_id", "acme"},
                      {"call_id", "call-life"},
                      {"node_id", " node-a "},
                      {"transport", 2},
                      {"codec_profile", {{"codec", "opus"}, {"sample_rate_hz", 48000}}}});
  ASSERT_EQ(joined["ok"], true) << joined.dump();
  ASSERT_EQ(joined["call"]["participants"].size(), 1u);
  const json& participant = joined["call"]["participants"][0];
  EXPECT_EQ(participant["participant_id"], principal());
  EXPECT_EQ(participant["node_id"], "node-a");
  EXPECT_EQ(participant["transport"], 2);
  EXPECT_EQ(participant["codec_profile"]["codec"], "opus");
  EXPECT_EQ(participant["left_at_unix_ms"], nullptr);
  EXPECT_EQ(participant["latest_metrics"], nullptr);

  // Only rtt_ms and packet_loss_ratio are sent; jitter_ms, which is left out, reads back as 0.0 in
  // the stored metrics.
  json reported = call("quor_spindrel_voice_report_call_metrics_json",
                       {{"tenant_id", "acme"},
                        {"call_id", "call-life"},
                        {"participant_id", principal()},
                        {"metrics", {{"rtt_ms", 420.5}, {"packet_loss_ratio", 0.2}}}});
  ASSERT_EQ(reported["ok"], true) << reported.dump();
  EXPECT_TRUE(reported["adaptation"].is_object()) << reported.dump();
  const json& metrics = reported["call"]["participants"][0]["latest_metrics"];
  EXPECT_EQ(metrics["rtt_ms"], 420.5);
  EXPECT_EQ(metrics["jitter_ms"], 0.0);

  // A single update moves the participant from transport 2 to 3, sets the trimmed stream session
  // id "ss-1" and mutes the participant.
  json muted = call("quor_spindrel_voice_update_media_path_json", {{"tenant_id", "acme"},
                                                                   {"call_id", "call-life"},
                                                                   {"participant_id", principal()},
                                                                   {"transport", 3},
                                                                   {"stream_session_id", " ss-1 "},
                                                                   {"muted", true}});
  ASSERT_EQ(muted["ok"], true) << muted.dump();
  EXPECT_EQ(muted["call"]["participants"][0]["muted"], true);
  EXPECT_EQ(muted["call"]["participants"][0]["transport"], 3);
  EXPECT_EQ(muted["call"]["participants"][0]["stream_session_id"], "ss-1");

  json left = call("quor_spindrel_voice_leave_call_json", {{"tenant_id", "acme"},
                                                           {"call_id", "call-life"},
                                                           {"participant_id", principal()},
                                                           {"reason", " bye "}});
  ASSERT_EQ(left["ok"], true) << left.dump();
  // After leaving, the participant is still listed in the call, now with an integer
  // left_at_unix_ms.
  EXPECT_TRUE(left["call"]["participants"][0]["left_at_unix_ms"].is_number_integer());

  json ended = call("quor_spindrel_voice_end_call_json",
                    {{"tenant_id", "acme"}, {"call_id", "call-life"}, {"end_reason", 1}});
  ASSERT_EQ(ended["ok"], true) << ended.dump();
  // Ending sets an integer ended_at_unix_ms and echoes end reason 1 back.
  EXPECT_TRUE(ended["call"]["ended_at_unix_ms"].is_number_integer());
  EXPECT_EQ(ended["call"]["end_reason"], 1);

  // The ended call's history replays up to its terminal event.
  json watched = call("quor_spindrel_voice_watch_call_events_json",
                      {{"tenant_id", "acme"}, {"call_id", "call-life"}, {"timeout_ms", 5000}});
  ASSERT_EQ(watched["ok"], true) << watched.dump();
  // Because the call has already ended, the watch stops at the terminal event well before its 5000
  // ms limit, so it neither times out nor truncates.
  EXPECT_EQ(watched["reached_terminal"], true);
  EXPECT_EQ(watched["timed_out"], false);
  EXPECT_EQ(watched["truncated"], false);
  // count always equals the number of events returned, and last_sequence is the sequence number of
  // the last of them.
  EXPECT_EQ(watched["count"], watched["events"].size());
  EXPECT_EQ(watched["events"].back()["terminal"], true);
  EXPECT_EQ(watched["last_sequence"], watched["events"].back()["sequence"]);
  // In call events the adaptation key is present and null, whereas transport events leave it out
  // altogether (see the transport test).
  EXPECT_EQ(watched["events"][0]["adaptation"], nullptr);
}

// One watch is cut short by max_events and another by its timeout, and each says which limit
// stopped it.
TEST_F(VoiceOperations, WatchesStopAtTheirLimitOrTheirTime) {
  create_call("call-watch");
  // The join's answer goes unchecked; it is only there to give the call more history than the
  // bounded watch below returns.
  call("quor_spindrel_voice_join_call_json", {{"tenant_id", "acme"}, {"call_id", "call-watch"}});

  json first = call("quor_spindrel_voice_watch_call_events_json",
                    {{"tenant_id", "acme"}, {"call_id", "call-watch"}, {"max_events", 1}});
  ASSERT_EQ(first["ok"], true) << first.dump();
  EXPECT_EQ(first["count"], 1);
  // max_events 1 returns one event and marks the answer truncated, meaning more history lay beyond
  // the limit.
  EXPECT_EQ(first["truncated"], true);

  // from_sequence 1000 starts past all of this call's history, and timeout_ms 0 makes the watch
  // return at once instead of waiting for new events.
  json quiet = call("quor_spindrel_voice_watch_call_events_json", {{"tenant_id", "acme"},
                                                                   {"call_id", "call-watch"},
                                                                   {"from_sequence", 1000},
                                                                   {"timeout_ms", 0}});
  ASSERT_EQ(quiet["ok"], true) << quiet.dump();
  // The whole answer is compared, which pins its nine keys; with no events, last_sequence simply
  // repeats from_sequence (1000).
  EXPECT_EQ(quiet, json({{"count", 0},
                         {"events", json::array()},
                         {"from_sequence", 1000},
                         {"last_sequence", 1000},
                         {"ok", true},
                         {"reached_terminal", false},
                         {"stream_closed", false},
                         {"timed_out", true},
                         {"truncated", false}}));
}

// A watch of an unknown call fails while opening, and its error carries the runtime's NotFound
// status.
TEST_F(VoiceOperations, ARefusedWatchReportsTheStatusOfItsOpening) {
  json refused = call("quor_spindrel_voice_watch_call_events_json",
                      {{"tenant_id", "acme"}, {"call_id", "no-such-call"}});
  EXPECT_EQ(refused["ok"], false);
  // rfind with position 0 can only match at the start, so this checks that the error begins with
  // the prefix; the runtime's message after it is not pinned.
  EXPECT_EQ(refused["error"].get<std::string>().rfind(
                "sdk watch_voice_call_events failed: status: NotFound, message: ", 0),
            0u)
      << refused.dump();
}

// Follows one transport session through creation, description, candidate, lease refresh, fetch,
// end and an event watch.
TEST_F(VoiceOperations, ATransportSessionsLifeThroughTheExports) {
  create_call("call-media");
  call("quor_spindrel_voice_join_call_json", {{"tenant_id", "acme"}, {"call_id", "call-media"}});
  // The session joins the call as the caller's principal, and its id " vts-one " is trimmed to
  // "vts-one".
  json created = call("quor_spindrel_voice_create_transport_session_json",
                      {{"tenant_id", "acme"},
                       {"call_id", "call-media"},
                       {"participant_id", principal()},
                       {"transport_session_id", " vts-one "},
                       {"transport", 1}});
  ASSERT_EQ(created["ok"], true) << created.dump();
  const json& session = created["session"];
  EXPECT_EQ(session["transport_session_id"], "vts-one");
  EXPECT_EQ(session["local_description"], nullptr);
  EXPECT_EQ(session["remote_candidates"], json::array());
  // The new session arrives with at least one ICE server, whose urls field is an array.
  ASSERT_FALSE(session["ice_servers"].empty());
  EXPECT_TRUE(session["ice_servers"][0]["urls"].is_array());
  // Pins the session view to exactly 16 keys.
  EXPECT_EQ(session.size(), 16u) << session.dump();

  // The three identifying keys are copied into each later request, and each copy gains only the
  // keys its export needs.
  json ids = {
      {"tenant_id", "acme"}, {"call_id", "call-media"}, {"transport_session_id", "vts-one"}};
  json described = ids;
  // Side 1 sets the local description, which is what the check below reads back.
  described["side"] = 1;
  described["description"] = {{"sdp_type", 1}, {"sdp", "v=0\r\n"}, {"revision_id", "r1"}};
  json with_description = call("quor_spindrel_voice_set_transport_description_json", described);
  ASSERT_EQ(with_description["ok"], true) << with_description.dump();
  EXPECT_EQ(with_description["session"]["local_description"]["sdp"], "v=0\r\n");
  EXPECT_EQ(with_description["session"]["local_description"]["sdp_type"], 1);

  json candidate = ids;
  // Side 2 adds the candidate to remote_candidates, which held nothing before this call.
  candidate["side"] = 2;
  candidate["candidate"] = {{"candidate", "candidate:1 1 udp 1 10.0.0.1 5000 typ host"},
                            {"sdp_mline_index", 0}};
  json with_candidate = call("quor_spindrel_voice_add_transport_candidate_json", candidate);
  ASSERT_EQ(with_candidate["ok"], true) << with_candidate.dump();
  ASSERT_EQ(with_candidate["session"]["remote_candidates"].size(), 1u);
  EXPECT_EQ(with_candidate["session"]["remote_candidates"][0]["sdp_mline_index"], 0);

  // Only success is checked for the refresh; the fetch afterwards confirms the session can still
  // be found under its trimmed id.
  json refreshed = call("quor_spindrel_voice_refresh_transport_lease_json", ids);
  ASSERT_EQ(refreshed["ok"], true) << refreshed.dump();
  json fetched = call("quor_spindrel_voice_get_transport_session_json", ids);
  ASSERT_EQ(fetched["ok"], true) << fetched.dump();
  EXPECT_EQ(fetched["session"]["transport_session_id"], "vts-one");

  json ending = ids;
  // The end reason is padded like the other texts; only the success of the end is checked.
  ending["reason"] = "  done ";
  json ended = call("quor_spindrel_voice_end_transport_session_json", ending);
  ASSERT_EQ(ended["ok"], true) << ended.dump();

  // After the end the transport watch has history to return, and its events name the session but,
  // unlike call events, have no adaptation key at all.
  json watched = call("quor_spindrel_voice_watch_transport_events_json", ids);
  ASSERT_EQ(watched["ok"], true) << watched.dump();
  ASSERT_GT(watched["count"], 0);
  EXPECT_EQ(watched["events"][0]["transport_session_id"], "vts-one");
  EXPECT_FALSE(watched["events"][0].contains("adaptation"));
}

// A runtime refusal names the SDK operation, then the RPC method, then the runtime's message and
// code, all in one error string.
TEST_F(VoiceOperations, RuntimeRefusalsCarryTheOperationAndTheMethod) {
  json missing = call("quor_spindrel_voice_get_call_json",
                      {{"tenant_id", "acme"}, {"call_id", "no-such-call"}});
  // The whole answer is just ok false plus the error, with nothing else beside them.
  EXPECT_EQ(missing, json({{"ok", false},
                           {"error",
                            "sdk get_voice_call failed: GetCall failed: voice call not found "
                            "(QUOR_VOICE_CALL_NOT_FOUND)"}}));
  json no_session =
      call("quor_spindrel_voice_get_transport_session_json",
           {{"tenant_id", "acme"}, {"call_id", "no-such-call"}, {"transport_session_id", "vts-x"}});
  // Only the prefix is pinned here; the runtime's message after it is not fixed by this test.
  EXPECT_EQ(no_session["error"].get<std::string>().rfind(
                "sdk get_voice_transport_session failed: GetTransportSession failed: ", 0),
            0u)
      << no_session.dump();
}

// Checks made before the gate: none of these reach the runtime.
TEST_F(VoiceOperations, RequestChecksComeFirstAndInOrder) {
  // Each case names an export, a request that should fail before anything reaches the runtime, and
  // the exact error expected.
  struct Case {
    const char* export_name;
    json request;
    std::string error;
  };
  // The order of the checks shows in these cases: an all-blank request reports tenant_id before
  // call_id; a blank call_id is reported before the invalid transport 9; side 3 is refused before
  // the empty description is looked at. The ideographic space U+3000 counts as blank just as ASCII
  // spaces and tabs do, a null metrics value counts as missing, and negative numbers are refused
  // as enum values.
  const std::vector<Case> cases = {
      {"quor_spindrel_voice_get_call_json",
       {{"tenant_id", " \t"}, {"call_id", " "}},
       "tenant_id is required"},
      {"quor_spindrel_voice_get_call_json",
       {{"tenant_id", "acme"}, {"call_id", "\u3000"}},
       "call_id is required"},
      {"quor_spindrel_voice_join_call_json",
       {{"tenant_id", "acme"}, {"call_id", " "}, {"transport", 9}},
       "call_id is required"},
      {"quor_spindrel_voice_join_call_json",
       {{"tenant_id", "acme"}, {"call_id", "c"}, {"transport", 4}},
       "transport has invalid enum value: 4"},
      {"quor_spindrel_voice_update_media_path_json",
       {{"tenant_id", "acme"}, {"call_id", "c"}, {"participant_id", "p"}, {"transport", -1}},
       "transport has invalid enum value: -1"},
      {"quor_spindrel_voice_end_call_json",
       {{"tenant_id", "acme"}, {"call_id", "c"}, {"end_reason", 6}},
       "end_reason has invalid enum value: 6"},
      {"quor_spindrel_voice_leave_call_json",
       {{"tenant_id", "acme"}, {"call_id", "c"}, {"participant_id", "  "}},
       "participant_id is required"},
      {"quor_spindrel_voice_report_call_metrics_json",
       {{"tenant_id", "acme"}, {"call_id", "c"}, {"participant_id", "p"}, {"metrics", nullptr}},
       "metrics is required"},
      {"quor_spindrel_voice_set_transport_description_json",
       {{"tenant_id", "acme"},
        {"call_id", "c"},
        {"transport_session_id", "t"},
        {"side", 3},
        {"description", json::object()}},
       "side has invalid enum value: 3"},
      {"quor_spindrel_voice_set_transport_description_json",
       {{"tenant_id", "acme"},
        {"call_id", "c"},
        {"transport_session_id", "t"},
        {"side", 1},
        {"description", {{"sdp", ""}}}},
       "description.sdp is required and must not be empty"},
      {"quor_spindrel_voice_watch_transport_events_json",
       {{"tenant_id", "acme"}, {"call_id", "c"}, {"transport_session_id", " "}},
       "transport_session_id is required"},
  };
  // Each refused answer must be exactly ok false plus the error, with no other keys.
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.export_name, c.request), json({{"ok", false}, {"error", c.error}}))
        << c.export_name << " " << c.request.dump();
  }
}

}  // namespace
}  // namespace quor::bridge::testing
