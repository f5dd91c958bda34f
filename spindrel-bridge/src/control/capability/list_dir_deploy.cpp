/*
 * Deploys a ready-made directory-listing tool to one node, and redeploys it over an earlier
 * install. deploy_input checks a request record, fills in defaults and builds the command line
 * into a DeployInput: the node slug goes in, and the path is quoted for the runtime's word
 * splitter. deploy_body then uploads the payload, publishes it, installs it, activates it and
 * makes one verification call, and each step waits for the one before. deploy_checked runs that
 * body under the session's gate and shapes the JSON answer. update_mcp_list_dir reuses both after
 * an optional clean-up of the old install, and checks the new request before it touches the old
 * one.
 */
#include "control/capability/list_dir_deploy.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "common/raw_call_args.h"
#include "common/result_envelope.h"
#include "control/capability/capability_operations.h"
#include "control/capability/mcp_tools.h"
#include "control/capability/publish_checks.h"
#include "domain/capability_lifecycle.h"
#include "domain/names.h"
#include "domain/publish_spec.h"
#include "records/request_records.h"

namespace quor::bridge::capability {
namespace {

namespace v1 = quor::v1;
using nlohmann::json;

// Used when the request gives no target_path; it holds only plain path characters, so it reaches
// the command unquoted.
constexpr const char* kDefaultTargetPath = "/client";
// "{node_id}" becomes the node's slug and "{path}" becomes the target path; both are bare words
// here, so with "/client" the command ends in "tolvane-list-dir-json /client".
constexpr const char* kDefaultCommandTemplate =
    "docker exec {node_id} /usr/local/bin/tolvane-list-dir-json {path}";
constexpr const char* kDefaultVersion = "1.0.0";
constexpr const char* kDefaultInputSchema = R"({"type":"object"})";
// Reason passed to deactivation when an update cleans up the old install and the request has no
// "deactivate_reason".
constexpr const char* kDefaultUpdateReason = "server-managed-update";
// The target path ends up inside a command line: shell syntax is refused.
constexpr std::string_view kForbiddenPathCharacters(";|`$()&<>\n\r\0'\"\\", 15);

// Everything the deployment run needs, checked and defaulted.
struct DeployInput {
  std::string tenant_id;
  std::string node_id;
  std::string tool_name;
  std::string capability_name;
  std::string package_id;
  std::string version;
  std::string target_path;
  // The final command line, with the node slug and the quoted path already substituted.
  std::string command;
  // Signature text as returned by check_placeholder_signature; a deploy without one is refused.
  std::string signature;
  // When present, it must equal the digest the upload reports, or the run stops before publishing.
  std::optional<std::string> digest;
  // The decoded "package_bytes_base64"; when it is absent, a small JSON descriptor is uploaded
  // instead.
  std::optional<std::string> package_bytes;
  std::optional<std::string> input_schema;
  std::optional<std::string> output_schema;
};

// Wall-clock milliseconds since the Unix epoch, clamped to 0 for a clock set before it; here it
// only makes default package ids differ between deploys.
std::int64_t now_unix_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

void replace_all(std::string& text, std::string_view placeholder, const std::string& value) {
  for (auto at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
}

// The path as one argument word outside quotes: the runtime splits the command like a shell
// (blanks separate words, a word starting with "#" begins a comment), so a path holding more than
// plain path characters is single-quoted. It cannot hold a single quote itself.
std::string path_word(const std::string& path) {
  // An empty path is not plain, so it becomes '' and still counts as one word.
  const bool plain = !path.empty() && std::all_of(path.begin(), path.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           std::string_view("/._-+,:=@%~").find(c) != std::string_view::npos;
  });
  // Example: "/client" is returned as it is, while "/my dir" becomes "'/my dir'".
  return plain ? path : "'" + path + "'";
}

// Replaces every "{path}" of the command so that the runtime's splitter reads the path as one
// word: quoted where the template leaves it bare, as it is inside the template's own quotes
// (the path holds no quote, backslash, "$" or backquote that could end or change them).
std::string substitute_path(const std::string& command, const std::string& path) {
  constexpr std::string_view kPlaceholder = "{path}";
  std::string out;
  // Quote state of the template up to this point; a double quote inside single quotes, or the
  // reverse, does not change it.
  char quote = 0;  // the template's open quote, if any
  // Set after a backslash outside single quotes, so the next character is copied without changing
  // the quote state.
  bool escaped = false;
  for (std::size_t i = 0; i < command.size();) {
    // The placeholder is matched before quote tracking, and the inserted path is never scanned, so
    // the quote state after it is the same as before it.
    if (command.compare(i, kPlaceholder.size(), kPlaceholder) == 0) {
      // Example: the template `sh -c "ls {path}"` with "/my dir" gives `sh -c "ls /my dir"`, while
      // a bare {path} gives `'/my dir'`.
      out += quote != 0 ? path : path_word(path);
      i += kPlaceholder.size();
      escaped = false;
      continue;
    }
    const char c = command[i++];
    out.push_back(c);
    if (escaped) {
      escaped = false;
    } else if (c == '\\' && quote != '\'') {
      escaped = true;
    } else if (quote == 0 && (c == '\'' || c == '"')) {
      quote = c;
    } else if (c == quote) {
      quote = 0;
    }
  }
  return out;
}

// Sniffs the uploaded bytes: the gzip magic bytes 1f 8b mean gzip; a first non-blank "{" or "["
// means JSON; anything else, empty input included, is generic binary.
std::string payload_content_type(const std::string& bytes) {
  if (bytes.size() >= 2 && bytes[0] == '\x1f' && bytes[1] == '\x8b') return "application/gzip";
  const auto first = bytes.find_first_not_of(" \t\n\r");
  if (first != std::string::npos && (bytes[first] == '{' || bytes[first] == '[')) {
    return "application/json";
  }
  return "application/octet-stream";
}

// The checks run in a fixed order and the first failure is returned: ids, signature, target path,
// node slug, then the optional fields and the base64 package bytes.
Expected<DeployInput> deploy_input(const records::Record& request) {
  using Result = Expected<DeployInput>;
  auto ids = required_texts(request, {"tenant_id", "node_id"});
  if (!ids.ok()) return Result::failure(std::move(ids.error()));
  DeployInput input;
  input.tenant_id = ids.value()[0];
  input.node_id = ids.value()[1];
  auto signature =
      check_placeholder_signature(request.text("signature_base64"), "signature_base64");
  if (!signature.ok()) return Result::failure(std::move(signature.error()));
  // The check yields no value when the field is absent, and for this deploy that is a failure, not
  // a default.
  if (!signature.value()) {
    return Result::failure("signature_base64 is required for deploy_mcp_list_dir");
  }
  input.signature = std::move(*signature.value());
  input.target_path = optional_trimmed(request, "target_path").value_or(kDefaultTargetPath);
  // The forbidden characters are ASCII, which never occurs inside a multi-byte UTF-8 sequence.
  if (auto at = input.target_path.find_first_of(kForbiddenPathCharacters);
      at != std::string::npos) {
    return Result::failure("target_path contains forbidden character '" +
                           std::string(1, input.target_path[at]) + "'");
  }
  // A leading "-" would reach the command's program as an option, not as a path or a node.
  if (input.target_path.front() == '-') {
    return Result::failure("target_path must not start with '-'");
  }
  // The slug is checked like the path because it is substituted into the same command line.
  const std::string slug = sdk::slug_or_node(input.node_id);
  if (slug.front() == '-') return Result::failure("node_id must not start with '-'");
  const std::int64_t created_ms = now_unix_ms();
  // The default id carries the creation time, so repeated deploys to one node without package_id
  // publish under ids such as "pkg.mcp.list-dir.<slug>.<ms>" that differ.
  input.package_id = optional_trimmed(request, "package_id")
                         .value_or("pkg.mcp.list-dir." + slug + "." + std::to_string(created_ms));
  input.capability_name =
      optional_trimmed(request, "capability_name").value_or("mcp_list_dir_" + slug);
  input.tool_name = optional_trimmed(request, "tool_name").value_or("list_current_dir_" + slug);
  input.version = optional_trimmed(request, "version").value_or(kDefaultVersion);
  input.digest = optional_trimmed(request, "digest");
  auto bytes = decode_optional_base64(request.text("package_bytes_base64"), "package_bytes_base64");
  if (!bytes.ok()) return Result::failure(std::move(bytes.error()));
  input.package_bytes = std::move(bytes.value());
  input.command = optional_trimmed(request, "command_template").value_or(kDefaultCommandTemplate);
  // The slug goes in before the path, so a "{node_id}" written inside the target path is never
  // replaced; the path, substituted last, is inserted word for word or quoted.
  replace_all(input.command, "{node_id}", slug);
  input.command = substitute_path(input.command, input.target_path);
  // Kept as given; deploy_body normalizes both and falls back to an object schema for the input.
  input.input_schema = request.text("input_schema");
  input.output_schema = request.text("output_schema");
  return input;
}

// Result of one run: install_id and package_ref come from the install and publish steps; call is
// set when verification succeeded, and verify_warning holds the error text when it failed, never
// both.
struct DeployOutcome {
  std::string install_id;
  v1::CapabilityPackageRef package_ref;
  std::optional<v1::CallMcpToolResponse> call;
  std::optional<std::string> verify_warning;
};

// The run itself, under the caller's gate; each step waits for the one before and nothing is
// undone when a later one fails.
Expected<DeployOutcome> deploy_body(const BridgeSession& session, DeployInput input) {
  using Result = Expected<DeployOutcome>;
  // One SDK client serves every step of the run.
  const auto client = sdk_client_for_session(session);
  // Published as package metadata: the tool name, a description naming the node, the input schema
  // (the given one or the default object schema) and the final command.
  std::map<std::string, std::string> metadata = {
      {"mcp.tool_name", input.tool_name},
      {"mcp.description", "List directory on client node " + input.node_id},
      {"mcp.input_schema",
       normalize_optional_text(input.input_schema).value_or(kDefaultInputSchema)},
      {"quor.exec.command", input.command}};
  // The output schema entry is added only when one survives normalization.
  if (auto output_schema = normalize_optional_text(input.output_schema)) {
    metadata["mcp.output_schema"] = std::move(*output_schema);
  }

  std::string payload;
  std::string content_type = "application/json";
  // Given bytes are uploaded as they are, with a sniffed content type; otherwise a JSON descriptor
  // of the deployment is uploaded as application/json.
  if (input.package_bytes) {
    payload = std::move(*input.package_bytes);
    content_type = payload_content_type(payload);
  } else {
    payload = json{{"capability_name", input.capability_name},
                   {"kind", "mcp-list-dir-capability-package"},
                   {"node_id", input.node_id},
                   {"package_id", input.package_id},
                   {"target_path", input.target_path},
                   {"tool_name", input.tool_name},
                   {"version", input.version}}
                  .dump();
  }
  const std::map<std::string, std::string> labels = {
      {"quor.capability.package_id", input.package_id},
      {"quor.capability.version", input.version},
      {"quor.capability.name", input.capability_name}};
  v1::PayloadRef stored;
  // On success, stored holds the URI, size and digest that the publish step then refers to.
  if (auto failure = sdk::upload_payload_bytes(client, input.tenant_id, payload, content_type,
                                               labels, stored)) {
    return Result::failure("sdk upload_payload_bytes failed: " + *failure);
  }
  // A request digest pins the bytes: a mismatch stops the run after the upload and before the
  // publish.
  if (input.digest && *input.digest != stored.digest()) {
    return Result::failure("deploy_mcp_list_dir digest mismatch: request=" + *input.digest +
                           " payload=" + stored.digest());
  }

  // The spec uses the stored digest; if the request gave one, the two are equal by this point.
  sdk::PublishPackageSpec spec = sdk::new_publish_package_spec(
      input.package_id, input.capability_name, input.version, stored.digest());
  spec.signature = std::move(input.signature);
  spec.tags = {"mcp", "fs"};
  spec.metadata = std::move(metadata);
  spec.payload_uri = stored.uri();
  spec.payload_size_bytes = stored.size_bytes();
  DeployOutcome outcome;
  v1::CapabilityPackageProof proof;
  if (auto failure = sdk::publish_capability(client, input.tenant_id, std::move(spec),
                                             outcome.package_ref, proof)) {
    return Result::failure("sdk publish_capability failed: " + *failure);
  }
  // A publish that reports success still fails the run when its proof does not pass
  // check_publish_proof.
  if (auto failure = check_publish_proof(proof)) return Result::failure(std::move(*failure));

  sdk::InstallCapabilitySpec install;
  install.tenant_id = input.tenant_id;
  install.node_id = input.node_id;
  // Installs exactly what the publish returned, not the id and version from the request.
  install.package_id = outcome.package_ref.package_id();
  install.version = outcome.package_ref.version();
  install.digest = outcome.package_ref.digest();
  v1::InstallPolicy policy;
  // Sandbox-first execution, a 45-second install timeout, no consent prompt, and transferred code
  // allowed.
  policy.set_execution_mode("sandbox_first");
  policy.set_install_timeout_seconds(45);
  policy.set_require_consent(false);
  policy.set_allow_transferred_code(true);
  install.policy = std::move(policy);
  if (auto failure = sdk::install_capability(client, install, outcome.install_id)) {
    return Result::failure("sdk install_capability failed: " + *failure);
  }
  // Activation uses the install id just returned, and its failure text is passed on without a
  // prefix.
  if (auto failure = sdk_activate(session, input.tenant_id, input.node_id, outcome.install_id)) {
    return Result::failure(std::move(*failure));
  }

  // One call with empty arguments "{}", pinned to the target node, checks that the tool answers.
  auto verified = sdk_call_mcp_tool(session, input.tenant_id, input.tool_name, "{}", input.node_id);
  // A failed verification is logged to stderr and returned as a warning; the deploy still counts
  // as done, since install and activation went through.
  if (verified.ok()) {
    outcome.call = std::move(verified.value());
  } else {
    std::cerr << "[quor-spindrel] WARN post-deploy verification failed for tool '"
              << input.tool_name << "' (deploy succeeded): " << verified.error() << "\n";
    outcome.verify_warning = std::move(verified.error());
  }
  return outcome;
}

// The deployment of a checked request under the session's gate, with the answer built.
OperationResult deploy_checked(DeployInput input, const BridgeSession& session) {
  // The gate is held for the whole run, from upload to verification.
  return run_gated(session, [&]() -> OperationResult {
    // Copied before input is moved into deploy_body, because the answer still needs these values.
    const std::string package_id = input.package_id;
    const std::string capability_name = input.capability_name;
    const std::string tool_name = input.tool_name;
    auto outcome = deploy_body(session, std::move(input));
    if (!outcome.ok()) return failed(outcome);
    const auto& ref = outcome.value().package_ref;
    // "call" is null when verification failed, and "verify_warning" then carries its text.
    return json{
        {"call", outcome.value().call ? mcp_tool_call_json(*outcome.value().call) : json()},
        {"capability_name", capability_name},
        {"install_id", outcome.value().install_id},
        {"package_id", package_id},
        {"package_ref",
         {{"digest", ref.digest()}, {"package_id", ref.package_id()}, {"version", ref.version()}}},
        {"tool_name", tool_name},
        {"verify_warning", json_optional_text(outcome.value().verify_warning)}};
  });
}

}  // namespace

// Checking happens outside the gate; only a request that passes enters deploy_checked.
OperationResult deploy_mcp_list_dir(const records::Record& request, const BridgeSession& session) {
  auto input = deploy_input(request);
  if (!input.ok()) return failed(input);
  return deploy_checked(std::move(input.value()), session);
}

OperationResult update_mcp_list_dir(const records::Record& request, const BridgeSession& session) {
  auto ids = required_texts(request, {"tenant_id", "node_id"});
  if (!ids.ok()) return failed(ids);
  const std::string& tenant_id = ids.value()[0];
  const std::string& node_id = ids.value()[1];
  const auto install_id = optional_trimmed(request, "existing_install_id");
  // By default the old install is deactivated and uninstalled without forcing; these flags matter
  // only when "existing_install_id" is given.
  const bool deactivate = request.boolean("deactivate_old").value_or(true);
  const bool uninstall = request.boolean("uninstall_old").value_or(true);
  const bool force = request.boolean("force_uninstall").value_or(false);
  const std::string reason =
      optional_trimmed(request, "deactivate_reason").value_or(kDefaultUpdateReason);

  // A fresh record of the deploy request kind with only the deploy fields, so the update's own
  // fields never reach deploy_input.
  records::Record deploy(records::kDeployMcpListDirHelperRequest);
  deploy.put("tenant_id", tenant_id);
  deploy.put("node_id", node_id);
  for (const char* key :
       {"target_path", "command_template", "package_id", "capability_name", "tool_name", "version",
        "digest", "signature_base64", "package_bytes_base64", "input_schema", "output_schema"}) {
    // Absent keys are left out, so deploy_input applies its own defaults.
    if (auto text = request.text(key)) deploy.put(key, std::move(*text));
  }
  // Every check of the new deployment comes before the old install is touched: a request that
  // cannot deploy leaves the working tool in place.
  auto input = deploy_input(deploy);
  if (!input.ok()) return failed(input);

  json previous_cleanup = nullptr;
  if (install_id) {
    // The clean-up takes the gate on its own, and the gate is released before the new deployment
    // takes it again.
    auto cleaned = run_gated(session, [&]() -> OperationResult {
      bool deactivated = false;
      bool uninstalled = false;
      // Deactivation comes before uninstall; with both flags off, the old install is left as it is
      // and only reported.
      if (deactivate) {
        // A failure at either step ends the update with that text, before anything new is
        // deployed.
        if (auto failure = sdk_deactivate(session, tenant_id, node_id, *install_id, reason)) {
          return OperationResult::failure(std::move(*failure));
        }
        deactivated = true;
      }
      if (uninstall) {
        if (auto failure = sdk_uninstall(session, tenant_id, node_id, *install_id, force)) {
          return OperationResult::failure(std::move(*failure));
        }
        uninstalled = true;
      }
      return json{{"deactivated", deactivated},
                  {"force_uninstall", force},
                  {"install_id", *install_id},
                  {"uninstalled", uninstalled}};
    });
    // A failed clean-up returns its result, so no new deployment is attempted.
    if (!cleaned.ok()) return cleaned;
    previous_cleanup = std::move(cleaned.value());
  }

  // If this deploy fails, the old install stays as the clean-up left it; nothing restores it.
  auto updated = deploy_checked(std::move(input.value()), session);
  if (!updated.ok()) return updated;
  // With no existing install id, "previous_cleanup" is null and "updated" holds the deployment's
  // answer.
  return with_ok_true(json{{"previous_cleanup", std::move(previous_cleanup)},
                           {"updated", std::move(updated.value())}});
}

}  // namespace quor::bridge::capability
