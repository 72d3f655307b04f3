// Offload receipts and intents of catalog objects: the files smart offload leaves beside an
// object whose payload it removed, and their readers. An object without a payload is intact only
// while its receipt reads back valid here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace vellox::smart_offload_catalog {

inline constexpr std::string_view OFFLOAD_RECEIPT_FORMAT = "vellox-catalog-object-offload";
inline constexpr std::int64_t OFFLOAD_RECEIPT_VERSION = 1;
inline constexpr std::int64_t PROTECTED_STORAGE_RECEIPT_VERSION = 2;
inline constexpr std::int64_t K2K_RECEIPT_VERSION = 3;
inline constexpr std::string_view OFFLOAD_SOURCE = "huggingface-public-immutable";
inline constexpr std::string_view PROTECTED_STORAGE_SOURCE = "protected-storage-custody-v1";
inline constexpr std::string_view K2K_SOURCE = "k2k-verified-coverage-v1";
inline constexpr std::string_view PROTECTED_STORAGE_INTENT_FORMAT =
    "vellox-protected-storage-offload-intent";
inline constexpr std::int64_t PROTECTED_STORAGE_INTENT_VERSION = 1;
inline constexpr std::uint64_t MAX_RECEIPT_BYTES = 65536;

std::filesystem::path catalog_offload_receipt_path(const std::filesystem::path& root,
                                                   std::string_view digest);
// The receipt, exactly as read, once it is valid for the object and its metadata.
base::Json read_catalog_offload_receipt(const std::filesystem::path& root, std::string_view digest,
                                        const base::Json& metadata);

namespace detail {

std::filesystem::path protected_storage_intent_path(const std::filesystem::path& root,
                                                    std::string_view digest);
std::filesystem::path k2k_intent_path(const std::filesystem::path& root, std::string_view digest);
std::filesystem::path retiring_payload_path(const std::filesystem::path& root,
                                            std::string_view digest, std::string_view operation_id);
// The text when `value` is a UUID in canonical lower-case 8-4-4-4-12 form.
std::optional<std::string> canonical_operation_id(const base::Json* value);

struct IntentExpectation {
  std::string artifact_ref_hash;
  std::string object_sha256;
  std::string source_artifact_id;
  std::int64_t stored_size = 0;
};
base::Json read_protected_storage_intent(const std::filesystem::path& root, std::string_view digest,
                                         const IntentExpectation& expected);
// The record's Hugging Face provenance when it can be restored from a pinned Hub revision.
std::optional<base::Json> huggingface_recovery_provenance(const base::Json& record);

// ISO 8601 date and time as read back by the receipt check; nullopt when it does not parse, else
// whether it carries a UTC offset.
std::optional<bool> parse_iso_datetime(std::string_view text);

}  // namespace detail

}  // namespace vellox::smart_offload_catalog
