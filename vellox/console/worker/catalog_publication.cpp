// Crash-safe publication of staged imports into the catalog. The staging catalog is witnessed and
// flushed, a document describing the planned result is admitted into the job's checkpoint in one
// transaction, and every later step (receive, references, index, result, clean-up) is repeatable,
// so that a resumed job with the same document ends with the same result and publishes nothing
// twice. The family result builders of the sample and the public demo live here too.
#include <algorithm>
#include <set>
#include <stdexcept>
#include <system_error>

#include "base/fs.hpp"
#include "base/json_file.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/catalog/catalog/catalog.hpp"
#include "vellox/catalog/catalog/internal.hpp"
#include "vellox/catalog/lifecycle/ops.hpp"
#include "vellox/console/indexer.hpp"
#include "vellox/console/public_demo.hpp"
#include "vellox/console/repository.hpp"
#include "vellox/console/sample.hpp"
#include "vellox/console/worker/worker.hpp"

namespace vellox::console::worker {
namespace {

namespace fs = std::filesystem;
using base::integer_member;
using base::Json;
using base::JsonArray;
using base::JsonObject;
using base::member_or_null;
using errors::IntegrityError;
using errors::VelloxError;

// Also refuses null, which is what member_or_null yields for a missing counter, and integers that
// do not fit 64 signed bits.
bool is_non_negative_integer(const Json& value) {
  const std::optional<std::int64_t> number = value.to_int64();
  return value.is_integer() && number && *number >= 0;
}

bool contains(const JsonArray& values, const Json& value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

// These two carry a single result and one reference. The other operations take the family branches
// below, where the result is built from the index.
bool is_single_import(std::string_view operation) {
  return operation == "import_local" || operation == "import_huggingface";
}

// Ties the summary to the admitted artifact ids before anything is published. A single import must
// be marked verified, and its only reference must point at the artifact the result names; a family
// has just its own artifact id checked.
void check_result_identity(std::string_view operation, const Json& p) {
  const Json& summary = p.at("summary");
  const JsonArray& ids = p.at("artifact_ids").as_array();
  if (is_single_import(operation)) {
    const Json& result = member_or_null(summary, "result");
    const JsonObject& references = p.at("references").as_object();
    // The order of the conditions counts: the number of references is tested before begin() is
    // read, as an empty set has no first element.
    const bool same = member_or_null(summary, "type") == Json("single") && result.is_object() &&
                      member_or_null(result, "verified") == Json(true) &&
                      contains(ids, member_or_null(result, "artifact_id")) &&
                      references.size() == 1 &&
                      references.begin()->value == member_or_null(result, "artifact_id");
    if (!same) throw IntegrityError("catalog publication result identity changed");
  } else if (!contains(ids, member_or_null(summary, "artifact_id"))) {
    throw IntegrityError("catalog family result identity changed");
  }
}

// Digest of each "*.json" of a staging catalog's manifests, keyed by artifact id, in path order.
JsonObject staged_manifest_digests(const fs::path& incoming) {
  const fs::path folder = incoming / "manifests";
  std::vector<std::string> names = base::list_directory(folder);
  std::sort(names.begin(), names.end());
  JsonObject digests;
  for (const std::string& name : names) {
    // Five is the length of ".json", so a bare ".json" has no id and is skipped like other dot
    // files. "abc.json" is entered under "abc".
    if (name.size() <= 5 || name.front() == '.' || !name.ends_with(".json")) continue;
    digests.insert_or_assign(name.substr(0, name.size() - 5), base::sha256_file_hex(folder / name));
  }
  return digests;
}

// A folder that cannot be removed must not turn a finished publication into a failed one, so
// errors end here.
void remove_quietly(const fs::path& path) noexcept {
  try {
    base::remove_tree(path);
  } catch (...) {
    // Left for the next clean-up: a stale work folder is harmless.
  }
}

// An artifact's id is its content's: content the catalog already holds under another name has the
// same id and another record, which the catalog cannot hold twice. Refused before admission, so
// that the caller's clean-up takes both staging folders; the same content under the same name
// publishes nothing new and passes.
void refuse_catalogued_elsewhere(const fs::path& catalog, const fs::path& incoming,
                                 const std::vector<std::string>& artifact_ids) {
  for (const std::string& artifact : artifact_ids) {
    const fs::path published = catalog::detail::record_path(catalog, artifact);
    if (!base::lstat_path(published)) continue;
    const Json existing = catalog::detail::read_record(published);
    if (existing ==
        catalog::detail::read_record(catalog::detail::record_path(incoming, artifact))) {
      continue;
    }
    throw VelloxError("this model is already in the catalog as artifact " + artifact + " named " +
                      base::quoted(base::text_member_or(existing, "name", "")));
  }
}

double float_of(const Json& document, std::string_view key) {
  return document.at(key).number_as_double();
}

}  // namespace

// The checkpoint is read afresh, because the job record passed in may be older than an admission.
// A missing or null publication means nothing was admitted and both folders may go; after
// admission the staging folder is what a resumed job receives from.
void JobWorker::cleanup_unadmitted_import(const Json& job, const fs::path& job_work,
                                          const fs::path& incoming) {
  const Json checkpoint = jobs_.checkpoint(job.at("id").as_string());
  const Json* publication = checkpoint.find("catalog_publication");
  if (publication != nullptr && !publication->is_null()) return;  // the publication owns both
  remove_quietly(job_work);
  remove_quietly(incoming);
}

// Everything the document states is taken from staging before admission. From then on the document
// alone decides what is published, so work that can still be refused or cancelled belongs above
// the admission.
JobOutcome JobWorker::publish_import(const Json& job, const fs::path& incoming,
                                     const std::vector<std::string>& artifact_ids,
                                     const JsonObject& references, const Json& summary,
                                     std::int64_t progress_bytes) {
  const std::string& id = job.at("id").as_string();
  refuse_catalogued_elsewhere(catalog_, incoming, artifact_ids);
  // Durability is paid here, once: every staged file and folder reaches the disk before the
  // document that names their witness is admitted.
  const std::string witness = output_witness(
      incoming, [this, &id] { check_cancelled(id); }, /*flush=*/true);
  // committed() later compares the published manifests with these digests, which is how a resumed
  // job tells what has already arrived.
  const JsonObject manifests = staged_manifest_digests(incoming);
  // Kept for a recovery that finds the publication complete but has no counters: this number is
  // then reported as reused.
  const std::size_t objects = catalog::detail::all_object_ids(incoming).size();
  JsonArray ids;
  for (const std::string& artifact : artifact_ids) ids.push_back(Json(artifact));
  const Json publication(JsonObject{
      {"version", 1},
      {"operation", member_or_null(job, "operation")},
      {"job_artifact_id", member_or_null(job, "artifact_id")},
      {"incoming_witness", witness},
      {"artifact_ids", std::move(ids)},
      {"manifests", manifests},
      {"objects", static_cast<unsigned long long>(objects)},
      {"references", references},
      {"summary", summary},
      {"progress_bytes", progress_bytes},
  });
  // Refused while a cancel or a pause is requested: the check then throws or waits.
  // The database steps are named places of the fault table too, so that crash tests stop there.
  base::fs_point("catalog publication admission");
  while (!jobs_.admit_catalog_publication(id, publication)) check_cancelled(id);
  base::fs_point("catalog publication admitted");
  // The first attempt runs the same steps as a resumed one, so there is no second path to keep in
  // line with it.
  return resume_catalog_publication(job, publication);
}

// May begin at any point after admission, so no step can assume that it runs for the first time.
// committed() settles whether the receive is still needed; references, index and result are then
// done again from the document.
JobOutcome JobWorker::resume_catalog_publication(const Json& job, const Json& publication) {
  const Json& p = publication;
  // Checked against this job's operation and artifact before use, since the code below reads the
  // members without testing for their presence or type.
  if (!jobs::catalog_publication_valid(p, member_or_null(job, "operation"),
                                       member_or_null(job, "artifact_id"))) {
    throw IntegrityError("catalog publication checkpoint is malformed");
  }
  const std::string& id = job.at("id").as_string();
  const std::string& operation = job.at("operation").as_string();
  check_result_identity(operation, p);
  const fs::path staging = catalog_ / ".incoming" / id;
  // The path must resolve to itself, so a symlink on the way is refused before the folder is read
  // or removed. This needs `catalog_` to be a resolved path too.
  if (base::real_path(staging) != staging) {
    throw IntegrityError("catalog publication staging identity changed");
  }
  std::vector<std::string> artifact_ids;
  for (const Json& artifact : p.at("artifact_ids").as_array()) {
    artifact_ids.push_back(artifact.as_string());
  }
  // Has three outcomes: false when a manifest is missing, an exception when one is present but
  // differs from its admitted digest, and true when all match and every artifact verifies.
  const auto committed = [&] {
    bool complete = true;
    for (const auto& [artifact, digest] : p.at("manifests").as_object()) {
      const fs::path manifest = catalog_ / "manifests" / (std::string(artifact) + ".json");
      const std::optional<base::FileStatus> status = base::lstat_path(manifest);
      if (!status) {
        // The loop goes on after a gap, so a changed manifest further along is still reported.
        // With one of four missing, the other three are checked before false is returned.
        complete = false;
        continue;
      }
      // A symlink is refused even if its target has the right bytes, because those bytes lie
      // outside the manifest's own place and could change there.
      if (status->is_symlink() || base::sha256_file_hex(manifest) != digest.as_string_view()) {
        throw IntegrityError("published catalog manifest identity changed");
      }
    }
    if (!complete) return false;
    // Verified only once every manifest is in place, because an incomplete publication is a normal
    // state after a crash and not an error.
    for (const std::string& artifact : artifact_ids) catalog::catalog_verify(catalog_, artifact);
    return true;
  };

  const std::string& admitted_witness = p.at("incoming_witness").as_string();
  // Counters recorded by an earlier attempt are kept if the publication is already complete; a
  // receive that has to run replaces them.
  std::optional<Json> counters;
  if (const Json* received = p.find("received")) counters = *received;
  if (!committed()) {
    // Staging must still be what was admitted, or other content would be published under the job's
    // document. No cancel check is passed, as an admitted publication is carried through, and no
    // flush, as that was done before admission.
    if (output_witness(staging, nullptr, false) != admitted_witness) {
      throw IntegrityError("catalog import staging changed; retaining its contents");
    }
    counters = lifecycle::catalog_receive(catalog_, staging, artifact_ids);
    base::fs_point("catalog publication received");
    // Asked again because the receive must have produced exactly the admitted manifests; only then
    // may references point at them.
    if (!committed()) {
      throw IntegrityError("catalog publication did not preserve the admitted manifests");
    }
  } else if (!counters) {
    // Complete already, but the counters of the receive that made it so were never recorded.
    counters = Json(JsonObject{{"published_objects", 0},
                               {"reused_objects", p.at("objects")},
                               {"publication_counters_scope", "recovery_attempt"}});
  }
  // The counters may come from the receive or from the stored checkpoint, so both sources are
  // checked here before the numbers go into a result.
  if (!counters->is_object() ||
      !is_non_negative_integer(member_or_null(*counters, "published_objects")) ||
      !is_non_negative_integer(member_or_null(*counters, "reused_objects"))) {
    throw IntegrityError("catalog publication counters are malformed");
  }
  // Recorded before the remaining steps, so a crash in one of them keeps the true numbers. A crash
  // between the receive and this line leaves the case with the substitute counters above.
  jobs_.record_catalog_publication_progress(id, {.received = *counters, .staging_retained = {}});
  base::fs_point("catalog publication counters recorded");

  // References are set after the manifests are in place, so a name does not point at an artifact
  // the catalog lacks.
  JsonObject reference_documents;
  for (const auto& [name, artifact] : p.at("references").as_object()) {
    reference_documents.insert_or_assign(
        name, catalog::catalog_ref_set(catalog_, name, artifact.as_string_view()));
  }
  const std::int64_t published_objects = integer_member(*counters, "published_objects");
  const std::int64_t reused_objects = integer_member(*counters, "reused_objects");

  const Json& summary = p.at("summary");
  Json result;
  if (is_single_import(operation)) {
    result = summary.at("result");
    // The index must be brought up to date first: the family id and incremental size below come
    // from the row it writes for this artifact.
    indexer::sync_catalog(database_, catalog_);
    base::fs_point("catalog publication indexed");
    const std::optional<Json> row =
        repository::ConsoleRepository(database_).artifact(result.at("artifact_id").as_string());
    if (!row) throw IntegrityError("published import was not indexed");
    // check_result_identity() has already established that a single import has exactly one
    // reference, so there is a first element.
    const Json& reference = reference_documents.begin()->value;
    result["family_id"] = row->at("family_id");
    result["incremental_bytes"] = integer_member(*row, "incremental_bytes");
    result["reference"] = reference.at("name");
    result["reference_revision"] = reference.at("revision");
    result["published_objects"] = published_objects;
    result["reused_objects"] = reused_objects;
  } else {
    const std::string& family_artifact = summary.at("artifact_id").as_string();
    const bool demo = operation == "import_public_demo";
    if (demo) {
      const Json* sources = summary.find("sources");
      // `created` is passed as true on a resumed run as well, so the repeated result reads like
      // that of an uninterrupted one. Missing sources become an empty list.
      result =
          public_demo_result(family_artifact, true, sources == nullptr ? Json::array() : *sources,
                             published_objects, reused_objects)
              .result;
    } else {
      result = sample_result(family_artifact, true, published_objects, reused_objects).result;
    }
    const std::string_view expected_name =
        demo ? public_demo::PUBLIC_DEMO_BASE_NAME : sample::SAMPLE_BASE_NAME;
    // A family is one checkpoint and three adapters, four artifacts in all, under a fixed name.
    // This check comes before the clean-up, so a failure leaves the staging folder where it is.
    const bool valid = member_or_null(result, "name") == Json(expected_name) &&
                       member_or_null(result, "artifact_count") == Json(4) &&
                       member_or_null(result, "checkpoint_count") == Json(1) &&
                       member_or_null(result, "adapter_count") == Json(3) &&
                       (!demo || member_or_null(result, "synthetic") == Json(false));
    if (!valid) throw IntegrityError("published import family failed validation");
  }
  // Present when the counters were made up by a recovery. It tells a reader of the result that
  // they describe that attempt and not the original publication.
  if (const Json* scope = counters->find("publication_counters_scope")) {
    result["publication_counters_scope"] = *scope;
  }

  bool staging_retained = false;
  // The catalog already holds the import, so trouble here is recorded and does not fail the job. A
  // staging folder that an earlier attempt removed counts as not retained.
  try {
    if (base::lstat_path(staging)) {
      // Compared once more before deletion: if the folder has changed since admission, it may hold
      // something the catalog does not, so it is kept.
      if (output_witness(staging, nullptr, false) == admitted_witness) {
        base::remove_tree(staging);
      } else {
        staging_retained = true;
      }
    }
  } catch (const std::system_error&) {
    staging_retained = true;
  } catch (const VelloxError&) {
    staging_retained = true;
  }
  jobs_.record_catalog_publication_progress(
      id, {.received = std::nullopt, .staging_retained = staging_retained});
  base::fs_point("catalog publication staging recorded");
  // The work folder goes last, after the staging outcome is on record.
  remove_quietly(work_ / id);
  return {.result = std::move(result),
          .progress_bytes = *p.at("progress_bytes").to_int64(),
          .private_result_path = std::nullopt};
}

JobOutcome JobWorker::sample_result(const std::string& artifact_id, bool created,
                                    std::int64_t published_objects, std::int64_t reused_objects) {
  // The absent sources are what tells family_result() that this is the sample.
  return family_result(artifact_id, created, std::nullopt, published_objects, reused_objects);
}

JobOutcome JobWorker::public_demo_result(const std::string& artifact_id, bool created,
                                         const std::optional<Json>& sources,
                                         std::int64_t published_objects,
                                         std::int64_t reused_objects) {
  // A list is passed in every case, empty when the sources are missing or not an array, because
  // family_result() takes its mere presence as the sign of the public demo.
  Json listed = sources && sources->is_array() && sources->size() > 0 ? *sources : Json::array();
  return family_result(artifact_id, created, std::move(listed), published_objects, reused_objects);
}

// Reads the family's figures from the index and not from the import's own summary, in the order
// artifact, family id, family. A gap at either lookup throws, so no partial document is returned.
JobOutcome JobWorker::family_result(const std::string& artifact_id, bool created,
                                    const std::optional<Json>& public_sources,
                                    std::int64_t published_objects, std::int64_t reused_objects) {
  const bool demo = public_sources.has_value();
  indexer::sync_catalog(database_, catalog_);
  base::fs_point("family import indexed");
  const repository::ConsoleRepository read_model(database_);
  const std::optional<Json> artifact = read_model.artifact(artifact_id);
  if (!artifact) {
    throw VelloxError(demo ? "public demo family was not indexed"
                           : "sample family was not indexed");
  }
  const Json& family_id = artifact->at("family_id");
  // An artifact without a family has no string here; it is treated like a family that cannot be
  // found.
  const std::optional<Json> family =
      family_id.is_string() ? read_model.family(family_id.as_string()) : std::nullopt;
  if (!family) {
    throw VelloxError(demo ? "public demo family is unavailable" : "sample family is unavailable");
  }
  // Serves twice: as the document's logical size and as the progress the job reports.
  // publish_import's path takes just the document and uses the admitted progress instead.
  const std::int64_t logical = integer_member(*family, "logical_bytes");
  Json document(JsonObject{
      {"format", demo ? "vellox-public-demo-result" : "vellox-local-sample-result"},
      {"version", 1},
      {"artifact_id", artifact_id},
      {"family_id", family->at("id")},
      {"name", family->at("name")},
      {"artifact_count", integer_member(*family, "artifact_count")},
      {"checkpoint_count", integer_member(*family, "checkpoint_count")},
      {"adapter_count", integer_member(*family, "adapter_count")},
      {"logical_bytes", logical},
      {"physical_bytes", integer_member(*family, "physical_bytes")},
      {"savings_bytes", integer_member(*family, "savings_bytes")},
      {"savings_percent", float_of(*family, "savings_percent")},
      {"published_objects", published_objects},
      {"reused_objects", reused_objects},
      {"created", created},
      {"verified", true},
      {"synthetic", !demo},
  });
  // The sample's document leaves these two members out altogether, so a reader must not expect
  // them there.
  if (demo) {
    document["public_sources"] = *public_sources;
    document["model_files_executed"] = false;
  }
  return {.result = std::move(document), .progress_bytes = logical, .private_result_path = {}};
}

}  // namespace vellox::console::worker
