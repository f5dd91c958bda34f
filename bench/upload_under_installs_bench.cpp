// Small uploads while installs unpack large packages, against a real runtime over loopback. A
// package of many small files is published once; then 1 KiB uploads run one at a time, first on
// an idle runtime and then while `installs` clients each install the package on a node of their
// own and uninstall it again, over and over (every install unpacks the whole archive). Prints
// p50, p99 and max of the uploads of both phases, their ratio, and the installs completed.
//
// Usage: quor_bench_upload_under_installs [installs, default 8] [files, default 4000]
//        [uploads per phase, default 200]

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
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
using quor::bench::fail;
using quor::bench::seconds_since;

// Uploads `bytes` in 1 MiB frames; the stored payload's URI.
std::string upload(quor::v1::PayloadTransfer::Stub& stub, const std::string& bytes) {
  grpc::ClientContext ctx;
  quor::v1::UploadPayloadResponse reply;
  auto writer = stub.UploadPayload(&ctx, &reply);
  quor::v1::UploadPayloadRequest frame;
  *frame.mutable_init_body()->mutable_envelope() = bench_envelope();
  frame.mutable_init_body()->set_total_size(static_cast<std::int64_t>(bytes.size()));
  writer->Write(frame);
  constexpr std::size_t kChunk = 1 << 20;
  for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
    frame.mutable_data_body()->set_data(bytes.substr(at, kChunk));
    frame.mutable_data_body()->set_offset(static_cast<std::int64_t>(at));
    writer->Write(frame);
  }
  writer->WritesDone();
  const grpc::Status status = writer->Finish();
  if (!status.ok() || reply.has_error()) {
    fail("upload failed: " + status.error_message() + " " + reply.error().message());
  }
  return reply.ref().uri();
}

void register_node(quor::v1::ControlPlane::Stub& control, const std::string& node) {
  quor::v1::RegisterNodeRequest r;
  *r.mutable_envelope() = bench_envelope();
  r.set_node_id(node);
  quor::v1::RegisterNodeResponse reply;
  grpc::ClientContext ctx;
  if (!control.RegisterNode(&ctx, r, &reply).ok() || reply.has_error()) {
    fail("register failed: " + reply.error().message());
  }
}

quor::v1::CapabilityPackageProof publish(quor::v1::CapabilityLifecycle::Stub& cap,
                                         const std::string& uri, const std::string& digest) {
  quor::v1::PublishPackageRequest publish;
  *publish.mutable_envelope() = bench_envelope();
  publish.set_package_id("bench-pkg");
  publish.set_name("bench");
  publish.set_version("1.0.0");
  publish.set_digest(digest);
  publish.set_signature("bench-signature");
  publish.set_payload_uri(uri);
  (*publish.mutable_metadata())["quor.package.archive_required"] = "true";
  quor::v1::PublishPackageResponse published;
  grpc::ClientContext ctx;
  const grpc::Status status = cap.PublishPackage(&ctx, publish, &published);
  if (!status.ok() || published.has_error()) fail("publish failed: " + published.error().message());
  return published.proof();
}

// Installs the package on `node` and uninstalls it again until `stop`; the installs completed.
int install_loop(const std::shared_ptr<grpc::Channel>& channel, const std::string& node,
                 const quor::v1::CapabilityPackageProof& proof, const std::atomic<bool>& stop) {
  auto cap = quor::v1::CapabilityLifecycle::NewStub(channel);
  auto control = quor::v1::ControlPlane::NewStub(channel);
  int done = 0;
  while (!stop.load()) {
    // Registered again each time: the heartbeat sweep removes a node that stays silent.
    register_node(*control, node);
    quor::v1::InstallCapabilityRequest install;
    *install.mutable_envelope() = bench_envelope();
    install.set_node_id(node);
    install.mutable_package_ref()->set_package_id("bench-pkg");
    install.mutable_package_ref()->set_version("1.0.0");
    *install.mutable_expected_proof() = proof;
    quor::v1::InstallCapabilityResponse installed;
    {
      grpc::ClientContext ctx;
      const grpc::Status status = cap->InstallCapability(&ctx, install, &installed);
      if (!status.ok() || installed.has_error()) {
        fail("install failed: " + status.error_message() + " " + installed.error().message());
      }
    }
    ++done;
    quor::v1::UninstallCapabilityRequest uninstall;
    *uninstall.mutable_envelope() = bench_envelope();
    uninstall.set_node_id(node);
    uninstall.set_install_id(installed.install_id());
    uninstall.set_force(true);
    quor::v1::UninstallCapabilityResponse removed;
    grpc::ClientContext ctx;
    const grpc::Status status = cap->UninstallCapability(&ctx, uninstall, &removed);
    if (!status.ok() || removed.has_error()) {
      fail("uninstall failed: " + status.error_message() + " " + removed.error().message());
    }
  }
  return done;
}

// Milliseconds of `count` 1 KiB uploads made one after another (each stored payload is deleted
// untimed).
std::vector<double> small_uploads(quor::v1::PayloadTransfer::Stub& stub, int count) {
  const std::string kib(1024, 'q');
  std::vector<double> ms;
  for (int i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    const std::string uri = upload(stub, kib);
    ms.push_back(seconds_since(t0) * 1000);
    quor::bench::delete_payload(stub, uri);
  }
  std::sort(ms.begin(), ms.end());
  return ms;
}

double p99(const std::vector<double>& sorted) {
  return sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)];
}

void print(const char* phase, const std::vector<double>& ms) {
  std::printf("%-26s p50 %8.1f ms   p99 %8.1f ms   max %8.1f ms\n", phase, ms[ms.size() / 2],
              p99(ms), ms.back());
}

}  // namespace

int main(int argc, char** argv) {
  const int installs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 8;
  const int files = argc > 2 ? std::max(2, std::atoi(argv[2])) : 4000;
  const int uploads = argc > 3 ? std::max(1, std::atoi(argv[3])) : 200;

  auto runtime = quor::testing::RuntimeProcess::start();
  if (!runtime->wait_serving()) fail("runtime did not start: " + runtime->stderr_text());
  auto transfer = quor::v1::PayloadTransfer::NewStub(runtime->channel());
  auto cap = quor::v1::CapabilityLifecycle::NewStub(runtime->channel());

  const std::string archive = quor::bench::many_file_package_archive(files);
  const std::string digest = "sha256:" + quor::runtime::security::sha256_hex(archive);
  const quor::v1::CapabilityPackageProof proof = publish(*cap, upload(*transfer, archive), digest);
  std::printf("package: %d files, tar.gz %zu bytes; %d installs at once; %d uploads per phase\n",
              files, archive.size(), installs, uploads);

  small_uploads(*transfer, 20);  // warm-up
  const std::vector<double> idle = small_uploads(*transfer, uploads);

  std::atomic<bool> stop{false};
  std::vector<int> completed(static_cast<std::size_t>(installs));
  std::vector<std::thread> loaders;
  for (int i = 0; i < installs; ++i) {
    loaders.emplace_back([&, i] {
      // A channel each, so that no install waits behind another's HTTP/2 connection.
      grpc::ChannelArguments args;
      args.SetInt("quor.bench.loader", i);
      auto channel =
          grpc::CreateCustomChannel(runtime->address(), grpc::InsecureChannelCredentials(), args);
      completed[static_cast<std::size_t>(i)] =
          install_loop(channel, "load-" + std::to_string(i), proof, stop);
    });
  }
  // Every loader is unpacking before the first timed upload.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::vector<double> loaded = small_uploads(*transfer, uploads);
  stop = true;
  for (auto& t : loaders) t.join();
  int total = 0;
  for (int c : completed) total += c;

  print("1 KiB upload, idle", idle);
  std::printf("1 KiB upload, %d installs    ", installs);
  print("", loaded);
  std::printf("p99 under installs / idle: %.1f; installs completed meanwhile: %d\n",
              p99(loaded) / p99(idle), total);
  runtime->stop();
  return 0;
}
