// The import analysis job: a Hugging Face repository or a folder chosen in the native dialog is
// analysed before anything is packed; a folder's selection is claimed for the analysis and its
// staging capacity planned.
#include "vellox/console/worker/imports.hpp"
#include "base/json_file.hpp"

#include <stdexcept>
#include <string>
#include <system_error>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/catalog/catalog/catalog.hpp"
#include "vellox/console/imports.hpp"
#include "vellox/console/public_demo.hpp"
#include "vellox/console/repository.hpp"
#include "vellox/console/sample.hpp"
#include "vellox/console/selections.hpp"
#include "vellox/console/worker/controls.hpp"
#include "vellox/console/worker/housekeeping.hpp"
#include "vellox/console/worker/worker.hpp"

namespace vellox::console::worker {
namespace {

using base::integer_member;
using base::Json;
using base::JsonObject;
using base::member_or_null;

// Shared by two outcomes: a size that overflows the arithmetic below and a size that is larger
// than the free space. Both mean the folder cannot be staged, so the user sees one message.
constexpr const char* CAPACITY_EXCEEDED =
    "selected local folder exceeds available staging capacity";

// Signed overflow is undefined behaviour in C++, so the sum goes through the compiler builtin,
// which returns true when the result does not fit in 64 bits. An overflowing size is then reported
// as too large and cannot wrap to a small or negative number that would pass the capacity test.
std::int64_t checked_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) throw errors::VelloxError(CAPACITY_EXCEEDED);
  return sum;
}

// Multiplies under the same rule as checked_add. For example, 3 times 4,000,000,000,000,000,000 is
// 12e18, above the signed 64-bit limit of about 9.22e18, so it throws.
std::int64_t checked_times(std::int64_t factor, std::int64_t value) {
  std::int64_t product = 0;
  if (__builtin_mul_overflow(factor, value, &product)) throw errors::VelloxError(CAPACITY_EXCEEDED);
  return product;
}

// Never returns a negative amount: 500 free with a reserve of 200 leaves 300, while 100 free with
// the same reserve leaves 0. The clamp also keeps the sums reported in the plan from being pulled
// down by a volume that is already below its reserve.
std::int64_t available_after_reserve(std::int64_t free_bytes, std::int64_t reserve) {
  return std::max<std::int64_t>(free_bytes - reserve, 0);
}

// The file system reports an unsigned count while the planning arithmetic is signed. A count above
// INT64_MAX is held at that maximum, since a plain cast would turn a huge volume into a negative
// amount of free space.
std::int64_t signed_free_space(const std::filesystem::path& path) {
  const std::uint64_t free_bytes = base::free_space(path);
  return free_bytes > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX
                                                            : static_cast<std::int64_t>(free_bytes);
}

// Folds a missing member, a null and a value of another type into one empty result, so callers
// test once for absent or malformed text. An empty string still counts as text.
std::optional<std::string> text_of(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return value.as_string();
}

// Compares whole path components and not characters, so /work2/a does not count as inside /work.
// The path must also go at least one component deeper than the root: the root itself gives false.
// The comparison is purely lexical, so callers resolve both paths first.
bool lies_inside(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return p != path.end();
}

void remove_quietly(const std::filesystem::path& path) noexcept {
  try {
    base::remove_tree(path);
  } catch (...) {
    // An earlier attempt's leftovers that cannot go now fail the folder creation next.
  }
}

// An allow list for local imports: a null or unrecognised kind matches no entry and is refused by
// the caller. The match is on the exact JSON string, so case matters.
bool importable_kind(const Json& kind) {
  for (const char* name : {"activations", "generic", "checkpoint", "adapter"}) {
    if (kind == Json(name)) return true;
  }
  return false;
}

// Whether the parameter holds exactly true: "true", 1 and the like confirm nothing.
bool confirmed(const Json& parameters, std::string_view key) {
  return member_or_null(parameters, key) == Json(true);
}

// The checkpoint an adapter import builds on, checked before anything is packed: a catalogued
// checkpoint of no base of its own, proven whole, whose name matches the base the analysis found
// declared (or the user confirmed the mismatch). None for any other import, which may not name
// one (`not_adapter` is the refusal then).
std::optional<Json> adapter_base(const database::Database& database,
                                 const std::filesystem::path& catalog, const Json& parameters,
                                 bool adapter, const std::optional<std::string>& analysed_declared,
                                 const char* not_adapter) {
  // A base given for an import that is not an adapter is refused and not ignored, so a request
  // cannot appear to link a base that the archive would never record.
  const Json& base_id = member_or_null(parameters, "base_artifact_id");
  if (!adapter) {
    if (!base_id.is_null()) throw std::invalid_argument(not_adapter);
    return std::nullopt;
  }
  if (!base_id.is_string()) throw std::invalid_argument("adapter import requires a base artifact");
  // The identifier comes from the request, so the record is looked up afresh. Requiring the base
  // to have no base of its own keeps the relationship one level deep: an adapter rests on a
  // checkpoint, never on another derived artifact.
  std::optional<Json> base_artifact =
      repository::ConsoleRepository(database).artifact(base_id.as_string());
  if (!base_artifact || member_or_null(*base_artifact, "kind") != Json("checkpoint") ||
      !member_or_null(*base_artifact, "base_artifact_id").is_null()) {
    throw std::invalid_argument("adapter base is unavailable");
  }
  // The confirmation is consulted only when the names do not match. This covers only what the
  // analysis found; stage_single_import repeats the test on the declaration read from the packed
  // archive.
  if (!imports::declared_base_matches(analysed_declared,
                                      base_artifact->at("name").as_string_view()) &&
      !confirmed(parameters, "confirm_base_mismatch")) {
    throw std::invalid_argument("adapter base mismatch was not confirmed");
  }
  // The return value is not used, so a failed verification can stop the import only by throwing.
  // It comes last, after the lookups that can refuse the request without it.
  catalog::catalog_verify(catalog, base_id.as_string());
  return base_artifact;
}

// What a single-archive import hands over: the packed archive, where it goes in the catalog and
// what its analysis declared.
struct SingleImport {
  // The members are references, so this struct owns nothing and must not outlive the caller's
  // locals. Both importers build it as a temporary argument, which lives exactly as long as the
  // call.
  const std::filesystem::path& catalog;
  const std::filesystem::path& incoming;
  const std::filesystem::path& archive;
  const std::string& name;
  const std::string& reference;
  const Json& parameters;
  const std::optional<Json>& base_artifact;
  const std::optional<std::string>& analysed_declared;
  std::string_view analysis;  // names the analysis in "changed after ... analysis"
};

// Adds the packed archive to the staging catalog, then checks that an adapter still declares the
// base its analysis saw (or the user confirmed a mismatch) and that the stable reference is free
// or already holds this content. Returns the staged record.
Json stage_single_import(const SingleImport& import) {
  // The archive is added to the job's incoming catalog, but the base of an adapter already sits in
  // the main one. Without base_catalog set to the main catalog, the add would not be told where
  // that base is held.
  catalog::AddOptions add{.name = import.name};
  if (import.base_artifact) {
    add.base = member_or_null(import.parameters, "base_artifact_id").as_string();
    add.base_catalog = import.catalog;
  }
  Json staged = catalog::catalog_add(import.incoming, import.archive, add);
  // Two separate tests follow. The first compares the declaration found by the analysis with the
  // staged one, ignoring surrounding white space, and no confirmation can override it. It is
  // skipped when the analysis found no declaration; the second test, against the name of the
  // chosen base, still runs then.
  if (import.base_artifact) {
    const std::optional<std::string> staged_declared =
        text_of(member_or_null(staged, "declared_base"));
    if (import.analysed_declared &&
        (!staged_declared || base::strip_unicode_space(*import.analysed_declared) !=
                                 base::strip_unicode_space(*staged_declared))) {
      throw errors::VelloxError("adapter base declaration changed after " +
                                std::string(import.analysis) + " analysis");
    }
    if (!imports::declared_base_matches(staged_declared,
                                        import.base_artifact->at("name").as_string_view()) &&
        !confirmed(import.parameters, "confirm_base_mismatch")) {
      throw errors::VelloxError("adapter base declaration does not match selected checkpoint");
    }
  }
  // The lookup goes to the main catalog, since that is where the reference would be published. A
  // reference that already holds the same artifact id passes, so importing identical content again
  // under the same name is accepted; a different id would silently repoint the name and is
  // refused.
  const Json existing = catalog::catalog_ref_lookup(import.catalog, import.reference);
  if (member_or_null(existing, "found") == Json(true) &&
      member_or_null(existing, "artifact_id") != staged.at("artifact_id")) {
    throw errors::VelloxError("stable model reference already points to different content");
  }
  return staged;
}

// The job summary of a single-archive import; `source` names where the content came from and
// stands between the record's kind and its sizes.
Json single_import_summary(const Json& staged, const Json& packed,
                           std::initializer_list<std::pair<std::string_view, Json>> source,
                           bool verified) {
  // The source entries are inserted after these three and before the sizes. Because
  // insert_or_assign is used, a source key equal to an earlier one would replace its value, so
  // callers must pass keys that differ from the ones used here.
  JsonObject result{{"artifact_id", staged.at("artifact_id")},
                    {"name", staged.at("name")},
                    {"kind", staged.at("kind")}};
  for (const auto& [key, value] : source) result.insert_or_assign(key, value);
  result.insert_or_assign("logical_bytes", integer_member(packed, "raw_bytes"));
  result.insert_or_assign("archive_bytes", integer_member(packed, "archive_bytes"));
  result.insert_or_assign("archive_stored_payload_bytes",
                          integer_member(packed, "stored_payload_bytes"));
  // A checkpoint without a base still gets both base keys, with null as the value, so readers of
  // the summary find the same keys for every single import.
  result.insert_or_assign("base_artifact_id", member_or_null(staged, "base_artifact"));
  result.insert_or_assign("declared_base", member_or_null(staged, "declared_base"));
  result.insert_or_assign("verified", verified);
  return Json(JsonObject{{"type", "single"}, {"result", std::move(result)}});
}
// A completed analyze_import job of `provider` and the import analysis it left in its receipt.
// Throws std::invalid_argument: `unavailable` without such a job, `uncommittable` when its receipt
// holds no import analysis.
struct CompletedAnalysis {
  Json job;
  Json analysis;
};
CompletedAnalysis completed_analysis(const jobs::JobRepository& jobs, const Json& analysis_id,
                                     std::string_view provider, const char* unavailable,
                                     const char* uncommittable) {
  // An id that is not a string is treated like an unknown job, so malformed and stale requests get
  // the same refusal. The operation and provider are checked as well as the status, because any
  // completed job has an id that could be passed here.
  const std::optional<Json> analysis_job =
      analysis_id.is_string() ? jobs.get(analysis_id.as_string()) : std::nullopt;
  if (!analysis_job || member_or_null(*analysis_job, "operation") != Json("analyze_import") ||
      member_or_null(*analysis_job, "status") != Json("completed") ||
      member_or_null(*analysis_job, "receipt").is_null() ||
      member_or_null(member_or_null(*analysis_job, "parameters"), "provider") !=
          Json(std::string(provider))) {
    throw std::invalid_argument(unavailable);
  }
  // The job record carries only the id of its receipt; the analysis itself is the result member of
  // the stored receipt. If the id is malformed or the receipt cannot be found, the analysis stays
  // null and fails the object test below.
  const Json& receipt_id = member_or_null(member_or_null(*analysis_job, "receipt"), "id");
  const std::optional<Json> receipt =
      receipt_id.is_string() ? jobs.receipt(receipt_id.as_string()) : std::nullopt;
  Json analysis = receipt ? member_or_null(*receipt, "result") : Json();
  // The importers read members by name from this document, so both the format name and version 1
  // must match exactly. A change to the layout of the analysis needs a new version here and in
  // whatever writes it.
  if (!analysis.is_object() ||
      member_or_null(analysis, "format") != Json("vellox-import-analysis") ||
      member_or_null(analysis, "version") != Json(1)) {
    throw std::invalid_argument(uncommittable);
  }
  return {std::move(*analysis_job), std::move(analysis)};
}

}  // namespace

namespace detail {

// Decides whether an import of the given size fits and describes the figures. On one device the
// import needs three times the logical size plus one overhead. On two devices the work side needs
// one size and the catalog side two, each with its own overhead. It returns only when there is
// room, so a plan that reaches the caller always says sufficient.
Json staging_plan(const StagingSpace& space) {
  if (space.logical_bytes < 0) throw std::invalid_argument("logical bytes must not be negative");
  Json plan;
  bool sufficient = false;
  if (space.same_device) {
    // With 100 logical bytes this is 300 plus the overhead, all drawn from one pool. Testing the
    // two folders separately here would count the same free space twice.
    const std::int64_t required =
        checked_add(checked_times(3, space.logical_bytes), STAGING_OVERHEAD_BYTES);
    // Both readings describe the same device but are taken one after the other, so they can
    // differ. The smaller one is used, and the reserve is subtracted once.
    const std::int64_t available = available_after_reserve(
        std::min(space.work_free_bytes, space.catalog_free_bytes), space.reserve_bytes);
    sufficient = required <= available;
    plan = JsonObject{
        {"same_device", true}, {"required_bytes", required}, {"available_bytes", available}};
  } else {
    // With 100 logical bytes the work side needs 100 plus the overhead and the catalog side 200
    // plus the overhead.
    const std::int64_t work_required = checked_add(space.logical_bytes, STAGING_OVERHEAD_BYTES);
    const std::int64_t catalog_required =
        checked_add(checked_times(2, space.logical_bytes), STAGING_OVERHEAD_BYTES);
    const std::int64_t work_available =
        available_after_reserve(space.work_free_bytes, space.reserve_bytes);
    const std::int64_t catalog_available =
        available_after_reserve(space.catalog_free_bytes, space.reserve_bytes);
    // Each device must hold its own share; spare room on one cannot make up for a lack on the
    // other. That is why the totals in the plan are for display and the decision rests on the
    // separate pairs.
    sufficient = work_required <= work_available && catalog_required <= catalog_available;
    plan = JsonObject{
        {"same_device", false},
        {"required_bytes", checked_add(work_required, catalog_required)},
        {"available_bytes", checked_add(work_available, catalog_available)},
        {"work_required_bytes", work_required},
        {"work_available_bytes", work_available},
        {"catalog_required_bytes", catalog_required},
        {"catalog_available_bytes", catalog_available},
    };
  }
  // Added for both layouts, so the reserve already taken out of the available figures can be seen
  // beside them.
  plan["reserve_bytes"] = space.reserve_bytes;
  if (!sufficient) throw errors::VelloxError(CAPACITY_EXCEEDED);
  plan["sufficient"] = true;
  return plan;
}

}  // namespace detail

Json JobWorker::staging_plan(std::int64_t logical_bytes) const {
  // Both roots must exist before their free space and device numbers can be read, which matters on
  // a first run when neither folder may be there yet.
  base::make_directories(work_);
  base::make_directories(catalog_);
  const std::int64_t work_free = signed_free_space(work_);
  const std::int64_t catalog_free = signed_free_space(catalog_);
  const std::optional<base::FileStatus> work_status = base::lstat_path(work_);
  const std::optional<base::FileStatus> catalog_status = base::lstat_path(catalog_);
  if (!work_status || !catalog_status) {
    base::throw_system_error(ENOENT, "staging root is missing", !work_status ? work_ : catalog_);
  }
  // Equal device numbers mean the two folders draw on the same free space, which selects the
  // combined calculation.
  return detail::staging_plan({.logical_bytes = logical_bytes,
                               .work_free_bytes = work_free,
                               .catalog_free_bytes = catalog_free,
                               .same_device = work_status->device == catalog_status->device,
                               .reserve_bytes = import_limits_.free_space_reserve_bytes});
}

// Picks the analysis by provider and returns it as the job's result; nothing is packed, so the
// progress stays at 0. A local selection is claimed under this job's id and stays claimed after
// success, because import_local later resolves the same token with that id.
JobOutcome JobWorker::analyze_import(const Json& job) {
  const std::string& id = job.at("id").as_string();
  const Json& parameters = job.at("parameters");
  jobs_.advance(id, "analyzing");
  const Json* provider = parameters.find("provider");
  Json analysis;
  if (provider != nullptr && *provider == Json("huggingface")) {
    const Json* revision = parameters.find("revision");
    // An absent revision and an explicit null both leave this empty, which tells the analysis that
    // the user asked for no particular revision.
    std::optional<std::string> requested;
    if (revision != nullptr && !revision->is_null()) requested = revision->as_string();
    analysis =
        imports::analyze_huggingface_repository(parameters.at("repository").as_string(), requested);
  } else if (provider != nullptr && *provider == Json("local")) {
    const Json* token = parameters.find("selection_token");
    // Checked before the try block, since no selection has been claimed yet and there is nothing
    // to revoke.
    if (token == nullptr || !token->is_string()) {
      throw std::invalid_argument("local analysis selection is malformed");
    }
    const std::string& selection = token->as_string();
    // From the claim onwards, every failure in this block revokes the selection before the error
    // goes on, including a folder that is too large for the staging space. Otherwise a failed
    // analysis would leave its claim behind with no result for an import to use.
    try {
      const std::filesystem::path source = selections_->claim(selection, id);
      const Json view = selections_->public_selection(selection);
      analysis = imports::analyze_local_folder(source, view.at("name").as_string(), import_limits_);
      const std::optional<std::int64_t> logical =
          analysis.at("inventory").at("logical_bytes").to_int64();
      if (!logical) throw std::invalid_argument("local analysis size is not an integer");
      // The capacity plan is stored inside the analysis, so it is kept with the result.
      // staging_plan throws when space is short, so the analysis of a folder that does not fit
      // fails here and not during packing.
      analysis.at("plan")["staging"] = staging_plan(*logical);
    } catch (...) {
      selections_->revoke(selection, id);
      throw;
    }
  } else {
    throw std::invalid_argument("unsupported import provider");
  }
  check_cancelled(id);
  return {.result = std::move(analysis), .progress_bytes = 0, .private_result_path = std::nullopt};
}

// Imports the folder that an earlier analysis claimed. The stored analysis says what to expect,
// the folder is read again and compared with it, and only then is it packed, staged in a private
// incoming catalog and published. The order matters: checks on the request come before the
// reading, and the reading before any staging folder is touched.
JobOutcome JobWorker::import_local(const Json& job) {
  const std::string& id = job.at("id").as_string();
  const Json& parameters = job.at("parameters");

  // The stored analysis, as the analysis job left it.
  const Json& analysis_id = parameters.at("analysis_job_id");
  const auto [analysis_job, analysis] =
      completed_analysis(jobs_, analysis_id, "local", "local import analysis is unavailable",
                         "local import analysis cannot be committed");
  const Json& detection = member_or_null(analysis, "detection");
  const Json& expected_kind = member_or_null(detection, "probable_kind");
  if (!importable_kind(expected_kind)) {
    throw std::invalid_argument("local import kind cannot be committed");
  }
  const Json& source_metadata = member_or_null(analysis, "source");
  const std::optional<std::string> source_name =
      text_of(member_or_null(source_metadata, "selection_name"));
  const std::optional<std::string> fingerprint =
      text_of(member_or_null(source_metadata, "resolved_revision"));
  // The token is taken from the parameters of the analysis job and not from this import's request,
  // so an import can reach only the folder that its analysis was given.
  const std::optional<std::string> token =
      text_of(member_or_null(member_or_null(analysis_job, "parameters"), "selection_token"));
  if (!source_name || !fingerprint || !token) {
    throw std::invalid_argument("local import source is malformed");
  }
  const std::string& analysis_job_id = analysis_id.as_string();

  // The base checkpoint of an adapter.
  const Json& relationship = member_or_null(detection, "relationship");
  // Only an adapter analysis is expected to carry a relationship object. Anything else gives no
  // declaration, which adapter_base ignores for other kinds.
  const std::optional<std::string> analysed_declared =
      relationship.is_object() ? text_of(member_or_null(relationship, "declared_base"))
                               : std::nullopt;
  const std::optional<Json> base_artifact =
      adapter_base(database_, catalog_, parameters, expected_kind == Json("adapter"),
                   analysed_declared, "non-adapter import cannot declare a base artifact");

  // The folder read again: it must be the one analysed.
  Json current;
  std::filesystem::path source;
  // Refusals above this point leave the selection unrevoked. From here on, a folder that cannot be
  // read, has changed or no longer fits ends the selection, and the user has to choose and analyse
  // it again.
  try {
    // The claim was made under the id of the analysis job, so that id and not this job's must be
    // used to resolve and to revoke it.
    source = selections_->resolve(*token, analysis_job_id);
    current = imports::analyze_local_folder(source, *source_name, import_limits_);
    const Json& inventory = member_or_null(analysis, "inventory");
    const Json& now = member_or_null(current, "inventory");
    // The fingerprint, kind, logical size and files entry must all equal the stored values.
    // Everything later, from the packed kind to the published revision, relies on the stored
    // analysis, so one difference is enough to refuse.
    if (member_or_null(member_or_null(current, "source"), "resolved_revision") !=
            Json(*fingerprint) ||
        member_or_null(member_or_null(current, "detection"), "probable_kind") != expected_kind ||
        member_or_null(now, "logical_bytes") != member_or_null(inventory, "logical_bytes") ||
        member_or_null(now, "files") != member_or_null(inventory, "files")) {
      throw errors::VelloxError("selected local folder changed after analysis; analyze it again");
    }
    // The plan is discarded; the call is made for its exception. Free space may have shrunk since
    // the analysis, so the earlier plan cannot be relied on.
    staging_plan(integer_member(now, "logical_bytes"));
  } catch (...) {
    selections_->revoke(*token, analysis_job_id);
    throw;
  }

  // The stable reference.
  const std::string& name = parameters.at("name").as_string();
  // The name is reduced to one path segment of the reference. If nothing usable is left, the
  // reference would end in a bare slash, so the import is refused.
  const std::string segment = normalize_slug(name);
  if (segment.empty()) throw std::invalid_argument("import name cannot form a stable reference");
  // An adapter is filed beneath its base. With segments tiny-base and my-lora the reference is
  // models/tiny-base/my-lora; a checkpoint whose segment is my-model becomes models/my-model.
  const std::string reference =
      base_artifact
          ? "models/" + normalize_slug(base_artifact->at("name").as_string_view()) + "/" + segment
          : "models/" + segment;

  // The job's two staging folders, fresh.
  const std::filesystem::path job_work = base::real_path(work_ / id);
  const std::filesystem::path incoming = base::real_path(catalog_ / ".incoming" / id);
  // The job id is joined into both paths, and both trees are deleted just below. An id such as ..
  // would resolve outside the root, and an empty one to the root itself; lies_inside refuses both,
  // so this test must stay ahead of the removals.
  if (!lies_inside(job_work, base::real_path(work_)) ||
      !lies_inside(incoming, base::real_path(catalog_ / ".incoming"))) {
    throw std::invalid_argument("local import staging path is unsafe");
  }
  remove_quietly(job_work);
  remove_quietly(incoming);
  base::make_directories(job_work.parent_path());
  // Only the work folder is created, with private access because it holds the packed archive. The
  // incoming path is just cleared here and later handed to catalog_add.
  base::make_directory(job_work, base::PRIVATE_DIRECTORY_MODE);
  const std::filesystem::path archive =
      job_work / ("source" + std::string(format::ARCHIVE_EXTENSION));

  try {
    jobs_.advance(id, "packing");
    // Tested inside the try block, so that the folder just created is cleaned up and the selection
    // revoked when there is no planner.
    if (planner_ == nullptr) throw errors::VelloxError("protected planner is unavailable");
    const PackingControls controls = packing_controls(job);
    const Json packed = local_archive_writer_({.inputs = {source},
                                               .output = archive,
                                               .planner = planner_,
                                               .profile = "balanced",
                                               .kind = expected_kind.as_string(),
                                               .overwrite = true,
                                               .progress_callback = controls.report_progress,
                                               .check_cancelled = controls.check_cancelled});
    // Looks for a cancellation once more after the writer returns, before the archive is added to
    // the staging catalog.
    check_cancelled(id);
    const Json staged = stage_single_import({.catalog = catalog_,
                                             .incoming = incoming,
                                             .archive = archive,
                                             .name = name,
                                             .reference = reference,
                                             .parameters = parameters,
                                             .base_artifact = base_artifact,
                                             .analysed_declared = analysed_declared,
                                             .analysis = "local"});
    const std::string staged_id = staged.at("artifact_id").as_string();
    const std::int64_t progress = integer_member(packed, "raw_bytes");
    const Json summary = single_import_summary(staged, packed,
                                               {{"source_provider", "Local folder"},
                                                {"source_repository", *source_name},
                                                {"source_revision", *fingerprint}},
                                               true);
    // Only the new artifact is listed, even for an adapter: its base is already in the main
    // catalog and needs no publishing. The reference map ties the stable name to that same id.
    JobOutcome outcome = publish_import(job, incoming, {staged_id},
                                        JsonObject{{reference, staged_id}}, summary, progress);
    // The staging folders are cleaned up on success as well as on failure. The selection is
    // revoked on both paths too, so it serves one import that reaches packing and a further one
    // needs a new analysis.
    cleanup_unadmitted_import(job, job_work, incoming);
    selections_->revoke(*token, analysis_job_id);
    return outcome;
  } catch (...) {
    cleanup_unadmitted_import(job, job_work, incoming);
    selections_->revoke(*token, analysis_job_id);
    throw;
  }
}

// Imports a repository from the hub at the commit its analysis resolved. It shares the base check,
// staging and publishing steps with import_local but has no local selection to resolve or revoke,
// and the content is fetched by the archive writer during packing.
JobOutcome JobWorker::import_huggingface(const Json& job) {
  const std::string& id = job.at("id").as_string();
  const Json& parameters = job.at("parameters");
  const Json& analysis_id = parameters.at("analysis_job_id");
  // Only a hub analysis resolved an immutable commit of a repository: a local folder's analysis
  // names a folder and its fingerprint, which the hub would read as a repository and a revision.
  const Json analysis =
      completed_analysis(jobs_, analysis_id, "huggingface", "import analysis is unavailable",
                         "import analysis cannot be committed")
          .analysis;
  const Json& detection = member_or_null(analysis, "detection");
  const Json& expected_kind = member_or_null(detection, "probable_kind");
  // Narrower than the local import: generic and activation content is refused here even though a
  // local folder of that kind can be imported.
  if (expected_kind != Json("checkpoint") && expected_kind != Json("adapter")) {
    throw std::invalid_argument("import analysis cannot be committed");
  }
  const Json& source = member_or_null(analysis, "source");
  const std::optional<std::string> repository = text_of(member_or_null(source, "repository"));
  const std::optional<std::string> revision = text_of(member_or_null(source, "resolved_revision"));
  if (!repository || !revision) throw std::invalid_argument("import analysis source is malformed");

  const Json& relationship = member_or_null(detection, "relationship");
  const std::optional<std::string> analysed_declared =
      relationship.is_object() ? text_of(member_or_null(relationship, "declared_base"))
                               : std::nullopt;
  const std::optional<Json> base_artifact =
      adapter_base(database_, catalog_, parameters, expected_kind == Json("adapter"),
                   analysed_declared, "checkpoint import cannot declare a base artifact");
  const std::string& name = parameters.at("name").as_string();
  const std::string segment = normalize_slug(name);
  if (segment.empty()) throw std::invalid_argument("import name cannot form a stable reference");
  const std::string reference =
      base_artifact
          ? "models/" + normalize_slug(base_artifact->at("name").as_string_view()) + "/" + segment
          : "models/" + segment;
  const auto [job_work, incoming] = fresh_family_staging(id, "import staging path is unsafe");
  const std::filesystem::path archive =
      job_work / ("source" + std::string(format::ARCHIVE_EXTENSION));
  try {
    jobs_.advance(id, "packing");
    if (planner_ == nullptr) throw errors::VelloxError("protected planner is unavailable");
    const PackingControls controls = packing_controls(job);
    // The revision passed is the resolved one from the analysis, not the one the user typed. A
    // branch name could have moved since then, and the archive would hold other content than the
    // analysis described.
    const Json packed = huggingface_archive_writer_({.source = *repository,
                                                     .output = archive,
                                                     .planner = planner_,
                                                     .revision = *revision,
                                                     .profile = "balanced",
                                                     .overwrite = true,
                                                     .token = false,
                                                     .progress_callback = controls.report_progress,
                                                     .check_cancelled = controls.check_cancelled});
    check_cancelled(id);
    // The writer is not told which kind to expect, so the kind it reports is compared with the
    // analysis. In import_local the kind is handed to the writer, after the folder has been read
    // again.
    if (member_or_null(packed, "kind") != expected_kind) {
      throw errors::VelloxError("source changed kind between analysis and immutable ingest");
    }
    const Json staged = stage_single_import({.catalog = catalog_,
                                             .incoming = incoming,
                                             .archive = archive,
                                             .name = name,
                                             .reference = reference,
                                             .parameters = parameters,
                                             .base_artifact = base_artifact,
                                             .analysed_declared = analysed_declared,
                                             .analysis = "immutable"});
    const std::string staged_id = staged.at("artifact_id").as_string();
    const std::int64_t progress = integer_member(packed, "raw_bytes");
    // The verified flag is taken from the writer's own report, and a missing or null value counts
    // as false. The local import passes a fixed true instead.
    const Json summary = single_import_summary(
        staged, packed, {{"source_repository", *repository}, {"source_revision", *revision}},
        base::json_truthy(member_or_null(packed, "verified")));
    JobOutcome outcome = publish_import(job, incoming, {staged_id},
                                        JsonObject{{reference, staged_id}}, summary, progress);
    cleanup_unadmitted_import(job, job_work, incoming);
    return outcome;
  } catch (...) {
    cleanup_unadmitted_import(job, job_work, incoming);
    throw;
  }
}

// Packs a checkpoint and its adapters one by one into the same incoming catalog, so the whole
// family can be published together. The checkpoint must come before its adapters in the list,
// because each adapter is linked to the checkpoint staged before it. Any failure throws and leaves
// the cleanup to the caller.
JobWorker::StagedFamily JobWorker::stage_family(const Json& job,
                                                const std::filesystem::path& job_work,
                                                const std::filesystem::path& incoming,
                                                const std::vector<FamilySource>& sources,
                                                const FamilyRules& rules) {
  const std::string& id = job.at("id").as_string();
  StagedFamily staged_family;
  std::optional<std::string> base_artifact_id;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const FamilySource& source = sources[i];
    check_cancelled(id);
    // Progress runs on across the family. If the first member has 100 raw bytes and the second 40,
    // the second starts at 100 and the total ends at 140, so the job's progress does not fall back
    // to zero between members.
    jobs_.advance(id, "packing", staged_family.progress);
    const PackingControls controls = packing_controls(job, staged_family.progress);
    // The index keeps the archives of one family apart in the shared work folder: with the prefix
    // sample- the first two are named sample-0 and sample-1, each followed by the archive
    // extension.
    const std::filesystem::path archive = job_work / (rules.archive_prefix + std::to_string(i) +
                                                      std::string(format::ARCHIVE_EXTENSION));
    const Json packed = local_archive_writer_({.inputs = {source.path},
                                               .output = archive,
                                               .planner = planner_,
                                               .profile = "balanced",
                                               .kind = source.kind,
                                               .overwrite = true,
                                               .progress_callback = controls.report_progress,
                                               .check_cancelled = controls.check_cancelled});
    // A null message in the rules switches this test off, so a caller that does not want the kind
    // compared passes nullptr.
    if (rules.kind_changed && member_or_null(packed, "kind") != Json(source.kind)) {
      throw errors::VelloxError(rules.kind_changed);
    }
    catalog::AddOptions add{.name = source.name};
    if (source.kind == "adapter") {
      // The base was staged moments ago and is not in the main catalog yet, so it is looked up in
      // the incoming one. A single import does the opposite, because its base has already been
      // published.
      add.base = base_artifact_id;
      add.base_catalog = incoming;
    }
    const Json staged = catalog::catalog_add(incoming, archive, add);
    const std::string staged_id = staged.at("artifact_id").as_string();
    // A checkpoint becomes the base for the adapters after it. Every other member must show that
    // base in its staged record, so an adapter listed first, or a member staged without a link,
    // ends the family.
    if (source.kind == "checkpoint") {
      base_artifact_id = staged_id;
    } else if (!base_artifact_id ||
               member_or_null(staged, "base_artifact") != Json(*base_artifact_id)) {
      throw errors::VelloxError(rules.relationship_invalid);
    }
    staged_family.artifact_ids.push_back(staged_id);
    // Two sources with the same reference would leave only the later one in the map while both ids
    // stay in the list, so the references within a family must be distinct.
    staged_family.references.insert_or_assign(source.reference, staged_id);
    staged_family.progress += integer_member(packed, "raw_bytes");
  }
  // An empty list has no checkpoint and fails here. The count matters when the caller states a
  // fixed number of members; import_sample passes the size of its own list, so there only the
  // missing checkpoint can trigger this.
  if (!base_artifact_id || staged_family.artifact_ids.size() != rules.members) {
    throw errors::VelloxError(rules.incomplete);
  }
  staged_family.checkpoint = *base_artifact_id;
  return staged_family;
}

// Prepares the two staging folders in the same order as import_local: resolve, check that both lie
// inside their roots, remove leftovers, then create the work folder. The import from the hub uses
// it as well as the families. The first path returned exists and is empty; the second is not
// created here. The caller supplies the refusal message.
std::pair<std::filesystem::path, std::filesystem::path> JobWorker::fresh_family_staging(
    const std::string& id, const char* unsafe) {
  const std::filesystem::path job_work = base::real_path(work_ / id);
  const std::filesystem::path incoming = base::real_path(catalog_ / ".incoming" / id);
  if (!lies_inside(job_work, base::real_path(work_)) ||
      !lies_inside(incoming, base::real_path(catalog_ / ".incoming"))) {
    throw std::invalid_argument(unsafe);
  }
  remove_quietly(job_work);
  remove_quietly(incoming);
  base::make_directories(job_work.parent_path());
  base::make_directory(job_work, base::PRIVATE_DIRECTORY_MODE);
  return {job_work, incoming};
}

// Builds the synthetic family, stages it and publishes it under one job. The reference is looked
// up first, so once the sample is in the catalog a repeated request returns the existing artifact
// without building or packing anything.
JobOutcome JobWorker::import_sample(const Json& job) {
  const std::string& id = job.at("id").as_string();
  const Json existing = catalog::catalog_ref_lookup(catalog_, sample::SAMPLE_REFERENCE);
  if (member_or_null(existing, "found") == Json(true)) {
    return sample_result(existing.at("artifact_id").as_string(), false);
  }
  const auto [job_work, incoming] = fresh_family_staging(id, "sample staging path is unsafe");
  std::vector<FamilySource> sources;
  // The sources are written beneath the job's work folder, so they belong to the job's staging and
  // must stay there until stage_family has packed them.
  for (sample::SampleSource& source : sample::build_sample_sources(job_work / "sources")) {
    sources.push_back({source.name, source.kind, source.path, source.reference});
  }
  if (planner_ == nullptr) throw errors::VelloxError("protected planner is unavailable");
  try {
    const StagedFamily family =
        stage_family(job, job_work, incoming, sources,
                     {.archive_prefix = "sample-",
                      .members = sources.size(),
                      .kind_changed = "synthetic sample kind changed during ingest",
                      .relationship_invalid = "synthetic sample relationship is invalid",
                      .incomplete = "synthetic sample is incomplete"});
    // The summary names only the checkpoint. The adapters reach the catalog through the id list
    // and the reference map.
    JobOutcome outcome =
        publish_import(job, incoming, family.artifact_ids, family.references,
                       Json(JsonObject{{"artifact_id", family.checkpoint}}), family.progress);
    cleanup_unadmitted_import(job, job_work, incoming);
    return outcome;
  } catch (...) {
    cleanup_unadmitted_import(job, job_work, incoming);
    throw;
  }
}

// Follows the same path as import_sample, with public repositories as the sources: an existing
// reference ends the job early, otherwise the family is built, staged and published, and the
// origin of each member is kept in the summary.
JobOutcome JobWorker::import_public_demo(const Json& job) {
  const std::string& id = job.at("id").as_string();
  const Json existing = catalog::catalog_ref_lookup(catalog_, public_demo::PUBLIC_DEMO_REFERENCE);
  if (member_or_null(existing, "found") == Json(true)) {
    return public_demo_result(existing.at("artifact_id").as_string(), false);
  }
  // The sources do not exist yet, so their size cannot be measured and an estimate is used. The
  // call is made for its exception: a lack of space stops the job before any staging folder is
  // created or any source is built.
  staging_plan(static_cast<std::int64_t>(public_demo::PUBLIC_DEMO_ESTIMATED_LOGICAL_BYTES));
  const auto [job_work, incoming] = fresh_family_staging(id, "public demo staging path is unsafe");
  // The sources are built inside this block, so a failure while building them also removes what
  // has been staged so far.
  try {
    if (planner_ == nullptr) throw errors::VelloxError("protected planner is unavailable");
    jobs_.advance(id, "analyzing");
    std::vector<FamilySource> sources;
    base::JsonArray provenance;
    for (public_demo::PublicDemoSource& source :
         public_demo::build_public_demo_sources(job_work / "sources")) {
      // Recorded while the source is at hand, because FamilySource carries only the name, kind,
      // path and reference. The role is simply the source's kind.
      provenance.push_back(Json(JsonObject{{"repository", source.repository},
                                           {"revision", source.revision},
                                           {"license", source.license},
                                           {"role", source.kind}}));
      sources.push_back({source.name, source.kind, source.path, source.reference});
    }
    // The number of members is fixed at 4 and not taken from the list, so a build that yields
    // fewer or more sources is refused as incomplete before anything is published. The null
    // message leaves out the comparison of kinds.
    const StagedFamily family =
        stage_family(job, job_work, incoming, sources,
                     {.archive_prefix = "public-demo-",
                      .members = 4,
                      .kind_changed = nullptr,
                      .relationship_invalid = "public demo relationship is invalid",
                      .incomplete = "public demo family is incomplete"});
    // The provenance list is moved into the summary and must not be read afterwards. Progress is
    // the sum of the members' raw bytes, not the estimate used for the capacity test.
    JobOutcome outcome = publish_import(
        job, incoming, family.artifact_ids, family.references,
        Json(JsonObject{{"artifact_id", family.checkpoint}, {"sources", std::move(provenance)}}),
        family.progress);
    cleanup_unadmitted_import(job, job_work, incoming);
    return outcome;
  } catch (...) {
    cleanup_unadmitted_import(job, job_work, incoming);
    throw;
  }
}

}  // namespace vellox::console::worker
