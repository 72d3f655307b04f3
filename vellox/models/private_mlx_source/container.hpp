// The container of the private MLX source closure: a ZIP of stored members, the manifest
// "MLX_SOURCE_QUANT_CLOSURE_RESEARCH.json" and zstd payloads each claimed by exactly one manifest
// descriptor; and the field validators the manifest reader applies. Every failure is
// errors::FormatError with a fixed message.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "base/zip.hpp"
#include "vellox/models/private_mlx_policy/private_mlx_policy.hpp"
#include "vellox/models/private_mlx_source/predictor.hpp"

namespace vellox::private_mlx_source_reader {

inline constexpr std::string_view FORMAT = "vellox-mlx-source-quant-closure-research";
inline constexpr std::string_view MANIFEST = "MLX_SOURCE_QUANT_CLOSURE_RESEARCH.json";
inline constexpr std::int64_t CURRENT_VERSION = 2;
inline constexpr std::int64_t LEGACY_VERSION = 1;
inline constexpr std::string_view REFERENCE_MLX_COMMIT = "659a51919fd3d70798e91e9e112075680b95556e";
inline constexpr std::int64_t MAX_CHILDREN = 64;
inline constexpr std::int64_t MAX_RECORDS = 2000000;
inline constexpr std::int64_t MAX_MEMBERS = MAX_RECORDS + MAX_CHILDREN + 1;
inline constexpr std::int64_t MAX_HEADER_BYTES = std::int64_t{1} << 26;
inline constexpr std::int64_t MAX_ZSTD_WINDOW_BYTES = std::int64_t{1} << 26;
inline constexpr std::int64_t MAX_TEXT_LENGTH = 4096;
inline constexpr std::int64_t IO_CHUNK = 8388608;
inline constexpr std::int64_t PREDICTOR_CHUNK = 2097152;
// How far a payload's stored length may exceed the length it decodes to.
inline constexpr std::uint64_t PAYLOAD_SLACK_BYTES = 1048576;
// The end-of-central-directory record and the longest comment it may carry.
inline constexpr std::uint64_t END_RECORD_SEARCH_BYTES = 22 + 65535;

// Whole-text forms, in plain ASCII ranges: "payloads/[0-9]{8}\.zst", "[A-Za-z0-9._-]{1,128}" and
// "[0-9a-f]{64}".
enum class TextForm { Any, Payload, Label, Sha256 };
bool matches_form(std::string_view text, TextForm form) noexcept;

// "private MLX source <name> must be an integer" for anything but a JSON integer (booleans and
// whole floats included); "... exceeds its permitted range" outside [minimum, maximum], integers of
// any size compared exactly.
const base::Json& bounded_integer(const base::Json* value, std::string_view name,
                                  std::int64_t minimum, std::int64_t maximum);
// "... must be bounded text" unless a string of 1 to 4096 code points; "... has an invalid form"
// unless it matches `form` whole.
const base::Json& bounded_text(const base::Json* value, std::string_view name,
                               TextForm form = TextForm::Any);
// "... has an unsupported schema" unless an object with exactly these keys.
const base::Json& exact_keys(const base::Json* value, std::initializer_list<std::string_view> keys,
                             std::string_view label);

// Member name (decoded as the ZIP entry says) to its central-directory entry.
using MemberMap = std::unordered_map<std::string, const base::ZipEntry*>;

// Requires that the end-of-central-directory record is the last signature in the final 65557
// bytes of the file behind `fd` and that it and its comment end at the file's last byte. Reads by
// position: the descriptor's offset does not move.
void require_single_end_record(int fd);

struct ClosureContainer {
  MemberMap members;
  base::Bytes manifest;  // the manifest member's bytes, read whole and CRC-checked
};

// The container steps that come before the manifest is parsed: the end record, unique names, the
// member count, every member stored, unencrypted and within max_archive_bytes, then the manifest
// member present, within max_manifest_bytes and readable. `zip` must read the file behind `fd`.
ClosureContainer read_closure_container(const base::ZipReader& zip, int fd,
                                        const private_mlx_policy::PrivateMlxReadPolicy& policy);

// The payload a descriptor claims: a payload name not claimed before and present, and a
// "payload_bytes" equal to the member's size and at most `raw_length` + 1 MiB. Adds the name to
// `used` and returns it.
std::string payload_member(const MemberMap& members, const base::Json& descriptor,
                           std::uint64_t raw_length, std::unordered_set<std::string>& used,
                           const private_mlx_policy::PrivateMlxReadPolicy& policy);

// After the whole manifest is valid: every member is the manifest or a claimed payload.
void require_declared_members(const MemberMap& members,
                              const std::unordered_set<std::string>& used);

}  // namespace vellox::private_mlx_source_reader
