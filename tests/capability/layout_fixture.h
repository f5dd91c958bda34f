#pragma once
// Shared pieces of the package layout tests: a scratch folder removed at the end, small file
// helpers, a snapshot of a whole tree (to show that nothing outside a root changed), and SHA-256
// computed by the sha256sum program, independently of the runtime's own hashing.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "support/e2e_harness.h"

namespace quor::testing {

class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix = "quor-layout") : path_(make_temp_dir(prefix)) {}
  ~ScratchDir() {
    std::error_code ec;
    // Undo any permission a test took away so the folder can be removed.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_symlink()) ::chmod(it->path().c_str(), it->is_directory() ? 0700 : 0600);
    }
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Every entry below `root` (links not followed): relative path -> kind and contents.
inline std::map<std::string, std::string> snapshot_tree(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = std::filesystem::recursive_directory_iterator(root);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    const std::string rel = std::filesystem::relative(it->path(), root).string();
    if (it->is_symlink()) {
      out[rel] = "link:" + std::filesystem::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "dir";
    } else {
      out[rel] = "file:" + read_file(it->path());
    }
  }
  return out;
}

inline bool is_empty_dir(const std::filesystem::path& dir) {
  return std::filesystem::is_directory(dir) && std::filesystem::is_empty(dir);
}

// Lower-case hex SHA-256 of the file, by the sha256sum program.
inline std::string sha256sum_of_file(const std::filesystem::path& path) {
  const std::string command = "sha256sum '" + path.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  char digest[65] = {};
  const std::size_t got = std::fread(digest, 1, 64, pipe);
  ::pclose(pipe);
  return std::string(digest, got);
}

// Lower-case hex SHA-256 of `bytes`, by the sha256sum program.
inline std::string sha256sum_of(const std::filesystem::path& scratch, const std::string& bytes) {
  const std::filesystem::path file = scratch / "sha256sum-input";
  write_bytes(file, bytes);
  std::string digest = sha256sum_of_file(file);
  std::filesystem::remove(file);
  return digest;
}

}  // namespace quor::testing
