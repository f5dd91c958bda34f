/*
 * Writes a census snapshot for the caller's tenant. After the admin check, it makes sure the
 * snapshot directory exists on the blocking pool. It then builds a JSON object holding the
 * tenant's record counts and the request's reason and flag, and writes it under a fresh prefixed
 * id. A failure to create the directory, serialize or write ends the call with INTERNAL rather
 * than with an error in the reply.
 */
#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "runtime/clock.h"
#include "runtime/ids.h"
#include "services/admin/admin.h"
#include "services/admin/snapshot_store.h"
#include "services/common/opening.h"
#include "services/observe/tenant_counts.h"
#include "state/runtime_state.h"

namespace quor::runtime::admin {

asio::awaitable<Outcome<v1::SnapshotResponse>> handle_snapshot(const RuntimeContext& ctx,
                                                               v1::SnapshotRequest request,
                                                               OperationContext& call) {
  v1::SnapshotResponse reply;
  const Opening opening = open_call(ctx, request, call, reply, Gate::admin);
  if (!opening.ok()) {
    reply.set_status(4);
    co_return reply;
  }

  const std::string snapshot_id = new_prefixed_id("snapshot");
  const auto made = co_await create_snapshot_dir(ctx.blocking);
  if (const auto* failure = std::get_if<FileFailure>(&made)) {
    co_return Status(StatusCode::INTERNAL,
                           "create snapshot dir failed: " + failure->text);
  }

  const std::string& tenant = opening.tenant;
  const RuntimeState& st = *ctx.state;
  // nlohmann's default object keeps its keys sorted, which gives the byte order of the file.
  nlohmann::json doc = nlohmann::json::object();
  doc["nodes"] = observe::count_tenant_nodes(st, tenant);
  doc["capabilities"] = observe::count_tenant_installs(st, tenant);
  doc["invocations"] = observe::count_tenant_invocations(st, tenant);
  doc["missions"] = observe::count_tenant_missions(st, tenant);
  // A clock reading before the epoch is clamped to 0, so the stored value is never negative once
  // cast to unsigned.
  doc["created_at_unix_ms"] =
      static_cast<std::uint64_t>(std::max<std::int64_t>(0, ctx.clock->now_unix_ms()));
  doc["include_wal"] = request.include_wal();
  doc["reason"] = request.reason();
  doc["snapshot_id"] = snapshot_id;
  doc["tenant_id"] = tenant;
  std::string text;
  try {
    // With its default error handler, dump() throws on strings that are not valid UTF-8, such as
    // such bytes in the reason; the throw becomes INTERNAL here instead of leaving the coroutine.
    text = doc.dump();
  } catch (const nlohmann::json::exception& e) {
    co_return Status(StatusCode::INTERNAL, e.what());
  }

  const std::uint64_t size = text.size();
  const auto written = co_await write_snapshot_file(ctx.blocking, snapshot_path(snapshot_id), std::move(text));
  if (const auto* failure = std::get_if<FileFailure>(&written)) {
    co_return Status(StatusCode::INTERNAL, "write snapshot failed: " + failure->text);
  }
  reply.set_snapshot_id(snapshot_id);
  reply.set_status(3);
  reply.set_size_bytes(size);
  // This is a second clock read, taken after the write, so it can be later than the
  // created_at_unix_ms stored in the file.
  reply.set_created_at_unix_ms(ctx.clock->now_unix_ms());
  co_return reply;
}

}  // namespace quor::runtime::admin
