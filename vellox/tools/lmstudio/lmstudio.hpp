// LM Studio on this machine: its models root, the GGUF files below it assembled into models, and
// the inventory document that joins those file views with what its command line reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"

namespace vellox::lmstudio {

// LM Studio's models root: `explicit_root` when given, else the folder named by
// VELLOX_LMSTUDIO_MODELS (set and not empty), else ".lmstudio/models" in the home folder; a
// leading "~" expanded and the result resolved. Nothing is tested or created.
std::filesystem::path default_models_root(
    const std::optional<std::filesystem::path>& explicit_root = std::nullopt);

// ---- GGUF files and their shard sets ------------------------------------------------------------

// The walk refuses a tree of more folders than this rather than walk it without end.
inline constexpr std::size_t MAX_WALK_FOLDERS = 200000;

// One GGUF entry below the models root.
struct GGUFFile {
  std::string path;           // the root joined with the relative components; links not followed
  std::string relative_path;  // components joined with "/"
  std::uint64_t bytes = 0;    // size of the final target; 0 when it cannot be resolved or read
  bool symlink = false;       // the entry itself is a symbolic link
  std::optional<std::string> target = {};  // a link's resolved final target
  friend bool operator==(const GGUFFile&, const GGUFFile&) = default;
};

// One model: a shard set, or a single file that is no shard.
struct GGUFBundledModel {
  std::string id;  // publisher/repository/name
  std::string publisher;
  std::string repository;
  std::string name;
  std::vector<GGUFFile> files;  // ascending by part number, equal parts in input order
  bool complete = false;        // one declared count N and parts exactly 1..N
  std::uint64_t shard_count = 0;
  std::uint64_t bytes = 0;
};

// Every ".gguf" entry below `root` (suffix compared without case), pre-order: a folder's files
// ascending by name, then its sub-folders ascending. Links to folders are never entered; links to
// files are listed, a dangling or looping one with 0 bytes. Unreadable folders are skipped. A
// missing root gives an empty list. Throws errors::VelloxError "LM Studio models root is unsafe:
// <root>" when the root is a link or not a folder, and "LM Studio models root holds too many
// folders" past `max_folders`.
std::vector<GGUFFile> find_gguf_files(const std::filesystem::path& root,
                                      std::size_t max_folders = MAX_WALK_FOLDERS);

// Groups files by (publisher, repository, name) from their relative paths alone; the result is
// ascending by that key. `root` is not consulted. Never throws for any input.
std::vector<GGUFBundledModel> group_gguf_files(const std::filesystem::path& root,
                                               const std::vector<GGUFFile>& files);

// True when `file_name` is a shard name; then `base`, `part` and `count` are set.
struct ShardName {
  std::string base;
  std::uint64_t part = 0;
  std::uint64_t count = 0;
};
std::optional<ShardName> match_shard(const std::string& file_name);

base::Json render_file(const GGUFFile& file);
base::Json render_model(const GGUFBundledModel& model);

// ---- The inventory ------------------------------------------------------------------------------

// The four queries the inventory makes of LM Studio's command line. The command-line client
// implements them; each throws errors::VelloxError when its command fails.
class CommandLineQueries {
 public:
  virtual ~CommandLineQueries() = default;
  virtual std::filesystem::path binary() const = 0;
  virtual std::string version() = 0;
  virtual base::Json models() = 0;               // a list
  virtual base::Json loaded() = 0;               // a list
  virtual base::Json import_capabilities() = 0;  // a mapping
};

// The inventory runs no program at all: callers that want only the file views say so, rather
// than naming a path where no executable is (a file planted there would run on every refresh).
struct NoCommandLineClient {};

// One GGUF family member offered to the family discovery: its label and its files in part order.
struct GGUFFamilyMember {
  std::string label;
  std::vector<std::filesystem::path> paths;
};
// The GGUF family discovery (it lives above this layer, so its caller hands it in): returns the
// family analysis document for the members.
using GGUFFamilyDiscovery = std::function<base::Json(const std::vector<GGUFFamilyMember>&)>;

// The label a GGUF model is offered under: its id (which always holds "/") with every run of
// characters other than ASCII letters, digits, ".", "_" and "-" turned into one "-", stripped of
// leading and trailing ".", "_" and "-", cut to 63 characters ("model" when nothing is left), then
// "-" and the SHA-256 of the id.
std::string gguf_member_label(std::string_view id);

struct InventoryOptions {
  std::variant<NoCommandLineClient, std::shared_ptr<CommandLineQueries>> cli =
      NoCommandLineClient{};
  std::optional<std::filesystem::path> models_root =
      {};  // default_models_root's choice when absent
  bool discover_families = false;
  std::vector<std::filesystem::path> excluded_model_roots = {};
  // Called with every complete GGUF model when `discover_families` is set; without it the GGUF
  // candidates stay null.
  GGUFFamilyDiscovery gguf_family_discovery = {};
};

// The read-only LM Studio inventory document: the command line's state, the GGUF files and models
// of the models root with their allocated bytes (a file reached twice charged once, by device and
// inode), the MLX bundles and, with `discover_families`, the family candidates: the GGUF ones from
// `gguf_family_discovery` over the complete GGUF models in grouping order (its errors reach the
// caller). Model-folder discovery of MLX bundles is not part of this build: the MLX views are empty
// and the MLX candidates null. A failing query becomes the "cli" "error"; any other error of a
// query, and the walk's errors, reach the caller. Writes nothing.
base::Json inventory_lmstudio(InventoryOptions options = {});

}  // namespace vellox::lmstudio
