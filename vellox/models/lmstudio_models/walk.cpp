// The safe walk of one model folder: every regular file with its role, size and modes; links,
// special files, vanished entries and names that are not UTF-8 are left out and reported as the
// folder's unsafe reason.
#include <algorithm>
#include <set>
#include <system_error>
#include <utility>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/models/lmstudio_models/internal.hpp"

namespace vellox::lmstudio_models::detail {
namespace {

constexpr std::string_view TOKENIZER_NAMES[] = {"added_tokens.json",
                                                "chat_template.jinja",
                                                "merges.txt",
                                                "preprocessor_config.json",
                                                "processor_config.json",
                                                "special_tokens_map.json",
                                                "tokenizer.json",
                                                "tokenizer.model",
                                                "tokenizer_config.json",
                                                "vocab.json",
                                                "vocab.txt"};

constexpr std::string_view LINK_REASON = "model directory contains a symbolic link";
constexpr std::string_view CHANGED_REASON = "model directory changed during discovery";
constexpr std::string_view SPECIAL_REASON = "model directory contains an unsupported file type";
// Such a name can be neither recorded nor hashed as text (every record and digest is JSON).
constexpr std::string_view NAME_REASON = "model directory contains a name that is not UTF-8";

// The part of a name from its last "." on, when that "." is neither its first nor its last byte.
std::string_view name_suffix(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  return name.substr(dot);
}

std::string join(const std::string& parent, const std::string& name) {
  return parent.empty() ? name : parent + "/" + name;
}

}  // namespace

std::string file_role(std::string_view name) {
  if (name == "config.json") return "configuration";
  if (name == "model.safetensors.index.json") return "weight-index";
  if (fold_case(name_suffix(name)) == ".safetensors") return "weight";
  const std::string folded = fold_case(name);
  if (std::find(std::begin(TOKENIZER_NAMES), std::end(TOKENIZER_NAMES), folded) !=
          std::end(TOKENIZER_NAMES) ||
      folded.find("tokenizer") != std::string::npos) {
    return "tokenizer";
  }
  return "auxiliary";
}

WalkResult walk_model_files(const std::filesystem::path& root, const Cancel& cancel,
                            std::uint64_t folder_limit) {
  WalkResult result;
  std::set<std::pair<std::uint64_t, std::uint64_t>> counted;
  // (folder path, relative path) still to visit; the last one is next, so that a folder's
  // sub-folders are visited in order, each completely before the next.
  std::vector<std::pair<std::filesystem::path, std::string>> pending{{root, std::string()}};
  std::uint64_t folders = 0;
  while (!pending.empty()) {
    auto [folder, relative] = std::move(pending.back());
    pending.pop_back();
    if (++folders > folder_limit) {
      throw errors::VelloxError("MLX model contains too many folders");
    }
    const std::optional<base::FolderListing> listing =
        base::list_folder_split(folder, /*follow=*/false);
    if (!listing) continue;
    if (cancel) cancel();
    std::vector<std::string> kept;
    for (const std::string& name : listing->directories) {
      if (!base::is_valid_utf8(name)) {
        result.unsafe_reason = std::string(NAME_REASON);
        continue;
      }
      const std::optional<base::FileStatus> status = base::lstat_path(folder / name);
      if (status && status->is_symlink()) {
        result.unsafe_reason = std::string(LINK_REASON);
        continue;
      }
      kept.push_back(name);
    }
    for (const std::string& name : listing->files) {
      if (cancel) cancel();
      if (!base::is_valid_utf8(name)) {
        result.unsafe_reason = std::string(NAME_REASON);
        continue;
      }
      std::optional<base::FileStatus> status;
      try {
        status = base::lstat_path(folder / name);
      } catch (const std::system_error&) {
        status.reset();
      }
      if (!status) {
        result.unsafe_reason = std::string(CHANGED_REASON);
        continue;
      }
      if (status->is_symlink()) {
        result.unsafe_reason = std::string(LINK_REASON);
        continue;
      }
      if (!status->is_regular()) {
        result.unsafe_reason = std::string(SPECIAL_REASON);
        continue;
      }
      if (result.files.size() >= MAX_MODEL_FILES) {
        throw errors::VelloxError("MLX model contains too many files");
      }
      const bool first_name = counted.insert({status->device, status->inode}).second;
      result.files.push_back({.path = (folder / name).string(),
                              .relative_path = join(relative, name),
                              .role = file_role(name),
                              .bytes = status->size,
                              .allocated_bytes = first_name ? allocated_bytes(*status) : 0,
                              .mode = status->mode & 07777u});
    }
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
      pending.emplace_back(folder / *it, join(relative, *it));
    }
  }
  std::sort(result.files.begin(), result.files.end(), [](const ModelFile& a, const ModelFile& b) {
    return a.relative_path < b.relative_path;
  });
  return result;
}

}  // namespace vellox::lmstudio_models::detail
