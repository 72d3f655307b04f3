// The desktop front end's files, served from the UI folder as a single-page application: every path
// that names no file of the folder gets its index page.
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "base/fs.hpp"
#include "vellox/console/app/internal.hpp"

namespace vellox::console::app {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::http::Call;
using base::http::HttpError;
using base::http::Response;

constexpr const char* INDEX_CACHE = "no-store";
constexpr const char* ASSET_CACHE = "public, max-age=31536000, immutable";

bool lies_inside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

// `candidate` as the entry it names: without trailing separators, which would make a test of the
// entry itself follow a final link.
fs::path entry_path(const fs::path& candidate) {
  std::string text = candidate.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(text);
}

// The regular file inside the UI folder that `requested` names, with its identity, or nullopt when
// the index answers instead.
std::optional<std::pair<fs::path, base::FileIdentity>> named_file(const fs::path& frontend,
                                                                  const std::string& requested) {
  // A NUL would cut the path short in every system call: it names no file.
  if (requested.find('\0') != std::string::npos) return std::nullopt;
  const fs::path candidate = frontend / requested;
  std::error_code error;
  const fs::path resolved = base::real_path_strict(candidate, error);
  if (error) return std::nullopt;  // missing, a broken link, refused, too long, ...
  try {
    const std::optional<base::FileStatus> entry = base::lstat_path(entry_path(candidate));
    if (!entry || entry->is_symlink()) return std::nullopt;
    if (!lies_inside(resolved, frontend)) return std::nullopt;
    const std::optional<base::FileStatus> file = base::lstat_path(resolved);
    if (!file || !file->is_regular()) return std::nullopt;
    return std::pair{resolved, file->identity()};
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

Response desktop_frontend(const AppContext& context, const std::string& requested) {
  // An API path that no route took never falls back to the interface.
  if (requested.starts_with("api/") || !context.frontend || !context.index) {
    throw HttpError(404, Json("not_found"));
  }
  std::optional<std::pair<fs::path, base::FileIdentity>> answer =
      named_file(*context.frontend, requested);
  const bool is_index = !answer || answer->first == *context.index;
  if (!answer) {
    // The index was checked at start; should it have gone or changed kind since, its identity
    // stays empty and the server refuses to send it.
    base::FileIdentity identity{};
    try {
      const std::optional<base::FileStatus> status = base::lstat_path(*context.index);
      if (status && status->is_regular()) identity = status->identity();
    } catch (const std::system_error&) {
    }
    answer.emplace(*context.index, identity);
  }
  // The server opens the file without following a link and sends it only while it is still the
  // file found here, so a swap after this check cannot serve another file.
  Response response = Response::send_file({.path = answer->first, .identity = answer->second});
  for (const base::http::Headers::Field& field : context.security_headers.fields()) {
    response.headers.set(field.name, field.value);
  }
  response.headers.set("Cache-Control", is_index ? INDEX_CACHE : ASSET_CACHE);
  return response;
}

}  // namespace

base::http::Route frontend_route(AppContext& context) {
  base::http::Route declared = route("GET", "/{requested_path:path}", 200, "desktop_frontend");
  declared.in_schema = false;
  declared.params = {base::http::path_param("requested_path")};
  declared.respond = [&context](Call& call) -> Response {
    return desktop_frontend(context, call.params.text("requested_path"));
  };
  return declared;
}

}  // namespace vellox::console::app
