#pragma once
// Folders the runtime keeps private state in (audit log, payloads, installs).

#include <filesystem>
#include <optional>
#include <string>

namespace quor::runtime {

// Creates `dir` and its missing parents with mode 0700. With `must_be_ours` (the default folders
// under the shared temporary directory), every component below `trusted_base` must be a real
// directory owned by this user: a symlink or a folder of another user is refused, since another
// local user could otherwise read or redirect what the runtime writes. Returns the error text.
std::optional<std::string> ensure_private_dir(const std::filesystem::path& dir,
                                              const std::filesystem::path& trusted_base,
                                              bool must_be_ours);

}  // namespace quor::runtime
