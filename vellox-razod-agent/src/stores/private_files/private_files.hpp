// The private-file rules of the agent's small SQLite stores: a store directory owned by the
// effective user with no permission bit for group or others, reached through no symbolic link, and
// files in it that are regular, single-link, owner-only and of this user. Each rule answers what it
// found; the store turns that into its own error. Nothing that breaks a rule is repaired.
#pragma once

#include <filesystem>

namespace vellox_razod_agent::private_files {

enum class Check : unsigned char { Ok, Unsafe, Storage };

// An empty path or a ".." component is Unsafe; an existing entry on the path or any ancestor that
// is not a directory (a link to one included) is Unsafe; a missing directory is created with its
// missing parents, mode 0700 (a failure is Storage); the result must be a directory of this user
// without group or other bits.
Check ensure_private_directory(const std::filesystem::path& directory);
// The entry itself (a final link not followed): a regular file of this user with one link and no
// group or other bit; Storage when it cannot be examined.
Check validate_private_file(const std::filesystem::path& path);
// Created exclusively with mode 0600, without following a final link, flushed and closed, when
// nothing can be found at `path`; then validated.
Check create_private_file_if_missing(const std::filesystem::path& path);
// Mode 0600 set on the entry (through a descriptor opened without following links), then
// validated.
Check harden_private_file(const std::filesystem::path& path);

}  // namespace vellox_razod_agent::private_files
