// The file layer of the bundle inspector: strict JSON documents, file digests, the safe listing of
// a bundle tree and the Safetensors weights of one component checked against their shard index.
#include <algorithm>
#include <cerrno>
#include <exception>
#include <functional>
#include <map>
#include <set>
#include <system_error>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/creation/diffusion_bundle/diffusion_bundle.hpp"
#include "vellox/models/mlx_runtime.hpp"

namespace vellox::diffusion_bundle {

namespace fs = std::filesystem;
using base::Json;
using base::JsonArray;
using base::JsonObject;
using errors::FormatError;
using errors::VelloxError;

namespace {

// Reads a bundle folder and turns it into JSON records for the inspections. A recursive walk in
// sorted name order feeds bundle_entries, which hashes the regular files it meets, while
// component_weights parses one component's Safetensors headers, holds them against the shard index
// and passes them to tensor_schema_summary for a count, a byte total and a digest. Entries are
// looked at with lstat, so a symbolic link shows up as a link and not as its target. Input that
// breaks a rule ends the call with an exception, so no partial record is returned.
std::int64_t as_count(std::uint64_t value) { return static_cast<std::int64_t>(value); }

std::string list_form(const std::set<std::string>& texts) {
  std::string out = "[";
  bool first = true;
  for (const std::string& text : texts) {
    if (!first) out += ", ";
    first = false;
    out += base::quoted(text);
  }
  return out + "]";
}

// Compares whole components, so /a/bc is not within /a/b though its text begins the same way; a
// path equal to the root counts as within. Nothing is resolved here: links and ".." have to be
// gone from both paths before the call.
bool within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

bool is_directory_entry(const fs::path& path) {
  const std::optional<base::FileStatus> status = base::lstat_path(path);
  return status.has_value() && status->is_directory();
}

// Visits the folder's children in name order, depth first: that is the component-wise order.
void visit(const fs::path& folder, std::vector<std::string>& parts,
           const std::function<Walk(const WalkEntry&, const base::FileStatus&)>& visitor,
           bool& stopped) {
  std::vector<std::string> names;
  try {
    names = base::list_directory(folder);
  } catch (const std::system_error& error) {
    const int code = error.code().value();
    // A folder that has vanished, is no directory or may not be read counts as empty, and the walk
    // goes on with its siblings. Other errors end the whole walk.
    if (code == EACCES || code == EPERM || code == ENOTDIR || code == ENOENT) return;
    throw;
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    // The flag is shared by reference, so after a stop deep in the tree each outer level returns
    // here before its next sibling.
    if (stopped) return;
    const fs::path path = folder / name;
    const std::optional<base::FileStatus> status = base::lstat_path(path);
    if (!status.has_value()) continue;  // gone since the listing
    parts.push_back(name);
    const Walk next = visitor(WalkEntry{path, parts}, *status);
    if (next == Walk::stop) {
      stopped = true;
    } else if (next == Walk::next && status->is_directory()) {
      // Reached only for Walk::next, so a visitor can keep a folder closed with another answer.
      // The lstat status of a link is not a directory, so links are not followed and cannot lead
      // the walk in circles.
      visit(path, parts, visitor, stopped);
    }
    parts.pop_back();
  }
}

}  // namespace

// Comparing part by part differs from comparing joined text: {"a", "x"} comes before {"a-b"}
// because "a" is a prefix of "a-b", whereas "a/x" would come after "a-b" since '-' sorts before
// '/'.
bool path_parts_less(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

// Keeps the dot and takes the last one: "a.tar.gz" gives ".gz". A leading dot alone (".hidden"), a
// trailing dot ("name.") and no dot at all give an empty result.
std::string name_suffix(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  return std::string(name.substr(dot));
}

// The root itself is not shown to the visitor. A root that is missing, a link or no directory
// means no visits and no error, so a caller that needs an error checks the root first, as
// bundle_entries does.
void walk_tree_streaming(
    const fs::path& root,
    const std::function<Walk(const WalkEntry&, const base::FileStatus&)>& visitor) {
  if (!is_directory_entry(root)) return;
  std::vector<std::string> parts;
  bool stopped = false;
  visit(root, parts, visitor, stopped);
}

std::vector<WalkEntry> walk_tree(const fs::path& root) {
  std::vector<WalkEntry> entries;
  walk_tree_streaming(root, [&](const WalkEntry& entry, const base::FileStatus&) {
    entries.push_back(entry);
    return Walk::next;
  });
  return entries;
}

// Returns the number of tensors, the sum of their byte lengths and a SHA-256 over name, dtype and
// shape. Shard names and tensor data stay out of the digest, so tensors a and b in one file and
// the same two split over two shards give the same value.
std::tuple<std::int64_t, std::int64_t, std::string> tensor_schema_summary(
    const std::vector<safetensors::SafetensorsIndex>& indexes) {
  struct Record {
    const safetensors::TensorDescriptor* tensor;
  };
  std::vector<Record> records;
  std::int64_t payload = 0;
  for (const safetensors::SafetensorsIndex& index : indexes) {
    for (const safetensors::TensorDescriptor& tensor : index.tensors) {
      records.push_back({&tensor});
      payload += as_count(tensor.length);
    }
  }
  // Sorting brings equal names side by side, so the loop below finds a repeat by looking at the
  // record before, and it frees the digest from the order of the shards.
  std::stable_sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
    return a.tensor->name < b.tensor->name;
  });
  JsonArray tensors;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0 && records[i].tensor->name == records[i - 1].tensor->name) {
      throw FormatError("Safetensors component repeats a tensor name across shards");
    }
    JsonArray shape;
    for (const std::uint64_t dimension : records[i].tensor->shape) {
      shape.push_back(Json(as_count(dimension)));
    }
    tensors.push_back(Json(JsonObject{{"name", Json(records[i].tensor->name)},
                                      {"dtype", Json(records[i].tensor->dtype)},
                                      {"shape", Json(std::move(shape))}}));
  }
  const std::int64_t count = static_cast<std::int64_t>(tensors.size());
  const std::string digest =
      format::sha256_bytes(format::canonical_json(Json(JsonObject{{"tensors", Json(tensors)}})));
  return {count, payload, digest};
}

Json read_bundle_json(const fs::path& path) {
  const std::string shown = path.string();
  const std::optional<base::FileStatus> status = base::lstat_path(path);
  if (!status.has_value() || status->is_symlink() || !status->is_regular()) {
    throw VelloxError("required JSON file is missing or unsafe: " + shown);
  }
  if (status->size > MAX_BUNDLE_JSON_BYTES) {
    throw FormatError("JSON file exceeds the safety limit: " + shown);
  }
  Json value;
  try {
    // The read has its own bound because the file can grow after the lstat. The error thrown for
    // that is caught below and comes out as "JSON file is invalid" with this cause nested in it.
    const std::optional<base::Bytes> bytes = base::read_file_bounded(path, MAX_BUNDLE_JSON_BYTES);
    if (!bytes.has_value()) throw std::runtime_error("JSON file grew past its bound");
    value = base::parse_json(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()),
        {.duplicate_keys = base::JsonReadOptions::DuplicateKeys::Reject,
         .max_bytes = MAX_BUNDLE_JSON_BYTES});
  } catch (const base::JsonParseError& error) {
    // A repeated key gets its own message, which names the key in place of the path.
    if (error.reason() == base::JsonParseError::Reason::DuplicateKey) {
      throw FormatError("JSON repeats key " + base::quoted(error.duplicate_key()));
    }
    std::throw_with_nested(FormatError("JSON file is invalid: " + shown));
  } catch (const std::exception&) {
    std::throw_with_nested(FormatError("JSON file is invalid: " + shown));
  }
  if (!value.is_object()) throw FormatError("JSON root must be an object: " + shown);
  return value;
}

std::string bundle_file_sha256(const fs::path& path) {
  return mlx_runtime::file_sha256(path, HASH_BLOCK_SIZE);
}

JsonArray bundle_entries(const fs::path& root) {
  const std::optional<base::FileStatus> status = base::lstat_path(root);
  // Needed before the walk, which would pass over a bad root without an error.
  if (!status.has_value() || status->is_symlink() || !status->is_directory()) {
    throw VelloxError("bundle root is missing or unsafe: " + root.string());
  }
  JsonArray entries;
  walk_tree_streaming(root, [&](const WalkEntry& entry, const base::FileStatus& found) {
    if (found.is_symlink()) {
      throw VelloxError("bundle contains a symbolic link: " + entry.path.string());
    }
    // A folder gives no record of its own, so an empty one leaves no trace in the listing or in a
    // digest made from it.
    if (found.is_directory()) return Walk::next;
    if (!found.is_regular()) {
      throw VelloxError("bundle contains a special file: " + entry.path.string());
    }
    std::string relative;
    for (const std::string& part : entry.parts) {
      if (!relative.empty()) relative += '/';
      relative += part;
    }
    // Folding makes "x.CKPT" compare as ".ckpt". The test comes before the record is built, so a
    // refused file is not hashed.
    const std::string suffix = base::case_fold(name_suffix(entry.parts.back()));
    if (std::find(UNSAFE_WEIGHT_SUFFIXES.begin(), UNSAFE_WEIGHT_SUFFIXES.end(), suffix) !=
        UNSAFE_WEIGHT_SUFFIXES.end()) {
      throw VelloxError("bundle contains an unsafe weight file: " + relative);
    }
    const std::int64_t bytes = as_count(found.size);
    entries.push_back(Json(JsonObject{{"path", Json(relative)},
                                      {"bytes", Json(bytes)},
                                      {"sha256", Json(bundle_file_sha256(entry.path))}}));
    return Walk::next;
  });
  if (entries.empty()) throw VelloxError("bundle contains no files");
  return entries;
}

fs::path component_shard_path(const fs::path& component_root, std::string_view value) {
  const fs::path relative = format::validate_member_path(value);
  fs::path joined = component_root;
  for (const fs::path& part : relative) joined /= part;
  // Both sides are resolved so that a link in a folder on the way counts by where it leads.
  if (!within(base::real_path(joined), base::real_path(component_root))) {
    throw FormatError("shard path escapes its component: " + base::quoted(value));
  }
  // Returned unresolved, so the caller's lstat can still see whether the last part is a link.
  return joined;
}

// Gives nullopt when the folder holds neither weights nor an index; the caller decides by class
// whether that is an error. Otherwise two layouts pass: one lone weight file, or one index that
// names exactly the weight files present. Subfolders are not searched.
std::optional<Json> component_weights(const fs::path& component_root) {
  std::vector<std::string> names;
  if (is_directory_entry(component_root)) names = base::list_directory(component_root);
  std::sort(names.begin(), names.end());
  std::vector<std::string> weights;
  std::vector<std::string> indexes;
  for (const std::string& name : names) {
    if (name.ends_with(".safetensors.index.json")) {
      indexes.push_back(name);
    } else if (name.ends_with(".safetensors")) {
      weights.push_back(name);
    }
  }
  if (indexes.size() > 1) {
    throw FormatError("component has multiple Safetensors indexes: " + component_root.string());
  }
  std::vector<safetensors::SafetensorsIndex> headers;
  JsonArray shards;
  Json index_name;  // null for a lone file
  if (indexes.empty()) {
    if (weights.empty()) return std::nullopt;
    // Without an index nothing says which of several files belong together, so no choice is made.
    if (weights.size() > 1) {
      throw FormatError("multiple Safetensors files lack an unambiguous shard index: " +
                        component_root.string());
    }
    const fs::path file = component_root / weights.front();
    headers.push_back(safetensors::parse_safetensors(file));
    const std::optional<base::FileStatus> status = base::lstat_path(file);
    shards.push_back(
        Json(JsonObject{{"path", Json(weights.front())},
                        {"bytes", Json(as_count(status.has_value() ? status->size : 0))},
                        {"sha256", Json(bundle_file_sha256(file))},
                        {"tensors", Json(as_count(headers.back().tensors.size()))}}));
  } else {
    index_name = Json(indexes.front());
    const fs::path index_path = component_root / indexes.front();
    const Json document = read_bundle_json(index_path);
    const Json* weight_map = document.find("weight_map");
    if (weight_map == nullptr || !weight_map->is_object() || weight_map->as_object().size() == 0) {
      throw FormatError("shard index has no weight_map: " + index_path.string());
    }
    // Two views of the index: tensor name to shard name, compared with the headers at the end, and
    // the set of shard names, compared with the folder first.
    std::map<std::string, std::string> expected;
    std::set<std::string> referenced;
    for (const auto& member : weight_map->as_object()) {
      if (member.key.empty() || !member.value.is_string() ||
          member.value.as_string_view().empty()) {
        throw FormatError("shard index weight_map is malformed: " + index_path.string());
      }
      expected.insert_or_assign(std::string(member.key), member.value.as_string());
      referenced.insert(member.value.as_string());
    }
    const std::set<std::string> actual(weights.begin(), weights.end());
    // Must hold both ways. If the index names a and b and the folder holds b and c, the message
    // gives a as missing and c as unindexed. A name with a subfolder in it counts as missing,
    // since the listing has plain names.
    if (referenced != actual) {
      std::set<std::string> missing;
      std::set<std::string> unindexed;
      std::set_difference(referenced.begin(), referenced.end(), actual.begin(), actual.end(),
                          std::inserter(missing, missing.end()));
      std::set_difference(actual.begin(), actual.end(), referenced.begin(), referenced.end(),
                          std::inserter(unindexed, unindexed.end()));
      throw FormatError("shard index/files differ: missing=" + list_form(missing) +
                        ", unindexed=" + list_form(unindexed));
    }
    std::map<std::string, std::string> found;
    std::int64_t payload = 0;
    for (const std::string& name : referenced) {
      const fs::path shard = component_shard_path(component_root, name);
      const std::optional<base::FileStatus> status = base::lstat_path(shard);
      if (!status.has_value() || status->is_symlink() || !status->is_regular()) {
        throw VelloxError("declared shard is missing or unsafe: " + shard.string());
      }
      headers.push_back(safetensors::parse_safetensors(shard));
      for (const safetensors::TensorDescriptor& tensor : headers.back().tensors) {
        if (!found.emplace(tensor.name, name).second) {
          throw FormatError("tensor " + base::quoted(tensor.name) + " appears in multiple shards");
        }
        payload += as_count(tensor.length);
      }
      shards.push_back(
          Json(JsonObject{{"path", Json(name)},
                          {"bytes", Json(as_count(status->size))},
                          {"sha256", Json(bundle_file_sha256(shard))},
                          {"tensors", Json(as_count(headers.back().tensors.size()))}}));
    }
    // Equal maps mean the same tensor names, each in the shard the index gives: a tensor missing
    // from the headers, one unknown to the index and one listed under the wrong shard fail alike.
    if (found != expected) {
      throw FormatError("shard index tensor assignments do not match shard headers");
    }
    const Json* metadata = document.find("metadata");
    if (metadata != nullptr && !metadata->is_object()) {
      throw FormatError("shard index metadata must be an object");
    }
    const Json* total = metadata == nullptr ? nullptr : metadata->find("total_size");
    // An absent or null total is accepted. One that is present must be an integer equal to the
    // summed tensor lengths, not the file sizes: tensors of 100 and 28 bytes need 128, whatever
    // the headers take up.
    if (total != nullptr && !total->is_null() &&
        (!total->is_integer() || total->to_int64() != std::optional<std::int64_t>(payload))) {
      throw FormatError("shard index metadata.total_size is inconsistent");
    }
  }
  const auto [tensors, payload_bytes, schema] = tensor_schema_summary(headers);
  return Json(JsonObject{{"index", index_name},
                         {"shards", Json(std::move(shards))},
                         {"tensors", Json(tensors)},
                         {"tensor_payload_bytes", Json(payload_bytes)},
                         {"tensor_schema_sha256", Json(schema)}});
}

}  // namespace vellox::diffusion_bundle
