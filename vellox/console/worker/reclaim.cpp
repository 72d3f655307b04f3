// The local-model reclaim job's frame: consent, the whole parameters document checked before
// anything changes, the families of each runtime in the order that saves the most first, the
// storage-budget gate, the runtime phases and the result document.
#include <algorithm>
#include <set>
#include <stdexcept>

#include "vellox/archive/errors.hpp"
#include "vellox/console/storage_budget.hpp"
#include "vellox/console/worker/internal.hpp"
#include "vellox/console/worker/worker.hpp"
#include "vellox/library/lmstudio_service/lmstudio_service.hpp"
#include "vellox/library/model_family_service.hpp"

namespace vellox::console::worker {
namespace {

using base::Json;
using base::JsonArray;
using base::JsonObject;

// The cap is applied twice: to the combined entry count of the three lists in one job, and to the
// number of models inside a single Ollama family.
inline constexpr std::size_t MAX_RECLAIM_FAMILIES = 10000;
// The parameters must carry exactly this text, and the same value is echoed in the result
// document.
inline constexpr std::string_view VERIFICATION_POLICY =
    "archive-restore-runtime-inference-journal-v1";
// A ComfyUI item's category must match one of these entries exactly, including case.
const std::set<std::string> COMFYUI_CATEGORIES{"checkpoints",   "diffusion_models", "diffusers",
                                               "loras",         "controlnet",       "vae",
                                               "text_encoders", "embeddings",       "adapters"};

// Folds an explicit JSON null into "absent", so callers need only one null test. Code that calls
// find directly keeps the difference: a null "codec" does not get the default and then fails the
// string check.
const Json* field(const Json& object, std::string_view key) {
  const Json* value = object.find(key);
  return value == nullptr || value->is_null() ? nullptr : value;
}

bool is_text(const Json* value) { return value != nullptr && value->is_string(); }
// An integer that does not fit in 64 signed bits yields no to_int64 value and is rejected here, as
// are negatives. Zero is accepted.
bool is_count(const Json* value) {
  return value != nullptr && value->is_integer() && value->to_int64() && *value->to_int64() >= 0;
}

// The default estimate: the members' "bytes" summed (a member without it counts 0).
std::int64_t member_bytes_sum(const Json* members) {
  // Members of 4000 and 2500 bytes plus one without "bytes" give 6500. A negative total does not
  // get through, because both callers put the estimate through is_count.
  std::int64_t sum = 0;
  if (members == nullptr || !members->is_array()) return 0;
  for (const Json& member : members->as_array()) {
    if (!member.is_object()) continue;
    if (const Json* bytes = field(member, "bytes")) sum += detail::integer_of(*bytes);
  }
  return sum;
}

// Builds a new object with a fixed set of keys, so defaults are filled in and unknown keys in the
// entry are dropped. Any malformed value throws, which rejects the whole job rather than just this
// family.
Json normalize_lmstudio(const Json& entry) {
  const auto malformed = [] {
    return std::invalid_argument("automatic LM Studio protection family is malformed");
  };
  if (!entry.is_object()) throw malformed();
  const Json* name = field(entry, "name");
  const Json* parent = field(entry, "parent");
  // Defaults apply only when the key is missing. A present value of the wrong type is kept as it
  // is, so that the type checks below can refuse it.
  const Json format = entry.find("format") != nullptr ? *entry.find("format") : Json("gguf");
  const Json codec = entry.find("codec") != nullptr ? *entry.find("codec") : Json("generic-v1");
  const Json fallback = entry.find("allow_codec_fallback") != nullptr
                            ? *entry.find("allow_codec_fallback")
                            : Json(false);
  const Json compact = entry.find("compact") != nullptr ? *entry.find("compact") : Json(false);
  const auto members = JobWorker::lmstudio_members(entry);
  const Json estimate = entry.find("estimated_archive_bytes") != nullptr
                            ? *entry.find("estimated_archive_bytes")
                            : Json(member_bytes_sum(entry.find("members")));
  // The order matters: is_text must come before as_string_view, since name may be a null pointer.
  if (!is_text(name) || !lmstudio_service::is_safe_name(name->as_string_view()) ||
      !is_text(parent) || !format.is_string() || !codec.is_string() || !fallback.is_bool() ||
      !compact.is_bool() || !is_count(&estimate)) {
    throw malformed();
  }
  // Dereferencing parent relies on the check above having thrown when it was null or not text. The
  // parent must be the first element of one of the parsed member pairs.
  const bool parent_known = std::any_of(members.begin(), members.end(), [&](const auto& member) {
    return member.first == parent->as_string();
  });
  const std::string f = format.as_string();
  const std::string c = codec.as_string();
  // True only for one member whose second element holds exactly one item; the two zediduradi
  // codecs require this shape.
  const bool single = members.size() == 1 && members.front().second.size() == 1;
  // Lists the accepted codec and format pairs. A family that gives only format "mlx" gets
  // generic-v1 and passes, while zediduradi-v1 with "mlx" is refused.
  const bool paired = (c == "generic-v1" && (f == "gguf" || f == "mlx")) ||
                      ((c == "cross-quant-v2" || c == "zediduradi-mlx-v1") && f == "mlx") ||
                      (c == "zediduradi-v1" && f == "gguf");
  if (!parent_known || !paired || ((c == "zediduradi-v1" || c == "zediduradi-mlx-v1") && !single)) {
    throw malformed();
  }
  // The members go out in their original JSON form, not as the parsed pairs, which served only for
  // the checks above.
  return JsonObject{{"name", *name},
                    {"parent", *parent},
                    {"format", format},
                    {"codec", codec},
                    {"allow_codec_fallback", fallback},
                    {"compact", compact},
                    {"estimated_archive_bytes", estimate},
                    {"members", entry.at("members")}};
}

// Only checks, unlike the two normalizers: the caller passes the entry on unchanged, with no
// defaults added and extra keys kept.
void check_comfyui(const Json& entry) {
  const auto malformed = [] {
    return std::invalid_argument("automatic ComfyUI protection item is malformed");
  };
  if (!entry.is_object()) throw malformed();
  for (const char* key :
       {"source_key", "path", "category", "category_root", "root_source", "runtime_name"}) {
    const Json* value = entry.find(key);
    if (!is_text(value) || value->as_string_view().empty()) throw malformed();
  }
  // Reading the category with at() and as_string() depends on the loop above, which has already
  // shown it to be non-empty text.
  if (!COMFYUI_CATEGORIES.contains(entry.at("category").as_string())) throw malformed();
  // The later sort reads logical_bytes as an integer, so it has to be present and non-negative by
  // then.
  if (!is_count(entry.find("logical_bytes"))) throw malformed();
}

// Works like normalize_lmstudio, but picks the default codec from the number of models and adds a
// lookup from each model to its member's label.
Json normalize_ollama(const Json& entry) {
  const auto malformed = [] {
    return std::invalid_argument("automatic local model reclaim family is malformed");
  };
  if (!entry.is_object()) throw malformed();
  const Json* name = field(entry, "name");
  const Json* parent = field(entry, "parent_model");
  const Json* models = field(entry, "models");
  const Json* members = field(entry, "members");
  // Holds a 1 for each model, so three models give {1, 1, 1}. It stays empty when models is
  // missing or not an array, and such a family is rejected further down.
  std::vector<std::size_t> counts;
  if (models != nullptr && models->is_array()) counts.assign(models->size(), 1);
  const auto [default_codec, default_fallback] =
      model_family_service::preferred_model_family_codec("gguf", counts);
  const Json codec = entry.find("codec") != nullptr ? *entry.find("codec") : Json(default_codec);
  const Json fallback = entry.find("allow_codec_fallback") != nullptr
                            ? *entry.find("allow_codec_fallback")
                            : Json(default_fallback);
  const Json estimate = entry.find("estimated_archive_bytes") != nullptr
                            ? *entry.find("estimated_archive_bytes")
                            : Json(member_bytes_sum(members));
  // Serves two purposes: it exposes duplicate model names while being filled, then acts as the
  // lookup for the parent and for each member's source_name.
  std::set<std::string> names;
  bool models_ok = models != nullptr && models->is_array() && models->size() >= 1 &&
                   models->size() <= MAX_RECLAIM_FAMILIES;
  if (models_ok) {
    for (const Json& model : models->as_array()) {
      // insert reports false in second for a name already present, so ["a", "b", "a"] fails at the
      // third model.
      if (!model.is_string() || model.as_string_view().empty() ||
          !names.insert(model.as_string()).second) {
        models_ok = false;
        break;
      }
    }
  }
  // models_ok is tested before models->size() is used, because models may be null. The
  // zediduradi-v1 codec is accepted only for a family of one model.
  if (!is_text(name) || !lmstudio_service::is_safe_name(name->as_string_view()) || !models_ok ||
      !is_text(parent) || !names.contains(parent->as_string()) || members == nullptr ||
      !members->is_array() || members->size() != models->size() || !codec.is_string() ||
      (codec.as_string() != "generic-v1" && codec.as_string() != "zediduradi-v1") ||
      (codec.as_string() == "zediduradi-v1" && models->size() != 1) || !fallback.is_bool() ||
      !is_count(&estimate)) {
    throw malformed();
  }
  // Maps source_name to label. A repeated source overwrites its earlier label, so duplicates show
  // up as a map that is too small.
  JsonObject member_by_source;
  for (const Json& member : members->as_array()) {
    const Json* source = member.is_object() ? member.find("source_name") : nullptr;
    const Json* label = member.is_object() ? member.find("label") : nullptr;
    if (!is_text(source) || !names.contains(source->as_string()) || !is_text(label) ||
        !lmstudio_service::is_safe_name(label->as_string_view())) {
      throw std::invalid_argument("automatic local model reclaim member is malformed");
    }
    member_by_source.insert_or_assign(source->as_string(), *label);
  }
  // There are as many members as models and every source is a known model, so a full-sized map
  // means each model has exactly one member. Models "a" and "b" with two members for "a" give size
  // 1 and are refused.
  if (member_by_source.size() < models->size()) {
    throw std::invalid_argument("automatic local model reclaim members are not unique");
  }
  return JsonObject{{"name", *name},
                    {"parent_model", *parent},
                    {"models", *models},
                    {"members", *members},
                    {"member_by_source", Json(std::move(member_by_source))},
                    {"codec", codec},
                    {"allow_codec_fallback", fallback},
                    {"estimated_archive_bytes", estimate}};
}

// Never returns null. A missing key counts as an empty list, while a present non-array, null
// included, clears ok. The flag is never set back to true, so one flag can cover several calls.
const JsonArray* list_or_empty(const Json& parameters, std::string_view key, bool& ok) {
  static const JsonArray empty;
  const Json* value = parameters.find(key);
  if (value == nullptr) return &empty;
  if (!value->is_array()) {
    ok = false;
    return &empty;
  }
  return &value->as_array();
}

}  // namespace

// Everything up to the sorts only reads and validates, so malformed parameters throw before the
// job is advanced. The three runtime phases then share one ReclaimState, from which the result is
// built.
JobOutcome JobWorker::local_models_reclaim(const Json& job) {
  check_reclaim_consent(job);
  const Json& parameters = job.at("parameters");
  const auto malformed = [] {
    return std::invalid_argument("automatic local model reclaim parameters are malformed");
  };
  if (!parameters.is_object()) throw malformed();
  bool lists_ok = true;
  const JsonArray* lmstudio = list_or_empty(parameters, "lmstudio_families", lists_ok);
  const JsonArray* diffusion = list_or_empty(parameters, "diffusion_items", lists_ok);
  // The "families" key is read only when "ollama_families" is absent. An empty "ollama_families"
  // list still takes precedence over it.
  const JsonArray* ollama = parameters.find("ollama_families") != nullptr
                                ? list_or_empty(parameters, "ollama_families", lists_ok)
                                : list_or_empty(parameters, "families", lists_ok);
  const Json* version = parameters.find("pipeline_version");
  const Json* policy = parameters.find("verification_policy");
  // Sizes can be added before lists_ok is tested because a bad list is replaced by the empty one.
  // The limit covers the sum, so 6000 and 5000 entries together are refused.
  const std::size_t entries = lmstudio->size() + diffusion->size() + ollama->size();
  if (!lists_ok || entries < 1 || entries > MAX_RECLAIM_FAMILIES || version == nullptr ||
      !version->is_integer() || version->to_int64() != std::int64_t{2} || !is_text(policy) ||
      policy->as_string_view() != VERIFICATION_POLICY) {
    throw malformed();
  }
  std::vector<Json> normalized_lmstudio;
  for (const Json& entry : *lmstudio) normalized_lmstudio.push_back(normalize_lmstudio(entry));
  std::vector<Json> normalized_diffusion;
  for (const Json& entry : *diffusion) {
    check_comfyui(entry);
    normalized_diffusion.push_back(entry);
  }
  // The base URL is required only when there is Ollama work; a job for the other runtimes may
  // leave it out.
  if (!ollama->empty() && !is_text(parameters.find("base_url"))) {
    throw std::invalid_argument("automatic Ollama reclaim base URL is malformed");
  }
  std::vector<Json> normalized_ollama;
  for (const Json& entry : *ollama) normalized_ollama.push_back(normalize_ollama(entry));
  const auto by_priority = [](const Json& a, const Json& b) {
    return storage_budget::family_reclaim_priority(a) < storage_budget::family_reclaim_priority(b);
  };
  // Lower priority values come first, and the stable sort keeps the caller's order among equal
  // ones.
  std::stable_sort(normalized_lmstudio.begin(), normalized_lmstudio.end(), by_priority);
  std::stable_sort(normalized_ollama.begin(), normalized_ollama.end(), by_priority);
  // Items go in ascending logical_bytes, with runtime_name breaking ties: (500, "b") precedes
  // (900, "a"), and (500, "a") precedes both.
  std::stable_sort(normalized_diffusion.begin(), normalized_diffusion.end(),
                   [](const Json& a, const Json& b) {
                     const auto key = [](const Json& item) {
                       return std::make_pair(detail::integer_of(item.at("logical_bytes")),
                                             item.at("runtime_name").as_string());
                     };
                     return key(a) < key(b);
                   });
  const std::string id = job.at("id").as_string();
  jobs_.advance(id, "verifying");
  detail::ReclaimState state;
  // The callback is stored in state and also captures it by reference, so state must stay in place
  // while the phases run. A copy's callback would still record into this original.
  state.can_process_family = [&state](const std::string& runtime, const std::string& name,
                                      const std::filesystem::path& output_parent,
                                      std::int64_t estimated, bool exists, std::int64_t workspace) {
    const storage_budget::StorageBudget budget =
        family_storage_budget(output_parent, estimated, exists, workspace);
    if (budget.sufficient()) return true;
    // Runtime and name are written first, then the budget's public fields are merged in; a field
    // with the same key would replace them.
    JsonObject record{{"runtime", Json(runtime)}, {"name", Json(name)}};
    const Json mapping = budget.public_mapping();
    for (const auto& member : mapping.as_object()) {
      record.insert_or_assign(std::string(member.key), member.value);
    }
    // Both lists grow together, one entry per refusal. The budgets feed the shortfall choice
    // below, and the JSON records go into the result.
    state.deferred_budgets.push_back(budget);
    state.deferred_families.push_back(Json(std::move(record)));
    return false;
  };
  detail::reclaim_comfyui_items(*this, job, normalized_diffusion, state);
  detail::reclaim_lmstudio_families(*this, job, normalized_lmstudio, state);
  // The conditional keeps at("base_url") from running when there are no Ollama families, since the
  // key may then be missing.
  detail::reclaim_ollama_families(
      *this, job, normalized_ollama,
      normalized_ollama.empty() ? std::string() : parameters.at("base_url").as_string(), state);
  // Lack of space fails the job only if no family produced a result. With at least one result the
  // job returns normally and lists the rest as deferred.
  if (state.family_results.empty() && !state.deferred_budgets.empty()) {
    const auto shortfall = [](const storage_budget::StorageBudget& budget) {
      return std::max<std::int64_t>(budget.required_free_bytes - budget.available_free_bytes, 0);
    };
    // Reports the refusal closest to fitting, meaning the least extra space that would have let
    // one family pass. Shortfalls of 700, 200 and 200 select the second, as the strict comparison
    // keeps the earlier of equals.
    const storage_budget::StorageBudget* smallest = &state.deferred_budgets.front();
    for (const auto& budget : state.deferred_budgets) {
      if (shortfall(budget) < shortfall(*smallest)) smallest = &budget;
    }
    throw storage_budget::StorageUnavailableError(*smallest);
  }
  std::int64_t compacted = 0;
  std::int64_t retained = 0;
  for (const Json& record : state.family_results) {
    const Json& kept = record.at("source_retained");
    // A source_retained value that is not a boolean counts neither as compacted nor as retained.
    if (kept.is_bool() && !kept.as_bool()) ++compacted;
    if (record.at("runtime").as_string_view() == "lmstudio" && kept.is_bool() && kept.as_bool()) {
      ++retained;
    }
  }
  std::int64_t workspace_bytes = 0;
  for (const Json& record : state.interrupted_workspaces) {
    workspace_bytes += detail::integer_of(record.at("bytes"));
  }
  // Must be read before family_results is moved into the result below; the counting loop above
  // depends on the same order.
  const std::int64_t protected_families = static_cast<std::int64_t>(state.family_results.size());
  JsonObject result;
  result.insert_or_assign("format", "vellox-local-model-reclaim-result");
  result.insert_or_assign("version", 3);
  result.insert_or_assign("families", Json(std::move(state.family_results)));
  result.insert_or_assign("recovery", state.recovery);
  result.insert_or_assign("protected_families", protected_families);
  result.insert_or_assign("compacted_families", compacted);
  result.insert_or_assign("lmstudio_originals_retained", retained);
  result.insert_or_assign("diffusion_originals_retained", 0);
  result.insert_or_assign("logical_bytes_released", state.logical_released);
  result.insert_or_assign("physical_bytes_released", state.physical_released);
  result.insert_or_assign("archive_bytes_added_for_compaction",
                          state.archive_bytes_added_for_compaction);
  // Archive growth is subtracted from the space released, and the figure never goes below zero:
  // 1000 released with 300 added gives 700, but 200 released with 500 added gives 0.
  result.insert_or_assign(
      "net_space_saved_bytes",
      std::max<std::int64_t>(state.physical_released - state.archive_bytes_added_for_compaction,
                             0));
  result.insert_or_assign("verification_policy", *policy);
  result.insert_or_assign("verified", true);
  // Copied rather than moved, because the progress calculation below still tests whether this list
  // is empty.
  result.insert_or_assign("deferred_families", Json(state.deferred_families));
  result.insert_or_assign("interrupted_workspaces_removed", Json(state.interrupted_workspaces));
  result.insert_or_assign("interrupted_workspace_bytes_removed", workspace_bytes);
  // With nothing deferred, progress is the job's full total_bytes. Otherwise it is only the bytes
  // counted in state, so a partly deferred job does not report the full total by default.
  const std::int64_t progress = state.deferred_families.empty()
                                    ? detail::integer_of(job.at("total_bytes"))
                                    : state.protected_bytes;
  return {.result = Json(std::move(result)), .progress_bytes = progress, .private_result_path = {}};
}

}  // namespace vellox::console::worker
