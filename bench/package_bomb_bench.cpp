// Installing package bombs on a real runtime over loopback: the wall time of each install and the
// CPU-seconds the runtime spent on it (from /proc), beside the same install of the small package
// alone. Bombs: a tar of one 5-byte file followed by `tail` GiB of zeros (under the default
// limits and under a 1 MiB archive-byte limit), a gzip of zeros only, a gzip of the same size
// that is not tar, and `tail` GiB of "./" headers that never reach an end marker. Last, a tar of
// one file of `tail` GiB of zeros, within the largest byte limit, installed with a 1 s deadline:
// the CPU-seconds the runtime still spends after the caller got DEADLINE_EXCEEDED, how long until
// it is idle again, and whether a tree or an install record is left.
//
// Usage: quor_bench_package_bomb [tail GiB, 1 to 7, default 2]

#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "capability/archive_builder.h"
#include "loopback_bench.h"
#include "process_figures.h"
#include "quor/v1/capability.grpc.pb.h"
#include "quor/v1/control.grpc.pb.h"
#include "quor/v1/transfer.grpc.pb.h"
#include "runtime/security/crypto.h"
#include "support/e2e_harness.h"

namespace {

namespace fs = std::filesystem;
using quor::bench::bench_envelope;
using quor::bench::Clock;
using quor::bench::cpu_seconds;
using quor::bench::fail;
using quor::bench::seconds_since;

bool tree_left(const fs::path& installs) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(installs, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->path().filename() == "package.tar.gz") return true;
  }
  return false;
}

quor::testing::RuntimeOptions archive_byte_limit(const std::string& bytes) {
  quor::testing::RuntimeOptions options;
  options.env["QUOR_CAPABILITY_MAX_ARCHIVE_BYTES"] = bytes;
  return options;
}

class Runtime {
 public:
  explicit Runtime(quor::testing::RuntimeOptions options)
      : process_(quor::testing::RuntimeProcess::start(std::move(options))) {
    if (!process_->wait_serving()) fail("runtime did not start: " + process_->stderr_text());
    cap_ = quor::v1::CapabilityLifecycle::NewStub(process_->channel());
    transfer_ = quor::v1::PayloadTransfer::NewStub(process_->channel());
    auto control = quor::v1::ControlPlane::NewStub(process_->channel());
    quor::v1::RegisterNodeRequest r;
    *r.mutable_envelope() = bench_envelope();
    r.set_node_id("node-1");
    quor::v1::RegisterNodeResponse reply;
    grpc::ClientContext ctx;
    if (!control->RegisterNode(&ctx, r, &reply).ok() || reply.has_error()) fail("register failed");
  }

  // Uploads and publishes `payload` as package `id`; the install request for node-1.
  quor::v1::InstallCapabilityRequest publish(const std::string& id, const std::string& payload) {
    quor::v1::UploadPayloadResponse uploaded;
    {
      grpc::ClientContext ctx;
      auto writer = transfer_->UploadPayload(&ctx, &uploaded);
      quor::v1::UploadPayloadRequest frame;
      *frame.mutable_init_body()->mutable_envelope() = bench_envelope();
      frame.mutable_init_body()->set_total_size(static_cast<std::int64_t>(payload.size()));
      writer->Write(frame);
      for (std::size_t at = 0; at < payload.size(); at += 1 << 20) {
        frame.mutable_data_body()->set_data(payload.substr(at, 1 << 20));
        frame.mutable_data_body()->set_offset(static_cast<std::int64_t>(at));
        writer->Write(frame);
      }
      writer->WritesDone();
      if (!writer->Finish().ok() || uploaded.has_error()) fail("upload failed");
    }
    quor::v1::PublishPackageRequest publish;
    *publish.mutable_envelope() = bench_envelope();
    publish.set_package_id(id);
    publish.set_name("bench-" + id);
    publish.set_version("1.0.0");
    publish.set_digest("sha256:" + quor::runtime::security::sha256_hex(payload));
    publish.set_signature("bench-signature");
    publish.set_payload_uri(uploaded.ref().uri());
    quor::v1::PublishPackageResponse published;
    grpc::ClientContext ctx;
    if (!cap_->PublishPackage(&ctx, publish, &published).ok() || published.has_error()) {
      fail("publish failed: " + published.error().message());
    }
    quor::v1::InstallCapabilityRequest install;
    *install.mutable_envelope() = bench_envelope();
    install.set_node_id("node-1");
    install.mutable_package_ref()->set_package_id(id);
    install.mutable_package_ref()->set_version("1.0.0");
    *install.mutable_expected_proof() = published.proof();
    return install;
  }

  // Installs with `deadline`; prints the wall time, the runtime's CPU-seconds and the outcome.
  void install(const char* label, const quor::v1::InstallCapabilityRequest& request,
               std::chrono::seconds deadline = std::chrono::seconds(600)) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + deadline);
    quor::v1::InstallCapabilityResponse reply;
    const double cpu0 = cpu_seconds(process_->pid());
    const auto t0 = Clock::now();
    const grpc::Status status = cap_->InstallCapability(&ctx, request, &reply);
    const double wall = seconds_since(t0);
    const double cpu = cpu_seconds(process_->pid()) - cpu0;
    std::string outcome = !status.ok()        ? "status: " + status.error_message()
                          : reply.has_error() ? "refused: " + reply.error().message()
                                              : "installed";
    std::printf("%-34s wall %7.2f s   cpu %7.2f s   %s\n", label, wall, cpu, outcome.c_str());
  }

  // After a call that gave up: the runtime's CPU-seconds until it has been idle for a second
  // (at most 120 s), how long that took, and what it left.
  void after_give_up(const char* label) {
    const auto t0 = Clock::now();
    const double cpu0 = cpu_seconds(process_->pid());
    double last = cpu0;
    auto idle_since = Clock::now();
    while (seconds_since(t0) < 120) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const double now = cpu_seconds(process_->pid());
      if (now - last > 0.02) idle_since = Clock::now();
      last = now;
      if (seconds_since(idle_since) >= 1.0) break;
    }
    const double busy = std::max(0.0, seconds_since(t0) - seconds_since(idle_since));
    std::printf("%-34s busy %7.2f s   cpu %7.2f s   tree left: %s\n", label, busy, last - cpu0,
                tree_left(process_->state_dir() / "installs") ? "yes" : "no");
  }

 private:
  std::unique_ptr<quor::testing::RuntimeProcess> process_;
  std::unique_ptr<quor::v1::CapabilityLifecycle::Stub> cap_;
  std::unique_ptr<quor::v1::PayloadTransfer::Stub> transfer_;
};

}  // namespace

int main(int argc, char** argv) {
  // A tar header holds sizes below 8 GiB.
  const std::uint64_t tail_gib = argc > 1 ? std::clamp(std::atoi(argv[1]), 1, 7) : 2;
  const std::uint64_t tail = tail_gib << 30;
  using quor::testing::gzip_member;
  using quor::testing::gzip_zero_members;
  const std::string small = quor::testing::zero_tail_package(0);
  const std::string bomb = quor::testing::zero_tail_package(tail);
  const std::string zeros = gzip_zero_members(tail);
  const std::string not_tar = gzip_member("not a tar archive") + gzip_zero_members(tail);
  const std::string headers = quor::testing::top_directory_run(tail / 512);
  const std::string zero_file = quor::testing::zero_file_package(tail);
  std::printf("tail %llu GiB of zeros: bomb %zu bytes on the wire; %u cores\n",
              static_cast<unsigned long long>(tail_gib), bomb.size(),
              std::thread::hardware_concurrency());

  {
    Runtime runtime({});
    runtime.install("5-byte package alone", runtime.publish("small", small));
    runtime.install("5-byte file + zeros", runtime.publish("bomb", bomb));
    runtime.install("gzip of zeros", runtime.publish("zeros", zeros));
    runtime.install("gzip that is not tar", runtime.publish("not-tar", not_tar));
    runtime.install("run of ./ headers", runtime.publish("headers", headers));
  }
  {
    Runtime runtime(archive_byte_limit("1048576"));
    runtime.install("5-byte file + zeros, 1 MiB limit", runtime.publish("bomb", bomb));
  }
  {
    // Within the largest limit the file is read whole: only the caller's end stops it.
    Runtime runtime(archive_byte_limit("8589934592"));
    runtime.install("file of zeros, 1 s deadline", runtime.publish("zero-file", zero_file),
                    std::chrono::seconds(1));
    runtime.after_give_up("  after the deadline");
  }
  return 0;
}
