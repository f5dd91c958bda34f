// Payload throughput against the running runtime (loopback only): a 64 MiB payload uploaded in
// chunks and downloaded whole, against dd writing and reading the same bytes on the same disk in
// the same run. Each side runs a few rounds and keeps its best; the runtime's upload includes
// its digest of the stored file. Prints MiB/s of all four and the two ratios.
//
// Usage: quor_bench_payload_transfer [upload chunk KiB, default 1024] [rounds, default 3]

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "loopback_bench.h"
#include "quor/v1/transfer.grpc.pb.h"
#include "support/e2e_harness.h"

namespace {

using namespace quor::bench;

namespace fs = std::filesystem;

constexpr std::size_t kPayloadBytes = 64u << 20;

// Seconds of one upload of `bytes` in `chunk`-byte frames; the URI of the stored payload.
double upload_once(quor::v1::PayloadTransfer::Stub& stub, const std::string& bytes,
                   std::size_t chunk, std::string& uri) {
  grpc::ClientContext ctx;
  quor::v1::UploadPayloadResponse reply;
  const auto t0 = Clock::now();
  auto writer = stub.UploadPayload(&ctx, &reply);
  quor::v1::UploadPayloadRequest init;
  *init.mutable_init_body()->mutable_envelope() = bench_envelope();
  init.mutable_init_body()->set_total_size(static_cast<std::int64_t>(bytes.size()));
  writer->Write(init);
  quor::v1::UploadPayloadRequest frame;
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    frame.mutable_data_body()->set_data(bytes.data() + at, std::min(chunk, bytes.size() - at));
    frame.mutable_data_body()->set_offset(static_cast<std::int64_t>(at));
    if (!writer->Write(frame)) break;
  }
  writer->WritesDone();
  const grpc::Status status = writer->Finish();
  const double seconds = seconds_since(t0);
  if (!status.ok() || reply.has_error() ||
      reply.ref().size_bytes() != static_cast<std::int64_t>(bytes.size())) {
    std::fprintf(stderr, "upload failed: %s %s\n", status.error_message().c_str(),
                 reply.error().message().c_str());
    std::exit(1);
  }
  uri = reply.ref().uri();
  return seconds;
}

double download_once(quor::v1::PayloadTransfer::Stub& stub, const std::string& uri,
                     std::size_t expected) {
  grpc::ClientContext ctx;
  quor::v1::DownloadPayloadRequest request;
  *request.mutable_envelope() = bench_envelope();
  request.set_uri(uri);
  const auto t0 = Clock::now();
  auto reader = stub.DownloadPayload(&ctx, request);
  quor::v1::DownloadPayloadResponse chunk;
  std::size_t got = 0;
  while (reader->Read(&chunk)) got += chunk.data().size();
  const grpc::Status status = reader->Finish();
  const double seconds = seconds_since(t0);
  if (!status.ok() || got != expected) {
    std::fprintf(stderr, "download failed: %s (%zu bytes)\n", status.error_message().c_str(), got);
    std::exit(1);
  }
  return seconds;
}

// Seconds dd reports for copying `from` to `to` in 1 MiB blocks.
double dd_seconds(const fs::path& from, const fs::path& to) {
  const std::string command = "dd if='" + from.string() + "' of='" + to.string() + "' bs=1M 2>&1";
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) std::exit(1);
  std::string text;
  char buffer[512];
  while (std::fgets(buffer, sizeof(buffer), out) != nullptr) text += buffer;
  if (::pclose(out) != 0) {
    std::fprintf(stderr, "dd failed: %s\n", text.c_str());
    std::exit(1);
  }
  // "... copied, 0.0312 s, 2.1 GB/s"
  const auto at = text.find("copied, ");
  if (at == std::string::npos) std::exit(1);
  return std::stod(text.substr(at + 8));
}

double mib_per_s(double seconds) { return static_cast<double>(kPayloadBytes) / kMiB / seconds; }

}  // namespace

int main(int argc, char** argv) {
  const std::size_t chunk = (argc > 1 ? std::stoul(argv[1]) : 1024) * 1024;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 3;

  auto runtime = quor::testing::RuntimeProcess::start();
  if (!runtime->wait_serving()) {
    std::fprintf(stderr, "runtime did not start: %s\n", runtime->stderr_text().c_str());
    return 1;
  }
  auto stub = quor::v1::PayloadTransfer::NewStub(runtime->channel());

  std::string bytes(kPayloadBytes, '\0');
  std::mt19937_64 random(42);
  for (std::size_t i = 0; i < bytes.size(); i += 8) {
    const std::uint64_t v = random();
    std::memcpy(bytes.data() + i, &v, 8);
  }
  // dd works in the same folder as the payload store, so on the same disk.
  const fs::path dd_dir = runtime->state_dir() / "dd";
  fs::create_directories(dd_dir);
  {
    std::ofstream(dd_dir / "source", std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  double best_up = 1e9, best_down = 1e9, best_dd_write = 1e9, best_dd_read = 1e9;
  std::string uri;
  upload_once(*stub, bytes, chunk, uri);  // warm-up
  download_once(*stub, uri, bytes.size());
  delete_payload(*stub, uri);
  for (int round = 1; round <= rounds; ++round) {
    const double up = upload_once(*stub, bytes, chunk, uri);
    const double down = download_once(*stub, uri, bytes.size());
    delete_payload(*stub, uri);
    const double dd_write = dd_seconds(dd_dir / "source", dd_dir / "copy");
    const double dd_read = dd_seconds(dd_dir / "copy", "/dev/null");
    fs::remove(dd_dir / "copy");
    std::printf(
        "round %d: upload %.0f MiB/s, download %.0f MiB/s, dd write %.0f MiB/s, "
        "dd read %.0f MiB/s\n",
        round, mib_per_s(up), mib_per_s(down), mib_per_s(dd_write), mib_per_s(dd_read));
    best_up = std::min(best_up, up);
    best_down = std::min(best_down, down);
    best_dd_write = std::min(best_dd_write, dd_write);
    best_dd_read = std::min(best_dd_read, dd_read);
  }
  std::printf("best of %d (64 MiB, %zu KiB upload frames):\n", rounds, chunk / 1024);
  std::printf("  upload   %.0f MiB/s vs dd write %.0f MiB/s: ratio %.2f\n", mib_per_s(best_up),
              mib_per_s(best_dd_write), best_dd_write / best_up);
  std::printf("  download %.0f MiB/s vs dd read  %.0f MiB/s: ratio %.2f\n", mib_per_s(best_down),
              mib_per_s(best_dd_read), best_dd_read / best_down);
  runtime->stop();
  return 0;
}
