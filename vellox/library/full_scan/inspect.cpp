// Candidate records: one per loose weight file and one per bundle folder, from status records and
// the headers of SafeTensors and GGUF files. Pickle-capable files are never opened.
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <system_error>
#include <utility>

#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/gguf.hpp"
#include "vellox/archive/safetensors.hpp"
#include "vellox/library/full_scan/internal.hpp"

namespace vellox::full_scan::detail {
namespace {

using base::Json;
using base::JsonArray;
using base::JsonObject;

// Counted in UTF-8 characters, not bytes, so a label can take up to 800 bytes.
constexpr std::size_t MAX_LABEL_CHARACTERS = 200;
// Both limits hold per bundle. Going past either one drops the bundle altogether, so no record
// with partial sums is ever returned.
constexpr std::uint64_t MAX_BUNDLE_DIRECTORIES = 100000;
constexpr std::uint64_t MAX_BUNDLE_FILES = 100000;

// Searched as substrings of folded text, so new entries must be lower case. "model" also matches a
// folder named "models".
constexpr std::string_view MODEL_WORDS[] = {"adapter", "checkpoint",  "comfyui",     "diffusion",
                                            "flux",    "huggingface", "invokeai",    "lora",
                                            "model",   "ollama",      "transformer", "weights"};

// Expects a suffix that is already folded and still has its dot, as the table stores them.
bool is_unsafe_suffix(std::string_view folded_suffix) {
  return std::find(UNSAFE_WEIGHT_SUFFIXES.begin(), UNSAFE_WEIGHT_SUFFIXES.end(), folded_suffix) !=
         UNSAFE_WEIGHT_SUFFIXES.end();
}

// Opens the file without following a link and without blocking (a FIFO swapped in for a found
// file cannot hang the scan) and requires a regular file. The header is then read through that
// descriptor, so that a link or FIFO put in the file's place after the check is never read.
base::ReadableFile open_weight_file(const fs::path& path) {
  return base::open_regular_file(path, base::Links::Refuse);
}

// Throws errors::FormatError for a refused header and std::system_error when the file cannot be
// opened. The bundle walk counts both as malformed weights.
std::size_t safetensors_tensor_count(const fs::path& path) {
  return safetensors::parse_opened_safetensors(open_weight_file(path), path).tensors.size();
}

// Steps from lead byte to lead byte so that the cut never splits a well-formed character. For
// "aéb" and a count of 2 the position goes 0, 1, 3, and three bytes are returned. A stray
// continuation byte counts as one character, and a sequence cut short at the end is clamped to the
// text's length.
std::string first_characters(const std::string& text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t taken = 0; at < text.size() && taken < count; ++taken) {
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    std::size_t width = lead < 0x80    ? 1
                        : lead >= 0xF0 ? 4
                        : lead >= 0xE0 ? 3
                        : lead >= 0xC0 ? 2
                                       : 1;
    at = std::min(text.size(), at + width);
  }
  return text.substr(0, at);
}

// `own_status` belongs to `path` itself, which for a bundle is the folder, and feeds only the id;
// the sizes come in separately as sums. `safe` decides three fields at once: both flags follow it,
// and the reason is null when it is true. The default reason suits loose files, where only
// pickle-capable formats end up unsafe.
Json record(const fs::path& path, const base::FileStatus& own_status, const std::string& kind,
            const std::string& format, std::uint64_t logical, std::uint64_t physical,
            std::int64_t files, const Json& tensors, bool safe, JsonArray allocation_ids,
            std::string_view unsafe_reason = "pickle_capable_format") {
  return Json(JsonObject{
      {"id", candidate_id(path, own_status)},
      {"label", candidate_label(path)},
      {"path", path.string()},
      {"location", path.parent_path().string()},
      {"kind", kind},
      {"format", format},
      {"logical_bytes", static_cast<unsigned long long>(logical)},
      {"physical_bytes", static_cast<unsigned long long>(physical)},
      {"files", files},
      {"tensors", tensors},
      {"safe_to_inspect", safe},
      {"organizable", safe},
      {"on_demand", false},
      {"reason", safe ? Json() : Json(std::string(unsafe_reason))},
      {"allocation_ids", std::move(allocation_ids)},
  });
}

}  // namespace

// Blocks are units of 512 bytes: 8 blocks give 4096, even for a sparse file of far greater length.
// With no blocks reported, or so many that the product would overflow 64 bits, the file's length
// is used instead.
std::uint64_t allocated_bytes(const base::FileStatus& status) {
  const std::uint64_t blocks = status.allocated_blocks;
  if (blocks == 0 || blocks > UINT64_MAX / 512) return status.size;
  return blocks * 512;
}

// Hard links to one file share this id. The device is part of it because inode numbers are unique
// only within one file system.
std::string allocation_id(const base::FileStatus& status) {
  return "inode:" + std::to_string(status.device) + ":" + std::to_string(status.inode);
}

// Gives an absolute path free of links, or nothing when the path cannot be used; failures never
// reach the caller as exceptions. The link check has to come first, since resolving would follow
// the link and hide it. Links in parent folders are accepted and resolved.
std::optional<fs::path> resolve_scan_path(const fs::path& path) {
  try {
    if (const auto given = base::lstat_path(path); given && given->is_symlink())
      return std::nullopt;
  } catch (const std::system_error&) {
    // Examined again below, after the home folder is expanded.
  }
  try {
    const std::optional<fs::path> expanded = base::expand_user(path);
    if (!expanded) return std::nullopt;
    std::error_code error;
    fs::path resolved = base::real_path_strict(*expanded, error);
    if (error) return std::nullopt;
    const std::optional<base::FileStatus> status = base::lstat_path(resolved);
    // Devices, sockets and FIFOs are turned away here, leaving only what can be inspected or
    // walked.
    if (!status || !(status->is_regular() || status->is_directory())) return std::nullopt;
    return resolved;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The first match wins, so the order ranks the kinds: a file lora_x.safetensors in a folder "vae"
// is a "lora-adapter". Folder names must match as whole components, while the file's stem is
// searched for substrings. The diffusers test comes late, so a pipeline folder whose name contains
// "vae" is reported as "vae".
std::string candidate_kind(const fs::path& path, std::string_view bundle) {
  std::set<std::string> words;
  for (const fs::path& component : path) words.insert(fold(component.string()));
  const std::string stem = fold(name_stem(path.filename().string()));
  const auto has = [&](std::string_view word) { return words.contains(std::string(word)); };
  const auto in_stem = [&](std::string_view word) { return stem.find(word) != std::string::npos; };
  if (bundle == "adapter" || has("loras") || has("lora") || in_stem("lora")) return "lora-adapter";
  if (has("controlnet") || in_stem("controlnet")) return "controlnet";
  if (has("vae") || in_stem("vae")) return "vae";
  if (has("embeddings") || has("embedding")) return "embedding";
  if (bundle == "diffusers") return "diffusers";
  return "model-checkpoint";
}

// Only the last eight components count, the file name included, so a telling name far up the tree
// does not mark everything below it. In /a/models/1/2/3/4/5/6/7/x.bin the search begins at "1" and
// "models" is not seen. The slashes keep a word from matching across two components.
bool looks_model_related(const fs::path& path) {
  std::vector<std::string> parts;
  for (const fs::path& component : path) parts.push_back(component.string());
  const std::size_t first = parts.size() > 8 ? parts.size() - 8 : 0;
  std::string joined;
  for (std::size_t i = first; i < parts.size(); ++i) {
    if (i != first) joined += '/';
    joined += fold(parts[i]);
  }
  return std::any_of(std::begin(MODEL_WORDS), std::end(MODEL_WORDS),
                     [&](std::string_view word) { return joined.find(word) != std::string::npos; });
}

// Only a regular file loses its suffix, so a folder named "v1.5" keeps its full name. If the type
// cannot be determined, the name is kept whole as well. A path without a file name, such as "/",
// becomes "model".
std::string candidate_label(const fs::path& path) {
  const std::string name = path.filename().string();
  std::error_code error;
  const bool regular = fs::is_regular_file(path, error);
  std::string text = regular ? std::string(name_stem(name)) : name;
  if (text.empty()) return "model";
  return first_characters(text, MAX_LABEL_CHARACTERS);
}

// The NUL separators keep device 1, inode 23 apart from device 12, inode 3, and cannot occur in a
// file name. The folder is not hashed: a move within one volume keeps the id, while a rename
// changes it and two hard links with different names get different ids.
std::string candidate_id(const fs::path& path, const base::FileStatus& status) {
  std::string text = std::to_string(status.device);
  text.push_back('\0');
  text += std::to_string(status.inode);
  text.push_back('\0');
  text += path.filename().string();
  return base::sha256_hex(base::as_bytes(text));
}

// Returns nothing for a file that is no candidate, but throws when the file is missing or a
// SafeTensors or GGUF header is refused. A caller going through many files has to handle those
// errors per file.
std::optional<Json> inspect_weight_file(const fs::path& path) {
  std::optional<base::FileStatus> status = base::lstat_path(path);
  if (!status) base::throw_system_error(ENOENT, "weight file is missing", path);
  const std::string suffix = fold(name_suffix(path.filename().string()));
  std::string format;
  Json tensors;
  bool safe = true;
  if (suffix == ".safetensors") {
    base::ReadableFile file = open_weight_file(path);
    // Replaces the earlier status with that of the opened file, so the sizes and ids describe the
    // very file whose header is read.
    status = file.status;
    tensors = static_cast<unsigned long long>(
        safetensors::parse_opened_safetensors(file, path).tensors.size());
    format = "safetensors";
  } else if (suffix == ".gguf") {
    base::ReadableFile file = open_weight_file(path);
    // Has to be taken before `file` is moved into the parser.
    status = file.status;
    tensors = static_cast<unsigned long long>(
        gguf::parse_opened_gguf(std::move(file), path).tensors.size());
    // Suffixes such as .bin are common outside models, so a loose file also needs at least 1 MiB
    // and a model word in its path. It is judged by status and name alone, and its tensor count
    // stays null.
    format = "gguf";
  } else if (is_unsafe_suffix(suffix) && status->size >= MIN_UNSAFE_WEIGHT_BYTES &&
             looks_model_related(path)) {
    format = suffix.substr(1);
    safe = false;
  } else {
    return std::nullopt;
  }
  return record(path, *status, candidate_kind(path), format, status->size, allocated_bytes(*status),
                1, tensors, safe, JsonArray{allocation_id(*status)});
}

// Walks the bundle with an explicit stack and adds up every regular file, not only weights.
// Returns nothing when the folder holds no weights or exceeds a limit. Files and subfolders that
// cannot be examined are passed over, but whatever `control` throws leaves the function, because
// it is called outside the try blocks.
std::optional<Json> inspect_bundle_directory(const fs::path& path, std::string_view bundle,
                                             const Control& control) {
  std::uint64_t directories = 0, files = 0, logical = 0, physical = 0, tensors = 0;
  std::uint64_t safe_weights = 0, unsafe_weights = 0, malformed_weights = 0;
  // A set, so hard links inside the bundle yield one id and the ids come out in a stable order.
  std::set<std::string> allocations;
  std::vector<fs::path> pending{path};
  while (!pending.empty()) {
    const fs::path folder = std::move(pending.back());
    pending.pop_back();
    const std::optional<base::FolderListing> listing = base::list_folder_split(folder, false);
    if (!listing) continue;  // unlistable: passed over with its subtree
    if (control) control();
    if (++directories > MAX_BUNDLE_DIRECTORIES) return std::nullopt;
    std::vector<std::string> kept;
    for (const std::string& name : listing->directories) {
      if (is_skipped_directory(name)) continue;
      std::optional<base::FileStatus> status;
      try {
        status = base::lstat_path(folder / name);
      } catch (const std::system_error&) {
        continue;
      }
      // Linked folders are not entered, which keeps the walk inside the bundle and free of cycles.
      if (!status || status->is_symlink()) continue;
      kept.push_back(name);
    }
    for (const std::string& name : listing->files) {
      // Called per file as well as per folder, so that a pause or a cancellation takes effect
      // inside a large bundle.
      if (control) control();
      const fs::path file = folder / name;
      std::optional<base::FileStatus> status;
      try {
        status = base::lstat_path(file);
      } catch (const std::system_error&) {
        continue;
      }
      if (!status || !status->is_regular()) continue;
      if (++files > MAX_BUNDLE_FILES) return std::nullopt;
      logical += status->size;
      physical += allocated_bytes(*status);
      allocations.insert(allocation_id(*status));
      const std::string suffix = fold(name_suffix(name));
      // GGUF files match neither branch: their bytes are added, but they do not count as weights
      // of the bundle.
      if (suffix == ".safetensors") {
        try {
          tensors += safetensors_tensor_count(file);
          ++safe_weights;
        } catch (const errors::FormatError&) {
          ++malformed_weights;
        } catch (const std::system_error&) {
          ++malformed_weights;
        }
      } else if (is_unsafe_suffix(suffix)) {
        // Counts at any size and under any name, unlike a loose file, since the bundle already
        // marks it as part of a model.
        ++unsafe_weights;
      }
    }
    // Depth first in name order: the first subfolder is walked next.
    for (auto name = kept.rbegin(); name != kept.rend(); ++name) pending.push_back(folder / *name);
  }
  // A folder with a config.json and only GGUF files ends here, with all three counters at zero.
  if (safe_weights == 0 && unsafe_weights == 0 && malformed_weights == 0) return std::nullopt;
  const std::optional<base::FileStatus> own = base::lstat_path(path);
  if (!own) base::throw_system_error(ENOENT, "bundle folder is missing", path);
  // A single bad file decides for the whole bundle: three readable shards beside one .bin file
  // give false.
  const bool safe = safe_weights > 0 && unsafe_weights == 0 && malformed_weights == 0;
  // A SafeTensors file whose header the strict reader refuses carries no code: it is unreadable,
  // and said so unless pickle-capable weights lie beside it.
  const std::string_view unsafe_reason =
      unsafe_weights == 0 ? "unreadable_safetensors_header" : "pickle_capable_format";
  // Any bundle value other than these two is reported as "transformers".
  const std::string format = bundle == "diffusers" ? "diffusers"
                             : bundle == "adapter" ? "safetensors-adapter"
                                                   : "transformers";
  JsonArray ids;
  for (const std::string& id : allocations) ids.push_back(Json(id));
  // A tensor count of zero is written as null, as for a bundle with only pickle-capable weights,
  // whose tensors are never counted.
  return record(path, *own, candidate_kind(path, bundle), format, logical, physical,
                static_cast<std::int64_t>(files),
                tensors == 0 ? Json() : Json(static_cast<unsigned long long>(tensors)), safe,
                std::move(ids), unsafe_reason);
}

}  // namespace vellox::full_scan::detail
