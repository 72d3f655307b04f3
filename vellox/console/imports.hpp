// What every import analysis shares: the quotas of a local-folder walk read from the environment,
// the repository-id pattern and weight suffixes, and the reading of an adapter's declared base.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <filesystem>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "vellox/tools/huggingface_download/huggingface_download.hpp"

namespace vellox::console::imports {

// Applied to a whole text: owner and name of 1 to 96 characters joined by one "/".
inline constexpr std::string_view REPOSITORY_ID =
    "[A-Za-z0-9][A-Za-z0-9._-]{0,95}/[A-Za-z0-9][A-Za-z0-9._-]{0,95}";
inline constexpr std::array<std::string_view, 5> WEIGHT_SUFFIXES = {".safetensors", ".bin", ".pt",
                                                                    ".pth", ".ckpt"};
inline constexpr std::array<std::string_view, 4> PICKLE_SUFFIXES = {".bin", ".pt", ".pth", ".ckpt"};

// A full match of REPOSITORY_ID.
bool is_repository_id(std::string_view text);

struct LocalImportLimits {
  std::int64_t max_files = 200000;
  std::int64_t max_directories = 100000;
  std::int64_t max_logical_bytes = 2199023255552;
  std::int64_t max_single_file_bytes = 2199023255552;
  std::int64_t free_space_reserve_bytes = 2147483648;
  friend bool operator==(const LocalImportLimits&, const LocalImportLimits&) = default;
};

// The variable as a decimal integer (white space around it, a sign, single "_" between digits),
// `fallback` when it is unset or malformed, clamped to [minimum, maximum]. Never fails.
std::int64_t bounded_env_int(const char* name, std::int64_t fallback, std::int64_t minimum,
                             std::int64_t maximum);
// The five quotas, read afresh from their variables on every call.
LocalImportLimits local_import_limits();

// ---- Adapter base declaration
// ---------------------------------------------------------------------

struct AdapterConfig {
  base::Json relationship;  // "type", "declared_base", "status", "config_file"[, "peft_type"]
  std::vector<std::string> warnings;
};

// Reads an adapter_config.json payload. Malformed bytes, JSON, a repeated key at any depth or a
// top level that is not an object give the "could not be parsed safely" warning; a document
// nested beyond the reader's depth bound throws base::JsonParseError.
AdapterConfig parse_adapter_config(base::ByteView payload, const std::string& config_file);

// Whether the base an adapter declares names `candidate_name`: trimmed, trailing "/" dropped,
// compared without regard to case against the whole declaration or its last "/" segment.
bool declared_base_matches(const std::optional<std::string>& declared,
                           std::string_view candidate_name);

// ---- Local folder analysis
// ------------------------------------------------------------------------

// The import-analysis document of a selected folder: a walk within `limits` (read from the
// environment when none is given) that follows no link and opens no file except one adapter
// configuration of at most 1 MiB. Refusals are errors::VelloxError; nothing is written.
base::Json analyze_local_folder(const std::filesystem::path& source,
                                const std::string& selection_name,
                                const std::optional<LocalImportLimits>& limits = std::nullopt);

// ---- Hugging Face repository analysis
// ------------------------------------------------------------

// The hub's repository information at a revision (token false: anonymous).
using ModelInfoClient = std::function<huggingface_download::ModelInfo(
    const std::string& repo_id, const std::string& revision, std::chrono::milliseconds timeout,
    bool files_metadata, bool token)>;
// Fetches one repository file at a revision and returns its local path.
using ConfigDownloader =
    std::function<std::string(const std::string& repo_id, const std::string& filename,
                              const std::string& revision, bool token)>;

// The import-analysis document of a hub repository, from its metadata and at most one adapter
// configuration of at most 1 MiB. Unset client and downloader use the hub client. Refusals are
// errors::VelloxError.
base::Json analyze_huggingface_repository(const std::string& repository,
                                          const std::optional<std::string>& revision = std::nullopt,
                                          ModelInfoClient client = {},
                                          ConfigDownloader config_downloader = {});

namespace detail {
std::string normalize_hub_path(const base::Json& rfilename);
base::Json hub_sibling_size(const huggingface_download::HubSibling& sibling);
}  // namespace detail

}  // namespace vellox::console::imports
