// Archive creation from local files and folders: the inputs an archive is made of, the kind its
// manifest records, the byte spans each file is cut into, and the opaque identifiers and coarse
// buckets that are all the pack planner ever learns about a chunk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "vellox/archive/safetensors.hpp"

namespace vellox::local_executor {

// The creation profiles archive creation accepts ("store", which a manifest may record, is not
// one).
inline const std::set<std::string, std::less<>> LOCAL_PROFILES = {"balanced", "fast", "max"};
// The pending batch is flushed once it holds this many targets or this many raw bytes.
inline constexpr std::size_t MAX_BATCH_TARGETS = 64;
inline constexpr std::uint64_t MAX_BATCH_RAW_BYTES = 67108864;
// Upper bound on the threads of each recipe pool (a pool never gets more threads than targets).
inline constexpr std::size_t MAX_RECIPE_WORKERS = 8;
// Size of the family candidate cache file at which the pending family page is flushed.
inline constexpr std::uint64_t MAX_FAMILY_CANDIDATE_CACHE_BYTES = 268435456;

// One archive entry, as collected.
struct LocalSource {
  std::filesystem::path source;  // absolute, links resolved
  std::string archive_path;      // relative, slash-separated, a valid member path, unique
  std::string entry_type;        // "file" or "directory"
  std::uint32_t mode = 0;        // the entry's mode & 07777

  friend bool operator==(const LocalSource&, const LocalSource&) = default;
};

// The entries an archive of `inputs` holds, sorted by archive path (byte order). Each input is made
// absolute ("~" expanded) with its links resolved, so an input that names a link is collected
// under its target's name; every input must exist (the first missing one is reported before
// anything else is looked at). A folder input is walked without ever passing a link: a link to a
// folder inside it is refused, and so is any name that is not a regular file or a folder. A
// folder whose listing cannot be read contributes nothing. With `output`, a folder input that
// holds the output is refused. Throws VelloxError with fixed messages, the member-path check's
// UnsafePathError, and std::system_error for a failed status read or resolution. Writes nothing.
std::vector<LocalSource> collect_local_sources(
    std::span<const std::filesystem::path> inputs,
    const std::optional<std::filesystem::path>& output = std::nullopt);

// The spans of one file in file order, from offset 0 to its size without gap or overlap: for a
// file whose name ends in ".safetensors" (any case) its tensor-aligned plan and its parsed header,
// otherwise spans of `chunk_size` bytes (the last one shorter) and no header. Reads only the
// file's status and, for SafeTensors, its header; the header's errors pass unchanged.
std::pair<std::vector<safetensors::FileSpan>, std::optional<safetensors::SafetensorsIndex>>
plan_source_spans(const std::filesystem::path& source, std::uint64_t chunk_size);

// ---- What the planner may learn --------------------------------------------------------------

// The size of the per-archive secret that keys every opaque identifier; it lives in memory only.
inline constexpr std::size_t ARCHIVE_SECRET_BYTES = 32;

// `prefix` + "_" + the first 24 characters of the unpadded URL-safe base64 of
// HMAC-SHA-256(secret, label). The prefix is not part of the MAC: the same label gives the same
// token behind any prefix.
std::string opaque_identifier(base::ByteView secret, std::string_view prefix,
                              std::string_view label);

// The smallest power of two that is not below `value`. Throws IntegrityError "privacy bucket
// input must be positive" for 0 or less.
std::uint64_t privacy_bucket(std::int64_t value);

// "float16" (F16, BF16), "float32", "float64", "boolean", "integer" (any text beginning with "I"
// or "U") or "opaque" (anything else, no dtype included).
std::string dtype_privacy_bucket(std::optional<std::string_view> dtype);
// "none" without a shape, else "scalar", "1", "2", "3-4", "5-8" or "9+" by the number of
// dimensions.
std::string rank_privacy_bucket(const std::optional<std::vector<std::uint64_t>>& shape);
// 0 without a shape, else the privacy bucket of the product of the dimensions, each counted as at
// least 1. A product beyond 2^63 counts as 2^63, the largest power of two the planner's documents
// carry.
std::uint64_t element_count_privacy_bucket(const std::optional<std::vector<std::uint64_t>>& shape);

}  // namespace vellox::local_executor
