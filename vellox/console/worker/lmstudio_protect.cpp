// The LM Studio family protection job: the request, the codec and the planner rule, the archive
// path, and the choice between packing a new archive and proving one an interrupted run wrote.
#include <stdexcept>

#include "vellox/archive/errors.hpp"
#include "vellox/console/worker/internal.hpp"
#include "vellox/console/worker/worker.hpp"
#include "vellox/library/lmstudio_service/lmstudio_service.hpp"

namespace vellox::console::worker {
namespace {

using base::Json;

// Tells which model formats a codec can pack. An unknown codec admits none, so the request check
// needs no separate list of codec names.
bool admitted(const std::string& codec, const std::string& format) {
  if (codec == "generic-v1") return format == "gguf" || format == "mlx";
  if (codec == "cross-quant-v2" || codec == "zediduradi-mlx-v1") return format == "mlx";
  if (codec == "zediduradi-v1") return format == "gguf";
  return false;
}

}  // namespace

// Checks the request, settles the codec, derives the archive path from it, resolves the members
// and then packs or resumes. The run record carries these choices to the helpers, and each step
// reads what earlier ones put there, so their order matters. The third argument is not used.
JobOutcome JobWorker::lmstudio_protect(const Json& job, std::optional<std::int64_t> progress_offset,
                                       const std::optional<std::filesystem::path>&) {
  const Json& parameters = job.at("parameters");
  const Json* name = parameters.find("name");
  const Json* parent = parameters.find("parent");
  const Json* format = parameters.find("format");
  const Json* codec = parameters.find("codec");
  const Json* fallback = parameters.find("allow_codec_fallback");
  // Three outcomes: a missing key gives the default, a string gives itself, and a value of another
  // type gives nullopt, which the check below turns into a refusal instead of a silent default.
  const auto text_or = [](const Json* value,
                          const char* fallback_text) -> std::optional<std::string> {
    if (value == nullptr) return std::string(fallback_text);
    if (!value->is_string()) return std::nullopt;
    return value->as_string();
  };
  const std::optional<std::string> model_format = text_or(format, "gguf");
  const std::optional<std::string> requested = text_or(codec, "generic-v1");
  // The order protects the dereferences: pointers are tested before their values, and both
  // optionals before the format and codec are compared.
  if (name == nullptr || !name->is_string() || parent == nullptr || !parent->is_string() ||
      !model_format || !requested || (*model_format != "mlx" && *model_format != "gguf") ||
      !admitted(*requested, *model_format) || (fallback != nullptr && !fallback->is_bool())) {
    throw std::invalid_argument("LM Studio protection parameters are malformed");
  }
  detail::ProtectionRun run;
  run.job = job;
  run.name = name->as_string();
  run.parent = parent->as_string();
  run.model_format = *model_format;
  run.requested_codec = *requested;
  run.codec = *requested;
  run.allow_codec_fallback = fallback != nullptr && fallback->as_bool();
  // This must be settled before the archive path is built, since the path depends on the codec.
  if ((run.codec == "zediduradi-v1" || run.codec == "zediduradi-mlx-v1") && planner_ == nullptr) {
    if (!run.allow_codec_fallback) {
      throw errors::VelloxError(run.codec + " requires protected planning");
    }
    // The requested codec is left as it was. The difference between the two later puts
    // fallback_from and fallback_reason in the result, and the single-source rule still follows
    // the request.
    run.codec = "generic-v1";
    run.fallback_reason = "protected_planner_unavailable";
  }
  run.roots = lmstudio_service::lmstudio_roots(database_.path().parent_path());
  run.declared_members = lmstudio_members(parameters);
  run.output = lmstudio_service::managed_archive_path(run.name, run.roots.families,
                                                      run.model_format, run.codec);
  // Looked up once and kept: member resolution, the stage name and the final choice all read this
  // flag, so they cannot disagree if the file appears or goes away meanwhile.
  run.output_exists = detail::is_regular_file_no_link(run.output);
  // Runs before the job is advanced, so members that cannot be resolved end the job without a new
  // stage being recorded.
  detail::resolve_protection_members(*this, run);
  const std::string stage = run.output_exists ? "verifying" : "packing";
  if (progress_offset) {
    jobs_.advance(job.at("id").as_string(), stage, *progress_offset);
  } else {
    jobs_.advance(job.at("id").as_string(), stage);
  }
  // Needs the resolved members. The sum becomes the span of the callbacks, so a share of the work
  // is scaled to family bytes and added to the offset.
  run.family_bytes = detail::protection_family_bytes(run);
  run.callbacks = lmstudio_callbacks(job, stage, progress_offset.value_or(0), run.family_bytes);
  return run.output_exists ? detail::resume_protection(*this, run)
                           : detail::pack_protection(*this, run);
}

}  // namespace vellox::console::worker
