#pragma once
// The two rules that look at an unpacked package: where its root lies inside the source
// directory, and its manifest, whose entry point must name an existing file. Blocking.

#include <filesystem>
#include <optional>
#include <string>

namespace quor::runtime::capability {

inline constexpr const char* kPackageManifestName = "MANIFEST.json";

// `resolve_package_root`: `dir` itself, or its only subdirectory when it holds exactly one
// directory and nothing else (ignored entries not counted). Only one level is unwrapped. Never
// fails: an unlistable directory is its own root.
std::filesystem::path resolve_package_root(const std::filesystem::path& dir);

// `read_package_manifest`: checks "MANIFEST.json" in `package_root`: a JSON object whose
// "entrypoint" string, trimmed, is a relative path without traversal naming an existing file.
// Returns the failure text.
std::optional<std::string> read_package_manifest(const std::filesystem::path& package_root);

}  // namespace quor::runtime::capability
