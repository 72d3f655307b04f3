// The Diffusers bundle inspection and the LoRA inspection: every declared component present and
// complete, model components with Safetensors weights, and the bundle's two identities.
#include <algorithm>
#include <set>
#include <unordered_set>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/creation/diffusion_bundle/diffusion_bundle.hpp"

namespace vellox::diffusion_bundle {

namespace fs = std::filesystem;
using base::Json;
using base::JsonArray;
using base::JsonObject;
using errors::FormatError;
using errors::VelloxError;

namespace {

// Checks a Diffusers bundle, or one LoRA file, against what is declared for it and returns a JSON
// report. The bundle path first lists and hashes the tree, which refuses the links it meets, then
// takes model_index.json role by role and checks each declared component's files and weights. At
// the end it derives two digests from the collected records: tree_sha256 from paths, sizes and
// file hashes, structural_sha256 from classes, configurations and tensor schemas. A broken rule
// throws, so a bundle report with complete set to true exists only when the checks passed.
constexpr std::array<std::string_view, 4> CONFIG_CANDIDATES = {
    "config.json", "scheduler_config.json", "tokenizer_config.json", "preprocessor_config.json"};
constexpr std::array<std::string_view, 4> TOKEN_FILES = {"tokenizer.json", "vocab.json",
                                                         "spiece.model", "sentencepiece.bpe.model"};

bool contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

// "~" expanded; repeated separators, a trailing one and "." components dropped; ".." kept.
fs::path requested_path(const fs::path& given) {
  // Turns "//a/./b/" into "/a/b" and an empty text into ".". Dropping the trailing separator
  // matters to the callers: lstat on "link/" would look at the target, and is_link would miss the
  // link. ".." stays because removing "x/.." changes the place when x is a link.
  const std::string text = base::expand_user(given).value_or(given).string();
  std::string out;
  if (!text.empty() && text.front() == '/') out = "/";
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find('/', at);
    if (end == std::string::npos) end = text.size();
    const std::string part = text.substr(at, end - at);
    if (!part.empty() && part != ".") {
      if (!out.empty() && out.back() != '/') out += '/';
      out += part;
    }
    at = end + 1;
  }
  return out.empty() ? fs::path(".") : fs::path(out);
}

bool is_link(const fs::path& path) {
  const std::optional<base::FileStatus> status = base::lstat_path(path);
  return status.has_value() && status->is_symlink();
}

bool is_regular_entry(const fs::path& path) {
  const std::optional<base::FileStatus> status = base::lstat_path(path);
  return status.has_value() && status->is_regular();
}

// The role is appended to the bundle root as a folder name. An absolute one would replace the root
// in the join, ".." would leave it, and a NUL would cut the name short at the system call.
bool single_component(std::string_view role) {
  return !role.empty() && role != "." && role != ".." && role.find('/') == std::string_view::npos &&
         role.find('\0') == std::string_view::npos;
}

bool is_metadata_flag(std::string_view role) {
  return std::find(MODEL_INDEX_BOOLEAN_METADATA.begin(), MODEL_INDEX_BOOLEAN_METADATA.end(),
                   role) != MODEL_INDEX_BOOLEAN_METADATA.end();
}

std::string digest_of(const Json& value) {
  return format::sha256_bytes(format::canonical_json(value));
}

}  // namespace

// A marker anywhere in the folded name is enough. The inspection uses the answer to decide whether
// missing weights are an error.
bool is_model_class(std::string_view class_name) {
  const std::string folded = base::case_fold(class_name);
  return std::any_of(MODEL_CLASS_MARKERS.begin(), MODEL_CLASS_MARKERS.end(),
                     [&](std::string_view marker) { return contains(folded, marker); });
}

// read_bundle_json is called here for its exceptions: the file has to exist and hold a JSON
// object. The first matching word decides, so a class name with both "scheduler" and "tokenizer"
// gets the scheduler test alone, and a name with none of the words needs config.json.
void check_component_assets(std::string_view role, std::string_view class_name,
                            const fs::path& component_root) {
  const std::string folded = base::case_fold(class_name);
  if (contains(folded, "scheduler")) {
    read_bundle_json(component_root / "scheduler_config.json");
    return;
  }
  if (contains(folded, "tokenizer")) {
    read_bundle_json(component_root / "tokenizer_config.json");
    std::set<std::string> token_assets;
    for (const std::string& name : base::list_directory(component_root)) {
      // A folder or link with one of the expected names does not count.
      if (is_regular_entry(component_root / name)) token_assets.insert(name);
    }
    if (std::none_of(TOKEN_FILES.begin(), TOKEN_FILES.end(), [&](std::string_view name) {
          return token_assets.contains(std::string(name));
        })) {
      throw VelloxError("tokenizer component is incomplete: " + std::string(role));
    }
    return;
  }
  if (contains(folded, "featureextractor") || contains(folded, "imageprocessor")) {
    read_bundle_json(component_root / "preprocessor_config.json");
    return;
  }
  read_bundle_json(component_root / "config.json");
}

Json inspect_diffusers_bundle(const fs::path& given) {
  const fs::path requested = requested_path(given);
  // Has to come before real_path, which would resolve the link away. Links in the parent folders
  // are accepted and resolved.
  if (is_link(requested)) {
    throw VelloxError("bundle root is a symbolic link: " + requested.string());
  }
  const fs::path root = base::real_path(fs::absolute(requested));
  JsonArray files = bundle_entries(root);
  const Json model_index = read_bundle_json(root / "model_index.json");
  const Json* class_name = model_index.find("_class_name");
  if (class_name == nullptr || !class_name->is_string() || class_name->as_string_view().empty()) {
    throw FormatError("model_index.json has no valid _class_name");
  }
  std::vector<std::string> roles;
  for (const auto& member : model_index.as_object()) roles.emplace_back(member.key);
  // Makes the component order, and with it structural_sha256, independent of the key order in
  // model_index.json.
  std::sort(roles.begin(), roles.end());
  JsonArray components;
  JsonArray disabled;
  JsonObject metadata;
  for (const std::string& role : roles) {
    const Json& declaration = model_index.at(role);
    // Keys such as _class_name and null declarations are passed over without a record, unlike a
    // [null, null] pair, which is listed as disabled.
    if (role.starts_with("_") || declaration.is_null()) continue;
    if (is_metadata_flag(role)) {
      if (!declaration.is_bool()) {
        throw FormatError("model_index metadata field must be boolean: " + role);
      }
      metadata.insert_or_assign(role, declaration);
      continue;
    }
    if (declaration.is_array() && declaration.size() == 2 && declaration.as_array()[0].is_null() &&
        declaration.as_array()[1].is_null()) {
      disabled.push_back(Json(role));
      continue;
    }
    // Needs two non-empty strings, as in "unet": ["diffusers", "UNet2DConditionModel"]; a
    // half-null pair fits neither this nor the disabled form and throws. The order of the tests
    // matters, because as_array is reached only after is_array.
    const bool valid = declaration.is_array() && declaration.size() == 2 &&
                       std::all_of(declaration.as_array().begin(), declaration.as_array().end(),
                                   [](const Json& part) {
                                     return part.is_string() && !part.as_string_view().empty();
                                   }) &&
                       single_component(role);
    if (!valid) throw FormatError("model_index component declaration is invalid: " + role);
    const std::string library = declaration.as_array()[0].as_string();
    const std::string component_class = declaration.as_array()[1].as_string();
    const fs::path component = root / role;
    const std::optional<base::FileStatus> status = base::lstat_path(component);
    if (!status.has_value() || status->is_symlink() || !status->is_directory()) {
      throw VelloxError("required component directory is missing: " + role);
    }
    check_component_assets(role, component_class, component);
    // Runs whatever the class, so a tokenizer folder with shards that do not match their index is
    // refused too; the class counts only when no weights are found.
    const std::optional<Json> weights = component_weights(component);
    if (is_model_class(component_class) && !weights.has_value()) {
      throw VelloxError("required component weights are missing: " + role);
    }
    Json config_sha256;
    // The first name present wins, whatever the class: a tokenizer folder that also holds
    // config.json records the digest of config.json. With none of the names the field stays null.
    for (std::string_view candidate : CONFIG_CANDIDATES) {
      if (is_regular_entry(component / candidate)) {
        config_sha256 = Json(bundle_file_sha256(component / candidate));
        break;
      }
    }
    components.push_back(Json(JsonObject{{"role", Json(role)},
                                         {"library", Json(library)},
                                         {"class", Json(component_class)},
                                         {"config_sha256", config_sha256},
                                         {"weights", weights.value_or(Json())}}));
  }
  if (components.empty()) throw VelloxError("Diffusers bundle declares no components");
  const Json* requires_checker = metadata.find("requires_safety_checker");
  // as_bool needs no type test because the loop stored only booleans in metadata. The conflict
  // takes an explicit [null, null] for safety_checker; an absent or null role is not in the
  // disabled list and passes.
  if (requires_checker != nullptr && requires_checker->as_bool() &&
      std::find(disabled.begin(), disabled.end(), Json("safety_checker")) != disabled.end()) {
    throw VelloxError("Diffusers bundle requires a disabled safety_checker component");
  }
  std::int64_t logical = 0;
  // to_int64 is dereferenced without a test because bundle_entries wrote each size as a 64-bit
  // integer.
  for (const Json& file : files) logical += *file.at("bytes").to_int64();
  std::int64_t allocated = 0;
  std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
  walk_tree_streaming(root, [&](const WalkEntry&, const base::FileStatus& status) {
    // Counts a file once per device and inode: two hard links to a file of 8 blocks add 8 * 512 =
    // 4096 bytes here, while logical_bytes counts its size twice. Sparse files also make the two
    // totals differ.
    if (status.is_regular() && seen.emplace(status.device, status.inode).second) {
      allocated += static_cast<std::int64_t>(status.allocated_blocks * 512);
    }
    return Walk::next;
  });
  // Leaves out shard names, sizes and file hashes. New tensor values or another split into shards
  // change tree_sha256 but keep structural_sha256, as long as names, dtypes, shapes and
  // configurations stay the same.
  JsonArray structural_components;
  for (const Json& component : components) {
    const Json& weights = component.at("weights");
    structural_components.push_back(
        Json(JsonObject{{"role", component.at("role")},
                        {"library", component.at("library")},
                        {"class", component.at("class")},
                        {"config_sha256", component.at("config_sha256")},
                        {"tensor_schema_sha256",
                         weights.is_null() ? Json() : weights.at("tensor_schema_sha256")}}));
  }
  const Json structural(JsonObject{{"pipeline_class", *class_name},
                                   {"disabled_components", Json(disabled)},
                                   {"model_index_metadata", Json(metadata)},
                                   {"components", Json(std::move(structural_components))}});
  // Built, like the structural value, from copies before the return below moves files, disabled
  // and metadata away. The root path is not part of it, so a bundle moved elsewhere keeps its
  // digest.
  const std::string tree = digest_of(Json(JsonObject{{"files", Json(files)}}));
  return Json(JsonObject{{"format", Json("vellox-diffusers-bundle-inspection")},
                         {"version", Json(std::int64_t{1})},
                         {"root", Json(root.string())},
                         {"complete", Json(true)},
                         {"pipeline_class", *class_name},
                         {"disabled_components", Json(std::move(disabled))},
                         {"model_index_metadata", Json(std::move(metadata))},
                         {"logical_bytes", Json(logical)},
                         {"allocated_bytes", Json(allocated)},
                         {"files", Json(std::move(files))},
                         {"components", Json(std::move(components))},
                         {"tree_sha256", Json(tree)},
                         {"structural_sha256", Json(digest_of(structural))}});
}

Json inspect_lora(const fs::path& given, const std::optional<std::string>& declared_base,
                  const std::optional<std::string>& selected_base) {
  const fs::path requested = requested_path(given);
  if (is_link(requested)) throw VelloxError("LoRA path is a symbolic link");
  const fs::path source = base::real_path(fs::absolute(requested));
  const std::optional<base::FileStatus> status = base::lstat_path(source);
  // Status and suffix are taken from the resolved path. The suffix test is case-sensitive, so
  // "x.SAFETENSORS" is refused.
  if (!status.has_value() || status->is_symlink() || !status->is_regular() ||
      name_suffix(source.filename().string()) != ".safetensors") {
    throw VelloxError("LoRA must be one regular Safetensors file");
  }
  // A missing and an empty identity are treated alike. Both identities come from the caller; the
  // file itself is not searched for a base.
  if (!declared_base.has_value() || declared_base->empty()) {
    throw VelloxError("LoRA inspection requires an explicit declared base identity");
  }
  if (!selected_base.has_value() || selected_base->empty()) {
    throw VelloxError("LoRA inspection requires an explicit selected base identity");
  }
  // An exact text comparison: a difference in case alone is a mismatch. It runs before the file is
  // parsed or hashed.
  if (*declared_base != *selected_base) {
    throw VelloxError("LoRA base is incompatible: declared=" + base::quoted(*declared_base) +
                      ", selected=" + base::quoted(*selected_base));
  }
  const safetensors::SafetensorsIndex header = safetensors::parse_safetensors(source);
  std::set<std::string> prefixes;
  for (const safetensors::TensorDescriptor& tensor : header.tensors) {
    // Takes the text before the first dot, so "unet.down.0.weight" gives "unet"; a name without a
    // dot adds nothing. The set sorts the prefixes and drops repeats.
    const std::size_t dot = tensor.name.find('.');
    if (dot != std::string::npos) prefixes.insert(tensor.name.substr(0, dot));
  }
  JsonArray target_prefixes;
  for (const std::string& prefix : prefixes) target_prefixes.push_back(Json(prefix));
  // The one header goes through the same summary as a bundle component, so the schema digests of
  // both reports can be compared; a repeated tensor name would throw here.
  const auto summary = tensor_schema_summary({header});
  return Json(JsonObject{{"format", Json("vellox-lora-inspection")},
                         {"version", Json(std::int64_t{1})},
                         {"path", Json(source.string())},
                         {"bytes", Json(static_cast<std::int64_t>(status->size))},
                         {"sha256", Json(bundle_file_sha256(source))},
                         {"declared_base", Json(*declared_base)},
                         {"selected_base", Json(*selected_base)},
                         {"tensors", Json(static_cast<std::int64_t>(header.tensors.size()))},
                         {"target_prefixes", Json(std::move(target_prefixes))},
                         {"tensor_schema_sha256", Json(std::get<2>(summary))}});
}

}  // namespace vellox::diffusion_bundle
