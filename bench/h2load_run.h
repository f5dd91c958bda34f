#pragma once
// Drives a gRPC method with h2load (Debian's nghttp2-client): one serialised request framed as a
// gRPC message, sent over and over by `clients` connections with `streams` concurrent calls each.
// h2load only sees HTTP statuses, so callers check the gRPC-level outcome themselves.

#include <google/protobuf/message_lite.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quor::bench {

struct H2loadFigures {
  bool ok = false;  // every request got a response with HTTP status 200
  long succeeded = 0;
  double requests_per_second = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  std::string output;  // h2load's report, shown when a run fails
};

// Writes `request` as one uncompressed gRPC frame (flag, big-endian length, bytes) to `path`.
inline void write_grpc_frame(const google::protobuf::MessageLite& request,
                             const std::filesystem::path& path) {
  const std::string body = request.SerializeAsString();
  const auto n = static_cast<std::uint32_t>(body.size());
  const char header[5] = {0, static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                          static_cast<char>(n >> 8), static_cast<char>(n)};
  std::ofstream(path, std::ios::binary).write(header, 5).write(body.data(),
                                                               static_cast<long>(body.size()));
}

inline double percentile_of(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  const auto k = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<long>(k), values.end());
  return values[k];
}

// Runs h2load against http://127.0.0.1:port/<method> with the frame in `body`; `work` holds the
// report and the per-request log.
inline H2loadFigures run_h2load(int port, const std::string& method,
                                const std::filesystem::path& body, long requests, int clients,
                                int streams, int threads, const std::filesystem::path& work) {
  const auto report = work / "h2load.out";
  const auto log = work / "h2load.log";
  std::filesystem::remove(log);  // h2load appends to it
  std::ostringstream command;
  command << "h2load -n " << requests << " -c " << clients << " -m " << streams << " -t "
          << threads << " -d '" << body.string() << "' -H 'content-type: application/grpc'"
          << " -H 'te: trailers' --log-file='" << log.string() << "' 'http://127.0.0.1:" << port
          << method << "' >'" << report.string() << "' 2>&1";
  const int status = std::system(command.str().c_str());
  H2loadFigures figures;
  std::ifstream in(report);
  std::stringstream text;
  text << in.rdbuf();
  figures.output = text.str();
  std::istringstream lines(figures.output);
  bool all_done = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("finished in", 0) == 0) {
      const auto comma = line.find(", ");
      figures.requests_per_second = std::atof(line.c_str() + comma + 2);
    }
    if (line.rfind("requests:", 0) == 0) {
      const auto done = line.find(" done, ");
      if (done != std::string::npos) figures.succeeded = std::atol(line.c_str() + done + 7);
      all_done = line.find(" " + std::to_string(requests) + " succeeded, 0 failed, 0 errored") !=
                 std::string::npos;
    }
  }
  std::vector<double> micros;
  std::ifstream entries(log);
  for (std::string line; std::getline(entries, line);) {
    std::istringstream columns(line);
    double start = 0;
    int http_status = 0;
    double elapsed = 0;
    if (columns >> start >> http_status >> elapsed) {
      if (http_status != 200) all_done = false;
      micros.push_back(elapsed);
    }
  }
  figures.ok = status == 0 && all_done && micros.size() == static_cast<std::size_t>(requests);
  figures.p50_ms = percentile_of(micros, 0.50) / 1000.0;
  figures.p99_ms = percentile_of(micros, 0.99) / 1000.0;
  return figures;
}

}  // namespace quor::bench
