// The family deletion job: a model family's references, its root artifact with everything built on
// it, the objects nothing reaches any more and the private outputs of its artifacts' jobs, then a
// re-index proving the family gone. Each catalog step commits on its own; a rerun of a job that
// stopped part-way goes on from what is still there.
#include <algorithm>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>

#include "base/fs.hpp"
#include "base/json_file.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/catalog/catalog/catalog.hpp"
#include "vellox/catalog/lifecycle/ops.hpp"
#include "vellox/console/indexer.hpp"
#include "vellox/console/repository.hpp"
#include "vellox/console/worker/housekeeping.hpp"
#include "vellox/console/worker/worker.hpp"
#include "vellox/library/diffusion_runtime/diffusion_runtime.hpp"
#include "vellox/library/model_family_service.hpp"
#include "vellox/library/retirement/retirement.hpp"

namespace vellox::console::worker {
namespace {

namespace fs = std::filesystem;
using base::integer_member;
using base::Json;
using base::JsonObject;

std::int64_t to_signed(std::uint64_t bytes) {
  return bytes > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX
                                                       : static_cast<std::int64_t>(bytes);
}

// The family's artifacts with everything whose base chain leads to its root: what the removal
// takes out of the catalog.
std::set<std::string> removal_set(const Json& listed, const std::string& family_id,
                                  const std::set<std::string>& family_ids) {
  std::set<std::string> removed = family_ids;
  std::set<std::string> chain{family_id};
  for (bool grew = true; grew;) {
    grew = false;
    for (const Json& artifact : listed.at("artifacts").as_array()) {
      const Json& base = artifact.at("base_artifact");
      const std::string& id = artifact.at("id").as_string();
      if (base.is_string() && chain.contains(base.as_string()) && chain.insert(id).second) {
        removed.insert(id);
        grew = true;
      }
    }
  }
  return removed;
}

// A ComfyUI model whose source was retired lives only in the artifact its registration pins.
void refuse_pinned_last_copies(const fs::path& state_root, const std::set<std::string>& removed) {
  const Json registry = diffusion_runtime::read_registry(state_root);
  for (const auto& member : registry.at("registrations").as_object()) {
    const Json* artifact = member.value.find("catalog_artifact_id");
    if (artifact == nullptr || !artifact->is_string() || !removed.contains(artifact->as_string())) {
      continue;
    }
    const Json* retained = member.value.find("source_retained");
    if (retained == nullptr || *retained != Json(true)) {
      throw errors::VelloxError("family holds the only copy of a retired ComfyUI model");
    }
  }
}

// Where an output would be removed from: its resolved path, or none when the deletion leaves it
// in place (a link, or a path outside the output folder).
std::optional<fs::path> removable_output(const fs::path& candidate, const fs::path& output_root) {
  const std::optional<base::FileStatus> own = base::lstat_path(candidate);
  if (own && own->is_symlink()) return std::nullopt;
  const fs::path resolved = base::real_path(fs::absolute(candidate));
  const auto [root_end, ignored] =
      std::mismatch(output_root.begin(), output_root.end(), resolved.begin(), resolved.end());
  if (root_end != output_root.end() || resolved == output_root) return std::nullopt;
  return resolved;
}

struct OutputCounters {
  std::int64_t deleted = 0;
  std::int64_t skipped = 0;
  std::int64_t deleted_bytes = 0;
};

}  // namespace

JobOutcome JobWorker::delete_family(const Json& job) {
  const std::string& id = job.at("id").as_string();
  const Json& family = job.at("artifact_id");
  const Json& parameters = job.at("parameters");
  const Json* name = parameters.find("confirm_name");
  const Json* listed = parameters.find("artifact_ids");
  bool well_formed = name != nullptr && name->is_string() && listed != nullptr &&
                     listed->is_array() && !listed->as_array().empty();
  std::vector<std::string> artifact_ids;
  if (well_formed) {
    for (const Json& artifact : listed->as_array()) {
      if (!format::is_digest(artifact)) {
        well_formed = false;
        break;
      }
      artifact_ids.push_back(artifact.as_string());
    }
  }
  const std::set<std::string> family_ids(artifact_ids.begin(), artifact_ids.end());
  if (!well_formed || !family.is_string() || !family_ids.contains(family.as_string())) {
    throw std::invalid_argument("family deletion parameters are malformed");
  }
  const std::string& family_id = family.as_string();
  const Json* reclaim = parameters.find("reclaim_outputs");
  const bool reclaim_outputs = reclaim == nullptr || base::json_truthy(*reclaim);
  const fs::path output_root = base::real_path(fs::absolute(outputs_));

  // Custody first, before anything changes: the only copy of a retired model is never deleted.
  // The worker runs one job at a time, so no retirement can start between this check and the
  // removal.
  const Json listed_artifacts = catalog::catalog_list(catalog_);
  std::set<std::string> current_ids;
  for (const Json& artifact : listed_artifacts.at("artifacts").as_array()) {
    current_ids.insert(artifact.at("id").as_string());
  }
  const fs::path state_root = database_.path().parent_path();
  refuse_pinned_last_copies(state_root, removal_set(listed_artifacts, family_id, family_ids));
  const std::vector<jobs::PrivateResult> private_outputs =
      reclaim_outputs ? jobs_.private_results_for_artifacts(artifact_ids)
                      : std::vector<jobs::PrivateResult>{};
  if (!private_outputs.empty()) {
    const fs::path receipts = model_family_service::model_family_roots(state_root).receipts;
    for (const jobs::PrivateResult& record : private_outputs) {
      std::optional<fs::path> resolved;
      try {
        resolved = removable_output(record.path, output_root);
      } catch (const std::system_error&) {
        continue;  // an output that cannot be examined is left in place
      }
      if (resolved && !retirement::active_retirements_under(receipts, *resolved).empty()) {
        throw errors::VelloxError("family output holds the archive of an active retirement");
      }
    }
  }

  jobs_.advance(id, "deleting");
  base::fs_point("family deletion started");
  // References first: the removal refuses while a reference points into the family.
  std::int64_t deleted_references = 0;
  const Json listed_references = catalog::catalog_ref_list(catalog_);
  for (const Json& reference : listed_references.at("references").as_array()) {
    if (!family_ids.contains(reference.at("artifact_id").as_string())) continue;
    catalog::catalog_ref_delete(catalog_, reference.at("name").as_string(),
                                reference.at("revision").as_string());
    ++deleted_references;
  }
  Json removed(JsonObject{{"removed_artifacts", 0}, {"reclaimable_bytes", 0}});
  if (current_ids.contains(family_id)) {
    removed = lifecycle::catalog_remove(catalog_, family_id, /*cascade=*/true,
                                        /*delete_records=*/true);
  } else {
    for (const std::string& artifact : family_ids) {
      if (current_ids.contains(artifact)) {
        throw errors::VelloxError("family root is missing while dependents remain");
      }
    }
  }
  const Json collected = lifecycle::catalog_gc(catalog_, /*delete_objects=*/true);

  OutputCounters outputs;
  if (reclaim_outputs) {
    for (const jobs::PrivateResult& record : private_outputs) {
      try {
        const std::optional<fs::path> removable = removable_output(record.path, output_root);
        if (!removable) {
          ++outputs.skipped;
          continue;
        }
        const fs::path& resolved = *removable;
        // Measured before the removal, and counted even when the removal then fails.
        outputs.deleted_bytes += to_signed(tree_logical_bytes(resolved));
        const std::optional<base::FileStatus> status = base::lstat_path(resolved);
        if (status && status->is_directory()) {
          base::remove_tree(resolved);
        } else {
          base::remove_file(resolved);
        }
        jobs_.clear_private_result(record.job_id);
        base::fs_point("family deletion output cleared");
        ++outputs.deleted;
      } catch (const std::system_error&) {
        ++outputs.skipped;
      }
    }
  }

  indexer::sync_catalog(database_, catalog_);
  base::fs_point("family deletion indexed");
  if (repository::ConsoleRepository(database_).family(family_id)) {
    throw errors::VelloxError("deleted family remains indexed");
  }
  const std::int64_t reclaimed_catalog = integer_member(collected, "reclaimable_bytes");
  const std::int64_t reclaimed_total = reclaimed_catalog + outputs.deleted_bytes;
  Json result(JsonObject{
      {"format", "vellox-delete-result"},
      {"version", 1},
      {"family_id", family_id},
      {"name", *name},
      {"removed_artifacts", integer_member(removed, "removed_artifacts")},
      {"deleted_references", deleted_references},
      {"deleted_objects", integer_member(collected, "deleted_objects")},
      {"reclaimed_catalog_bytes", reclaimed_catalog},
      {"deleted_outputs", outputs.deleted},
      {"skipped_outputs", outputs.skipped},
      {"deleted_output_bytes", outputs.deleted_bytes},
      {"reclaimed_bytes_total", reclaimed_total},
      {"preserved_downloads", true},
      {"verified_remaining_catalog", true},
  });
  const std::int64_t total = job.at("total_bytes").to_int64().value_or(0);
  return {.result = std::move(result),
          .progress_bytes = std::max(reclaimed_total, total),
          .private_result_path = std::nullopt};
}

}  // namespace vellox::console::worker
