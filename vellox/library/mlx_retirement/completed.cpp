// Committed retirements: the lookup of one, the hints of an archive's retired members, and the
// restore of one receipt.
#include <algorithm>

#include "base/fs.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/library/mlx_retirement/internal.hpp"
#include "vellox/models/mlx_runtime.hpp"

namespace vellox::mlx_retirement {
namespace detail {
namespace {

using base::Json;
using errors::IntegrityError;
using errors::VelloxError;

// Journal paths go through the same real_path as the caller's arguments, so a path written through
// a link still compares equal to its resolved form.
fs::path resolved(const Json& journal, std::string_view key) {
  return base::real_path(fs::path(journal.at(key).as_string()));
}

// The integer value of a stored count, as the journal's readers have always taken it.
std::int64_t integer_value(const Json& value) {
  // An integer too large for int64 is not clamped: to_int64 gives nothing, the bool and float
  // tests fail as well, and the throw below is reached.
  if (value.is_integer() && value.to_int64()) return *value.to_int64();
  if (value.is_bool()) return value.as_bool() ? 1 : 0;
  // The cast drops the fraction toward zero, so a stored 12.9 reads as 12.
  if (value.is_float()) return static_cast<std::int64_t>(value.as_float());
  throw std::invalid_argument("journal bytes is not an integer");
}

}  // namespace

// Answers from the journals alone whether this exact folder was already retired into this archive,
// and proves the archive again before saying so. Nothing found gives nullopt; a source outside the
// roots, or a matching journal whose archive no longer holds up, throws instead.
std::optional<Json> find_completed_mlx_retirement(const protected_archives::ArchiveKinds& kinds,
                                                  const fs::path& receipts_directory,
                                                  const fs::path& source, const fs::path& archive,
                                                  const std::string& label,
                                                  const std::string& tree_sha256,
                                                  const std::vector<fs::path>& root_values) {
  const std::vector<fs::path> roots = approved_roots(root_values);
  const fs::path source_path = base::real_path(expand(source));
  const fs::path archive_path = base::real_path(expand(archive));
  // Checked before the receipts are looked at, so a source outside the roots is an error even when
  // no receipt exists.
  if (!retirement::approved(source_path, roots)) {
    throw VelloxError("MLX retirement source escapes approved roots");
  }
  const fs::path receipts = base::real_path(expand(receipts_directory));
  // No receipts directory means no journal to match, which is an ordinary "not found".
  if (!exists_no_follow(receipts)) return std::nullopt;
  for (const fs::path& path : retirement::journal_files(receipts, "mlx-retirement-")) {
    const Json journal = read_mlx_retirement_journal(path);
    // All five fields must agree. The state test also drops a retirement that was since undone:
    // its journal says "restored", so the folder is no longer reported as retired.
    if (journal.at("state") != Json("committed") || resolved(journal, "source") != source_path ||
        resolved(journal, "archive") != archive_path || journal.at("label") != Json(label) ||
        journal.at("tree_sha256") != Json(tree_sha256)) {
      continue;
    }
    static constexpr const char* changed = "protected MLX family changed after retirement";
    // Taken before the digest is read, so that the comparison after the proof spans both the
    // hashing and the verification.
    const Signature before = retirement::signature_of(archive_path);
    if (mlx_runtime::file_sha256(archive_path) != journal.at("archive_sha256").as_string()) {
      throw IntegrityError(changed);
    }
    const Json* restore_verified = journal.find("restore_verified");
    // With restore_verified true, the matching digest is enough, since these are the bytes the
    // journal recorded as proven. A missing field or any other value costs a full verification of
    // the archive.
    if (restore_verified == nullptr || *restore_verified != Json(true)) {
      const Json verified = verify_protected_archive(kinds, archive_path);
      // A result without "valid" counts as a failure, the same as one that says false.
      if (verified.find("valid") == nullptr || *verified.find("valid") != Json(true)) {
        throw IntegrityError("protected MLX family fails verification");
      }
    }
    // The answer holds only for the archive state the proof read.
    if (retirement::signature_of(archive_path) != before) throw IntegrityError(changed);
    Json record = Json::object();
    record["transaction_id"] = journal.at("transaction_id");
    record["source"] = source_path.string();
    record["archive"] = archive_path.string();
    record["label"] = label;
    record["tree_sha256"] = tree_sha256;
    // Both sizes are those the journal recorded; the folder is not measured here.
    record["freed_bytes"] = journal.at("bytes");
    record["freed_allocated_bytes"] = journal.at("allocated_bytes");
    record["receipt"] = path.string();
    record["retired"] = true;
    record["protected"] = true;
    record["model_format"] = "mlx";
    record["recovered"] = true;
    // The first matching journal decides. If its archive fails the proof, the exception ends the
    // search and later journals are not tried.
    return record;
  }
  return std::nullopt;
}

// Puts the folder of one receipt back through restore_original, then adds the rollback action to
// that same journal. The returned record is built from the journal and from values read before the
// restore.
Json restore_committed_mlx_retirement(const protected_archives::ArchiveKinds& kinds,
                                      const fs::path& receipt,
                                      const std::vector<fs::path>& root_values) {
  const std::vector<fs::path> roots = approved_roots(root_values);
  const fs::path receipt_path = safe_journal_path(expand(receipt));
  Json journal = read_mlx_retirement_journal(receipt_path);
  // Source and bytes are read before restore_original, which takes the journal by non-const
  // reference and may change it.
  const fs::path source = journal_source_and_staging(journal, roots).first;
  const Json bytes = journal.at("bytes");
  const bool reused = restore_original(kinds, receipt_path, journal, roots, "restored");
  journal["rollback_action"] = "restored-original";
  // A stop before this write leaves the receipt without its rollback_action. Calling again with
  // the same receipt runs the same steps and adds it, which the crash tests rely on.
  write_journal(receipt_path, journal, /*touch=*/false);
  Json record = Json::object();
  record["transaction_id"] = journal.at("transaction_id");
  record["source"] = source.string();
  record["tree_sha256"] = journal.at("tree_sha256");
  record["bytes"] = bytes;
  record["restored"] = true;
  record["reused"] = reused;
  record["receipt"] = receipt_path.string();
  record["model_format"] = "mlx";
  return record;
}

}  // namespace detail

// Binds the search to the build's own table of archive kinds; the overload in detail takes the
// table as an argument, so tests can pass another.
std::optional<base::Json> find_completed_mlx_retirement(
    const std::filesystem::path& receipts_directory, const std::filesystem::path& source,
    const std::filesystem::path& archive, const std::string& label, const std::string& tree_sha256,
    const std::vector<std::filesystem::path>& approved_roots) {
  return detail::find_completed_mlx_retirement(protected_archives::mlx_directory_kinds(),
                                               receipts_directory, source, archive, label,
                                               tree_sha256, approved_roots);
}

// Collects, by member label, what the committed journals say about one archive. Unlike the lookup
// above it neither hashes nor verifies the archive, so an entry repeats the journal and proves
// nothing about the file's present state.
base::Json completed_mlx_retirement_hints(const std::filesystem::path& receipts_directory,
                                          const std::filesystem::path& archive,
                                          const std::vector<std::filesystem::path>& root_values) {
  using namespace detail;
  const std::vector<fs::path> roots = approved_roots(root_values);
  const fs::path archive_path = base::real_path(expand(archive));
  const fs::path receipts = base::real_path(expand(receipts_directory));
  base::JsonObject hints;
  if (!exists_no_follow(receipts)) return hints;
  for (const fs::path& path : retirement::journal_files(receipts, "mlx-retirement-")) {
    const base::Json journal = read_mlx_retirement_journal(path);
    // Resolved ahead of the state test, so every journal read here needs a source, whatever its
    // state.
    const fs::path source = resolved(journal, "source");
    if (journal.at("state") != base::Json("committed") ||
        resolved(journal, "archive") != archive_path || !retirement::approved(source, roots)) {
      continue;  // a journal outside the roots is passed over silently
    }
    // When two committed journals name the same label, the one later in the order of journal_files
    // replaces the earlier.
    hints.insert_or_assign(
        journal.at("label").as_string(),
        base::JsonObject{{"source", base::Json(source.string())},
                         {"tree_sha256", journal.at("tree_sha256")},
                         {"logical_bytes", base::Json(integer_value(journal.at("bytes")))},
                         {"receipt", base::Json(path.string())}});
  }
  return hints;
}

base::Json restore_committed_mlx_retirement(
    const std::filesystem::path& receipt,
    const std::vector<std::filesystem::path>& approved_roots) {
  return detail::restore_committed_mlx_retirement(protected_archives::mlx_directory_kinds(),
                                                  receipt, approved_roots);
}

}  // namespace vellox::mlx_retirement
