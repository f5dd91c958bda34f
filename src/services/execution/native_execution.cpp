#include "services/execution/native_execution.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "services/execution/command_execution.h"
#include "state/runtime_state.h"

namespace quor::runtime::execution {

asio::awaitable<NativeExecutionResult> execute_native(const RuntimeContext& ctx,
                                                      std::string node_id,
                                                      std::string capability_name,
                                                      std::string function_name,
                                                      std::string input) {
  BindingResolution resolution = resolve_execution_binding(*ctx.state, node_id, capability_name);
  if (std::holds_alternative<Unbound>(resolution)) co_return Unbound{};
  if (auto* error = std::get_if<BindingError>(&resolution)) co_return std::move(*error);
  auto run =
      execute_binding(ctx, std::move(node_id), std::move(capability_name), std::move(function_name),
                      std::move(input), std::get<ExecutionBinding>(resolution));
  co_return co_await std::move(run);
}

asio::awaitable<Executed> execute_binding(const RuntimeContext& ctx, std::string node_id,
                                          std::string capability_name, std::string function_name,
                                          std::string input, const ExecutionBinding& binding) {
  Executed executed;
  executed.content_type = binding.command ? kContentTypeOctetStream : kContentTypeJson;
  const std::optional<ExecutionBinding> bound(binding);
  executed.outcome =
      co_await execute_capability_command(ctx, std::move(node_id), std::move(capability_name),
                                          std::move(function_name), std::move(input), bound);
  co_return executed;
}

std::string unbound_invocation_result(std::string_view node_id, std::string_view capability_name,
                                      std::string_view function_name,
                                      std::string_view invocation_id) {
  const nlohmann::json answer = {{"ability", capability_name}, {"binding", "none"},
                                 {"function", function_name},  {"invocation_id", invocation_id},
                                 {"node_id", node_id},         {"ok", true}};
  return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace quor::runtime::execution
