// The Ollama jobs that read the local installation and write managed storage: the family analysis
// of chosen models, their protection as one family archive, and the registration of an archived
// member as a virtual model. None of them changes what Ollama holds.
#include <algorithm>
#include <set>
#include <stdexcept>

#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/console/worker/internal.hpp"
#include "vellox/console/worker/worker.hpp"
#include "vellox/creation/gguf_family/gguf_family.hpp"
#include "vellox/creation/local_executor/local_executor.hpp"
#include "vellox/creation/model_family.hpp"
#include "vellox/intramodel/zediduradi_bundle/zediduradi_bundle.hpp"
#include "vellox/library/model_family_service.hpp"
#include "vellox/tools/ollama_client.hpp"
#include "vellox/tools/ollama_inventory.hpp"
#include "vellox/tools/ollama_repository.hpp"
#include "vellox/tools/ollama_runtime_database.hpp"

namespace vellox::console::worker {

namespace fs = std::filesystem;
using base::Json;
using base::JsonArray;
using base::JsonObject;
using errors::VelloxError;

namespace {

const Json* member(const Json& object, std::string_view key) { return object.find(key); }

// A missing key arrives here as a null pointer, so absence, a wrong type and an empty string all
// fail through this one test.
bool is_nonempty_text(const Json* value) {
  return value != nullptr && value->is_string() && !value->as_string_view().empty();
}

// label -> (size, sha256) over an inspection's members; nothing when a label repeats.
std::optional<std::map<std::string, std::pair<Json, Json>>> member_map(const Json& inspection) {
  std::map<std::string, std::pair<Json, Json>> map;
  const Json* members = inspection.find("members");
  // A missing or non-array list gives an empty map rather than nothing, so it fails the later
  // comparison as soon as one model is expected.
  if (members == nullptr || !members->is_array()) return map;
  for (const Json& entry : members->as_array()) {
    const Json* label = entry.find("label");
    if (label == nullptr || !label->is_string()) return std::nullopt;
    const Json* size = entry.find("size");
    const Json* sha256 = entry.find("sha256");
    // emplace refuses a second entry under the same label and reports false, which is how a repeat
    // is noticed. An absent size or digest is stored as a null value, so the member still takes
    // part in the comparison and differs from any real value.
    if (!map.emplace(label->as_string(),
                     std::pair(size ? *size : Json(), sha256 ? *sha256 : Json()))
             .second) {
      return std::nullopt;
    }
  }
  return map;
}

// Only a boolean true counts as verified: a report without the field, or with another type in it,
// reads as not valid.
bool verified_valid(const Json& verification) {
  const Json* valid = verification.find("valid");
  return valid != nullptr && valid->is_bool() && valid->as_bool();
}

// A sibling name no archive lookup takes for the family's archive.
void move_aside(const fs::path& archive) {
  // Staying in the same folder keeps this a plain rename, and the random tail keeps archives set
  // aside at different times apart. An archive called a.b becomes .a.b.unverified- followed by
  // random hex.
  const fs::path aside = archive.parent_path() /
                         ("." + archive.filename().string() + ".unverified-" + base::random_hex(8));
  base::rename_no_replace(archive, aside);
  // The rename lives in the folder's entry, so the folder itself is synced before a new archive is
  // packed at the freed path.
  base::sync_directory(archive.parent_path());
}

}  // namespace

// Shared check for the Ollama jobs, returning the server URL and the model names in request order.
// The list may be absent when names are not required, but a list that is present is still checked
// entry by entry. Everything malformed throws before the server is contacted.
std::pair<std::string, std::vector<std::string>> JobWorker::ollama_parameters(
    const Json& parameters, bool require_names) {
  const auto malformed = [] {
    return std::invalid_argument("Ollama job parameters are malformed");
  };
  const Json* base_url = parameters.find("base_url");
  const Json* models = parameters.find("models");
  if (base_url == nullptr || !base_url->is_string()) throw malformed();
  std::vector<std::string> names;
  if (models != nullptr) {
    if (!models->is_array()) throw malformed();
    for (const Json& name : models->as_array()) {
      if (!name.is_string() || name.as_string_view().empty()) throw malformed();
      names.push_back(name.as_string());
    }
  }
  if (require_names) {
    // The set drops repeats, so a difference in size reveals them: a, b, a gives 2 distinct names
    // against 3 requested and is refused. Refusing an empty list matters too, because protection
    // later takes the first member without asking whether there is one.
    const std::set<std::string> distinct(names.begin(), names.end());
    if (names.empty() || distinct.size() != names.size()) throw malformed();
  }
  return {base_url->as_string(), std::move(names)};
}

// Each codec maps a family name to its own path, so this tries the path of each candidate codec
// and returns the one archive found together with the codec that led to it. It returns nothing
// when no path exists and throws when more than one does, so the order of the candidates never
// decides which archive wins.
std::optional<std::pair<fs::path, std::string>> JobWorker::existing_ollama_archive(
    const std::string& name, const fs::path& family_root, const std::vector<std::string>& codecs) {
  std::vector<std::string> ordered;
  for (const std::string& codec : codecs) {
    // Repeated codecs must go first: the same path looked up twice would count as two archives and
    // raise the error about multiple archives below.
    if (std::find(ordered.begin(), ordered.end(), codec) == ordered.end()) ordered.push_back(codec);
  }
  std::vector<std::pair<fs::path, std::string>> found;
  for (const std::string& codec : ordered) {
    const fs::path path =
        model_family_service::managed_model_family_path(name, family_root, "gguf", codec);
    // lstat reports on the entry itself, so a symbolic link is seen as a link and refused, even
    // when its target is missing.
    const std::optional<base::FileStatus> status = base::lstat_path(path);
    if (!status) continue;
    if (status->is_symlink()) throw VelloxError("protected Ollama family is a symbolic link");
    if (!status->is_regular()) throw VelloxError("protected Ollama family is not a regular file");
    found.emplace_back(path, codec);
  }
  if (found.size() > 1) throw VelloxError("multiple protected Ollama family archives exist");
  if (found.empty()) return std::nullopt;
  return found.front();
}

// Hashes the whole file in blocks of 1 MiB, so memory use does not grow with the size of the
// archive.
std::string JobWorker::ollama_archive_sha256(const fs::path& path) {
  base::ReadableFile file = base::open_read_only(path, base::Links::Follow);
  base::Sha256 digest;
  std::vector<std::uint8_t> block(1048576);
  for (;;) {
    const std::size_t got = base::read_some(file.fd.get(), block);
    if (got == 0) break;
    // A read may fill only part of the block, so just the bytes received are hashed; the rest
    // still holds data from an earlier read.
    digest.update(base::ByteView(block.data(), got));
  }
  return digest.finish_hex();
}

// Resolves the requested names to labels and local files through the inventory, then hands them to
// the family analysis, whose document becomes the job's result unchanged.
JobOutcome JobWorker::ollama_analyze(const Json& job) {
  const auto [base_url, names] = ollama_parameters(job.at("parameters"), true);
  jobs_.advance(job.at("id").as_string(), "analyzing");
  const ollama_client::OllamaClient client(base_url);
  std::vector<model_family::FamilyMember> members;
  for (const JsonObject& model : ollama_inventory::selected_ollama_models(client, names)) {
    members.push_back(
        {model.find("label")->as_string(), {fs::path(model.find("path")->as_string())}});
  }
  Json document = model_family::analyze_gguf_families(members, {.hash_tensors = true});
  // The total has to be read here, because the return statement moves the document into the result
  // before it fills in the progress.
  const std::int64_t raw = detail::integer_of(document.at("totals").at("raw_bytes"));
  return {.result = std::move(document), .progress_bytes = raw, .private_result_path = {}};
}

// Validates the request, resolves the models, then settles on a codec and output path, preferring
// an archive that already exists. That archive is either proven and reused or moved aside and
// packed again; a refused zediduradi-v1 pack can end in generic-v1. The closing steps stamp the
// same description on the result whichever way it was reached.
JobOutcome JobWorker::ollama_protect(const Json& job) {
  const Json& parameters = job.at("parameters");
  const auto [base_url, names] = ollama_parameters(parameters, true);
  // The preference is worked out from one entry of 1 per model, so three names give 1, 1, 1. It
  // only fills in what the request leaves out: the codec, the fallback permission, or both.
  const auto [preferred, preferred_fallback] = model_family_service::preferred_model_family_codec(
      "gguf", std::vector<std::size_t>(names.size(), 1));
  const Json* name_value = parameters.find("name");
  const Json* parent_value = parameters.find("parent_model");
  const Json* codec_value = parameters.find("codec");
  const Json* fallback_value = parameters.find("allow_codec_fallback");
  const auto malformed = [] {
    return std::invalid_argument("Ollama protection parameters are malformed");
  };
  if (name_value == nullptr || !name_value->is_string()) throw malformed();
  if (parent_value == nullptr || !parent_value->is_string()) throw malformed();
  // The parent must be one of the chosen models; otherwise no model would match in the loop below
  // and the parent label would stay empty.
  if (std::find(names.begin(), names.end(), parent_value->as_string()) == names.end()) {
    throw malformed();
  }
  // An absent codec takes the preferred one, while a codec that is not a string becomes an empty
  // string so that the next check rejects it.
  const std::string requested =
      codec_value == nullptr
          ? preferred
          : (codec_value->is_string() ? codec_value->as_string() : std::string());
  if (requested != "generic-v1" && requested != "zediduradi-v1") throw malformed();
  if (fallback_value != nullptr && !fallback_value->is_bool()) throw malformed();
  const bool allow_fallback =
      fallback_value == nullptr ? preferred_fallback : fallback_value->as_bool();
  // This holds for a preferred codec as well as a requested one. The zediduradi-v1 branch packs
  // only the first member, so a second model would be left out of the archive.
  if (requested == "zediduradi-v1" && names.size() != 1) throw malformed();
  const std::string name = name_value->as_string();
  const std::string id = job.at("id").as_string();

  const ollama_client::OllamaClient client(base_url);
  const std::vector<JsonObject> selected = ollama_inventory::selected_ollama_models(client, names);
  std::string parent_label;
  std::map<std::string, std::pair<Json, Json>> expected;
  for (const JsonObject& model : selected) {
    if (model.find("name")->as_string() == parent_value->as_string()) {
      parent_label = model.find("label")->as_string();
    }
    // Size and digest are stored in the same order as in member_map, so that the two maps can be
    // compared directly in reuse.
    expected[model.find("label")->as_string()] = {*model.find("bytes"), *model.find("sha256")};
  }
  // The storage roots follow from the folder that holds the database. Registration derives them
  // the same way, which is how it finds the archives written here.
  const model_family_service::ModelFamilyRoots roots =
      model_family_service::model_family_roots(database_.path().parent_path());
  // With fallback allowed, an earlier run may have ended on either codec, so both paths are
  // searched. Without it, a generic-v1 archive is not considered for a zediduradi-v1 request.
  std::vector<std::string> candidates{requested};
  if (requested == "zediduradi-v1" && allow_fallback) candidates.push_back("generic-v1");
  const auto existing = existing_ollama_archive(name, roots.families, candidates);
  std::string codec = requested;
  std::optional<std::string> reason;
  fs::path output;
  if (!existing) {
    // This must be settled before the path is built, since the path depends on the codec. Without
    // permission to fall back, a missing planner fails the job here, before the packing stage
    // starts.
    if (requested == "zediduradi-v1" && planner_ == nullptr) {
      if (!allow_fallback) throw VelloxError("zediduradi-v1 requires protected planning");
      codec = "generic-v1";
      reason = "protected_planner_unavailable";
    }
    output = model_family_service::managed_model_family_path(name, roots.families, "gguf", codec);
  } else {
    output = existing->first;
    codec = existing->second;
    // The codecs can differ only when zediduradi-v1 was requested with fallback and the archive
    // found is generic-v1.
    if (codec != requested) reason = "recovered_generic_fallback";
  }
  jobs_.advance(id, "packing");

  // An archive an earlier run left must be exactly this request's family and verify in full.
  const auto reuse = [&](const fs::path& archive, const std::string& archive_codec,
                         bool verified) -> Json {
    const auto [inspected_codec, inspection] =
        model_family_service::inspect_gguf_model_family(archive);
    const Json* parent = inspection.find("parent");
    const auto members = member_map(inspection);
    // The tests run from cheap to costly: codec, parent and the member map come first, and the
    // full verification runs only when they all match and the caller has not already done it. A
    // repeated label in the archive gives no map and is refused as well.
    if (inspected_codec != archive_codec || parent == nullptr || !(*parent == Json(parent_label)) ||
        !members || *members != expected ||
        (!verified && !verified_valid(model_family_service::verify_gguf_model_family(archive)))) {
      throw VelloxError("existing Ollama family does not match the interrupted job");
    }
    const std::int64_t raw = detail::integer_of(inspection.at("raw_family_bytes"));
    const std::int64_t bytes = detail::integer_of(inspection.at("archive_bytes"));
    // A raw size of 1000 and an archive of 400 give 0.6; an archive of 1200 gives -0.2, so a
    // negative value means it grew. The lower bound of 1 avoids dividing by zero when the raw size
    // is 0.
    return JsonObject{
        {"archive", archive.string()},
        {"raw_family_bytes", raw},
        {"archive_bytes", bytes},
        {"saving_vs_raw_fraction",
         1.0 - static_cast<double>(bytes) / static_cast<double>(std::max<std::int64_t>(raw, 1))},
        {"verified", true},
        {"recovered", true}};
  };

  Json result;
  bool created = false;
  const std::optional<base::FileStatus> output_status = base::lstat_path(output);
  if (output_status && output_status->is_regular() && !output_status->is_symlink()) {
    // A final archive that no longer reads or verifies (a power cut before its data reached the
    // disk, say) is moved aside and packed again; one that verifies for another family stays.
    bool damaged = false;
    try {
      // Inspection is run here only to learn whether the archive can be read; its values are
      // compared later, in reuse.
      const auto [inspected_codec, inspection] =
          model_family_service::inspect_gguf_model_family(output);
      damaged = !verified_valid(model_family_service::verify_gguf_model_family(output));
    } catch (const VelloxError&) {
      damaged = true;
    }
    if (damaged) {
      move_aside(output);
    } else {
      // This call stands outside the try block on purpose of order: a sound archive that belongs
      // to another family must fail the job, not be taken for damage and moved aside. The flag is
      // true because verification has just succeeded.
      result = reuse(output, codec, true);
    }
  }
  // A null result means nothing was reused, either because no archive stood at the path or because
  // a damaged one was moved aside.
  if (result.is_null()) {
    std::vector<std::pair<std::string, fs::path>> members;
    for (const JsonObject& model : selected) {
      members.emplace_back(model.find("label")->as_string(), model.find("path")->as_string());
    }
    if (codec == "generic-v1") {
      result = gguf_family::pack_gguf_family(members, output, parent_label);
      created = true;
    } else {
      if (planner_ == nullptr) throw std::logic_error("intramodel packing without a planner");
      // The job passed in is a snapshot, so the stored progress is read from the current record
      // where there is one. It becomes the offset that keeps a repeated run from reporting less
      // than was already counted.
      const std::optional<Json> current = jobs_.get(id);
      const Json& record = current ? *current : job;
      const Json* stored = record.find("progress_bytes");
      const std::int64_t offset =
          stored != nullptr && !stored->is_null() ? detail::integer_of(*stored) : 0;
      const Json* total_value = job.find("total_bytes");
      const std::int64_t job_total =
          total_value != nullptr && !total_value->is_null() ? detail::integer_of(*total_value) : 0;
      const local_executor::PlannerClientPlanner planner(*planner_);
      std::exception_ptr refusal;
      bool not_beneficial = false;
      try {
        result = zediduradi_bundle::pack_zediduradi_bundle(
            members.front().second, output, parent_label, planner,
            {.progress =
                 [this, id, offset, job_total](std::uint64_t done, std::uint64_t total) {
                   // The job's own total caps the progress, and the packer's total stands in when
                   // the job has none. With an offset of 300, 900 bytes done and a total of 1000,
                   // the sum of 1200 is reported as 1000.
                   const std::int64_t limit =
                       job_total != 0 ? job_total : static_cast<std::int64_t>(total);
                   jobs_.advance(id, "packing",
                                 std::min(offset + static_cast<std::int64_t>(done), limit));
                 },
             .cancel = [this, id] { check_cancelled(id); }});
        created = true;
      } catch (const zediduradi_bundle::ZediduradiNotBeneficial&) {
        if (!allow_fallback) throw;
        // Keeping the exception lets the fallback run after the handler has ended, with the
        // refusal still at hand as the cause of a later error. Only the two kinds caught here lead
        // to the fallback; other exceptions leave the job.
        refusal = std::current_exception();
        not_beneficial = true;
      } catch (const errors::FormatError&) {
        if (!allow_fallback) throw;
        refusal = std::current_exception();
      }
      if (refusal) {
        codec = "generic-v1";
        reason = not_beneficial ? "zediduradi_not_beneficial" : "zediduradi_format_unsupported";
        // The path must be built again after the codec changes, or the generic archive would be
        // written under the zediduradi-v1 path.
        output =
            model_family_service::managed_model_family_path(name, roots.families, "gguf", codec);
        const std::optional<base::FileStatus> fallback_status = base::lstat_path(output);
        if (fallback_status) {
          // A fallback archive an interrupted run finished is proven and reported, not packed
          // again; anything else standing there is refused.
          bool reused = false;
          if (fallback_status->is_regular() && !fallback_status->is_symlink()) {
            try {
              // The flag is false because nothing has verified this archive yet, so reuse runs the
              // full verification itself.
              result = reuse(output, codec, false);
              reused = true;
            } catch (const VelloxError&) {
            }
          }
          if (!reused) {
            try {
              // Throwing the refusal again makes it the current exception, which throw_with_nested
              // needs in order to attach it. The resulting error then carries both the occupied
              // path and the reason the first codec was refused.
              std::rethrow_exception(refusal);
            } catch (...) {
              std::throw_with_nested(
                  VelloxError("automatic Ollama intramodel fallback archive already exists"));
            }
          }
          created = false;
        } else {
          // Using the parent label for the member is correct because this branch has exactly one
          // model and the parent must be among the chosen ones, so the two labels are the same.
          result = gguf_family::pack_gguf_family({{parent_label, members.front().second}}, output,
                                                 parent_label);
          created = true;
        }
      }
    }
  }
  // This reference points into the result, so the result may be moved only after the last use of
  // the reference.
  JsonObject& document = result.as_object();
  document.insert_or_assign("archive_created", created);
  document.insert_or_assign("reused", !created);
  // Ownership is recorded only for an archive this run packed; a reused one is reported without
  // it.
  if (created) document.insert_or_assign("archive_ownership", detail::archive_ownership(output));
  document.insert_or_assign("codec", codec);
  if (codec != requested) {
    document.insert_or_assign("fallback_from", requested);
    document.insert_or_assign("fallback_reason", reason ? Json(*reason) : Json());
  }
  document.insert_or_assign("model_format", "gguf");
  document.insert_or_assign("source_runtime", "ollama");
  JsonArray listed;
  for (const JsonObject& model : selected) {
    listed.push_back(Json(JsonObject{{"source_name", *model.find("name")},
                                     {"label", *model.find("label")},
                                     {"sha256", *model.find("sha256")},
                                     {"bytes", *model.find("bytes")}}));
  }
  // The list is built from the selection and replaces whatever the packer put under this key, so
  // packed and reused archives describe their members alike.
  document.insert_or_assign("members", Json(std::move(listed)));
  const std::int64_t raw = detail::integer_of(
      document.find("raw_family_bytes") != nullptr ? *document.find("raw_family_bytes") : Json(0));
  return {.result = std::move(result), .progress_bytes = raw, .private_result_path = {}};
}

// Ties one archived member to a model that Ollama still lists, taking the recipe from that model.
// The digests on both sides must agree and the archive must verify before the endpoint is
// recorded, so a mismatch leaves neither an endpoint nor a registration behind.
JobOutcome JobWorker::ollama_register(const Json& job) {
  const Json& parameters = job.at("parameters");
  const std::string base_url = ollama_parameters(parameters, false).first;
  const Json* family = member(parameters, "family");
  const Json* label = member(parameters, "member");
  const Json* source_model = member(parameters, "source_model");
  const Json* public_name = member(parameters, "public_name");
  const Json* codec = member(parameters, "codec");
  if (!is_nonempty_text(family) || !is_nonempty_text(label) || !is_nonempty_text(source_model) ||
      !is_nonempty_text(public_name) ||
      !(codec == nullptr || codec->is_null() ||
        (codec->is_string() &&
         (codec->as_string() == "generic-v1" || codec->as_string() == "zediduradi-v1")))) {
    throw std::invalid_argument("Ollama registration parameters are malformed");
  }
  const model_family_service::ModelFamilyRoots roots =
      model_family_service::model_family_roots(database_.path().parent_path());
  // Without a codec both paths are searched, and finding an archive at each of them is an error
  // rather than a choice.
  const std::vector<std::string> codecs =
      codec != nullptr && codec->is_string()
          ? std::vector<std::string>{codec->as_string()}
          : std::vector<std::string>{"zediduradi-v1", "generic-v1"};
  const auto archive = existing_ollama_archive(family->as_string(), roots.families, codecs);
  if (!archive) throw VelloxError("protected Ollama family is unavailable");
  jobs_.advance(job.at("id").as_string(), "registering");
  const ollama_client::OllamaClient client(base_url);
  const JsonObject selected =
      ollama_inventory::selected_ollama_models(client, {source_model->as_string()}).front();
  const auto [inspected_codec, inspection] =
      model_family_service::inspect_gguf_model_family(archive->first);
  // The pointers refer to entries inside the inspection, which therefore has to outlive them.
  std::vector<const Json*> matches;
  if (const Json* members = inspection.find("members"); members != nullptr && members->is_array()) {
    for (const Json& entry : members->as_array()) {
      const Json* entry_label = entry.find("label");
      if (entry_label != nullptr && *entry_label == *label) matches.push_back(&entry);
    }
  }
  const auto mismatch = [] {
    return VelloxError("Ollama recipe source does not match the protected member");
  };
  // Exactly one entry may carry the label: none and a duplicate are both refused. The codec read
  // from the archive must also agree with the one its path stands for.
  if (inspected_codec != archive->second || matches.size() != 1) throw mismatch();
  const Json* member_sha256 = matches.front()->find("sha256");
  if (member_sha256 == nullptr || !member_sha256->is_string() ||
      !(*member_sha256 == *selected.find("sha256"))) {
    throw mismatch();
  }
  // The full verification comes last, after the cheap comparisons have had their chance to refuse.
  if (!verified_valid(model_family_service::verify_gguf_model_family(archive->first))) {
    throw mismatch();
  }
  const ollama_repository::OllamaRepository repository(*ollama_database_);
  const JsonObject endpoint =
      repository.observe_endpoint(client.base_url(), client.version(),
                                  JsonObject{{"inventory", true},
                                             {"blob_upload", true},
                                             {"create", true},
                                             {"gateway", true},
                                             {"native_remote_tags", false}});
  const Json* digest = selected.find("digest");
  // Two digests are stored: one over the whole archive file, the other over the member's content.
  // The path is resolved first, so the record does not depend on links or relative parts in it.
  JsonObject registration =
      repository.register_member({.endpoint_id = endpoint.find("id")->as_string(),
                                  .archive_path = base::real_path_strict(archive->first).string(),
                                  .archive_sha256 = ollama_archive_sha256(archive->first),
                                  .family_name = family->as_string(),
                                  .member_label = label->as_string(),
                                  .member_sha256 = member_sha256->as_string(),
                                  .recipe = selected.find("recipe")->as_object(),
                                  .public_name = public_name->as_string(),
                                  .registration_mode = "gateway-virtual",
                                  .managed = true,
                                  .original_tag_digest = digest != nullptr && digest->is_string()
                                                             ? std::optional(digest->as_string())
                                                             : std::nullopt});
  // The local path is dropped only from the copy returned as the job's result, after the
  // repository has been given it.
  registration.erase("archive_path");
  return {.result = JsonObject{{"registration", std::move(registration)}, {"verified", true}},
          .progress_bytes = 0,
          .private_result_path = {}};
}

}  // namespace vellox::console::worker
