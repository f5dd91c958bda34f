// Stream throughput and session memory against the running runtime (loopback only).
//
// 1. One OpenStream channel pushes 1 GiB in 64 KiB DATA frames under credits: the client opens
//    with a window of 64 credits and grants itself 32 more by a CREDIT frame for every 32 ACKs,
//    so it never sends without credit. The same bytes go through UploadPayload in 64 KiB frames
//    in the same run (the upload also writes and digests the file). Each side keeps the best of
//    a few rounds; prints MiB/s of both and their ratio.
// 2. A fresh runtime holds 1,000 open channels, each opened with one 1 KiB DATA frame answered:
//    the runtime's resident memory before and after, and per session.
// 3. A runtime whose stream retention is 10 s: its resident memory idle (after warm-up batches of
//    sessions have come and gone), with 200 ended sessions of 16 DATA frames of 64 KiB each, and
//    once their retention has passed and the sweep has removed them.
// 4. Two runtimes whose stream retention is 2 s, each with one session kept open: 20 sessions of
//    100 DATA frames of 512 KiB end one after another and are swept, once with an idle
//    WatchStreamEvents on the open session and once without; the resident memory of both after
//    the sweep. What the watcher's subscription keeps of other sessions' events shows as the
//    difference.
//
// Usage: quor_bench_stream [rounds, default 3] [sessions, default 1000]
//                          [ended sessions, default 200]
//                          [parts, default throughput,open,ended,watcher]

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "loopback_bench.h"
#include "quor/v1/stream.grpc.pb.h"
#include "quor/v1/transfer.grpc.pb.h"
#include "stream_sessions.h"
#include "support/e2e_harness.h"

namespace {

using namespace quor::bench;

using Frame = quor::v1::StreamFrame;
using Kind = quor::v1::StreamFrameKind;

constexpr std::size_t kFrameBytes = 64 * 1024;
constexpr std::size_t kTotalBytes = std::size_t{1} << 30;
constexpr std::size_t kFrames = kTotalBytes / kFrameBytes;
constexpr std::int32_t kWindow = 64;
constexpr std::int32_t kGrant = 32;

// Seconds from the OPEN until the ACK of the last DATA frame.
double stream_once(quor::v1::Stream::Stub& stub, const std::string& chunk, int round) {
  grpc::ClientContext ctx;
  const auto t0 = Clock::now();
  auto channel = stub.OpenStream(&ctx);
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t acked = 0;
  bool refused = false;
  std::thread reader([&] {
    Frame reply;
    while (channel->Read(&reply)) {
      std::lock_guard lock(mu);
      if (reply.type() == Kind::ACK) {
        ++acked;
      } else {
        refused = true;
      }
      cv.notify_all();
    }
    std::lock_guard lock(mu);
    refused = refused || acked < kFrames;
    cv.notify_all();
  });

  channel->Write(open_frame("bench-" + std::to_string(round), kWindow, kFrameBytes));
  std::uint64_t sequence = 1;
  std::uint64_t granted = kWindow;
  std::uint64_t credited_for = 0;  // ACKs already answered with a CREDIT frame
  Frame data;
  data.set_session_id("bench-" + std::to_string(round));
  data.set_type(Kind::DATA);
  data.mutable_data_body()->set_payload(chunk);
  Frame credit = data;
  credit.set_type(Kind::CREDIT);
  credit.mutable_credit_body()->set_additional_credits(kGrant);
  for (std::uint64_t sent = 0; sent < kFrames; ++sent) {
    while (true) {
      std::unique_lock lock(mu);
      if (refused) fail("stream refused a frame");
      if (acked >= credited_for + kGrant) {
        credited_for += kGrant;
        granted += kGrant;
        lock.unlock();
        credit.set_sequence(++sequence);
        channel->Write(credit);
        continue;
      }
      if (sent < granted) break;
      cv.wait(lock);
    }
    data.set_sequence(++sequence);
    if (!channel->Write(data)) fail("stream write failed");
  }
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return acked == kFrames || refused; });
    if (refused) fail("stream refused a frame");
  }
  const double seconds = seconds_since(t0);
  Frame done = data;
  done.clear_data_body();
  done.set_type(Kind::DONE);
  done.set_sequence(++sequence);
  channel->Write(done);
  channel->WritesDone();
  reader.join();
  const grpc::Status status = channel->Finish();
  if (!status.ok()) fail("stream ended with " + status.error_message());
  return seconds;
}

double upload_once(quor::v1::PayloadTransfer::Stub& stub, const std::string& chunk) {
  grpc::ClientContext ctx;
  quor::v1::UploadPayloadResponse reply;
  const auto t0 = Clock::now();
  auto writer = stub.UploadPayload(&ctx, &reply);
  quor::v1::UploadPayloadRequest init;
  *init.mutable_init_body()->mutable_envelope() = bench_envelope();
  init.mutable_init_body()->set_total_size(static_cast<std::int64_t>(kTotalBytes));
  writer->Write(init);
  quor::v1::UploadPayloadRequest frame;
  frame.mutable_data_body()->set_data(chunk);
  for (std::size_t at = 0; at < kTotalBytes; at += kFrameBytes) {
    frame.mutable_data_body()->set_offset(static_cast<std::int64_t>(at));
    if (!writer->Write(frame)) break;
  }
  writer->WritesDone();
  const grpc::Status status = writer->Finish();
  const double seconds = seconds_since(t0);
  if (!status.ok() || reply.has_error()) {
    fail("upload failed: " + status.error_message() + " " + reply.error().message());
  }
  grpc::ClientContext del_ctx;
  quor::v1::DeletePayloadRequest del;
  *del.mutable_envelope() = bench_envelope();
  del.set_uri(reply.ref().uri());
  quor::v1::DeletePayloadResponse deleted;
  stub.DeletePayload(&del_ctx, del, &deleted);
  return seconds;
}

double mib_per_s(double seconds) { return static_cast<double>(kTotalBytes) / kMiB / seconds; }

// Resident memory of a process in KiB.
long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

void throughput(int rounds, const std::string& chunk) {
  auto runtime = quor::testing::RuntimeProcess::start();
  if (!runtime->wait_serving()) fail("runtime did not start: " + runtime->stderr_text());
  auto streams = quor::v1::Stream::NewStub(runtime->channel());
  auto payloads = quor::v1::PayloadTransfer::NewStub(runtime->channel());
  stream_once(*streams, chunk, 0);  // warm-up
  upload_once(*payloads, chunk);
  double best_stream = 1e9;
  double best_upload = 1e9;
  for (int round = 1; round <= rounds; ++round) {
    const double s = stream_once(*streams, chunk, round);
    const double u = upload_once(*payloads, chunk);
    std::printf("round %d: stream %.0f MiB/s, upload %.0f MiB/s\n", round, mib_per_s(s),
                mib_per_s(u));
    best_stream = std::min(best_stream, s);
    best_upload = std::min(best_upload, u);
  }
  std::printf("best of %d (1 GiB in 64 KiB frames):\n", rounds);
  std::printf("  OpenStream DATA with credits %.0f MiB/s (%.2f s)\n", mib_per_s(best_stream),
              best_stream);
  std::printf("  UploadPayload               %.0f MiB/s (%.2f s)\n", mib_per_s(best_upload),
              best_upload);
  std::printf("  stream / upload throughput: %.2f\n", best_upload / best_stream);
  runtime->stop();
}

void session_memory(int sessions) {
  auto runtime = quor::testing::RuntimeProcess::start();
  if (!runtime->wait_serving()) fail("runtime did not start: " + runtime->stderr_text());
  auto stub = quor::v1::Stream::NewStub(runtime->channel());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long before = resident_kib(runtime->pid());

  struct Open {
    grpc::ClientContext ctx;
    std::unique_ptr<grpc::ClientReaderWriter<Frame, Frame>> channel;
  };
  std::vector<std::unique_ptr<Open>> open;
  const std::string small(1024, 'x');
  for (int i = 0; i < sessions; ++i) {
    auto o = std::make_unique<Open>();
    o->channel = stub->OpenStream(&o->ctx);
    const std::string id = "mem-" + std::to_string(i);
    o->channel->Write(open_frame(id, 10, kFrameBytes));
    Frame data;
    data.set_session_id(id);
    data.set_type(Kind::DATA);
    data.set_sequence(2);
    data.mutable_data_body()->set_payload(small);
    o->channel->Write(data);
    Frame reply;
    if (!o->channel->Read(&reply) || reply.type() != Kind::ACK) fail("session did not open");
    open.push_back(std::move(o));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long after = resident_kib(runtime->pid());
  std::printf(
      "%d open sessions: runtime resident %.1f MiB -> %.1f MiB (+%.1f MiB, %.1f KiB per "
      "session)\n",
      sessions, before / 1024.0, after / 1024.0, (after - before) / 1024.0,
      static_cast<double>(after - before) / sessions);
  for (auto& o : open) o->ctx.TryCancel();
  open.clear();
  runtime->stop();
}

constexpr int kEndedSessionFrames = 16;
constexpr const char* kShortRetentionMs = "10000";

// Waits (at most 40 s) until the runtime lists no more than `kept` sessions; the sessions still
// listed beyond those.
int wait_swept(quor::v1::Stream::Stub& stub, int kept = 0) {
  const auto t0 = Clock::now();
  int left = listed_sessions(stub) - kept;
  while (left > 0 && seconds_since(t0) < 40) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    left = listed_sessions(stub) - kept;
  }
  // Let the freed memory settle before it is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return left;
}

void ended_session_memory(int sessions, const std::string& chunk) {
  quor::testing::RuntimeOptions options;
  options.env["QUOR_STREAM_RETENTION_MS"] = kShortRetentionMs;
  auto runtime = quor::testing::RuntimeProcess::start(std::move(options));
  if (!runtime->wait_serving()) fail("runtime did not start: " + runtime->stderr_text());
  auto stub = quor::v1::Stream::NewStub(runtime->channel());
  // A first batch of 20 sessions, and then one of the same size as the measured one: the level
  // after each has been swept is printed, the second is what the measured batch must return to
  // (the first traffic of that volume grows the connection's buffers, not the sessions).
  for (int i = 0; i < 20; ++i)
    end_one_session(*stub, "warm-" + std::to_string(i), kEndedSessionFrames, chunk);
  wait_swept(*stub);
  const long first_idle = resident_kib(runtime->pid());
  for (int i = 0; i < sessions; ++i)
    end_one_session(*stub, "first-" + std::to_string(i), kEndedSessionFrames, chunk);
  wait_swept(*stub);
  const long idle = resident_kib(runtime->pid());
  std::printf(
      "runtime resident after 20 ended sessions %.1f MiB, after a first batch of %d %.1f MiB\n",
      first_idle / 1024.0, sessions, idle / 1024.0);

  for (int i = 0; i < sessions; ++i)
    end_one_session(*stub, "ended-" + std::to_string(i), kEndedSessionFrames, chunk);
  const int kept = listed_sessions(*stub);
  const long with_sessions = resident_kib(runtime->pid());
  const int left = wait_swept(*stub);
  const long after = resident_kib(runtime->pid());
  std::printf(
      "%d ended sessions of %d x 64 KiB frames, retention %s ms:\n"
      "  runtime resident idle %.1f MiB, with %d sessions kept %.1f MiB (+%.1f MiB), after "
      "their retention %.1f MiB with %d left (%.1f%% of idle)\n",
      sessions, kEndedSessionFrames, kShortRetentionMs, idle / 1024.0, kept, with_sessions / 1024.0,
      (with_sessions - idle) / 1024.0, after / 1024.0, left,
      100.0 * static_cast<double>(after) / static_cast<double>(idle));
  runtime->stop();
}

constexpr int kWatchedBatchSessions = 20;
constexpr int kWatchedBatchFrames = 100;
constexpr std::size_t kWatchedBatchFrameBytes = 512 * 1024;
constexpr const char* kWatchedRetentionMs = "2000";

// One runtime: a session kept open, optionally an idle WatchStreamEvents on it, then the batch of
// ended sessions until the sweep has removed them. Resident KiB after the sweep.
long swept_batch_memory(bool watching, const std::string& chunk) {
  quor::testing::RuntimeOptions options;
  options.env["QUOR_STREAM_RETENTION_MS"] = kWatchedRetentionMs;
  auto runtime = quor::testing::RuntimeProcess::start(std::move(options));
  if (!runtime->wait_serving()) fail("runtime did not start: " + runtime->stderr_text());
  auto stub = quor::v1::Stream::NewStub(runtime->channel());

  grpc::ClientContext open_ctx;
  auto open = stub->OpenStream(&open_ctx);
  open->Write(open_frame("watched", 1, kFrameBytes));
  grpc::ClientContext watch_ctx;
  std::unique_ptr<grpc::ClientReader<quor::v1::WatchStreamEventsResponse>> watch;
  std::thread watcher;
  std::atomic<int> watched_events{0};
  if (watching) {
    quor::v1::WatchStreamEventsRequest request;
    *request.mutable_envelope() = bench_envelope();
    request.set_session_id("watched");
    request.set_from_sequence(0);
    // The session must be recorded before the watch asks for it.
    while (listed_sessions(*stub) < 1) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    watch = stub->WatchStreamEvents(&watch_ctx, request);
    watcher = std::thread([&] {
      quor::v1::WatchStreamEventsResponse event;
      while (watch->Read(&event)) ++watched_events;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long idle = resident_kib(runtime->pid());

  for (int i = 0; i < kWatchedBatchSessions; ++i) {
    end_one_session(*stub, "batch-" + std::to_string(i), kWatchedBatchFrames, chunk);
  }
  const long peak = resident_kib(runtime->pid());
  const int left = wait_swept(*stub, 1);
  if (left != 0) fail("the batch was not swept");
  const long after = resident_kib(runtime->pid());

  if (watching) {
    watch_ctx.TryCancel();
    watcher.join();
    watch->Finish();
    if (watched_events.load() != 0) fail("the idle watch received another session's events");
  }
  open_ctx.TryCancel();
  open->Finish();
  std::printf(
      "  %-16s resident idle %.1f MiB, after the batch %.1f MiB, after the sweep %.1f MiB\n",
      watching ? "with the watch" : "without a watch", idle / 1024.0, peak / 1024.0,
      after / 1024.0);
  runtime->stop();
  return after;
}

void watched_batch_memory() {
  std::string chunk(kWatchedBatchFrameBytes, '\0');
  std::mt19937_64 random(7);
  for (std::size_t i = 0; i < chunk.size(); i += 8) {
    const std::uint64_t v = random();
    std::memcpy(chunk.data() + i, &v, 8);
  }
  std::printf(
      "%d sessions of %d x %zu KiB DATA frames ended and swept (retention %s ms), one session "
      "kept open:\n",
      kWatchedBatchSessions, kWatchedBatchFrames, kWatchedBatchFrameBytes / 1024,
      kWatchedRetentionMs);
  const long bare_after = swept_batch_memory(false, chunk);
  const long watched_after = swept_batch_memory(true, chunk);
  std::printf("  after the sweep, with the watch - without: %+.1f MiB (%.2f x)\n",
              (watched_after - bare_after) / 1024.0,
              static_cast<double>(watched_after) / static_cast<double>(bare_after));
}

bool wanted(const std::string& parts, const std::string& part) {
  return ("," + parts + ",").find("," + part + ",") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::stoi(argv[1]) : 3;
  const int sessions = argc > 2 ? std::stoi(argv[2]) : 1000;
  const int ended = argc > 3 ? std::stoi(argv[3]) : 200;
  const std::string parts = argc > 4 ? argv[4] : "throughput,open,ended,watcher";
  std::string chunk(kFrameBytes, '\0');
  std::mt19937_64 random(42);
  for (std::size_t i = 0; i < chunk.size(); i += 8) {
    const std::uint64_t v = random();
    std::memcpy(chunk.data() + i, &v, 8);
  }
  if (wanted(parts, "throughput")) throughput(rounds, chunk);
  if (wanted(parts, "open")) session_memory(sessions);
  if (wanted(parts, "ended")) ended_session_memory(ended, chunk);
  if (wanted(parts, "watcher")) watched_batch_memory();
  return 0;
}
