/*
 * Loads GGUF members into in-memory bundles, groups them by a digest of their tensor schema, and
 * estimates what each group would take up if its members were stored against one parent.
 * load_gguf_bundle parses files and fills the totals; the estimates then work on those bundles
 * alone and open no file. analyze_bundles tries every member of a group as parent through
 * family_storage_graph, which prices each other member with estimate_child_storage, and recommends
 * the cheapest. Of the two entry points at the end, one stops at the first member that fails to
 * load, while the other lists such members and carries on.
 */
#include "vellox/creation/model_family.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>
#include <system_error>

#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"

namespace vellox::model_family {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonArray;
using base::JsonObject;
using errors::VelloxError;

// Nearest integer, an exact half to the even neighbour (the default floating-point rounding mode).
std::uint64_t round_even(double value) {
  const double rounded = std::nearbyint(value);
  // Written as a negated comparison so that NaN is refused too. The upper bound is 2^64, which a
  // double holds exactly, and a cast from outside the range would be undefined behaviour.
  if (!(rounded >= 0) || rounded >= 18446744073709551616.0) {
    throw std::overflow_error("storage estimate outside the byte range");
  }
  return static_cast<std::uint64_t>(rounded);
}

std::uint64_t checked_add(std::uint64_t a, std::uint64_t b) {
  // Compares against the room left above a, because a + b itself would wrap silently.
  if (b > std::numeric_limits<std::uint64_t>::max() - a) {
    throw std::overflow_error("byte total outside the 64-bit range");
  }
  return a + b;
}

// The home prefix is expanded first, since absolute() would otherwise put the working directory in
// front of "~". A path with no expansion is used as given.
fs::path resolved(const fs::path& path, base::PathResolver& resolver) {
  return resolver.real_path(fs::absolute(base::expand_user(path).value_or(path)));
}

Json shape_json(const std::vector<std::uint64_t>& shape) {
  JsonArray out;
  for (std::uint64_t dimension : shape) out.emplace_back(dimension);
  return out;
}

// Covers the architecture plus tensor names and shapes. Types, lengths and contents stay out, so
// two quantizations of one model get the same digest and can be compared.
std::string schema_digest(const std::optional<std::string>& architecture,
                          const std::vector<BundleTensor>& tensors) {
  // Sorting by name makes the digest independent of file and tensor order. Pointers are sorted
  // because tensor_positions holds indexes into the original vector, which must keep its order.
  std::vector<const BundleTensor*> sorted;
  for (const BundleTensor& tensor : tensors) sorted.push_back(&tensor);
  std::sort(sorted.begin(), sorted.end(),
            [](const BundleTensor* a, const BundleTensor* b) { return a->name < b->name; });
  JsonArray entries;
  for (const BundleTensor* tensor : sorted) {
    entries.emplace_back(JsonObject{{"name", tensor->name}, {"shape", shape_json(tensor->shape)}});
  }
  // A missing architecture is hashed as null, so it forms a schema of its own instead of matching
  // a named one.
  const Json schema = JsonObject{
      {"architecture", architecture ? Json(*architecture) : Json()},
      {"tensors", std::move(entries)},
  };
  return format::sha256_bytes(format::canonical_json(schema));
}

// Checks the member list before any file is touched; one message covers every kind of failure, and
// require_one decides whether an empty list is accepted.
std::vector<std::string> intake(const std::vector<FamilyMember>& members, bool require_one,
                                const char* message) {
  std::vector<std::string> labels;
  for (const FamilyMember& member : members) labels.push_back(member.label);
  const std::set<std::string> distinct(labels.begin(), labels.end());
  // Duplicates show up as a size difference: labels a, b, a give 2 distinct values against 3
  // labels.
  if ((require_one && members.empty()) || members.size() > MAX_FAMILY_MEMBERS ||
      distinct.size() != labels.size() || distinct.contains("")) {
    throw VelloxError(message);
  }
  return labels;
}

// Fits the exact_reuse, predictor and fallback sections of an edge; framing carries no tensor
// count.
Json counted(const Json& edge, const char* section) { return edge.at(section).at("tensors"); }

std::uint64_t integer(const Json& value) { return value.to_uint64().value(); }

}  // namespace

// The map is built once, on the first call, and shared afterwards. estimate_child_storage relies
// on this when it compares an iterator from one call with end() from another. Direction matters: a
// Q8_0 parent predicts a Q5_0 child, but the reverse pair has no entry.
const std::map<std::pair<std::string, std::string>, double>& PREDICTOR_RATIOS() {
  static const std::map<std::pair<std::string, std::string>, double> ratios = {
      {{"Q8_0", "Q5_0"}, 0.1309},
      {{"Q8_0", "Q5_1"}, 0.2153},
  };
  return ratios;
}

// Returns null for an unknown name. The pointer refers into tensors, so it must not be kept across
// a change to that vector.
const BundleTensor* Bundle::find(const std::string& name) const {
  const auto it = tensor_positions.find(name);
  return it == tensor_positions.end() ? nullptr : &tensors[it->second];
}

std::string gguf_tensor_digest(const gguf::GGUFIndex& index, const gguf::GGUFTensor& tensor,
                               std::uint64_t chunk_size) {
  // A zero chunk would make the loop request empty reads and mistake the result for a file that
  // ended early.
  if (chunk_size == 0) throw std::invalid_argument("chunk_size must be positive");
  base::Sha256 digest;
  const base::ReadableFile file = base::open_read_only(index.path, base::Links::Follow);
  // Sized to the smaller of chunk and tensor, so small tensors need no full chunk; each later
  // request fits, because remaining never exceeds the length.
  base::Bytes block(static_cast<std::size_t>(std::min(chunk_size, tensor.length)));
  std::uint64_t remaining = tensor.length;
  std::uint64_t position = tensor.offset;
  while (remaining != 0) {
    const std::size_t want = static_cast<std::size_t>(std::min(remaining, chunk_size));
    // A read may return less than asked, so only the bytes received are hashed and the position
    // moves by that amount. With full reads, a 20-byte tensor and a chunk of 8 take steps of 8, 8
    // and 4.
    const std::size_t got =
        base::read_at(file.fd.get(), std::span<std::uint8_t>(block.data(), want), position);
    if (got == 0) {
      throw errors::IntegrityError("GGUF tensor changed while analyzing: " + index.path.string() +
                                   ":" + tensor.name);
    }
    digest.update(base::ByteView(block.data(), got));
    remaining -= got;
    position += got;
  }
  return digest.finish_hex();
}

Bundle load_gguf_bundle(const std::string& label, const std::vector<fs::path>& paths,
                        bool hash_tensors, std::uint64_t chunk_size,
                        base::PathResolver* given_resolver) {
  std::vector<fs::path> files;
  base::PathResolver own_resolver;  // a bundle's files mostly share one folder
  base::PathResolver& resolver = given_resolver != nullptr ? *given_resolver : own_resolver;
  for (const fs::path& path : paths) files.push_back(resolved(path, resolver));
  if (files.empty()) throw VelloxError("GGUF bundle " + base::quoted(label) + " has no files");

  std::vector<gguf::GGUFIndex> indexes;
  for (const fs::path& path : files) indexes.push_back(gguf::parse_gguf(path));

  // A file without a string value here adds nothing, so shards that omit the architecture can sit
  // beside one that names it. Only two different names are a conflict.
  std::set<std::string> architectures;
  for (const gguf::GGUFIndex& index : indexes) {
    const gguf::MetadataValue value = index.metadata_value("general.architecture");
    if (const std::string* text = std::get_if<std::string>(&value)) architectures.insert(*text);
  }
  if (architectures.size() > 1) {
    throw VelloxError("GGUF bundle " + base::quoted(label) + " mixes architectures");
  }

  Bundle bundle;
  std::uint64_t tensor_bytes = 0;
  for (const gguf::GGUFIndex& index : indexes) {
    for (const gguf::GGUFTensor& tensor : index.tensors) {
      // Names must be unique across all files of the bundle, as tensor_positions keeps one index
      // per name. Testing before hashing avoids reading a tensor that will be refused.
      if (bundle.tensor_positions.contains(tensor.name)) {
        throw VelloxError("GGUF bundle " + base::quoted(label) + " repeats tensor " +
                          base::quoted(tensor.name));
      }
      std::optional<std::string> sha256;
      if (hash_tensors) sha256 = gguf_tensor_digest(index, tensor, chunk_size);
      // The size before push_back is the index the tensor is about to receive, so this line has to
      // come first.
      bundle.tensor_positions.emplace(tensor.name, bundle.tensors.size());
      bundle.tensors.push_back({.name = tensor.name,
                                .dtype = tensor.dtype,
                                .shape = tensor.shape,
                                .length = tensor.length,
                                .path = index.path,
                                .offset = tensor.offset,
                                .sha256 = std::move(sha256)});
      std::uint64_t& total = bundle.type_bytes[tensor.dtype];
      total = checked_add(total, tensor.length);
      tensor_bytes = checked_add(tensor_bytes, tensor.length);
    }
    // Adds the whole file, not just its tensors; the difference becomes framing. A 1000-byte file
    // with 900 tensor bytes leaves 100.
    bundle.bytes = checked_add(bundle.bytes, index.file_size);
  }
  if (!architectures.empty()) bundle.architecture = *architectures.begin();
  // Needs the architecture and the complete tensor list, so it runs after both are set.
  bundle.schema_sha256 = schema_digest(bundle.architecture, bundle.tensors);
  // Each file's tensors lie inside it without overlap, so the sum never exceeds the files' sizes.
  bundle.framing_bytes = bundle.bytes - tensor_bytes;
  bundle.label = label;
  bundle.paths = std::move(files);
  bundle.indexes = std::move(indexes);
  return bundle;
}

// Puts each child tensor in exactly one class, tried in the order exact, predictor, fallback. The
// result is the extra cost of the child alone; the parent's own storage is added by
// family_storage_graph.
Json estimate_child_storage(const Bundle& parent, const Bundle& child) {
  if (parent.schema_sha256 != child.schema_sha256) {
    throw VelloxError("cannot plan storage across incompatible GGUF schemas");
  }
  std::uint64_t exact_tensors = 0, exact_bytes = 0;
  std::uint64_t predictor_tensors = 0, predictor_target_bytes = 0, predictor_estimated_bytes = 0;
  std::uint64_t fallback_tensors = 0, fallback_bytes = 0;
  std::map<std::string, std::uint64_t> pairs;
  for (const auto& [name, position] : child.tensor_positions) {
    const BundleTensor& target = child.tensors[position];
    const BundleTensor* base = parent.find(name);
    if (base == nullptr) {
      // Equal schemas hold equal tensor names; a hand-built bundle may still break that.
      throw VelloxError("cannot plan storage across incompatible GGUF schemas");
    }
    // Both digests are required, so bundles loaded without hashing never reach this branch. An
    // identical 1000-byte tensor then costs an estimated 980 as fallback instead of nothing.
    if (base->sha256 && target.sha256 && base->length == target.length &&
        *base->sha256 == *target.sha256) {
      ++exact_tensors;
      exact_bytes = checked_add(exact_bytes, target.length);
      continue;
    }
    // The type pair must be listed and the shapes must match. A 1000000-byte Q5_0 tensor over a
    // Q8_0 parent is estimated at 130900 bytes.
    const auto ratio = PREDICTOR_RATIOS().find({base->dtype, target.dtype});
    if (base->shape == target.shape && ratio != PREDICTOR_RATIOS().end()) {
      ++predictor_tensors;
      predictor_target_bytes = checked_add(predictor_target_bytes, target.length);
      // Rounded per tensor, whereas fallback and framing are rounded once on their sums. Two
      // 10-byte Q5_0 tensors give 1 + 1 = 2, although 20 * 0.1309 would round to 3.
      predictor_estimated_bytes =
          checked_add(predictor_estimated_bytes,
                      round_even(static_cast<double>(target.length) * ratio->second));
      std::uint64_t& tally = pairs[base->dtype + "->" + target.dtype];
      tally = checked_add(tally, target.length);
    } else {
      ++fallback_tensors;
      fallback_bytes = checked_add(fallback_bytes, target.length);
      // The suffix separates these bytes from predicted ones of the same type pair, which can
      // occur when only the shapes differ.
      std::uint64_t& tally = pairs[base->dtype + "->" + target.dtype + ":fallback"];
      tally = checked_add(tally, target.length);
    }
  }
  // An exact half goes to the even side: 101 framing bytes give 50.5 and are counted as 50.
  const std::uint64_t framing_estimated =
      round_even(static_cast<double>(child.framing_bytes) * FRAMING_STORAGE_RATIO);
  const std::uint64_t fallback_estimated =
      round_even(static_cast<double>(fallback_bytes) * FALLBACK_STORAGE_RATIO);
  // Exact bytes are left out on purpose of the sum: reused tensors are reported but add no
  // estimated storage.
  const std::uint64_t marginal =
      checked_add(checked_add(framing_estimated, predictor_estimated_bytes), fallback_estimated);

  JsonObject pair_tally;
  for (const auto& [key, bytes] : pairs) pair_tally.insert_or_assign(key, bytes);
  JsonObject out;
  out.insert_or_assign("parent", parent.label);
  out.insert_or_assign("child", child.label);
  out.insert_or_assign("exact_reuse",
                       JsonObject{{"tensors", exact_tensors}, {"bytes", exact_bytes}});
  out.insert_or_assign("predictor",
                       JsonObject{{"tensors", predictor_tensors},
                                  {"target_bytes", predictor_target_bytes},
                                  {"estimated_stored_bytes", predictor_estimated_bytes}});
  out.insert_or_assign("fallback", JsonObject{{"tensors", fallback_tensors},
                                              {"raw_bytes", fallback_bytes},
                                              {"estimated_stored_bytes", fallback_estimated}});
  out.insert_or_assign("framing", JsonObject{{"raw_bytes", child.framing_bytes},
                                             {"estimated_stored_bytes", framing_estimated}});
  out.insert_or_assign("pairs", std::move(pair_tally));
  out.insert_or_assign("estimated_marginal_bytes", marginal);
  return out;
}

// Prices a star in which every other member hangs directly from the parent. The raw total includes
// the parent, so both sides of the saving cover the same members.
Json family_storage_graph(const Bundle& parent, const std::vector<const Bundle*>& family) {
  JsonArray edges;
  std::uint64_t family_raw = 0;
  for (const Bundle* member : family) {
    family_raw = checked_add(family_raw, member->bytes);
    // The parent is recognised by its label, so labels must be unique within a family; a second
    // bundle with the same label would get no edge while its raw bytes still counted.
    if (member->label != parent.label) edges.push_back(estimate_child_storage(parent, *member));
  }
  // The parent is priced on its whole file size, framing included, at one ratio.
  const std::uint64_t root = round_even(static_cast<double>(parent.bytes) * PARENT_STORAGE_RATIO);
  std::uint64_t estimated = root, predicted = 0, exact = 0, fallback = 0;
  for (const Json& edge : edges) {
    estimated = checked_add(estimated, integer(edge.at("estimated_marginal_bytes")));
    // These are tensor counts, bounded by what fits in memory, so plain addition is enough here,
    // unlike for the byte totals.
    predicted += integer(counted(edge, "predictor"));
    exact += integer(counted(edge, "exact_reuse"));
    fallback += integer(counted(edge, "fallback"));
  }
  // The max avoids dividing by zero when there are no raw bytes. Example: a 1000-byte Q8_0 parent
  // costs 980; a 1000-byte child with 100 framing and 900 Q5_0 bytes costs 50 + 118 = 168. That is
  // 1148 of 2000, a saving of 0.426.
  const double saving = 1.0 - static_cast<double>(estimated) /
                                  static_cast<double>(std::max<std::uint64_t>(family_raw, 1));
  JsonObject out;
  out.insert_or_assign("parent", parent.label);
  out.insert_or_assign("root_raw_bytes", parent.bytes);
  out.insert_or_assign("root_estimated_stored_bytes", root);
  out.insert_or_assign("estimated_family_bytes", estimated);
  out.insert_or_assign("estimated_saving_vs_raw_fraction", saving);
  out.insert_or_assign("predicted_tensors", predicted);
  out.insert_or_assign("exact_reuse_tensors", exact);
  out.insert_or_assign("fallback_tensors", fallback);
  out.insert_or_assign("edges", std::move(edges));
  return out;
}

Json analyze_bundles(const std::vector<Bundle>& bundles, AnalyzeBundlesOptions options) {
  // Holds pointers into the caller's vector, which must stay unchanged while the analysis runs.
  std::map<std::string, std::vector<const Bundle*>> groups;  // ascending by schema digest
  std::uint64_t raw_bytes = 0;
  for (const Bundle& bundle : bundles) {
    groups[bundle.schema_sha256].push_back(&bundle);
    raw_bytes = checked_add(raw_bytes, bundle.bytes);
  }
  // All groups are checked before any estimate starts, so an oversized family fails without wasted
  // work. At the limit of 64 members there are 64 * 63 = 4032 edges.
  for (const auto& [id, family] : groups) {
    if (family.size() > MAX_ANALYSED_FAMILY_MEMBERS) {
      throw VelloxError("GGUF family " + id + " has " + std::to_string(family.size()) +
                        " members; a family analysis takes at most " +
                        std::to_string(MAX_ANALYSED_FAMILY_MEMBERS));
    }
  }

  JsonArray families;
  for (const auto& [id, family] : groups) {
    JsonArray candidates;
    std::uint64_t family_raw = 0;
    for (const Bundle* parent : family) {
      candidates.push_back(family_storage_graph(*parent, family));
      family_raw = checked_add(family_raw, parent->bytes);
    }
    // Cheapest candidate first, with equal estimates ordered by label, so that the recommendation
    // does not depend on the order in which members were given.
    std::stable_sort(candidates.begin(), candidates.end(), [](const Json& a, const Json& b) {
      const std::uint64_t x = integer(a.at("estimated_family_bytes"));
      const std::uint64_t y = integer(b.at("estimated_family_bytes"));
      if (x != y) return x < y;
      return a.at("parent").as_string_view() < b.at("parent").as_string_view();
    });
    std::vector<const Bundle*> sorted = family;
    std::sort(sorted.begin(), sorted.end(),
              [](const Bundle* a, const Bundle* b) { return a->label < b->label; });
    JsonArray members;
    for (const Bundle* bundle : sorted) {
      JsonArray paths;
      for (const fs::path& path : bundle->paths) paths.emplace_back(path.string());
      JsonObject type_bytes;
      for (const auto& [type, bytes] : bundle->type_bytes) type_bytes.insert_or_assign(type, bytes);
      JsonObject member;
      member.insert_or_assign("label", bundle->label);
      member.insert_or_assign("paths", std::move(paths));
      member.insert_or_assign("files", bundle->paths.size());
      member.insert_or_assign("bytes", bundle->bytes);
      member.insert_or_assign("framing_bytes", bundle->framing_bytes);
      member.insert_or_assign("tensors", bundle->tensors.size());
      member.insert_or_assign("type_bytes", std::move(type_bytes));
      members.emplace_back(std::move(member));
    }
    // Every group has at least one member, so a front candidate exists. The reference points into
    // candidates, so everything taken from it must be read before that array is moved into the
    // entry.
    const Json& best = candidates.front();
    JsonObject entry;
    entry.insert_or_assign("id", id);
    // Any member would serve, because the architecture is part of the digest that they share.
    entry.insert_or_assign("architecture", family.front()->architecture
                                               ? Json(*family.front()->architecture)
                                               : Json());
    entry.insert_or_assign("members", std::move(members));
    entry.insert_or_assign("raw_family_bytes", family_raw);
    entry.insert_or_assign("recommended_parent", best.at("parent"));
    entry.insert_or_assign("estimated_family_bytes", best.at("estimated_family_bytes"));
    entry.insert_or_assign("estimated_saving_vs_raw_fraction",
                           best.at("estimated_saving_vs_raw_fraction"));
    JsonObject graph;
    graph.insert_or_assign("root", best.at("parent"));
    // Edges run only from the root to a member, never from one child to another.
    graph.insert_or_assign("maximum_depth", 1);
    graph.insert_or_assign("edges", best.at("edges"));
    entry.insert_or_assign("candidates", std::move(candidates));
    entry.insert_or_assign("storage_graph", std::move(graph));
    entry.insert_or_assign("estimate", true);
    families.emplace_back(std::move(entry));
  }

  // Both counts are taken before the arrays are moved into the document further down.
  const std::size_t rejected_count = options.rejected.size();
  const std::size_t family_count = families.size();
  JsonObject totals;
  // Counts loaded bundles only; members that failed to load appear under rejected_members, and
  // their bytes are not in raw_bytes.
  totals.insert_or_assign("members", bundles.size());
  totals.insert_or_assign("families", family_count);
  // Grouping leaves nobody over: a member whose schema no other shares becomes a family of one,
  // with no edges.
  totals.insert_or_assign("incompatible_members", 0);
  totals.insert_or_assign("rejected_members", rejected_count);
  totals.insert_or_assign("raw_bytes", raw_bytes);
  JsonObject out;
  out.insert_or_assign("format", "vellox-gguf-family-analysis");
  out.insert_or_assign("version", 1);
  out.insert_or_assign("read_only", true);
  out.insert_or_assign("hash_tensors", options.hash_tensors);
  out.insert_or_assign("families", std::move(families));
  out.insert_or_assign("incompatible", Json::array());
  out.insert_or_assign("rejected", std::move(options.rejected));
  out.insert_or_assign("totals", std::move(totals));
  return out;
}

// All members are loaded before the analysis begins. With hashing on, every tensor byte is read,
// which is what makes exact reuse detectable.
Json analyze_gguf_families(const std::vector<FamilyMember>& members, AnalyzeOptions options) {
  intake(members, true, "GGUF analysis requires 1+ uniquely labelled members");
  std::vector<Bundle> bundles;
  for (const FamilyMember& member : members) {
    bundles.push_back(
        load_gguf_bundle(member.label, member.paths, options.hash_tensors, options.chunk_size));
  }
  return analyze_bundles(bundles, {.hash_tensors = options.hash_tensors});
}

// An empty list is accepted and yields a document without families. As hashing is off, the chunk
// size has no effect and identical tensors are estimated as predicted or fallback storage.
Json discover_gguf_family_candidates(const std::vector<FamilyMember>& members,
                                     DiscoverOptions options) {
  intake(members, false, "GGUF discovery requires unique non-empty labels");
  std::vector<Bundle> bundles;
  JsonArray rejected;
  for (const FamilyMember& member : members) {
    try {
      bundles.push_back(load_gguf_bundle(member.label, member.paths, false, options.chunk_size,
                                         options.resolver));
      // Success skips the code below; the empty handlers fall through to it and record the member.
      // Other exceptions, such as the std::overflow_error from checked_add, still end the whole
      // call.
      continue;
    } catch (const VelloxError&) {
    } catch (const std::system_error&) {
    } catch (const std::invalid_argument&) {
    }
    // Paths are only expanded here, not resolved, because resolving them may be the very step that
    // failed.
    JsonArray paths;
    for (const fs::path& path : member.paths) {
      paths.emplace_back(base::expand_user(path).value_or(path).string());
    }
    rejected.emplace_back(JsonObject{{"label", member.label},
                                     {"paths", std::move(paths)},
                                     {"reason", "invalid or unsupported GGUF bundle"}});
  }
  return analyze_bundles(bundles, {.hash_tensors = false, .rejected = std::move(rejected)});
}

}  // namespace vellox::model_family
