// The restore journal: one canonical document in the work folder, bound by its identity digest
// to one archive, member, contract and destination, replaced whole on every write.
#include <chrono>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/creation/mlx_cross_quant/internal.hpp"

namespace vellox::mlx_cross_quant::detail {
namespace {

using base::Json;
using base::JsonArray;
using base::JsonObject;
using errors::IntegrityError;

// Keeps the progress record that lets an interrupted restore continue. A restore starts from
// new_restore_journal, which only builds the document in memory; write_restore_journal stamps it
// and puts it on disk. On a later run load_restore_journal reads it back under a size bound and
// hands it to validate_restore_journal, which compares it with the JournalIdentity the caller
// expects. A journal that belongs to another restore raises an error and is not silently replaced
// here. The space high-water mark comes from tree_bytes over the work folder.
std::int64_t unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A missing key or a value of another kind counts as unequal instead of throwing, so malformed
// journals can be probed with it.
bool text_equals(const Json& journal, std::string_view key, const std::string& value) {
  const Json* member = journal.find(key);
  return member != nullptr && member->is_string() && member->as_string_view() == value;
}

// Adds to the caller's running total while descending. Entries are examined with lstat, so a link
// is neither followed nor counted and cannot lead the walk into a cycle. Sizes are file lengths,
// and a file with two hard links in the tree counts twice.
void add_tree(const std::filesystem::path& folder, std::uint64_t& total) {
  std::vector<std::string> names;
  try {
    names = base::list_directory(folder);
  } catch (const std::system_error& error) {
    if (error.code().value() == EACCES) return;  // a folder we may not list counts nothing
    throw;
  }
  for (const std::string& name : names) {
    const std::optional<base::FileStatus> status = base::lstat_path(folder / name);
    // An entry may vanish between the listing and this look; it then adds nothing.
    if (!status) continue;
    if (status->is_regular()) {
      total += status->size;
    } else if (status->is_directory()) {
      add_tree(folder / name, total);
    }
  }
}

}  // namespace

std::uint64_t tree_bytes(const std::filesystem::path& root) {
  const std::optional<base::FileStatus> status = base::lstat_path(root);
  if (!status) return 0;
  // A root that is itself a regular file gives its own size, while a link or other special file
  // gives 0.
  if (status->is_regular()) return status->size;
  if (!status->is_directory()) return 0;
  std::uint64_t total = 0;
  add_tree(root, total);
  return total;
}

// Hashing a JSON object keeps the field boundaries: label "ab" with contract "c" differs from "a"
// with "bc", which plain concatenation would confuse. The archive's path is not an input.
std::string restore_journal_identity(const std::string& archive_sha256, const std::string& label,
                                     const std::string& contract_sha256,
                                     const std::string& destination) {
  return format::sha256_bytes(format::canonical_json(JsonObject{
      {"archive_sha256", archive_sha256},
      {"label", label},
      {"contract_sha256", contract_sha256},
      {"destination", destination},
  }));
}

// No file is complete and the cursor is null, which validate_restore_journal reads as no file in
// progress. The peak and free byte figures are stored as given.
Json new_restore_journal(const JournalIdentity& expected, std::uint64_t required_peak_bytes,
                         std::uint64_t free_bytes) {
  return JsonObject{{"format", JOURNAL_FORMAT},
                    {"version", JOURNAL_VERSION},
                    {"identity", expected.identity},
                    {"archive", expected.archive},
                    {"archive_sha256", expected.archive_sha256},
                    {"label", expected.label},
                    {"contract_sha256", expected.contract_sha256},
                    {"destination", expected.destination},
                    {"state", "restoring"},
                    {"parent_ready", false},
                    {"completed_files", JsonArray{}},
                    {"current", nullptr},
                    {"required_peak_bytes", required_peak_bytes},
                    {"initial_free_bytes", free_bytes},
                    {"high_water_bytes", 0},
                    {"updated_unix_seconds", unix_seconds()}};
}

// Checks in three stages: the header, then the completed files, then the cursor. Later stages
// depend on earlier ones, since the file list may only be walked once the header check has shown
// it is an array. The same reference is returned, so it lives no longer than the argument.
const Json& validate_restore_journal(const Json& journal, const JournalIdentity& expected) {
  const auto header_ok = [&] {
    if (!journal.is_object()) return false;
    if (!text_equals(journal, "format", std::string(JOURNAL_FORMAT))) return false;
    const Json* version = journal.find("version");
    // An integer that does not fit in 64 signed bits gives an empty optional, which compares
    // unequal to the version and is refused.
    if (version == nullptr || !version->is_integer() || version->to_int64() != JOURNAL_VERSION) {
      return false;
    }
    // The archive path is compared on its own because the identity digest leaves it out: the same
    // archive under a new path keeps its identity but fails here.
    if (!text_equals(journal, "identity", expected.identity) ||
        !text_equals(journal, "archive", expected.archive) ||
        !text_equals(journal, "archive_sha256", expected.archive_sha256) ||
        !text_equals(journal, "label", expected.label) ||
        !text_equals(journal, "contract_sha256", expected.contract_sha256) ||
        !text_equals(journal, "destination", expected.destination)) {
      return false;
    }
    if (!text_equals(journal, "state", "restoring") &&
        !text_equals(journal, "state", "ready-to-commit")) {
      return false;
    }
    const Json* ready = journal.find("parent_ready");
    const Json* files = journal.find("completed_files");
    const Json* high = journal.find("high_water_bytes");
    return ready != nullptr && ready->is_bool() && files != nullptr && files->is_array() &&
           high != nullptr && high->is_integer();
  };
  if (!header_ok()) throw IntegrityError("MLX cross-quant restore journal is stale or malformed");
  for (const Json& record : journal.at("completed_files").as_array()) {
    // A record that is not an object leaves all three pointers null, so the check below refuses it
    // without a separate branch.
    const Json* path = record.is_object() ? record.find("path") : nullptr;
    const Json* size = record.is_object() ? record.find("size") : nullptr;
    const Json* sha = record.is_object() ? record.find("sha256") : nullptr;
    if (path == nullptr || !path->is_string() || size == nullptr || !size->is_integer() ||
        sha == nullptr || !format::is_digest(*sha)) {
      throw IntegrityError("MLX cross-quant restore journal contains invalid files");
    }
    // The path was read from disk, so it goes through the member path rules again; a refusal
    // surfaces as that function's own error, not as the IntegrityError above.
    format::validate_member_path(path->as_string_view());
  }
  const Json* current = journal.find("current");
  // An absent cursor and a null one are equally valid.
  if (current == nullptr || current->is_null()) return journal;
  // Being an integer is not enough: the value must also fit in a signed 64-bit number before it is
  // compared.
  const auto integer_at_least = [&](std::string_view key, std::int64_t least) {
    const Json* value = current->find(key);
    return value != nullptr && value->is_integer() && value->to_int64() &&
           *value->to_int64() >= least;
  };
  const Json* path = current->is_object() ? current->find("path") : nullptr;
  // The order matters: a path that was found proves the cursor is an object, and only then may
  // integer_at_least search it. A tensor_index of -1 is accepted and -2 refused, while unit and
  // bytes start at 0.
  if (path == nullptr || !path->is_string() || !integer_at_least("tensor_index", -1) ||
      !integer_at_least("unit", 0) || !integer_at_least("bytes", 0)) {
    throw IntegrityError("MLX cross-quant restore cursor is malformed");
  }
  format::validate_member_path(path->as_string_view());
  return journal;
}

Json load_restore_journal(const std::filesystem::path& path, const JournalIdentity& expected) {
  const std::optional<base::FileStatus> status = base::lstat_path(path);
  // lstat makes a link in the journal's place fail, even one leading to a regular file. The size
  // is bounded again in the read below, because the file can change after this look.
  if (!status || !status->is_regular() || status->size > format::MAX_MANIFEST_SIZE) {
    throw IntegrityError("MLX cross-quant restore journal is unsafe");
  }
  Json parsed;
  try {
    const std::optional<base::Bytes> bytes =
        base::read_file_bounded(path, format::MAX_MANIFEST_SIZE);
    if (!bytes) throw IntegrityError("MLX cross-quant restore journal is unsafe");
    parsed = parse_json_strict(base::as_chars(*bytes));
  } catch (const base::JsonParseError&) {
    std::throw_with_nested(IntegrityError("MLX cross-quant restore journal is unreadable"));
  } catch (const std::system_error&) {
    std::throw_with_nested(IntegrityError("MLX cross-quant restore journal is unreadable"));
  }
  // Runs outside the try block, so its errors reach the caller without the "unreadable" wrapping.
  validate_restore_journal(parsed, expected);
  return parsed;
}

void write_restore_journal(const std::filesystem::path& workspace, Json& journal,
                           bool measure_high_water) {
  // Measuring walks the whole work folder, so it happens only on request. It precedes the write,
  // so the total includes the previous journal file but not the new one.
  if (measure_high_water) {
    const std::uint64_t now = tree_bytes(workspace);
    // The header check asks only for an integer, so a negative stored mark can get this far; it
    // counts as 0.
    const std::uint64_t before = journal.at("high_water_bytes").to_uint64().value_or(0);
    // The mark never falls: with 700 stored and 500 measured it stays 700, with 900 measured it
    // becomes 900.
    journal.at("high_water_bytes") = std::max(before, now);
  }
  // The caller's journal is changed too, so memory and disk hold the same time and mark after a
  // successful write.
  journal.at("updated_unix_seconds") = unix_seconds();
  write_json_atomic(workspace / "JOURNAL.json", journal);
}

}  // namespace vellox::mlx_cross_quant::detail
