// The Model Lab's run history: one canonical JSON document of the newest runs, read afresh by
// every operation and replaced whole by every change.
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/console/model_lab/model_lab.hpp"

namespace vellox::console::model_lab {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonArray;
using base::JsonObject;

// Stored runs go from oldest to newest, so a surplus is cut from the front: 61 runs lose their
// first, while 60 or fewer pass unchanged. The size check is needed because end() minus 60 on a
// shorter array would point before its beginning.
JsonArray newest(JsonArray runs) {
  if (runs.size() > MAX_HISTORY_RUNS) {
    runs.erase(runs.begin(), runs.end() - static_cast<std::ptrdiff_t>(MAX_HISTORY_RUNS));
  }
  return runs;
}

[[noreturn]] void unsafe() {
  throw std::system_error(std::make_error_code(std::errc::operation_not_permitted),
                          "unsafe Model Lab history path");
}

}  // namespace

JsonArray ModelLabHistory::runs() const {
  // append, upsert and clear call this method while already holding the lock, which works only
  // because the mutex is recursive.
  std::lock_guard guard(lock_);
  const std::optional<base::FileStatus> status = base::lstat_path(path_);
  if (!status.has_value() || status->is_symlink() || !status->is_regular()) return {};
  // Sixty runs of the largest prompt and output stay far below this bound.
  std::optional<base::Bytes> bytes;
  try {
    bytes = base::read_file_bounded(path_, std::uint64_t{256} << 20);
  } catch (const std::system_error&) {
    return {};
  }
  if (!bytes.has_value()) return {};
  const std::string text(base::as_chars(*bytes));
  Json document;
  try {
    if (!base::is_valid_utf8(text)) return {};
    document = base::parse_json(text);
  } catch (const std::exception&) {
    return {};
  }
  if (!document.is_object()) return {};
  const Json* format = document.find("format");
  const Json* version = document.find("version");
  const Json* runs = document.find("runs");
  // Format and version must both match, so raising HISTORY_VERSION makes files already written
  // read as empty, and the next append then replaces them.
  if (format == nullptr || *format != Json(HISTORY_FORMAT) || version == nullptr ||
      !version->is_integer() || *version != Json(HISTORY_VERSION) || runs == nullptr ||
      !runs->is_array()) {
    return {};
  }
  // Entries that are not objects are dropped one by one, leaving the other runs of the file
  // readable.
  JsonArray kept;
  for (const Json& run : runs->as_array()) {
    if (run.is_object()) kept.push_back(run);
  }
  return newest(std::move(kept));
}

JsonArray ModelLabHistory::append(const Json& run) {
  std::lock_guard guard(lock_);
  JsonArray stored = runs();
  stored.push_back(run);
  stored = newest(std::move(stored));
  write(stored);
  return stored;
}

// An updated run moves to the newest place instead of keeping its old one: with a, b, c stored,
// upserting b leaves a, c, b. The identity is checked before the lock and the read, so a refused
// run changes nothing.
JsonArray ModelLabHistory::upsert(const Json& run) {
  const Json* id = run.is_object() ? run.find("id") : nullptr;
  if (id == nullptr || !id->is_string() || id->as_string().empty()) {
    throw std::invalid_argument("Model Lab run requires an identity");
  }
  std::lock_guard guard(lock_);
  JsonArray stored;
  for (Json& earlier : runs()) {
    const Json* earlier_id = earlier.find("id");
    // Stored runs without an "id" cannot match and are kept.
    if (earlier_id == nullptr || *earlier_id != *id) stored.push_back(std::move(earlier));
  }
  stored.push_back(run);
  stored = newest(std::move(stored));
  write(stored);
  return stored;
}

std::int64_t ModelLabHistory::clear() {
  std::lock_guard guard(lock_);
  // Counted before the write, which leaves a file with an empty run list behind. A file that
  // cannot be read counts as 0 and is still replaced, unless the write itself refuses the path.
  const auto count = static_cast<std::int64_t>(runs().size());
  write({});
  return count;
}

void ModelLabHistory::write(const JsonArray& runs) const {
  const fs::path folder = path_.parent_path();
  base::make_directories(folder, 0700);
  const std::optional<base::FileStatus> folder_status = base::lstat_path(folder);
  const std::optional<base::FileStatus> file_status = base::lstat_path(path_);
  // Either status may be absent, as with the file before the first write; only an existing link is
  // refused, and that happens before publication begins.
  if ((folder_status.has_value() && folder_status->is_symlink()) ||
      (file_status.has_value() && file_status->is_symlink())) {
    unsafe();
  }
  const std::string bytes = format::canonical_json(Json(JsonObject{
      {"format", Json(HISTORY_FORMAT)}, {"version", Json(HISTORY_VERSION)}, {"runs", Json(runs)}}));
  base::FilePublication publication(path_, {.mode = 0600});
  publication.write(
      base::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  publication.commit();
}

}  // namespace vellox::console::model_lab
