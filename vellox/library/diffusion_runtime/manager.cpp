// The runtime manager's registry, its inventory and approval, the protection of a ComfyUI model
// into the catalog, and the hot projections served back to ComfyUI under leases.
#include <map>

#include "base/fs.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/catalog/catalog/catalog.hpp"
#include "vellox/creation/local_executor/local_executor.hpp"
#include "vellox/library/diffusion_runtime/diffusion_runtime.hpp"
#include "vellox/library/diffusion_runtime/internal.hpp"
#include "vellox/restore/runtime_restore/runtime_restore.hpp"

namespace vellox::diffusion_runtime {

namespace fs = std::filesystem;
using base::Json;
using base::JsonArray;
using base::JsonObject;
using detail::exactly;
using detail::integer_or_zero;
using errors::IntegrityError;
using errors::VelloxError;

namespace {

// Both constructor paths pass through here, so two spellings of one state root end in the same
// registry path and therefore share one entry in the lock table below.
fs::path resolved(const fs::path& path) { return base::real_path(detail::expanded(path)); }

// One lock per registry for the whole process: the routes, every job and the reclaim build
// managers of their own over the same file.
std::shared_ptr<std::recursive_mutex> registry_lock(const fs::path& path) {
  // This mutex covers only the lookup and insertion in the table. The registry lock itself is
  // taken later by the methods, so a long job on one registry does not hold up the construction of
  // a manager for another.
  static std::mutex guard;
  static std::map<fs::path, std::shared_ptr<std::recursive_mutex>> locks;
  std::lock_guard lock(guard);
  // Indexing inserts a null pointer for a path seen for the first time, and the next line fills
  // it. Entries are not erased, so a later manager over the same path gets the very same mutex.
  std::shared_ptr<std::recursive_mutex>& entry = locks[path];
  if (entry == nullptr) entry = std::make_shared<std::recursive_mutex>();
  return entry;
}

// A missing member, a value of another type and an empty string all count as no text.
bool non_empty_text(const Json* value) {
  return value != nullptr && value->is_string() && !value->as_string_view().empty();
}

// The pointer leads into the caller's document. Changes made through it stay in memory until that
// same document is passed to save.
Json* registration_of(Json& registry, const std::string& id) {
  Json* registrations = registry.find("registrations");
  return registrations == nullptr ? nullptr : registrations->find(id);
}

// Returns a reference into the record, so it holds only while that member is left alone. An empty
// string passes; only a missing or non-string member is refused.
const std::string& text_of(const Json& record, std::string_view key) {
  const Json* value = record.find(key);
  if (value == nullptr || !value->is_string()) {
    throw VelloxError("ComfyUI registration is unavailable");
  }
  return value->as_string();
}

// Returns a copy, or a null Json when the record, its lease table or the lease itself is missing
// or malformed. Callers therefore need a single is_object test to cover all of these cases.
Json lease_of(const Json* record, const std::string& lease) {
  if (record == nullptr || !record->is_object()) return Json();
  const Json* leases = record->find("leases");
  if (leases == nullptr || !leases->is_object()) return Json();
  const Json* found = leases->find(lease);
  return found == nullptr ? Json() : *found;
}

}  // namespace

// The initialisers build on each other: root_ reads state_root_, registry_path_ reads root_, and
// lock_ is looked up by registry_path_. The class has to declare the members in that order,
// because declaration order decides initialisation order. The planner may be null; only protect
// uses it.
DiffusionRuntimeManager::DiffusionRuntimeManager(
    const fs::path& state_root, const fs::path& catalog,
    std::shared_ptr<const local_executor::ArchivePlanner> planner)
    : state_root_(resolved(state_root)),
      catalog_(resolved(catalog)),
      planner_(std::move(planner)),
      root_(state_root_ / "comfyui"),
      registry_path_(root_ / std::string(REGISTRY_NAME)),
      work_(root_ / "work"),
      receipts_(root_ / "receipts"),
      lock_(registry_lock(registry_path_)) {}

Json DiffusionRuntimeManager::default_registry() { return diffusion_runtime::default_registry(); }

// Hands out a parsed copy. Methods that go on to change it hold the lock themselves around both
// this call and save, which works because the mutex is recursive.
Json DiffusionRuntimeManager::registry() const {
  std::lock_guard lock(*lock_);
  return read_registry(state_root_);
}

// Takes no lock of its own. Callers must hold it from reading the registry until this write,
// otherwise a change saved by another manager in between would be overwritten.
void DiffusionRuntimeManager::save(const Json& document) const {
  write_state_json(registry_path_, document);
}

std::vector<fs::path> DiffusionRuntimeManager::protected_paths() const {
  return {catalog_, state_root_};
}

// The lock is held only while the registry is read. The scan then works on that snapshot, so a
// slow walk over the model directories does not block other registry users.
Json DiffusionRuntimeManager::inventory(
    const std::optional<std::vector<fs::path>>& comfyui_roots) const {
  const Json document = registry();
  return discover_comfyui(state_root_, comfyui_roots, document, protected_paths());
}

// Treats the caller's item as a claim to be checked: the paths are resolved again, the key is
// recomputed, the root is matched against the configured ones, and a new inventory must still list
// the source as protectable.
Json DiffusionRuntimeManager::approved_item(const Json& item) const {
  if (!item.is_object()) throw VelloxError("ComfyUI protection item is malformed");
  for (const char* key : {"source_key", "category_root", "path", "runtime_name", "category"}) {
    if (!non_empty_text(item.find(key))) throw VelloxError("ComfyUI protection item is malformed");
  }
  const fs::path source(item.at("path").as_string());
  const fs::path category_root(item.at("category_root").as_string());
  const std::string& category = item.at("category").as_string();
  fs::path resolved_source;
  fs::path resolved_root;
  try {
    // This test has to come before the paths are resolved, since resolving follows a link and
    // leaves nothing to detect.
    if (detail::is_symlink(source) || detail::is_symlink(category_root)) {
      throw VelloxError("ComfyUI source or root is a symbolic link");
    }
    resolved_source = base::real_path_strict(source);
    resolved_root = base::real_path_strict(category_root);
  } catch (const std::system_error&) {
    std::throw_with_nested(VelloxError("ComfyUI source is unavailable"));
  }
  if (!detail::within(resolved_source, resolved_root)) {
    throw VelloxError("ComfyUI source escapes its category root");
  }
  // The key is derived from the category together with the resolved path, so an item whose
  // category or path was altered after the key was made no longer matches.
  const std::string expected = source_key(category, resolved_source.string());
  if (item.at("source_key").as_string() != expected) {
    throw VelloxError("ComfyUI source identity does not match its path");
  }
  const CategoryRoots configured =
      comfyui_category_roots(state_root_, std::nullopt, protected_paths());
  // Category and root must match in the same entry. A root configured for loras does not admit an
  // item that claims it under checkpoints.
  const bool known =
      std::any_of(configured.roots.begin(), configured.roots.end(), [&](const Json& root) {
        return root.at("category").as_string() == category &&
               fs::path(root.at("path").as_string()) == resolved_root;
      });
  if (!known) throw VelloxError("ComfyUI source root is not configured");
  const Json fresh = inventory();
  for (const Json& candidate : fresh.at("items").as_array()) {
    if (candidate.at("source_key").as_string() != expected ||
        fs::path(candidate.at("category_root").as_string()) != resolved_root) {
      continue;
    }
    // The first entry with this key and root decides. If it is not protectable the search ends and
    // the error below is thrown.
    if (!exactly(candidate.find("protectable"), true)) break;
    // Returns the entry from the new scan instead of the caller's item, so the label, format,
    // dependencies and runtime name stored later come from disk discovery.
    return candidate;
  }
  throw VelloxError("ComfyUI source is not eligible for safe protection");
}

// Archives the source, verifies the archive, adds it to the catalog and records a registration
// that starts out cold. A verified registration with the same source key is returned instead of
// making a second one. The source file is left in place.
Json DiffusionRuntimeManager::protect(const Json& item, const std::function<void()>& cancel) {
  const Json approved = approved_item(item);
  // Held until the method returns, archiving included, so two jobs cannot protect the same source
  // at once. The second waits here and then finds the first one's registration in the loop below.
  std::lock_guard lock(*lock_);
  Json document = registry();
  const std::string& key = approved.at("source_key").as_string();
  for (const auto& member : document.at("registrations").as_object()) {
    const Json& record = member.value;
    const Json* stored = record.is_object() ? record.find("source_key") : nullptr;
    if (stored == nullptr || !stored->is_string() || stored->as_string() != key ||
        !exactly(record.find("verified"), true)) {
      continue;
    }
    // The result is not examined, so only an exception from the catalog prevents the reuse.
    catalog::catalog_verify(catalog_, text_of(record, "catalog_artifact_id"));
    // The flag goes on a copy and nothing is saved, so it describes this call and does not enter
    // the registry.
    Json reused = record;
    reused.as_object().insert_or_assign("reused", Json(true));
    return reused;
  }
  // The callback returns nothing, so it can stop the work only by throwing. It may be empty, hence
  // the test. Reuse above does not consult it.
  if (cancel) cancel();
  if (!base::lstat_path(work_).has_value()) {
    base::make_directories(root_);
    base::make_directory_if_missing(work_, base::PRIVATE_DIRECTORY_MODE);
  }
  // The key prefix ties the directory to its source and the random part keeps attempts apart. A
  // key beginning 3f9a1c0b77de gives .protect-3f9a1c0b77de- followed by the random hex.
  const fs::path workspace = work_ / (".protect-" + key.substr(0, 12) + "-" + base::random_hex(8));
  base::make_directory(workspace, base::PRIVATE_DIRECTORY_MODE);
  // Taken before anything is added, as the baseline for the growth computed at the end.
  const std::int64_t catalog_before = tree_physical_bytes(catalog_);
  const fs::path source(approved.at("path").as_string());
  Json record;
  Json summary;
  try {
    const Json manifest = model_source_manifest(source);
    // Checked only here, so a manager built without a planner can still reuse registrations,
    // acquire, load, release and evict.
    if (planner_ == nullptr) {
      throw VelloxError("protected planner is unavailable for ComfyUI archival");
    }
    const std::string& category = approved.at("category").as_string();
    // Embeddings, loras and adapters are archived as adapter; every other category, diffusers for
    // example, becomes checkpoint.
    const std::string kind =
        category == "embeddings" || category == "loras" || category == "adapters" ? "adapter"
                                                                                  : "checkpoint";
    const fs::path archive = workspace / "protected.vellox";
    const std::vector<fs::path> inputs{source};
    summary = local_executor::create_local_archive(
        inputs, archive, *planner_,
        {.profile = "fast",
         .kind = kind,
         .manifest_extensions = Json(
             JsonObject{{"comfyui", Json(JsonObject{{"category", approved.at("category")},
                                                    {"runtime_name", approved.at("runtime_name")},
                                                    {"source_key", approved.at("source_key")}})}}),
         .check_cancelled = cancel});
    // Verification comes before the catalog is touched, so an archive that fails it is discarded
    // with the workspace.
    const Json verified = runtime_restore::verify_archive(archive, {.cancel = cancel});
    if (!exactly(verified.find("valid"), true)) {
      throw IntegrityError("ComfyUI protected archive did not verify");
    }
    const std::string archive_sha256 = state_file_sha256(archive);
    const std::string name = "comfyui-" + safe_slug(approved.at("label").as_string()) + "-" +
                             archive_sha256.substr(0, 12);
    const Json added = catalog::catalog_add(catalog_, archive, {.name = name});
    const std::string artifact_id = added.at("artifact_id").as_string();
    catalog::catalog_verify(catalog_, artifact_id);
    // The id depends only on the source key and the artifact, and canonical JSON keeps the hashed
    // bytes stable. The same pair gives the same id again, while a different artifact from the
    // same source gets a registration of its own.
    const std::string id = format::sha256_bytes(
        format::canonical_json(Json(JsonObject{{"runtime", Json("comfyui")},
                                               {"source_key", Json(key)},
                                               {"artifact_id", Json(artifact_id)}})));
    const std::string reference = "comfyui/" + id.substr(0, 32);
    // An existing reference is accepted when it already names this artifact, as after an attempt
    // that failed later on. One that names another artifact is an error and is not redirected.
    Json kept = catalog::catalog_ref_lookup(catalog_, reference);
    if (exactly(kept.find("found"), true)) {
      if (kept.at("artifact_id").as_string() != artifact_id) {
        throw IntegrityError("ComfyUI catalog projection reference conflicts");
      }
    } else {
      kept = catalog::catalog_ref_set(catalog_, reference, artifact_id);
    }
    // The name is the projection's path relative to the category root, so it must use the same
    // parts as the path below. An id starting 0123456789abcdef and a source model.safetensors give
    // vellox/0123456789abcdef/model.safetensors.
    const std::string runtime_name =
        "vellox/" + id.substr(0, 16) + "/" + source.filename().string();
    const fs::path category_root(approved.at("category_root").as_string());
    const fs::path lexical = (category_root / "vellox" / id.substr(0, 16) / source.filename());
    // Compares the normalised text of the paths, so it works although the projection does not
    // exist yet.
    if (!detail::within(lexical.lexically_normal(), category_root.lexically_normal())) {
      throw VelloxError("ComfyUI projection escapes its category root");
    }
    const fs::path projection = base::real_path(lexical);
    const Json* pipeline = approved.find("pipeline_class");
    // The registration begins with no leases and no completed cycles. Released and saved bytes are
    // zero because the source is still on disk.
    record = Json(JsonObject{
        {"id", Json(id)},
        {"source_key", Json(key)},
        {"source", Json(source.string())},
        {"source_retained", Json(true)},
        {"root_source", approved.at("root_source")},
        {"category", approved.at("category")},
        {"category_root", approved.at("category_root")},
        {"runtime_name", Json(runtime_name)},
        {"label", approved.at("label")},
        {"format", approved.at("format")},
        {"pipeline_class", pipeline != nullptr ? *pipeline : Json()},
        {"dependency_exact", approved.at("dependency_exact")},
        {"dependencies", approved.at("dependencies")},
        {"catalog_artifact_id", Json(artifact_id)},
        {"catalog_name", added.at("name")},
        {"catalog_reference", Json(reference)},
        {"catalog_reference_revision", kept.at("revision")},
        {"manifest", manifest},
        {"projection", Json(projection.string())},
        {"projection_state", Json("cold")},
        {"leases", Json::object()},
        {"verified_cold_cycles", Json(std::int64_t{0})},
        {"verified_runtime_load_cycles", Json(std::int64_t{0})},
        {"verified", Json(true)},
        {"protected_at", Json(utc_now())},
        {"missing_gate", approved.at("missing_gate")},
        {"source_physical_bytes_released", Json(std::int64_t{0})},
        {"net_space_saved_bytes", Json(std::int64_t{0})},
    });
    document.as_object()["registrations"].as_object().insert_or_assign(id, record);
    // Saved inside the try block so that a failed write also clears the workspace. The size
    // figures are not known yet and follow in the second save.
    save(document);
  } catch (...) {
    detail::remove_quietly(workspace);
    throw;
  }
  detail::remove_quietly(workspace);
  const std::int64_t grown = tree_physical_bytes(catalog_) - catalog_before;
  // Other catalog activity can shrink the tree in the meantime, so the difference is clamped: 500
  // bytes before and 480 after would give -20 and is stored as 0.
  record.as_object().insert_or_assign("catalog_physical_bytes_added",
                                      Json(std::max<std::int64_t>(grown, 0)));
  record.as_object().insert_or_assign("logical_bytes",
                                      Json(integer_or_zero(summary.find("raw_bytes"))));
  // The document holds its own copy of the record, so the two new figures have to be put back
  // before saving.
  document.as_object()["registrations"].as_object().insert_or_assign(record.at("id").as_string(),
                                                                     record);
  save(document);
  // Set after the save, so the flag reaches the caller but not the registry.
  record.as_object().insert_or_assign("reused", Json(false));
  return record;
}

// Makes the model available at its projection path and adds a lease, which blocks evict until it
// is released. The lock is held through export and restore, so a second acquire of the same model
// waits and then finds the projection in place.
Json DiffusionRuntimeManager::acquire(const std::string& registration_id) {
  std::lock_guard lock(*lock_);
  Json document = registry();
  Json* found = registration_of(document, registration_id);
  if (found == nullptr || !found->is_object() || !exactly(found->find("verified"), true)) {
    throw VelloxError("ComfyUI registration is unavailable");
  }
  Json& record = *found;
  const std::string& artifact = text_of(record, "catalog_artifact_id");
  catalog::catalog_verify(catalog_, artifact);
  const fs::path projection(text_of(record, "projection"));
  const Json& manifest = record.at("manifest");
  // An existing projection is checked against the manifest and reused. The catalog export is
  // needed only when the path is empty.
  if (detail::occupied(projection)) {
    verify_hot_projection(projection, manifest);
  } else {
    const fs::path parent = projection.parent_path();
    base::make_directories(parent);
    if (detail::is_symlink(parent)) throw VelloxError("ComfyUI projection parent is unsafe");
    // Staging sits beside the projection so that the final rename stays within one directory tree
    // and need not copy data. The leading dot and random part keep it apart from the real name and
    // from other attempts.
    const fs::path staging =
        parent / ("." + projection.filename().string() + "." + base::random_hex(8) + ".acquiring");
    base::make_directory(staging, base::PRIVATE_DIRECTORY_MODE);
    try {
      const fs::path closure = staging / "closure.vellox";
      // Dependencies are included so that the restore below can work from this one file.
      catalog::catalog_export(catalog_, artifact, closure, {.include_dependencies = true});
      runtime_restore::restore_archive(closure, staging / "restored");
      const fs::path candidate = staging / "restored" / manifest.at("root_name").as_string();
      // Checked while still in staging, so the final name appears only once the content has
      // matched the manifest. The rename then refuses to replace anything that has turned up at
      // that path.
      verify_hot_projection(candidate, manifest);
      base::rename_no_replace(candidate, projection);
      // Flushes the directory entry so the rename survives a crash. Should this throw, the
      // projection is already in place and the next acquire verifies and reuses it.
      base::sync_directory(parent);
    } catch (...) {
      detail::remove_quietly(staging);
      throw;
    }
    detail::remove_quietly(staging);
  }
  const std::string lease = detail::uuid4_hex();
  // Every acquire adds a lease under a new id, so several users can share one projection. The
  // prompt id stays null until load fills it in.
  record.as_object()["leases"].as_object().insert_or_assign(
      lease,
      Json(JsonObject{
          {"state", Json("acquired")}, {"created_at", Json(utc_now())}, {"prompt_id", Json()}}));
  record.as_object().insert_or_assign("projection_state", Json("hot"));
  save(document);
  return Json(JsonObject{{"registration_id", Json(registration_id)},
                         {"lease", Json(lease)},
                         {"runtime_name", record.at("runtime_name")},
                         {"projection", Json(projection.string())},
                         {"verified", Json(true)}});
}

// Works in three steps: check the lease under the lock, call ComfyUI without it, then lock again
// and record the outcome. A slow model load therefore does not block other registry work.
Json DiffusionRuntimeManager::load(const std::string& registration_id, const std::string& lease,
                                   const Json& workflow, const ComfyUIClient* client) {
  std::string runtime_name;
  std::string category;
  {
    std::lock_guard lock(*lock_);
    Json document = registry();
    const Json* record = registration_of(document, registration_id);
    const Json held = lease_of(record, lease);
    const Json* kind =
        record != nullptr && record->is_object() ? record->find("category") : nullptr;
    // Only these two categories have a load call below. A lora, for example, can be acquired but
    // is refused here.
    const bool loadable =
        kind != nullptr && kind->is_string() &&
        (kind->as_string_view() == "checkpoints" || kind->as_string_view() == "diffusers");
    const Json* state = held.is_object() ? held.find("state") : nullptr;
    // The state must be exactly acquired, so a lease that has already been loaded cannot be loaded
    // a second time.
    if (!loadable || state == nullptr || !state->is_string() ||
        state->as_string_view() != "acquired") {
      throw VelloxError("ComfyUI acquired model lease is unavailable");
    }
    // The files may have changed since acquire, so they are compared with the manifest again just
    // before ComfyUI is told to read them.
    verify_hot_projection(fs::path(text_of(*record, "projection")), record->at("manifest"));
    runtime_name = text_of(*record, "runtime_name");
    category = kind->as_string();
  }
  // Keeps a default client alive for the whole call when the caller gave none; the reference below
  // points into it.
  const std::optional<ComfyUIClient> own =
      client == nullptr ? std::optional<ComfyUIClient>(ComfyUIClient()) : std::nullopt;
  const ComfyUIClient& comfy = client == nullptr ? *own : *client;
  const Json loaded = category == "diffusers" ? comfy.load_diffusers(runtime_name, workflow)
                                              : comfy.load_checkpoint(runtime_name, workflow);
  {
    std::lock_guard lock(*lock_);
    // The registry is read again because it may have changed while unlocked. A release during the
    // load, for instance, removes the lease, and writing back the earlier copy would revive it.
    Json document = registry();
    Json* record = registration_of(document, registration_id);
    if (!lease_of(record, lease).is_object()) {
      throw VelloxError("ComfyUI lease disappeared during load");
    }
    // Indexing would create missing entries, so this relies on the lease check just above.
    Json& held = record->as_object()["leases"].as_object()[lease];
    held.as_object().insert_or_assign("state", Json("loaded"));
    held.as_object().insert_or_assign("prompt_id", loaded.at("prompt_id"));
    held.as_object().insert_or_assign("loaded_at", Json(utc_now()));
    save(document);
  }
  return Json(JsonObject{{"registration_id", Json(registration_id)},
                         {"lease", Json(lease)},
                         {"prompt_id", loaded.at("prompt_id")},
                         {"verified", loaded.at("verified")}});
}

// Ends one lease, first asking ComfyUI to release if the model was loaded. The projection stays on
// disk; evict is what removes it.
Json DiffusionRuntimeManager::release(const std::string& registration_id, const std::string& lease,
                                      const ComfyUIClient* client) {
  bool loaded = false;
  {
    std::lock_guard lock(*lock_);
    Json document = registry();
    const Json held = lease_of(registration_of(document, registration_id), lease);
    if (!held.is_object()) throw VelloxError("ComfyUI lease is unavailable");
    const Json* state = held.find("state");
    loaded = state != nullptr && state->is_string() && state->as_string_view() == "loaded";
  }
  // Runs without the lock and before the lease is erased. If the client throws, the lease remains,
  // so evict still refuses and the release can be tried again.
  if (loaded) {
    if (client != nullptr) {
      client->release();
    } else {
      ComfyUIClient().release();
    }
  }
  std::lock_guard lock(*lock_);
  // Read again for the same reason as in load: others may have saved changes during the client
  // call.
  Json document = registry();
  Json* record = registration_of(document, registration_id);
  if (record == nullptr || !record->is_object()) {
    throw VelloxError("ComfyUI registration is unavailable");
  }
  JsonObject& fields = record->as_object();
  if (fields.find("leases") == nullptr || !fields.find("leases")->is_object()) {
    fields.insert_or_assign("leases", Json::object());
  }
  fields["leases"].as_object().erase(lease);
  // Counts only leases that got as far as loaded. One that was acquired and given back leaves the
  // counter unchanged.
  if (loaded) {
    fields.insert_or_assign("verified_runtime_load_cycles",
                            Json(integer_or_zero(fields.find("verified_runtime_load_cycles")) + 1));
  }
  // Depends on the leases that remain. With two holders, the first release leaves the state at
  // leased and the second turns it to evictable.
  const bool evictable = fields["leases"].as_object().size() == 0;
  fields.insert_or_assign("projection_state", Json(evictable ? "evictable" : "leased"));
  save(document);
  return Json(JsonObject{{"registration_id", Json(registration_id)},
                         {"lease", Json(lease)},
                         {"released", Json(true)},
                         {"evictable", Json(evictable)}});
}

// Removes the hot copy and leaves the catalog artifact, from which acquire can build the
// projection again. Any remaining lease, acquired or loaded, blocks it.
Json DiffusionRuntimeManager::evict(const std::string& registration_id) {
  std::lock_guard lock(*lock_);
  Json document = registry();
  Json* record = registration_of(document, registration_id);
  if (record == nullptr || !record->is_object()) {
    throw VelloxError("ComfyUI registration is unavailable");
  }
  const Json* leases = record->find("leases");
  if (leases != nullptr && leases->is_object() && leases->as_object().size() > 0) {
    throw VelloxError("loaded or acquired ComfyUI models cannot be evicted");
  }
  const fs::path projection(text_of(*record, "projection"));
  std::int64_t removed = 0;
  JsonObject& fields = record->as_object();
  // An absent projection is not an error. The call then reports 0 bytes removed and counts no
  // cycle, but still marks the registration cold.
  if (detail::occupied(projection)) {
    // Whatever sits at the path must match the manifest before it is deleted, so a file someone
    // else put there is not removed in its place.
    verify_hot_projection(projection, record->at("manifest"));
    // Measured before the removal, since afterwards there is nothing left to count.
    removed = tree_physical_bytes(projection);
    detail::remove_entry(projection);
    fsync_directory(projection.parent_path());
    fields.insert_or_assign("verified_cold_cycles",
                            Json(integer_or_zero(fields.find("verified_cold_cycles")) + 1));
  }
  // The registration is marked cold only after the catalog has verified the artifact that now has
  // to stand in for the removed copy.
  catalog::catalog_verify(catalog_, text_of(*record, "catalog_artifact_id"));
  fields.insert_or_assign("projection_state", Json("cold"));
  fields.insert_or_assign("last_evicted_at", Json(utc_now()));
  save(document);
  return Json(JsonObject{{"registration_id", Json(registration_id)},
                         {"evicted", Json(true)},
                         {"physical_bytes_removed", Json(removed)},
                         {"protected", Json(true)}});
}

}  // namespace vellox::diffusion_runtime
