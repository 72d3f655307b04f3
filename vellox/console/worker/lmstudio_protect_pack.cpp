// Packing a new LM Studio family archive with the effective codec; an intramodel codec that does
// not pay off, or cannot encode the model, falls back to the generic family archive when the
// request allows it, under the generic archive name.
#include <exception>

#include "base/fs.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/console/worker/internal.hpp"
#include "vellox/creation/gguf_family/gguf_family.hpp"
#include "vellox/creation/local_executor/local_executor.hpp"
#include "vellox/creation/mlx_cross_quant/mlx_cross_quant.hpp"
#include "vellox/intramodel/zediduradi_bundle/zediduradi_bundle.hpp"
#include "vellox/intramodel/zediduradi_mlx_bundle/zediduradi_mlx_bundle.hpp"

namespace vellox::console::worker::detail {
namespace {

namespace fs = std::filesystem;
using base::Json;

// Turns the job's signed progress callback into the unsigned one the packers take. Values above
// INT64_MAX are cut to it first; a plain cast would turn 2^63 into a negative number.
base::Progress as_progress(const LMStudioCallbacks& callbacks) {
  // The callback is copied into the lambda, so the returned function stays usable without the
  // callbacks object it was made from.
  return [progress = callbacks.progress](std::uint64_t done, std::uint64_t total) {
    progress(static_cast<std::int64_t>(std::min<std::uint64_t>(done, INT64_MAX)),
             static_cast<std::int64_t>(std::min<std::uint64_t>(total, INT64_MAX)));
  };
}

// Used for a plain MLX family and for the fallback from the MLX intramodel codec. The packer is a
// tool set on the worker; an unset one ends the job with an error before anything is called.
Json pack_mlx_family(const JobWorker& worker, const ProtectionRun& run,
                     std::vector<std::pair<std::string, fs::path>> members) {
  const MlxFamilyPacker& packer = worker.lmstudio_tools().pack_mlx_family;
  if (!packer) throw errors::VelloxError("MLX family packing is unavailable");
  // The output is read from the run at this moment, so after a fallback the archive goes to the
  // generic name.
  return packer({.members = std::move(members),
                 .output = run.output,
                 .parent_label = run.parent,
                 .planner = worker.planner(),
                 .progress = as_progress(run.callbacks),
                 .cancel = run.callbacks.cancel});
}

// Points the run at the generic archive after an intramodel refusal; the refusal is the cause
// when that name is taken.
void fall_back(ProtectionRun& run, const std::exception_ptr& refusal, bool not_beneficial) {
  // The codec, the reason and the output change together: the result is built from the first two,
  // and the packer that follows writes to the third.
  run.codec = "generic-v1";
  run.fallback_reason =
      not_beneficial ? "zediduradi_not_beneficial" : "zediduradi_format_unsupported";
  run.output = lmstudio_service::managed_archive_path(run.name, run.roots.families,
                                                      run.model_format, "generic-v1");
  // Any entry at that path counts, even a dangling link, so the fallback does not write over
  // something it did not make.
  if (base::lstat_path(run.output)) {
    try {
      // throw_with_nested attaches the exception being handled at that moment. The handler that
      // caught the refusal has already ended, so it is thrown again here to become the current one
      // and show up as the cause.
      std::rethrow_exception(refusal);
    } catch (...) {
      std::throw_with_nested(
          errors::VelloxError("automatic intramodel fallback archive already exists"));
    }
  }
}

}  // namespace

// Picks the packer from the effective codec, then from the model format, and adds the same fields
// to whatever summary comes back. The run is not const because a fallback rewrites its codec,
// reason and output on the way.
JobOutcome pack_protection(JobWorker& worker, ProtectionRun& run) {
  const LMStudioCallbacks& callbacks = run.callbacks;
  Json summary;
  if (run.codec == "zediduradi-v1" || run.codec == "zediduradi-mlx-v1") {
    // The protect step has already switched to the generic codec or refused when there is no
    // planner, so arriving here without one is a programming error and not a bad request.
    if (worker.planner() == nullptr) {
      throw std::logic_error("intramodel packing without a planner");
    }
    const local_executor::PlannerClientPlanner planner(*worker.planner());
    // The first path is the whole family: member resolution refuses an intramodel request with
    // more than one source.
    const fs::path source = run.members.front().second.front();
    const bool gguf = run.codec == "zediduradi-v1";
    std::exception_ptr refusal;
    bool not_beneficial = false;
    try {
      summary = gguf ? zediduradi_bundle::pack_zediduradi_bundle(
                           source, run.output, run.parent, planner,
                           {.progress = as_progress(callbacks), .cancel = callbacks.cancel})
                     : zediduradi_mlx_bundle::pack_zediduradi_mlx_bundle(
                           source, run.output, run.parent, planner,
                           {.progress = as_progress(callbacks), .cancel = callbacks.cancel});
    } catch (const zediduradi_bundle::ZediduradiNotBeneficial&) {
      // Without permission to fall back, the bare throw passes on the original exception with its
      // type intact.
      if (!run.allow_codec_fallback) throw;
      refusal = std::current_exception();
      not_beneficial = true;
    } catch (const errors::FormatError&) {
      if (!run.allow_codec_fallback) throw;
      refusal = std::current_exception();
    }
    // The fallback runs after the try block has ended. A FormatError from the generic packer
    // therefore reaches the caller instead of being taken for another refusal.
    if (refusal) {
      fall_back(run, refusal, not_beneficial);
      // The single source is packed under the parent's label, so the family has one member that is
      // its own parent.
      summary = gguf ? gguf_family::pack_gguf_family({{run.parent, source}}, run.output, run.parent)
                     : pack_mlx_family(worker, run, {{run.parent, source}});
    }
  } else if (run.codec == "cross-quant-v2") {
    if (run.members.size() != 2) {
      throw errors::VelloxError("cross-quant-v2 requires exactly two MLX members");
    }
    // With labels a and b and parent a, the front is the parent and the back the child; with
    // parent b the two swap. This relies on exactly two members, checked above, and on the parent
    // being one of them, checked when the members were resolved.
    const auto& child =
        run.members.front().first != run.parent ? run.members.front() : run.members.back();
    const auto& parent =
        run.members.front().first == run.parent ? run.members.front() : run.members.back();
    // Declared outside the call because the options hold a plain pointer to it, which must stay
    // valid until packing ends. When the worker has no planner, the pointer is null.
    std::optional<local_executor::PlannerClientPlanner> planner;
    if (worker.planner() != nullptr) planner.emplace(*worker.planner());
    summary = mlx_cross_quant::pack_mlx_cross_quant(child.second.front(), parent.second.front(),
                                                    run.output, child.first, run.parent,
                                                    {.profile = "balanced",
                                                     .chunk_size = 4194304,
                                                     .progress = as_progress(callbacks),
                                                     .cancel = callbacks.cancel,
                                                     .planner = planner ? &*planner : nullptr,
                                                     .available_bytes = nullptr});
  } else if (run.model_format == "mlx") {
    std::vector<std::pair<std::string, fs::path>> members;
    for (const auto& [label, paths] : run.members) members.emplace_back(label, paths.front());
    summary = pack_mlx_family(worker, run, std::move(members));
  } else {
    bool bundle = false;
    // One member with several files is enough to switch the whole family to the bundle form:
    // members with 1 and 3 files both go in as bundles, the first with a list of one.
    for (const auto& member : run.members) bundle = bundle || member.second.size() > 1;
    if (bundle) {
      std::vector<gguf_family::BundleMember> members;
      for (const auto& [label, paths] : run.members) members.push_back({label, paths});
      summary = gguf_family::pack_gguf_bundle_family(members, run.output, run.parent);
    } else {
      std::vector<std::pair<std::string, fs::path>> members;
      for (const auto& [label, paths] : run.members) members.emplace_back(label, paths.front());
      summary = gguf_family::pack_gguf_family(members, run.output, run.parent);
    }
  }
  // Starts from the packer's own summary, and the fields set below replace any of the same name,
  // so the archive path and codec are those of the run after a possible fallback.
  base::JsonObject result = summary.as_object();
  result.insert_or_assign("archive", run.output.string());
  result.insert_or_assign("codec", run.codec);
  result.insert_or_assign("model_format", run.model_format);
  // Differs after a planner was missing or an intramodel codec was refused, for example
  // zediduradi-v1 requested and generic-v1 written.
  if (run.codec != run.requested_codec) {
    result.insert_or_assign("fallback_from", run.requested_codec);
    result.insert_or_assign("fallback_reason", run.fallback_reason.value_or(""));
  }
  Json document(std::move(result));
  // Read before the document is moved into the outcome. The job's final progress is the raw size
  // reported in the summary.
  const std::int64_t raw = integer_of(document.at("raw_family_bytes"));
  return {.result = std::move(document), .progress_bytes = raw, .private_result_path = {}};
}

}  // namespace vellox::console::worker::detail
