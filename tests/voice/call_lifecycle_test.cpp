// CreateCall, GetCall and ListCalls.

#include <gtest/gtest.h>

#include <regex>

#include "voice/voice_fixture.h"

namespace quor::runtime::voice {
namespace {

using quor::testing::code_and_message;
using quor::testing::VoiceFixture;
using Refusal = std::pair<std::string, std::string>;

TEST(CreateCall, CreatesTheCallWithItsFirstEvent) {
  VoiceFixture f;
  v1::CreateCallRequest r =
      quor::testing::with_envelope(v1::CreateCallRequest{}, " acme ", " owner ");
  r.mutable_envelope()->set_request_id("req-7");
  // The call id is trimmed to "standup", but the display name below keeps its spaces.
  r.set_call_id("  standup ");
  r.set_display_name(" Daily ");
  r.set_participant_limit(4);
  r.mutable_preferred_codec()->set_codec("opus");
  (*r.mutable_metadata())["room"] = "blue";
  const auto reply = quor::testing::call_unary(f.ctx, handle_create_call, r);
  ASSERT_FALSE(reply.has_error()) << reply.error().message();
  EXPECT_EQ(reply.header().request_id(), "req-7");
  // The header status reads "completed" for refusals too, as the refusal test shows.
  EXPECT_EQ(reply.header().status(), "completed");
  const auto& call = reply.call();
  EXPECT_EQ(call.call_id(), "standup");
  EXPECT_EQ(call.tenant_id(), "acme");
  EXPECT_EQ(call.display_name(), " Daily ");
  EXPECT_EQ(call.created_by_principal(), "owner");
  EXPECT_EQ(call.state(), kCallCreated);
  EXPECT_EQ(call.participant_limit(), 4);
  EXPECT_EQ(call.negotiated_codec().codec(), "opus");
  EXPECT_EQ(call.metadata().at("room"), "blue");
  // Created and updated times both come from the fixture's clock at the moment of the create.
  EXPECT_EQ(call.created_at_unix_ms(), f.clock->now_unix_ms());
  EXPECT_EQ(call.updated_at_unix_ms(), f.clock->now_unix_ms());
  EXPECT_FALSE(call.has_ended_at_unix_ms());

  const auto events = f.history("acme", "standup");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].sequence(), 1u);
  EXPECT_EQ(events[0].event_type(), kEventCallCreated);
  EXPECT_EQ(events[0].state(), kCallCreated);
  EXPECT_EQ(events[0].participant_id(), "");
  // The first event records the limit in its summary as a decimal string.
  EXPECT_EQ(events[0].summary().at("participant_limit"), "4");
  EXPECT_FALSE(events[0].terminal());
}

TEST(CreateCall, ABlankIdGetsAGeneratedOneAndIdsAreUniquePerTenant) {
  VoiceFixture f;
  // A blank id gets "call-" followed by hex groups of 8-4-4-4-12.
  const auto generated = f.create("acme", "owner", "  ").call().call_id();
  EXPECT_TRUE(
      std::regex_match(generated, std::regex("call-[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}")))
      << generated;
  EXPECT_FALSE(f.create("acme", "owner", "c1").has_error());
  // A duplicate id in the same tenant is refused whoever asks, and it adds no event; another
  // tenant may reuse the id.
  const auto again = f.create("acme", "other", "c1");
  EXPECT_EQ(code_and_message(again.error()),
            Refusal("QUOR_VOICE_CALL_EXISTS", "voice call already exists"));
  EXPECT_FALSE(again.has_call());
  EXPECT_EQ(f.history("acme", "c1").size(), 1u);
  EXPECT_FALSE(f.create("globex", "owner", "c1").has_error());
}

TEST(CreateCall, ParticipantLimitOutsideOneToTheMaximumGivesTheMaximum) {
  struct Case {
    std::uint32_t max;
    std::int32_t requested, expected;
  };
  // Requests outside one to the maximum get the maximum, and a maximum of 0 counts as 1. For
  // example, {0, 5, 1}: with a maximum of 1, the request of 5 is out of range, so the limit is 1.
  const Case cases[] = {{16, 0, 16},  {16, -5, 16}, {16, 17, 16}, {16, 1, 1},
                        {16, 16, 16}, {0, 5, 1},    {3, 2, 2}};
  for (const Case& c : cases) {
    RuntimeConfig config;
    config.max_call_participants = c.max;
    VoiceFixture f(config);
    EXPECT_EQ(f.create("acme", "owner", "c", c.requested).call().participant_limit(), c.expected)
        << c.max << " " << c.requested;
  }
}

TEST(CreateCall, RefusalsInOrderCarryNoCall) {
  VoiceFixture f;
  struct Case {
    std::string tenant, principal;
    Refusal expected;
  };
  const Case cases[] = {
      {"", "", {"QUOR_UNAUTHENTICATED", "tenant_id is required in envelope"}},
      {"a:b", "owner", {"QUOR_INVALID_TENANT", "tenant_id contains reserved delimiter ':'"}},
      {"acme",
       " ",
       {"QUOR_INVALID_PRINCIPAL", "principal_id is required in envelope for create_call"}},
  };
  for (const Case& c : cases) {
    const auto reply = f.create(c.tenant, c.principal, "c1");
    EXPECT_EQ(code_and_message(reply.error()), c.expected) << c.tenant;
    EXPECT_FALSE(reply.has_call());
    EXPECT_EQ(reply.header().status(), "completed");
  }
  // No refused create leaves a call in the store.
  EXPECT_EQ(f.voice().calls.size(), 0u);
}

TEST(GetCall, FindsTheTenantsCallAndTellsAForeignIdFromAMissingOne) {
  VoiceFixture f;
  f.create("acme", "owner", "c1");
  // Surrounding whitespace, a tab included, is trimmed from the id before lookup.
  const auto found = f.get("acme", " c1\t");
  EXPECT_FALSE(found.has_error());
  EXPECT_EQ(found.call().call_id(), "c1");

  const auto foreign = f.get("globex", "c1");
  // Another tenant's id is refused for scope rather than reported missing, and the refusal's
  // context stays empty.
  EXPECT_EQ(code_and_message(foreign.error()),
            Refusal("QUOR_FORBIDDEN_TENANT_SCOPE", "resource tenant scope mismatch"));
  EXPECT_TRUE(foreign.error().context().empty());
  EXPECT_FALSE(foreign.has_call());

  // A blank id trims to nothing and is simply not found.
  for (const char* id : {"c2", " "}) {
    EXPECT_EQ(code_and_message(f.get("acme", id).error()),
              Refusal("QUOR_VOICE_CALL_NOT_FOUND", "voice call not found"));
  }
  EXPECT_EQ(f.get("", "c1").error().code(), "QUOR_UNAUTHENTICATED");
}

// Calls c00..c(n-1) of acme, each updated at its own time: c00 newest.
void create_calls(VoiceFixture& f, int n) {
  for (int i = 0; i < n; ++i) {
    // Clock values fall as i rises, so c00 has the latest update time.
    f.clock->set(1'000'000 - i);
    char id[16];
    // Two-digit ids, so ties in time would still sort in creation order.
    std::snprintf(id, sizeof(id), "c%02d", i);
    f.create("acme", "owner", id);
  }
}

// A limit of 0 means the default page size of 50.
v1::ListCallsRequest page(const std::string& token, std::int32_t limit = 0) {
  v1::ListCallsRequest r;
  r.set_page_token(token);
  r.set_limit(limit);
  return r;
}

TEST(ListCalls, PageTokensAreTrimmedDecimalOffsets) {
  VoiceFixture f;
  create_calls(f, 8);
  // Leading '+', surrounding spaces and leading zeros are all accepted. Offset 5 of 8 calls leaves
  // c05 to c07 and reaches the end, so no next token.
  for (const char* token : {"+5", "5 ", " 5", "05"}) {
    const auto reply = f.list(page(token));
    ASSERT_FALSE(reply.has_error()) << token;
    ASSERT_EQ(reply.calls_size(), 3) << token;
    EXPECT_EQ(reply.calls(0).call_id(), "c05");
    EXPECT_EQ(reply.next_page_token(), "");
  }
  // The rejects are a sign, a bare plus, trailing junk, an inner space, a doubled plus, 2^64 (one
  // past the uint64 range) and letters. A refusal returns no calls and no token.
  for (const char* token : {"-1", "+", "5a", "5 5", "++5", "18446744073709551616", "x"}) {
    const auto reply = f.list(page(token));
    EXPECT_EQ(code_and_message(reply.error()),
              Refusal("QUOR_INVALID_PAGE_TOKEN", "page_token must be an unsigned integer offset"))
        << token;
    EXPECT_EQ(reply.calls_size(), 0);
    EXPECT_EQ(reply.next_page_token(), "");
  }
  // 2^64 − 1 still fits and lies past the end, so it gives an empty page, not an error.
  EXPECT_EQ(f.list(page("18446744073709551615")).calls_size(), 0);
}

TEST(ListCalls, PagesWalkTheListNewestFirst) {
  VoiceFixture f;
  create_calls(f, 5);
  std::vector<std::string> seen;
  std::string token;
  int pages = 0;
  do {
    const auto reply = f.list(page(token, 2));
    for (const auto& c : reply.calls()) seen.push_back(c.call_id());
    token = reply.next_page_token();
    ++pages;
  } while (!token.empty() && pages < 10);
  // Five calls, two per page: offsets 0, 2 and 4 give three pages, with tokens "2", "4" and then
  // "".
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(seen, (std::vector<std::string>{"c00", "c01", "c02", "c03", "c04"}));
  // Offset 4 returns the last call and no next token; offset 9 lies past the end and returns
  // nothing.
  EXPECT_EQ(f.list(page("4", 2)).next_page_token(), "");
  EXPECT_EQ(f.list(page("9", 2)).calls_size(), 0);
}

TEST(ListCalls, PageSizeDefaultsToFiftyAndStopsAtTwoHundred) {
  VoiceFixture f;
  create_calls(f, 210);
  struct Case {
    std::int32_t limit;
    int size;
    std::string next;
  };
  // A limit of zero or below gives 50, and anything above 200 gives 200. From offset 0 the next
  // token equals the page size.
  for (const Case& c : {Case{0, 50, "50"}, Case{-3, 50, "50"}, Case{1, 1, "1"},
                        Case{199, 199, "199"}, Case{1000, 200, "200"}}) {
    const auto reply = f.list(page("", c.limit));
    EXPECT_EQ(reply.calls_size(), c.size) << c.limit;
    EXPECT_EQ(reply.next_page_token(), c.next) << c.limit;
  }
}

TEST(ListCalls, OrdersByUpdateThenIdAndFiltersByStateAndParticipant) {
  VoiceFixture f;
  f.clock->set(100);
  f.create("acme", "owner", "b");
  f.create("acme", "owner", "ab");
  f.create("acme", "owner", "a");
  f.create("globex", "owner", "g");
  f.clock->set(200);
  f.join("acme", "alice", "ab", "alice");
  f.join("acme", "bob", "ab", "bob");
  f.leave("acme", "alice", "ab", "alice");

  auto ids = [&](v1::ListCallsRequest r) {
    std::vector<std::string> out;
    const auto reply = f.list(std::move(r));
    for (const auto& c : reply.calls()) out.push_back(c.call_id());
    return out;
  };
  // ab's joins and leave at 200 put it first. a and b tie at 100 and are ordered by id, and
  // globex's g is excluded.
  EXPECT_EQ(ids({}), (std::vector<std::string>{"ab", "a", "b"}));
  v1::ListCallsRequest by_state;
  by_state.set_state_filter(kCallCreated);
  // ab left the created state when people joined, so only a and b remain.
  EXPECT_EQ(ids(by_state), (std::vector<std::string>{"a", "b"}));
  v1::ListCallsRequest by_participant;
  by_participant.set_participant_id(" alice ");
  // The filter value is trimmed, and alice still matches ab after leaving it.
  EXPECT_EQ(ids(by_participant), (std::vector<std::string>{"ab"}));
  by_participant.set_state_filter(kCallCreated);
  // The filters combine: ab has alice but is no longer created.
  EXPECT_TRUE(ids(by_participant).empty());
  // The second argument selects the tenant, and an empty tenant is refused as unauthenticated.
  EXPECT_EQ(f.list({}, "globex").calls_size(), 1);
  EXPECT_EQ(f.list({}, "").error().code(), "QUOR_UNAUTHENTICATED");
}

}  // namespace
}  // namespace quor::runtime::voice
