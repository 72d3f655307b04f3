// The reclaim's Ollama phase: for each chosen Ollama family one verified family archive, a
// virtual registration for every model of the family, a rollback action in the job's checkpoint,
// and then the compactor replaces each original tag by its registration. A rerun reuses the
// archive, the registrations and the committed compactions an earlier run left.
#include <algorithm>
#include <set>

#include "base/fs.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/console/worker/internal.hpp"
#include "vellox/console/worker/worker.hpp"
#include "vellox/library/model_family_service.hpp"
#include "vellox/library/ollama_compaction.hpp"
#include "vellox/tools/ollama_repository.hpp"
#include "vellox/tools/ollama_runtime_database.hpp"

namespace vellox::console::worker::detail {

namespace fs = std::filesystem;
using base::Json;
using base::JsonArray;
using base::JsonObject;
using errors::VelloxError;

namespace {

// A missing key and a value that is not a string both come back as an empty string, so callers
// cannot tell them apart from a field that is really empty.
std::string text_of(const Json& object, std::string_view key) {
  const Json* value = object.find(key);
  return value != nullptr && value->is_string() ? value->as_string() : std::string();
}

// Only a JSON boolean true passes; a missing field, a number or a string such as "true" counts as
// failed verification.
bool verified_valid(const Json& verification) {
  const Json* valid = verification.find("valid");
  return valid != nullptr && valid->is_bool() && valid->as_bool();
}

}  // namespace

// Families are handled one after another, and an exception ends the loop, so results already
// pushed into the state stay while the failing family adds none. The vector is mutable because
// each processed family's codec is overwritten with the one its archive really uses, which the
// caller then sees.
void reclaim_ollama_families(JobWorker& worker, const Json& job, std::vector<Json>& families,
                             const std::string& base_url, ReclaimState& state) {
  // This comes before the database check so that a job without Ollama families passes on a worker
  // that has no Ollama database.
  if (families.empty()) return;
  if (!worker.has_ollama_database()) throw VelloxError("Ollama runtime database is unavailable");
  const std::string id = job.at("id").as_string();
  const ollama_repository::OllamaRepository repository(worker.ollama_database());
  // The callbacks hold the worker by reference and the job id by copy, so the compactor must not
  // outlive the worker.
  ollama_compaction::OllamaCompactor compactor(
      repository,
      {.cancel = [&worker, id] { worker.check_cancelled(id); },
       .retirement_guard = [&worker, id] { return worker.reclaim_retirement_guard(id); },
       .client_factory = {}});
  worker.jobs().advance(id, "verifying");
  // Recovery runs once before the loop, so the registrations and compactions queried for each
  // family are read after it has finished.
  state.recovery = compactor.recover();

  const fs::path state_root = worker.database().path().parent_path();
  for (Json& family : families) {
    // Cancellation and consent are checked again for each family, since handling the previous one
    // may have taken long enough for either to change.
    worker.check_cancelled(id);
    worker.check_reclaim_consent(job);
    const std::string name = text_of(family, "name");
    const model_family_service::ModelFamilyRoots roots =
        model_family_service::model_family_roots(state_root);
    // These are the codecs an existing archive may have. A family asking for "zediduradi-v1" with
    // fallback allowed accepts that or "generic-v1"; for another requested codec the fallback flag
    // adds nothing here.
    std::vector<std::string> candidates{text_of(family, "codec")};
    const Json& fallback = family.at("allow_codec_fallback");
    if (candidates.front() == "zediduradi-v1" && fallback.is_bool() && fallback.as_bool()) {
      candidates.push_back("generic-v1");
    }
    const auto existing = JobWorker::existing_ollama_archive(name, roots.families, candidates);
    // The workspace is the largest single member, not the sum: members of 4, 7 and 5 GB give 7 GB.
    // Sizes that are missing or not integers are skipped, and with none usable it stays 0.
    std::int64_t workspace = 0;
    for (const Json& member : family.at("members").as_array()) {
      const Json* bytes = member.find("bytes");
      if (bytes != nullptr && bytes->is_integer()) {
        workspace = std::max(workspace, integer_of(*bytes));
      }
    }
    // A refusal skips the family before an archive, registration or rollback action is made for
    // it, and this function adds no result entry for it.
    if (!state.can_process_family("ollama", name, roots.families,
                                  integer_of(family.at("estimated_archive_bytes")),
                                  existing.has_value(), workspace)) {
      continue;
    }
    const JsonArray& models = family.at("models").as_array();
    std::set<std::string> model_names;
    for (const Json& model : models) model_names.insert(model.as_string());
    // Holds the registrations that can be reused, keyed by public name: the family name must match
    // and the public name must be one of the family's models.
    std::map<std::string, JsonObject> kept;
    for (JsonObject& registration : repository.registrations(std::nullopt, true)) {
      const Json* family_name = registration.find("family_name");
      const Json* public_name = registration.find("public_name");
      if (family_name != nullptr && *family_name == Json(name) && public_name != nullptr &&
          public_name->is_string() && model_names.contains(public_name->as_string())) {
        // The key is copied into the map before the assignment moves the registration out, which
        // matters because public_name points into that same registration.
        kept[public_name->as_string()] = std::move(registration);
      }
    }
    // The ids are captured before new registrations are made, so the rollback action can later
    // tell the ones this run created from those it found.
    std::set<std::string> existed;
    const Json& member_by_source = family.at("member_by_source");
    for (const auto& [public_name, registration] : kept) {
      existed.insert(registration.find("id")->as_string());
      const Json* label = registration.find("member_label");
      if (label == nullptr || !(*label == member_by_source.at(public_name))) {
        throw VelloxError("existing automatic registration conflicts with its family");
      }
    }
    fs::path archive_path;
    Json archive_record;
    Json protection;
    std::int64_t archive_added = 0;
    // One unregistered model is enough to take the protect path: with three models and two kept
    // registrations protect runs, while with three kept the existing archive is checked and reused
    // instead.
    if (kept.size() < models.size()) {
      protection =
          worker
              .ollama_protect(with_parameters(
                  job, JsonObject{{"base_url", base_url},
                                  {"models", family.at("models")},
                                  {"name", family.at("name")},
                                  {"parent_model", family.at("parent_model")},
                                  {"codec", family.at("codec")},
                                  {"allow_codec_fallback", family.at("allow_codec_fallback")}}))
              .result;
      archive_path = protection.at("archive").as_string();
      // Protect may have settled on the fallback codec, and the registrations made further down
      // must name the codec actually in the archive.
      family["codec"] = Json(text_of(protection, "codec"));
      const std::int64_t allocated = allocated_bytes(archive_path);
      const Json* created = protection.find("archive_created");
      // Only an archive that protect reports as newly created counts as added space; a reused one
      // adds 0.
      if (created != nullptr && created->is_bool() && created->as_bool()) archive_added = allocated;
      state.archive_bytes_added_for_compaction += archive_added;
      JsonObject record;
      for (const char* key : {"raw_family_bytes", "archive_bytes", "saving_vs_raw_fraction",
                              "verified", "codec", "fallback_from", "fallback_reason"}) {
        if (const Json* value = protection.find(key)) record.insert_or_assign(key, *value);
      }
      archive_record = std::move(record);
    } else {
      const auto invalid = [] {
        return VelloxError("automatic protected family is unavailable or invalid");
      };
      if (!existing) throw invalid();
      std::set<fs::path> paths;
      for (const auto& [public_name, registration] : kept) {
        paths.insert(fs::path(text_of(Json(registration), "archive_path")));
      }
      // Every kept registration must point to one and the same path, and that path must be the
      // archive found on disk; otherwise compaction would rely on a different file from the one
      // verified here.
      if (paths.size() != 1 || *paths.begin() != existing->first) {
        throw VelloxError("automatic Ollama registrations disagree on their archive");
      }
      // lstat looks at the entry itself, so a symbolic link is rejected even if it leads to a
      // regular file.
      const std::optional<base::FileStatus> status = base::lstat_path(existing->first);
      if (!status || status->is_symlink() || !status->is_regular()) throw invalid();
      const auto [codec, inspection] =
          model_family_service::inspect_gguf_model_family(existing->first);
      // The codec read from the file must match both the lookup result and the candidates.
      // Verification stands last, so it is skipped when a cheaper comparison has already failed.
      if (codec != existing->second ||
          std::find(candidates.begin(), candidates.end(), codec) == candidates.end() ||
          !verified_valid(model_family_service::verify_gguf_model_family(existing->first))) {
        throw invalid();
      }
      family["codec"] = Json(codec);
      archive_path = existing->first;
      archive_record = JsonObject{{"verified", true}, {"reused", true}, {"codec", codec}};
    }
    // Starts with the kept ids and is filled up by the loop below, so every model has an entry
    // when the pending list is built.
    std::map<std::string, std::string> registration_ids;
    for (const auto& [public_name, registration] : kept) {
      registration_ids[public_name] = registration.find("id")->as_string();
    }
    for (const Json& model : models) {
      const std::string model_name = model.as_string();
      if (registration_ids.contains(model_name)) continue;
      const Json registered = worker
                                  .ollama_register(with_parameters(
                                      job, JsonObject{{"base_url", base_url},
                                                      {"family", name},
                                                      {"member", member_by_source.at(model_name)},
                                                      {"source_model", model_name},
                                                      {"public_name", model_name},
                                                      {"codec", family.at("codec")}}))
                                  .result;
      registration_ids[model_name] = registered.at("registration").at("id").as_string();
    }
    // Only journals in state "committed" count as done; a registration whose journal is in another
    // state stays pending and is passed to the compactor again.
    std::set<std::string> committed;
    for (const JsonObject& journal : repository.compactions(false)) {
      const Json* owner = journal.find("registration_id");
      if (text_of(Json(journal), "state") == "committed" && owner != nullptr &&
          owner->is_string()) {
        committed.insert(owner->as_string());
      }
    }
    JsonArray all_ids;
    std::vector<std::string> pending;
    JsonArray pending_json;
    JsonArray created_ids;
    // Say A is already committed, B was registered earlier and C is new: all ids are A, B and C,
    // pending holds B and C, and created holds only C.
    for (const Json& model : models) {
      const std::string& registration_id = registration_ids.at(model.as_string());
      all_ids.push_back(Json(registration_id));
      if (committed.contains(registration_id)) continue;
      pending.push_back(registration_id);
      pending_json.push_back(Json(registration_id));
      if (!existed.contains(registration_id)) created_ids.push_back(Json(registration_id));
    }
    // This result stands when every registration is already committed; the compactor is then not
    // called and no rollback action is added.
    Json compaction = JsonObject{{"verified", true}, {"reused", true}};
    std::int64_t physical = 0;
    if (!pending.empty()) {
      // On the reuse path protection is still a null Json, so it must be tested for being an
      // object before it is searched.
      const Json* created = protection.is_object() ? protection.find("archive_created") : nullptr;
      // The rollback action claims the archive as created only if none was found before protect
      // ran, so an archive from an earlier run is not recorded as this job's own.
      const bool archive_created =
          !existing && created != nullptr && created->is_bool() && created->as_bool();
      const Json* ownership =
          protection.is_object() ? protection.find("archive_ownership") : nullptr;
      // The action is appended before compaction starts, so that a failure halfway through leaves
      // a checkpoint that already names the registrations and archive involved.
      worker.jobs().append_rollback_action(
          id, JsonObject{{"id", "ollama-compaction:" + name},
                         {"type", "ollama_compaction"},
                         {"registration_ids", pending_json},
                         {"created_registration_ids", created_ids},
                         {"archive", archive_path.string()},
                         {"archive_created", archive_created},
                         {"archive_ownership", ownership != nullptr ? *ownership : Json()}});
      worker.jobs().advance(id, "retiring");
      compaction = compactor.compact(pending);
      state.logical_released += integer_of(compaction.at("logical_bytes_released"));
      physical = integer_of(compaction.at("physical_bytes_released"));
      state.physical_released += physical;
    }
    // Net saving is released minus added bytes and never below zero: 10 GB released with a new 4
    // GB archive gives 6 GB, while 3 GB released gives 0, not -1.
    state.family_results.push_back(Json(JsonObject{
        {"name", name},
        {"runtime", "ollama"},
        {"models", family.at("models")},
        {"archive", archive_record},
        {"registrations", Json(std::move(all_ids))},
        {"compaction", compaction},
        {"source_retained", false},
        {"physical_bytes_released", physical},
        {"archive_physical_bytes_added", archive_added},
        {"net_space_saved_bytes", std::max<std::int64_t>(physical - archive_added, 0)}}));
  }
}

}  // namespace vellox::console::worker::detail
