// Undoing one recorded reclaim action: a retired LM Studio original put back from its journal, a
// family archive the reclaim created removed, with the cache copies restored from it, once every
// original is proven back in place; the Ollama compactions of a family undone tag by tag, and the
// family archive the reclaim created removed once no registration uses it. The ComfyUI undo path
// needs tools this build lacks and refuses after checking its action.
#include <algorithm>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "base/fs.hpp"
#include "base/sqlite.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/console/worker/internal.hpp"
#include "vellox/console/worker/worker.hpp"
#include "vellox/library/diffusion_runtime/diffusion_runtime.hpp"
#include "vellox/library/lmstudio_service/lmstudio_service.hpp"
#include "vellox/library/materialization/materialization.hpp"
#include "vellox/library/mlx_retirement/mlx_retirement.hpp"
#include "vellox/library/ollama_compaction.hpp"
#include "vellox/library/retirement/retirement.hpp"
#include "vellox/models/mlx_runtime.hpp"
#include "vellox/tools/ollama_repository.hpp"
#include "vellox/tools/ollama_runtime_database.hpp"

namespace vellox::console::worker::detail {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonArray;
using base::JsonObject;
using errors::IntegrityError;
using errors::VelloxError;

// Gives null both for a missing key and for a value that is not an object, so callers test one
// pointer and malformed records need no separate check. The pointer is borrowed from `object` and
// must not be used after that member is replaced.
const Json* member(const Json& object, std::string_view key) {
  return object.is_object() ? object.find(key) : nullptr;
}

// A text member, the empty text when it is absent or not text, as a path with "~" expanded. The
// empty path stands for the working folder, as resolving it would.
fs::path expanded_member(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  const std::string text = value != nullptr && value->is_string() ? value->as_string() : "";
  return text.empty() ? fs::path(".") : expanded(text);
}

// Looks at the entry itself without following it; a path with no status counts as no link, so
// callers handle a missing file separately. Callers ask this before they resolve a path, because
// resolving follows the link and would hide it.
bool is_link(const fs::path& path) {
  const std::optional<base::FileStatus> status = base::lstat_path(path);
  return status && status->is_symlink();
}

// Whether `path` lies strictly below `root`; both resolved.
bool strictly_below(const fs::path& path, const fs::path& root) {
  // Compares whole components, not text, so "/m/models2/a" is not taken to lie below "/m/models":
  // the third component, "models2", differs from "models".
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a root written with a trailing "/"
    if (p == path.end() || *p != *r) return false;
  }
  // Something must be left once the root is used up. "/m/models/a.gguf" below "/m/models" leaves
  // "a.gguf" and gives true, while the root itself leaves nothing and gives false.
  for (; p != path.end(); ++p) {
    if (!p->empty()) return true;
  }
  return false;
}

// The recorded format picks the restorer that reads the receipt, so a format other than the two
// known ones is refused before either is called. This path stores no checkpoint in the rollback's
// progress, unlike the other undo functions here.
Json undo_lmstudio_retirement(const Json& action, const RollbackRun& run) {
  const Json* receipt = member(action, "receipt");
  const Json* format = member(action, "format");
  if (receipt == nullptr || !receipt->is_string() || format == nullptr || !format->is_string() ||
      (format->as_string_view() != "mlx" && format->as_string_view() != "gguf")) {
    throw std::invalid_argument("LM Studio rollback action is malformed");
  }
  // The configured models folder is the only root the restorers are given as approved.
  const std::vector<fs::path> approved{run.lmstudio.models};
  if (format->as_string_view() == "mlx") {
    return mlx_retirement::restore_committed_mlx_retirement(receipt->as_string(), approved);
  }
  return retirement::restore_committed_retirement(receipt->as_string(), approved);
}

// Every original the archive protected is back with the bytes it had when the reclaim began.
void require_originals_restored(const JsonArray& originals, const RollbackRun& run) {
  // The root is resolved just as each source is below, because `strictly_below` compares
  // components and would misjudge a path that reaches the same folder through a link. The first
  // original that fails throws, so a normal return means that the whole list passed.
  const fs::path models = base::real_path(run.lmstudio.models);
  for (const Json& original : originals) {
    const fs::path requested = expanded_member(original, "source");
    if (is_link(requested)) throw VelloxError("LM Studio rollback original is a symlink");
    const fs::path source = base::real_path_strict(requested);
    if (!strictly_below(source, models)) {
      throw VelloxError("LM Studio rollback original escapes its root");
    }
    const Json* format = member(original, "format");
    // An MLX original is a folder, so its digest is the tree hash of its manifest; any other
    // original is hashed as a single file. Both kinds are recorded under "sha256", and hashing by
    // the wrong rule would never match.
    const std::string digest =
        format != nullptr && format->is_string() && format->as_string_view() == "mlx"
            ? mlx_runtime::directory_manifest(source).at("tree_sha256").as_string()
            : file_sha256(source);
    const Json* recorded = member(original, "sha256");
    // A missing or non-text digest counts as a mismatch: an original that cannot be proven must
    // block the removal of the archive.
    if (recorded == nullptr || !recorded->is_string() || recorded->as_string() != digest) {
      throw IntegrityError("LM Studio rollback original is not fully restored");
    }
  }
}

// The copies an on-demand restore made of `archive` in the materialization cache go before it:
// the originals are back, and a copy whose archive is gone could never be proven or made again.
// A registered copy needs LM Studio's loaded state, and one LM Studio has loaded is refused.
void evict_cached_copies(const fs::path& archive, const RollbackRun& run, const JobWorker& worker) {
  const materialization::MaterializationCache cache =
      lmstudio_service::materialization_cache(run.lmstudio.cache);
  // Fetched at most once, at the first registered entry, and then reused. With the entries plain,
  // registered, plain, the first is evicted with no loaded set and the other two with the same
  // one.
  std::optional<std::set<std::string>> loaded;
  for (const Json& entry : cache.verified_entries_for_archive(archive)) {
    const Json* registration = member(entry, "lmstudio");
    if (!loaded && registration != nullptr && registration->is_object()) {
      loaded = worker.lmstudio_loaded_keys();
    }
    cache.evict(entry.at("id").as_string(), loaded);
  }
}

// The order matters: location, custody evidence, other journals, originals and archive identity
// are all checked before the first change. Then the cached copies go, the admission is stored, and
// the file is removed. An exception at any earlier step leaves the archive in place.
Json undo_lmstudio_archive(const Json& action, Json& progress, const RollbackRun& run,
                           const JobWorker& worker) {
  const fs::path requested = expanded_member(action, "archive");
  if (is_link(requested)) throw VelloxError("LM Studio rollback archive is a symlink");
  const fs::path archive = base::real_path(requested);
  // The archive must sit directly in the families folder; one in a subfolder is refused too.
  // `run.lmstudio.families` is compared as given, so it has to be a resolved path already.
  if (archive.parent_path() != run.lmstudio.families) {
    throw VelloxError("LM Studio rollback archive escapes its root");
  }
  const Json* ownership = member(action, "archive_ownership");
  // Stays false when the file is gone and progress holds no admission matching the recorded
  // ownership. The removal is then not claimed as this rollback's work, and the call still
  // succeeds.
  bool removed = false;
  if (const std::optional<base::FileStatus> status = base::lstat_path(archive); status) {
    if (!status->is_regular()) throw VelloxError("LM Studio rollback archive is unsafe");
    // An empty list is refused as well: the loop in `require_originals_restored` would pass
    // without checking anything, and the archive would be removed with no original proven.
    const Json* originals = member(action, "original_sources");
    if (ownership == nullptr || !ownership->is_object() || originals == nullptr ||
        !originals->is_array() || originals->size() == 0) {
      throw VelloxError("LM Studio rollback lacks original custody evidence");
    }
    // Another reclaim may have retired originals into this archive since: while any journal
    // still counts on it, it may hold the only copy of a model and stays.
    if (!retirement::active_retirements_for(run.lmstudio.receipts, archive).empty()) {
      throw VelloxError("LM Studio rollback archive still holds retired originals");
    }
    require_originals_restored(originals->as_array(), run);
    // Read after the originals were hashed, which can take long for large models. If another file
    // has taken this path since the action was recorded, its ownership differs and it is kept.
    if (archive_ownership(archive) != *ownership) {
      throw IntegrityError("LM Studio rollback archive custody changed");
    }
    evict_cached_copies(archive, run, worker);
    // Admitted before the removal: a run stopped right after it knows the file went by its hand.
    progress["archive_removal_admitted"] = *ownership;
    worker.jobs().record_rollback_action_progress(run.source_job_id, run.job_id,
                                                  action.at("id").as_string(), progress);
    base::remove_file(archive);
    // Removing a file changes its folder, so the folder is synced to make the removal last through
    // a power loss.
    base::sync_directory(archive.parent_path());
    removed = true;
  } else if (const Json* admitted = member(progress, "archive_removal_admitted");
             admitted != nullptr && admitted->is_object() && ownership != nullptr &&
             *admitted == *ownership) {
    // Removed by an earlier run of this rollback, which may have stopped before the folder sync.
    base::sync_directory(archive.parent_path());
    removed = true;
  }
  return JsonObject{{"archive", Json(archive.string())}, {"removed", Json(removed)}};
}

// A missing list gives false but an empty one gives true. Callers that need at least one entry
// must check the size themselves.
bool text_list(const Json* value) {
  return value != nullptr && value->is_array() &&
         std::all_of(value->as_array().begin(), value->as_array().end(),
                     [](const Json& entry) { return entry.is_string(); });
}

Json undo_diffusion_registration(JobWorker& worker, const Json& action, Json& progress,
                                 const RollbackRun& run) {
  const Json* registration = member(action, "registration_id");
  if (registration == nullptr || !registration->is_string()) {
    throw std::invalid_argument("ComfyUI rollback action is malformed");
  }
  // Only a literal true asks for the protection to be removed; a missing member or one of another
  // type counts as false.
  const Json* remove = member(action, "remove_protection");
  const Json* stored = member(progress, "diffusion");
  // A copy, because `record_diffusion` replaces the member `stored` points to while the manager is
  // still working from this checkpoint.
  const std::optional<Json> checkpoint =
      stored != nullptr && !stored->is_null() ? std::optional<Json>(*stored) : std::nullopt;
  // Each state is stored before the manager goes on, so that a stopped run resumes from it.
  const auto record_diffusion = [&](const Json& state) {
    // Replaces the whole earlier state instead of merging, so what is stored is the latest state
    // the manager reported.
    progress.as_object().insert_or_assign("diffusion", state);
    worker.jobs().record_rollback_action_progress(run.source_job_id, run.job_id,
                                                  action.at("id").as_string(), progress);
  };
  return worker.diffusion_manager()->rollback_retirement(
      registration->as_string(), remove != nullptr && remove->is_bool() && remove->as_bool(),
      checkpoint, record_diffusion);
}

// Works in three stages: the id lists are checked in full, each registration is rolled back with
// its checkpoints, and the archive is considered last. A malformed list therefore throws before
// any tag is touched.
Json undo_ollama_compaction(const Json& action, Json& progress, const RollbackRun& run,
                            JobWorker& worker) {
  const Json* ids = member(action, "registration_ids");
  const Json* created = member(action, "created_registration_ids");
  const auto malformed = [] {
    return std::invalid_argument("Ollama rollback action is malformed");
  };
  if (ids == nullptr || !ids->is_array() || ids->size() == 0 || !text_list(ids) ||
      !text_list(created)) {
    throw malformed();
  }
  // The set finds duplicates and the vector keeps the recorded order for the rollback. With the
  // ids a, b, a, the third insert fails and the action is refused.
  std::set<std::string> known;
  std::vector<std::string> registration_ids;
  for (const Json& id : ids->as_array()) {
    if (!known.insert(id.as_string()).second) throw malformed();
    registration_ids.push_back(id.as_string());
  }
  std::set<std::string> created_ids;
  for (const Json& id : created->as_array()) {
    // Created registrations must be a subset of those listed. The ids kept here are the ones
    // rolled back with `remove_registrations` set.
    if (!known.contains(id.as_string())) throw malformed();
    created_ids.insert(id.as_string());
  }
  const ollama_repository::OllamaRepository repository(worker.ollama_database());
  ollama_compaction::OllamaCompactor compactor(repository);
  const std::string action_id = action.at("id").as_string();
  // Rebuilt from `progress` at each call, since the recording callback below keeps changing it. An
  // entry that is not an object is left out, so its registration counts as not yet started.
  const auto checkpoints = [&progress] {
    std::map<std::string, JsonObject> stored;
    if (const Json* registrations = member(progress, "registrations");
        registrations != nullptr && registrations->is_object()) {
      for (const auto& entry : registrations->as_object()) {
        if (entry.value.is_object()) stored[std::string(entry.key)] = entry.value.as_object();
      }
    }
    return stored;
  };
  JsonArray restored;
  for (const std::string& id : registration_ids) {
    const std::map<std::string, JsonObject> stored = checkpoints();
    // Cancellation is honoured only before a registration that has no checkpoint; one already
    // begun is carried through, so it is not left half undone. If a has a checkpoint and b has
    // none, a cancelled job still finishes a and stops before b.
    if (!stored.contains(id)) worker.check_cancelled(run.job_id);
    // One id per call, so that the cancellation check above falls between registrations.
    const Json rolled_back =
        compactor.rollback({id}, {.remove_registrations = created_ids.contains(id),
                                  .checkpoints = stored,
                                  .record_checkpoint = [&](const std::string& registration_id,
                                                           const JsonObject& checkpoint) {
                                    // The first checkpoint of an action finds no such object and
                                    // creates it. Later ones replace only the entry of their own
                                    // registration, so those of the others stay available to a
                                    // resumed run.
                                    if (!progress["registrations"].is_object()) {
                                      progress["registrations"] = Json::object();
                                    }
                                    progress["registrations"][registration_id] = Json(checkpoint);
                                    worker.jobs().record_rollback_action_progress(
                                        run.source_job_id, run.job_id, action_id, progress);
                                  }});
    for (const Json& entry : rolled_back.at("restored").as_array()) restored.push_back(entry);
  }
  const Json* archive_value = member(action, "archive");
  const std::string archive_text =
      archive_value != nullptr && archive_value->is_string() ? archive_value->as_string() : "";
  fs::path archive = archive_text.empty() ? fs::path() : expanded(archive_text);
  bool removed = false;
  // Set only when an archive this action created is deliberately kept. It stays unset after a
  // removal, when the file is already missing, and when the action did not create the archive.
  Json retained_reason;
  const Json* archive_created = member(action, "archive_created");
  // An archive that existed before the action is never removed here; its recorded path is returned
  // as written.
  if (archive_created != nullptr && archive_created->is_bool() && archive_created->as_bool()) {
    if (is_link(archive)) throw VelloxError("Ollama rollback archive is a symlink");
    archive = base::real_path(archive);
    if (archive.parent_path() != base::real_path(run.model_families)) {
      throw VelloxError("Ollama rollback archive escapes its root");
    }
    const Json* ownership = member(action, "archive_ownership");
    const std::optional<base::FileStatus> status = base::lstat_path(archive);
    if (status) {
      if (!status->is_regular()) throw VelloxError("Ollama rollback archive is unsafe");
      // Without a recorded identity the file cannot be matched to the action, so it is kept with a
      // reason and the undo still succeeds. The LM Studio path throws in the same case.
      if (ownership == nullptr || !ownership->is_object()) {
        retained_reason = "creation_identity_unavailable";
      } else {
        const std::map<std::string, JsonObject> stored = checkpoints();
        // Each registration goes through the rollback once more with its stored checkpoint. There
        // is no recorder and the result is dropped, so only an exception matters here: it ends the
        // undo while the archive still exists.
        for (const std::string& id : registration_ids) {
          compactor.rollback({id}, {.remove_registrations = created_ids.contains(id),
                                    .checkpoints = stored,
                                    .record_checkpoint = {}});
        }
        // No registration may start to use the archive between the scan and the removal.
        base::sqlite::Connection session = worker.ollama_database().connect();
        // Lives to the end of this block, so the scan, the ownership check, the admission and the
        // removal all happen while it is open.
        base::sqlite::Transaction transaction(session);
        bool used = false;
        for (const base::sqlite::Row& row :
             session.query("SELECT archive_path FROM runtime_registration")) {
          const std::optional<std::string> path = row[0].optional_text();
          // Each stored path is resolved first, so another spelling of the same file still counts
          // as use. Rows without an archive path cannot hold it back.
          if (path && base::real_path(*path) == archive) used = true;
        }
        if (used) {
          retained_reason = "remaining_registrations";
        } else {
          if (!(archive_ownership(archive) == *ownership)) {
            throw IntegrityError("Ollama rollback archive custody changed");
          }
          // Stored before the file goes. Otherwise a run stopped just after the removal would
          // later find the file missing with nothing to match, and would report it as not removed.
          progress["archive_removal_admitted"] = *ownership;
          worker.jobs().record_rollback_action_progress(run.source_job_id, run.job_id, action_id,
                                                        progress);
          base::remove_file(archive);
          base::sync_directory(archive.parent_path());
          removed = true;
        }
      }
    } else if (const Json* admitted = member(progress, "archive_removal_admitted");
               admitted != nullptr && admitted->is_object() && ownership != nullptr &&
               *admitted == *ownership) {
      // The file is gone and the stored admission matches the recorded ownership, so an earlier
      // run removed it. The sync is repeated because that run may have stopped before it.
      base::sync_directory(archive.parent_path());
      removed = true;
    }
  } else {
    archive = archive_text;
  }
  return JsonObject{{"restored", Json(std::move(restored))},
                    {"archive", archive.string()},
                    {"archive_removed", removed},
                    {"archive_retained_reason", retained_reason}};
}

}  // namespace

// `progress` is both input and output: the undo functions that take it read earlier checkpoints
// from it and store new ones, so calling again with the stored value resumes the action.
Json undo_rollback_action(JobWorker& worker, const Json& action, Json& progress,
                          const RollbackRun& run) {
  const Json* type = member(action, "type");
  // A missing or non-text type becomes the empty kind, which matches no branch and ends in the
  // exception below.
  const std::string_view kind =
      type != nullptr && type->is_string() ? type->as_string_view() : std::string_view();
  if (kind == "lmstudio_retirement") return undo_lmstudio_retirement(action, run);
  if (kind == "lmstudio_archive") return undo_lmstudio_archive(action, progress, run, worker);
  if (kind == "diffusion_registration") {
    return undo_diffusion_registration(worker, action, progress, run);
  }
  if (kind == "ollama_compaction") return undo_ollama_compaction(action, progress, run, worker);
  throw std::invalid_argument("automatic local model rollback action is unsupported");
}

}  // namespace vellox::console::worker::detail
