#include "vellox/console/selections.hpp"

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "base/fs.hpp"
#include "base/json_file.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"

namespace vellox::console::selections {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonObject;
using errors::VelloxError;

constexpr const char* INVALID_FOLDER = "native folder selection is invalid";
constexpr const char* UNAVAILABLE_FOLDER = "native folder selection is unavailable";
constexpr const char* UNAVAILABLE = "native folder selection is unavailable or expired";
constexpr const char* INVALID_RECORD = "native folder selection record is invalid";

// Claim files hold 32 characters; anything longer differs from every claimer.
constexpr std::uint64_t MAX_CLAIM_BYTES = 4096;
// The sweep reads records whatever their size, up to this; a larger file is left alone (the store
// never writes one).
constexpr std::uint64_t MAX_SWEPT_RECORD_BYTES = 16u << 20;

// Unix seconds of 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
constexpr std::int64_t FIRST_ISO_SECOND = -62135596800;
constexpr std::int64_t LAST_ISO_SECOND = 253402300799;

bool is_job_id(std::string_view text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::size_t code_points(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// The path as a path object spells it: repeated separators and "." components dropped, no
// trailing separator. ".." stays: resolving it lexically could step out of a linked folder.
fs::path normalised(const fs::path& path) {
  const std::string& text = path.native();
  std::string out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t slash = text.find('/', start);
    if (slash == std::string::npos) slash = text.size();
    const std::string_view part = std::string_view(text).substr(start, slash - start);
    if (!part.empty() && part != ".") {
      if (!out.empty() && out.back() != '/') out += '/';
      out += part;
    }
    if (start == 0 && !text.empty() && text.front() == '/' && out.empty()) out.push_back('/');
    start = slash + 1;
  }
  return fs::path(out);
}

// lstat for the validation of a chosen folder: a parent that is no folder, a link loop or an
// overlong name mean the folder is not there; other failures are the platform's.
std::optional<base::FileStatus> folder_status(const fs::path& path) {
  try {
    return base::lstat_path(path);
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::not_a_directory ||
        e.code() == std::errc::too_many_symbolic_link_levels ||
        e.code() == std::errc::filename_too_long) {
      return std::nullopt;
    }
    throw;
  }
}

// The nearest folder above `path` that can be looked at: the one whose entries cannot be reached.
fs::path unreadable_ancestor(const fs::path& path) {
  for (fs::path at = path.parent_path(); at != at.parent_path(); at = at.parent_path()) {
    try {
      (void)base::lstat_path(at);
      return at;
    } catch (const std::system_error&) {
    }
  }
  return path.root_path();
}

fs::path checked_folder(const fs::path& path) {
  const std::optional<base::FileStatus> status = folder_status(path);
  if (!status || !status->is_directory()) throw VelloxError(UNAVAILABLE_FOLDER);
  const fs::path resolved = base::real_path_strict(path);
  const std::optional<base::FileStatus> again = folder_status(resolved);
  if (!again || !again->is_directory()) throw VelloxError(UNAVAILABLE_FOLDER);
  return resolved;
}

fs::path safe_folder(const std::string& value) {
  if (value.empty() || value.find('\0') != std::string::npos ||
      code_points(value) > MAX_FOLDER_CHARACTERS) {
    throw VelloxError(INVALID_FOLDER);
  }
  const std::optional<fs::path> expanded = base::expand_user(fs::path(value));
  const fs::path path = normalised(expanded ? *expanded : fs::path(value));
  if (!path.is_absolute()) throw VelloxError(UNAVAILABLE_FOLDER);
  try {
    return checked_folder(path);
  } catch (const std::system_error& error) {
    // A folder beneath one that denies its entries is a refused selection, named, not a fault.
    if (error.code() != std::errc::permission_denied &&
        error.code() != std::errc::operation_not_permitted) {
      throw;
    }
    std::throw_with_nested(VelloxError(std::string(UNAVAILABLE_FOLDER) + ": " +
                                       base::quoted(unreadable_ancestor(path).string()) +
                                       " cannot be read"));
  }
}

// ASCII content of a small file opened without following a link; nullopt when it is too long to
// be a claimer's id.
std::optional<std::string> read_claim(const fs::path& path) {
  const std::optional<base::Bytes> bytes = base::read_file_bounded(path, MAX_CLAIM_BYTES);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

bool is_symlink_at(const fs::path& path) {
  const std::optional<base::FileStatus> status = base::lstat_path(path);
  return status && status->is_symlink();
}

Json public_document(const std::string& token, const std::string& name, std::int64_t expires_at) {
  return Json(JsonObject{{"selection_token", Json(token)},
                         {"name", Json(name)},
                         {"expires_at", Json(iso_utc(expires_at))}});
}

// A record read back by token: our format and version, texts in path and name, and an integer
// expiry that the public document can show.
bool is_valid_record(const Json& record) {
  if (!record.is_object()) return false;
  const Json* format = record.find("format");
  const Json* version = record.find("version");
  const Json* path = record.find("path");
  const Json* name = record.find("name");
  const Json* expires = record.find("expires_at");
  if (format == nullptr || !format->is_string() || format->as_string() != SELECTION_FORMAT) {
    return false;
  }
  if (version == nullptr || !version->is_integer() || version->to_int64() != SELECTION_VERSION) {
    return false;
  }
  if (path == nullptr || !path->is_string() || name == nullptr || !name->is_string()) return false;
  if (expires == nullptr || !expires->is_integer()) return false;
  const std::optional<std::int64_t> at = expires->to_int64();
  return at && *at >= FIRST_ISO_SECOND && *at <= LAST_ISO_SECOND;
}

// Whether the sweep keeps the record at `path`: its expiry, read leniently, is not before `now`.
bool sweep_keeps(const fs::path& path, std::int64_t now) {
  Json document;
  try {
    document = base::read_json_file(
        path, {.max_bytes = MAX_SWEPT_RECORD_BYTES, .options = base::JsonReadOptions::lenient()});
  } catch (const base::JsonFileError& error) {
    // Too large to judge is kept; anything unreadable goes.
    return error.problem() == base::JsonFileError::Problem::TooLarge;
  }
  if (!document.is_object()) return false;
  const Json* expires = document.find("expires_at");
  if (expires == nullptr) return false;
  if (expires->is_integer()) {
    const std::optional<std::int64_t> at = expires->to_int64();
    if (at) return *at >= now;
    return expires->integer_text().front() != '-';  // beyond int64: far in the future or past
  }
  if (expires->is_float()) {
    const double at = expires->as_float();
    return std::isfinite(at) && std::trunc(at) >= static_cast<double>(now);
  }
  if (expires->is_string()) {
    const std::optional<std::int64_t> at = base::parse_decimal_integer(expires->as_string());
    return at && *at >= now;
  }
  return false;
}

}  // namespace

std::int64_t selection_ttl_from_environment() {
  const char* value = std::getenv("VELLOX_SELECTION_TTL_SECONDS");
  if (value == nullptr) return DEFAULT_TTL_SECONDS;
  return base::parse_decimal_integer(value).value_or(DEFAULT_TTL_SECONDS);
}

std::string iso_utc(std::int64_t timestamp) {
  if (timestamp < FIRST_ISO_SECOND || timestamp > LAST_ISO_SECOND) {
    throw std::out_of_range("timestamp is outside the years 1 to 9999");
  }
  return base::utc_timestamp(std::chrono::sys_seconds{std::chrono::seconds{timestamp}});
}

std::int64_t system_seconds() {
  using namespace std::chrono;
  return floor<seconds>(system_clock::now()).time_since_epoch().count();
}

NativeSelectionStore::NativeSelectionStore(const database::Database& database,
                                           std::int64_t ttl_seconds, Clock clock)
    // The database's folder is resolved now; the store's own folder is not, so that a link put
    // in its place is refused rather than followed.
    : root_(base::real_path(database.path().parent_path()) / "native-selections"),
      ttl_seconds_(std::clamp(ttl_seconds, MIN_TTL_SECONDS, MAX_TTL_SECONDS)),
      clock_(std::move(clock)) {}

const fs::path& NativeSelectionStore::ensure_root() const {
  if (is_symlink_at(root_)) throw VelloxError("native selection store cannot be a symbolic link");
  base::make_directories(root_.parent_path());
  base::make_directory_if_missing(root_, base::PRIVATE_DIRECTORY_MODE);
  try {
    // A folder made earlier with wider bits, or narrowed by the umask, ends private too.
    base::UniqueFd fd = base::open_directory(root_, /*follow=*/false);
    base::set_permissions_fd(fd.get(), base::PRIVATE_DIRECTORY_MODE);
  } catch (const std::system_error&) {
    // The mode is a precaution; the lookups that follow report a folder that is really unusable.
  }
  return root_;
}

NativeSelectionStore::Paths NativeSelectionStore::paths(const std::string& token) const {
  if (!format::is_digest(token)) throw VelloxError("native folder selection token is invalid");
  const std::string digest = format::sha256_bytes(std::string_view(token));
  const fs::path& root = ensure_root();
  return {root / (digest + ".json"), root / (digest + ".claim")};
}

NativeSelectionStore::Entry NativeSelectionStore::read(const std::string& token) const {
  Paths p = paths(token);
  const std::optional<base::FileStatus> status = base::lstat_path(p.record);
  if (!status || status->is_symlink() || !status->is_regular()) throw VelloxError(UNAVAILABLE);
  if (status->size > MAX_RECORD_BYTES) throw VelloxError(INVALID_RECORD);
  Json record;
  try {
    record = base::read_json_file(
        p.record, {.max_bytes = MAX_RECORD_BYTES, .options = base::JsonReadOptions::lenient()});
  } catch (const base::JsonFileError& error) {
    base::throw_with_cause(error, VelloxError(INVALID_RECORD));
  }
  if (!is_valid_record(record)) throw VelloxError(INVALID_RECORD);
  if (*record.at("expires_at").to_int64() < clock_()) {
    base::remove_file(p.record);
    base::remove_file(p.claim);
    throw VelloxError(UNAVAILABLE);
  }
  return {std::move(record), std::move(p)};
}

Json NativeSelectionStore::register_folder(const std::string& folder) const {
  const fs::path source = safe_folder(folder);
  cleanup_expired();
  const std::string token = base::random_hex(32);
  const Paths p = paths(token);
  const std::int64_t now = clock_();
  const std::int64_t expires = now + ttl_seconds_;
  const std::string name =
      source.filename().empty() ? source.root_path().string() : source.filename().string();
  const Json record(JsonObject{{"format", Json(SELECTION_FORMAT)},
                               {"version", Json(SELECTION_VERSION)},
                               {"path", Json(source.string())},
                               {"name", Json(name)},
                               {"created_at", Json(now)},
                               {"expires_at", Json(expires)}});
  const std::string payload = format::canonical_json(record);
  base::atomic_write_file(
      p.record,
      base::ByteView(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()),
      {.mode = base::PRIVATE_FILE_MODE, .overwrite = true});
  return public_document(token, name, expires);
}

Json NativeSelectionStore::public_selection(const std::string& token) const {
  const Entry entry = read(token);
  return public_document(token, entry.record.at("name").as_string(),
                         *entry.record.at("expires_at").to_int64());
}

fs::path NativeSelectionStore::claim(const std::string& token,
                                     const std::string& analysis_job_id) const {
  if (!is_job_id(analysis_job_id)) throw VelloxError("native selection claim is invalid");
  const Entry entry = read(token);
  bool existed = false;
  try {
    // Exclusive creation: of two claimers exactly one creates the file. A link at the name, even
    // a dangling one, counts as an existing claim.
    base::UniqueFd fd =
        base::open_file(entry.paths.claim, O_WRONLY | O_CREAT | O_EXCL, base::PRIVATE_FILE_MODE);
    base::write_all(fd.get(),
                    base::ByteView(reinterpret_cast<const std::uint8_t*>(analysis_job_id.data()),
                                   analysis_job_id.size()));
    base::sync_fd(fd.get());
    fd.close();
  } catch (const std::system_error& e) {
    if (e.code() != std::errc::file_exists) throw;
    existed = true;
  }
  if (existed) {
    if (is_symlink_at(entry.paths.claim) || read_claim(entry.paths.claim) != analysis_job_id) {
      throw VelloxError("native folder selection was already used");
    }
  }
  return safe_folder(entry.record.at("path").as_string());
}

fs::path NativeSelectionStore::resolve(const std::string& token,
                                       const std::string& analysis_job_id) const {
  const Entry entry = read(token);
  const std::optional<base::FileStatus> status = base::lstat_path(entry.paths.claim);
  if (!status || status->is_symlink() || !status->is_regular() ||
      read_claim(entry.paths.claim) != analysis_job_id) {
    throw VelloxError("native folder selection is not owned by this analysis");
  }
  return safe_folder(entry.record.at("path").as_string());
}

void NativeSelectionStore::revoke(const std::string& token,
                                  const std::optional<std::string>& analysis_job_id) const {
  std::optional<Entry> entry;
  try {
    entry = read(token);
  } catch (const VelloxError&) {
    return;
  }
  if (analysis_job_id) {
    const std::optional<base::FileStatus> status = base::lstat_path(entry->paths.claim);
    if (status && status->is_symlink()) {
      // A dangling link is no claim; a link to a file is someone else's doing: leave it all.
      std::error_code ignored;
      if (fs::exists(entry->paths.claim, ignored)) return;
    } else if (status && read_claim(entry->paths.claim) != *analysis_job_id) {
      return;
    }
  }
  base::remove_file(entry->paths.record);
  base::remove_file(entry->paths.claim);
}

std::int64_t NativeSelectionStore::cleanup_expired() const {
  const fs::path& root = ensure_root();
  const std::int64_t now = clock_();
  std::int64_t removed = 0;
  for (const std::string& name : base::list_directory(root)) {
    if (!name.ends_with(".json")) continue;
    const fs::path path = root / name;
    const std::optional<base::FileStatus> status = base::lstat_path(path);
    if (!status || status->is_symlink() || !status->is_regular()) continue;
    if (sweep_keeps(path, now)) continue;
    base::remove_file(path);
    base::remove_file(root / (name.substr(0, name.size() - 5) + ".claim"));
    ++removed;
  }
  return removed;
}

}  // namespace vellox::console::selections
