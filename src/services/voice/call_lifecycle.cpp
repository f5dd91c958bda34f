// CreateCall, GetCall and ListCalls.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <vector>

#include "runtime/ids.h"
#include "runtime/text.h"
#include "services/common/opening.h"
#include "services/voice/call_registry.h"
#include "services/voice/voice.h"
#include "services/voice/voice_state.h"
#include "state/runtime_state.h"

namespace quor::runtime::voice {

namespace {

// Used by page_size_for: a limit of 0 or below asks for 50 calls, and any limit above 200 is cut
// to 200.
constexpr std::int32_t kDefaultPageSize = 50;
constexpr std::int32_t kMaxPageSize = 200;

// The requested limit when it lies in 1..max, else max (the configured bound, at least 1).
std::int32_t participant_limit_for(const RuntimeConfig& config, std::int32_t requested) {
  // The configured bound is clamped into 1..INT32_MAX so that the narrowing cast below keeps its
  // value. For example, a configured 0 gives 1, so a request for 5 gets 1, while a request for 0
  // or below always gets the full bound.
  const std::int64_t max = std::clamp<std::int64_t>(config.max_call_participants, 1,
                                                    std::numeric_limits<std::int32_t>::max());
  return requested >= 1 && requested <= max ? requested : static_cast<std::int32_t>(max);
}

// A trimmed decimal offset with at most one leading "+"; empty is 0.
std::optional<std::uint64_t> page_offset(std::string_view token) {
  token = trim_unicode(token);
  if (token.empty()) return 0;
  // One '+' is stripped here. The digit check below then rejects a second sign, a blank after the
  // '+', or any other non-digit start, such as "+-3" or "+ 3".
  if (token.front() == '+') token.remove_prefix(1);
  if (token.empty() || token.front() < '0' || token.front() > '9') return std::nullopt;
  std::uint64_t offset = 0;
  const char* end = token.data() + token.size();
  // The whole token must parse: "12a" stops early and fails, and a value past the uint64 range
  // gives an error and fails too.
  const auto [stop, error] = std::from_chars(token.data(), end, offset);
  if (error != std::errc() || stop != end) return std::nullopt;
  return offset;
}

std::size_t page_size_for(std::int32_t limit) {
  if (limit <= 0) return kDefaultPageSize;
  return static_cast<std::size_t>(std::min(limit, kMaxPageSize));
}

}  // namespace

// Inserts the call only when its tenant-scoped key is free, then announces it in a second access
// to the entry. A duplicate id gets kCodeCallExists and no event is published.
asio::awaitable<Outcome<v1::CreateCallResponse>> handle_create_call(const RuntimeContext& ctx,
                                                                    v1::CreateCallRequest req,
                                                                    OperationContext& call) {
  RuntimeState& st = *ctx.state;
  v1::CreateCallResponse reply;
  const Opening opening = open_call(ctx, req, call, reply, Gate::tenant);
  if (!opening.ok()) co_return std::move(reply);
  PrincipalResult principal = require_envelope_principal(opening.envelope, "create_call");
  if (!principal.ok()) co_return std::move(put_answer(reply, {std::move(principal.error), {}}));

  std::string call_id = trimmed(req.call_id());
  // An empty or blank id gets a generated one, so a collision comes from a caller-chosen id.
  if (call_id.empty()) call_id = new_hyphenated_id("call");
  const std::string key = tenant_scoped_key(opening.tenant, call_id);
  const std::int64_t now = ctx.clock->now_unix_ms();
  const std::int32_t limit = participant_limit_for(st.config, req.participant_limit());

  VoiceCall record;
  record.tenant_id = opening.tenant;
  record.call_id = call_id;
  record.display_name = req.display_name();
  record.created_by_principal = std::move(principal.principal);
  // req is owned by this coroutine, so its metadata is moved into the record rather than copied.
  record.metadata = std::move(*req.mutable_metadata());
  if (req.has_preferred_codec()) record.negotiated_codec = req.preferred_codec();
  record.created_at_unix_ms = now;
  record.updated_at_unix_ms = now;
  record.participant_limit = limit;
  if (!st.voice->calls.try_insert(key, std::move(record))) {
    *reply.mutable_error() = error_new(kCodeCallExists, "voice call already exists", false);
    co_return std::move(reply);
  }

  // Another request may have changed the new call in between; the event then shows its state.
  std::optional<v1::VoiceCallView> view =
      st.voice->calls.with_entry(key, [&](VoiceCall* c) -> std::optional<v1::VoiceCallView> {
        // If the entry is gone by now, no event is published and the reply carries neither a call
        // nor an error.
        if (c == nullptr) return std::nullopt;
        publish_call_event(st, *c,
                           {.event_type = kEventCallCreated,
                            .summary = {{"participant_limit", std::to_string(limit)}},
                            .timestamp_unix_ms = now});
        return call_view(*c);
      });
  if (view) *reply.mutable_call() = std::move(*view);
  co_return std::move(reply);
}

asio::awaitable<Outcome<v1::GetCallResponse>> handle_get_call(const RuntimeContext& ctx,
                                                              v1::GetCallRequest req,
                                                              OperationContext& call) {
  RuntimeState& st = *ctx.state;
  v1::GetCallResponse reply;
  const Opening opening = open_call(ctx, req, call, reply, Gate::tenant);
  if (!opening.ok()) co_return std::move(reply);
  const std::string call_id = trimmed(req.call_id());
  // Reads under the entry with the tenant check. A missing id or a call of another tenant falls to
  // call_lookup_error, which picks the error to return.
  auto found = with_owned_entry_read(st.voice->calls, tenant_scoped_key(opening.tenant, call_id),
                                     opening.tenant, call_tenant,
                                     [](const VoiceCall& c) { return call_view(c); });
  if (found.mine()) {
    *reply.mutable_call() = std::move(*found.value);
  } else {
    *reply.mutable_error() = call_lookup_error(*st.voice, found, opening.tenant, call_id);
  }
  co_return std::move(reply);
}

asio::awaitable<Outcome<v1::ListCallsResponse>> handle_list_calls(const RuntimeContext& ctx,
                                                                  v1::ListCallsRequest req,
                                                                  OperationContext& call) {
  RuntimeState& st = *ctx.state;
  v1::ListCallsResponse reply;
  const Opening opening = open_call(ctx, req, call, reply, Gate::tenant);
  if (!opening.ok()) co_return std::move(reply);
  const std::string participant = trimmed(req.participant_id());
  // An unparsable page token fails the whole request before any call is read.
  const std::optional<std::uint64_t> offset = page_offset(req.page_token());
  if (!offset) {
    *reply.mutable_error() =
        error_new(kCodeInvalidPageToken, "page_token must be an unsigned integer offset", false);
    co_return std::move(reply);
  }
  const std::size_t page_size = page_size_for(req.limit());

  // The filters look at one call each, so they apply during the walk and only the calls that
  // pass are copied.
  const std::int32_t state_filter = req.state_filter();
  std::vector<v1::VoiceCallView> selected;
  st.voice->calls.for_each_read([&](const std::string&, const VoiceCall& c) {
    if (c.tenant_id != opening.tenant) return;
    // A state_filter of 0 means no state filter.
    if (state_filter != 0 && c.state != state_filter) return;
    if (!participant.empty() && !c.participants.contains(participant)) return;
    selected.push_back(call_view(c));
  });
  // Most recent update first, with ties broken by call id, so that pages keep their order while
  // the calls stay unchanged between requests.
  std::sort(selected.begin(), selected.end(), [](const auto& a, const auto& b) {
    if (a.updated_at_unix_ms() != b.updated_at_unix_ms()) {
      return a.updated_at_unix_ms() > b.updated_at_unix_ms();
    }
    return a.call_id() < b.call_id();
  });

  const std::uint64_t total = selected.size();
  // An offset at or past the total gives an empty page with no next token. For example, with 120
  // matches and a page size of 50, offset 50 gives end 100 and a next token of "100". Offset 100
  // gives end = 100 + min(50, 20) = 120, so calls 100..119 are returned and no token is set.
  if (*offset < total) {
    const std::uint64_t end = *offset + std::min<std::uint64_t>(page_size, total - *offset);
    // selected is not used after the page is built, so its views are moved into the reply.
    for (std::uint64_t i = *offset; i < end; ++i) *reply.add_calls() = std::move(selected[i]);
    if (end < total) reply.set_next_page_token(std::to_string(end));
  }
  co_return std::move(reply);
}

}  // namespace quor::runtime::voice
