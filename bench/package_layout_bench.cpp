// Package layout of a 1,000-file tar.gz: extraction alone, the tree digest alone, a fresh
// materialisation (copy, extract, digest, metadata, rename into place) and the reuse check of an
// existing tree. Peak memory is reported as the process's maximum resident set, before the first
// timed run and after the last.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "capability/archive_builder.h"
#include "services/capability/package_archive.h"
#include "services/capability/package_materialise.h"
#include "services/capability/tree_digest.h"

namespace {

namespace fs = std::filesystem;
namespace cap = quor::runtime::capability;
using quor::runtime::ArchiveLimits;

constexpr int kFiles = 1000;
constexpr std::size_t kFileBytes = 4096;

long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// One package on disk shared by the benchmarks: the archive, its payload file and a scratch
// folder for the trees they build.
struct Fixture {
  Fixture() {
    std::string templ = (fs::temp_directory_path() / "quor-bench-layout-XXXXXX").string();
    dir = ::mkdtemp(templ.data());
    std::vector<quor::testing::TarEntry> entries;
    entries.push_back(quor::testing::file_entry("pkg/MANIFEST.json", R"({"entrypoint":"run.sh"})"));
    entries.push_back(quor::testing::file_entry("pkg/run.sh", "#!/bin/sh\necho ok\n"));
    std::uint32_t seed = 12345;
    for (int i = 2; i < kFiles; ++i) {
      std::string data(kFileBytes, '\0');
      // Text-like contents that compress the way source files do: words from a small alphabet.
      for (auto& c : data) {
        seed = seed * 1664525 + 1013904223;
        c = static_cast<char>('a' + (seed >> 24) % 20);
      }
      entries.push_back(quor::testing::file_entry(
          "pkg/data/d" + std::to_string(i % 20) + "/f" + std::to_string(i) + ".txt", data));
    }
    archive = quor::testing::build_tar(entries);
    payload = dir / "payload.tar.gz";
    std::ofstream(payload, std::ios::binary) << archive;

    package.capability_name = "bench";
    package.payload_uri = "quor://payload/bench";
    package.payload_digest = "sha256:bench";
    package.payload_size_bytes = static_cast<std::int64_t>(archive.size());
    package.signature_fingerprint = cap::sha256_tag("signature");
    package.metadata = {{"quor.exec.command", "sh {ability_package_root}/run.sh"}};
  }
  ~Fixture() { fs::remove_all(dir); }

  // A package fingerprint of its own, so each run gets a fresh ability root.
  cap::PackageLayoutFields package_numbered(std::int64_t n) const {
    cap::PackageLayoutFields p = package;
    p.package_fingerprint =
        cap::package_fingerprint("pkg.bench", std::to_string(n), p.payload_digest, p.payload_uri,
                                 p.payload_size_bytes, p.signature_fingerprint);
    return p;
  }

  fs::path dir;
  std::string archive;
  fs::path payload;
  cap::PackageLayoutFields package;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void report(benchmark::State& state, long rss_before) {
  state.counters["archive_kib"] = static_cast<double>(fixture().archive.size()) / 1024.0;
  state.counters["rss_before_kib"] = static_cast<double>(rss_before);
  state.counters["peak_rss_kib"] = static_cast<double>(peak_rss_kib());
  state.SetItemsProcessed(state.iterations() * kFiles);
}

void BM_Extract(benchmark::State& state) {
  Fixture& f = fixture();
  const long rss_before = peak_rss_kib();
  const fs::path target = f.dir / "extract";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(target);
    fs::create_directories(target);
    state.ResumeTiming();
    const auto outcome = cap::extract_package_archive(f.payload, target, ArchiveLimits{});
    if (!outcome.ok() || !outcome.extracted) state.SkipWithError(outcome.error.c_str());
  }
  fs::remove_all(target);
  report(state, rss_before);
}
BENCHMARK(BM_Extract)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TreeDigest(benchmark::State& state) {
  Fixture& f = fixture();
  const fs::path target = f.dir / "digest";
  fs::create_directories(target);
  cap::extract_package_archive(f.payload, target, ArchiveLimits{});
  const long rss_before = peak_rss_kib();
  for (auto _ : state) {
    const auto digest = cap::hash_materialized_tree(target);
    if (!digest.ok()) state.SkipWithError(digest.error.c_str());
    benchmark::DoNotOptimize(digest.digest);
  }
  fs::remove_all(target);
  report(state, rss_before);
}
BENCHMARK(BM_TreeDigest)->Unit(benchmark::kMillisecond)->UseRealTime();

// What an install of a new package costs: copy, extract, manifest, digest, INSTALL.json, rename.
void BM_MaterializeFresh(benchmark::State& state) {
  Fixture& f = fixture();
  const fs::path install_root = f.dir / "installs";
  const long rss_before = peak_rss_kib();
  std::int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto package = f.package_numbered(++n);
    state.ResumeTiming();
    const auto outcome =
        cap::materialize_package(install_root, "acme", "node-1", "pkg.bench", std::to_string(n),
                                 package, f.payload, ArchiveLimits{});
    if (!outcome.ok()) state.SkipWithError(outcome.error.c_str());
    state.PauseTiming();
    fs::remove_all(install_root);
    state.ResumeTiming();
  }
  report(state, rss_before);
}
BENCHMARK(BM_MaterializeFresh)->Unit(benchmark::kMillisecond)->UseRealTime();

// A repeated install of the same package: INSTALL.json read and the source tree digested.
void BM_MaterializeReuse(benchmark::State& state) {
  Fixture& f = fixture();
  const fs::path install_root = f.dir / "installs-reuse";
  const auto package = f.package_numbered(0);
  cap::materialize_package(install_root, "acme", "node-1", "pkg.bench", "0", package, f.payload,
                           ArchiveLimits{});
  const long rss_before = peak_rss_kib();
  for (auto _ : state) {
    const auto outcome = cap::materialize_package(install_root, "acme", "node-1", "pkg.bench", "0",
                                                  package, f.payload, ArchiveLimits{});
    if (!outcome.ok()) state.SkipWithError(outcome.error.c_str());
  }
  fs::remove_all(install_root);
  report(state, rss_before);
}
BENCHMARK(BM_MaterializeReuse)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
