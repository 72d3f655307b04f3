// Families of quantizations of one model: distinct member labels, the family key, the recommended
// parent and the estimated savings of storing the others against it.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "base/bytes.hpp"
#include "base/sha256.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/models/lmstudio_models/internal.hpp"

namespace vellox::lmstudio_models {
namespace {

using base::Json;
using base::JsonArray;
using base::JsonObject;

// Estimated stored size as a fraction of the logical size, for a member kept on its own and for
// one predicted from its parent: 1000 bytes count as 980 or 160.
constexpr double STANDALONE_COST = 0.98;
constexpr double PREDICTED_COST = 0.16;

// The ranges are spelled out in ASCII, so the result does not depend on the locale.
bool label_character(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// Accepts 1 to 128 characters starting with a letter or digit: "4bit.v2" passes, ".hidden" does
// not.
bool is_label(std::string_view text) noexcept {
  if (text.empty() || text.size() > 128) return false;
  const char first = text.front();
  if (!label_character(first) || first == '.' || first == '_' || first == '-') return false;
  return std::all_of(text.begin(), text.end(), label_character);
}

// Turns any name into the start of a valid label. Each run of other characters becomes one dash,
// marks at both ends are trimmed, and the rest is cut to 63 characters: "My Model (4bit)" becomes
// "My-Model-4bit".
std::string label_prefix(std::string_view name) {
  std::string cleaned;
  bool in_run = false;
  for (const char c : name) {
    if (label_character(c)) {
      cleaned += c;
      in_run = false;
    } else if (!in_run) {
      cleaned += '-';
      in_run = true;
    }
  }
  const std::size_t first = cleaned.find_first_not_of("._-");
  // A name made only of marks, such as "___", has nothing left to keep.
  if (first == std::string::npos) return "model";
  const std::size_t last = cleaned.find_last_not_of("._-");
  // With 63 characters here, a dash and a 64-digit SHA-256 in hex, the finished label is at most
  // 128 long, exactly what is_label allows.
  std::string prefix = cleaned.substr(first, last - first + 1).substr(0, 63);
  return prefix.empty() ? "model" : prefix;
}

// Rounds to the nearest whole byte instead of cutting off: 10 bytes at 0.16 is 1.6 and counts as
// 2.
std::uint64_t cost(std::uint64_t logical_bytes, double ratio) {
  return static_cast<std::uint64_t>(std::nearbyint(static_cast<double>(logical_bytes) * ratio));
}

// Missing or malformed quantization counts as not affine, which makes the caller fall back to the
// higher standalone cost.
bool is_affine(const ModelBundle& bundle) {
  if (!bundle.quantization || !bundle.quantization->is_object()) return false;
  const Json* mode = bundle.quantization->find("mode");
  return mode != nullptr && mode->is_string() && mode->as_string() == "affine";
}

Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

JsonArray text_array(const std::vector<std::string>& values) {
  JsonArray out;
  for (const std::string& value : values) out.emplace_back(value);
  return out;
}

// The "files" field is a count, while the required and weight files are listed by name. Absent
// quantization is written as null.
Json member_entry(const ModelBundle& bundle, const std::string& label) {
  const std::optional<Json> quantization = detail::normalized_quantization(bundle.quantization);
  return JsonObject{{"id", bundle.id},
                    {"label", label},
                    {"root", bundle.root},
                    {"paths", JsonArray{Json(bundle.root)}},
                    {"files", static_cast<std::uint64_t>(bundle.files.size())},
                    {"required_files", text_array(bundle.required_files)},
                    {"weight_files", text_array(bundle.weight_files)},
                    {"complete", bundle.complete},
                    {"logical_bytes", bundle.logical_bytes},
                    {"physical_bytes", bundle.physical_bytes},
                    {"reclaimable_estimate_bytes", bundle.reclaimable_estimate_bytes},
                    {"tensors", bundle.tensors},
                    {"shards", bundle.shards},
                    {"quantization", quantization ? *quantization : Json(nullptr)}};
}

}  // namespace

bool is_member_label(std::string_view text) noexcept { return is_label(text); }

namespace detail {

// Bundles with equal keys form one family. An incomplete bundle, or one without both structural
// digests, gets no key and ends up among the rejected.
std::optional<std::string> bundle_family_key(const ModelBundle& bundle) {
  if (!bundle.complete || !bundle.structural_sha256 || !bundle.tensor_schema_sha256) {
    return std::nullopt;
  }
  // An absent architecture or tokenizer digest is hashed as null, so two bundles that both lack it
  // can still match, while one that has it cannot match one that lacks it.
  return canonical_sha256(JsonObject{{"format", bundle.format},
                                     {"architecture", optional_text(bundle.architecture)},
                                     {"base_identity", bundle.base_identity},
                                     {"structural_sha256", *bundle.structural_sha256},
                                     {"tensor_schema_sha256", *bundle.tensor_schema_sha256},
                                     {"tokenizer_sha256", optional_text(bundle.tokenizer_sha256)}});
}

// Sums the allocated size of the files as they are on disk now, not as they were when inspected. A
// file reached through several paths counts once.
std::uint64_t physical_bytes(const std::vector<const ModelBundle*>& bundles) {
  std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
  std::uint64_t total = 0;
  for (const ModelBundle* bundle : bundles) {
    for (const ModelFile& file : bundle->files) {
      struct stat status {};
      if (::stat(file.path.c_str(), &status) != 0) continue;  // gone since the inspection
      // Device and inode together identify a file, so hard links share one entry; stat follows
      // symlinks, so these resolve to their target's entry.
      if (!seen.insert({status.st_dev, status.st_ino}).second) continue;
      base::FileStatus measured;
      measured.size = static_cast<std::uint64_t>(status.st_size);
      measured.allocated_blocks = static_cast<std::uint64_t>(status.st_blocks);
      total += allocated_bytes(measured);
    }
  }
  return total;
}

}  // namespace detail

// Gives each identity a distinct label. Valid names that occur once are kept as they are; the rest
// get a cleaned prefix and a hash of their identity. The result lists the kept names first, not in
// input order, so callers must look labels up by identity.
std::vector<std::pair<std::string, std::string>> family_member_labels(
    const std::vector<std::pair<std::string, std::string>>& members) {
  std::set<std::string> identities;
  std::map<std::string, std::size_t> name_counts;
  for (const auto& [identity, name] : members) {
    identities.insert(identity);
    ++name_counts[name];
  }
  // Labels are looked up by identity, so a repeated one would make two members indistinguishable.
  if (identities.size() != members.size()) {
    throw errors::VelloxError("model discovery repeats an inventory identity");
  }
  std::vector<std::pair<std::string, std::string>> labels;
  std::set<std::string> labelled;
  std::set<std::string> used;
  for (const auto& [identity, name] : members) {
    // A name shared by two members is kept by neither; both get a hashed label, so neither depends
    // on which came first.
    if (name_counts[name] == 1 && is_label(name)) {
      labels.emplace_back(identity, name);
      labelled.insert(identity);
      used.insert(name);
    }
  }
  std::vector<const std::pair<std::string, std::string>*> rest;
  for (const auto& member : members) {
    if (!labelled.contains(member.first)) rest.push_back(&member);
  }
  // Sorted by identity, then name, so that the outcome of a label collision does not depend on
  // input order.
  std::sort(rest.begin(), rest.end(), [](const auto* a, const auto* b) { return *a < *b; });
  for (const auto* member : rest) {
    const std::string prefix = label_prefix(member->second);
    std::string label = prefix + "-" + base::sha256_hex(base::as_bytes(member->first));
    // Runs only if the hashed label is already taken, for example by a member whose plain name is
    // that very text. The counter is then hashed in after a zero byte, which separates it from the
    // identity, until a free label appears.
    for (std::uint64_t counter = 1; used.contains(label); ++counter) {
      const std::string salted = member->first + std::string(1, '\0') + std::to_string(counter);
      label = prefix + "-" + base::sha256_hex(base::as_bytes(salted));
    }
    used.insert(label);
    labels.emplace_back(member->first, std::move(label));
  }
  return labels;
}

// Labels all bundles, groups them by family key, then picks a parent and estimates the savings for
// each group. Bundle ids must be unique, or the labelling throws.
Json discover_mlx_family_candidates(const std::vector<ModelBundle>& bundles) {
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(bundles.size());
  for (const ModelBundle& bundle : bundles) pairs.emplace_back(bundle.id, bundle.name);
  std::map<std::string, std::string> labels;
  for (auto& [identity, label] : family_member_labels(pairs)) labels[identity] = std::move(label);

  // Groups hold pointers into the caller's vector, valid for the length of this call. The ordered
  // map makes families come out sorted by key.
  std::map<std::string, std::vector<const ModelBundle*>> groups;
  JsonArray rejected;
  std::vector<const ModelBundle*> everyone;
  std::uint64_t raw_bytes = 0;
  for (const ModelBundle& bundle : bundles) {
    everyone.push_back(&bundle);
    raw_bytes += bundle.logical_bytes;
    if (const std::optional<std::string> key = detail::bundle_family_key(bundle)) {
      groups[*key].push_back(&bundle);
      continue;
    }
    // An empty reason is treated like a missing one, so each rejected entry carries some text.
    const bool has_reason = bundle.exclusion_reason && !bundle.exclusion_reason->empty();
    rejected.emplace_back(
        JsonObject{{"id", bundle.id},
                   {"label", labels.at(bundle.id)},
                   {"format", "mlx"},
                   {"compatibility", "ineligible"},
                   {"reason", has_reason ? *bundle.exclusion_reason
                                         : std::string("incomplete structural identity")}});
  }

  JsonArray families;
  for (const auto& [key, group] : groups) {
    // An unknown bit width counts as 0 and so ranks below every positive one.
    const auto bits = [](const ModelBundle* bundle) { return bundle_bits(*bundle).value_or(0); };
    std::vector<const ModelBundle*> ranked = group;
    // The highest bit width comes first, then the larger logical size, then the name. The front of
    // this order becomes the recommended parent.
    std::stable_sort(ranked.begin(), ranked.end(), [&](const ModelBundle* a, const ModelBundle* b) {
      if (bits(a) != bits(b)) return bits(a) > bits(b);
      if (a->logical_bytes != b->logical_bytes) return a->logical_bytes > b->logical_bytes;
      return a->name < b->name;
    });
    const ModelBundle& parent = *ranked.front();
    const std::optional<std::int64_t> parent_bits = bundle_bits(parent);
    // The parent has nothing to be predicted from, so it is charged the standalone cost.
    std::uint64_t estimate = cost(parent.logical_bytes, STANDALONE_COST);
    std::uint64_t predicted = 0;
    std::uint64_t family_raw = 0;
    for (const ModelBundle* member : group) {
      family_raw += member->logical_bytes;
      if (member == &parent) continue;
      const std::optional<std::int64_t> member_bits = bundle_bits(*member);
      // The low ratio applies only if both are affine and the parent has strictly more bits. An
      // 8-bit parent of 1000 bytes with a 4-bit member of 500 gives 980 + 80 = 1060, while a
      // second 8-bit member would be charged at 0.98.
      if (parent_bits && member_bits && *parent_bits > *member_bits && is_affine(*member) &&
          is_affine(parent)) {
        estimate += cost(member->logical_bytes, PREDICTED_COST);
        ++predicted;
      } else {
        estimate += cost(member->logical_bytes, STANDALONE_COST);
      }
    }
    const std::uint64_t family_physical = detail::physical_bytes(group);
    // Members are listed by name and not by rank, so the parent has to be found through its label
    // in "recommended_parent".
    std::vector<const ModelBundle*> by_name = group;
    std::stable_sort(by_name.begin(), by_name.end(),
                     [](const ModelBundle* a, const ModelBundle* b) { return a->name < b->name; });
    JsonArray members;
    for (const ModelBundle* member : by_name) {
      members.push_back(member_entry(*member, labels.at(member->id)));
    }
    // An estimate of 1060 against 1500 raw bytes gives about 0.29. The floor of 1 avoids dividing
    // by zero when the members have no logical bytes.
    const double saving = 1.0 - static_cast<double>(estimate) /
                                    static_cast<double>(std::max<std::uint64_t>(family_raw, 1));
    // The reclaimable figure is set to 0 when the estimate is not below the physical size, because
    // the unsigned subtraction would otherwise wrap to a huge number.
    families.emplace_back(
        JsonObject{{"id", key},
                   {"format", "mlx"},
                   {"architecture", optional_text(parent.architecture)},
                   {"base_identity", parent.base_identity},
                   {"compatibility", "eligible"},
                   {"exclusion_reason", nullptr},
                   {"members", std::move(members)},
                   {"raw_family_bytes", family_raw},
                   {"physical_family_bytes", family_physical},
                   {"recommended_parent", labels.at(parent.id)},
                   {"estimated_family_bytes", estimate},
                   {"estimated_saving_vs_raw_fraction", saving},
                   {"estimated_reclaimable_bytes",
                    family_physical > estimate ? family_physical - estimate : 0},
                   {"estimate", true},
                   {"estimation_method", group.size() == 1 ? "single-member-compression-v1"
                                                           : "mlx-affine-cross-quant-v1"},
                   {"estimation_confidence", "experimental"},
                   {"predictor_members", predicted}});
  }
  // Both sizes are taken before the arrays are moved into the result, where they would no longer
  // be reliable.
  const std::uint64_t family_count = families.size();
  const std::uint64_t rejected_count = rejected.size();
  // A bundle here either joins a family or is rejected, so "incompatible" stays empty. The
  // physical total covers rejected bundles as well and counts a file shared between families once,
  // so it can differ from the sum of the family figures.
  return JsonObject{{"format", "vellox-model-family-discovery"},
                    {"model_format", "mlx"},
                    {"version", 1},
                    {"read_only", true},
                    {"families", std::move(families)},
                    {"incompatible", JsonArray{}},
                    {"rejected", std::move(rejected)},
                    {"totals", JsonObject{{"members", static_cast<std::uint64_t>(bundles.size())},
                                          {"families", family_count},
                                          {"incompatible_members", 0},
                                          {"rejected_members", rejected_count},
                                          {"raw_bytes", raw_bytes},
                                          {"physical_bytes", detail::physical_bytes(everyone)}}}};
}

}  // namespace vellox::lmstudio_models
