/*
 * Turns the inventories of LM Studio, Ollama and ComfyUI into model records with a common set of
 * keys. Beside the records, each result carries a table from allocation id to bytes, and the
 * records refer to it by id. A file is identified by device and inode rather than by path, so two
 * names for the same storage share one id and can be counted once. LM Studio files must also lie
 * within an approved root, while Ollama can fall back on a content digest and ComfyUI brings its
 * own allocation figures.
 */
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "vellox/console/local_models/internal.hpp"

namespace vellox::console::local_models::detail {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonArray;
using base::JsonObject;

// Compares whole path components, so /m/models2 is not within /m/models, which a comparison of
// text prefixes would accept. The root itself counts as within. Nothing is resolved here: both
// paths must already be free of links and dot segments.
bool lies_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// Device and inode together, since inode numbers repeat across devices: inode 7 on device 3 gives
// inode:3:7.
std::string allocation_id(const base::FileStatus& status) {
  return "inode:" + std::to_string(status.device) + ":" + std::to_string(status.inode);
}

// Space taken on disk rather than length: a sparse file of 1,000,000 bytes with 8 blocks counts as
// 4096. If the file system reports no blocks, the length is used instead.
std::int64_t allocated_of(const base::FileStatus& status) {
  const auto blocks = static_cast<std::int64_t>(status.allocated_blocks) * 512;
  return blocks != 0 ? blocks : static_cast<std::int64_t>(status.size);
}

// Goes through the other overload so that a file looked up with plain stat gets an id of the same
// form as one found through the resolver. The two must stay alike, or shared storage would go
// unnoticed.
std::string allocation_id(const struct stat& status) {
  return allocation_id(base::FileStatus{.device = static_cast<std::uint64_t>(status.st_dev),
                                        .inode = static_cast<std::uint64_t>(status.st_ino)});
}

std::int64_t allocated_of(const struct stat& status) {
  return allocated_of(
      base::FileStatus{.size = static_cast<std::uint64_t>(status.st_size),
                       .allocated_blocks = static_cast<std::uint64_t>(status.st_blocks)});
}

// Ignores case, so .GGUF counts too. The length test comes first because the subtraction would
// wrap around for shorter text.
bool ends_with_gguf(const std::string& text) {
  return text.size() >= 5 && base::ascii_lower(text.substr(text.size() - 5)) == ".gguf";
}

// Returns a shared empty object when the source is missing or of another type, so callers can look
// up fields without testing first. It is static because a reference to it is handed out.
const Json& source_of(const Json& model) {
  static const Json empty = Json::object();
  const Json& source = field(model, "source");
  return source.is_object() ? source : empty;
}

}  // namespace

// Gives the allocation id and bytes of a file, or nothing if the home prefix cannot be expanded,
// the entry is not a regular file, or it resolves outside the approved root. The root is compared
// as given, so the caller must pass it already resolved.
std::optional<std::pair<std::string, std::int64_t>> file_allocation(const fs::path& path,
                                                                    const fs::path& approved_root,
                                                                    fs::path* resolved_out,
                                                                    base::PathResolver* resolver) {
  const std::optional<fs::path> expanded = base::expand_user(path);
  if (!expanded) return std::nullopt;
  // Serves callers that bring no resolver. One that walks many files can pass its own and send
  // them all through it.
  base::PathResolver own_resolver;
  if (resolver == nullptr) resolver = &own_resolver;
  // The entry itself must be a regular file, not a link: its own status then is the file's, and
  // its folder's resolution joined with its name is where it resolves.
  std::optional<base::PathResolver::Entry> entry = resolver->entry(fs::absolute(*expanded));
  if (!entry || !entry->status.is_regular() || !lies_within(entry->resolved, approved_root)) {
    return std::nullopt;
  }
  // Written on success alone; after an empty result the caller's path is unchanged.
  if (resolved_out != nullptr) *resolved_out = entry->resolved;
  return std::make_pair(allocation_id(entry->status), allocated_of(entry->status));
}

// Makes one record per bundle, including bundles with no acceptable file; those come out with zero
// physical bytes and not eligible.
Records lmstudio_records(const Json& inventory, const fs::path& models_root,
                         base::PathResolver* given_resolver) {
  Records out;
  base::PathResolver own_resolver;
  base::PathResolver& resolver = given_resolver != nullptr ? *given_resolver : own_resolver;
  const JsonArray& loaded = inventory.at("loaded").as_array();
  for (const Json& bundle : inventory.at("model_bundles").as_array()) {
    const std::string bundle_id = text_form(bundle.at("id"));
    JsonArray accepted;
    // A set, so hard links to one file within a bundle leave a single id.
    std::set<std::string> ids;
    // Gathers the names under which LM Studio may report this bundle as loaded: the bundle id, and
    // each accepted file's path relative to the models root, with and without its extension.
    std::set<std::string> identifiers{bundle_id};
    for (const Json& file : bundle.at("files").as_array()) {
      const Json& path = field(file, "path");
      if (!path.is_string()) continue;
      // The file's own resolution serves for its relative identifiers too.
      fs::path resolved;
      // A refused file is left out of the ids, the source paths and the identifiers, but it does
      // not drop the bundle.
      const auto allocation = file_allocation(path.as_string(), models_root, &resolved, &resolver);
      if (!allocation) continue;
      out.allocations.record(allocation->first, allocation->second);
      ids.insert(allocation->first);
      accepted.push_back(path);
      const std::string relative = resolved.lexically_relative(models_root).generic_string();
      identifiers.insert(relative);
      // For pub/x/x-q4.gguf this adds pub/x/x-q4, since a loaded entry may leave the extension
      // out.
      if (ends_with_gguf(relative)) identifiers.insert(relative.substr(0, relative.size() - 5));
    }
    bool is_loaded = false;
    // One matching key of one loaded entry is enough. The text is tried as it stands and then
    // without its extension, which also lets x.GGUF match a file called x.gguf.
    for (const Json& entry : loaded) {
      for (const char* key : {"path", "indexedModelIdentifier", "modelKey"}) {
        const Json& value = field(entry, key);
        if (!value.is_string()) continue;
        const std::string& text = value.as_string();
        if (identifiers.contains(text) ||
            (ends_with_gguf(text) && identifiers.contains(text.substr(0, text.size() - 5)))) {
          is_loaded = true;
          break;
        }
      }
      if (is_loaded) break;
    }
    // Sums over distinct ids: two hard links to a 4096-byte file add 4096, not 8192. Each id was
    // recorded in the table above, so the lookup finds it.
    std::int64_t physical = 0;
    for (const std::string& id : ids) physical = add_bytes(physical, out.allocations.at(id));
    const Json& base_identity = field(bundle, "base_identity");
    const bool complete = base::json_truthy(bundle.at("complete"));
    JsonObject record;
    record.insert_or_assign("id", stable_id({"lmstudio", bundle_id}));
    record.insert_or_assign("runtime", "lmstudio");
    record.insert_or_assign("runtime_name", bundle_id);
    record.insert_or_assign("label", text_form(bundle.at("name")));
    record.insert_or_assign("format", text_form(bundle.at("format")));
    record.insert_or_assign("architecture", field(bundle, "architecture"));
    record.insert_or_assign("base_identity", base::json_truthy(base_identity)
                                                 ? text_form(base_identity)
                                                 : text_form(bundle.at("name")));
    record.insert_or_assign("logical_bytes", int_value(bundle.at("logical_bytes")));
    record.insert_or_assign("physical_bytes", physical);
    record.insert_or_assign("complete", complete);
    // Stricter than the complete key above, which accepts truthy values: a bundle whose complete
    // is 1 is shown as complete but is not eligible. This must be evaluated before accepted is
    // moved into the record.
    record.insert_or_assign("eligible", bundle.at("complete") == Json(true) &&
                                            field(bundle, "compatibility") == Json("eligible") &&
                                            !accepted.empty());
    record.insert_or_assign("loaded", is_loaded);
    record.insert_or_assign("allocation_ids", JsonArray(ids.begin(), ids.end()));
    record.insert_or_assign("source_paths", std::move(accepted));
    out.records.push_back(std::move(record));
  }
  return out;
}

// Makes one record per model. The allocation id comes from the source file if it can be reached,
// otherwise from the digest, and otherwise there is none.
Records ollama_records(const Json& inventory) {
  Records out;
  for (const Json& model : inventory.at("models").as_array()) {
    const Json& source = source_of(model);
    const Json& digest = field(source, "sha256");
    const Json& source_bytes = field(source, "bytes");
    std::optional<std::string> id;
    if (const Json& path = field(model, "_source_path"); path.is_string()) {
      // stat follows links, so a linked path is counted under the file it points to, whereas the
      // LM Studio side refuses a link.
      struct stat status {};
      if (::stat(path.as_string().c_str(), &status) == 0) {
        id = allocation_id(status);
        out.allocations.record(*id, allocated_of(status));
      }
    }
    // Used when the file could not be looked up. The digest must be 64 characters long and the
    // size a non-negative integer; text that is not valid UTF-8 decodes to nothing here and so
    // fails the length test.
    if (!id && digest.is_string() &&
        base::decode_utf8(digest.as_string()).value_or(std::vector<char32_t>{}).size() == 64 &&
        source_bytes.is_integer() && int_value(source_bytes) >= 0) {
      id = "sha256:" + digest.as_string();
      out.allocations.record(*id, int_value(source_bytes));
    }
    const std::string name = text_form(model.at("name"));
    const Json& label = field(model, "label");
    const Json& kind = field(source, "kind");
    const Json& family = field(field(model, "details"), "family");
    std::int64_t logical = 0;
    // The source's own size is preferred; if it is missing or 0, the model's listed size is used,
    // and failing that 0.
    if (base::json_truthy(source_bytes)) {
      logical = int_value(source_bytes);
    } else if (base::json_truthy(field(model, "size"))) {
      logical = int_value(field(model, "size"));
    }
    JsonObject record;
    record.insert_or_assign("id", stable_id({"ollama", name}));
    record.insert_or_assign("runtime", "ollama");
    record.insert_or_assign("runtime_name", name);
    record.insert_or_assign("label", base::json_truthy(label) ? text_form(label) : name);
    record.insert_or_assign("format", base::json_truthy(kind) ? text_form(kind) : "unknown");
    record.insert_or_assign("architecture", family);
    record.insert_or_assign("base_identity", base::json_truthy(family) ? text_form(family) : name);
    record.insert_or_assign("logical_bytes", logical);
    // Without an id there is no measured storage, so physical bytes are 0 even where logical bytes
    // are known.
    record.insert_or_assign("physical_bytes", id ? out.allocations.at(*id) : 0);
    record.insert_or_assign("complete", base::json_truthy(field(source, "accessible")));
    record.insert_or_assign("eligible", base::json_truthy(field(model, "eligible")));
    record.insert_or_assign("loaded", field(model, "state") == Json("running"));
    record.insert_or_assign("allocation_ids", id ? JsonArray{Json(*id)} : JsonArray{});
    out.records.push_back(std::move(record));
  }
  return out;
}

// Makes one record per item. Unlike the other two, it looks at no files: sizes and allocation ids
// are taken from the inventory as they are.
Records comfyui_records(const Json& inventory) {
  Records out;
  for (const Json& item : inventory.at("items").as_array()) {
    // Entries that are negative or not integers are kept out of the table, though their ids can
    // still appear in the record's own list.
    if (const Json& bytes = field(item, "allocation_bytes"); bytes.is_object()) {
      for (const auto& entry : bytes.as_object()) {
        if (entry.value.is_integer() && int_value(entry.value) >= 0) {
          out.allocations.record(std::string(entry.key), int_value(entry.value));
        }
      }
    }
    const Json& structural = field(item, "structural_sha256");
    const Json& pipeline = field(item, "pipeline_class");
    // The first usable value wins: the structural hash, then the pipeline class, then the source
    // key, which the item must have.
    Json base_identity = base::json_truthy(structural) ? structural
                         : base::json_truthy(pipeline) ? pipeline
                                                       : item.at("source_key");
    JsonObject record;
    record.insert_or_assign("id", item.at("id"));
    record.insert_or_assign("runtime", "comfyui");
    record.insert_or_assign("runtime_name", item.at("runtime_name"));
    record.insert_or_assign("label", item.at("label"));
    record.insert_or_assign("format", item.at("format"));
    record.insert_or_assign("category", item.at("category"));
    record.insert_or_assign("architecture", pipeline);
    record.insert_or_assign("base_identity", std::move(base_identity));
    record.insert_or_assign("logical_bytes", int_value(item.at("logical_bytes")));
    record.insert_or_assign("physical_bytes", int_value(item.at("physical_bytes")));
    // Completeness and loaded state are not read from the inventory; the fixed values keep the
    // record in line with the keys of the other runtimes.
    record.insert_or_assign("complete", true);
    // Eligible is a strict boolean made from protectable, while the raw value is passed on under
    // its own key below.
    record.insert_or_assign("eligible", item.at("protectable") == Json(true));
    record.insert_or_assign("loaded", false);
    record.insert_or_assign("state", item.at("state"));
    record.insert_or_assign("source_retained", item.at("source_retained"));
    record.insert_or_assign("protectable", item.at("protectable"));
    record.insert_or_assign("missing_gate", item.at("missing_gate"));
    record.insert_or_assign("allocation_ids", item.at("allocation_ids").as_array());
    out.records.push_back(std::move(record));
  }
  return out;
}

}  // namespace vellox::console::local_models::detail
