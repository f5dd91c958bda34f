// Raw unary calls per second through the bridge library (dlopen, quor_spindrel_unary_call_json)
// against the same calls made with grpc++ directly as blocking calls (as the bridge's are), from
// one host thread and from eight, each thread with its own session or channel, against a real
// runtime on loopback. Reports the median of three alternating runs per side and the bridge's
// overhead ratio, and beside them the CPU time this process spent per call, which a busy machine
// disturbs less than the rates.
//
// Usage: quor_bench_bridge_raw [seconds per run, default 2] [request bytes, default 0]

#include <dlfcn.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/e2e_harness.h"

namespace {

using Clock = std::chrono::steady_clock;
using RequestFn = char* (*)(std::uint64_t, const char*);
using TextFn = char* (*)(const char*);
using HandleFn = char* (*)(std::uint64_t);
using FreeFn = void (*)(char*);

constexpr const char* kPath = "/quor.v1.Observe/Health";
constexpr int kRuns = 3;

struct Bridge {
  void* library = dlopen(QUOR_SPINDREL_BRIDGE_SO, RTLD_NOW | RTLD_LOCAL);
  template <class Fn>
  Fn symbol(const char* name) const {
    return reinterpret_cast<Fn>(dlsym(library, name));
  }
};

struct Figures {
  double calls_per_second = 0;
  double cpu_us_per_call = 0;  // user and system time of the whole process
};

double process_cpu_us() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto us = [](const timeval& t) { return t.tv_sec * 1e6 + static_cast<double>(t.tv_usec); };
  return us(usage.ru_utime) + us(usage.ru_stime);
}

// `threads` threads each running `call(thread)` for `seconds`; a failed call stops the bench.
Figures rate(int threads, double seconds, const std::function<bool(int)>& call) {
  std::atomic<long> calls{0};
  const double cpu_before = process_cpu_us();
  std::atomic<bool> failed{false};
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      while (Clock::now() < deadline && !failed) {
        if (!call(t)) failed = true;
        calls.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  for (auto& w : workers) w.join();
  if (failed) {
    std::fprintf(stderr, "a call failed\n");
    std::exit(1);
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const auto count = static_cast<double>(calls);
  return {count / elapsed, (process_cpu_us() - cpu_before) / count};
}

// The median of each figure over the runs.
Figures median_of(std::vector<Figures> runs) {
  std::vector<double> rates;
  std::vector<double> cpu;
  for (const Figures& run : runs) {
    rates.push_back(run.calls_per_second);
    cpu.push_back(run.cpu_us_per_call);
  }
  std::sort(rates.begin(), rates.end());
  std::sort(cpu.begin(), cpu.end());
  return {rates[rates.size() / 2], cpu[cpu.size() / 2]};
}

// The medians of both sides, their runs alternating so that a change in the machine's load
// falls on both alike.
std::pair<Figures, Figures> alternating_medians(int threads, double seconds,
                                                const std::function<bool(int)>& first,
                                                const std::function<bool(int)>& second) {
  std::vector<Figures> first_runs;
  std::vector<Figures> second_runs;
  for (int i = 0; i < kRuns; ++i) {
    first_runs.push_back(rate(threads, seconds, first));
    second_runs.push_back(rate(threads, seconds, second));
  }
  return {median_of(first_runs), median_of(second_runs)};
}

// An empty HealthRequest, or one of about `bytes` bytes: field 1000 (undeclared) of that length.
std::string padded_request(std::size_t bytes) {
  if (bytes == 0) return "";
  std::string out = "\xc2\x3e";  // field 1000, length-delimited
  for (std::size_t n = bytes;; n >>= 7) {
    if (n < 0x80) {
      out.push_back(static_cast<char>(n));
      break;
    }
    out.push_back(static_cast<char>((n & 0x7f) | 0x80));
  }
  out.append(bytes, 'q');
  return out;
}

std::string base64(const std::string& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const auto v = static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << 16 |
                   static_cast<unsigned>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                   static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    unsigned v = static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) v |= static_cast<unsigned>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const std::size_t request_bytes_wanted = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 0;
  auto runtime = quor::testing::RuntimeProcess::start();
  if (!runtime->wait_serving()) {
    std::fprintf(stderr, "runtime did not start\n%s", runtime->stderr_text().c_str());
    return 1;
  }
  Bridge bridge;
  if (bridge.library == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  const auto open = bridge.symbol<TextFn>("quor_spindrel_client_open_json");
  const auto unary = bridge.symbol<RequestFn>("quor_spindrel_unary_call_json");
  const auto release = bridge.symbol<FreeFn>("quor_spindrel_string_free");
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(runtime->port());

  constexpr int kMaxThreads = 8;
  std::vector<std::uint64_t> sessions;
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  for (int t = 0; t < kMaxThreads; ++t) {
    char* opened = open(("{\"endpoint\":\"" + endpoint + "\"}").c_str());
    const std::string text(opened);
    release(opened);
    sessions.push_back(std::stoull(text.substr(text.find(':') + 1)));
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // one connection per thread, as sessions
    channels.push_back(
        grpc::CreateCustomChannel(runtime->address(), grpc::InsecureChannelCredentials(), args));
  }

  // A HealthRequest, padded when asked with a field it does not declare (which the runtime
  // skips), so that the cost of carrying a payload shows.
  const std::string health_request = padded_request(request_bytes_wanted);
  const std::string request = std::string("{\"path\":\"") + kPath + "\",\"request_base64\":\"" +
                              base64(health_request) + "\"}";
  auto through_bridge = [&](int t) {
    char* answer = unary(sessions[static_cast<std::size_t>(t)], request.c_str());
    const bool ok = std::string_view(answer).find("\"ok\":true") != std::string_view::npos;
    release(answer);
    return ok;
  };
  // grpc++'s own blocking unary call: the calling thread waits on the call's completion queue.
  auto direct = [&](int t) {
    grpc::GenericStub stub(channels[static_cast<std::size_t>(t)]);
    grpc::ClientContext context;
    grpc::CompletionQueue queue;
    grpc::Slice slice(health_request);
    grpc::ByteBuffer request_bytes(&slice, 1);
    grpc::ByteBuffer reply;
    grpc::Status status;
    auto call = stub.PrepareUnaryCall(&context, kPath, request_bytes, &queue);
    call->StartCall();
    call->Finish(&reply, &status, &queue);
    void* tag = nullptr;
    bool ok = false;
    const bool finished = queue.Next(&tag, &ok) && ok;
    queue.Shutdown();
    while (queue.Next(&tag, &ok)) {
    }
    return finished && status.ok();
  };

  std::printf("%-8s %14s %14s %8s %16s %16s %8s\n", "threads", "bridge call/s", "grpc++ call/s",
              "ratio", "bridge cpu us", "grpc++ cpu us", "ratio");
  for (int threads : {1, kMaxThreads}) {
    const auto [bridged, plain] = alternating_medians(threads, seconds, through_bridge, direct);
    std::printf("%-8d %14.0f %14.0f %8.2f %16.1f %16.1f %8.2f\n", threads, bridged.calls_per_second,
                plain.calls_per_second, plain.calls_per_second / bridged.calls_per_second,
                bridged.cpu_us_per_call, plain.cpu_us_per_call,
                bridged.cpu_us_per_call / plain.cpu_us_per_call);
  }
  return 0;
}
