/*
 * Runs InstallCapability as one coroutine. First, registry checks copy out the package and payload
 * record. Next, the stored payload is rehashed and measured on the blocking pool and both
 * fingerprints are recomputed. Then, holding a turn on the ability root, it lays out the package,
 * runs the bootstrap command, registers the install, publishes an event and appends an audit
 * entry. `perform_install` switches off throw-on-cancel, so `run_install` checks `call.done`
 * itself between steps. After a successful layout, each exit either registers the tree or passes
 * it to `discard_new_tree`.
 */
#include "services/capability/install_pipeline.h"

#include <asio/this_coro.hpp>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "quor/console_logger.h"
#include "quor/v1/capability.pb.h"
#include "runtime/audit.h"
#include "runtime/ids.h"
#include "runtime/private_dir.h"
#include "runtime/security/crypto.h"
#include "runtime/text.h"
#include "services/capability/ability_root_lock.h"
#include "services/capability/capability_events.h"
#include "services/capability/install_bootstrap.h"
#include "services/capability/installs.h"
#include "services/capability/package_fs.h"
#include "services/capability/package_materialise.h"
#include "services/capability/package_proof.h"
#include "services/capability/tree_digest.h"
#include "services/common/blocking.h"
#include "services/common/errors.h"
#include "services/common/opening.h"
#include "services/control_plane/control_plane_state.h"
#include "services/payload_transfer/payload_transfer_state.h"
#include "state/runtime_state.h"

namespace quor::runtime::capability {

namespace {

namespace fs = std::filesystem;

v1::Error refusal(std::string_view code, std::string message) {
  return error_new(code, std::move(message), false);
}

// Converts to valid UTF-8 and trims Unicode white space before testing, so a field holding only
// spaces counts as missing.
bool blank(std::string_view text) { return trim_unicode(to_valid_utf8(text)).empty(); }

// The payload record as the checks saw it.
struct PayloadCopy {
  std::string tenant_id;
  std::string digest;
  std::int64_t size_bytes = 0;
  fs::path file_path;
};

// What the checks took from the registries, each copied at the moment it was looked at.
struct FoundRecords {
  CapabilityPackage package;
  PayloadCopy payload;
};

// Compares exact bytes with no trimming. A field with trailing spaces therefore passes the blank
// test but fails here.
bool same_proof(const v1::CapabilityPackageProof& expected, const PackageProof& published) {
  return expected.payload_uri() == published.payload_uri &&
         expected.payload_digest() == published.payload_digest &&
         expected.payload_size_bytes() == published.payload_size_bytes &&
         expected.signature_fingerprint() == published.signature_fingerprint &&
         expected.package_fingerprint() == published.package_fingerprint;
}

// The registry checks, in the order refusals are reported.
std::variant<FoundRecords, v1::Error> check_records(const RuntimeState& st,
                                                    const v1::InstallCapabilityRequest& request,
                                                    const std::string& tenant) {
  const v1::CapabilityPackageRef& ref = request.package_ref();
  std::optional<CapabilityPackage> package =
      st.capability->packages.get(PackageKey{ref.package_id(), ref.version()});
  // A missing package is refused before the tenant comparison, so these two cases report different
  // codes.
  if (!package) return refusal("QUOR_PACKAGE_NOT_FOUND", "package not found");
  if (package->tenant_id != tenant) return error_tenant_scope();
  // The reference digest is optional: when blank it is not checked. Otherwise it is trimmed, so "
  // sha256:ab " matches "sha256:ab".
  if (const std::string digest(trim_unicode(to_valid_utf8(ref.digest())));
      !digest.empty() && digest != package->digest) {
    return refusal("QUOR_CAPABILITY_INSTALL_DIGEST_MISMATCH",
                   "package_ref.digest does not match published package digest");
  }
  const PackageProof& proof = package->proof;
  // Without an expected proof, the published proof is taken as it is and only a warning is logged.
  // The payload and fingerprint checks below still run against it.
  if (request.has_expected_proof()) {
    const v1::CapabilityPackageProof& expected = request.expected_proof();
    if (blank(expected.payload_uri()) || blank(expected.payload_digest()) ||
        blank(expected.signature_fingerprint()) || blank(expected.package_fingerprint())) {
      return refusal("QUOR_CAPABILITY_INSTALL_PROOF_INVALID",
                     "expected_proof fields payload_uri/payload_digest/signature_fingerprint/"
                     "package_fingerprint are required");
    }
    if (!same_proof(expected, proof)) {
      return refusal("QUOR_CAPABILITY_INSTALL_PROOF_MISMATCH",
                     "expected_proof does not match published package proof");
    }
  } else {
    QUOR_LOG_WARN(
        kInstallLogTarget,
        "install_capability called without expected_proof; using published proof for "
        "backward compatibility",
        {{"package_id", ref.package_id()}, {"version", ref.version()}, {"tenant_id", tenant}});
  }

  // Only the node's tenant string is copied out. A missing node is refused before its tenant is
  // compared.
  const std::optional<std::string> node_tenant = st.control_plane->nodes.with_entry_read(
      request.node_id(), [](const NodeRecord* node) -> std::optional<std::string> {
        if (node == nullptr) return std::nullopt;
        return node->node.tenant_id();
      });
  if (!node_tenant) return refusal(kCodeNodeNotFound, "node not found");
  if (*node_tenant != tenant) return error_tenant_scope();

  // The payload is found through the URI in the package's proof, not through anything in the
  // request.
  std::optional<PayloadCopy> payload = st.payload_transfer->payloads.with_entry_read(
      proof.payload_uri,
      [](const payload_transfer::PayloadRecord* record) -> std::optional<PayloadCopy> {
        if (record == nullptr) return std::nullopt;
        return PayloadCopy{record->tenant_id, record->payload_ref.digest(),
                           record->payload_ref.size_bytes(), record->file_path};
      });
  if (!payload) {
    return refusal("QUOR_CAPABILITY_PAYLOAD_NOT_FOUND",
                   "payload referenced by package proof was not found");
  }
  if (payload->tenant_id != tenant) return error_tenant_scope();
  // These compare only the record's stored metadata. The file's actual bytes and size are checked
  // later in `run_install`.
  if (payload->digest != proof.payload_digest) {
    return refusal("QUOR_CAPABILITY_PAYLOAD_DIGEST_MISMATCH",
                   "payload digest does not match package proof");
  }
  if (payload->size_bytes != proof.payload_size_bytes) {
    return refusal("QUOR_CAPABILITY_PAYLOAD_SIZE_MISMATCH",
                   "payload size does not match package proof");
  }
  return FoundRecords{std::move(*package), std::move(*payload)};
}

// Exceptions that do not derive from `std::exception` become "unknown failure".
std::string exception_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

// Everything the layout task needs, owned by the task.
struct LayoutJob {
  fs::path install_root;
  fs::path temp_dir;
  bool install_root_is_default = true;
  std::string tenant_id;
  std::string node_id;
  std::string package_id;
  std::string version;
  PackageLayoutFields fields;
  fs::path payload_path;
  ArchiveLimits limits;
  // The call's end: the layout stops at its next block once it comes.
  sync::ShutdownToken stop;
};

// Blocking. The install root is made private to the runtime's user before anything goes in.
MaterializeOutcome lay_out(const LayoutJob& job) {
  // A root that cannot be made private comes back as an outcome error. The pipeline then refuses
  // it as a layout error, not as INTERNAL.
  if (auto err = ensure_private_dir(job.install_root, job.temp_dir, job.install_root_is_default)) {
    return {{}, "ability install root unusable: " + *err};
  }
  return materialize_package(job.install_root, job.tenant_id, job.node_id, job.package_id,
                             job.version, job.fields, job.payload_path, job.limits, &job.stop);
}

bool root_registered(const CapabilityState& cap, const std::string& ability_root) {
  bool used = false;
  // `for_each_read` visits every install even after a match; once `used` is true it stays true.
  // Roots are compared as exact strings.
  cap.installs.for_each_read([&](const std::string&, const CapabilityInstall& install) {
    used = used || install.ability_root == ability_root;
  });
  return used;
}

// Removes the tree of `laid_out` when this install built it and no registered install uses it;
// the turn on the root keeps other installs of it from starting to use it meanwhile.
asio::awaitable<void> discard_new_tree(const RuntimeContext& ctx,
                                       const MaterializeOutcome& laid_out,
                                       const fs::path& install_root) {
  // The path is copied by value for the blocking lambda. Three cases return without removing
  // anything: a reused tree, a path not strictly inside the install root, and a root some
  // registered install still names.
  const fs::path root = laid_out.package.ability_root;
  if (laid_out.reused || !is_strictly_inside_root(root, install_root) ||
      root_registered(*ctx.state->capability, laid_out.package.ability_root)) {
    co_return;
  }
  // Any failure from the removal task, including the wait being interrupted, is swallowed here.
  try {
    auto cleanup = run_blocking(ctx.blocking,
                                [root] { return remove_dir_if_present(root, "install cleanup"); });
    co_await std::move(cleanup);
  } catch (...) {
    // The install is refused either way; a leftover tree is rebuilt by the next install.
  }
}

// What an install whose call has ended returns: nobody is left to read it.
Status abandoned() {
  return Status(StatusCode::CANCELLED, "install abandoned: the call has ended");
}

asio::awaitable<Outcome<v1::InstallCapabilityResponse>> run_install(
    const RuntimeContext& ctx, v1::InstallCapabilityRequest request, OperationContext& call);

}  // namespace

v1::InstallCapabilityResponse install_error_reply(const v1::ResponseHeader& header,
                                                  v1::Error error) {
  v1::InstallCapabilityResponse reply;
  *reply.mutable_header() = header;
  *reply.mutable_error() = std::move(error);
  return reply;
}

asio::awaitable<Outcome<v1::InstallCapabilityResponse>> perform_install(
    const RuntimeContext& ctx, v1::InstallCapabilityRequest request, OperationContext& call) {
  // An install whose call ends must still get to remove what its layout built, so the end of the
  // call is looked at between the steps instead of being thrown at the next wait.
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  // `run_install` shares this coroutine's cancellation state, so an ended call does not make its
  // waits throw. It has to test `call.done` instead.
  auto steps = run_install(ctx, std::move(request), call);
  Outcome<v1::InstallCapabilityResponse> outcome = co_await std::move(steps);
  // Restores the caller's setting, so only the install's own steps run with throwing disabled.
  co_await asio::this_coro::throw_if_cancelled(throws);
  co_return std::move(outcome);
}

namespace {

asio::awaitable<Outcome<v1::InstallCapabilityResponse>> run_install(
    const RuntimeContext& ctx, v1::InstallCapabilityRequest request, OperationContext& call) {
  RuntimeState& st = *ctx.state;
  v1::InstallCapabilityResponse reply;
  // On a failed opening, `open_call` has already filled `reply`, and the reply is returned
  // unchanged.
  const Opening opening = open_call(ctx, request, call, reply, Gate::tenant);
  if (!opening.ok()) co_return std::move(reply);
  // Every refusal below copies this header from `reply`, which lives until the success path
  // returns it.
  const v1::ResponseHeader& header = reply.header();
  const std::string& tenant = opening.tenant;
  const std::string& node_id = request.node_id();
  const std::string& package_id = request.package_ref().package_id();

  auto checked = check_records(st, request, tenant);
  if (auto* error = std::get_if<v1::Error>(&checked)) {
    co_return install_error_reply(header, std::move(*error));
  }
  const CapabilityPackage package = std::move(std::get<FoundRecords>(checked).package);
  const PayloadCopy payload = std::move(std::get<FoundRecords>(checked).payload);
  const PackageProof& proof = package.proof;
  // When the package has no descriptor, name, version, signature and tags all read as protobuf
  // defaults.
  const v1::CapabilityDescriptor& descriptor =
      package.descriptor ? *package.descriptor : v1::CapabilityDescriptor::default_instance();

  // The stored bytes, hashed again: the record alone could be stale.
  std::optional<security::FileDigest> hashed;
  // This is shared by the three background steps and set only in their catch blocks. When a step's
  // result is empty, it holds that step's exception.
  std::exception_ptr task_failure;
  try {
    auto hashing = run_blocking(
        ctx.blocking, [path = payload.file_path] { return security::sha256_file_hex(path); });
    hashed = co_await std::move(hashing);
  } catch (...) {
    task_failure = std::current_exception();
  }
  // `hashed` is empty only when the hashing task threw; its own read failures arrive in
  // `hashed->error`.
  if (!hashed) {
    co_return Status(StatusCode::INTERNAL, "sha256 task failed: " + exception_text(task_failure));
  }
  // A file that could not be read or hashed is a refusal with the digest-mismatch code, not
  // INTERNAL.
  if (!hashed->ok()) {
    co_return install_error_reply(
        header, refusal("QUOR_CAPABILITY_PAYLOAD_DIGEST_MISMATCH",
                        "payload bytes digest validation failed: " + hashed->error));
  }
  // Compared in the tagged form the upload recorded and the proof carries.
  if ("sha256:" + hashed->digest != proof.payload_digest) {
    co_return install_error_reply(header,
                                  refusal("QUOR_CAPABILITY_PAYLOAD_DIGEST_MISMATCH",
                                          "payload bytes digest does not match package proof"));
  }
  // A stat failure reads as size 0 and is then compared like any other size.
  auto sizing = run_blocking(ctx.blocking, [path = payload.file_path] {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    return ec ? std::int64_t{0} : static_cast<std::int64_t>(size);
  });
  if (co_await std::move(sizing) != proof.payload_size_bytes) {
    co_return install_error_reply(header,
                                  refusal("QUOR_CAPABILITY_PAYLOAD_SIZE_MISMATCH",
                                          "payload bytes size does not match package proof"));
  }

  // Recomputed from the descriptor's signature bytes rather than taken from the proof.
  const std::string signature_fingerprint = sha256_tag(descriptor.signature());
  if (signature_fingerprint != proof.signature_fingerprint) {
    co_return install_error_reply(
        header, refusal("QUOR_CAPABILITY_SIGNATURE_FINGERPRINT_MISMATCH",
                        "published signature fingerprint does not match descriptor signature"));
  }
  // Recomputed from the package id, the descriptor's version, the proof's payload URI, digest and
  // size, and the fresh signature fingerprint. A change in any of these refuses the install.
  if (package_fingerprint(package_id, descriptor.version(), proof.payload_digest, proof.payload_uri,
                          proof.payload_size_bytes,
                          signature_fingerprint) != proof.package_fingerprint) {
    co_return install_error_reply(
        header, refusal("QUOR_CAPABILITY_PACKAGE_FINGERPRINT_MISMATCH",
                        "published package fingerprint does not match canonical fingerprint"));
  }

  // Checked before waiting for the root, so an ended call does not queue behind other installs.
  if (call.done.is_cancelled()) co_return abandoned();
  const fs::path install_root = st.ability_install_root;
  // The key is the display path of the ability root for this tenant, node and package fingerprint.
  // Installs of one package on one node take turns, while other nodes proceed in parallel.
  std::string root_key =
      display_path(ability_root_path(install_root, tenant, node_id, proof.package_fingerprint));
  // The turn is held through layout, bootstrap and registration, and is replaced by an empty lock
  // once the install is registered.
  AbilityRootLock turn = co_await lock_ability_root(*st.capability, std::move(root_key));
  // Checked again because the wait for the turn can be long.
  if (call.done.is_cancelled()) co_return abandoned();

  // `call.done` goes in as `stop`, so the layout can end early when the call ends.
  LayoutJob job{install_root,
                st.config.folders.temp_dir,
                st.ability_install_root_is_default,
                tenant,
                node_id,
                package_id,
                descriptor.version(),
                PackageLayoutFields{descriptor.name(), proof.payload_uri, proof.payload_digest,
                                    proof.payload_size_bytes, proof.signature_fingerprint,
                                    proof.package_fingerprint, package.metadata},
                payload.file_path,
                st.config.archive_limits,
                call.done};
  std::optional<MaterializeOutcome> laid_out;
  try {
    auto layout = run_blocking(ctx.blocking, [job = std::move(job)] { return lay_out(job); });
    laid_out = co_await std::move(layout);
  } catch (...) {
    task_failure = std::current_exception();
  }
  // `laid_out` is empty only when the layout task threw; a layout that ran and failed returns an
  // outcome whose `ok()` is false.
  if (!laid_out) {
    co_return Status(StatusCode::INTERNAL,
                     "materialize task failed: " + exception_text(task_failure));
  }
  // The layout stopped, or finished after the call ended: nothing of it stays.
  if (call.done.is_cancelled()) {
    // Only a successful layout has a tree that may need removing; a stopped or failed outcome is
    // just abandoned.
    if (laid_out->ok()) co_await discard_new_tree(ctx, *laid_out, install_root);
    co_return abandoned();
  }
  if (!laid_out->ok()) {
    co_return install_error_reply(
        header, refusal("QUOR_CAPABILITY_PACKAGE_LAYOUT_ERROR", std::move(laid_out->error)));
  }
  // Copied out so the roots stay valid for the whole bootstrap call, as `run_install_bootstrap`
  // requires, and for the registration.
  const MaterializedPackage roots = laid_out->package;

  std::optional<std::string> failure;
  try {
    auto bootstrap = run_install_bootstrap(package.metadata, node_id, roots);
    failure = co_await std::move(bootstrap);
  } catch (...) {
    // The end of the call interrupts the command's wait; the tree goes like any other leftover.
    task_failure = std::current_exception();
  }
  // When the call ended, even a successful command's tree is discarded. Removal comes before
  // choosing between `abandoned()` and INTERNAL.
  if (task_failure || call.done.is_cancelled()) {
    co_await discard_new_tree(ctx, *laid_out, install_root);
    if (call.done.is_cancelled()) co_return abandoned();
    co_return Status(StatusCode::INTERNAL,
                     "install bootstrap task failed: " + exception_text(task_failure));
  }
  // The bootstrap's own failure text, such as a timeout or an exit status, becomes the refusal's
  // message.
  if (failure) {
    co_await discard_new_tree(ctx, *laid_out, install_root);
    co_return install_error_reply(
        header, refusal("QUOR_CAPABILITY_PACKAGE_BOOTSTRAP_FAILED", std::move(*failure)));
  }

  // One timestamp serves the install record, the event and its publication.
  const std::int64_t now = ctx.clock->now_unix_ms();
  CapabilityInstall install;
  install.tenant_id = tenant;
  // Each install gets a fresh id and revision 1 with no activation time, even when the layout
  // reused an existing tree.
  install.install_id = new_prefixed_id("install");
  install.node_id = node_id;
  install.package_id = package_id;
  install.package_digest = package.digest;
  install.package_fingerprint = proof.package_fingerprint;
  install.ability_id = descriptor.ability_id();
  install.ability_name = descriptor.name();
  install.version = descriptor.version();
  install.tags.assign(descriptor.tags().begin(), descriptor.tags().end());
  install.ability_root = roots.ability_root;
  install.ability_source_root = roots.ability_source_root;
  install.ability_package_root = roots.ability_package_root;
  install.installed_at_unix_ms = now;
  install.activated_at_unix_ms = 0;
  install.revision = 1;
  install.state = kInstallInstalled;
  // Registering before releasing the turn means an install that takes the root next sees it in
  // `root_registered`. If that later install fails, its `discard_new_tree` leaves this tree alone.
  register_install(st, install);
  turn = AbilityRootLock{};

  CapabilityEvent event;
  event.event_type = "installed";
  event.node_id = node_id;
  event.ability_name = install.ability_name;
  event.version = install.version;
  event.state = kInstallInstalled;
  // 0 stands for no earlier state, since the install is new.
  event.previous_state = 0;
  event.install_id = install.install_id;
  event.detail = "capability installed (digest=" + install.package_digest +
                 ", package_fingerprint=" + install.package_fingerprint +
                 ", ability_root=" + install.ability_root + ")";
  publish_capability_event(ctx, std::move(event), now);

  const nlohmann::json detail = {{"ability_name", install.ability_name},
                                 {"install_id", install.install_id},
                                 {"package_digest", install.package_digest},
                                 {"package_fingerprint", install.package_fingerprint},
                                 {"package_id", package_id},
                                 {"version", install.version}};
  // The detail is dumped compactly with the replace handler, so invalid UTF-8 in a name or version
  // is replaced instead of throwing.
  co_await audit_append(ctx, header.request_id(), tenant, node_id, "ability.installed", "success",
                        detail.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));

  // The success reply keeps the header from `open_call` and adds the install id, the state and the
  // verified proof.
  reply.set_install_id(install.install_id);
  reply.set_state(static_cast<std::int32_t>(kInstallInstalled));
  *reply.mutable_verified_proof() = proof_message(proof);
  co_return std::move(reply);
}

}  // namespace

asio::awaitable<Outcome<v1::InstallCapabilityResponse>> handle_install_capability(
    const RuntimeContext& ctx, v1::InstallCapabilityRequest request, OperationContext& call) {
  co_return co_await perform_install(ctx, std::move(request), call);
}

}  // namespace quor::runtime::capability
