// The reclaim's LM Studio phase, protection half: per family the leftovers of an interrupted
// attempt go, the budget is asked, the sources' custody evidence is taken, the family is packed
// (or its archive proven) and recorded for rollback, and retirements an earlier attempt committed
// are taken over. Verification and retirement are the compaction step's; the family's result
// record closes it.
#include <algorithm>
#include <stdexcept>

#include "base/fs.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/console/worker/housekeeping.hpp"
#include "vellox/console/worker/internal.hpp"
#include "vellox/creation/mlx_cross_quant/mlx_cross_quant.hpp"
#include "vellox/intramodel/zediduradi_mlx_bundle/zediduradi_mlx_bundle.hpp"
#include "vellox/models/mlx_runtime.hpp"

namespace vellox::console::worker::detail {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonArray;
using base::JsonObject;

// The allocated figure wins whenever it is present, even at zero: a retirement with freed_bytes
// 100 and freed_allocated_bytes 40 counts as 40. With neither field the result is 0.
std::int64_t freed_of(const Json& retirement) {
  if (const Json* allocated = retirement.find("freed_allocated_bytes")) {
    return integer_of(*allocated);
  }
  if (const Json* freed = retirement.find("freed_bytes")) return integer_of(*freed);
  return 0;
}

// A compactor set in the worker's tools replaces the built-in step. Either one receives the same
// object and reports back through its record_retirement callback and the pointers in it.
void compact(JobWorker& worker, LMStudioFamilyCompaction& compaction) {
  const LMStudioFamilyCompactor& compactor = worker.lmstudio_tools().compact_family;
  if (compactor) {
    compactor(worker, compaction);
  } else {
    worker.lmstudio_compact_family(compaction);
  }
}

}  // namespace

// Each family runs from budget check to result record before the next begins. Its codec,
// archive_path and archive_existed belong together: when a fallback changes the codec, it is
// written back into the family and the other two are set anew, because protection, compaction,
// rollback and the byte counts all depend on them. Totals gather in the shared state, and an
// exception ends the phase with earlier families already recorded.
void reclaim_lmstudio_families(JobWorker& worker, const Json& job, std::vector<Json>& families,
                               ReclaimState& state) {
  const std::string id = job.at("id").as_string();
  const std::int64_t attempts = integer_of(job.at("attempts"));
  const std::int64_t total_bytes = integer_of(job.at("total_bytes"));
  const jobs::JobRepository& jobs = worker.jobs();
  if (attempts > 1 && !families.empty()) {
    // An attempt stopped inside a retirement left its journals unfinished: an original still at
    // its staging name would look missing to the protection below, and a "prepared" journal
    // would no longer be resolvable once this attempt retired the original afresh.
    const lmstudio_service::LMStudioRoots roots =
        lmstudio_service::lmstudio_roots(worker.database().path().parent_path());
    worker.settle_lmstudio_retirements(roots.receipts, {roots.models});
  }
  for (Json& family : families) {
    worker.check_cancelled(id);
    worker.check_reclaim_consent(job);
    const std::string name = family.at("name").as_string();
    const std::string format = family.at("format").as_string();
    std::string family_codec = family.at("codec").as_string();
    const lmstudio_service::LMStudioRoots roots =
        lmstudio_service::lmstudio_roots(worker.database().path().parent_path());
    fs::path archive_path =
        lmstudio_service::managed_archive_path(name, roots.families, format, family_codec);
    if (attempts > 1) {
      // Only a retry can find leftovers of its own job, so a first attempt skips this. What was
      // removed is noted in the state only when there was something to remove.
      const StaleWorkCleanup cleanup = cleanup_stale_work_entries(archive_path);
      if (cleanup.count != 0) {
        state.interrupted_workspaces.push_back(JsonObject{{"runtime", Json("lmstudio")},
                                                          {"family", Json(name)},
                                                          {"count", Json(cleanup.count)},
                                                          {"bytes", Json(cleanup.bytes)}});
      }
    }
    // This flag decides much of what follows: whether sources are hashed, whether a rollback entry
    // for the archive is written and whether its size counts as newly added.
    bool archive_existed = is_regular_file_no_link(archive_path);
    const Json* fallback_allowed = family.find("allow_codec_fallback");
    if (attempts > 1 && !archive_existed &&
        (family_codec == "zediduradi-v1" || family_codec == "zediduradi-mlx-v1") &&
        fallback_allowed != nullptr && fallback_allowed->is_bool() && fallback_allowed->as_bool()) {
      // The stopped attempt fell back to the generic archive and may have retired originals
      // into it: this attempt goes on from that archive and its journals.
      const fs::path fallback =
          lmstudio_service::managed_archive_path(name, roots.families, format, "generic-v1");
      if (is_regular_file_no_link(fallback)) {
        family_codec = "generic-v1";
        // The family is passed to the protection as its parameters, so the codec has to change
        // there too; changing only the local copy would ask for the first codec again.
        family.as_object().insert_or_assign("codec", Json(family_codec));
        archive_path = fallback;
        archive_existed = true;
      }
    }
    // The workspace is the largest single member, not the sum: members of 30, 50 and 20 bytes need
    // 50. Members without a known size are passed over, which can leave 0.
    std::int64_t workspace = 0;
    for (const Json& member : family.at("members").as_array()) {
      if (const Json* bytes = member.find("bytes"); bytes != nullptr && !bytes->is_null()) {
        workspace = std::max(workspace, integer_of(*bytes));
      }
    }
    // An existing bundle states what its restore needs, and that figure counts when it exceeds the
    // largest member.
    if (archive_existed && family_codec == "zediduradi-mlx-v1") {
      const Json inspection = zediduradi_mlx_bundle::inspect_zediduradi_mlx_bundle(archive_path);
      workspace = std::max(workspace, integer_of(inspection.at("restore_workspace_bytes")));
    }
    // Asked before any source is hashed or packed, so a refused family costs little and gets no
    // result record here.
    if (!state.can_process_family("lmstudio", name, roots.families,
                                  integer_of(family.at("estimated_archive_bytes")), archive_existed,
                                  workspace)) {
      continue;
    }
    // The digests are taken before protection starts, so they describe the originals as they were
    // beforehand. They serve the rollback entry alone, which is why an existing archive needs
    // none. An MLX source is a directory and gets its manifest's tree digest; other formats are
    // hashed as one file.
    JsonArray original_sources;
    if (!archive_existed) {
      for (const Json& member : family.at("members").as_array()) {
        for (const Json& path : member.at("paths").as_array()) {
          const fs::path source = base::real_path_strict(expanded(path.as_string()));
          const std::string digest =
              format == "mlx"
                  ? mlx_runtime::directory_manifest(source).at("tree_sha256").as_string()
                  : file_sha256(source);
          original_sources.push_back(JsonObject{{"source", Json(source.string())},
                                                {"format", Json(format)},
                                                {"sha256", Json(digest)}});
        }
      }
    }
    const JobOutcome protected_family =
        worker.lmstudio_protect(with_parameters(job, family), state.protected_bytes);
    const Json& protection = protected_family.result;
    const Json* effective = protection.find("codec");
    if (effective == nullptr || !effective->is_string()) {
      throw errors::VelloxError("LM Studio protection did not report its codec");
    }
    // One change of codec is accepted: from either zediduradi codec to generic-v1, and only if the
    // family allows it. With that permission zediduradi-v1 may become generic-v1, but
    // cross-quant-v2 may not. Anything else stops the job before an original is retired for this
    // family.
    if (effective->as_string() != family_codec) {
      const Json* allowed = family.find("allow_codec_fallback");
      if ((family_codec != "zediduradi-mlx-v1" && family_codec != "zediduradi-v1") ||
          effective->as_string() != "generic-v1" || allowed == nullptr || !allowed->is_bool() ||
          !allowed->as_bool()) {
        throw errors::VelloxError("LM Studio protection changed codec unexpectedly");
      }
      family.as_object().insert_or_assign("codec", *effective);
      const fs::path fallback =
          lmstudio_service::managed_archive_path(name, roots.families, format, "generic-v1");
      const Json* reported = protection.find("archive");
      const std::string reported_text =
          reported != nullptr && reported->is_string() ? reported->as_string() : std::string();
      // Both sides are resolved first, so two spellings of the same file compare equal, and the
      // archive used from here on is the managed one.
      if (base::real_path_strict(reported_text) != base::real_path_strict(fallback)) {
        throw errors::VelloxError("LM Studio protection reported an unexpected fallback archive");
      }
      archive_path = fallback;
      const Json* recovered = protection.find("recovered");
      // The file is there by now whether it is new or old, so only the protection's own flag can
      // tell if this archive came from an earlier attempt.
      archive_existed = recovered != nullptr && recovered->is_bool() && recovered->as_bool();
    }
    // Stored before any retirement below, so a later failure finds the new archive and the digests
    // of its sources on record. An archive from before this attempt gets no entry here.
    if (!archive_existed) {
      jobs.append_rollback_action(
          id, JsonObject{{"id", Json("lmstudio-archive:" + archive_path.string())},
                         {"type", Json("lmstudio_archive")},
                         {"archive", Json(archive_path.string())},
                         {"archive_ownership", archive_ownership(archive_path)},
                         {"original_sources", Json(std::move(original_sources))}});
    }
    // Added before the compaction is built, because that takes the running sum as its own
    // protected_bytes.
    state.protected_bytes += protected_family.progress_bytes;
    jobs.advance(id, "verifying", std::min(state.protected_bytes, total_bytes));
    JsonArray runtime_cycles;
    JsonArray retirements;
    const bool compact_family = family.at("compact").as_bool();
    const Json* recovered_flag = protection.find("recovered");
    const bool recovered =
        recovered_flag != nullptr && recovered_flag->is_bool() && recovered_flag->as_bool();
    if (compact_family) {
      // A recovered archive counts here as well, even when archive_existed is set.
      if (!archive_existed || recovered) {
        state.archive_bytes_added_for_compaction += allocated_bytes(archive_path);
      }
      // Used for retirements taken over from an earlier attempt and for those the compaction
      // makes, so both end up in the same lists and totals. The rollback entry comes first: if
      // storing it throws, nothing has been counted. Logical bytes come from freed_bytes and
      // physical ones from freed_of, so 100 freed with 40 allocated adds 100 and 40.
      const auto record_retirement = [&](const Json& retirement) {
        jobs.append_rollback_action(
            id, JsonObject{{"id", Json("lmstudio-retirement:" +
                                       retirement.at("transaction_id").as_string())},
                           {"type", Json("lmstudio_retirement")},
                           {"format", Json(format)},
                           {"receipt", retirement.at("receipt")}});
        retirements.push_back(retirement);
        state.logical_released += integer_of(retirement.at("freed_bytes"));
        state.physical_released += freed_of(retirement);
      };
      const Json* listed = protection.find("recovered_retirements");
      const Json recovered_retirements = listed != nullptr ? *listed : Json(JsonArray{});
      if (!recovered_retirements.is_array()) {
        throw errors::VelloxError("recovered LM Studio retirements are malformed");
      }
      // The labels already retired; being a set, it counts a repeated label once, which the size
      // comparison for the cross-quant parent relies on.
      std::set<std::string> recovered_labels;
      for (const Json& entry : recovered_retirements.as_array()) {
        const Json* label = entry.is_object() ? entry.find("label") : nullptr;
        if (label == nullptr || !label->is_string()) {
          throw errors::VelloxError("recovered LM Studio retirement is malformed");
        }
        recovered_labels.insert(label->as_string());
        // A retired source may no longer exist, so its path is not resolved with the strict call
        // used for sources still in place.
        state.retired_lmstudio_sources.insert(base::real_path(entry.at("source").as_string()));
        record_retirement(entry);
      }
      // Read from the family again, because family_codec still holds the old value when the
      // protection itself fell back.
      const std::string codec = family.at("codec").as_string();
      // The object points at this iteration's runtime_cycles, and its callback refers to other
      // locals, so it must not be kept beyond this family.
      LMStudioFamilyCompaction compaction{
          .job = job,
          .family = family,
          .archive_path = archive_path,
          .archive_existed = archive_existed,
          .protection = protection,
          .receipts = roots.receipts,
          .models = roots.models,
          .protected_bytes = state.protected_bytes,
          .progressive_cross_quant = format == "mlx" && codec == "cross-quant-v2",
          .ordered_members = family.at("members").as_array(),
          .retired_sources = &state.retired_lmstudio_sources,
          .runtime_cycles = &runtime_cycles,
          .record_retirement = record_retirement,
      };
      if (compaction.progressive_cross_quant) {
        // The expected tree digests come from the archive rather than from the source folders,
        // some of which may already be retired.
        const Json inspection = mlx_cross_quant::inspect_mlx_cross_quant(archive_path);
        for (const Json& member : inspection.at("members").as_array()) {
          compaction.protected_tree_by_label[member.at("label").as_string()] =
              member.at("tree_sha256").as_string();
        }
        const std::string parent = family.at("parent").as_string();
        const JsonArray& members = family.at("members").as_array();
        const auto parent_member = std::find_if(members.begin(), members.end(), [&](const Json& m) {
          return m.at("label").as_string() == parent;
        });
        if (recovered_labels.contains(parent)) {
          // The parent goes last, so finding it retired is valid only if every member is: with
          // three members and two recovered labels, one of them the parent, a child is still
          // waiting and the job stops.
          if (recovered_labels.size() != members.size()) {
            throw errors::VelloxError("cross-quant parent retired before its dependent child");
          }
        } else {
          const fs::path requested = expanded(parent_member->at("paths").at(0).as_string());
          // The path is examined as given, before it is resolved, because resolving would follow a
          // link and hide it.
          const std::optional<base::FileStatus> own = base::lstat_path(requested);
          if (own && own->is_symlink()) {
            throw errors::VelloxError("automatic LM Studio retirement does not follow symlinks");
          }
          compaction.cross_quant_parent_source = base::real_path_strict(requested);
        }
        // Two passes put the parent behind its children and keep the children's order; recovered
        // members then drop out. With parent p, members p, a, b and a already recovered, the list
        // becomes a, b, p and then b, p. If all were recovered it is empty.
        JsonArray ordered;
        for (const Json& member : members) {
          if (member.at("label").as_string() != parent) ordered.push_back(member);
        }
        for (const Json& member : members) {
          if (member.at("label").as_string() == parent) ordered.push_back(member);
        }
        std::erase_if(ordered, [&](const Json& member) {
          return recovered_labels.contains(member.at("label").as_string());
        });
        compaction.ordered_members = std::move(ordered);
      }
      // Outside cross-quant the member list still includes recovered members; their originals are
      // known from retired_sources.
      compact(worker, compaction);
    }
    std::int64_t freed = 0;
    for (const Json& retirement : retirements) freed += freed_of(retirement);
    // Nothing counts as added when the family was not compacted or its archive was there before.
    const std::int64_t added =
        !compact_family || archive_existed ? 0 : allocated_bytes(archive_path);
    JsonArray labels;
    for (const Json& member : family.at("members").as_array()) labels.push_back(member.at("label"));
    JsonObject archive;
    // A key the protection did not report is left out rather than written as null.
    for (const char* key : {"raw_family_bytes", "archive_bytes", "saving_vs_raw_fraction",
                            "verified", "model_format", "codec"}) {
      if (const Json* value = protection.find(key)) archive.insert_or_assign(key, *value);
    }
    // Counted now, because the array is moved into the result record below.
    const std::int64_t cycles = static_cast<std::int64_t>(runtime_cycles.size());
    // Without compaction no original was retired here, so the record names the reason and
    // source_retained is true.
    Json compaction_record =
        compact_family ? Json(JsonObject{{"verified", Json(true)},
                                         {"cold_cycles", Json(cycles)},
                                         {"retirements", Json(retirements)}})
                       : Json(JsonObject{{"verified", Json(true)},
                                         {"skipped", Json("lmstudio_runtime_not_ready")}});
    // The net saving never drops below zero: 100 freed and 60 added give 40, while 40 freed and 60
    // added give 0.
    state.family_results.push_back(JsonObject{
        {"name", Json(name)},
        {"runtime", Json("lmstudio")},
        {"models", Json(std::move(labels))},
        {"archive", Json(std::move(archive))},
        {"registrations", Json(std::move(runtime_cycles))},
        {"compaction", std::move(compaction_record)},
        {"source_retained", Json(!compact_family)},
        {"physical_bytes_released", Json(freed)},
        {"archive_physical_bytes_added", Json(added)},
        {"net_space_saved_bytes", Json(std::max<std::int64_t>(freed - added, 0))},
    });
  }
}

}  // namespace vellox::console::worker::detail
