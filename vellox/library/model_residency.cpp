/*
 * Keeps durable JSON documents for three things: the residency wanted for each model family, the
 * residency each download was started with, and the downloads that were dismissed. A download's
 * document moves between bucket folders, and the folder it lies in is its state: remember writes
 * an intent, publish turns it into a receipt, mark_applied retires the receipt, and discard sets
 * aside what is still open. Documents are written through write_document and read through
 * read_document, followed by a schema check, so a damaged or misplaced file raises an error
 * instead of being taken for a missing one.
 */
#include "vellox/library/model_residency.hpp"

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

#include "base/fs.hpp"
#include "base/hex.hpp"
#include "base/json_checks.hpp"
#include "base/json_file.hpp"
#include "base/time.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"

namespace vellox::model_residency {

namespace fs = std::filesystem;
using base::Json;
using base::JsonArray;
using base::JsonObject;
using errors::VelloxError;

namespace {

// The two values accepted as a residency, both from callers and in stored documents.
constexpr std::string_view RESIDENCY_VALUES[] = {"device", "k2k"};
// The folder names document_path accepts. "pending", "accepted" and "discarded" hold intents;
// "published", "applied" and "discarded-receipts" hold receipts. The two kinds have different
// schemas, so a file must not move from one group to the other.
constexpr std::string_view BUCKETS[] = {"pending",   "accepted", "discarded",
                                        "published", "applied",  "discarded-receipts"};
constexpr std::string_view RELEASE_BLOCKED =
    "A verified full-closure K2K availability receipt is required before the local protected "
    "copy can be removed.";

// Family and artifact identities are 64 lower-case hex digits, download identities 32. Both become
// keys or file names, and the strict alphabet keeps separators and dots out of paths.
bool is_family_id(std::string_view text) { return base::is_lower_hex(text, 64); }
bool is_download_id(std::string_view text) { return base::is_lower_hex(text, 32); }
bool is_residency(std::string_view text) {
  return std::find(std::begin(RESIDENCY_VALUES), std::end(RESIDENCY_VALUES), text) !=
         std::end(RESIDENCY_VALUES);
}

// When the expansion yields no value, the path is used as given.
fs::path expanded(const fs::path& path) { return base::expand_user(path).value_or(path); }

// Whether something is there, following links (a dangling link is nothing).
bool exists_following(const fs::path& path) {
  // The error code overload turns a failed lookup into false instead of an exception, so a path
  // that cannot be examined counts as absent.
  std::error_code error;
  return fs::exists(path, error);
}

// Creates `directory` (0700) and its missing parents, and refuses a link or anything else there.
void prepare_directory(const fs::path& directory) {
  // Only the last folder gets mode 0700 here; its missing parents are made first by a separate
  // call without that mode.
  if (!exists_following(directory)) {
    base::make_directories(directory.parent_path());
    // A false result is not yet a failure: another process may have made the folder since the test
    // above, so it is accepted if a directory is there now.
    if (!base::make_directory_if_missing(directory, 0700)) {
      std::error_code error;
      if (!fs::is_directory(directory, error))
        throw std::system_error(std::make_error_code(std::errc::file_exists), directory.string());
    }
  } else if (std::error_code error; !fs::is_directory(directory, error)) {
    throw std::system_error(std::make_error_code(std::errc::file_exists), directory.string());
  }
  // The tests so far followed links and would accept a link to a directory. This one looks at the
  // entry itself, and it runs for a folder just made as well as for an old one.
  const std::optional<base::FileStatus> entry = base::lstat_path(directory);
  if (!entry || entry->is_symlink() || !entry->is_directory())
    throw VelloxError("model residency policy directory is unsafe");
}

// Accepts a list of 1 to MAX_DOWNLOAD_RECEIPTS identities in strictly rising order. One fixed
// order gives equal sets equal lists, which lets publish compare receipts member by member.
bool is_sorted_identity_list(const Json& list) {
  if (!list.is_array() || list.size() == 0 || list.size() > MAX_DOWNLOAD_RECEIPTS) return false;
  std::string_view previous;
  for (const Json& entry : list.as_array()) {
    if (!entry.is_string() || !is_family_id(entry.as_string_view())) return false;
    // Strictly less, so a repeated identity fails just like a wrong order. `previous` is empty
    // only before the first entry, since an accepted identity has 64 characters.
    if (!previous.empty() && !(previous < entry.as_string_view())) return false;
    previous = entry.as_string_view();
  }
  return true;
}

// Returns the document it was given, so a caller can read a member in the same expression. The
// result is a reference, so the document has to outlive it; callers that use it keep the document
// in a local variable.
const Json& validate_intent(const Json& document, std::string_view download_id) {
  // The exact key set is tested first, which makes the later `at` calls valid and refuses
  // documents with additional members. The identity inside must match the one asked for, so a file
  // renamed to another download's name is not accepted.
  if (!base::has_exactly_keys(document,
                              {"format", "version", "download_id", "desired", "updated_at"}) ||
      !base::is_text(document.find("format"), ModelDownloadResidencyStore::INTENT_FORMAT) ||
      !base::number_equals(document.find("version"), 1) ||
      !base::is_text(document.find("download_id"), download_id) ||
      !base::is_one_of(document.find("desired"), RESIDENCY_VALUES) ||
      !document.at("updated_at").is_string())
    throw VelloxError("model download residency intent is invalid");
  return document;
}

// Works like validate_intent, but for receipts: both identity lists must also be non-empty, sorted
// and free of duplicates, the same rule publish applies before it writes one.
const Json& validate_receipt(const Json& document, std::string_view download_id) {
  if (!base::has_exactly_keys(document, {"format", "version", "download_id", "desired",
                                         "family_ids", "artifact_ids", "published_at"}) ||
      !base::is_text(document.find("format"), ModelDownloadResidencyStore::RECEIPT_FORMAT) ||
      !base::number_equals(document.find("version"), 1) ||
      !base::is_text(document.find("download_id"), download_id) ||
      !base::is_one_of(document.find("desired"), RESIDENCY_VALUES) ||
      !document.at("published_at").is_string() || !document.at("artifact_ids").is_array() ||
      !document.at("family_ids").is_array() ||
      !is_sorted_identity_list(document.at("family_ids")) ||
      !is_sorted_identity_list(document.at("artifact_ids")))
    throw VelloxError("model download residency receipt is invalid");
  return document;
}

// The same pattern for a dismissal, which carries no residency, only the time and the identity.
const Json& validate_dismissal(const Json& document, std::string_view download_id) {
  if (!base::has_exactly_keys(document, {"dismissed_at", "download_id", "format", "version"}) ||
      !base::is_text(document.find("format"), DOWNLOAD_DISMISSAL_FORMAT) ||
      !base::number_equals(document.find("version"), RazodDownloadDismissalStore::VERSION) ||
      !base::is_text(document.find("download_id"), download_id) ||
      !document.at("dismissed_at").is_string())
    throw VelloxError("model download dismissal is invalid");
  return document;
}

// The "*.json" names of a folder, sorted.
std::vector<std::string> json_names(const fs::path& directory) {
  std::vector<std::string> names;
  for (std::string& name : base::list_directory(directory)) {
    // Callers cut the last five characters off to get the identity, so a name must really end in
    // ".json". Other entries in the folder are ignored.
    if (name.size() >= 5 && name.ends_with(".json")) names.push_back(std::move(name));
  }
  // Sorting makes the result independent of the order in which the file system lists the folder.
  std::sort(names.begin(), names.end());
  return names;
}

Json text_list(const std::vector<std::string>& values) {
  JsonArray list;
  list.reserve(values.size());
  for (const std::string& value : values) list.emplace_back(value);
  return Json(std::move(list));
}

}  // namespace

// ---- Documents ----

namespace detail {

std::string utc_now() { return base::utc_now_timestamp(); }

// Writes the document in canonical JSON with mode 0600. The new content is complete before commit
// puts it in place, so a failure while writing leaves the old document as it was.
void write_document(const fs::path& path, const Json& document) {
  const fs::path directory = path.parent_path();
  prepare_directory(directory);
  // The folder is not synced after the rename.
  base::FilePublication publication(path, {.mode = 0600, .sync_folder = false});
  publication.write(base::as_bytes(format::canonical_json(document)));
  // Checked after the content is written and just before it is put in place, so a link found at
  // the target ends the call without a commit.
  if (const auto entry = base::lstat_path(path); entry && entry->is_symlink())
    throw VelloxError("model residency policy is unsafe");
  publication.commit();
}

// Reads at most MAX_POLICY_BYTES and turns each kind of failure into a message of this module. The
// result is only known to be a JSON object; checking its members is up to the caller.
Json read_document(const fs::path& path) {
  using Problem = base::JsonFileError::Problem;
  Json document;
  try {
    document = base::read_json_file(
        path, {.max_bytes = MAX_POLICY_BYTES, .options = base::JsonReadOptions::lenient()});
  } catch (const base::JsonFileError& error) {
    // A missing file is an error here as well. Callers that allow absence test for it first, so
    // arriving here means the file vanished in between or is not a regular file.
    if (error.problem() == Problem::Missing || error.problem() == Problem::NotRegular) {
      throw VelloxError("model residency policy is unsafe");
    }
    if (error.problem() == Problem::TooLarge) {
      throw VelloxError("model residency policy exceeds its safety limit");
    }
    // The remaining problems share one message, with the reader's error attached as the cause.
    base::throw_with_cause(error, VelloxError("model residency policy is unreadable"));
  }
  if (!document.is_object()) throw VelloxError("model residency policy has an invalid schema");
  return document;
}

}  // namespace detail

// ---- Family residency policy ----

ModelResidencyStore::ModelResidencyStore(const fs::path& path) : path_(expanded(path)) {}

// Takes no lock itself; desired and set_desired hold it around the call, which makes the read and
// the later write of set_desired one step for users of the same store object.
Json ModelResidencyStore::read() const {
  // Without a file the policy is an empty one, made in memory only. The file comes into being with
  // the first set_desired.
  if (!exists_following(path_)) {
    return Json(JsonObject{{"format", std::string(RESIDENCY_FORMAT)},
                           {"version", RESIDENCY_VERSION},
                           {"families", Json::object()}});
  }
  Json document = detail::read_document(path_);
  const Json* families = document.find("families");
  // Unlike the download documents, unknown top-level members are tolerated here, and set_desired
  // writes them back along with the rest.
  if (!base::is_text(document.find("format"), RESIDENCY_FORMAT) ||
      !base::number_equals(document.find("version"), RESIDENCY_VERSION) || families == nullptr ||
      !families->is_object())
    throw VelloxError("model residency policy has an invalid schema");
  // One invalid entry makes the whole policy unreadable, even for a caller asking about another
  // family. In return, desired can use an entry without checking it again.
  for (const auto& member : families->as_object()) {
    const Json& entry = member.value;
    if (!is_family_id(member.key) || !entry.is_object() ||
        !base::is_one_of(entry.find("desired"), RESIDENCY_VALUES) ||
        entry.find("updated_at") == nullptr || !entry.at("updated_at").is_string())
      throw VelloxError("model residency policy has an invalid entry");
  }
  return document;
}

Residency ModelResidencyStore::desired(std::string_view family_id) const {
  if (!is_family_id(family_id)) throw VelloxError("model family identity is invalid");
  const std::lock_guard guard(lock_);
  const Json policy = read();
  const Json* entry = policy.at("families").find(family_id);
  // A family without an entry is wanted on the device, so the file needs entries only for families
  // that were set at least once.
  return entry == nullptr ? "device" : std::string(entry->at("desired").as_string_view());
}

// Checks both arguments before taking the lock, then reads the whole policy, changes one entry and
// writes everything back.
Residency ModelResidencyStore::set_desired(std::string_view family_id, std::string_view residency) {
  if (!is_family_id(family_id)) throw VelloxError("model family identity is invalid");
  if (!is_residency(residency)) throw VelloxError("model residency is invalid");
  const std::lock_guard guard(lock_);
  Json policy = read();
  // Replaces an existing entry and renews its time even if the residency is the same. Choosing
  // "device" again stores an explicit entry; it does not remove the old one.
  policy.at("families")
      .as_object()
      .insert_or_assign(
          std::string(family_id),
          Json(JsonObject{{"desired", std::string(residency)}, {"updated_at", detail::utc_now()}}));
  detail::write_document(path_, policy);
  return std::string(residency);
}

// Combines the stored wish with fixed answers: of the residency facts, only "desired" and the two
// K2K members derived from it depend on the policy. "actual" stays "device", and release stays
// refused with a reason, also when K2K was requested.
Json ModelResidencyStore::status(std::string_view family_id, std::int64_t physical_bytes) const {
  const Residency wanted = desired(family_id);
  const bool requested = wanted == "k2k";
  return Json(JsonObject{
      {"format", "vellox-model-residency"},
      {"version", 1},
      {"family_id", std::string(family_id)},
      {"desired", wanted},
      {"actual", "device"},
      {"device", Json(JsonObject{{"present", true},
                                 {"physical_bytes", std::max<std::int64_t>(physical_bytes, 0)}})},
      {"k2k", Json(JsonObject{{"requested", requested},
                              {"availability",
                               requested ? "awaiting_complete_closure_receipt" : "not_requested"},
                              {"verified", false}})},
      {"release", Json(JsonObject{{"allowed", false},
                                  {"performed", false},
                                  {"blocking_reason", std::string(RELEASE_BLOCKED)}})}});
}

// ---- Download intents and receipts ----

ModelDownloadResidencyStore::ModelDownloadResidencyStore(const fs::path& root)
    : root_(expanded(root)) {}

// Every bucket path in this class is built here, so the identity is checked before it becomes part
// of a path. For example, bucket "pending" gives root/pending/<identity>.json.
fs::path ModelDownloadResidencyStore::document_path(std::string_view bucket,
                                                    std::string_view download_id) const {
  if (!is_download_id(download_id)) throw VelloxError("model download identity is invalid");
  if (std::find(std::begin(BUCKETS), std::end(BUCKETS), bucket) == std::end(BUCKETS))
    throw VelloxError("model download residency bucket is invalid");
  return root_ / std::string(bucket) / (std::string(download_id) + ".json");
}

// Looks through the intents first and the receipts second, and the first document found answers.
// After publish both an accepted intent and a receipt exist, with the same residency, because the
// receipt copies it from the intent. Takes no lock; remember and desired hold it already.
std::optional<Residency> ModelDownloadResidencyStore::existing_desired(
    std::string_view download_id) const {
  // "discarded" is searched too, so a discarded download keeps its original choice and cannot be
  // remembered again with a different one.
  for (const std::string_view bucket : {"pending", "accepted", "discarded"}) {
    const fs::path path = document_path(bucket, download_id);
    if (exists_following(path)) {
      const Json intent = detail::read_document(path);
      return std::string(validate_intent(intent, download_id).at("desired").as_string_view());
    }
  }
  for (const std::string_view bucket : {"published", "applied"}) {
    const fs::path path = document_path(bucket, download_id);
    if (exists_following(path)) {
      const Json receipt = detail::read_document(path);
      return std::string(validate_receipt(receipt, download_id).at("desired").as_string_view());
    }
  }
  return std::nullopt;
}

// Records the choice once. Repeating it with the same residency returns the stored value and
// writes nothing, while a different one throws: after "k2k", a call with "device" is a conflict.
Residency ModelDownloadResidencyStore::remember(std::string_view download_id,
                                                std::string_view desired) {
  if (!is_residency(desired)) throw VelloxError("model residency is invalid");
  const std::lock_guard guard(lock_);
  if (const std::optional<Residency> existing = existing_desired(download_id)) {
    if (*existing != desired)
      throw VelloxError("model download residency conflicts with its durable intent");
    return *existing;
  }
  detail::write_document(document_path("pending", download_id),
                         Json(JsonObject{{"format", std::string(INTENT_FORMAT)},
                                         {"version", VERSION},
                                         {"download_id", std::string(download_id)},
                                         {"desired", std::string(desired)},
                                         {"updated_at", detail::utc_now()}}));
  return std::string(desired);
}

std::optional<Residency> ModelDownloadResidencyStore::desired(std::string_view download_id) const {
  const std::lock_guard guard(lock_);
  return existing_desired(download_id);
}

// Turns a pending intent into a receipt and reports whether the download is published. Calling it
// again after an interruption is allowed and finishes the remaining steps.
bool ModelDownloadResidencyStore::publish(
    std::string_view download_id, const std::vector<std::string>& family_ids,
    const std::optional<std::vector<std::string>>& artifact_ids) {
  const Json families = text_list(family_ids);
  // Without artifact identities of its own, a download uses its family identities for both lists.
  const Json artifacts = text_list(artifact_ids.value_or(family_ids));
  // Checked before the lock and before any file is touched, so a bad list changes nothing on disk.
  if (!is_sorted_identity_list(families) || !is_sorted_identity_list(artifacts))
    throw VelloxError("model download families are invalid");
  const std::lock_guard guard(lock_);
  const fs::path pending = document_path("pending", download_id);
  const fs::path published = document_path("published", download_id);
  // Without a pending intent there is nothing to do. The result is true if an earlier call got
  // this far, whether or not the receipt has been applied since, and false if the download was not
  // remembered or was discarded.
  if (!exists_following(pending)) {
    return exists_following(published) || exists_following(document_path("applied", download_id));
  }
  const Json intent = detail::read_document(pending);
  validate_intent(intent, download_id);
  // The residency comes from the stored intent, not from the caller, so the receipt cannot differ
  // from what remember recorded.
  const Json receipt(JsonObject{{"format", std::string(RECEIPT_FORMAT)},
                                {"version", VERSION},
                                {"download_id", std::string(download_id)},
                                {"desired", intent.at("desired")},
                                {"family_ids", families},
                                {"artifact_ids", artifacts},
                                {"published_at", detail::utc_now()}});
  // A receipt beside a pending intent means that an earlier call stopped between writing the one
  // and moving the other. The stored receipt is kept if it says the same.
  if (exists_following(published)) {
    const Json existing = detail::read_document(published);
    validate_receipt(existing, download_id);
    // "published_at" is left out of the comparison on purpose: the receipt built above carries the
    // present time and would differ on each retry.
    for (const char* key : {"desired", "family_ids", "artifact_ids"}) {
      if (existing.at(key) != receipt.at(key))
        throw VelloxError("model download residency receipt conflicts with publication");
    }
  } else {
    detail::write_document(published, receipt);
  }
  // The intent moves last. As long as it is pending, a repeated call goes through the steps again;
  // moved any earlier, a stop could leave an accepted intent without a receipt.
  prepare_directory(root_ / "accepted");
  base::rename_path(pending, document_path("accepted", download_id));
  return true;
}

// Returns the receipts still waiting to be applied, sorted by identity: mark_applied and discard
// move theirs out of this folder. No folder means no receipts. One invalid file makes the whole
// call throw, so a caller does not get a partial list.
std::vector<Json> ModelDownloadResidencyStore::receipts() const {
  const fs::path directory = root_ / "published";
  if (!exists_following(directory)) return {};
  const std::optional<base::FileStatus> entry = base::lstat_path(directory);
  if (!entry || entry->is_symlink() || !entry->is_directory())
    throw VelloxError("model residency policy directory is unsafe");
  const std::vector<std::string> names = json_names(directory);
  // The limit is tested on the names, before any receipt is opened.
  if (names.size() > MAX_DOWNLOAD_RECEIPTS)
    throw VelloxError("too many model download residency receipts");
  std::vector<Json> result;
  result.reserve(names.size());
  for (const std::string& name : names) {
    // The identity comes from the file name and is then compared with the one inside the document.
    // `names` outlives the view into it.
    const std::string_view download_id = std::string_view(name).substr(0, name.size() - 5);
    if (!is_download_id(download_id))
      throw VelloxError("model download residency receipt is invalid");
    Json receipt = detail::read_document(directory / name);
    validate_receipt(receipt, download_id);
    result.push_back(std::move(receipt));
  }
  return result;
}

// Moves a receipt from "published" to "applied". Calling it for a download that is not published,
// or was already applied, does nothing, so it can be repeated.
void ModelDownloadResidencyStore::mark_applied(std::string_view download_id) {
  const std::lock_guard guard(lock_);
  const fs::path published = document_path("published", download_id);
  if (!exists_following(published)) return;
  const Json receipt = detail::read_document(published);
  validate_receipt(receipt, download_id);
  prepare_directory(root_ / "applied");
  const fs::path applied = document_path("applied", download_id);
  if (exists_following(applied)) {
    const Json existing = detail::read_document(applied);
    // Compares whole documents, the time included: only an exact copy already in "applied" lets
    // the move go on.
    if (validate_receipt(existing, download_id) != receipt)
      throw VelloxError("applied model download residency receipt conflicts");
  }
  base::rename_path(published, applied);
}

// Sets aside the open documents of a download: intents go to "discarded", a published receipt to
// "discarded-receipts". A receipt already applied is not touched. The steps follow one another
// without undo, so a conflict later on leaves earlier moves in place, and a repeated call
// continues with what is left.
void ModelDownloadResidencyStore::discard(std::string_view download_id) {
  const std::lock_guard guard(lock_);
  // Normally at most one of the two exists, but both are handled; if both do, the second is
  // checked against the first, which has just been moved.
  for (const std::string_view bucket : {"pending", "accepted"}) {
    const fs::path path = document_path(bucket, download_id);
    if (!exists_following(path)) continue;
    const Json intent = detail::read_document(path);
    validate_intent(intent, download_id);
    const fs::path discarded = document_path("discarded", download_id);
    if (exists_following(discarded)) {
      const Json existing = detail::read_document(discarded);
      // Only the residency has to agree. The times of two intents for the same download may
      // differ.
      if (validate_intent(existing, download_id).at("desired") != intent.at("desired"))
        throw VelloxError("discarded model download residency intent conflicts");
    }
    prepare_directory(root_ / "discarded");
    base::rename_path(path, discarded);
  }
  const fs::path published = document_path("published", download_id);
  if (!exists_following(published)) return;
  const Json receipt = detail::read_document(published);
  validate_receipt(receipt, download_id);
  // Receipts get a folder of their own because "discarded" is read with the intent schema, which a
  // receipt would fail.
  const fs::path discarded = document_path("discarded-receipts", download_id);
  if (exists_following(discarded)) {
    const Json existing = detail::read_document(discarded);
    // Stricter than for intents: the whole receipt has to be equal, identity lists and time
    // included.
    if (validate_receipt(existing, download_id) != receipt)
      throw VelloxError("discarded model download residency receipt conflicts");
  }
  prepare_directory(root_ / "discarded-receipts");
  base::rename_path(published, discarded);
}

// ---- Dismissed downloads ----

RazodDownloadDismissalStore::RazodDownloadDismissalStore(const fs::path& root)
    : root_(expanded(root)) {}

// Returns true when this call recorded the dismissal and false when it was there before. The first
// time stays on record, since an existing document is not rewritten.
bool RazodDownloadDismissalStore::dismiss(std::string_view download_id) {
  const std::lock_guard guard(lock_);
  if (!is_download_id(download_id)) throw VelloxError("model download identity is invalid");
  const fs::path path = root_ / (std::string(download_id) + ".json");
  if (exists_following(path)) {
    // An existing file counts only if it is valid; a damaged one throws instead of passing as a
    // dismissal.
    validate_dismissal(detail::read_document(path), download_id);
    return false;
  }
  detail::write_document(path, Json(JsonObject{{"format", std::string(DOWNLOAD_DISMISSAL_FORMAT)},
                                               {"version", VERSION},
                                               {"download_id", std::string(download_id)},
                                               {"dismissed_at", detail::utc_now()}}));
  return true;
}

// Rebuilds the set from the folder on each call, so nothing is cached between calls. A missing
// folder means that nothing was dismissed yet.
std::set<std::string> RazodDownloadDismissalStore::dismissed_ids() const {
  const std::lock_guard guard(lock_);
  if (!exists_following(root_)) return {};
  // The test above follows links, so the entry itself is examined here: a link to a folder is
  // refused, as is anything that is no folder.
  const std::optional<base::FileStatus> entry = base::lstat_path(root_);
  if (!entry || entry->is_symlink() || !entry->is_directory())
    throw VelloxError("model download dismissal directory is unsafe");
  const std::vector<std::string> names = json_names(root_);
  if (names.size() > MAX_DOWNLOAD_RECEIPTS) throw VelloxError("too many model download dismissals");
  std::set<std::string> result;
  for (const std::string& name : names) {
    const std::string download_id = name.substr(0, name.size() - 5);
    // A ".json" file whose name is no identity is an error, not something to skip. Leaving it out
    // could make a dismissed download appear again without notice.
    if (!is_download_id(download_id)) throw VelloxError("model download dismissal is invalid");
    validate_dismissal(detail::read_document(root_ / name), download_id);
    result.insert(download_id);
  }
  return result;
}

}  // namespace vellox::model_residency
