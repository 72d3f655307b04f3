// Retiring one original from LM Studio's models root once its protected family archive holds it:
// the parameters, the shortcut of a retried job whose retirement already committed, LM Studio's
// loaded state, and the journalled retirement under the job's retirement guard.
#include <stdexcept>

#include "base/fs.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/console/worker/internal.hpp"
#include "vellox/console/worker/worker.hpp"
#include "vellox/library/lmstudio_service/lmstudio_service.hpp"
#include "vellox/library/mlx_retirement/mlx_retirement.hpp"
#include "vellox/library/retirement/retirement.hpp"

namespace vellox::console::worker {
namespace {

namespace fs = std::filesystem;
using base::Json;

bool is_null(const Json* value) { return value == nullptr || value->is_null(); }

const MlxRetirementTools& mlx_tools(const JobWorker& worker) {
  return worker.lmstudio_tools().mlx_retirement;
}

// Shared by the places that find an MLX hook unset. Testing the hook and throwing here gives the
// job a VelloxError with one wording instead of a call through an empty function.
[[noreturn]] void mlx_unavailable() { throw errors::VelloxError("MLX retirement is unavailable"); }

}  // namespace

// Builds the hooks from the library's own functions. Each lambda only translates a worker request
// into the library's arguments and captures nothing, so the returned value can be copied and can
// outlive this call.
MlxRetirementTools mlx_retirement_library_tools() {
  MlxRetirementTools tools;
  tools.retire = [](const MlxRetirementRequest& request) {
    mlx_retirement::RetireOptions options{
        .expected_tree_sha256 = request.expected_tree_sha256,
        .confirmation_sha256 = request.confirmation_sha256,
        .approved_roots = request.approved_roots,
        .receipts_directory = request.receipts_directory,
        .loaded = request.loaded,
        .cross_quant_parent_source = request.cross_quant_parent_source,
        .verified_archive_sha256 = request.verified_archive_sha256,
        .verified_restore_tree_sha256 = request.verified_restore_tree_sha256,
        .on_prepared = request.on_prepared,
        .retirement_guard = request.retirement_guard};
    // The option is a Json value while the request holds an optional count, so it is filled only
    // when a count was given. Without one the option keeps its default rather than a made-up
    // number.
    if (request.verified_restore_cycles) {
      options.verified_restore_cycles = Json(*request.verified_restore_cycles);
    }
    return mlx_retirement::retire_mlx_directory(request.source, request.archive, request.label,
                                                options);
  };
  tools.recover = [](const fs::path& receipts, const std::vector<fs::path>& approved_roots) {
    return mlx_retirement::recover_mlx_retirements(receipts, approved_roots);
  };
  tools.find_completed = [](const fs::path& receipts,
                            const CompletedMlxRetirementRequest& request) {
    return mlx_retirement::find_completed_mlx_retirement(receipts, request.source, request.archive,
                                                         request.label, request.tree_sha256,
                                                         request.approved_roots);
  };
  return tools;
}

JobOutcome JobWorker::lmstudio_retire(const Json& job) {
  const Json& parameters = job.at("parameters");
  // Parameters that are not an object yield null for each key, so the check of the required fields
  // rejects them as malformed. The pointers refer into job and stay usable only as long as it
  // does.
  const auto get = [&](std::string_view key) -> const Json* {
    return parameters.is_object() ? parameters.find(key) : nullptr;
  };
  const Json* archive = get("archive");
  const Json* source = get("source");
  const Json* label = get("label");
  const Json* expected = get("expected_sha256");
  const Json* confirmation = get("confirmation_sha256");
  const Json* model_key = get("model_key");
  const Json* format = get("format");
  const Json* codec = get("codec");
  const Json* parent_source = get("cross_quant_parent_source");
  const Json* verified_archive = get("verified_archive_sha256");
  const Json* verified_tree = get("verified_restore_tree_sha256");
  const Json* verified_cycles = get("verified_restore_cycles");
  const auto malformed = [] {
    return std::invalid_argument("LM Studio retirement parameters are malformed");
  };
  const auto text = [](const Json* value) { return value != nullptr && value->is_string(); };
  // The type tests come first because the as_string calls further on need a string. The
  // confirmation must repeat the expected digest exactly, so a request whose two digests differ
  // stops before a path is resolved or a journal read. The model key must be non-empty since it is
  // later looked up among the loaded names.
  if (!text(archive) || !text(source) || !text(label) || !text(expected) ||
      !detail::is_digest(expected) || !text(confirmation) ||
      confirmation->as_string() != expected->as_string() || !text(model_key) ||
      model_key->as_string_view().empty()) {
    throw malformed();
  }
  // Left out or null means gguf. A value of another type, such as the number 5, becomes an empty
  // string, which the next test rejects along with unknown names. The codec below is read the same
  // way.
  const std::string model_format =
      is_null(format) ? "gguf" : (text(format) ? format->as_string() : "");
  if (model_format != "gguf" && model_format != "mlx") throw malformed();
  const std::string family_codec =
      is_null(codec) ? "generic-v1" : (text(codec) ? codec->as_string() : "");
  if (family_codec != "generic-v1" && family_codec != "cross-quant-v2" &&
      family_codec != "zediduradi-v1" && family_codec != "zediduradi-mlx-v1") {
    throw malformed();
  }
  // Codec and format must agree: these two codecs need mlx, zediduradi-v1 needs gguf, and
  // generic-v1 goes with both. As the format defaults to gguf, a cross-quant-v2 request that
  // leaves it out is malformed.
  if ((family_codec == "cross-quant-v2" || family_codec == "zediduradi-mlx-v1") &&
      model_format != "mlx") {
    throw malformed();
  }
  if (family_codec == "zediduradi-v1" && model_format != "gguf") throw malformed();
  if (!is_null(parent_source) && !text(parent_source)) throw malformed();
  // The restore proof is all or nothing: one of the three values being present makes all three
  // required. The restored tree must have the expected digest, which also settles its form, and
  // the cycle count must be at least 2, so 1 is refused and 2 passes.
  const bool proof =
      !is_null(verified_archive) || !is_null(verified_tree) || !is_null(verified_cycles);
  if (proof) {
    if (!detail::is_digest(verified_archive) || !text(verified_tree) ||
        verified_tree->as_string() != expected->as_string() || verified_cycles == nullptr ||
        !verified_cycles->is_integer() || !verified_cycles->to_int64() ||
        *verified_cycles->to_int64() < 2) {
      throw malformed();
    }
  }
  const lmstudio_service::LMStudioRoots roots =
      lmstudio_service::lmstudio_roots(database_.path().parent_path());
  const fs::path archive_path = lmstudio_service::managed_archive_path(
      archive->as_string(), roots.families, model_format, family_codec);
  const fs::path source_path(source->as_string());
  const std::vector<fs::path> approved{roots.models};
  const std::string id = job.at("id").as_string();
  const std::int64_t attempts = detail::integer_of(job.at("attempts"));
  // A retried job settles the journals first, also while its original is still in place: an
  // attempt stopped between writing its journal and moving the original left a "prepared"
  // journal that no recovery could resolve once this attempt had retired the original afresh.
  if (attempts > 1) {
    if (model_format == "mlx") {
      if (!mlx_tools(*this).recover) mlx_unavailable();
      mlx_tools(*this).recover(roots.receipts, approved);
    } else {
      retirement::recover_retirements(roots.receipts, approved);
    }
  }
  // The error_code overload does not throw, and a path that cannot be examined counts as absent.
  // That alone does not end the job as done, since the lookup by source, archive, label, digest
  // and root must also return a record. Without one, control goes on to the ordinary retirement.
  std::error_code missing;
  if (!fs::exists(source_path, missing) && attempts > 1) {
    std::optional<Json> completed;
    if (model_format == "mlx") {
      if (!mlx_tools(*this).find_completed) mlx_unavailable();
      completed =
          mlx_tools(*this).find_completed(roots.receipts, {.source = source_path,
                                                           .archive = archive_path,
                                                           .label = label->as_string(),
                                                           .tree_sha256 = expected->as_string(),
                                                           .approved_roots = approved});
    } else {
      completed =
          retirement::find_completed_retirement(roots.receipts, {.source = source_path,
                                                                 .archive = archive_path,
                                                                 .label = label->as_string(),
                                                                 .sha256 = expected->as_string(),
                                                                 .approved_roots = approved});
    }
    if (completed) {
      // Read before the result is moved into the outcome, because the initializers run in the
      // order written and the value would already have been moved from.
      const std::int64_t freed = detail::integer_of(completed->at("freed_bytes"));
      return {.result = std::move(*completed), .progress_bytes = freed, .private_result_path = {}};
    }
  }
  jobs_.advance(id, "retiring");
  // A snapshot taken before the retirement starts. Both formats receive this same flag, and acting
  // on it is left to the retirement.
  const bool loaded = lmstudio_loaded_keys().contains(model_key->as_string());
  // Handed over as a callback and not run here. It holds its own copy of the job id.
  const auto guard = [this, id] { return reclaim_retirement_guard(id); };
  Json retired;
  if (model_format == "mlx") {
    if (!mlx_tools(*this).retire) mlx_unavailable();
    MlxRetirementRequest request{
        .source = source_path,
        .archive = archive_path,
        .label = label->as_string(),
        .expected_tree_sha256 = expected->as_string(),
        .confirmation_sha256 = confirmation->as_string(),
        .approved_roots = approved,
        .receipts_directory = roots.receipts,
        .loaded = loaded,
        .on_prepared =
            [this, job](const Json& prepared) {
              // The callback is passed on for MLX only, and only a local_models_reclaim job
              // records a rollback action. The action's id is derived from the transaction, so
              // transaction t1 gives lmstudio-retirement:t1, and it carries the receipt from the
              // prepared record.
              if (job.at("operation").as_string() != "local_models_reclaim") return;
              jobs_.append_rollback_action(
                  job.at("id").as_string(),
                  base::JsonObject{{"id", Json("lmstudio-retirement:" +
                                               prepared.at("transaction_id").as_string())},
                                   {"type", Json("lmstudio_retirement")},
                                   {"format", Json("mlx")},
                                   {"receipt", prepared.at("receipt")}});
            },
        .retirement_guard = guard};
    if (text(parent_source))
      request.cross_quant_parent_source = fs::path(parent_source->as_string());
    if (proof) {
      request.verified_archive_sha256 = verified_archive->as_string();
      request.verified_restore_tree_sha256 = verified_tree->as_string();
      request.verified_restore_cycles = *verified_cycles->to_int64();
    }
    retired = mlx_tools(*this).retire(request);
  } else {
    retired = retirement::retire_original(source_path, archive_path, label->as_string(),
                                          {.expected_sha256 = expected->as_string(),
                                           .confirmation_sha256 = confirmation->as_string(),
                                           .approved_roots = approved,
                                           .receipts_directory = roots.receipts,
                                           .loaded = loaded,
                                           .retirement_guard = guard});
  }
  const std::int64_t freed = detail::integer_of(retired.at("freed_bytes"));
  return {.result = std::move(retired), .progress_bytes = freed, .private_result_path = {}};
}

// GGUF recovery runs first and its report becomes the base; the MLX entries are appended to its
// lists and the MLX report is also kept whole under mlx. With two GGUF and one MLX journal
// recovered, recovered holds three entries and the one under mlx holds one.
Json JobWorker::settle_lmstudio_retirements(const fs::path& receipts,
                                            const std::vector<fs::path>& approved) const {
  Json result = retirement::recover_retirements(receipts, approved);
  Json mlx;
  if (lmstudio_.mlx_retirement.recover) {
    mlx = lmstudio_.mlx_retirement.recover(receipts, approved);
  } else if (retirement::journal_files(receipts, "mlx-retirement-").empty()) {
    // Without MLX journals there is nothing an MLX recovery could settle.
    mlx = base::JsonObject{{"receipts_directory", result.at("receipts_directory")},
                           {"recovered", Json(base::JsonArray{})},
                           {"unchanged", Json(base::JsonArray{})}};
  } else {
    // MLX journals exist but no hook can settle them, so this fails rather than report them as
    // handled. The GGUF recovery above has already run by then.
    mlx_unavailable();
  }
  for (const Json& entry : mlx.at("recovered").as_array()) {
    result.at("recovered").as_array().push_back(entry);
  }
  for (const Json& entry : mlx.at("unchanged").as_array()) {
    result.at("unchanged").as_array().push_back(entry);
  }
  // The journals neither recovery could settle, reported without holding the others up.
  if (const Json* failed = mlx.find("failed"); failed != nullptr) {
    // The list is created only when the MLX report has one and the base does not. The pointer
    // refers into mlx, which is why the copying comes before the move below.
    if (result.find("failed") == nullptr) result["failed"] = Json(base::JsonArray{});
    for (const Json& entry : failed->as_array()) result.at("failed").as_array().push_back(entry);
  }
  result.as_object().insert_or_assign("mlx", std::move(mlx));
  return result;
}

JobOutcome JobWorker::lmstudio_recover_retirements(const Json& job) {
  const Json& parameters = job.at("parameters");
  // The job takes no parameters, and the usual empty values all count as none: null, an empty
  // object, array or string, false and integer 0. Anything else, such as an object with one key,
  // is malformed and stops the job before its phase changes.
  const bool empty = parameters.is_null() || (parameters.is_object() && parameters.size() == 0) ||
                     (parameters.is_array() && parameters.size() == 0) ||
                     (parameters.is_string() && parameters.as_string_view().empty()) ||
                     (parameters.is_bool() && !parameters.as_bool()) ||
                     (parameters.is_integer() && parameters.to_int64() == std::int64_t{0});
  if (!empty) throw std::invalid_argument("LM Studio recovery parameters are malformed");
  const lmstudio_service::LMStudioRoots roots =
      lmstudio_service::lmstudio_roots(database_.path().parent_path());
  jobs_.advance(job.at("id").as_string(), "retiring");
  Json result = settle_lmstudio_retirements(roots.receipts, {roots.models});
  return {.result = std::move(result), .progress_bytes = 0, .private_result_path = {}};
}

}  // namespace vellox::console::worker
