// The public demo family: a tiny BERT checkpoint and three published adapters of it, fetched
// anonymously from the Hugging Face hub at pinned revisions, with their provenance, and the
// constants by which the service names, identifies and sizes that family.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vellox::console::public_demo {

inline constexpr std::int64_t PUBLIC_DEMO_VERSION = 1;
inline constexpr std::string_view PUBLIC_DEMO_BASE_NAME = "bert-tiny-public-family";
inline constexpr std::string_view PUBLIC_DEMO_REFERENCE = "samples/public-bert-tiny-v1";
inline constexpr std::uint64_t PUBLIC_DEMO_ESTIMATED_LOGICAL_BYTES = 79691776;
inline constexpr std::string_view BASE_REPOSITORY = "prajjwal1/bert-tiny";
inline constexpr std::string_view BASE_REVISION = "6f75de8b60a9f8a2fdf7b69cbd86d9e64bcb3837";
inline constexpr std::string_view BASE_LICENSE = "MIT";
inline constexpr std::string_view BASE_FILES[] = {"config.json", "pytorch_model.bin", "vocab.txt"};
inline constexpr std::string_view ADAPTER_FILES[] = {"adapter_config.json",
                                                     "adapter_model.safetensors"};

struct PublicAdapter {
  std::string_view slug;
  std::string_view label;
  std::string_view repository;
  std::string_view revision;
  std::string_view license;
};
inline constexpr PublicAdapter ADAPTERS[] = {
    {"payments", "Payments", "vellox-ai/bert-tiny-payments-adapter",
     "09494652290afdc45089a680ca7a552478d30b50", "Apache-2.0"},
    {"sentiment", "Sentiment", "vellox-ai/bert-tiny-sentiment-adapter",
     "0bc0d150d40cb9870678f97281e283b07b91ba65", "MIT"},
    {"medical", "Medical", "vellox-ai/bert-tiny-medical-adapter",
     "ce97ab72012dfb3fe05b78bfa61cd0b810db6b53", "MIT"},
};

// "sample:" and the SHA-256 of the canonical subject document {"base", "format", "version"}.
extern const std::string PUBLIC_DEMO_SUBJECT_ID;

struct PublicDemoSource {
  std::string name;
  std::string kind;            // "checkpoint" or "adapter"
  std::filesystem::path path;  // absolute folder of the source's files
  std::string reference;
  std::string repository;  // where the adapter's (or the checkpoint's) own files came from
  std::string revision;
  std::string license;
  friend bool operator==(const PublicDemoSource&, const PublicDemoSource&) = default;
};

// Fetches the family under `destination` ("~" expanded, made absolute, links resolved), removing
// whatever was there first: D/base with the checkpoint's files, and per adapter D/<slug> with the
// checkpoint's files and the adapter's two. Returns the checkpoint and the adapters in that order.
// Download and file-system failures stop the build at that file and pass through unchanged; what
// was copied before stays.
std::vector<PublicDemoSource> build_public_demo_sources(const std::filesystem::path& destination);

// Fetches each named file of `repository` at `revision` into `folder` (created as needed), each
// copy with permission bits 0644.
void copy_public_files(std::string_view repository, std::string_view revision,
                       const std::vector<std::string_view>& files,
                       const std::filesystem::path& folder);

// One anonymous hub download (no stored access token is ever sent); returns the local copy's path
// with every link resolved.
std::filesystem::path download_public_file(std::string_view repository, std::string_view revision,
                                           std::string_view file);

}  // namespace vellox::console::public_demo
