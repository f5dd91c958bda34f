#include <nlohmann/json.hpp>
#include <string>

#include "runtime/clock.h"
#include "runtime/ids.h"
#include "services/admin/admin.h"
#include "services/admin/snapshot_store.h"
#include "services/common/caller_check.h"
#include "services/common/errors.h"
#include "services/common/opening.h"
#include "state/runtime_state.h"

namespace quor::runtime::admin {

namespace {

// A JSON integer within the signed 64-bit range counts as itself; anything else as 0.
std::int64_t count_of(const nlohmann::json& doc, const char* key) {
  const auto it = doc.find(key);
  if (it == doc.end()) return 0;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    return value <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(value) : 0;
  }
  return 0;
}

// Added with wrap-around, as the counts of a hand-edited file may be anything.
std::int64_t restored_count(const nlohmann::json& doc) {
  if (!doc.is_object()) return 0;
  std::uint64_t sum = 0;
  for (const char* key : {"nodes", "capabilities", "invocations", "missions"}) {
    sum += static_cast<std::uint64_t>(count_of(doc, key));
  }
  return static_cast<std::int64_t>(sum);
}

// The snapshot's own tenant, or nothing for a legacy snapshot.
std::string snapshot_tenant(const nlohmann::json& doc) {
  if (!doc.is_object()) return {};
  const auto it = doc.find("tenant_id");
  if (it == doc.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

asio::awaitable<Outcome<v1::RecoverResponse>> handle_recover(const RuntimeContext& ctx,
                                                                  v1::RecoverRequest request,
                                                                  OperationContext& call) {
  v1::RecoverResponse reply;
  const Opening opening = open_call(ctx, request, call, reply, Gate::admin);
  // An unusable snapshot id ends the call before the admin check's refusal counts.
  if (!is_usable_snapshot_id(request.snapshot_id())) {
    co_return Status(StatusCode::INVALID_ARGUMENT, "snapshot_id contains invalid characters");
  }
  // A refused recovery has the failed status and no records beside its error.
  auto refused = [&reply] {
    reply.set_status(4);
    reply.set_record_count(0);
    return reply;
  };
  auto fail = [&](v1::Error error) {
    *reply.mutable_error() = std::move(error);
    return refused();
  };
  if (!opening.ok()) co_return refused();
  const bool global_admin = has_global_admin_scope(opening.caller.token.scopes);

  auto read = co_await read_snapshot_file(ctx.blocking, snapshot_path(request.snapshot_id()));
  const std::string* bytes = std::get_if<std::string>(&read);
  if (bytes == nullptr) {
    co_return fail(error_new("QUOR_SNAPSHOT_NOT_FOUND", "snapshot not found", false));
  }
  // Strict JSON has no byte-order mark, which the parser would otherwise skip.
  const bool has_bom = bytes->rfind("\xEF\xBB\xBF", 0) == 0;
  const nlohmann::json doc =
      has_bom ? nlohmann::json(nlohmann::json::value_t::discarded)
              : nlohmann::json::parse(*bytes, nullptr, false);
  if (doc.is_discarded()) {
    co_return fail(error_new("QUOR_SNAPSHOT_CORRUPTED", "snapshot payload is invalid", false));
  }

  const std::string owner = snapshot_tenant(doc);
  if (!owner.empty() && owner != opening.tenant) co_return fail(error_tenant_scope());
  if (owner.empty() && !global_admin) {
    co_return fail(
        error_tenant_scope("legacy snapshot without tenant scope requires global admin"));
  }
  reply.set_status(request.dry_run() ? 1 : 3);
  reply.set_record_count(restored_count(doc));
  co_return reply;
}

}  // namespace quor::runtime::admin
