// CallMCPTool and CallMCPToolStream: a tool of an activated install, its arguments checked
// against the tool's input schema, run through the governed execution path, and a completed
// run's output checked against its output schema.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "runtime/ids.h"
#include "services/capability/tool_lookup.h"
#include "services/common/errors.h"
#include "services/common/opening.h"
#include "services/execution/interop_execution.h"
#include "services/interop/federated_tools.h"
#include "services/interop/interop.h"
#include "services/interop/run_results.h"
#include "services/interop/streamed_run.h"
#include "services/interop/tool_schema.h"
#include "state/runtime_state.h"

namespace quor::runtime::interop {

namespace {

// Shared by the unary and streamed handlers for every not-found outcome, whether the miss was
// local or federated.
v1::Error tool_not_found() {
  return error_new("QUOR_MCP_TOOL_NOT_FOUND", "mcp tool not found", false);
}

// The function a tool call runs: the install's first function, else "<capability>.mcp".
std::string tool_function(const CapabilityInstall& install) {
  // Example: an install with no function names and ability name "files" runs "files.mcp"; with
  // function names ["a", "b"] it runs "a".
  return install.function_names.empty() ? install.ability_name + ".mcp"
                                        : install.function_names.front();
}

// An empty string means no node was named. The handlers use this both to scope the local lookup
// and to decide whether a federation member may be asked at all.
std::string node_filter_of(const v1::CallMcpToolRequest& request) {
  return request.has_target() ? request.target().node_id() : std::string();
}

// A tool not found here, on a named node that another runtime of the federation owns: the
// member's reply, or nothing when the node is no federated node of the caller's tenant.
asio::awaitable<std::optional<v1::CallMcpToolResponse>> try_federated(
    const RuntimeContext& ctx, const v1::CallMcpToolRequest& request, const std::string& tenant) {
  // A positive timeout_seconds becomes milliseconds, e.g. 30 gives 30000. Zero or a negative value
  // leaves the timeout unset, so the dispatch gets nullopt rather than 0.
  std::optional<std::uint64_t> timeout_ms;
  if (request.timeout_seconds() > 0) {
    timeout_ms = static_cast<std::uint64_t>(request.timeout_seconds()) * 1000;
  }
  std::optional<v1::Envelope> envelope;
  // The envelope is copied, not moved, because request is a const reference here.
  if (request.has_envelope()) envelope = request.envelope();
  co_return co_await federated_tool_dispatch(ctx, timeout_ms, tenant, node_filter_of(request),
                                             request.tool_name(), request.arguments(),
                                             std::move(envelope));
}

// Takes the reply by value so fields already set on it survive into the failure. Only state,
// is_error and error are touched; the header, selected node, ability name and decision id are left
// as they were.
v1::CallMcpToolResponse failed_reply(v1::CallMcpToolResponse reply, v1::Error error) {
  reply.set_state(kFailed);
  reply.set_is_error(true);
  *reply.mutable_error() = std::move(error);
  return reply;
}

// One item of a streamed call, from one execution event.
class ChunkBuilder {
 public:
  // The header is stored once and copied into every item. An empty output_schema means final
  // outputs are not checked.
  ChunkBuilder(v1::ResponseHeader header, std::string tool_name, std::string node_id,
               std::string output_schema)
      : header_(std::move(header)),
        tool_name_(std::move(tool_name)),
        node_id_(std::move(node_id)),
        output_schema_(std::move(output_schema)) {}

  // Maps one execution event to one item. Non-final events report "running" and pass their own
  // state and error through. A final event reports "completed" only when its state is kCompleted,
  // and "failed" otherwise.
  v1::McpToolStreamChunk from_event(execution::NativeStreamItem event) {
    std::optional<v1::Error> error = std::move(event.error);
    std::string_view status = "running";
    if (event.final) {
      status = "failed";
      if (event.state == kCompleted) {
        status = "completed";
        // The output is checked only on a completed final event, and only with a non-empty schema;
        // without that guard, schema_failure would still demand that the output parse as JSON. A
        // schema failure replaces any error the event carried.
        if (!output_schema_.empty()) {
          if (auto bad = schema_failure(event.data, output_schema_, "mcp result")) error = bad;
        }
      }
    }
    // A final event carrying any error, its own or the schema's, is forced to kFailed. For
    // example, a completed final event whose output breaks the schema goes out with state kFailed.
    // A non-final event keeps its state even when it has an error.
    const std::uint32_t state = error && event.final ? kFailed : event.state;
    v1::McpToolStreamChunk chunk = base(status, state, std::move(error));
    chunk.set_payload(std::move(event.data));
    // The payload is passed through as raw bytes, so items are marked as octets, while the unary
    // reply is marked JSON.
    chunk.set_content_type(std::string(kOctets));
    chunk.set_terminal(event.final);
    chunk.set_elapsed_ms(event.elapsed_ms);
    chunk.set_selected_node_id(node_id_);
    return chunk;
  }

  // The terminal item of a run that ended without its final event.
  v1::McpToolStreamChunk cut_short() {
    // Draws on the same sequence counter, so this item is numbered right after the last event that
    // was written.
    v1::McpToolStreamChunk chunk = base("failed", kFailed, error_run_cut_short());
    chunk.set_content_type(std::string(kOctets));
    chunk.set_terminal(true);
    chunk.set_selected_node_id(node_id_);
    return chunk;
  }

 private:
  // Every item built here takes the next sequence number, starting at 0. Items from handler_item
  // and federated_item are built outside this class and are not numbered.
  v1::McpToolStreamChunk base(std::string_view status, std::uint32_t state,
                              std::optional<v1::Error> error) {
    v1::McpToolStreamChunk chunk;
    *chunk.mutable_header() = header_;
    chunk.mutable_header()->set_status(std::string(status));
    chunk.set_tool_name(tool_name_);
    chunk.set_state(static_cast<std::int32_t>(state));
    chunk.set_sequence(sequence_++);
    if (error) *chunk.mutable_error() = std::move(*error);
    return chunk;
  }

  v1::ResponseHeader header_;
  std::string tool_name_;
  std::string node_id_;
  std::string output_schema_;
  std::uint64_t sequence_ = 0;
};

// The single item of a stream refused before its run.
v1::McpToolStreamChunk handler_item(const v1::ResponseHeader& header, const std::string& tool_name,
                                    v1::Error error) {
  // Carries no payload, sequence or node. It is terminal, so the client knows the stream ends with
  // it.
  v1::McpToolStreamChunk chunk;
  *chunk.mutable_header() = header;
  chunk.set_tool_name(tool_name);
  chunk.set_state(static_cast<std::int32_t>(kFailed));
  chunk.set_terminal(true);
  *chunk.mutable_error() = std::move(error);
  return chunk;
}

// The single item of a stream answered by the federation, from the member's reply.
v1::McpToolStreamChunk federated_item(v1::CallMcpToolResponse reply, const std::string& tool_name) {
  v1::McpToolStreamChunk chunk;
  // The member's header is used only if its reply has one; otherwise the item carries a default
  // header rather than this runtime's.
  if (reply.has_header()) *chunk.mutable_header() = std::move(*reply.mutable_header());
  chunk.set_tool_name(tool_name);
  chunk.set_state(reply.state());
  chunk.set_payload(std::move(*reply.mutable_result()));
  chunk.set_content_type(std::move(*reply.mutable_result_content_type()));
  chunk.set_terminal(true);
  chunk.set_elapsed_ms(reply.elapsed_ms());
  chunk.set_selected_node_id(std::move(*reply.mutable_selected_node_id()));
  if (reply.has_error()) *chunk.mutable_error() = std::move(*reply.mutable_error());
  return chunk;
}

}  // namespace

asio::awaitable<Outcome<v1::CallMcpToolResponse>> handle_call_mcp_tool(
    const RuntimeContext& ctx, v1::CallMcpToolRequest request, OperationContext& call) {
  // Set up front so every reply, failed or not, carries the JSON content type.
  v1::CallMcpToolResponse reply;
  reply.set_result_content_type(std::string(kJson));
  std::unique_ptr<v1::Error> refusal;
  // The next line dereferences refusal without a check, so open_envelope must set it whenever the
  // opening is not ok.
  const Opening opening = open_envelope(ctx, envelope_of(request), call, Gate::tenant,
                                        reply.mutable_header(), &refusal);
  if (!opening.ok()) co_return failed_reply(std::move(reply), std::move(*refusal));

  auto match =
      capability::find_mcp_tool(ctx, request.tool_name(), node_filter_of(request), opening.tenant);
  if (!match) {
    // A call the hub forwarded here is never sent on again.
    const bool forwarded =
        opening.envelope != nullptr && opening.envelope->request_id().starts_with("fed-mcp-");
    // With no named node there is no member to ask, so a local miss is final.
    if (forwarded || node_filter_of(request).empty()) {
      co_return failed_reply(std::move(reply), tool_not_found());
    }
    auto federated = co_await try_federated(ctx, request, opening.tenant);
    // A member's reply is returned whole, header included; it is not merged into this runtime's
    // reply.
    if (federated) co_return std::move(*federated);
    co_return failed_reply(std::move(reply), tool_not_found());
  }

  // Set before the input check, so even a schema rejection tells the caller which node, ability
  // and decision id were chosen.
  reply.set_selected_node_id(match->install.node_id);
  reply.set_ability_name(match->install.ability_name);
  reply.set_policy_decision_id(new_hyphenated_id("decision"));
  // Runs even when the input schema is empty; in that case the arguments must still parse as JSON.
  if (auto bad = schema_failure(request.arguments(), match->tool.input_schema(), "mcp arguments")) {
    co_return failed_reply(std::move(reply), std::move(*bad));
  }

  // The arguments are moved out of the request here, after validation, so request.arguments() must
  // not be read below this point.
  execution::InteropExecutionResult outcome = co_await execution::execute_interop_call(
      ctx, match->install.node_id, match->install.ability_name, tool_function(match->install),
      std::move(*request.mutable_arguments()));
  reply.set_elapsed_ms(outcome.elapsed_ms);
  // Checked only for a completed run with a non-empty output schema. On a mismatch the reply fails
  // and carries no result.
  if (outcome.state == kCompleted && !match->tool.output_schema().empty()) {
    if (auto bad = schema_failure(outcome.output, match->tool.output_schema(), "mcp result")) {
      co_return failed_reply(std::move(reply), std::move(*bad));
    }
  }
  reply.set_state(static_cast<std::int32_t>(outcome.state));
  reply.set_is_error(outcome.state != kCompleted);
  reply.set_result(std::move(outcome.output));
  // A run that did not complete and has no error of its own gets error_run_failed, so is_error is
  // never set without an error.
  if (outcome.state != kCompleted) {
    *reply.mutable_error() = outcome.error ? std::move(*outcome.error) : error_run_failed();
  }
  co_return reply;
}

asio::awaitable<Status> handle_call_mcp_tool_stream(const RuntimeContext& ctx,
                                                    v1::CallMcpToolRequest request,
                                                    OperationContext& call,
                                                    ServerSink<v1::McpToolStreamChunk>& sink) {
  v1::ResponseHeader header;
  std::unique_ptr<v1::Error> refusal;
  const Opening opening =
      open_envelope(ctx, envelope_of(request), call, Gate::tenant, &header, &refusal);
  // Marked "accepted" after opening, so refusal and not-found items carry this status too.
  // ChunkBuilder overrides the status on each run item.
  header.set_status("accepted");
  // Failures before the run go out as one terminal item, and the RPC itself still returns OK, so a
  // client reads every failure from the stream.
  if (!opening.ok()) {
    co_await sink.write(handler_item(header, request.tool_name(), std::move(*refusal)));
    co_return Status::OK;
  }
  auto match =
      capability::find_mcp_tool(ctx, request.tool_name(), node_filter_of(request), opening.tenant);
  if (!match) {
    std::optional<v1::CallMcpToolResponse> federated;
    // A member is asked only when a node is named. Its whole unary reply becomes the stream's
    // single terminal item.
    if (!node_filter_of(request).empty()) {
      federated = co_await try_federated(ctx, request, opening.tenant);
    }
    // Built before the write: g++ 12 mishandles a conditional's temporary inside co_await.
    v1::McpToolStreamChunk item = federated
                                      ? federated_item(std::move(*federated), request.tool_name())
                                      : handler_item(header, request.tool_name(), tool_not_found());
    co_await sink.write(std::move(item));
    co_return Status::OK;
  }
  if (auto bad = schema_failure(request.arguments(), match->tool.input_schema(), "mcp arguments")) {
    co_await sink.write(handler_item(header, request.tool_name(), std::move(*bad)));
    co_return Status::OK;
  }

  // The header is moved into the builder here and is not used by the handler afterwards.
  ChunkBuilder chunks(std::move(header), request.tool_name(), match->install.node_id,
                      match->tool.output_schema());
  StreamedRun run = co_await StreamedRun::start(
      ctx, match->install.node_id, match->install.ability_name, tool_function(match->install),
      std::move(*request.mutable_arguments()));
  while (true) {
    // next yields nullopt when the run ends without delivering another event.
    std::optional<execution::NativeStreamItem> event = co_await run.next();
    if (!event) {
      // Every stream ends with a terminal item, even when the run did not deliver one.
      co_await sink.write(chunks.cut_short());
      break;
    }
    // Read before the event is moved into from_event on the next line.
    const bool terminal = event->final;
    // A client that has gone ends the call; the run goes on to its end on its own.
    if (!co_await sink.write(chunks.from_event(std::move(*event))) || terminal) break;
  }
  co_return Status::OK;
}

}  // namespace quor::runtime::interop
