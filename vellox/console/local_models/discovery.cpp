/*
 * Gathers the models that LM Studio, Ollama and ComfyUI hold on this machine and builds one JSON
 * document covering them, the archives already made from them, and the disk space a further run
 * would use or free. `discover_local_models` settles the catalog path, binds the data sources to
 * it and passes them to `discover`. There the inventories become records, whose allocation ids
 * meet in one merged map, and the byte estimates look their sizes up in that map. Plans and
 * existing archives are then matched to families by format and member labels, or by name. Those
 * matches decide which families can be protected, what blocks a run and what the totals say. The
 * steps run in a fixed order, because later ones read earlier results and the final assembly moves
 * several of them into the document.
 */
#include <sys/statvfs.h>

#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/console/local_models/internal.hpp"
#include "vellox/console/local_models/local_models.hpp"
#include "vellox/console/ollama_api/ollama_api.hpp"
#include "vellox/creation/model_family.hpp"
#include "vellox/library/diffusion_runtime/diffusion_runtime.hpp"
#include "vellox/library/full_scan/full_scan.hpp"
#include "vellox/library/local_model_policy.hpp"
#include "vellox/tools/ollama_client.hpp"
#include "vellox/tools/ollama_inventory.hpp"

namespace vellox::console::local_models {
namespace detail {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonArray;
using base::JsonObject;
using Key = std::vector<std::string>;

// The standard library has no hash for a vector, so the parts are folded together. Each step
// multiplies the running value before the xor, which makes the result depend on the order of the
// parts: the same labels in another order are a different key. An empty key hashes to 0.
struct KeyHash {
  std::size_t operator()(const Key& key) const noexcept {
    std::size_t h = 0;
    for (const std::string& part : key) h = h * 1000003u ^ std::hash<std::string>()(part);
    return h;
  }
};
using KeySet = std::unordered_set<Key, KeyHash>;

// Lets callers loop over a field that may be absent or of another type without a check. The result
// refers either into `value` or to a shared static array, so `value` must outlive its use.
const JsonArray& list_or_empty(const Json& value) {
  static const JsonArray empty;
  return value.is_array() ? value.as_array() : empty;
}

// A format that is not truthy becomes an empty string, so records without one still yield a usable
// key part.
std::string format_of(const Json& record) {
  const Json& format = field(record, "format");
  return base::json_truthy(format) ? text_form(format) : "";
}

// Used to test a plan against the protected names; a name that is not truthy is looked up as an
// empty string.
std::string name_of(const Json& record) {
  const Json& name = field(record, "name");
  return base::json_truthy(name) ? text_form(name) : "";
}

// `used` and `free` need not add up to `total`. With 1000 blocks of 4096 bytes, 200 free and 150
// of those open to ordinary users, total is 4096000, used is 3276800 and free is 614400; the
// missing 204800 bytes are the 50 reserved blocks.
struct DiskUsage {
  std::int64_t total = 0;
  std::int64_t used = 0;
  std::int64_t free = 0;
};

// Measures the filesystem that holds `path`. A failed call is handed to `base::throw_errno` with
// the path, so a failure is not reported as a disk of zero bytes.
DiskUsage disk_usage(const fs::path& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) base::throw_errno("cannot measure the disk of", path);
  // statvfs counts blocks in units of `f_frsize`, not `f_bsize`. The counts are widened to 64 bits
  // before the multiplication so that large disks do not overflow a narrower type.
  const auto unit = static_cast<std::int64_t>(info.f_frsize);
  return {.total = static_cast<std::int64_t>(info.f_blocks) * unit,
          .used = static_cast<std::int64_t>(info.f_blocks - info.f_bfree) * unit,
          .free = static_cast<std::int64_t>(info.f_bavail) * unit};
}

// Gives two spellings of one file the same text, so paths can be compared as strings. When the
// user part cannot be expanded, the text is used as it stands. Both sides of a comparison must go
// through here.
fs::path link_resolved(const std::string& text) {
  return base::real_path(base::expand_user(fs::path(text)).value_or(fs::path(text)));
}

// Shape shared by notices and blockers. A null `runtime` pointer becomes JSON null, for an entry
// that concerns no single runtime.
Json entry(const char* code, const char* runtime, const char* message) {
  return JsonObject{{"code", Json(code)},
                    {"runtime", runtime == nullptr ? Json() : Json(runtime)},
                    {"message", Json(message)}};
}

// Stops at the first match; an empty list gives false, so a runtime without records raises no
// notice.
bool any_truthy_eligible(const JsonArray& records) {
  for (const Json& record : records) {
    if (base::json_truthy(record.at("eligible"))) return true;
  }
  return false;
}

// Why LM Studio is not connected, in words a person can act on: a models root that cannot be
// read comes first (it hides every model), then what its command line said or that it is missing.
Json lmstudio_unavailable_reason(const Json& inventory) {
  // Called by `discover` only when the state is not connected. The checks run in order of how much
  // each cause hides, and the first that applies is returned.
  const fs::path root(text_form(inventory.at("models_root")));
  bool unreadable = false;
  try {
    // A root that does not exist, or is not a directory, does not count as unreadable; the answer
    // then comes from the command line checks below. Only a directory that is there but cannot be
    // listed, or a system error on the way to it, sets the flag.
    const std::optional<base::FileStatus> status = base::lstat_path(root);
    unreadable = status && status->is_directory() && !base::list_folder_split(root, false);
  } catch (const std::system_error&) {
    unreadable = true;  // the way to it is closed
  }
  if (unreadable)
    return Json("LM Studio models root " + base::quoted(root.string()) + " cannot be read");
  const Json& cli = inventory.at("cli");
  if (cli.at("error").is_string()) return cli.at("error");
  if (cli.at("available") != Json(true)) return Json("LM Studio's command line lms was not found");
  // Reached when the root raised no complaint, the command line is available and its error is not
  // a string: there is nothing to quote, so the reason stays null.
  return Json();
}

}  // namespace

// For callers without a path resolver to share; the null pointer is passed on to the analysis.
Json gguf_family_candidates(const std::vector<lmstudio::GGUFFamilyMember>& offered) {
  return gguf_family_candidates_through(offered, nullptr);
}

// Narrows each offered member to the label and paths the family analysis takes. `discover` passes
// the resolver it also gives to the LM Studio inventory, so both work from the same look at the
// files.
Json gguf_family_candidates_through(const std::vector<lmstudio::GGUFFamilyMember>& offered,
                                    base::PathResolver* resolver) {
  std::vector<model_family::FamilyMember> members;
  for (const lmstudio::GGUFFamilyMember& member : offered) {
    members.push_back({.label = member.label, .paths = member.paths});
  }
  return model_family::discover_gguf_family_candidates(members, {.resolver = resolver});
}

// Stands in for a real inventory when neither the server nor the offline scan gives one.
// `discover` reads the endpoint state and version, the capabilities and the running total without
// testing for absence, so those keys have to stay here even though they carry nulls, zeros and
// false.
Json unavailable_ollama_inventory() {
  return JsonObject{
      {"endpoint", JsonObject{{"base_url", Json()},
                              {"state", Json("unavailable")},
                              {"version", Json()},
                              {"loopback", Json(true)}}},
      {"capabilities", JsonObject{{"inventory", Json(false)}, {"gateway", Json(false)}}},
      {"models", Json::array()},
      {"running", Json::array()},
      {"family_candidates", Json()},
      {"errors", JsonArray{JsonObject{{"reason", Json("ollama_unavailable")}}}},
      {"totals", JsonObject{{"models", Json(0)},
                            {"running", Json(0)},
                            {"eligible", Json(0)},
                            {"source_bytes", Json(0)}}}};
}

// Carries the runtime state and the item total that `discover` reads directly, with empty lists
// for the rest, so that it can take the place of a ComfyUI inventory.
Json unavailable_comfyui_inventory() {
  return JsonObject{{"runtime", JsonObject{{"state", Json("unavailable")}}},
                    {"totals", JsonObject{{"items", Json(0)}}},
                    {"rejected", Json::array()},
                    {"items", Json::array()}};
}

// A given, non-empty path wins and is returned exactly as passed, with no user expansion or link
// resolution. Otherwise the state root is expanded, resolved and extended: a root of /data/v that
// involves no links gives /data/v/catalog.
fs::path library_catalog(const fs::path& state_root, const std::optional<fs::path>& catalog_path) {
  if (catalog_path && !catalog_path->empty()) return *catalog_path;
  return base::real_path(base::expand_user(state_root).value_or(state_root)) / "catalog";
}

// Returns callables, not results: nothing is scanned until `discover` calls them. The paths are
// captured by value, so the sources stay usable after the arguments are gone.
Sources default_sources(const fs::path& state_root, const fs::path& catalog) {
  // Every source reads the tool afresh on each call; the scan is the one the whole-disk scan job
  // stored, and `lms` is looked for anew on every pass.
  const auto server_inventory = [] {
    // The client is built inside the lambda, so the configured address is looked up again on each
    // call.
    const ollama_client::OllamaClient client(ollama_client::configured_ollama_url());
    return Json(ollama_inventory::scan_ollama(
        client, {.include_private = true, .family_analysis = ollama_api::ollama_family_analysis}));
  };
  return {
      .comfyui_inventory =
          [state_root, catalog] {
            return diffusion_runtime::DiffusionRuntimeManager(state_root, catalog).inventory();
          },
      .comfyui_probe =
          [] {
            // The status itself is dropped; returning at all is the answer. Failure shows only as
            // an exception, which `discover` turns into "not connected" when it is a
            // `VelloxError`.
            diffusion_runtime::ComfyUIClient(std::nullopt, std::chrono::milliseconds(750)).status();
            return true;
          },
      .ollama_inventory =
          [server_inventory] {
            // Three steps down: the running server, then a scan of the installation on disk, then
            // the fixed unavailable document. Only a `VelloxError` leads to the next step; other
            // exceptions leave the lambda.
            try {
              return server_inventory();
            } catch (const errors::VelloxError&) {
            }
            std::optional<base::JsonObject> offline =
                ollama_inventory::scan_local_ollama_installation(
                    ollama_client::configured_ollama_url(),
                    {.family_analysis = ollama_api::ollama_family_analysis});
            // An empty object is treated like no result, since it would lack the keys `discover`
            // reads.
            if (!offline.has_value() || offline->empty()) return unavailable_ollama_inventory();
            return Json(std::move(*offline));
          },
      .ollama_server_inventory = server_inventory,
      .full_scan_document = [state_root] { return full_scan::FullScanStore(state_root).status(); },
      .lmstudio_cli = lmstudio::FindCommandLineClient{}};
}

// The catalog parameter is unnamed because nothing here reads it; `default_sources` has already
// bound it into the ComfyUI source. Taking `sources` as an argument keeps the tool access
// replaceable. Apart from the probe below, no failure is caught here, so an error in another step
// ends the whole pass without a document.
Json discover(const fs::path& state_root, const fs::path& /*catalog*/, const Sources& sources) {
  // 1-6: the roots, the runtimes' inventories and the consent policy.
  const lmstudio_service::LMStudioRoots roots = lmstudio_service::lmstudio_roots(state_root);
  const Json comfyui = sources.comfyui_inventory();
  bool comfyui_connected = false;
  // The probe is separate from the inventory above: when it fails, the models found on disk are
  // still listed, but they are left out of what a run could do now.
  try {
    comfyui_connected = sources.comfyui_probe();
  } catch (const errors::VelloxError&) {
    comfyui_connected = false;
  }
  const Json automatic_policy = local_model_policy::LocalModelPolicyStore(state_root).status();
  // One look at each LM Studio file serves the walk, the family candidates and the records.
  base::PathResolver resolver(base::PathResolver::Remember::Entries);
  // The discovery callback holds `resolver` by reference, so it must not be kept beyond this
  // function. The same resolver also goes to `lmstudio_records` below, which is why it is declared
  // before both calls.
  const Json lmstudio = lmstudio::inventory_lmstudio(
      {.cli = sources.lmstudio_cli,
       .models_root = roots.models,
       .discover_families = true,
       .gguf_family_discovery =
           [&resolver](const std::vector<lmstudio::GGUFFamilyMember>& offered) {
             return gguf_family_candidates_through(offered, &resolver);
           },
       .resolver = &resolver});
  const Json ollama = sources.ollama_inventory();

  // 7-9: records and the merged allocation map.
  const Records lm = lmstudio_records(lmstudio, roots.models, &resolver);
  const Records ol = ollama_records(ollama);
  const Records cu = comfyui_records(comfyui);
  // Starts from a copy of the LM Studio map, because the separate maps are still needed for the
  // bytes shown per runtime. The merged one lets the estimates below look up an id without knowing
  // which runtime it came from.
  AllocationMap allocations = lm.allocations;
  for (const auto& [id, bytes] : ol.allocations.entries()) allocations.record(id, bytes);
  for (const auto& [id, bytes] : cu.allocations.entries()) allocations.record(id, bytes);
  // The order here, LM Studio, Ollama, then ComfyUI, is also the order of `models` in the
  // document.
  JsonArray observed = lm.records;
  observed.insert(observed.end(), ol.records.begin(), ol.records.end());
  observed.insert(observed.end(), cu.records.begin(), cu.records.end());

  // 10-16: the scan, the managed families, their savings and the byte totals.
  std::set<std::string> known;
  // Only the ids are passed on, so that the summary of the stored scan can be set against what the
  // runtimes already account for.
  for (const auto& [id, bytes] : allocations.entries()) known.insert(id);
  const Json full_scan = full_scan_summary(sources.full_scan_document, known);
  const Json protected_inventory = lmstudio_service::protected_family_inventory(roots.families);
  const JsonArray& protected_families = protected_inventory.at("families").as_array();
  const Json retirement_accounting = retirement_savings(protected_families, roots);
  const Json& retirement_by_family = retirement_accounting.at("families");
  std::int64_t protected_logical = 0;
  std::int64_t protected_physical = 0;
  for (const Json& family : protected_families) {
    protected_logical = add_bytes(protected_logical, int_value(family.at("raw_family_bytes")));
    protected_physical = add_bytes(protected_physical, int_value(family.at("archive_bytes")));
  }
  // Archives can be larger than the raw files they came from; 100 raw bytes against 120 archived
  // gives 0 here, not -20.
  const std::int64_t protected_savings =
      std::max<std::int64_t>(protected_logical - protected_physical, 0);
  const std::int64_t external_physical = allocations.total();
  JsonArray families = model_families(lmstudio, ollama);
  for (Json& family : diffusion_families(comfyui)) families.push_back(std::move(family));
  // Originals still held by the runtimes plus the archives: a family that has an archive and still
  // has its originals counts with both.
  const std::int64_t current_model_bytes = external_physical + protected_physical;
  // The disk reported is the one that holds the managed families, which need not be the one where
  // a runtime keeps its models.
  const DiskUsage disk = disk_usage(roots.families);

  // 18: runtime states.
  const Json& cli = lmstudio.at("cli");
  // Connected needs the command line to be available and to report no error. Failing that, a
  // single bundle found on disk is enough for "installed"; with none the state is "unavailable".
  const std::string lm_state =
      cli.at("available") == Json(true) && cli.at("error").is_null() ? "connected"
      : int_value(lmstudio.at("totals").at("model_bundles")) != 0    ? "installed"
                                                                     : "unavailable";
  const Json lm_reason = lm_state == "connected" ? Json() : lmstudio_unavailable_reason(lmstudio);
  const std::string ollama_state = text_form(ollama.at("endpoint").at("state"));

  // 19: plans.
  const JsonArray lmstudio_protection_plan =
      reconcile_protection_plans(lmstudio_protection_plans(lmstudio), protected_families, roots);
  // A connection alone is not enough: with no protection plan there is nothing to run, and this
  // stays false. The flag gates the readiness of families, the action plan, the retirable bytes
  // and the LM Studio notice, so they agree with each other.
  const bool lmstudio_runtime_ready = lm_state == "connected" && !lmstudio_protection_plan.empty();
  const JsonArray ollama_reclaim_plan = ollama_reclaim_families(ollama);
  const JsonArray diffusion_protection_plan = observed_diffusion_items(comfyui);
  // Only checkpoints and diffusers are planned, and only while ComfyUI answers. Other categories
  // are left to the component notice further down. When this list is empty, ComfyUI adds nothing
  // to the counts or to the retirable bytes.
  JsonArray diffusion_estimate_plan;
  if (comfyui_connected) {
    for (const Json& item : diffusion_protection_plan) {
      const Json& category = item.at("category");
      if (category == Json("checkpoints") || category == Json("diffusers")) {
        diffusion_estimate_plan.push_back(item);
      }
    }
  }

  // 20: lookups.
  std::unordered_map<Key, const Json*, KeyHash> protected_by_members;
  // Both maps hold pointers into `protected_inventory`, which is const and lives until the
  // function returns. If two records share a key or a name, the later one replaces the earlier.
  std::unordered_map<std::string, const Json*> protected_by_name;
  for (const Json& record : protected_families) {
    if (!record.is_object()) continue;
    if (field(record, "members").is_array()) {
      protected_by_members[member_label_key(format_of(record), record.at("members").as_array())] =
          &record;
    }
    if (field(record, "name").is_string())
      protected_by_name[record.at("name").as_string()] = &record;
  }
  // These sets answer one question in the loop below: does a runtime's own share of a family match
  // a plan exactly, in format and labels?
  KeySet lmstudio_plan_members;
  for (const Json& plan : lmstudio_protection_plan) {
    lmstudio_plan_members.insert(
        member_label_key(format_of(plan), list_or_empty(field(plan, "members"))));
  }
  KeySet ollama_plan_members;
  for (const Json& plan : ollama_reclaim_plan) {
    // The format part is the literal "gguf", not a field of the plan, while the family side of the
    // comparison uses the family's own format.
    ollama_plan_members.insert(member_label_key("gguf", list_or_empty(field(plan, "members"))));
  }

  // 21: annotate each family and decide its readiness.
  for (Json& family : families) {
    // Null counts as a family without members; any other value that is not an array leaves the
    // family as it was, with no annotation.
    const Json& members_value = field(family, "members");
    if (!members_value.is_null() && !members_value.is_array()) continue;
    // A copy on purpose: the loop adds keys to `family` further down, and the members must not
    // depend on its storage while that happens.
    const JsonArray members = list_or_empty(members_value);
    const std::string format = format_of(family);
    const Json* protected_family = nullptr;
    if (auto it = protected_by_members.find(member_label_key(format, members));
        it != protected_by_members.end()) {
      protected_family = it->second;
    }
    // Plans from LM Studio cover only its own files, so members of other runtimes are left out
    // before looking for a matching plan.
    JsonArray lm_members;
    for (const Json& member : members) {
      if (member.at("runtime") == Json("lmstudio")) lm_members.push_back(member);
    }
    const Json* matching_plan =
        matching_protection_plan(format, lm_members, lmstudio_protection_plan);
    // Second way to find the archive: when the full member list has no match, for example because
    // another runtime adds a member, the name of the matching LM Studio plan may still lead to it.
    if (protected_family == nullptr && matching_plan != nullptr) {
      if (auto it = protected_by_name.find(text_form(field(*matching_plan, "name")));
          it != protected_by_name.end()) {
        protected_family = it->second;
      }
    }
    if (protected_family != nullptr) {
      const std::int64_t original = int_value(protected_family->at("raw_family_bytes"));
      const std::int64_t archive = int_value(protected_family->at("archive_bytes"));
      const Json& savings =
          field(retirement_by_family, text_form(field(*protected_family, "name")));
      // A family with no retirement entry gives null here, which is shown below as an empty list
      // of labels.
      const Json& retired = field(savings, "retired_labels");
      family["state"] = "protected-source-retained";
      family["source_retained"] = true;
      family["protected_family_name"] = protected_family->at("name");
      family["protected_archive_bytes"] = archive;
      family["retired_member_labels"] = retired.is_null() ? Json::array() : retired;
      // The archive exists, so its real size takes the place of the estimate; the saving is
      // measured against the raw size and does not go below zero.
      family["estimated_archive_bytes"] = archive;
      family["estimated_saving_bytes"] = std::max<std::int64_t>(original - archive, 0);
    }
    // Readiness.
    std::map<std::string, Key> runtime_keys;
    std::vector<std::string> runtimes;
    // Builds one key per runtime from the members that runtime holds. If LM Studio has q4 and q8
    // and Ollama has only q4, the LM Studio key is made from both labels and the Ollama key from
    // q4 alone, and each is tested against its own plans.
    for (const Json& runtime : list_or_empty(field(family, "runtimes"))) {
      const std::string name = text_form(runtime);
      runtimes.push_back(name);
      JsonArray own;
      for (const Json& member : members) {
        if (field(member, "runtime") == runtime) own.push_back(member);
      }
      runtime_keys[name] = member_label_key(format, own);
    }
    const auto has = [&](const char* name) {
      return std::find(runtimes.begin(), runtimes.end(), name) != runtimes.end();
    };
    // LM Studio can qualify in two ways, by an exact key or by the plan matched above. Ollama
    // below has only the exact key, and needs the server itself to be connected, not just an
    // offline scan.
    const bool lmstudio_ready =
        lmstudio_runtime_ready && ((runtime_keys.contains("lmstudio") &&
                                    lmstudio_plan_members.contains(runtime_keys.at("lmstudio"))) ||
                                   matching_plan != nullptr);
    const bool ollama_ready = ollama_state == "connected" && runtime_keys.contains("ollama") &&
                              ollama_plan_members.contains(runtime_keys.at("ollama"));
    // Families with a ComfyUI member keep whatever `diffusion_families` or `model_families` gave
    // them; neither `protectable` nor `missing_gate` is set here.
    if (has("comfyui")) continue;
    const bool protectable = lmstudio_ready || ollama_ready;
    family["protectable"] = protectable;
    if (protectable) continue;
    // The order decides which single hint is shown: a family in both runtimes, with neither ready,
    // is told to start Ollama. The last text applies when no runtime has to be started.
    if (has("ollama") && ollama_state != "connected") {
      family["missing_gate"] = "Start Ollama to organize";
    } else if (has("lmstudio") && !lmstudio_runtime_ready) {
      family["missing_gate"] = "Start LM Studio to organize";
    } else {
      family["missing_gate"] = "Found \u00b7 original retained";
    }
  }

  // 22-26: what a run would add and free.
  std::set<std::string> protected_names;
  for (const Json& record : protected_families) {
    if (field(record, "name").is_string()) protected_names.insert(record.at("name").as_string());
  }
  // Plans whose name has no archive yet, which are the ones that would add archive bytes. The
  // action plan below keeps the protected ones as well: with A archived and B not, this list holds
  // B, and the action plan holds A and B once LM Studio is ready.
  JsonArray lmstudio_missing_plan;
  for (const Json& plan : lmstudio_protection_plan) {
    if (!protected_names.contains(text_form(plan.at("name"))))
      lmstudio_missing_plan.push_back(plan);
  }
  const JsonArray lmstudio_action_plan =
      lmstudio_runtime_ready ? lmstudio_protection_plan : JsonArray{};
  std::set<std::string> planned_ollama_names;
  for (const Json& plan : ollama_reclaim_plan) {
    for (const Json& model : plan.at("models").as_array())
      planned_ollama_names.insert(text_form(model));
  }
  // Removing an Ollama model frees nothing while LM Studio still holds the same allocation, so
  // these ids are kept out of Ollama's share below.
  std::set<std::string> lmstudio_allocation_ids;
  for (const Json& record : lm.records) {
    for (const Json& id : record.at("allocation_ids").as_array())
      lmstudio_allocation_ids.insert(id.as_string());
  }
  // A set of ids rather than a running sum, so storage reached through several records counts
  // once. Take an allocation that both runtimes hold: the Ollama pass skips it, and it enters only
  // if LM Studio is ready and its record is eligible.
  std::set<std::string> retirable;
  for (const Json& record : ol.records) {
    if (!planned_ollama_names.contains(text_form(record.at("runtime_name")))) continue;
    for (const Json& id : record.at("allocation_ids").as_array()) {
      if (!lmstudio_allocation_ids.contains(id.as_string())) retirable.insert(id.as_string());
    }
  }
  if (lmstudio_runtime_ready) {
    for (const Json& record : lm.records) {
      if (record.at("eligible") != Json(true)) continue;
      for (const Json& id : record.at("allocation_ids").as_array())
        retirable.insert(id.as_string());
    }
  }
  for (const Json& record : cu.records) {
    for (const Json& item : diffusion_estimate_plan) {
      // Links a record to a planned item by its id. One match is enough, hence the break. With
      // ComfyUI not connected the plan is empty and no record gets this far.
      if (field(item, "source_key") == record.at("id")) {
        for (const Json& id : record.at("allocation_ids").as_array())
          retirable.insert(text_form(id));
        break;
      }
    }
  }
  // Resolved source paths of the LM Studio plans that already have an archive under the same name.
  // They are compared below with the resolved paths of the records.
  std::set<std::string> protected_lmstudio_paths;
  for (const Json& plan : lmstudio_protection_plan) {
    if (!protected_names.contains(name_of(plan))) continue;
    for (const Json& member : list_or_empty(field(plan, "members"))) {
      if (!member.is_object()) continue;
      for (const Json& path : list_or_empty(field(member, "paths"))) {
        if (path.is_string() && !path.as_string().empty()) {
          protected_lmstudio_paths.insert(link_resolved(path.as_string()).string());
        }
      }
    }
  }
  // Ollama models are matched by name rather than by path, so this holds the model names of the
  // plans already archived.
  std::set<std::string> protected_ollama_models;
  for (const Json& plan : ollama_reclaim_plan) {
    if (!protected_names.contains(name_of(plan))) continue;
    for (const Json& model : plan.at("models").as_array())
      protected_ollama_models.insert(text_form(model));
  }
  // Allocations whose model is already archived: freeing them needs no new archive. They count
  // only where they are also in `retirable`, as the sum below shows.
  std::set<std::string> exact_candidates;
  for (const Json& record : lm.records) {
    bool held = false;
    // With no protected path, no record's paths need resolving to be compared.
    if (protected_lmstudio_paths.empty()) break;
    // One resolved path in common is enough to mark the whole record, and then all its allocations
    // are taken.
    for (const Json& path : list_or_empty(field(record, "source_paths"))) {
      if (path.is_string() && !path.as_string().empty() &&
          protected_lmstudio_paths.contains(link_resolved(path.as_string()).string())) {
        held = true;
        break;
      }
    }
    if (!held) continue;
    for (const Json& id : record.at("allocation_ids").as_array())
      exact_candidates.insert(id.as_string());
  }
  for (const Json& record : ol.records) {
    const Json& runtime_name = field(record, "runtime_name");
    if (!protected_ollama_models.contains(base::json_truthy(runtime_name) ? text_form(runtime_name)
                                                                          : "")) {
      continue;
    }
    for (const Json& id : record.at("allocation_ids").as_array())
      exact_candidates.insert(id.as_string());
  }
  std::int64_t exact_remaining = 0;
  std::int64_t estimated_retirable = 0;
  // Splits one walk into two sums: everything that could be retired, and the part of it that is
  // already archived. The second therefore covers a subset of the first, which the subtraction
  // below relies on.
  for (const std::string& id : retirable) {
    estimated_retirable = add_bytes(estimated_retirable, allocations.at(id));
    if (exact_candidates.contains(id))
      exact_remaining = add_bytes(exact_remaining, allocations.at(id));
  }
  std::int64_t new_lmstudio_archive = 0;
  for (const Json& plan : lmstudio_missing_plan)
    new_lmstudio_archive =
        add_bytes(new_lmstudio_archive, int_value(plan.at("estimated_archive_bytes")));
  std::int64_t new_ollama_archive = 0;
  for (const Json& plan : ollama_reclaim_plan) {
    if (!protected_names.contains(text_form(plan.at("name")))) {
      new_ollama_archive =
          add_bytes(new_ollama_archive, int_value(plan.at("estimated_archive_bytes")));
    }
  }
  const std::int64_t estimated_new_archive = new_lmstudio_archive + new_ollama_archive;
  // With 100 bytes retirable, 30 of them already archived and 40 bytes of new archives, 70 are
  // newly retirable and 30 of those are a real gain. If the new archives took 90 bytes, the gain
  // would be held at 0.
  const std::int64_t estimated_new_retirable =
      std::max<std::int64_t>(estimated_retirable - exact_remaining, 0);
  const std::int64_t estimated_new_reclaimable =
      std::max<std::int64_t>(estimated_new_retirable - estimated_new_archive, 0);
  const Json projection =
      space_projection(current_model_bytes, estimated_new_archive, estimated_retirable);

  // 27: readiness of a run.
  JsonArray notices;
  // Notices explain a condition and can appear even when a run is possible; blockers are filled
  // only when nothing can start.
  JsonArray blockers;
  if (any_truthy_eligible(lm.records) && !lmstudio_runtime_ready) {
    notices.push_back(entry("lmstudio_runtime_required_for_compaction", "lmstudio",
                            "Vellox found these LM Studio models. It waits until LM Studio can "
                            "complete a verified managed load, cold reactivation and original "
                            "retirement in the same operation."));
  }
  if (int_value(comfyui.at("totals").at("items")) != 0 && !comfyui_connected) {
    notices.push_back(entry("comfyui_runtime_required_for_compaction", "comfyui",
                            "Vellox found these ComfyUI and Flux models. Start ComfyUI once so it "
                            "can prove two cold loads before replacing the originals with the "
                            "central on-demand archive."));
  }
  // Collected whether or not ComfyUI answers, since the missing piece is how the components belong
  // together, not the runtime.
  JsonArray waiting_components;
  for (const Json& item : diffusion_protection_plan) {
    const Json& category = item.at("category");
    if (category != Json("checkpoints") && category != Json("diffusers"))
      waiting_components.push_back(item);
  }
  if (!waiting_components.empty()) {
    notices.push_back(entry("comfyui_component_relationship_required", "comfyui",
                            "Standalone LoRAs and model components remain visible while Vellox "
                            "resolves their exact loadable model closure."));
  }
  if (any_truthy_eligible(ol.records) && ollama_state != "connected") {
    notices.push_back(entry("ollama_runtime_stopped", "ollama",
                            "Start Ollama to include its models in automatic archiving and safe "
                            "space recovery."));
  }
  // An offline scan can still produce reclaim plans, but they cannot be run with the server
  // stopped, so they count as 0.
  const std::int64_t runnable_ollama_families =
      ollama_state == "connected" ? static_cast<std::int64_t>(ollama_reclaim_plan.size()) : 0;
  const bool can_start = !lmstudio_action_plan.empty() || runnable_ollama_families > 0 ||
                         !diffusion_estimate_plan.empty();
  if (!can_start) {
    // A runtime that must be started is the cause when it holds the only eligible models: it is
    // named as the blocker, and the generic one stands only when nothing explains the refusal.
    for (const Json& notice : notices) {
      // Only the codes about a runtime that must be started are taken over. The component notice
      // is left out, so on its own it leads to the generic blocker below.
      const Json& code = notice.at("code");
      if (code == Json("lmstudio_runtime_required_for_compaction") ||
          code == Json("comfyui_runtime_required_for_compaction") ||
          code == Json("ollama_runtime_stopped")) {
        blockers.push_back(notice);
      }
    }
    if (blockers.empty()) {
      blockers.push_back(entry("no_eligible_model_families", nullptr,
                               "No complete supported model family is ready to archive."));
    }
  }

  // 28: the document.
  JsonObject totals;
  // Summed per record, so an allocation shared by two records adds to the logical size twice,
  // whereas the physical figure comes from the merged allocation map.
  std::int64_t external_logical = 0;
  std::int64_t loaded_models = 0;
  for (const Json& record : observed) {
    external_logical = add_bytes(external_logical, int_value(record.at("logical_bytes")));
    if (record.at("loaded") == Json(true)) ++loaded_models;
  }
  std::int64_t standalone = 0;
  for (const Json& family : families) {
    if (family.at("standalone") == Json(true)) ++standalone;
  }
  totals.insert_or_assign("runtime_entries", observed.size());
  totals.insert_or_assign("unique_allocations", allocations.entries().size());
  totals.insert_or_assign("external_logical_bytes", external_logical);
  totals.insert_or_assign("external_physical_bytes", external_physical);
  totals.insert_or_assign("protected_logical_bytes", protected_logical);
  totals.insert_or_assign("protected_physical_bytes", protected_physical);
  totals.insert_or_assign("protected_savings_bytes", protected_savings);
  totals.insert_or_assign("space_saved_bytes", retirement_accounting.at("space_saved_bytes"));
  totals.insert_or_assign("physical_bytes_released",
                          retirement_accounting.at("physical_bytes_released"));
  totals.insert_or_assign("exact_remaining_reclaimable_bytes", exact_remaining);
  totals.insert_or_assign("estimated_new_reclaimable_bytes", estimated_new_reclaimable);
  totals.insert_or_assign("current_model_bytes", current_model_bytes);
  // These figures go out under the same names `space_projection` gives them, so renaming a key
  // there means changing it here too.
  for (const char* key : {"projected_model_bytes", "estimated_reclaimable_bytes",
                          "estimated_compaction_reclaimable_bytes", "additional_protection_bytes",
                          "net_disk_change_bytes"}) {
    totals.insert_or_assign(key, projection.at(key));
  }
  totals.insert_or_assign("estimated_new_archive_bytes", estimated_new_archive);
  totals.insert_or_assign("estimated_retirable_bytes", estimated_retirable);
  // Counted now because `families` is moved into the document at the end.
  totals.insert_or_assign("families", families.size());
  totals.insert_or_assign("standalone_families", standalone);
  totals.insert_or_assign("loaded_models", loaded_models);

  // Keeps the three runtime entries in one shape; what a runtime cannot tell is passed as JSON
  // null rather than left out.
  const auto runtime = [](const char* kind, const char* name, Json state, Json reason, Json version,
                          std::size_t models, std::int64_t physical, Json loaded,
                          const char* on_demand) {
    return JsonObject{{"kind", Json(kind)},
                      {"name", Json(name)},
                      {"state", std::move(state)},
                      {"reason", std::move(reason)},
                      {"version", std::move(version)},
                      {"models", Json(models)},
                      {"physical_bytes", Json(physical)},
                      {"loaded", std::move(loaded)},
                      {"on_demand", Json(on_demand)}};
  };
  // Only LM Studio gets a reason. ComfyUI falls back to the state in its inventory when the probe
  // failed, and its version and loaded count are fixed at null and 0. The physical bytes come from
  // each runtime's own map, not the merged one.
  JsonArray runtimes{
      runtime("lmstudio", "LM Studio", Json(lm_state), lm_reason, cli.at("version"),
              lm.records.size(), lm.allocations.total(),
              Json(int_value(lmstudio.at("totals").at("loaded_models"))),
              "managed-materialization"),
      runtime("ollama", "Ollama", Json(ollama_state), Json(), ollama.at("endpoint").at("version"),
              ol.records.size(), ol.allocations.total(),
              Json(int_value(ollama.at("totals").at("running"))),
              base::json_truthy(field(ollama.at("capabilities"), "gateway")) ? "gateway"
                                                                             : "unavailable"),
      runtime("comfyui", "ComfyUI / Flux",
              comfyui_connected ? Json("connected") : comfyui.at("runtime").at("state"), Json(),
              Json(), cu.records.size(), cu.allocations.total(), Json(0), "managed-projection")};

  JsonArray models;
  // Records are passed through `public_record` here; the internal ones, with the allocation ids
  // used above, are not put into the document directly.
  for (const Json& record : observed) models.push_back(public_record(record));

  JsonArray managed;
  for (const Json& family : protected_families) {
    const Json& savings = field(retirement_by_family, text_form(field(family, "name")));
    JsonArray labels;
    for (const Json& member : family.at("members").as_array()) {
      // Members without a text label are skipped, so `member_labels` can be shorter than
      // `members`: three members of which one has no label give a count of 3 and two labels.
      if (member.is_object() && field(member, "label").is_string())
        labels.push_back(member.at("label"));
    }
    // A family absent from the retirement accounting yields nulls, written below as 0 or an empty
    // list so that readers find the same types in each entry.
    const Json& released = field(savings, "physical_bytes_released");
    const Json& net = field(savings, "net_space_saved_bytes");
    const Json& retired = field(savings, "retired_labels");
    managed.push_back(
        JsonObject{{"name", family.at("name")},
                   {"format", family.at("format")},
                   {"members", Json(family.at("members").size())},
                   {"member_labels", Json(std::move(labels))},
                   {"original_bytes", family.at("raw_family_bytes")},
                   {"archive_bytes", family.at("archive_bytes")},
                   {"physical_bytes_released", released.is_null() ? Json(0) : released},
                   {"net_space_saved_bytes", net.is_null() ? Json(0) : net},
                   {"retired_member_labels", retired.is_null() ? Json::array() : retired},
                   {"residency", Json("device")}});
  }

  const Json& estimated_reclaimable = projection.at("estimated_reclaimable_bytes");
  const bool reclaim = int_value(estimated_reclaimable) > 0;
  // Adds the same three sources that `can_start` tests, so the count is above zero exactly when a
  // run can start. Two LM Studio plans, three Ollama families with the server stopped and one
  // checkpoint give 2 + 0 + 1 = 3.
  const std::int64_t automatic = static_cast<std::int64_t>(lmstudio_action_plan.size()) +
                                 runnable_ollama_families +
                                 static_cast<std::int64_t>(diffusion_estimate_plan.size());
  // Blockers and notices are moved in here, so both must be complete by now. A blocker taken from
  // a notice appears in both lists.
  JsonObject action{
      {"kind", Json(reclaim ? "reclaim" : "protect")},
      {"label", Json(reclaim ? "Get space back" : "Organize model library")},
      {"estimated_reclaimable_bytes", estimated_reclaimable},
      {"exact_remaining_reclaimable_bytes", Json(exact_remaining)},
      {"estimated_new_reclaimable_bytes", Json(estimated_new_reclaimable)},
      {"estimated_compaction_reclaimable_bytes",
       projection.at("estimated_compaction_reclaimable_bytes")},
      {"additional_protection_bytes", projection.at("additional_protection_bytes")},
      {"can_start", Json(can_start)},
      {"automatic_families", Json(automatic)},
      {"protect_families", Json(static_cast<std::int64_t>(lmstudio_missing_plan.size() +
                                                          diffusion_estimate_plan.size()))},
      {"compact_families", Json(automatic)},
      {"blockers", Json(std::move(blockers))},
      {"notices", Json(std::move(notices))}};

  // GGUF models the inventory could not offer (a missing shard, a file the reader refuses) come
  // first, with the inventory's reason; then what the family analyses turned away.
  JsonArray rejected_lmstudio;
  for (const Json& bundle : lmstudio.at("model_bundles").as_array()) {
    if (bundle.at("format") != Json("gguf") || bundle.at("complete") == Json(true)) continue;
    JsonArray paths;
    for (const Json& file : bundle.at("files").as_array()) paths.push_back(file.at("path"));
    rejected_lmstudio.push_back(
        JsonObject{{"label", Json(lmstudio::gguf_member_label(bundle.at("id").as_string()))},
                   {"paths", Json(std::move(paths))},
                   {"reason", bundle.at("exclusion_reason")}});
  }
  // Either analysis may have left no document; anything but an object is passed over.
  for (const char* key : {"family_candidates", "mlx_family_candidates"}) {
    const Json& document = field(lmstudio, key);
    if (!document.is_object()) continue;
    for (const Json& item : list_or_empty(field(document, "rejected")))
      rejected_lmstudio.push_back(item);
  }

  // Assembly comes last because it moves the larger lists out of their variables. Code that still
  // needs `totals`, `families`, `models` or `action` has to run before this point.
  JsonObject document;
  document.insert_or_assign("format", "vellox-local-model-discovery");
  document.insert_or_assign("version", 1);
  document.insert_or_assign("automatic", true);
  document.insert_or_assign("read_only", true);
  document.insert_or_assign("automation",
                            JsonObject{{"enabled", automatic_policy.at("automatic_protection")},
                                       {"enabled_at", automatic_policy.at("enabled_at")},
                                       {"updated_at", automatic_policy.at("updated_at")}});
  document.insert_or_assign("disk", JsonObject{{"total_bytes", Json(disk.total)},
                                               {"free_bytes", Json(disk.free)},
                                               {"used_bytes", Json(disk.used)}});
  document.insert_or_assign("totals", std::move(totals));
  document.insert_or_assign("runtimes", std::move(runtimes));
  document.insert_or_assign("models", std::move(models));
  document.insert_or_assign("full_scan", full_scan);
  document.insert_or_assign("families", std::move(families));
  document.insert_or_assign("protected_families", std::move(managed));
  document.insert_or_assign("action", std::move(action));
  document.insert_or_assign(
      "residency",
      JsonObject{{"available", JsonArray{Json("device"), Json("k2k")}},
                 {"planned", Json::array()},
                 {"k2k_release_requires",
                  Json("verified complete-closure availability receipt before local eviction")}});
  // Gathers what each source turned away under its own key; a source that gives no list appears as
  // an empty array, not as null.
  document.insert_or_assign(
      "rejected",
      JsonObject{{"lmstudio", Json(std::move(rejected_lmstudio))},
                 {"ollama", Json(list_or_empty(field(ollama, "errors")))},
                 {"comfyui", Json(list_or_empty(field(comfyui, "rejected")))},
                 {"protected", Json(list_or_empty(field(protected_inventory, "rejected")))}});
  return document;
}

}  // namespace detail

// Resolves the catalog once, so the sources and `discover` are given the same path. Exceptions
// from the pass reach the caller.
base::Json discover_local_models(const std::filesystem::path& state_root,
                                 DiscoveryOptions options) {
  const std::filesystem::path catalog = detail::library_catalog(state_root, options.catalog_path);
  return detail::discover(state_root, catalog, detail::default_sources(state_root, catalog));
}

}  // namespace vellox::console::local_models
