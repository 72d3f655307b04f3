// Reading the retirement journals of a receipts folder: the bounded journal reader and the hints
// of committed MLX retirements that library discovery needs. Retiring, recovering and restoring
// originals are not part of this build.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace vellox::retirement {

// A journal is a small document of the service's own; a larger file is not one.
inline constexpr std::uint64_t MAX_JOURNAL_BYTES = 1u << 20;

inline constexpr std::string_view MLX_JOURNAL_FORMAT = "vellox-mlx-directory-retirement";
inline constexpr std::int64_t MLX_JOURNAL_VERSION = 1;

// The JSON value of a journal file, opened without following a link and without blocking, read
// to at most MAX_JOURNAL_BYTES and decoded as strict UTF-8. nullopt for an entry that is a link
// or not a regular file, one that vanished, and one that is too large, unreadable or not JSON.
std::optional<base::Json> read_journal_bounded(const std::filesystem::path& path);

// The journal files directly in `receipts` whose names start with `prefix` and end in ".json",
// ascending by name; none when the folder is missing or cannot be listed.
std::vector<std::filesystem::path> journal_files(const std::filesystem::path& receipts,
                                                 std::string_view prefix);

// For each member label, the latest (in name order) committed MLX retirement of `archive` whose
// source lies strictly below one of `approved_roots`: {"source", "tree_sha256", "logical_bytes",
// "receipt"}. An absent receipts folder gives an empty mapping. Throws errors::VelloxError "MLX
// retirement journal is unreadable" or "... is malformed" for a journal that cannot be read or is
// not a valid MLX journal, and the approved roots' refusals ("MLX retirement requires an approved
// models root", "approved LM Studio root cannot be a symbolic link", "approved LM Studio root is
// unavailable").
base::Json completed_mlx_retirement_hints(const std::filesystem::path& receipts_directory,
                                          const std::filesystem::path& archive,
                                          const std::vector<std::filesystem::path>& approved_roots);

}  // namespace vellox::retirement
