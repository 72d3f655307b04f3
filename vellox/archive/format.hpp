// The archive container format: its names and limits, canonical JSON, digests, member paths,
// manifest validation and the manifest and chunk readers.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "base/zip.hpp"

namespace vellox::format {

inline constexpr std::string_view FORMAT_NAME = "vellox";
inline constexpr std::int64_t FORMAT_VERSION = 1;
inline constexpr std::string_view ARCHIVE_EXTENSION = ".vellox";
inline constexpr std::array<std::string_view, 1> LEGACY_ARCHIVE_EXTENSIONS = {".vxl"};
inline constexpr std::string_view ARCHIVE_MIME_TYPE = "application/vnd.vellox";
inline constexpr std::string_view ARCHIVE_UTI = "ai.vellox.archive";
inline constexpr std::string_view MANIFEST_NAME = "VELLOX.json";
inline constexpr std::string_view CHUNK_PREFIX = "chunks/";
inline constexpr std::uint64_t MIN_CHUNK_SIZE = 64 * 1024;
inline constexpr std::uint64_t MAX_CHUNK_SIZE = 64 * 1024 * 1024;
inline constexpr std::uint64_t MAX_MANIFEST_SIZE = 64 * 1024 * 1024;
inline constexpr std::uint64_t MAX_ENTRIES = 1000000;
inline constexpr std::uint64_t MAX_TOTAL_RAW_SIZE = std::uint64_t{1} << 44;
inline constexpr std::uint64_t MAX_DELTA_DEPTH = 4;
inline constexpr std::uint64_t MAX_CATALOG_DEPTH = 32;
// How read_manifest reads the manifest's JSON: the last of repeated keys wins, the non-finite
// literals are taken, MAX_MANIFEST_SIZE bytes and 512 levels at most.
inline constexpr base::JsonReadOptions MANIFEST_JSON_READING = [] {
  base::JsonReadOptions options = base::JsonReadOptions::lenient();
  options.max_bytes = MAX_MANIFEST_SIZE;
  return options;
}();
// A digest identity: exactly 64 characters of 0-9 and a-f, matched against the whole text.
inline constexpr std::string_view DIGEST = "[0-9a-f]{64}";

struct ZipTime {
  int year, month, day, hour, minute, second;
};
inline constexpr ZipTime FIXED_ZIP_TIME = {1980, 1, 1, 0, 0, 0};

// Full match of DIGEST.
bool is_digest(std::string_view text) noexcept;
inline bool is_digest(const std::string& text) noexcept {
  return is_digest(std::string_view(text));
}
inline bool is_digest(const char* text) noexcept { return is_digest(std::string_view(text)); }
// True when `value` is a string holding a digest.
bool is_digest(const base::Json& value) noexcept;

// SHA-256 of `data` as 64 lower-case hexadecimal digits.
std::string sha256_bytes(base::ByteView data);
std::string sha256_bytes(std::string_view data);

// The canonical byte form of a JSON value: keys sorted by code point, no insignificant white
// space, non-ASCII written as itself, shortest round-trip floats, one line feed at the end.
std::string canonical_json(const base::Json& payload);

// Header of a new stored ZIP member dated FIXED_ZIP_TIME, Unix creator, `mode` in the upper 16
// bits of the external attributes.
base::ZipMemberHeader zip_info(std::string name, std::uint32_t mode = 0600);

// Checks that `value` is a safe, canonical, relative POSIX path and returns it. Throws
// UnsafePathError ("unsafe archive path: " or "non-canonical archive path: " and the quoted form).
std::filesystem::path validate_member_path(std::string_view value);

namespace detail {
// The manifest integer check: `value` (nullptr when the member is absent) must be a JSON integer
// not below `minimum`. Returns it; throws FormatError "manifest field '<name>' must be an integer
// >= N".
const base::Json& integer(const base::Json* value, std::string_view name, std::int64_t minimum = 0);
}  // namespace detail

// The complete manifest check; stops at the first fault with FormatError (UnsafePathError for an
// entry path). Leaves `manifest` unchanged.
void validate_manifest(const base::Json& manifest);

// Enforces the container rules, reads, parses and validates the manifest of an open archive.
// Throws FormatError (the cause nested where translated), the errors of validate_manifest, and
// I/O errors unchanged.
base::Json read_manifest(const base::ZipReader& archive);

// The stored (still encoded) bytes of one declared chunk; `metadata` is its chunk record, of which
// only "stored_size" is used. Throws IntegrityError "stored chunk <digest> ...".
base::Bytes read_encoded_chunk(const base::ZipReader& archive, std::string_view digest,
                               const base::Json& metadata);
// read_encoded_chunk, into `buffer` (grown when too small, never shrunk) for a caller that reads
// many chunks one after the other: the view is into `buffer`, valid until its next use.
base::ByteView read_encoded_chunk(const base::ZipReader& archive, std::string_view digest,
                                  const base::Json& metadata, base::Bytes& buffer);

}  // namespace vellox::format
