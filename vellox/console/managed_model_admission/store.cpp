// The local admission records: one canonical JSON file beside the console database, replaced
// whole on every change.
#include <algorithm>
#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/console/managed_model_admission/managed_model_admission.hpp"

namespace vellox::console::managed_model_admission {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonArray;
using base::JsonObject;

// Far above what a thousand records can take (an admission document is at most 16 KiB).
constexpr std::uint64_t MAX_STORE_BYTES = 64u << 20;

// A stored record must agree with an incoming one on these keys, or put() refuses the merge.
constexpr std::string_view IDENTITY_KEYS[] = {"repository", "requested_revision", "residency",
                                              "selection_mode", "selection_path"};
// put() copies these from the incoming record over the stored one. A key in neither list, such as
// created_at or acquisition_cancelled, keeps its stored value during a merge, so adding a key here
// lets callers overwrite it.
constexpr std::string_view STATUS_KEYS[] = {"format",
                                            "schema",
                                            "provider",
                                            "state",
                                            "catalog_record_sha256",
                                            "status_detail",
                                            "retry_after_seconds",
                                            "updated_at"};

[[noreturn]] void fail(const char* message) { throw ManagedModelAdmissionProtocolError(message); }

Json fresh_document() {
  return Json(JsonObject{
      {"format", Json(STORE_FORMAT)}, {"schema", Json(2)}, {"admissions", Json::array()}});
}

// A record whose identity is missing or is not a string matches nothing, rather than raising an
// error.
bool same_id(const Json& record, const std::string& admission_id) {
  const Json* id = record.find("admission_id");
  return id != nullptr && id->is_string() && id->as_string() == admission_id;
}

// The pointer leads into the document's own array, so it holds just as long as that array is
// neither changed in size nor sorted nor moved. Callers edit through it and then write the same
// document.
Json* find_record(Json& document, const std::string& admission_id) {
  for (Json& record : document.at("admissions").as_array()) {
    if (same_id(record, admission_id)) return &record;
  }
  return nullptr;
}

}  // namespace

// Takes no lock itself: the public methods hold lock_ around it. A missing file gives an empty
// schema 2 document in memory and creates nothing on disk.
Json ManagedModelAdmissionStore::read() const {
  const std::optional<base::FileStatus> status = base::lstat_path(path_);
  if (!status) return fresh_document();
  if (status->is_symlink()) {
    // A link that leads nowhere is a missing file; any other link is refused.
    std::error_code error;
    (void)base::real_path_strict(path_, error);
    if (error == std::errc::no_such_file_or_directory) return fresh_document();
    fail("managed admission store is unsafe");
  }
  if (!status->is_regular()) fail("managed admission store is unsafe");

  Json document;
  // Reading and parsing share one outer error, with the cause nested inside it. A file past the
  // byte bound takes this way too, through the length_error.
  try {
    const std::optional<base::Bytes> bytes = base::read_file_bounded(path_, MAX_STORE_BYTES);
    if (!bytes) throw std::length_error("managed admission store is too large");
    document = base::parse_json(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()),
        base::JsonReadOptions::lenient());
  } catch (...) {
    std::throw_with_nested(
        ManagedModelAdmissionProtocolError("managed admission store is invalid"));
  }
  if (!document.is_object()) fail("managed admission store is invalid");
  const JsonObject& top = document.as_object();
  const Json* format = top.find("format");
  const Json* schema = top.find("schema");
  const Json* admissions = top.find("admissions");
  // The size test together with the three lookups means exactly these keys: an extra key makes the
  // size 4 and is refused. A boolean schema fails is_integer(), and the count is checked before a
  // single record is looked at.
  if (top.size() != 3 || format == nullptr || schema == nullptr || admissions == nullptr ||
      !format->is_string() || format->as_string_view() != STORE_FORMAT || !schema->is_integer() ||
      (schema->to_int64() != 1 && schema->to_int64() != 2) || !admissions->is_array() ||
      admissions->size() > MAX_STORED_ADMISSIONS) {
    fail("managed admission store is invalid");
  }
  // This must run before validate_local_admission(), which accepts a record without the flag.
  // Afterwards a schema 2 record that lost its flag could not be told from a schema 1 record that
  // never had one.
  if (schema->to_int64() == 2) {
    for (const Json& element : admissions->as_array()) {
      if (!element.is_object() || !element.as_object().contains("acquisition_cancelled")) {
        fail("managed admission store is invalid");
      }
    }
  }
  JsonArray checked;
  checked.reserve(admissions->size());
  for (const Json& element : admissions->as_array()) {
    checked.push_back(validate_local_admission(element));
  }
  // The pointers format, schema and admissions lead into this document, so they are not used after
  // this assignment. Setting schema to 2 changes the copy in memory; the file follows with the
  // next write().
  document["admissions"] = Json(std::move(checked));
  document["schema"] = Json(2);
  return document;
}

// Callers hold lock_ from their read() to the end of this call, so that a change made in between
// is not overwritten.
void ManagedModelAdmissionStore::write(const Json& document) const {
  // A bare file name has no parent, so "." stands for its folder. The next test then skips "."
  // (empty parent) and "/" (its own parent), for which there is nothing above to create.
  const fs::path folder = path_.parent_path().empty() ? fs::path(".") : path_.parent_path();
  if (!folder.parent_path().empty() && folder.parent_path() != folder) {
    base::make_directories(folder.parent_path());
  }
  base::make_directory_if_missing(folder, 0700);
  // Checked after the creation step, because something else may already have stood at that path.
  // lstat does not follow a link, so a link to a directory is refused as well.
  const std::optional<base::FileStatus> status = base::lstat_path(folder);
  if (!status || status->is_symlink() || !status->is_directory()) {
    fail("managed admission store is unsafe");
  }
  const std::string text = format::canonical_json(document);
  // Temporary beside the file (mode 0600), written, synced, renamed over the file, folder synced;
  // a failure before the rename leaves the file as it was and removes the temporary.
  base::FilePublication publication(path_, {.mode = 0600, .suffix = ".tmp"});
  publication.write(base::as_bytes(text));
  publication.commit();
}

std::vector<Json> ManagedModelAdmissionStore::records() const {
  const std::lock_guard guard(lock_);
  Json document = read();
  return std::move(document.at("admissions").as_array());
}

Json ManagedModelAdmissionStore::record(const std::string& admission_id) const {
  const std::lock_guard guard(lock_);
  Json document = read();
  Json* found = find_record(document, admission_id);
  if (found == nullptr) fail("managed admission is not recorded locally");
  // The document is a local copy that ends here, so the record can be moved out of it.
  return std::move(*found);
}

Json ManagedModelAdmissionStore::set_acquisition_cancelled(const std::string& admission_id,
                                                           bool cancelled) {
  const std::lock_guard guard(lock_);
  Json document = read();
  Json* found = find_record(document, admission_id);
  if (found == nullptr) fail("managed admission is not recorded locally");
  (*found)["acquisition_cancelled"] = Json(cancelled);
  // Written even when the flag already had this value. write() takes the document as const, so
  // found still points at the record for the return.
  write(document);
  return *found;
}

Json ManagedModelAdmissionStore::put(const Json& given) {
  // Validation comes before the lock and the read, so a malformed record is refused whatever the
  // file holds.
  Json record = validate_local_admission(given);
  const std::lock_guard guard(lock_);
  Json document = read();
  const std::string& admission_id = record.at("admission_id").as_string();
  Json* stored = find_record(document, admission_id);
  Json result;
  if (stored == nullptr) {
    // The bound applies to additions alone; a full store still accepts updates of the records it
    // has.
    JsonArray& admissions = document.at("admissions").as_array();
    // The reader refuses a file beyond the bound, so none is ever written.
    if (admissions.size() >= MAX_STORED_ADMISSIONS) fail("managed admission store is full");
    // Copied first, because the next line empties record and the sort then moves the elements
    // about.
    result = record;
    admissions.push_back(std::move(record));
    // The times are compared as text, with the identity deciding between equal ones. A merge never
    // changes created_at, so sorting on addition is enough to keep the order.
    std::stable_sort(admissions.begin(), admissions.end(), [](const Json& a, const Json& b) {
      const std::string& a_created = a.at("created_at").as_string();
      const std::string& b_created = b.at("created_at").as_string();
      if (a_created != b_created) return a_created < b_created;
      return a.at("admission_id").as_string() < b.at("admission_id").as_string();
    });
  } else {
    // The kinds are compared besides the values, so a value that compares equal but has another
    // JSON kind still counts as a change.
    for (const std::string_view key : IDENTITY_KEYS) {
      if (stored->at(key) != record.at(key) || stored->at(key).kind() != record.at(key).kind()) {
        fail("managed admission identity changed");
      }
    }
    const Json& stored_download = stored->at("download_id");
    const Json& new_download = record.at("download_id");
    // The download identity may go from null to a value but not from one value to another. With
    // "a" stored, an incoming null passes and leaves "a", while "b" fails. The failure comes
    // before the document is edited or written.
    if (!stored_download.is_null() && !new_download.is_null() && stored_download != new_download) {
      fail("managed download identity changed");
    }
    if (stored_download.is_null()) (*stored)["download_id"] = new_download;
    for (const std::string_view key : STATUS_KEYS) (*stored)[key] = record.at(key);
    result = *stored;
  }
  write(document);
  return result;
}

}  // namespace vellox::console::managed_model_admission
