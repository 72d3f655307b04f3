// The journal's names, its strict reader, the link test of every path a journal names and its
// atomic rewrite.
#include <algorithm>
#include <array>
#include <exception>

#include "base/fs.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/library/mlx_retirement/internal.hpp"

namespace vellox::mlx_retirement::detail {
namespace {

using base::Json;
using errors::VelloxError;

// A key missing from the journal arrives as a null pointer and is refused here, so callers can
// pass the result of `find` straight in. Upper-case digits are refused too.
bool lower_hex(const Json* value, std::size_t length) {
  if (value == nullptr || !value->is_string() || value->as_string().size() != length) return false;
  return std::all_of(value->as_string().begin(), value->as_string().end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool non_empty_text(const Json& journal, std::string_view key) {
  const Json* value = journal.find(key);
  return value != nullptr && value->is_string() && !value->as_string().empty();
}

// These need only be non-empty text: the two digests are not tested for length or hex digits, so
// "aa" passes as an archive_sha256.
constexpr std::array<std::string_view, 6> REQUIRED_TEXTS{
    "source", "staging", "archive", "archive_sha256", "label", "tree_sha256"};

}  // namespace

// For source "/models/pub/m" and id "01ab" this gives ".m.vellox-retiring-01ab".
// `journal_source_and_staging` computes the name again and compares, so changing the pattern makes
// journals already on disk fail.
std::string staging_path_name(const fs::path& source, std::string_view transaction_id) {
  return "." + source.filename().string() + ".vellox-retiring-" + std::string(transaction_id);
}

std::string restoring_path_name(const fs::path& source, std::string_view transaction_id) {
  return "." + source.filename().string() + ".vellox-restoring-" + std::string(transaction_id);
}

// Looks at the entry itself, so a link whose target is gone still counts as existing.
bool exists_no_follow(const fs::path& path) { return base::lstat_path(path).has_value(); }

bool is_folder(const fs::path& path) {
  const std::optional<base::FileStatus> status = base::lstat_path(path);
  return status && status->is_directory();
}

// `approved` holds strictly below a folder, so equality has to be tested separately.
bool at_or_beneath(const fs::path& path, const fs::path& folder) {
  return path == folder || retirement::approved(path, {folder});
}

// Tests the path and each of its parents up to the root, not just the last component. Components
// that do not exist pass, because a retired folder is normally absent.
fs::path safe_journal_path(const fs::path& path) {
  const fs::path absolute = fs::absolute(path);
  for (fs::path p = absolute;; p = p.parent_path()) {
    const std::optional<base::FileStatus> status = base::lstat_path(p);
    // Status carries no Windows attributes here, so a link is the whole test.
    if (status && status->is_symlink()) {
      throw VelloxError("MLX retirement journal contains an unsafe path");
    }
    // The root is its own parent, which ends the walk after the root has been tested.
    if (p == p.parent_path()) break;
  }
  return base::real_path(absolute);
}

Json read_mlx_retirement_journal(const fs::path& path) {
  // Stays outside the try block so that a link is reported as an unsafe path and not wrapped as an
  // unreadable journal.
  safe_journal_path(path);
  Json journal;
  try {
    journal = retirement::read_journal_file(path);
  } catch (const std::exception&) {
    std::throw_with_nested(VelloxError("MLX retirement journal is unreadable"));
  }
  const Json* state = journal.is_object() ? journal.find("state") : nullptr;
  const Json* version = journal.is_object() ? journal.find("version") : nullptr;
  // The order matters: the null and type tests come before the values they protect are used.
  const bool valid =
      journal.is_object() && journal.find("format") != nullptr &&
      *journal.find("format") == Json(JOURNAL_FORMAT) && version != nullptr &&
      version->is_number() && *version == Json(JOURNAL_VERSION) && state != nullptr &&
      state->is_string() &&
      std::find(std::begin(JOURNAL_STATES), std::end(JOURNAL_STATES), state->as_string_view()) !=
          std::end(JOURNAL_STATES) &&
      lower_hex(journal.find("transaction_id"), 32) &&
      std::all_of(REQUIRED_TEXTS.begin(), REQUIRED_TEXTS.end(),
                  [&](std::string_view key) { return non_empty_text(journal, key); });
  // Journals written before the folder's own permissions were recorded have no root mode.
  const Json* root_mode = valid ? journal.find("root_mode") : nullptr;
  // The big-integer test must precede `to_int64`, whose result is dereferenced without a check.
  if (!valid ||
      (root_mode != nullptr &&
       (!root_mode->is_integer() || root_mode->is_big_integer() || *root_mode->to_int64() < 0 ||
        *root_mode->to_int64() > std::int64_t{base::PERMISSION_BITS}))) {
    throw VelloxError("MLX retirement journal is malformed");
  }
  return journal;
}

std::pair<fs::path, fs::path> journal_source_and_staging(const Json& journal,
                                                         const std::vector<fs::path>& roots) {
  // Expects a journal that passed the reader, since the fields are taken without tests. Staging
  // must be exactly the sibling name derived from source and id, so a journal cannot direct later
  // steps to another folder.
  const fs::path source = safe_journal_path(journal.at("source").as_string());
  const fs::path staging = safe_journal_path(journal.at("staging").as_string());
  const std::string& id = journal.at("transaction_id").as_string();
  if (!retirement::approved(source, roots) ||
      staging != source.parent_path() / staging_path_name(source, id)) {
    throw VelloxError("MLX retirement journal escapes approved roots");
  }
  return {source, staging};
}

// With `touch` the caller's own journal object is stamped as well, so memory and disk agree;
// without it the old time is kept.
void write_journal(const fs::path& path, Json& journal, bool touch) {
  if (touch) journal["updated_unix_seconds"] = retirement::now_seconds();
  retirement::write_journal_file(path, journal);
}

}  // namespace vellox::mlx_retirement::detail
