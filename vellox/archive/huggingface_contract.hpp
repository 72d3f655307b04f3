// The "huggingface" provenance extension of an archive manifest: where the files came from, the
// archive's single top-level folder, and one digest over the list of files under it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace vellox::huggingface_contract {

inline constexpr std::string_view HUGGINGFACE_FORMAT = "vellox-huggingface";
inline constexpr std::int64_t HUGGINGFACE_VERSION = 1;
// A commit-pinned hub revision, matched against the whole text.
inline constexpr std::string_view COMMIT = "[0-9a-f]{40}";
// The archive's top-level folder name, matched against the whole text.
inline constexpr std::string_view ARCHIVE_ROOT = "[A-Za-z0-9][A-Za-z0-9._-]{0,127}";

bool is_commit(std::string_view text) noexcept;
bool is_archive_root(std::string_view text) noexcept;

// The tree digest of the file entries under `root`, in manifest order: SHA-256 of the canonical
// JSON of {"files": [{"bytes", "path" (relative to the root), "sha256"}, ...]}. Writers use it to
// fill "tree_sha256"; entries must already have passed the manifest entry rules.
std::string tree_sha256(const base::Json& entries, std::string_view root);

// Checks an extension value against the manifest's entries and kind; throws FormatError at the
// first rule that fails.
void validate_huggingface_extension(const base::Json& value, const base::Json& entries,
                                    std::string_view manifest_kind);

}  // namespace vellox::huggingface_contract
