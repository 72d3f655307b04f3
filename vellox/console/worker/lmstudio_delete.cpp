// Deleting one member of a protected LM Studio family from managed storage: its restored copies
// are evicted, the member is recorded as deleted, the archive goes when it was the last active
// member, and the OpenCode entries the service added for it are taken out. The user's own model
// files are never touched. The job carries what the user confirmed (the archive's size and
// modification time, the number of active members) and refuses when any of it has changed.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/console/worker/internal.hpp"
#include "vellox/console/worker/worker.hpp"
#include "vellox/library/lmstudio_service/lmstudio_service.hpp"
#include "vellox/library/materialization/materialization.hpp"
#include "vellox/library/retirement/retirement.hpp"
#include "vellox/tools/opencode_integration/opencode_integration.hpp"

namespace vellox::console::worker {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonObject;

// Validates a delete job's parameters and then removes one member in an order that lets a stopped
// run be repeated. read_request refuses malformed input before any path is formed.
// lmstudio_delete_model first looks for a quarantine file left by the same job, then for a member
// already recorded as deleted, and only then compares the archive and its membership with the
// request. Evictions come before the record, and the record before the archive is renamed and
// removed. Each way of finishing builds on result_head and runs the OpenCode cleanup last.
const Json* parameter(const Json& job, std::string_view key) {
  const Json* parameters = job.find("parameters");
  return parameters == nullptr || !parameters->is_object() ? nullptr : parameters->find(key);
}

bool is_safe_name(const Json* value) {
  return value != nullptr && value->is_string() &&
         lmstudio_service::is_safe_name(value->as_string_view());
}

// A missing or non-string value matches no choice, so the result of parameter can be passed in
// unchecked.
bool one_of(const Json* value, std::initializer_list<std::string_view> choices) {
  if (value == nullptr || !value->is_string()) return false;
  for (const std::string_view choice : choices) {
    if (value->as_string_view() == choice) return true;
  }
  return false;
}

// An integer that is not a boolean and is at least `low`.
std::optional<std::int64_t> integer_at_least(const Json* value, std::int64_t low) {
  if (value == nullptr || !value->is_integer()) return std::nullopt;
  // An integer with no signed 64-bit reading is refused in the same way as a wrong type.
  const std::optional<std::int64_t> number = value->to_int64();
  if (!number || *number < low) return std::nullopt;
  return number;
}

// What a removed file gives back: its allocated blocks, or its size where none are reported.
std::int64_t allocated_size(const base::FileStatus& status) {
  const std::uint64_t blocks = status.allocated_blocks;
  // Blocks count 512 bytes each, so 8 blocks give 4096. The bound keeps the product within int64;
  // a larger count falls back to the file size, as zero does.
  if (blocks != 0 &&
      blocks <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 512)) {
    return static_cast<std::int64_t>(blocks * 512);
  }
  return static_cast<std::int64_t>(status.size);
}

struct Request {
  std::string archive;
  std::string label;
  std::string format;
  std::string codec;
  std::int64_t expected_bytes = 0;
  std::int64_t expected_mtime_ns = 0;
  std::int64_t expected_members = 0;
};

Request read_request(const Json& job) {
  const Json* archive = parameter(job, "archive");
  const Json* label = parameter(job, "label");
  const Json* format = parameter(job, "format");
  const Json* codec = parameter(job, "codec");
  const auto bytes = integer_at_least(parameter(job, "expected_archive_bytes"), 0);
  const auto mtime = integer_at_least(parameter(job, "expected_archive_mtime_ns"), 0);
  // The member to be deleted is itself active, so a count below 1 cannot be right.
  const auto members = integer_at_least(parameter(job, "expected_active_members"), 1);
  const auto reclaimable = integer_at_least(parameter(job, "reclaimable_bytes"), 0);
  // A missing parameter arrives as null, which is_safe_name and one_of both refuse, so the
  // pointers can be dereferenced after this check.
  if (!is_safe_name(archive) || !is_safe_name(label) || !one_of(format, {"gguf", "mlx"}) ||
      !one_of(codec, {"generic-v1", "cross-quant-v2", "zediduradi-v1", "zediduradi-mlx-v1"}) ||
      !bytes || !mtime || !members || !reclaimable) {
    throw std::invalid_argument("LM Studio model deletion parameters are malformed");
  }
  return {.archive = archive->as_string(),
          .label = label->as_string(),
          .format = format->as_string(),
          .codec = codec->as_string(),
          .expected_bytes = *bytes,
          .expected_mtime_ns = *mtime,
          .expected_members = *members};
}

// Holds the fields common to every finish; callers add their own afterwards. The deleted field is
// true even when this run removed nothing because the member was already recorded.
JsonObject result_head(const Request& request, bool family_removed, std::int64_t archive_freed,
                       std::int64_t materialization_freed, std::int64_t reclaimed,
                       Json opencode_cleanup) {
  return JsonObject{{"format", Json("vellox-lmstudio-delete-result")},
                    {"version", Json(1)},
                    {"archive", Json(request.archive)},
                    {"label", Json(request.label)},
                    {"deleted", Json(true)},
                    {"family_removed", Json(family_removed)},
                    {"archive_freed_bytes", Json(archive_freed)},
                    {"materialization_freed_bytes", Json(materialization_freed)},
                    {"reclaimed_bytes", Json(reclaimed)},
                    {"external_sources_preserved", Json(true)},
                    {"opencode_cleanup", std::move(opencode_cleanup)}};
}

}  // namespace

// Throws when it refuses. The same job may be run again after a failure: what it finds on disk and
// in the deletion record decides where it picks up.
JobOutcome JobWorker::lmstudio_delete_model(const Json& job) {
  const Request request = read_request(job);
  // The job's whole total is handed back as its progress, so a finished deletion counts as
  // complete whatever was freed.
  const std::int64_t progress = detail::integer_of(job.at("total_bytes"));
  const std::string& id = job.at("id").as_string();
  const fs::path state_root = database_.path().parent_path();
  const lmstudio_service::LMStudioRoots roots = lmstudio_service::lmstudio_roots(state_root);
  const fs::path archive_path = lmstudio_service::managed_archive_path(
      request.archive, roots.families, request.format, request.codec);
  const std::string filename = archive_path.filename().string();
  // The job id in the name means only the same job finds its own leftover. For the archive
  // tiny.gguffamily.vellox and the id 7 this is .tiny.gguffamily.vellox.7.deleting, beside the
  // archive.
  const fs::path quarantine = roots.families / ("." + filename + "." + id + ".deleting");
  const auto quarantine_status = base::lstat_path(quarantine);
  if (quarantine_status && quarantine_status->is_symlink()) {
    throw errors::VelloxError("model deletion quarantine is unsafe");
  }
  // Runs while the result is being built, after the storage work. A member already recorded gets
  // it too, which covers a run that stopped between the record and this cleanup.
  const auto cleanup = [&] {
    return opencode_integration::remove_opencode_associations(state_root, request.archive,
                                                              request.label);
  };

  // An earlier run of this job moved the archive into quarantine and stopped there.
  std::error_code missing;
  // Must come before the archive's status check, which would throw because the archive is gone. If
  // the archive still exists under its own name, the ordinary path is taken.
  if (!fs::exists(archive_path, missing) && quarantine_status && quarantine_status->is_regular()) {
    const std::int64_t freed = allocated_size(*quarantine_status);
    base::remove_file(quarantine);
    lmstudio_service::clear_deleted_lmstudio_archive(roots.families, filename);
    // The earlier run evicted the copies before its rename, so this one reports 0 for them and
    // counts only the quarantined file.
    JsonObject result = result_head(request, true, freed, 0, freed, cleanup());
    result.insert_or_assign("recovered", Json(true));
    return {.result = Json(std::move(result)), .progress_bytes = progress};
  }

  const auto status = base::lstat_path(archive_path);
  if (!status || status->is_symlink() || !status->is_regular()) {
    throw errors::VelloxError("model family archive is unavailable");
  }
  // A deleted member is no longer in the active list, so without this branch a repeated request
  // would end in the membership error below.
  if (lmstudio_service::deleted_lmstudio_member_labels(roots.families, archive_path)
          .contains(request.label)) {
    JsonObject result = result_head(request, false, 0, 0, 0, cleanup());
    result.insert_or_assign("already_deleted", Json(true));
    return {.result = Json(std::move(result)), .progress_bytes = progress};
  }
  // Only size and modification time are compared. The contents are not read here, which the result
  // states as full_archive_verification_performed being false.
  if (static_cast<std::int64_t>(status->size) != request.expected_bytes ||
      status->modification_ns != request.expected_mtime_ns) {
    throw errors::IntegrityError("model family archive changed after deletion confirmation");
  }
  const Json inventory = lmstudio_service::protected_family_inventory(roots.families);
  // These pointers refer into inventory, which has to stay alive and unchanged while they are
  // used.
  std::vector<const Json*> matching;
  for (const Json& family : inventory.at("families").as_array()) {
    if (family.at("name") == Json(request.archive) && family.at("format") == Json(request.format) &&
        family.at("codec") == Json(request.codec)) {
      matching.push_back(&family);
    }
  }
  // No match and several matches are both refused, so matching.front() below is the one family
  // meant.
  if (matching.size() != 1) {
    throw errors::VelloxError("model family is unavailable for deletion");
  }
  std::set<std::string> active;
  for (const Json& member : matching.front()->at("members").as_array()) {
    active.insert(member.at("label").as_string());
  }
  if (!active.contains(request.label) ||
      static_cast<std::int64_t>(active.size()) != request.expected_members) {
    throw errors::IntegrityError("model family membership changed after deletion confirmation");
  }
  // The label is known to be in the set, so a size of 1 means it is the last active member.
  const bool family_removed = active.size() == 1;
  // A retirement that proved its original against this archive and removed it may have left the
  // archive as the model's only copy: the archive stays until that retirement is settled.
  if (family_removed && !retirement::active_retirements_for(roots.receipts, archive_path).empty()) {
    throw errors::VelloxError("model family archive holds the only copy of a retired model");
  }

  const materialization::MaterializationCache cache =
      lmstudio_service::materialization_cache(roots.cache);
  std::vector<std::string> entry_ids;
  // The ids are gathered from one listing before the first eviction, so the loop that changes the
  // cache does not depend on a listing taken midway.
  const Json listed = cache.status();
  for (const Json& entry : listed.at("entries").as_array()) {
    if (entry.at("label") == Json(request.label) &&
        fs::path(entry.at("archive").as_string()) == archive_path) {
      entry_ids.push_back(entry.at("id").as_string());
    }
  }
  std::int64_t materialization_freed = 0;
  std::int64_t materialization_allocated = 0;
  for (const std::string& entry_id : entry_ids) {
    // The eviction works on this job with its parameters replaced, so its stages appear on the
    // deletion job. A loaded copy is unloaded rather than blocking the deletion.
    const Json evicted =
        lmstudio_evict(detail::with_parameters(job, JsonObject{{"entry_id", Json(entry_id)},
                                                               {"unload_if_loaded", Json(true)}}))
            .result;
    const std::int64_t freed = detail::integer_of(evicted.at("freed_bytes"));
    // Allocated bytes may be absent from the eviction's result; the plain freed count then stands
    // in for them.
    const Json* allocated = evicted.find("freed_allocated_bytes");
    materialization_freed += freed;
    materialization_allocated += allocated != nullptr ? detail::integer_of(*allocated) : freed;
  }

  jobs_.advance(id, "deleting");
  // Recorded only after the evictions, so a failure there leaves the member active and the job can
  // start over. Recorded before the archive moves, so the archive is never gone without a record.
  lmstudio_service::record_deleted_lmstudio_member(roots.families, archive_path, request.label);
  std::int64_t archive_freed = 0;
  if (family_removed) {
    // Uses the status read earlier, since the file cannot be measured once it is removed.
    archive_freed = allocated_size(*status);
    // The rename takes the archive away from its name in one step. If the removal then fails, the
    // quarantined file is what the next run of this job recognises and finishes.
    base::rename_path(archive_path, quarantine);
    base::remove_file(quarantine);
    lmstudio_service::clear_deleted_lmstudio_archive(roots.families, filename);
  }
  // Reclaimed space adds allocated sizes, not lengths: a 5000-byte copy that occupies 8192 bytes
  // adds 8192 here and 5000 to materialization_freed_bytes.
  JsonObject result = result_head(request, family_removed, archive_freed, materialization_freed,
                                  archive_freed + materialization_allocated, cleanup());
  result.insert_or_assign("shared_archive_preserved", Json(!family_removed));
  // The set was read before the deletion and still holds this member, so 3 active members leave 2.
  result.insert_or_assign(
      "remaining_members",
      Json(std::max<std::int64_t>(static_cast<std::int64_t>(active.size()) - 1, 0)));
  result.insert_or_assign("materialization_allocated_freed_bytes", Json(materialization_allocated));
  result.insert_or_assign("archive_identity_validated", Json(true));
  result.insert_or_assign("full_archive_verification_performed", Json(false));
  return {.result = Json(std::move(result)), .progress_bytes = progress};
}

}  // namespace vellox::console::worker
