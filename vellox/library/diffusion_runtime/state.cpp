// The ComfyUI integration's fixed tables and the private JSON state files that all its stores rest
// on: written whole through a temporary file, read within a bound.
#include <cerrno>
#include <exception>
#include <optional>
#include <string>
#include <system_error>

#include "base/fs.hpp"
#include "base/json_file.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/library/diffusion_runtime/diffusion_runtime.hpp"

namespace vellox::diffusion_runtime {

namespace fs = std::filesystem;
using errors::VelloxError;

// Defines the constant tables of weight suffixes, categories and folder names, and the functions
// that write and read JSON state. A write prepares the folder, serializes the payload, fills a
// temporary file, checks the target and only then commits and syncs the folder. A read refuses
// links and oversized files, requires an object at the top and turns JSON file errors into
// VelloxError with the path in the message.
const std::set<std::string_view> SAFE_WEIGHT_SUFFIXES = {".safetensors"};
const std::set<std::string_view> UNSAFE_WEIGHT_SUFFIXES = {".bin", ".ckpt", ".pickle",
                                                           ".pkl", ".pt",   ".pth"};
// These are category names from CATEGORY_DIRECTORIES, not folder names; "checkpoints" and
// "diffusers" are the two left out.
const std::set<std::string_view> DEPENDENT_CATEGORIES = {
    "adapters", "controlnet", "diffusion_models", "embeddings", "loras", "text_encoders", "vae"};
const std::set<std::string_view> DIFFUSERS_PIPELINES = {"FluxPipeline", "StableDiffusionPipeline",
                                                        "StableDiffusionXLPipeline"};

// One category may own several folder names, and a category name need not be one of them:
// "adapters" has five folders, none called "adapters".
const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> CATEGORY_DIRECTORIES =
    {
        {"checkpoints", {"checkpoints"}},
        {"diffusion_models", {"diffusion_models", "unet"}},
        {"vae", {"vae"}},
        {"text_encoders", {"text_encoders", "clip"}},
        {"loras", {"loras"}},
        {"controlnet", {"controlnet", "t2i_adapter"}},
        {"embeddings", {"embeddings"}},
        {"adapters", {"hypernetworks", "style_models", "gligen", "photomaker", "model_patches"}},
        {"diffusers", {"diffusers"}},
};

// The table above turned round, one pair per folder name, so "unet" gives "diffusion_models". It
// must stay below CATEGORY_DIRECTORIES, because constants in one source file are initialized in
// the order of their definitions.
const std::vector<std::pair<std::string_view, std::string_view>> CATEGORY_ALIASES = [] {
  std::vector<std::pair<std::string_view, std::string_view>> aliases;
  for (const auto& [category, folders] : CATEGORY_DIRECTORIES) {
    for (std::string_view folder : folders) aliases.emplace_back(folder, category);
  }
  return aliases;
}();

// Swallows every error, since the new file is already in place and a failure here would make a
// finished write look failed.
void fsync_directory(const fs::path& path) noexcept {
  try {
    base::sync_directory(path);
  } catch (...) {
    // The rename has happened; a folder that cannot be synced only weakens its durability.
  }
}

// Replaces the whole file or leaves the old one; the payload is not merged with what was there.
void write_state_json(const fs::path& path, const base::Json& payload) {
  // A bare name such as "registry.json" has an empty parent, which stands for the current folder.
  const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  std::optional<base::FileStatus> status = base::lstat_path(folder);
  if (!status.has_value()) {
    // Only the innermost folder is created with the private mode; for "state/nested/registry.json"
    // that is "nested".
    base::make_directories(folder.parent_path().empty() ? fs::path(".") : folder.parent_path());
    base::make_directory_if_missing(folder, base::PRIVATE_DIRECTORY_MODE);
    status = base::lstat_path(folder);
  } else if (!status->is_directory() && !status->is_symlink()) {
    // Something other than a folder or link is reported as a system error; a link goes on to the
    // check below.
    base::throw_system_error(EEXIST, "state folder is not a directory", folder);
  }
  // The status describes the link itself, so a linked folder is refused even when it leads to a
  // real one.
  if (!status.has_value() || status->is_symlink() || !status->is_directory()) {
    throw VelloxError("diffusion runtime state directory is unsafe");
  }
  // Serialized before the temporary exists, so a failure here leaves nothing to remove.
  const std::string text = format::canonical_json(payload);
  // The temporary is removed by the publication whenever it is not committed.
  base::FilePublication publication(path, {.mode = base::PRIVATE_FILE_MODE,
                                           .publish = base::Publish::Replace,
                                           .suffix = ".tmp",
                                           .sync_folder = false});
  publication.write(
      base::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  // Checked just before the commit; throwing here leaves the publication uncommitted and the old
  // target untouched.
  const std::optional<base::FileStatus> target = base::lstat_path(path);
  if (target.has_value() && target->is_symlink()) {
    throw VelloxError("diffusion runtime state file is unsafe");
  }
  publication.commit();
  // Follows the commit because it is the renamed entry that must reach the disk; the publication's
  // own folder sync is off so that a failure can be tolerated here.
  fsync_directory(folder);
}

base::Json read_json(const fs::path& path, std::uint64_t maximum) {
  using Problem = base::JsonFileError::Problem;
  const std::string shown = path.string();
  base::Json value;
  try {
    // With a repeated key the last value counts: {"a":1,"a":2} reads as 2.
    value = base::read_json_file(
        path, {.links = base::Links::Refuse,
               .max_bytes = maximum,
               .options = {.duplicate_keys = base::JsonReadOptions::DuplicateKeys::LastWins}});
  } catch (const base::JsonFileError& error) {
    switch (error.problem()) {
      case Problem::Missing:
      case Problem::NotRegular:
      case Problem::TooLarge:
        throw VelloxError("JSON state is missing or unsafe: " + shown);
      case Problem::Empty:  // not refused by these bounds: read as malformed
      case Problem::Unreadable:
      case Problem::Malformed:
        // The original error stays nested inside, so the cause of the failure is not lost.
        std::throw_with_nested(VelloxError("JSON state is unreadable: " + shown));
    }
    // Reached only by a problem that no case names; the original error then passes on unchanged.
    throw;
  }
  // Valid JSON such as [1] still fails here, so callers can rely on getting an object.
  if (!value.is_object()) throw VelloxError("JSON state is malformed: " + shown);
  return value;
}

}  // namespace vellox::diffusion_runtime
