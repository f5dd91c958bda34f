#pragma once
// The package the install benches publish: a manifest, an entry point and `files - 2` files of
// 1 KiB of hex digests (about as compressible as source text), 100 to a folder.

#include <string>
#include <vector>

#include "capability/archive_builder.h"
#include "runtime/security/crypto.h"

namespace quor::bench {

inline std::string many_file_package_archive(int files) {
  std::vector<quor::testing::TarEntry> entries;
  entries.push_back(quor::testing::file_entry("pkg/MANIFEST.json", R"({"entrypoint":"bin/run"})"));
  entries.push_back(quor::testing::file_entry("pkg/bin/run", "#!/bin/sh\necho ok\n"));
  for (int i = 0; i < files - 2; ++i) {
    std::string body;
    for (int k = 0; k < 16; ++k) {
      body += quor::runtime::security::sha256_hex(std::to_string(i * 16 + k));
    }
    entries.push_back(quor::testing::file_entry(
        "pkg/lib/d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".txt", body));
  }
  return quor::testing::build_tar(entries);
}

}  // namespace quor::bench
