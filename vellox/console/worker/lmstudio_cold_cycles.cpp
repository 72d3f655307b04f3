// The cold-cycle proof a reclaim runs before it retires what LM Studio holds: the member is
// restored once from its family archive, registered with LM Studio, loaded from cold, asked for
// an inference and unloaded in every cycle, and evicted again at the end, so that the proof leaves
// no extra copy behind.
#include <exception>
#include <set>
#include <string>
#include <string_view>

#include "vellox/archive/errors.hpp"
#include "vellox/console/worker/housekeeping.hpp"
#include "vellox/console/worker/internal.hpp"
#include "vellox/console/worker/worker.hpp"

namespace vellox::console::worker {
namespace {

using base::Json;
using base::JsonArray;
using base::JsonObject;

// Takes one member through activation and registration, then through a load, an inference and an
// unload per cycle, evicts it and returns one record per cycle. The steps are the worker's other
// job methods, called with the same job and replaced parameters. The entry id from the activation
// ties them together: the registration, the instance identifiers, the inferences and the eviction
// use it or its shortened form. A failed cycle is held back until the eviction has been tried, and
// records are built only when every cycle and the eviction succeeded.
constexpr std::size_t MAX_REGISTRATION_SUFFIX = 95;
constexpr std::int64_t COLD_CYCLE_OUTPUT_TOKENS = 128;

// May leave the text empty, which is how registration_suffix notices that it has to fall back on
// the short id.
void strip_trailing_separators(std::string& text) {
  while (!text.empty() && (text.back() == '-' || text.back() == '.' || text.back() == '_')) {
    text.pop_back();
  }
}

// The repository part of the registration: the family's and the member's slugs, or the entry's
// short id when neither leaves anything.
std::string registration_suffix(const std::string& family_name, const std::string& label,
                                const std::string& short_id) {
  std::string suffix;
  // The hyphen is added only between two non-empty slugs: "tiny" and "q5" give "tiny-q5", and an
  // empty slug leaves no stray hyphen.
  for (const std::string& slug : {normalize_slug(family_name), normalize_slug(label)}) {
    if (slug.empty()) continue;
    if (!suffix.empty()) suffix += '-';
    suffix += slug;
  }
  // Cutting comes before stripping because the cut can end on a separator: a family slug of 94
  // characters plus the hyphen fills all 95, and the hyphen must then go.
  if (suffix.size() > MAX_REGISTRATION_SUFFIX) suffix.resize(MAX_REGISTRATION_SUFFIX);
  strip_trailing_separators(suffix);
  return suffix.empty() ? short_id : suffix;
}

// Rethrowing the cause makes it the exception being handled, which is the one
// std::throw_with_nested attaches. Error is a template parameter so that the thrown object still
// matches handlers for the primary's type.
template <typename Error>
[[noreturn]] void throw_with_cause(const Error& primary, const std::exception_ptr& cause) {
  try {
    std::rethrow_exception(cause);
  } catch (...) {
    std::throw_with_nested(primary);
  }
}

// Rethrows `primary` with `cause` nested in it, keeping the primary error's kind for the callers
// that branch on it.
[[noreturn]] void rethrow_with_cause(const std::exception_ptr& primary,
                                     const std::exception_ptr& cause) {
  try {
    // Handlers are tried in order, so the specific kinds have to stay above the general
    // VelloxError. An exception of a kind not listed here passes through unchanged, without the
    // cause.
    std::rethrow_exception(primary);
  } catch (const errors::IntegrityError& error) {
    throw_with_cause(error, cause);
  } catch (const errors::FormatError& error) {
    throw_with_cause(error, cause);
  } catch (const errors::StorageSpaceError& error) {
    throw_with_cause(error, cause);
  } catch (const errors::VelloxError& error) {
    throw_with_cause(error, cause);
  } catch (const JobCancelled& error) {
    throw_with_cause(error, cause);
  } catch (const std::invalid_argument& error) {
    throw_with_cause(error, cause);
  }
}

}  // namespace

JsonArray JobWorker::lmstudio_managed_cold_cycles(const Json& job,
                                                  const LMStudioColdCycles& request) {
  // The set drops repeats, so cycles 1, 2, 2 give two distinct values against three requested and
  // are refused. A repeated number would also give two cycles the same instance identifier.
  const std::set<std::int64_t> distinct(request.cycles.begin(), request.cycles.end());
  if (request.cycles.empty() || distinct.size() != request.cycles.size()) {
    throw errors::VelloxError("automatic LM Studio cold-cycle plan is invalid");
  }
  const std::string& id = job.at("id").as_string();

  const Json activation =
      lmstudio_activate(detail::with_parameters(job, JsonObject{{"archive", request.archive_name},
                                                                {"label", request.label},
                                                                {"format", request.model_format},
                                                                {"codec", request.codec}}),
                        request.progress_offset, request.parent_source)
          .result;
  const std::string entry_id = activation.at("id").as_string();
  // An id shorter than 16 characters is used whole.
  const std::string short_id = entry_id.substr(0, 16);
  const std::string user_repo =
      "vellox/" + registration_suffix(request.family_name, request.label, short_id);

  const Json registered =
      lmstudio_register(detail::with_parameters(job, JsonObject{{"entry_id", entry_id},
                                                                {"user_repo", user_repo},
                                                                {"strategy", "symbolic-link"},
                                                                {"dry_run", false}}))
          .result;
  const Json* registration = registered.find("registration");
  const Json* verified = registration != nullptr && registration->is_object()
                             ? registration->find("mapping_verified")
                             : nullptr;
  const Json* key = registration != nullptr && registration->is_object()
                        ? registration->find("model_key")
                        : nullptr;
  // A missing registration, one that is not an object, an unverified mapping and a key that is not
  // a string all end in this one error, so the code below can rely on model_key.
  if (verified == nullptr || *verified != Json(true) || key == nullptr || !key->is_string()) {
    throw errors::VelloxError(
        "automatic LM Studio registration did not produce a verified model key");
  }
  const std::string model_key = key->as_string();

  // An interrupted earlier run may have left one of its instances loaded; the load below would
  // then take the model for loaded and never load the instance that its cycle checks.
  for (const std::int64_t cycle : request.cycles) {
    // Must be built exactly as in the cycle loop below, or the leftovers would not be found. Short
    // id 0123456789abcdef and cycle 2 give "vx-auto-0123456789abcdef-2".
    const std::string identifier = "vx-auto-" + short_id + "-" + std::to_string(cycle);
    lmstudio_unload(detail::with_parameters(job, JsonObject{{"identifier", identifier}}));
  }

  std::vector<std::pair<std::int64_t, Json>> inferences;
  std::exception_ptr cycle_failure;
  for (const std::int64_t cycle : request.cycles) {
    const std::string suffix = short_id + "-" + std::to_string(cycle);
    const std::string identifier = "vx-auto-" + suffix;
    // Set only once the load has returned, so a failed load skips the unload while a failed
    // inference still gets one.
    bool loaded = false;
    try {
      lmstudio_load(detail::with_parameters(job, JsonObject{{"model_key", model_key},
                                                            {"identifier", identifier},
                                                            {"context_length", Json()},
                                                            {"gpu", Json()},
                                                            {"estimate_only", false}}));
      loaded = true;
      // The instance identifier is passed as the model key, so that the request addresses this
      // cycle's instance and not the model in general.
      Json inference = lmstudio_verify_inference(
                           detail::with_parameters(
                               job, JsonObject{{"model_key", identifier},
                                               {"entry_id", entry_id},
                                               {"nonce", "automatic-" + suffix},
                                               {"max_output_tokens", COLD_CYCLE_OUTPUT_TOKENS}}),
                           request.api_base_url)
                           .result;
      inferences.emplace_back(cycle, std::move(inference));
    } catch (...) {
      // Holds any exception, a cancellation included, so that the unload and the eviction still
      // run before it is rethrown.
      cycle_failure = std::current_exception();
    }
    if (loaded) {
      try {
        lmstudio_unload(detail::with_parameters(job, JsonObject{{"identifier", identifier}}));
      } catch (...) {
        // An instance left loaded is the worse news: it replaces what was on its way.
        cycle_failure = std::current_exception();
      }
    }
    // The first failure ends the proof, since later cycles could not make it complete again.
    if (cycle_failure) break;
  }

  // Only the entry id: an instance that is still loaded makes the eviction refuse, not unload.
  Json eviction;
  std::exception_ptr eviction_failure;
  try {
    eviction =
        lmstudio_evict(detail::with_parameters(job, JsonObject{{"entry_id", entry_id}})).result;
  } catch (...) {
    // Kept rather than thrown at once, because a cycle failure takes precedence over it.
    eviction_failure = std::current_exception();
  }
  if (cycle_failure) {
    jobs_.advance(id, "verifying");
    // When both failed, callers see the cycle's error with the eviction's nested inside it.
    if (eviction_failure) rethrow_with_cause(cycle_failure, eviction_failure);
    std::rethrow_exception(cycle_failure);
  }
  if (eviction_failure) std::rethrow_exception(eviction_failure);

  const bool mlx = request.model_format == "mlx";
  const Json* archive_sha256 = activation.find("archive_sha256");
  const Json* tree_sha256 = activation.find("tree_sha256");
  // The MLX records dereference both pointers further down, so a missing digest has to be turned
  // away here. They point into activation, which must outlive them.
  if (mlx && (!detail::is_digest(archive_sha256) || !detail::is_digest(tree_sha256))) {
    throw errors::IntegrityError("MLX cold-cycle proof is incomplete");
  }
  std::vector<std::int64_t> proven;
  for (const auto& inference : inferences) proven.push_back(inference.first);
  // Compares order as well as content: for cycles 1, 2, 3 the inferences must have been gathered
  // as 1, 2, 3.
  if (proven != request.cycles) {
    throw errors::IntegrityError("automatic LM Studio cold-cycle proof is incomplete");
  }

  JsonArray records;
  for (const auto& [cycle, inference] : inferences) {
    // The records list is empty only while the first record is built, so three cycles report
    // materialization_reused as false, true, true. The single eviction at the end is repeated in
    // each record.
    JsonObject record{{"cycle", cycle},
                      {"entry_id", entry_id},
                      {"model_key", model_key},
                      {"inference_sha256", inference.at("response_sha256")},
                      {"evicted", eviction.at("evicted")},
                      {"archive_preserved", eviction.at("archive_preserved")},
                      {"materialization_reused", !records.empty()}};
    if (mlx) {
      record.insert_or_assign("archive_sha256", *archive_sha256);
      record.insert_or_assign("tree_sha256", *tree_sha256);
    }
    records.push_back(Json(std::move(record)));
  }
  return records;
}

}  // namespace vellox::console::worker
