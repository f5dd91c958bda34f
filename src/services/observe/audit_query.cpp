/*
 * Builds the QueryAuditLog reply as raw protobuf wire bytes instead of as a message.
 * handle_query_audit_log opens the call and then moves the work to the compute pool. There
 * encode_audit_reply writes the header, walks the audit ring writing each matching entry through
 * write_entry, and then writes the error. entry_size must agree byte for byte with what
 * write_entry emits, because each entry's length prefix is written before its fields; a field
 * added to one must be added to the other. A refused opening skips the walk and serializes head
 * alone.
 */
#include "services/observe/audit_query.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <cstdint>

#include "runtime/clock.h"
#include "runtime/ids.h"
#include "services/common/blocking.h"
#include "services/common/opening.h"
#include "state/runtime_state.h"

namespace quor::runtime::observe {

namespace {

using google::protobuf::internal::WireFormatLite;
using google::protobuf::io::CodedOutputStream;

// Keeps an entry only when its tenant equals the caller's and every filter that is set agrees; an
// empty string, or a zero or negative time, means that filter is off. Both time bounds are
// inclusive: with after 1000, an entry at 1000 passes and one at 999 does not.
bool matches(const AuditEntry& entry, const std::string& tenant,
             const v1::QueryAuditLogRequest& request) {
  if (entry.tenant_id != tenant) return false;
  if (!request.action().empty() && entry.action != request.action()) return false;
  if (!request.node_id().empty() && entry.node_id != request.node_id()) return false;
  if (!request.request_id().empty() && entry.request_id != request.request_id()) return false;
  if (request.after_unix_ms() > 0 && entry.timestamp_unix_ms < request.after_unix_ms()) {
    return false;
  }
  if (request.before_unix_ms() > 0 && entry.timestamp_unix_ms > request.before_unix_ms()) {
    return false;
  }
  return true;
}

// Every field number of an entry is below 16, so each tag takes one byte.
std::size_t string_field_size(const std::string& value) {
  // A field is its tag byte, the varint of its length, then the bytes: a 200-byte value takes 1 +
  // 2 + 200 = 203, since 200 needs two varint bytes. Empty strings cost nothing because
  // write_string_field skips them as well.
  return value.empty() ? 0
                       : 1 + CodedOutputStream::VarintSize32(static_cast<uint32_t>(value.size())) +
                             value.size();
}

// As protobuf's encoding of v1::AuditEntry: empty strings and a zero time are left out.
std::size_t entry_size(const AuditEntry& e) {
  std::size_t size = string_field_size(e.entry_id) + string_field_size(e.request_id) +
                     string_field_size(e.tenant_id) + string_field_size(e.node_id) +
                     string_field_size(e.action) + string_field_size(e.outcome) +
                     string_field_size(e.detail_json);
  // A zero time is left out here exactly as in write_entry. A negative time, cast to uint64, takes
  // ten varint bytes, as WriteInt64 also writes it.
  if (e.timestamp_unix_ms != 0) {
    size += 1 + CodedOutputStream::VarintSize64(static_cast<uint64_t>(e.timestamp_unix_ms));
  }
  return size;
}

void write_string_field(int field, const std::string& value, CodedOutputStream& out) {
  if (!value.empty()) WireFormatLite::WriteString(field, value, &out);
}

// One element of the reply's `entries`, with the tag and length of field 2.
void write_entry(const AuditEntry& e, CodedOutputStream& out) {
  WireFormatLite::WriteTag(v1::QueryAuditLogResponse::kEntriesFieldNumber,
                           WireFormatLite::WIRETYPE_LENGTH_DELIMITED, &out);
  // This length comes from entry_size, not from counting what follows, so the two must stay in
  // step for the reply to parse.
  out.WriteVarint64(entry_size(e));
  write_string_field(v1::AuditEntry::kEntryIdFieldNumber, e.entry_id, out);
  write_string_field(v1::AuditEntry::kRequestIdFieldNumber, e.request_id, out);
  write_string_field(v1::AuditEntry::kTenantIdFieldNumber, e.tenant_id, out);
  write_string_field(v1::AuditEntry::kNodeIdFieldNumber, e.node_id, out);
  write_string_field(v1::AuditEntry::kActionFieldNumber, e.action, out);
  write_string_field(v1::AuditEntry::kOutcomeFieldNumber, e.outcome, out);
  write_string_field(v1::AuditEntry::kDetailJsonFieldNumber, e.detail_json, out);
  if (e.timestamp_unix_ms != 0) {
    WireFormatLite::WriteInt64(v1::AuditEntry::kTimestampUnixMsFieldNumber, e.timestamp_unix_ms,
                               &out);
  }
}

}  // namespace

AuditWalk encode_audit_reply(const AuditRing& ring, const std::string& tenant,
                             const v1::QueryAuditLogRequest& request,
                             const sync::ShutdownToken& done, const v1::QueryAuditLogResponse& head,
                             MappedBytesOutput& out, std::size_t max_bytes) {
  // A zero or negative limit means no limit, held here as 0.
  const std::size_t limit = request.limit() > 0 ? static_cast<std::size_t>(request.limit()) : 0;
  AuditWalk walk;
  std::size_t kept = 0;
  CodedOutputStream coded(&out);
  // Fields in number order, as protobuf writes them: the header, the entries, the error.
  // WriteMessage writes the sizes cached by this.
  head.ByteSizeLong();
  if (head.has_header()) {
    WireFormatLite::WriteMessage(v1::QueryAuditLogResponse::kHeaderFieldNumber, head.header(),
                                 &coded);
  }
  // The walk holds no lock, so appends go on while the reply is written.
  ring.visit([&](const AuditEntry& entry) {
    // Checks run before the first entry and then after every kAuditWalkBlock entries (visited 0,
    // 4096, 8192...). A reply that passes max_bytes between two checks is only caught at the next
    // check or at the end.
    if (walk.visited % kAuditWalkBlock == 0) {
      if (done.is_cancelled()) {
        walk.cancelled = true;
        return false;
      }
      if (static_cast<std::size_t>(coded.ByteCount()) > max_bytes) {
        walk.too_large = true;
        return false;
      }
    }
    // visited counts every entry looked at, matched or not, so checks are spaced by walk progress,
    // not by reply size.
    ++walk.visited;
    if (matches(entry, tenant, request)) {
      write_entry(entry, coded);
      ++kept;
    }
    // Returning false ends the visit: with limit 3 the walk stops right after the third match, so
    // the oldest three are kept.
    return limit == 0 || kept < limit;
  });
  if (head.has_error()) {
    WireFormatLite::WriteMessage(v1::QueryAuditLogResponse::kErrorFieldNumber, head.error(),
                                 &coded);
  }
  // The entries after the last in-walk check and the error field have not been measured yet, so
  // the size is checked once more.
  if (static_cast<std::size_t>(coded.ByteCount()) > max_bytes) walk.too_large = true;
  return walk;
}

asio::awaitable<Outcome<MappedBytes>> handle_query_audit_log(const RuntimeContext& ctx,
                                                             v1::QueryAuditLogRequest request,
                                                             OperationContext& call) {
  v1::QueryAuditLogResponse head;
  // On a refusal no status is returned: head is serialized and sent as the whole reply.
  const Opening opening = open_call(ctx, request, call, head, Gate::tenant);
  if (!opening.ok()) {
    MappedBytesOutput out;
    head.SerializeToZeroCopyStream(&out);
    co_return out.finish();
  }
  // A full ring takes seconds to walk and encode, so that runs on the compute pool, below the
  // call workers. A walk cut short drops what it wrote there as well.
  struct Encoded {
    AuditWalk walk;
    MappedBytes bytes;
  };
  // Capturing by reference is sound because the coroutine frame, holding request, head and
  // opening, lives until the co_await below resumes.
  auto encode = run_blocking(ctx.compute, [&] {
    MappedBytesOutput out;
    Encoded encoded;
    encoded.walk =
        encode_audit_reply(ctx.state->audit_ring, opening.tenant, request, call.done, head, out);
    // Bytes are finished only for a complete walk; on cancel or oversize, out is dropped with the
    // lambda and nothing partial is returned.
    if (!encoded.walk.cancelled && !encoded.walk.too_large) encoded.bytes = out.finish();
    return encoded;
  });
  Encoded encoded = co_await std::move(encode);
  if (encoded.walk.cancelled) co_return Status(StatusCode::CANCELLED, "call cancelled");
  if (encoded.walk.too_large) {
    co_return Status(StatusCode::RESOURCE_EXHAUSTED,
                     "audit query reply larger than " + std::to_string(kMaxAuditReplyBytes) +
                         " bytes; narrow it with filters or a limit");
  }
  co_return std::move(encoded.bytes);
}

}  // namespace quor::runtime::observe
