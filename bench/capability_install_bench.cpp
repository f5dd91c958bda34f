// Publish, install and activate of a package whose payload is a tar.gz of 1,000 files, against
// the running runtime over loopback. Each round uploads and publishes a new version, installs
// it on one node (hashing, layout, tree digest and INSTALL.json) and activates it. Prints the
// wall time of each step (best and median over the rounds) and the runtime's peak resident
// memory (VmHWM) before the first round and after the last.
//
// Usage: quor_bench_capability_install [rounds, default 5] [files, default 1000]

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "loopback_bench.h"
#include "many_file_package.h"
#include "quor/v1/capability.grpc.pb.h"
#include "quor/v1/control.grpc.pb.h"
#include "quor/v1/transfer.grpc.pb.h"
#include "runtime/security/crypto.h"
#include "support/e2e_harness.h"

namespace {

using quor::bench::bench_envelope;
using quor::bench::Clock;
using quor::bench::seconds_since;

// The VmHWM line of /proc/<pid>/status, in KiB; 0 when unreadable.
long peak_rss_kib(pid_t pid) {
  // Reads /proc/<pid>/status line by line; strtol skips the spaces after "VmHWM:" and stops at the
  // unit, so "VmHWM:   51200 kB" yields 51200.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// Returns false so that run_round can end a step with `return fail(...)`; prints both the gRPC
// status message and the runtime's own error code and message, since a step fails on either.
bool fail(const char* step, const grpc::Status& status, const quor::v1::Error& error) {
  std::fprintf(stderr, "%s failed: %s %s %s\n", step, status.error_message().c_str(),
               error.code().c_str(), error.message().c_str());
  return false;
}

// The two stubs share the one runtime channel that main creates.
struct Stub {
  std::unique_ptr<quor::v1::PayloadTransfer::Stub> transfer;
  std::unique_ptr<quor::v1::CapabilityLifecycle::Stub> cap;
};

// Wall seconds of each step of one round, filled in by run_round.
struct Round {
  double publish = 0;  // upload and publish
  double install = 0;
  double activate = 0;
};

// The steps must run in this order because each feeds the next: upload yields the URI that publish
// names, publish yields the proof that install expects, and install yields the id that activate
// names. Each round publishes version "1.0.<round>" of the same package id. Returns false at the
// first failing step, leaving later fields of `out` at zero.
bool run_round(Stub& stub, const std::string& archive, const std::string& digest, int round,
               Round& out) {
  const std::string version = "1.0." + std::to_string(round);
  auto t0 = Clock::now();
  std::string uri;
  {
    grpc::ClientContext ctx;
    quor::v1::UploadPayloadResponse reply;
    auto writer = stub.transfer->UploadPayload(&ctx, &reply);
    quor::v1::UploadPayloadRequest frame;
    *frame.mutable_init_body()->mutable_envelope() = bench_envelope();
    // The first frame carries only the envelope; the data and the digest follow in later frames on
    // the same writer.
    writer->Write(frame);
    constexpr std::size_t kChunk = 1 << 20;
    // Each data frame carries the offset of its first byte: a 2.5 MiB archive goes as frames at
    // offsets 0, 1048576 and 2097152, the last holding 0.5 MiB because substr stops at the end.
    for (std::size_t at = 0; at < archive.size(); at += kChunk) {
      frame.mutable_data_body()->set_data(archive.substr(at, kChunk));
      frame.mutable_data_body()->set_offset(static_cast<std::int64_t>(at));
      writer->Write(frame);
    }
    // The closing frame carries the digest computed once in main, for the runtime to check the
    // stored bytes against.
    frame.mutable_final_body()->set_expected_digest(digest);
    writer->Write(frame);
    writer->WritesDone();
    const grpc::Status status = writer->Finish();
    if (!status.ok() || reply.has_error()) return fail("upload", status, reply.error());
    uri = reply.ref().uri();
  }
  quor::v1::PublishPackageRequest publish;
  *publish.mutable_envelope() = bench_envelope();
  publish.set_package_id("bench-pkg");
  publish.set_name("bench");
  publish.set_version(version);
  publish.set_digest(digest);
  publish.set_signature("bench-signature");
  publish.set_payload_uri(uri);
  (*publish.mutable_metadata())["quor.package.archive_required"] = "true";
  quor::v1::PublishPackageResponse published;
  {
    grpc::ClientContext ctx;
    const grpc::Status status = stub.cap->PublishPackage(&ctx, publish, &published);
    if (!status.ok() || published.has_error()) return fail("publish", status, published.error());
  }
  // The publish figure includes the upload, since t0 was taken before it.
  out.publish = seconds_since(t0);

  t0 = Clock::now();
  quor::v1::InstallCapabilityRequest install;
  *install.mutable_envelope() = bench_envelope();
  install.set_node_id("bench-node");
  install.mutable_package_ref()->set_package_id("bench-pkg");
  install.mutable_package_ref()->set_version(version);
  *install.mutable_expected_proof() = published.proof();
  quor::v1::InstallCapabilityResponse installed;
  {
    grpc::ClientContext ctx;
    const grpc::Status status = stub.cap->InstallCapability(&ctx, install, &installed);
    if (!status.ok() || installed.has_error()) return fail("install", status, installed.error());
  }
  out.install = seconds_since(t0);

  t0 = Clock::now();
  quor::v1::ActivateCapabilityRequest activate;
  *activate.mutable_envelope() = bench_envelope();
  activate.set_node_id("bench-node");
  activate.set_install_id(installed.install_id());
  quor::v1::ActivateCapabilityResponse activated;
  {
    grpc::ClientContext ctx;
    const grpc::Status status = stub.cap->ActivateCapability(&ctx, activate, &activated);
    if (!status.ok() || activated.has_error()) return fail("activate", status, activated.error());
  }
  out.activate = seconds_since(t0);
  return true;
}

// Sorts its own copy; the median is the element at size/2, so index 2 of 5 rounds and the upper
// middle of an even count. rounds is at least 1, so the vector is never empty.
void report(const char* step, std::vector<double> seconds) {
  std::sort(seconds.begin(), seconds.end());
  std::printf("%-22s best %8.1f ms   median %8.1f ms\n", step, seconds.front() * 1000,
              seconds[seconds.size() / 2] * 1000);
}

}  // namespace

int main(int argc, char** argv) {
  // A missing or non-numeric argument gives 0 from atoi, so the floors turn it into 1 round or 2
  // files.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int files = argc > 2 ? std::max(2, std::atoi(argv[2])) : 1000;

  auto runtime = quor::testing::RuntimeProcess::start();
  if (!runtime->wait_serving()) {
    std::fprintf(stderr, "runtime did not start: %s\n", runtime->stderr_text().c_str());
    return 1;
  }
  Stub stub{quor::v1::PayloadTransfer::NewStub(runtime->channel()),
            quor::v1::CapabilityLifecycle::NewStub(runtime->channel())};
  {
    // The node must be registered before any round, since install and activate both name it.
    auto control = quor::v1::ControlPlane::NewStub(runtime->channel());
    quor::v1::RegisterNodeRequest r;
    *r.mutable_envelope() = bench_envelope();
    r.set_node_id("bench-node");
    quor::v1::RegisterNodeResponse reply;
    grpc::ClientContext ctx;
    if (!control->RegisterNode(&ctx, r, &reply).ok()) return 1;
  }

  // Built and hashed once; every round uploads the same bytes under a new version.
  const std::string archive = quor::bench::many_file_package_archive(files);
  const std::string digest = "sha256:" + quor::runtime::security::sha256_hex(archive);
  std::printf("package: %d files, tar.gz %zu bytes; %d rounds\n", files, archive.size(), rounds);
  // VmHWM only grows, so the "after" figure is the highest resident memory the runtime reached at
  // any point, before or during the rounds.
  const long rss_before = peak_rss_kib(runtime->pid());

  std::vector<double> publish, install, activate, total;
  for (int i = 0; i < rounds; ++i) {
    Round r;
    if (!run_round(stub, archive, digest, i, r)) return 1;
    publish.push_back(r.publish);
    install.push_back(r.install);
    activate.push_back(r.activate);
    // Each total is one round's sum, so its best and median come from whole rounds, not from
    // adding the per-step best figures.
    total.push_back(r.publish + r.install + r.activate);
  }
  report("upload + publish", publish);
  report("install", install);
  report("activate", activate);
  report("publish+install+act.", total);
  std::printf("runtime peak RSS: %ld KiB before, %ld KiB after\n", rss_before,
              peak_rss_kib(runtime->pid()));
  runtime->stop();
  return 0;
}
