// The private tree under the shared state root that the AI product's publisher program and
// inference authority are copied into before the agent trusts them, its directory and file checks,
// and the staging of the publisher program. Several agents of one user may stage into the same root
// at once: every create is create-new without following a final link, every copy is flushed before
// its rename, and the target is verified after it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/fs.hpp"
#include "vellox-razod-agent/src/resources/content_binding/content_binding.hpp"

namespace vellox_razod_agent::content_binding {

inline constexpr std::uint64_t MAX_PUBLISHER_BYTES = 536870912;
inline constexpr std::size_t STAGING_CHUNK_BYTES = 65536;

using Check = std::optional<ContentBindingError>;  // none is success
template <class T>
using Result = std::variant<T, ContentBindingError>;

// R/"state-v1"/"content-adapters"/"ai"/<publisher digest>/"publisher".
std::filesystem::path adapter_path(const std::filesystem::path& state_root,
                                   std::string_view publisher_sha256);
// Every existing ancestor up to the first that exists must be a directory of the user with bits
// exactly 0700 (UnsafeAdapter otherwise); every missing one is made so (Storage on failure).
Check create_private_tree(const std::filesystem::path& directory);
// A regular file of 1 to 512 MiB, opened without following a final link; UnsafeAdapter otherwise.
Result<base::ReadableFile> bounded_publisher_file(const std::filesystem::path& path);
// The file's SHA-256 in 64 lower-case hexadecimal digits, read in 64 KiB chunks; UnsafeAdapter when
// it changes size while read.
Result<std::string> sha256_file(const std::filesystem::path& path);
Check validate_source_adapter(const std::filesystem::path& path, std::string_view sha256);
// A regular file of the user with bits exactly 0700 whose digest is `sha256`.
Check validate_staged_adapter(const std::filesystem::path& path, std::string_view sha256);
// Copies the publisher program at `source` into the tree and proves the copy; an existing target is
// only verified. Copies another start left behind (".publisher.<pid>.tmp" of a process that no
// longer runs) are removed first.
Result<std::filesystem::path> stage_verified_ai_adapter(const std::filesystem::path& state_root,
                                                        const std::filesystem::path& source,
                                                        const VerifiedContentBinding& binding);

}  // namespace vellox_razod_agent::content_binding
