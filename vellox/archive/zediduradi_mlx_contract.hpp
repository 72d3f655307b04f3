// Directory envelopes: one MLX or SafeTensors model folder kept in an archive of kind "generic",
// each file either verbatim under "model/" or as an intramodel payload under the payload root, and
// described by a manifest extension that binds every source file to its member and seals the whole
// tree. This header holds the format's names, its two contracts and the extension validators that
// the manifest check calls; reading, verifying and restoring envelopes is the intramodel area's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.hpp"

namespace vellox::zediduradi_mlx_bundle {

// Manifest key, "format" and "method" of the MLX contract.
inline constexpr std::string_view EXTENSION = "zediduradi_mlx_archive";
inline constexpr std::string_view FORMAT = "vellox-intramodel-mlx-envelope";
inline constexpr std::string_view METHOD = "zediduradi-mlx-v1";
// The same for the SafeTensors contract.
inline constexpr std::string_view SAFETENSORS_EXTENSION = "zediduradi_safetensors_archive";
inline constexpr std::string_view SAFETENSORS_FORMAT = "vellox-intramodel-safetensors-envelope";
inline constexpr std::string_view SAFETENSORS_METHOD = "zediduradi-safetensors-v1";
inline constexpr std::int64_t VERSION = 1;
// Archive folder holding every stored member of the model folder.
inline constexpr std::string_view ARCHIVE_ROOT = "model";
// Folder under ARCHIVE_ROOT reserved for payload files; no source path may begin with it.
inline constexpr std::string_view PAYLOAD_ROOT = ".vellox-intramodel";
// Every payload member begins with this, which source paths can never produce.
inline constexpr std::string_view PAYLOAD_ENTRY_PREFIX = "model/.vellox-intramodel/";
static_assert(PAYLOAD_ENTRY_PREFIX.size() == ARCHIVE_ROOT.size() + PAYLOAD_ROOT.size() + 2 &&
              PAYLOAD_ENTRY_PREFIX.starts_with(ARCHIVE_ROOT) &&
              PAYLOAD_ENTRY_PREFIX[ARCHIVE_ROOT.size()] == '/' &&
              PAYLOAD_ENTRY_PREFIX.substr(ARCHIVE_ROOT.size() + 1, PAYLOAD_ROOT.size()) ==
                  PAYLOAD_ROOT &&
              PAYLOAD_ENTRY_PREFIX.ends_with('/'));
// Allowed labels, matched against the whole text.
inline constexpr std::string_view SAFE_LABEL = "[A-Za-z0-9][A-Za-z0-9._-]{0,127}";
// Form of every digest field, matched against the whole text.
inline constexpr std::string_view DIGEST = "[0-9a-f]{64}";

namespace detail {

// What tells the two kinds of directory envelope apart; every operation takes one of the two.
struct EnvelopeContract {
  std::string_view extension;     // manifest key of the extension object
  std::string_view format;        // required "format"
  std::string_view method;        // required "method"
  std::string_view model_format;  // "mlx" or "safetensors": which folder inspection packs
  std::string_view title;         // display name
};

inline constexpr EnvelopeContract MLX_CONTRACT = {EXTENSION, FORMAT, METHOD, "mlx", "MLX"};
inline constexpr EnvelopeContract SAFETENSORS_CONTRACT = {
    SAFETENSORS_EXTENSION, SAFETENSORS_FORMAT, SAFETENSORS_METHOD, "safetensors", "SafeTensors"};

// SHA-256 of a file's bytes, read in blocks of 8 MiB, as 64 lower-case hexadecimal digits. Throws
// std::system_error when the file cannot be opened or read.
std::string sha256(const std::filesystem::path& path);

}  // namespace detail

// A stored source path as a relative path. Throws the UnsafePathError of the member-path check for
// an unsafe or non-canonical path, and FormatError "MLX source path collides with reserved
// intramodel storage" when its first component is PAYLOAD_ROOT.
std::filesystem::path relative_member_path(std::string_view value);

// SHA-256 (64 lower-case hexadecimal digits) of the canonical JSON of `extension` without its
// top-level "contract_sha256" member. Throws std::invalid_argument when `extension` is not an
// object.
std::string directory_contract_sha256(const base::Json& extension);

// Checks an extension value (any JSON value; an absent member is passed as null) under `contract`
// against the manifest's already validated "entries" array. Returns normally when valid; otherwise
// throws FormatError with a fixed message (the same texts under both contracts) for the first
// failing check, or the UnsafePathError of the member-path check for a source path or payload
// member that breaks the member-path rules.
void validate_zediduradi_directory_extension(const base::Json& extension, const base::Json& entries,
                                             const detail::EnvelopeContract& contract);
void validate_zediduradi_mlx_extension(const base::Json& extension, const base::Json& entries);
void validate_zediduradi_safetensors_extension(const base::Json& extension,
                                               const base::Json& entries);

}  // namespace vellox::zediduradi_mlx_bundle
