/*
 * Swaps an Ollama tag for an archived copy that answers under the same name, and can bring the tag
 * back later. Compaction checks the archive, the recipe and a trial inference through the
 * hydration manager, then deletes the tag and works out the disk space freed. Its progress goes to
 * a journal in the repository, and recovery settles unfinished journals by looking at which tags
 * the endpoint lists now. Rollback recreates or reuses the tag and reports checkpoints to the
 * caller, so that a later call can resume from them. Tag digests are read again around slow or
 * destructive steps, because the endpoint can change between two requests.
 */
#include "vellox/library/ollama_compaction.hpp"

#include <set>

#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/creation/gguf_family/gguf_family.hpp"
#include "vellox/intramodel/zediduradi_bundle/zediduradi_bundle.hpp"
#include "vellox/library/model_family_service.hpp"
#include "vellox/tools/ollama_inventory.hpp"
#include "vellox/tools/ollama_recipe.hpp"

namespace vellox::ollama_compaction {

namespace {

using base::Json;
using base::JsonArray;
using base::JsonObject;
using errors::VelloxError;

// Absent and non-string members both come back as an empty string. A caller that must refuse
// emptiness has to test the member itself, as compact_one does for the original tag digest.
std::string text_or_empty(const JsonObject& object, std::string_view key) {
  const Json* value = object.find(key);
  return value != nullptr && value->is_string() ? value->as_string() : std::string();
}

// The reference points into the given object and lives no longer than it. A missing member raises
// std::out_of_range, which handlers for VelloxError do not catch.
const Json& at(const JsonObject& object, std::string_view key) {
  const Json* value = object.find(key);
  if (value == nullptr) throw std::out_of_range("missing member " + std::string(key));
  return *value;
}

bool nonempty_text(const Json* value) {
  return value != nullptr && value->is_string() && !value->as_string_view().empty();
}

// An integer member; absent, null, empty or of another kind counts 0.
std::int64_t integer_or_zero(const Json* value) {
  if (value == nullptr) return 0;
  // Integers are read before floats so that large byte counts never pass through a double, which
  // cannot hold every whole number above 2^53.
  if (const auto whole = value->to_int64()) return *whole;
  // The cast drops the fraction, so 3.9 counts as 3.
  if (value->is_float()) return static_cast<std::int64_t>(value->as_float());
  if (value->is_bool()) return value->as_bool() ? 1 : 0;
  return 0;
}

// Reads a loosely typed flag: null, false, 0, 0.0, an empty string and an empty container count as
// false, the rest as true. The string "false" is therefore true, because only its length matters.
bool truthy(const Json* value) {
  if (value == nullptr || value->is_null()) return false;
  if (value->is_bool()) return value->as_bool();
  if (value->is_integer()) return integer_or_zero(value) != 0;
  if (value->is_float()) return value->as_float() != 0.0;
  if (value->is_string()) return !value->as_string_view().empty();
  return value->size() != 0;
}

// Keeps two cases apart: nullopt means the tag is not listed, while an empty string means it is
// listed without a usable digest. Rollback depends on this, since it creates a tag only in the
// first case.
std::optional<std::string> digest_of(const std::map<std::string, JsonObject>& tags,
                                     const std::string& name) {
  const auto found = tags.find(name);
  if (found == tags.end()) return std::nullopt;
  const Json* digest = found->second.find("digest");
  return digest != nullptr && digest->is_string() ? std::optional(digest->as_string())
                                                  : std::optional<std::string>(std::string());
}

std::set<std::string> running_names(const ollama_client::OllamaClient& client) {
  std::set<std::string> names;
  for (const Json& entry : client.running()) {
    // Both members are collected because an entry may carry the model's name under either; the set
    // absorbs the duplicate when they agree.
    for (const char* key : {"name", "model"}) {
      const Json* value = entry.find(key);
      if (value != nullptr && value->is_string()) names.insert(value->as_string());
    }
  }
  return names;
}

// The guard of one critical step: entered by the factory, left with the step's failure.
class HeldGuard {
 public:
  // An empty factory gives an empty scope, so code without a retirement guard takes the same path.
  // If the factory throws, the constructor fails and the guarded step never starts.
  explicit HeldGuard(const retirement::RetirementGuard& factory)
      : scope_(factory ? factory() : retirement::GuardScope{}) {}
  // Runs the exit callback at most once. The flag is set before the callback, so if the callback
  // throws, the destructor does not call it a second time.
  void leave(std::exception_ptr failure) {
    if (left_) return;
    left_ = true;
    // Moved into a local so that the held resource is let go only after the exit callback has
    // returned or thrown.
    const std::shared_ptr<void> held = std::move(scope_.held);
    if (scope_.on_exit) scope_.on_exit(std::move(failure));
  }
  // Covers the paths that skip an explicit leave. Exceptions from the callback are swallowed here,
  // so a step that needs to hear of a failed exit must call leave itself before its scope ends.
  ~HeldGuard() {
    try {
      leave(std::current_exception());
    } catch (...) {
      // Leaving after a failure: the failure in flight is the one to report.
    }
  }
  HeldGuard(const HeldGuard&) = delete;
  HeldGuard& operator=(const HeldGuard&) = delete;

 private:
  retirement::GuardScope scope_;
  bool left_ = false;
};

// The member's bytes as the archive gives them back, hashed without being stored.
std::string archived_member_sha256(const std::filesystem::path& archive, const std::string& label,
                                   const std::function<void()>& cancel) {
  // The codec decides how the proof is made: generic-v1 members can be streamed straight into the
  // digest, others have to be restored to disk first.
  const auto [codec, inspection] = model_family_service::inspect_gguf_model_family(archive);
  base::Sha256 digest;
  if (codec == "generic-v1") {
    gguf_family::stream_gguf_member(
        archive, label, [&digest](base::ByteView block) { digest.update(block); }, cancel);
    return digest.finish_hex();
  }
  std::filesystem::path root;
  // Tries fresh random names until the directory call reports success, so that the proof does not
  // share a directory that was already there. The area lies beside the archive and needs room
  // there for the restored member.
  for (;;) {
    root = archive.parent_path() / (".ollama-compaction-proof-" + base::random_hex(8));
    if (base::make_directory_if_missing(root, base::PRIVATE_DIRECTORY_MODE)) break;
  }
  // Declared once the directory exists, so it is removed on return as well as when the restore
  // fails or is cancelled.
  struct RemoveArea {
    std::filesystem::path root;
    ~RemoveArea() {
      try {
        base::remove_tree(root);
      } catch (...) {
        // A hidden proof area left behind costs space only.
      }
    }
  } remove_area{root};
  // The same directory takes the output file and is passed as the working area, so removing it
  // clears both.
  const Json restored = zediduradi_bundle::restore_zediduradi_bundle(
      archive, label, root / "member.gguf", root, {.progress = {}, .cancel = cancel});
  const Json* sha256 = restored.find("sha256");
  return sha256 != nullptr && sha256->is_string() ? sha256->as_string() : std::string();
}

}  // namespace

OllamaCompactor::OllamaCompactor(ollama_repository::OllamaRepository repository,
                                 CompactorOptions options)
    : repository_(std::move(repository)),
      cancel_(std::move(options.cancel)),
      retirement_guard_(std::move(options.retirement_guard)),
      client_factory_(std::move(options.client_factory)) {
  // Calling an empty std::function throws std::bad_function_call, so a no-op stands in and later
  // code can call cancel_ without testing it. The retirement guard may stay empty, because
  // HeldGuard tests for that.
  if (!cancel_) cancel_ = [] {};
  if (!client_factory_) {
    client_factory_ = [](const std::string& base_url) {
      return ollama_client::OllamaClient(base_url);
    };
  }
  // Built last, after the defaults are filled in, so that the manager uses the same client factory
  // and cancel callback as this object.
  manager_ = std::make_unique<ollama_hydration::OllamaHydrationManager>(
      repository_,
      ollama_hydration::ManagerOptions{.client_factory = client_factory_, .cancel = cancel_});
}

ollama_client::OllamaClient OllamaCompactor::client_for(const std::string& base_url) const {
  return client_factory_(base_url);
}

// Indexes the endpoint's tag records by name, falling back to the model member when the name is
// missing or empty. Records with neither as a string are skipped, and a later record with the same
// key replaces the earlier one. Every call asks the endpoint again, which is what makes the
// repeated digest checks meaningful.
std::map<std::string, JsonObject> OllamaCompactor::tags(const ollama_client::OllamaClient& client) {
  std::map<std::string, JsonObject> map;
  for (const Json& record : client.tags()) {
    const Json* name = record.find("name");
    const Json* key = nonempty_text(name) ? name : record.find("model");
    if (key != nullptr && key->is_string()) map[key->as_string()] = record.as_object();
  }
  return map;
}

// Measures space used on disk, not file length: a 10000-byte sparse file with 8 allocated blocks
// counts 8 * 512 = 4096. Where a non-empty file reports no blocks at all, its length is used
// instead. Links are followed, so the target is what gets measured.
std::int64_t OllamaCompactor::allocated_bytes(const std::filesystem::path& path) {
  const base::ReadableFile file = base::open_read_only(path, base::Links::Follow);
  if (file.status.allocated_blocks != 0 || file.status.size == 0) {
    return static_cast<std::int64_t>(file.status.allocated_blocks * 512);
  }
  return static_cast<std::int64_t>(file.status.size);
}

// Proves that the tag, the archive, the weights and the recipe still match the registration, and
// throws at the first difference. Cheap checks come before the archive hash, which reads the whole
// file. The inventory record it returns gives compact_one the path of the source file. It is run
// again before deletion, because the earlier answer may have gone stale.
JsonObject OllamaCompactor::verify_identity(const ollama_client::OllamaClient& client,
                                            const JsonObject& registration,
                                            const std::string& original_name,
                                            const std::string& original_digest) {
  const std::optional<std::string> listed = digest_of(tags(client), original_name);
  if (!listed || *listed != original_digest) {
    throw VelloxError("Ollama original tag identity changed before compaction");
  }
  JsonObject selected = ollama_inventory::selected_ollama_models(client, {original_name}).front();
  const std::filesystem::path archive = text_or_empty(registration, "archive_path");
  const std::optional<base::FileStatus> status = base::lstat_path(archive);
  const auto changed = [] {
    return VelloxError("Ollama source, archive, or recipe changed before compaction");
  };
  // lstat does not follow a final link, so an archive path replaced by a symbolic link is refused
  // here, before the path is resolved and read.
  if (!status || status->is_symlink() || !status->is_regular()) throw changed();
  std::error_code error;
  const std::filesystem::path resolved = base::real_path_strict(archive, error);
  if (error ||
      ollama_inventory::sha256_file(resolved) != text_or_empty(registration, "archive_sha256")) {
    throw changed();
  }
  if (text_or_empty(selected, "sha256") != text_or_empty(registration, "member_sha256")) {
    throw changed();
  }
  // Compares the full recipe hash. This is stricter than the behavior hash used for a recreated
  // tag, since here the tag is still meant to be the original one.
  const Json* recipe = selected.find("recipe");
  if (recipe == nullptr ||
      ollama_recipe::recipe_sha256(*recipe) != text_or_empty(registration, "recipe_sha256")) {
    throw changed();
  }
  return selected;
}

// Checks a tag that was created anew and may thus have a digest other than the original. The
// weights must match exactly and the recipe rebuilt from the endpoint's answer must have the same
// behavior hash. Its result carries runtime_digest, which rollback_one stores as the identity of
// the new tag.
JsonObject OllamaCompactor::verify_restored_identity(const ollama_client::OllamaClient& client,
                                                     const JsonObject& registration,
                                                     const JsonObject& recipe,
                                                     const std::string& original_name) {
  const std::optional<std::string> current = digest_of(tags(client), original_name);
  if (!current) throw VelloxError("Ollama rollback did not recreate the original tag");
  const JsonObject show = client.show(original_name, true);
  const std::string member_sha256 = text_or_empty(registration, "member_sha256");
  if (ollama_recipe::source_blob_digest_from_show(show) != std::optional(member_sha256)) {
    throw VelloxError("Ollama rollback did not recreate the exact model weights");
  }
  const Json* source = recipe.find("source");
  const Json* bytes = source != nullptr ? source->find("bytes") : nullptr;
  const Json* filename = source != nullptr ? source->find("filename") : nullptr;
  // The checksum, size and file name come from the registration and the stored recipe. The size
  // and file name stay unset when the stored recipe lacks them or holds another kind of value.
  const JsonObject rebuilt = ollama_recipe::recipe_from_show(
      original_name, show, text_or_empty(recipe, "observed_runtime_version"),
      {.sha256 = member_sha256,
       .bytes = bytes != nullptr && bytes->to_int64() ? bytes->to_int64() : std::nullopt,
       .filename = filename != nullptr && filename->is_string()
                       ? std::optional(filename->as_string())
                       : std::nullopt});
  const std::string behavior = ollama_recipe::recipe_behavior_sha256(rebuilt);
  if (behavior != ollama_recipe::recipe_behavior_sha256(recipe)) {
    throw VelloxError("Ollama rollback did not recreate the exact model behavior");
  }
  // The digest read at the start must still be listed at the end; otherwise the details shown in
  // between might belong to a different tag of the same name.
  if (digest_of(tags(client), original_name) != current) {
    throw VelloxError("Ollama rollback target changed during verification");
  }
  return JsonObject{{"sha256", member_sha256},
                    {"recipe", rebuilt},
                    {"recipe_behavior_sha256", behavior},
                    {"runtime_digest", *current}};
}

// Used for cancellation once the original tag is gone. Stopping there leaves the work half done,
// so the journal is marked before the exception goes on to the caller.
void OllamaCompactor::cancel_after_delete(const std::string& journal_id) {
  try {
    cancel_();
  } catch (...) {
    repository_.update_compaction(journal_id, "recovery-required");
    throw;
  }
}

// ---- Compaction -------------------------------------------------------------------------------

JsonObject OllamaCompactor::compact(const std::vector<std::string>& registration_ids) {
  // A set drops duplicates, so the ids a, b, a give 2 entries against 3 requested and are refused.
  const std::set<std::string> distinct(registration_ids.begin(), registration_ids.end());
  if (registration_ids.empty() || distinct.size() != registration_ids.size()) {
    throw VelloxError("Ollama compaction selection is invalid");
  }
  JsonArray compacted;
  std::int64_t logical = 0;
  std::int64_t physical = 0;
  bool measured = true;
  for (const std::string& registration_id : registration_ids) {
    cancel_();
    {
      // Entered and left at once, as a test: a guard that throws stops the run before this item is
      // touched. The guard is taken again around the deletion itself.
      HeldGuard guard(retirement_guard_);
      guard.leave(nullptr);
    }
    JsonObject item = compact_one(registration_id);
    logical += integer_or_zero(item.find("logical_bytes_released"));
    physical += integer_or_zero(item.find("physical_bytes_released"));
    const Json* item_measured = item.find("physical_release_measured");
    // One item without a measured release makes the whole total unmeasured, and later items cannot
    // turn it back.
    measured = measured && item_measured != nullptr && item_measured->is_bool() &&
               item_measured->as_bool();
    compacted.push_back(Json(std::move(item)));
  }
  return JsonObject{{"format", COMPACTION_FORMAT},
                    {"version", 1},
                    {"compacted", Json(std::move(compacted))},
                    {"logical_bytes_released", logical},
                    {"physical_bytes_released", physical},
                    {"physical_release_measured", measured},
                    {"verified", true}};
}

// Takes one registration from identity check to committed journal. Everything that can fail
// without loss comes before the deletion; after it, the temporary hydration is released and the
// space is worked out. Journal states are written in order so that an interrupted run shows how
// far it got.
JsonObject OllamaCompactor::compact_one(const std::string& registration_id) {
  const std::optional<JsonObject> found = repository_.registration(registration_id, true);
  if (!found) throw VelloxError("Ollama compaction registration is unavailable");
  const JsonObject& registration = *found;
  const std::optional<JsonObject> endpoint =
      repository_.endpoint(text_or_empty(registration, "endpoint_id"));
  const std::optional<JsonObject> recipe =
      repository_.recipe(text_or_empty(registration, "recipe_sha256"));
  if (!endpoint || !recipe) throw VelloxError("Ollama compaction metadata is incomplete");
  const std::string original_name = text_or_empty(*recipe, "observed_name");
  const Json* original_digest_value = registration.find("original_tag_digest");
  // The archived copy has to answer under the very name that is about to vanish, so any other
  // public name is refused. Without an original digest there would be nothing to check the tag
  // against.
  if (text_or_empty(registration, "public_name") != original_name ||
      !nonempty_text(original_digest_value)) {
    throw VelloxError("Ollama compaction requires a virtual name identical to its original tag");
  }
  const std::string original_digest = original_digest_value->as_string();
  const Json* source = recipe->find("source");
  const std::int64_t logical_bytes =
      integer_or_zero(source != nullptr ? source->find("bytes") : nullptr);

  const ollama_client::OllamaClient client = client_for(text_or_empty(*endpoint, "base_url"));
  cancel_();
  const JsonObject selected = verify_identity(client, registration, original_name, original_digest);
  const std::filesystem::path source_path = text_or_empty(selected, "path");
  // Must be read now, while the file surely exists; after the deletion there may be nothing left
  // to measure.
  const std::int64_t allocated_before = allocated_bytes(source_path);

  const JsonObject journal = repository_.begin_compaction(
      text_or_empty(registration, "endpoint_id"), registration_id, original_name,
      JsonObject{{"original_digest", original_digest},
                 {"member_sha256", text_or_empty(registration, "member_sha256")},
                 {"archive_sha256", text_or_empty(registration, "archive_sha256")},
                 {"recipe_sha256", text_or_empty(registration, "recipe_sha256")},
                 {"source_allocated_bytes_before", allocated_before}});
  const std::string journal_id = text_or_empty(journal, "id");
  // A journal that is already committed means the work was done by an earlier run. Its recorded
  // figures are reported and nothing is deleted again; a missing figure counts as 0 and a missing
  // flag as false.
  if (text_or_empty(journal, "state") == "committed") {
    const Json* payload = journal.find("payload");
    const Json* released = payload != nullptr ? payload->find("physical_bytes_released") : nullptr;
    const Json* was_measured =
        payload != nullptr ? payload->find("physical_release_measured") : nullptr;
    return JsonObject{{"registration_id", registration_id},
                      {"public_name", original_name},
                      {"logical_bytes_released", logical_bytes},
                      {"physical_bytes_released", integer_or_zero(released)},
                      {"physical_release_measured", truthy(was_measured)},
                      {"recovered", true}};
  }
  // The archive was hashed by verify_identity above, before the journal was opened, so this state
  // can be recorded at once.
  repository_.update_compaction(journal_id, "archive-verified");

  // Shows that the registration can answer while the original tag still exists. If this fails, the
  // exception leaves the tag in place.
  const JsonObject verification = manager_->verify_inference(registration_id);
  cancel_();
  repository_.update_compaction(
      journal_id, "temporary-inference-verified",
      JsonObject{{"inference_receipt_id", at(verification, "receipt").at("id")}});
  repository_.update_compaction(journal_id, "ready-to-compact");

  if (running_names(client).contains(original_name)) {
    client.unload(original_name);
    // One unload is requested and the list is read once more, without waiting or retrying. A model
    // that is still listed stops the run before the deletion.
    if (running_names(client).contains(original_name)) {
      repository_.update_compaction(journal_id, "recovery-required");
      throw VelloxError("Ollama original tag remained loaded before compaction");
    }
  }
  // Inference and unloading take time, so the identity is checked afresh. Only the exceptions
  // matter here, and the returned record is dropped.
  verify_identity(client, registration, original_name, original_digest);
  // The archive must give the member back byte for byte before the only other copy goes.
  if (archived_member_sha256(text_or_empty(registration, "archive_path"),
                             text_or_empty(registration, "member_label"),
                             cancel_) != text_or_empty(registration, "member_sha256")) {
    throw VelloxError("Ollama archived member does not match its registration");
  }
  cancel_();

  bool source_present_after = false;
  {
    // Held through the delete and its record, so that a consent switched off cannot race them.
    HeldGuard guard(retirement_guard_);
    // Written before the request, so that a process that dies during the deletion leaves a journal
    // saying that the tag may be gone.
    repository_.update_compaction(journal_id, "original-delete-requested");
    try {
      client.delete_model(original_name);
    } catch (const VelloxError&) {
      // A failed request does not tell whether the tag was deleted. The state records this, and
      // recovery later decides by looking at the endpoint's tags.
      repository_.update_compaction(journal_id, "rollback-requested");
      throw;
    }
    // The endpoint's own list decides, not the success of the request.
    if (tags(client).contains(original_name)) {
      repository_.update_compaction(journal_id, "recovery-required");
      throw VelloxError("Ollama original tag remained after deletion");
    }
    // The source file can outlive the tag, since other tags or the temporary hydration may share
    // it. A link is refused before hashing, because the hash would otherwise be that of its
    // target.
    const std::optional<base::FileStatus> status = base::lstat_path(source_path);
    if (status && status->is_symlink()) {
      repository_.update_compaction(journal_id, "recovery-required");
      throw VelloxError("Ollama source path became unsafe after tag deletion");
    }
    source_present_after = status && status->is_regular();
    // A file that is still there must hold the same weights. Other content means that the path no
    // longer tells anything about the space released.
    if (source_present_after && ollama_inventory::sha256_file(source_path) !=
                                    text_or_empty(registration, "member_sha256")) {
      repository_.update_compaction(journal_id, "recovery-required");
      throw VelloxError("Ollama source path changed identity after tag deletion");
    }
    // A first figure only: with 4096 bytes allocated before, it is 0 while the file remains and
    // 4096 once it is gone. It is worked out again after the hydration is released.
    repository_.update_compaction(
        journal_id, "original-deleted",
        JsonObject{{"physical_bytes_released", source_present_after ? 0 : allocated_before},
                   {"physical_release_measured", true},
                   {"source_blob_present_after", source_present_after}});
    // Left explicitly after the record is written, so that an error from the guard's exit reaches
    // the caller; the destructor would swallow it.
    guard.leave(nullptr);
  }
  cancel_after_delete(journal_id);
  repository_.update_compaction(journal_id, "virtual-registration-published");
  JsonObject released;
  try {
    released = manager_->release(registration_id, true);
  } catch (const VelloxError&) {
    repository_.update_compaction(journal_id, "recovery-required");
    throw;
  }
  // The temporary hydration shared the source blob; only its release frees the space, so the
  // release is measured after it.
  const std::optional<base::FileStatus> after = base::lstat_path(source_path);
  // For example, a file still held by the hydration gives 0 in the earlier record and its full
  // allocation here, once the release has removed it. If another tag keeps the file, the figure
  // stays 0.
  const bool present_after_release = after && after->is_regular();
  const std::int64_t physical_bytes = present_after_release ? 0 : allocated_before;
  cancel_after_delete(journal_id);
  const JsonObject committed = repository_.update_compaction(
      journal_id, "committed",
      JsonObject{{"hydration_released", at(released, "released")},
                 {"logical_bytes_released", logical_bytes},
                 {"physical_bytes_released", physical_bytes},
                 {"source_blob_present_after_release", present_after_release}});
  return JsonObject{{"registration_id", registration_id},
                    {"public_name", original_name},
                    {"logical_bytes_released", logical_bytes},
                    {"physical_bytes_released", physical_bytes},
                    {"physical_release_measured", true},
                    {"journal_id", text_or_empty(committed, "id")},
                    {"verified", true},
                    {"archive_preserved", true},
                    {"virtual_registration", true}};
}

// ---- Recovery ---------------------------------------------------------------------------------

JsonObject OllamaCompactor::recover() {
  const std::vector<JsonObject> journals = repository_.compactions(true);
  JsonArray recovered;
  JsonArray unchanged;
  for (const JsonObject& journal : journals) {
    cancel_();
    const std::string journal_id = text_or_empty(journal, "id");
    const Json* registration_id = journal.find("registration_id");
    std::optional<JsonObject> registration;
    if (registration_id != nullptr && registration_id->is_string()) {
      registration = repository_.registration(registration_id->as_string(), true);
    }
    const std::optional<JsonObject> endpoint =
        repository_.endpoint(text_or_empty(journal, "endpoint_id"));
    // Without the registration or the endpoint neither the tag nor the archived copy can be
    // checked, so the journal is marked and the pass goes on to the next one.
    if (!registration || !endpoint) {
      repository_.update_compaction(journal_id, "recovery-required");
      unchanged.push_back(Json(JsonObject{{"id", journal_id}, {"reason", "metadata_unavailable"}}));
      continue;
    }
    const ollama_client::OllamaClient client = client_for(text_or_empty(*endpoint, "base_url"));
    const std::optional<std::string> listed =
        digest_of(tags(client), text_or_empty(journal, "public_name"));
    // A listed tag with the original digest means that the original is in place. A different
    // digest means that something else now holds the name, so the journal is left for later
    // handling. Both results go into the recovered list and are told apart by their state.
    if (listed) {
      const Json* payload = journal.find("payload");
      const Json* original = payload != nullptr ? payload->find("original_digest") : nullptr;
      const std::string state =
          original != nullptr && original->is_string() && original->as_string() == *listed
              ? "rolled-back"
              : "recovery-required";
      repository_.update_compaction(journal_id, state);
      recovered.push_back(Json(JsonObject{{"id", journal_id}, {"state", state}}));
      continue;
    }
    const std::string id = text_or_empty(*registration, "id");
    try {
      // The tag is gone, so the work is finished forwards: the registration must answer, and the
      // temporary hydration is then released.
      const JsonObject verification = manager_->verify_inference(id);
      cancel_();
      repository_.update_compaction(
          journal_id, "recovery-virtualization-verified",
          JsonObject{{"recovery_inference_receipt_id", at(verification, "receipt").at("id")}});
      manager_->release(id, true);
      cancel_();
    } catch (const VelloxError&) {
      repository_.update_compaction(journal_id, "recovery-required");
      unchanged.push_back(
          Json(JsonObject{{"id", journal_id}, {"reason", "virtualization_recovery_failed"}}));
      continue;
    } catch (...) {
      repository_.update_compaction(journal_id, "recovery-required");
      throw;
    }
    repository_.update_compaction(journal_id, "committed",
                                  JsonObject{{"recovery_virtualization_verified", true}});
    recovered.push_back(Json(
        JsonObject{{"id", journal_id}, {"state", "committed"}, {"virtualization_verified", true}}));
  }
  return JsonObject{{"format", RECOVERY_FORMAT},
                    {"version", 1},
                    {"recovered", Json(std::move(recovered))},
                    {"unchanged", Json(std::move(unchanged))}};
}

// ---- Rollback ---------------------------------------------------------------------------------

namespace {

// The fields that must stay the same between a checkpoint and the stored registration. Fields
// outside this list may change without making a rollback impossible to resume.
constexpr std::array<std::string_view, 11> IDENTITY_FIELDS = {
    "id",          "endpoint_id",         "archive_path",  "archive_sha256",
    "family_name", "member_label",        "member_sha256", "recipe_sha256",
    "public_name", "original_tag_digest", "created_at"};

JsonObject identity_of(const JsonObject& registration) {
  JsonObject identity;
  for (const std::string_view field : IDENTITY_FIELDS) {
    const Json* value = registration.find(field);
    // A missing field is stored as null, so two identities always have the same keys and differ
    // only by value.
    identity.insert_or_assign(field, value != nullptr ? *value : Json());
  }
  return identity;
}

// Computes the id that a registration must have: the first 32 of the 64 hex digits of a SHA-256
// over five fields as JSON text. A change to the fields, or to how json_text writes them, would
// give existing registrations another id and make rollback refuse them.
std::string binding_of(const JsonObject& registration) {
  JsonObject bound;
  for (const char* field :
       {"endpoint_id", "archive_sha256", "member_label", "recipe_sha256", "public_name"}) {
    const Json* value = registration.find(field);
    bound.insert_or_assign(field, value != nullptr ? *value : Json());
  }
  const std::string text = ollama_repository::json_text(Json(std::move(bound)));
  return base::sha256_hex(base::as_bytes(text)).substr(0, 32);
}

}  // namespace

// Works through the selection backwards, so the list a, b, c is restored as c, b, a and the
// results come in that order. A failure ends the run, and items already restored stay restored.
JsonObject OllamaCompactor::rollback(const std::vector<std::string>& registration_ids,
                                     const RollbackOptions& options) {
  const std::set<std::string> distinct(registration_ids.begin(), registration_ids.end());
  if (registration_ids.empty() || distinct.size() != registration_ids.size()) {
    throw VelloxError("Ollama rollback selection is invalid");
  }
  JsonArray restored;
  for (auto it = registration_ids.rbegin(); it != registration_ids.rend(); ++it) {
    restored.push_back(Json(rollback_one(*it, options)));
  }
  return JsonObject{{"format", ROLLBACK_FORMAT},
                    {"version", 1},
                    {"restored", Json(std::move(restored))},
                    {"verified", true}};
}

// Restores one tag through the phases prepared, creating, verified and complete. A checkpoint goes
// to the caller at each phase, and passing it back later resumes from there. The tag is verified
// before the hydration, the journals or the registration are touched, so a failure up to that
// point leaves the registration in place.
JsonObject OllamaCompactor::rollback_one(const std::string& registration_id,
                                         const RollbackOptions& options) {
  cancel_();
  const bool remove = options.remove_registrations;
  // Without a callback the checkpoints exist only inside this call, and a later call cannot resume
  // from them.
  const auto record = [&](const JsonObject& checkpoint) {
    if (options.record_checkpoint) options.record_checkpoint(registration_id, checkpoint);
  };
  std::optional<JsonObject> checkpoint;
  if (const auto stored = options.checkpoints.find(registration_id);
      stored != options.checkpoints.end()) {
    checkpoint = stored->second;
  }
  std::optional<JsonObject> found = repository_.registration(registration_id, true);
  if (!found && !checkpoint) throw VelloxError("Ollama rollback registration is unavailable");
  std::string phase;
  if (checkpoint) {
    const Json* version = checkpoint->find("version");
    const Json* remove_flag = checkpoint->find("remove_registration");
    const Json* identity = checkpoint->find("identity");
    const Json* stored_phase = checkpoint->find("phase");
    phase = stored_phase != nullptr && stored_phase->is_string() ? stored_phase->as_string() : "";
    // The removal choice is part of the checkpoint: a rollback begun without removal cannot be
    // resumed with it, nor the other way round.
    const bool well_formed =
        version != nullptr && version->is_integer() && version->to_int64() == 1 &&
        remove_flag != nullptr && remove_flag->is_bool() && remove_flag->as_bool() == remove &&
        identity != nullptr && identity->is_object() && identity->find("id") != nullptr &&
        *identity->find("id") == Json(registration_id) &&
        (phase == "prepared" || phase == "creating" || phase == "verified" || phase == "complete");
    if (!well_formed) throw VelloxError("Ollama rollback checkpoint is malformed");
    // Compares only the fields that identity_of picks. Any difference means that the checkpoint
    // belongs to another state of the registration.
    if (found && !(identity->as_object() == identity_of(*found))) {
      throw VelloxError("Ollama rollback registration identity changed");
    }
    // A registration may be missing only when an earlier call could have removed it itself, that
    // is, with removal requested and the tag already verified. In the phases prepared and creating
    // its absence has another cause and is refused.
    if (!found && (!remove || (phase != "verified" && phase != "complete"))) {
      throw VelloxError("Ollama rollback removal has no verified intent");
    }
  }
  const bool present = found.has_value();
  // When the registration is already gone, the identity saved in the checkpoint takes its place
  // for the rest of the work.
  const JsonObject registration = present ? *found : at(*checkpoint, "identity").as_object();
  // Recomputes the id from the fields. This matters most for an identity taken from a checkpoint,
  // which has no stored registration to be compared with.
  if (binding_of(registration) != registration_id) {
    throw VelloxError("Ollama rollback registration binding changed");
  }
  const std::optional<JsonObject> endpoint =
      repository_.endpoint(text_or_empty(registration, "endpoint_id"));
  const std::optional<JsonObject> recipe =
      repository_.recipe(text_or_empty(registration, "recipe_sha256"));
  if (!endpoint || !recipe) throw VelloxError("Ollama rollback metadata is incomplete");
  const JsonObject endpoint_identity{{"id", at(*endpoint, "id")},
                                     {"base_url", at(*endpoint, "base_url")}};
  if (!checkpoint) {
    checkpoint = JsonObject{{"version", 1},
                            {"phase", "prepared"},
                            {"identity", identity_of(registration)},
                            {"endpoint", endpoint_identity},
                            {"remove_registration", remove}};
    phase = "prepared";
    record(*checkpoint);
  } else {
    // The resumed work must go to the same server, so a changed id or base URL is refused before
    // any request is sent.
    const Json* stored_endpoint = checkpoint->find("endpoint");
    if (stored_endpoint == nullptr || !(*stored_endpoint == Json(endpoint_identity))) {
      throw VelloxError("Ollama rollback endpoint identity changed");
    }
  }
  const std::string member_sha256 = text_or_empty(registration, "member_sha256");
  const Json* source = recipe->find("source");
  const Json* source_sha256 = source != nullptr ? source->find("sha256") : nullptr;
  // The recipe must hash to the registered value and name the registered weights, since it is
  // about to be used to build the tag.
  if (ollama_recipe::recipe_sha256(*recipe) != text_or_empty(registration, "recipe_sha256") ||
      source_sha256 == nullptr || !(*source_sha256 == Json(member_sha256))) {
    throw VelloxError("Ollama rollback recipe identity changed");
  }
  const std::string original_name = text_or_empty(*recipe, "observed_name");
  const Json* original_digest_value = registration.find("original_tag_digest");
  if (text_or_empty(registration, "public_name") != original_name ||
      !nonempty_text(original_digest_value)) {
    throw VelloxError("Ollama rollback original identity is unavailable");
  }
  const std::string original_digest = original_digest_value->as_string();
  const ollama_client::OllamaClient client = client_for(text_or_empty(*endpoint, "base_url"));
  const std::optional<std::string> current = digest_of(tags(client), original_name);
  bool reused = false;
  JsonObject verified;

  // Both phases mean that an earlier call saw the right tag. The tag is checked again, but not
  // recreated.
  const bool resumed = phase == "verified" || phase == "complete";
  if (resumed) {
    const Json* runtime_digest = checkpoint->find("runtime_digest");
    // The name must still carry the digest recorded at verification; a tag that has vanished or
    // been replaced is not restored again here.
    if (!current || runtime_digest == nullptr || !(*runtime_digest == Json(*current))) {
      throw VelloxError("Ollama rollback verified target has changed");
    }
    // An original tag must match the full recipe hash, while a recreated one is held to the
    // behavior check. Unlike verify_identity, this path does not hash the archive.
    if (*current == original_digest) {
      const auto changed = [] { return VelloxError("Ollama rollback original source changed"); };
      try {
        verified = ollama_inventory::selected_ollama_models(client, {original_name}).front();
      } catch (const VelloxError&) {
        // Keeps the cause nested inside the rollback error, so callers see one message and can
        // still reach the reason.
        std::throw_with_nested(changed());
      }
      const Json* recipe_now = verified.find("recipe");
      if (text_or_empty(verified, "sha256") != member_sha256 || recipe_now == nullptr ||
          ollama_recipe::recipe_sha256(*recipe_now) !=
              text_or_empty(registration, "recipe_sha256") ||
          digest_of(tags(client), original_name) != std::optional(original_digest)) {
        throw changed();
      }
    } else {
      verified = verify_restored_identity(client, registration, *recipe, original_name);
    }
    const Json* result = checkpoint->find("result");
    const bool result_ok =
        result != nullptr && result->is_object() && result->find("registration_id") &&
        *result->find("registration_id") == Json(registration_id) && result->find("public_name") &&
        *result->find("public_name") == Json(original_name) && result->find("restored") &&
        *result->find("restored") == Json(true) && result->find("sha256") &&
        *result->find("sha256") == Json(member_sha256);
    if (!result_ok) throw VelloxError("Ollama rollback result identity changed");
    if (phase == "complete") {
      // With removal the registration must be gone, and without it must still be there. Equal
      // flags mean that the repository no longer agrees with the finished result.
      if (present == remove) throw VelloxError("Ollama rollback registration presence changed");
      return result->as_object();
    }
  } else if (!current) {
    // No tag holds the name, so it is built anew. Hydration supplies the weights, and exactly one
    // digest equal to the registered member is accepted, because the create request refers to the
    // weights by that digest.
    const JsonObject hydration = manager_->hydrate(registration_id);
    const Json* weights = hydration.find("weight_digests");
    const std::string blob_digest = "sha256:" + member_sha256;
    if (weights == nullptr || !weights->is_array() || weights->size() != 1 ||
        !(weights->at(0) == Json(blob_digest))) {
      throw VelloxError("Ollama rollback hydration is malformed");
    }
    // Recorded before the create request. If the call is interrupted after it, the next one finds
    // a tag with an unfamiliar digest and knows from this phase that it may be its own.
    checkpoint->insert_or_assign("phase", "creating");
    record(*checkpoint);
    client.create(original_name, ollama_recipe::recipe_create_payload(*recipe, blob_digest));
    verified = verify_restored_identity(client, registration, *recipe, original_name);
  } else if (*current == original_digest) {
    // The original tag is still there or has come back, so nothing is created. The result says
    // reused, and the full identity check, archive included, still applies.
    reused = true;
    verified = verify_identity(client, registration, original_name, original_digest);
  } else if (phase == "prepared") {
    throw VelloxError("Ollama rollback target has changed");
  } else {
    // Reached in the creating phase with a foreign digest: the tag may come from the interrupted
    // call, and is accepted only if its weights and behavior match.
    verified = verify_restored_identity(client, registration, *recipe, original_name);
  }

  if (!resumed) {
    const Json* runtime = verified.find("runtime_digest");
    // A recreated tag brings its own runtime digest; when the verified record has none, the
    // original digest is used.
    const Json runtime_digest = runtime != nullptr ? *runtime : Json(original_digest);
    checkpoint->insert_or_assign("phase", "verified");
    checkpoint->insert_or_assign("runtime_digest", runtime_digest);
    checkpoint->insert_or_assign("result", JsonObject{{"registration_id", registration_id},
                                                      {"public_name", original_name},
                                                      {"sha256", at(verified, "sha256")},
                                                      {"restored", true},
                                                      {"reused", reused},
                                                      {"registration_removed", false}});
    if (!nonempty_text(&runtime_digest)) {
      throw VelloxError("Ollama rollback restored digest is unavailable");
    }
    // The tag is read once more just before the checkpoint is saved, because later calls trust the
    // digest and the result it holds.
    if (digest_of(tags(client), original_name) != std::optional(runtime_digest.as_string())) {
      throw VelloxError("Ollama rollback target changed before its receipt");
    }
    // From this record on, a missing registration is acceptable on resume when removal was
    // requested, so it has to come before the deletion further down.
    record(*checkpoint);
  }
  const std::string runtime_digest = at(*checkpoint, "runtime_digest").as_string();
  if (digest_of(tags(client), original_name) != std::optional(runtime_digest)) {
    throw VelloxError("Ollama rollback target changed before cleanup");
  }
  // The new tag stands by itself now, so the temporary hydration can go. Without a registration
  // there is nothing to release by.
  if (present && repository_.hydration_for_registration(registration_id)) {
    manager_->release(registration_id, true);
  }
  for (const JsonObject& journal : repository_.compactions(false)) {
    const Json* owner = journal.find("registration_id");
    // Closes the journals of this registration, and of no other. Those already rolled back are
    // skipped, so a resumed call does not write them twice.
    if (owner != nullptr && *owner == Json(registration_id) &&
        text_or_empty(journal, "state") != "rolled-back") {
      repository_.update_compaction(
          text_or_empty(journal, "id"), "rolled-back",
          JsonObject{{"rollback_verified_sha256", at(verified, "sha256")}});
    }
  }
  bool removed = false;
  if (remove) {
    // Removing the registration gives up the archived route to this model, so the tag is confirmed
    // one last time.
    if (digest_of(tags(client), original_name) != std::optional(runtime_digest)) {
      throw VelloxError("Ollama rollback target changed before removal");
    }
    // An earlier call removed the registration but stopped before recording completion; the
    // absence is taken as success.
    if (!present) {
      removed = true;
    } else if (!ollama_hydration::delete_registration_exclusively(repository_, registration_id,
                                                                  cancel_)) {
      throw VelloxError("Ollama rollback registration could not be removed");
    } else {
      removed = true;
    }
  }
  // Starts from the result saved at verification, where registration_removed was still false, and
  // puts in the real outcome. The phase complete is recorded last: a stop before it leaves
  // verified, from which the cleanup can be run again.
  JsonObject result = at(*checkpoint, "result").as_object();
  result.insert_or_assign("registration_removed", removed);
  checkpoint->insert_or_assign("phase", "complete");
  checkpoint->insert_or_assign("result", result);
  record(*checkpoint);
  return result;
}

}  // namespace vellox::ollama_compaction
