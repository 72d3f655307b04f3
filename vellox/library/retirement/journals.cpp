#include <algorithm>
#include <array>
#include <exception>
#include <set>

#include "base/fs.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/library/retirement/retirement.hpp"

namespace vellox::retirement {
namespace {

namespace fs = std::filesystem;
using base::Json;
using errors::VelloxError;

fs::path expanded(const fs::path& path) { return base::expand_user(path).value_or(path); }

// Strictly below the root: the root itself is not approved.
bool strictly_below(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;
    if (p == path.end() || *p != *r) return false;
  }
  for (; p != path.end(); ++p) {
    if (!p->empty()) return true;
  }
  return false;
}

std::vector<fs::path> approved(const std::vector<fs::path>& values) {
  std::vector<fs::path> roots;
  for (const fs::path& value : values) {
    const fs::path path = expanded(value);
    const std::optional<base::FileStatus> own = base::lstat_path(path);
    if (own && own->is_symlink()) {
      throw VelloxError("approved LM Studio root cannot be a symbolic link");
    }
    const fs::path resolved = base::real_path(path);
    std::error_code error;
    if (!fs::is_directory(resolved, error))
      throw VelloxError("approved LM Studio root is unavailable");
    roots.push_back(resolved);
  }
  if (roots.empty()) throw VelloxError("MLX retirement requires an approved models root");
  return roots;
}

bool lower_hex(const Json* value, std::size_t length) {
  if (value == nullptr || !value->is_string() || value->as_string().size() != length) return false;
  return std::all_of(value->as_string().begin(), value->as_string().end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool non_empty_text(const Json& journal, std::string_view key) {
  const Json* value = journal.find(key);
  return value != nullptr && value->is_string() && !value->as_string().empty();
}

constexpr std::array<std::string_view, 6> REQUIRED_TEXTS{
    "source", "staging", "archive", "archive_sha256", "label", "tree_sha256"};

// The strict reading of one MLX journal: every failure is an error of the whole call.
Json read_mlx_journal(const fs::path& path) {
  Json journal;
  try {
    base::ReadableFile file = base::open_regular_file(path, base::Links::Refuse);
    const std::optional<base::Bytes> bytes =
        base::read_fd_bounded(file.fd.get(), MAX_JOURNAL_BYTES);
    if (!bytes) throw std::length_error("journal exceeds its size limit");
    journal = base::parse_json(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()),
        base::JsonReadOptions::lenient());
  } catch (const std::exception&) {
    std::throw_with_nested(VelloxError("MLX retirement journal is unreadable"));
  }
  static const std::set<std::string> states{"prepared",    "staged",    "committing", "committed",
                                            "rolled_back", "restoring", "restored",   "recovered"};
  const Json* state = journal.is_object() ? journal.find("state") : nullptr;
  const bool valid =
      journal.is_object() && journal.find("format") != nullptr &&
      *journal.find("format") == Json(MLX_JOURNAL_FORMAT) && journal.find("version") != nullptr &&
      journal.find("version")->is_number() &&
      *journal.find("version") == Json(MLX_JOURNAL_VERSION) && state != nullptr &&
      state->is_string() && states.contains(state->as_string()) &&
      lower_hex(journal.find("transaction_id"), 32) &&
      std::all_of(REQUIRED_TEXTS.begin(), REQUIRED_TEXTS.end(),
                  [&](std::string_view key) { return non_empty_text(journal, key); });
  if (!valid) throw VelloxError("MLX retirement journal is malformed");
  return journal;
}

std::int64_t integer_value(const Json& value) {
  if (value.is_integer() && value.to_int64()) return *value.to_int64();
  if (value.is_bool()) return value.as_bool() ? 1 : 0;
  if (value.is_float()) return static_cast<std::int64_t>(value.as_float());
  throw std::invalid_argument("journal bytes is not an integer");
}

}  // namespace

std::optional<Json> read_journal_bounded(const fs::path& path) {
  try {
    base::ReadableFile file = base::open_regular_file(path, base::Links::Refuse);
    const std::optional<base::Bytes> bytes =
        base::read_fd_bounded(file.fd.get(), MAX_JOURNAL_BYTES);
    if (!bytes) return std::nullopt;
    return base::parse_json(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()),
        base::JsonReadOptions::lenient());
  } catch (const std::system_error&) {
    return std::nullopt;
  } catch (const base::JsonParseError&) {
    return std::nullopt;
  }
}

std::vector<fs::path> journal_files(const fs::path& receipts, std::string_view prefix) {
  std::vector<std::string> names;
  try {
    names = base::list_directory(receipts);
  } catch (const std::system_error&) {
    return {};
  }
  std::sort(names.begin(), names.end());
  std::vector<fs::path> files;
  for (const std::string& name : names) {
    if (name.starts_with(prefix) && name.size() >= prefix.size() + 5 && name.ends_with(".json")) {
      files.push_back(receipts / name);
    }
  }
  return files;
}

Json completed_mlx_retirement_hints(const fs::path& receipts_directory, const fs::path& archive,
                                    const std::vector<fs::path>& approved_roots) {
  const std::vector<fs::path> roots = approved(approved_roots);
  const fs::path archive_path = base::real_path(expanded(archive));
  const fs::path receipts = base::real_path(expanded(receipts_directory));
  base::JsonObject hints;
  std::error_code error;
  if (!fs::exists(receipts, error)) return hints;
  for (const fs::path& path : journal_files(receipts, "mlx-retirement-")) {
    const Json journal = read_mlx_journal(path);
    const fs::path source = base::real_path(fs::path(journal.at("source").as_string()));
    if (journal.at("state") != Json("committed")) continue;
    if (base::real_path(fs::path(journal.at("archive").as_string())) != archive_path) continue;
    if (std::none_of(roots.begin(), roots.end(),
                     [&](const fs::path& root) { return strictly_below(source, root); })) {
      continue;
    }
    hints.insert_or_assign(
        journal.at("label").as_string(),
        base::JsonObject{{"source", Json(source.string())},
                         {"tree_sha256", journal.at("tree_sha256")},
                         {"logical_bytes", Json(integer_value(journal.at("bytes")))},
                         {"receipt", Json(path.string())}});
  }
  return hints;
}

}  // namespace vellox::retirement
