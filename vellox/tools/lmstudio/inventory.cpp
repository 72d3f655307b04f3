/*
 * Builds one JSON report on an LM Studio setup: what its command-line tool says, which GGUF and
 * MLX models lie under the models root, and how much space they take. GGUF files are walked,
 * stripped of excluded ones, grouped, and then checked by header; the outcome of that check
 * decides both the model's entry and whether it is offered for family discovery. The walk and the
 * space count share one path resolver, and a single record of files already charged spans the GGUF
 * bundles. MLX folders come from their own discovery and join the same list after the GGUF ones.
 */
#include <sys/stat.h>

#include <set>
#include <system_error>
#include <utility>

#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/gguf.hpp"
#include "vellox/models/lmstudio_models/lmstudio_models.hpp"
#include "vellox/tools/lmstudio/lmstudio.hpp"

namespace vellox::lmstudio {
namespace {

namespace fs = std::filesystem;

fs::path expanded(const fs::path& path) { return base::expand_user(path).value_or(path); }

// Compares whole components, so "/a/models2" does not lie within "/a/models", while a path equal
// to the root does. It is a comparison of text: links and ".." are not resolved here.
bool lies_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// Model roots to leave out of the inventory, resolved once at construction and then compared with
// GGUF files and MLX folders alike.
class Exclusions {
 public:
  explicit Exclusions(const std::vector<fs::path>& roots) {
    for (const fs::path& root : roots) roots_.push_back(base::real_path(expanded(root)));
  }
  // Tested by the entry's own path: a link outside every excluded root stays even when its
  // target lies inside one.
  bool excluded(const std::string& text) const {
    if (roots_.empty()) return false;
    const fs::path path = fs::absolute(expanded(fs::path(text)));
    for (const fs::path& root : roots_) {
      if (lies_within(path, root)) return true;
    }
    return false;
  }

 private:
  std::vector<fs::path> roots_;
};

// Remembers the files already charged, so space shared through hard links or links to one file is
// counted once over the bundles passed through the same instance. The first bundle to reach a file
// carries its cost. The resolver is borrowed and must outlive this object.
struct SeenFiles {
  base::PathResolver& resolver;
  std::set<std::pair<std::uint64_t, std::uint64_t>> identities;

  // The allocation charged to one file: its blocks (or its size when none are reported) the first
  // time its (device, inode) is met, 0 afterwards; its logical size when it cannot be examined.
  std::uint64_t charge(const GGUFFile& file) {
    std::optional<base::FileStatus> status;
    // An entry that is no link is its own target: the walk's look at it serves.
    if (!file.symlink) {
      if (std::optional<base::PathResolver::Entry> entry = resolver.entry(file.path)) {
        status = entry->status;
      }
    }
    if (!status) {
      // Unlike the walk's look at a link, this follows it, so a link is charged with its target's
      // blocks.
      struct stat target {};
      if (::stat(file.path.c_str(), &target) != 0) return file.bytes;
      status = base::FileStatus{.device = static_cast<std::uint64_t>(target.st_dev),
                                .inode = static_cast<std::uint64_t>(target.st_ino),
                                .size = static_cast<std::uint64_t>(target.st_size),
                                .allocated_blocks = static_cast<std::uint64_t>(target.st_blocks)};
    }
    if (!identities.insert({status->device, status->inode}).second) return 0;
    // Blocks are counted in units of 512 bytes: a 5-byte file that occupies 8 blocks is charged
    // 4096.
    const std::uint64_t blocks = status->allocated_blocks * 512;
    return blocks != 0 ? blocks : status->size;
  }
};

// Why a whole shard set cannot be offered: a file that is a link out of the models root, else the
// first of its files whose header the strict reader refuses (a cut or damaged file, tensor data
// beyond its end), or none. Only headers are read.
std::optional<std::string> unreadable_reason(const GGUFBundledModel& model, const fs::path& root) {
  for (const GGUFFile& file : model.files) {
    // LM Studio's models root is the one place a family's members are taken from and retired in:
    // a link reaching outside it is named, and its model is left out of every family.
    if (file.symlink && file.target && !lies_within(fs::path(*file.target), root)) {
      return "GGUF file " + base::quoted(file.relative_path) +
             " is a symbolic link to a file outside the LM Studio models root: " + *file.target;
    }
  }
  for (const GGUFFile& file : model.files) {
    try {
      gguf::parse_gguf(file.path, {.allow_symlink = file.symlink});
    } catch (const errors::VelloxError& error) {
      return std::string(error.what());
    } catch (const std::system_error& error) {
      // A failure of the system becomes a reason too, so one unreadable file costs its own model
      // and not the whole inventory.
      return "cannot read GGUF source: " + file.path + ": " + error.what();
    }
  }
  return std::nullopt;
}

// Besides returning the entry, this adds each file's charge to the caller's total. The model's own
// physical size can fall below the logical one when an earlier bundle already paid for a shared
// file, so the result depends on the order in which bundles are passed.
base::Json model_entry(const GGUFBundledModel& model, const std::optional<std::string>& unusable,
                       SeenFiles& seen, std::uint64_t& total) {
  base::JsonArray files;
  base::JsonArray required;
  std::uint64_t physical = 0;
  for (const GGUFFile& file : model.files) {
    const std::uint64_t allocated = seen.charge(file);
    physical += allocated;
    total += allocated;
    base::JsonObject entry;
    entry.insert_or_assign("path", file.path);
    entry.insert_or_assign("relative_path", file.relative_path);
    entry.insert_or_assign("role", "weight");
    entry.insert_or_assign("bytes", file.bytes);
    entry.insert_or_assign("allocated_bytes", allocated);
    files.push_back(std::move(entry));
    required.push_back(file.relative_path);
  }
  base::JsonObject out;
  out.insert_or_assign("format", "gguf");
  out.insert_or_assign("id", model.id);
  out.insert_or_assign("publisher", model.publisher);
  out.insert_or_assign("repository", model.repository);
  out.insert_or_assign("name", model.name);
  // A group holds at least one file. They are in part order, so the root is the folder of the
  // lowest part, even when shards lie in different subfolders.
  out.insert_or_assign("root", fs::path(model.files.front().path).parent_path().string());
  out.insert_or_assign("files", std::move(files));
  out.insert_or_assign("required_files", required);
  out.insert_or_assign("weight_files", std::move(required));
  const bool complete = model.complete && !unusable;
  out.insert_or_assign("complete", complete);
  out.insert_or_assign("compatibility", complete ? "eligible" : "ineligible");
  // A set that fails the shard test takes this reason first; its headers are not read, so there is
  // no other one to give. It also covers shard names that disagree on the count.
  out.insert_or_assign("exclusion_reason", !model.complete ? base::Json("missing GGUF shard")
                                           : unusable      ? base::Json(*unusable)
                                                           : base::Json());
  out.insert_or_assign("logical_bytes", model.bytes);
  out.insert_or_assign("physical_bytes", physical);
  out.insert_or_assign("reclaimable_estimate_bytes", physical);
  out.insert_or_assign("architecture", nullptr);
  out.insert_or_assign("base_identity", model.name);
  out.insert_or_assign("structural_sha256", nullptr);
  out.insert_or_assign("tensor_schema_sha256", nullptr);
  out.insert_or_assign("tokenizer_sha256", nullptr);
  out.insert_or_assign("quantization", nullptr);
  out.insert_or_assign("tensors", nullptr);
  out.insert_or_assign("shards", model.shard_count);
  return out;
}

// Fixed ASCII ranges, independent of the locale; each byte of a non-ASCII character falls outside
// them.
bool label_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

}  // namespace

// Turns a model id into a label of at most 128 characters: up to 63 of readable prefix, a dash and
// 64 of hash. A run of other characters becomes one dash, so "p/r/My  Model" starts
// "p-r-My-Model-". Ids such as "a/b c" and "a/b-c" share a prefix and are told apart by the hash,
// taken over the unchanged id.
std::string gguf_member_label(std::string_view id) {
  std::string prefix;
  bool in_run = false;
  for (char c : id) {
    if (label_character(c)) {
      prefix.push_back(c);
      in_run = false;
    } else if (!in_run) {
      prefix.push_back('-');
      in_run = true;
    }
  }
  const auto edge = [](char c) { return c == '.' || c == '_' || c == '-'; };
  std::size_t first = 0;
  while (first < prefix.size() && edge(prefix[first])) ++first;
  std::size_t last = prefix.size();
  while (last > first && edge(prefix[last - 1])) --last;
  prefix = prefix.substr(first, std::min<std::size_t>(last - first, 63));
  if (prefix.empty()) prefix = "model";
  return prefix + "-" +
         base::sha256_hex(
             base::ByteView(reinterpret_cast<const std::uint8_t*>(id.data()), id.size()));
}

base::Json inventory_lmstudio(InventoryOptions options) {
  const fs::path root = default_models_root(options.models_root);
  const Exclusions exclusions(options.excluded_model_roots);

  base::JsonObject cli;
  base::Json models = base::Json::array();
  base::Json loaded = base::Json::array();
  base::Json version;
  base::Json capabilities = base::Json::object();
  base::Json error;
  base::Json binary;
  // Stays null when no client is given, no executable is found or another choice is made, and the
  // tool's part of the report then keeps its empty values.
  std::shared_ptr<CommandLineQueries> client;
  if (auto* given = std::get_if<std::shared_ptr<CommandLineQueries>>(&options.cli)) {
    client = *given;
  } else if (auto* find = std::get_if<FindCommandLineClient>(&options.cli)) {
    // Not guarded: a found executable that no longer qualifies fails the inventory.
    if (const std::optional<fs::path> found = find_lms_binary(find->binary)) {
      client = std::make_shared<LMSClient>(*found);
    }
  }
  if (client) {
    // Set before the queries, so the tool counts as available even when one of them fails.
    binary = client->binary().string();
    // The queries run in this order and the first VelloxError ends them: if models() throws, the
    // version is kept and the other results stay empty.
    try {
      version = client->version();
      models = client->models();
      loaded = client->loaded();
      capabilities = client->import_capabilities();
    } catch (const errors::VelloxError& failure) {
      error = std::string(failure.what());
    }
  }
  cli.insert_or_assign("available", !binary.is_null());
  cli.insert_or_assign("binary", binary);
  cli.insert_or_assign("version", version);
  cli.insert_or_assign("error", error);
  cli.insert_or_assign("import_capabilities", capabilities);

  // One pass: each file is looked at once, by the walk, and its allocation read from that look.
  base::PathResolver own_resolver(base::PathResolver::Remember::Entries);
  base::PathResolver& resolver = options.resolver != nullptr ? *options.resolver : own_resolver;
  std::vector<GGUFFile> kept;
  for (GGUFFile& file : find_gguf_files(root, MAX_WALK_FOLDERS, &resolver)) {
    // Dropped before grouping, so leaving out the folder of one shard makes the rest of its set
    // incomplete.
    if (!exclusions.excluded(file.path)) kept.push_back(std::move(file));
  }
  const std::vector<GGUFBundledModel> bundles = group_gguf_files(root, kept);
  // Runs parallel to bundles: the same index is the same model in both.
  std::vector<std::optional<std::string>> unusable;
  unusable.reserve(bundles.size());
  for (const GGUFBundledModel& model : bundles) {
    unusable.push_back(model.complete ? unreadable_reason(model, root) : std::nullopt);
  }

  // Stays null when discovery is off or no callback was supplied; with a callback and no usable
  // model, the callback still runs on an empty list.
  base::Json gguf_candidates;
  if (options.discover_families && options.gguf_family_discovery) {
    std::vector<GGUFFamilyMember> members;
    for (std::size_t i = 0; i < bundles.size(); ++i) {
      const GGUFBundledModel& model = bundles[i];
      // A missing shard or an unreadable file could never be packed.
      if (!model.complete || unusable[i]) continue;
      GGUFFamilyMember member{.label = gguf_member_label(model.id), .paths = {}};
      for (const GGUFFile& file : model.files) member.paths.emplace_back(file.path);
      members.push_back(std::move(member));
    }
    gguf_candidates = options.gguf_family_discovery(members);
  }

  SeenFiles seen{.resolver = resolver, .identities = {}};
  std::uint64_t gguf_bytes = 0;
  std::uint64_t gguf_physical = 0;
  std::uint64_t incomplete = 0;
  base::JsonArray files;
  for (const GGUFFile& file : kept) {
    files.push_back(render_file(file));
    gguf_bytes += file.bytes;
  }
  base::JsonArray rendered_bundles;
  base::JsonArray model_bundles;
  for (std::size_t i = 0; i < bundles.size(); ++i) {
    const GGUFBundledModel& model = bundles[i];
    rendered_bundles.push_back(render_model(model));
    model_bundles.push_back(model_entry(model, unusable[i], seen, gguf_physical));
    // An unreadable model counts here as well, although render_model still shows its shard set as
    // complete.
    if (!model.complete || unusable[i]) ++incomplete;
  }

  // MLX model folders, each taken or dropped as a whole by its root.
  std::vector<lmstudio_models::ModelBundle> mlx;
  for (lmstudio_models::ModelBundle& bundle : lmstudio_models::discover_mlx_models(root)) {
    if (!exclusions.excluded(bundle.root)) mlx.push_back(std::move(bundle));
  }
  base::Json mlx_candidates;
  if (options.discover_families) {
    mlx_candidates = lmstudio_models::discover_mlx_family_candidates(mlx);
  }
  base::JsonArray mlx_bundles;
  std::uint64_t mlx_bytes = 0;
  std::uint64_t mlx_physical = 0;
  std::uint64_t incomplete_mlx = 0;
  for (const lmstudio_models::ModelBundle& bundle : mlx) {
    base::Json document = bundle.public_document();
    model_bundles.push_back(document);
    mlx_bundles.push_back(std::move(document));
    mlx_bytes += bundle.logical_bytes;
    mlx_physical += bundle.physical_bytes;
    if (!bundle.complete) ++incomplete_mlx;
  }
  // With the family discovery a file shared by two folders is counted once.
  if (mlx_candidates.is_object()) {
    const base::Json* totals = mlx_candidates.find("totals");
    const base::Json* physical = totals != nullptr ? totals->find("physical_bytes") : nullptr;
    if (physical != nullptr && physical->to_int64()) {
      mlx_physical = static_cast<std::uint64_t>(*physical->to_int64());
    }
  }
  base::JsonObject quantizations;
  for (const auto& [label, count] : lmstudio_models::quantization_summary(mlx)) {
    quantizations.insert_or_assign(label, count);
  }

  // Counted now because the lists are moved into the result further down.
  const std::size_t model_count = model_bundles.size();
  const std::size_t cli_models = models.is_array() ? models.size() : 0;
  const std::size_t loaded_models = loaded.is_array() ? loaded.size() : 0;

  base::JsonObject by_format;
  // Copied, since the same candidates are moved into the result under their own keys below.
  by_format.insert_or_assign("gguf", gguf_candidates);
  by_format.insert_or_assign("mlx", mlx_candidates);
  base::JsonObject totals;
  totals.insert_or_assign("cli_models", cli_models);
  totals.insert_or_assign("loaded_models", loaded_models);
  totals.insert_or_assign("model_bundles", model_count);
  totals.insert_or_assign("gguf_files", kept.size());
  totals.insert_or_assign("gguf_bundles", bundles.size());
  totals.insert_or_assign("gguf_bytes", gguf_bytes);
  totals.insert_or_assign("gguf_physical_bytes", gguf_physical);
  totals.insert_or_assign("mlx_bundles", mlx.size());
  totals.insert_or_assign("mlx_bytes", mlx_bytes);
  totals.insert_or_assign("mlx_physical_bytes", mlx_physical);
  totals.insert_or_assign("mlx_quantizations", std::move(quantizations));
  totals.insert_or_assign("incomplete_bundles", incomplete);
  totals.insert_or_assign("incomplete_mlx_bundles", incomplete_mlx);

  base::JsonObject out;
  out.insert_or_assign("integration", "lmstudio");
  out.insert_or_assign("read_only", true);
  out.insert_or_assign("cli", std::move(cli));
  out.insert_or_assign("models_root", root.string());
  out.insert_or_assign("models", std::move(models));
  out.insert_or_assign("loaded", std::move(loaded));
  out.insert_or_assign("gguf_files", std::move(files));
  out.insert_or_assign("gguf_bundles", std::move(rendered_bundles));
  out.insert_or_assign("mlx_bundles", std::move(mlx_bundles));
  out.insert_or_assign("model_bundles", std::move(model_bundles));
  out.insert_or_assign("family_candidates", std::move(gguf_candidates));
  out.insert_or_assign("family_candidates_by_format", std::move(by_format));
  out.insert_or_assign("mlx_family_candidates", std::move(mlx_candidates));
  out.insert_or_assign("totals", std::move(totals));
  return out;
}

}  // namespace vellox::lmstudio
