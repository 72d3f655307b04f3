// The registry of model roots that the person added by hand: one small document that only grows.
#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/fs.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/library/diffusion_runtime/diffusion_runtime.hpp"

namespace vellox::diffusion_runtime {

namespace fs = std::filesystem;
using base::Json;
using base::JsonArray;
using base::JsonObject;
using errors::VelloxError;

namespace {

fs::path expanded(const fs::path& path) { return base::expand_user(path).value_or(path); }

// One lock per registry file for the whole process: the routes make a store per request, and two
// additions through different stores must not lose one another.
std::shared_ptr<std::recursive_mutex> registry_lock(const fs::path& path) {
  static std::mutex guard;
  static std::map<fs::path, std::shared_ptr<std::recursive_mutex>> locks;
  std::lock_guard lock(guard);
  std::shared_ptr<std::recursive_mutex>& entry = locks[path];
  if (entry == nullptr) entry = std::make_shared<std::recursive_mutex>();
  return entry;
}

// Nothing there, or a link that leads nowhere.
bool absent(const fs::path& path) {
  const std::optional<base::FileStatus> status = base::lstat_path(path);
  if (!status.has_value()) return true;
  if (!status->is_symlink()) return false;
  try {
    base::real_path_strict(path);
    return false;
  } catch (const std::system_error& error) {
    if (error.code().value() == ENOENT) return true;
    throw;
  }
}

[[noreturn]] void malformed() { throw VelloxError("local model roots registry is malformed"); }

bool is_text(const Json* value) { return value != nullptr && value->is_string(); }

void validate(const Json& document) {
  const Json* format = document.find("format");
  const Json* version = document.find("version");
  const Json* roots = document.find("roots");
  if (!is_text(format) || format->as_string_view() != ROOTS_FORMAT) malformed();
  if (version == nullptr || !version->is_integer() || version->to_int64() != ROOTS_VERSION) {
    malformed();
  }
  if (roots == nullptr || !roots->is_array()) malformed();
  for (const Json& root : roots->as_array()) {
    if (!root.is_object() || root.as_object().size() != 4) malformed();
    const Json* runtime = root.find("runtime");
    if (!is_text(root.find("id")) || !is_text(root.find("path")) ||
        !is_text(root.find("added_at")) || !is_text(runtime) ||
        runtime->as_string_view() != "comfyui") {
      malformed();
    }
  }
}

// Paths compared as paths: repeated and trailing separators and "." components do not count.
std::vector<std::string> components(const std::string& text) {
  std::vector<std::string> parts;
  std::string part;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '/') {
      if (!part.empty() && part != ".") parts.push_back(part);
      part.clear();
    } else {
      part += text[i];
    }
  }
  if (!text.empty() && text.front() == '/') parts.insert(parts.begin(), "/");
  return parts;
}

// A root whose runtime is missing or not a text never matches.
bool is_registered(const Json& root, const std::string& resolved, std::string_view runtime) {
  const Json* path = root.find("path");
  const Json* stored = root.find("runtime");
  return is_text(path) && is_text(stored) && stored->as_string_view() == runtime &&
         components(path->as_string()) == components(resolved);
}

Json with_changed(Json record, bool changed) {
  record.as_object().insert_or_assign("changed", Json(changed));
  return record;
}

}  // namespace

LocalModelRootStore::LocalModelRootStore(const fs::path& state_root)
    : path_(base::real_path(expanded(state_root)) / std::string(ROOTS_NAME)),
      lock_(registry_lock(path_)) {}

Json LocalModelRootStore::default_document() {
  return Json(JsonObject{
      {"format", Json(ROOTS_FORMAT)}, {"version", Json(ROOTS_VERSION)}, {"roots", Json::array()}});
}

Json LocalModelRootStore::status() const {
  std::lock_guard lock(*lock_);
  if (absent(path_)) return default_document();
  Json document = read_json(path_, MAX_ROOTS_BYTES);
  validate(document);
  return document;
}

Json LocalModelRootStore::add(const fs::path& path, std::string_view runtime) const {
  if (runtime != "comfyui") throw VelloxError("unsupported local model runtime root");
  // The system calls end a path at its first NUL: such a path would name another folder.
  if (path.native().find('\0') != std::string::npos) {
    throw VelloxError("local model root is missing or unsafe");
  }
  const fs::path requested = expanded(path);
  std::optional<base::FileStatus> found;
  try {
    found = base::lstat_path(requested);
  } catch (const std::system_error& error) {
    // A file where a parent folder should be: the root is missing.
    if (error.code().value() != ENOTDIR) throw;
  }
  if (!found.has_value() || found->is_symlink() || !found->is_directory()) {
    throw VelloxError("local model root is missing or unsafe");
  }
  const std::string resolved = base::real_path_strict(requested).string();

  std::lock_guard lock(*lock_);
  // Other processes (the console and its worker) add roots too: the sibling lock file orders every
  // read-change-write of the registry across them.
  const fs::path folder = path_.parent_path();
  if (!base::lstat_path(folder).has_value()) {
    base::make_directories(folder.parent_path());
    base::make_directory_if_missing(folder, base::PRIVATE_DIRECTORY_MODE);
  }
  const base::UniqueFd file_lock = base::lock_private_file(path_.string() + ".lock", true);
  Json document = status();
  JsonArray& roots = document.as_object()["roots"].as_array();
  for (const Json& root : roots) {
    if (is_registered(root, resolved, runtime)) return with_changed(root, false);
  }
  const std::string id = format::sha256_bytes(format::canonical_json(
      Json(JsonObject{{"path", Json(resolved)}, {"runtime", Json(std::string(runtime))}})));
  Json record(JsonObject{{"id", Json(id)},
                         {"path", Json(resolved)},
                         {"runtime", Json(std::string(runtime))},
                         {"added_at", Json(utc_now())}});
  roots.push_back(record);
  std::stable_sort(roots.begin(), roots.end(), [](const Json& a, const Json& b) {
    return std::pair(a.at("runtime").as_string_view(), a.at("path").as_string_view()) <
           std::pair(b.at("runtime").as_string_view(), b.at("path").as_string_view());
  });
  write_state_json(path_, document);
  return with_changed(std::move(record), true);
}

}  // namespace vellox::diffusion_runtime
