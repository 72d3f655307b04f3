// Finding OpenCode: its configuration file, the providers configured there by kind of backend, and
// whether its executable is present. Discovery only reads.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <system_error>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/tools/opencode_integration/opencode_integration.hpp"

namespace vellox::opencode_integration {
namespace {

namespace fs = std::filesystem;
using errors::VelloxError;

// A variable set to the empty string counts as unset, so the callers go on to their next source.
// The value is copied because a later change of the environment may invalidate the pointer from
// getenv.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// The overload with an error code does not throw: a path that cannot be examined counts as absent,
// and so does a link whose target is gone.
bool exists_following_links(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

bool is_loopback_host(const std::string& host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

// The host stays empty when the URL has no authority, and the port stays unset when the URL names
// none; default ports are not filled in.
struct SplitUrl {
  std::string host;
  std::optional<unsigned> port;
};

// Without the cast, bytes above 0x7f would be negative where char is signed and would count as
// blank.
bool is_control_or_blank(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// Generic URL syntax: [scheme ":"] ["//" authority] ...; nullopt when the URL cannot be split
// (unbalanced IPv6 brackets, a port that is not 0 to 65535).
std::optional<SplitUrl> split_url(std::string_view url) {
  while (!url.empty() && is_control_or_blank(url.front())) url.remove_prefix(1);
  while (!url.empty() && is_control_or_blank(url.back())) url.remove_suffix(1);
  std::string_view rest = url;
  // A scheme: a letter, then letters, digits, "+", "-" or ".", then a colon.
  if (!rest.empty() && std::isalpha(static_cast<unsigned char>(rest.front()))) {
    std::size_t i = 1;
    while (i < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[i])) ||
                               rest[i] == '+' || rest[i] == '-' || rest[i] == '.')) {
      ++i;
    }
    // Without a colon after the run of letters nothing is removed. A URL without slashes loses its
    // host here: "localhost:1234/v1" is read as scheme "localhost" with the rest "1234/v1", so it
    // ends with an empty host.
    if (i < rest.size() && rest[i] == ':') rest.remove_prefix(i + 1);
  }
  SplitUrl split;
  if (!rest.starts_with("//")) return split;  // no authority: the empty host
  rest.remove_prefix(2);
  // The authority ends at the first slash, question mark or hash; without one, find_first_of gives
  // npos and substr takes the whole rest.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The last "@" ends the user information, so "user:a@b@localhost:1234" leaves "localhost:1234".
  const std::size_t at = authority.rfind('@');
  std::string_view host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
  const bool open = host_port.find('[') != std::string_view::npos;
  const bool close = host_port.find(']') != std::string_view::npos;
  if (open != close) return std::nullopt;
  std::string_view host;
  std::string_view port;
  bool has_port = false;
  if (open) {
    const std::size_t begin = host_port.find('[');
    const std::size_t end = host_port.find(']', begin);
    // Both brackets are present but in the wrong order, as in "]a[".
    if (end == std::string_view::npos) return std::nullopt;
    // For "[::1]:1234" the brackets are at 0 and 4, the host is "::1", and the text after them,
    // ":1234", gives the port "1234".
    host = host_port.substr(begin + 1, end - begin - 1);
    const std::string_view after = host_port.substr(end + 1);
    const std::size_t colon = after.find(':');
    if (colon != std::string_view::npos) has_port = true, port = after.substr(colon + 1);
  } else {
    const std::size_t colon = host_port.find(':');
    // The first colon divides host and port, and without one substr takes everything as host. With
    // "localhost:1:2" the port becomes "1:2" and fails the digit test below.
    host = host_port.substr(0, colon);
    if (colon != std::string_view::npos) has_port = true, port = host_port.substr(colon + 1);
  }
  split.host = base::ascii_lower(host);
  // A colon with nothing after it, as in "localhost:", is treated like no port at all.
  if (has_port && !port.empty()) {
    // At most five digits reach stoul, so it can neither throw nor overflow. "99999" passes this
    // test and is caught by the range check that follows.
    if (port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    const unsigned value = static_cast<unsigned>(std::stoul(std::string(port)));
    if (value > 65535) return std::nullopt;
    split.port = value;
  }
  return split;
}

// AT_EACCESS asks with the effective user and group ids, the ones an actual execution would use,
// where plain access would take the real ids.
bool may_execute(const fs::path& path) {
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// Walks the search path in order and returns the first hit. An unset PATH falls back to the system
// default, while a PATH set to the empty string yields no directory and so no result.
std::optional<fs::path> search_path_for_opencode() {
  const char* raw = std::getenv("PATH");
  std::string search;
  if (raw == nullptr) {
    // confstr reports the needed size including the terminating null. The buffer is sized to that
    // for the second call and then cut by one, so the null does not end up in the last directory
    // name.
    const std::size_t length = ::confstr(_CS_PATH, nullptr, 0);
    if (length > 0) {
      search.resize(length);
      ::confstr(_CS_PATH, search.data(), length);
      search.resize(length - 1);
    }
  } else {
    search = raw;
  }
  std::set<std::string> seen;
  std::size_t begin = 0;
  // The comparison includes the end so that the piece after the last colon is handled. For "a:b",
  // begin takes the values 0 and 2, then becomes 4, past the size of 3, and the loop stops.
  while (begin <= search.size()) {
    std::size_t end = search.find(':', begin);
    if (end == std::string::npos) end = search.size();
    const std::string directory = search.substr(begin, end - begin);
    begin = end + 1;
    // Empty pieces, which shells traditionally take as the current folder, are skipped here, and a
    // directory listed twice is tried once.
    if (directory.empty() || !seen.insert(directory).second) continue;
    const fs::path candidate = fs::path(directory) / "opencode";
    std::error_code error;
    // Directories need their own test, because the execute permission on a directory means it may
    // be entered and would pass may_execute.
    if (fs::exists(candidate, error) && !fs::is_directory(candidate, error) &&
        may_execute(candidate)) {
      return candidate;
    }
  }
  return std::nullopt;
}

// Call it only while an exception is being handled, which it attaches as the nested cause of the
// new error.
[[noreturn]] void fail_read(const char* message) { std::throw_with_nested(VelloxError(message)); }

}  // namespace

namespace detail {

// Does not fail on a path that cannot be resolved: it falls back first to the path as given, then
// to a purely textual clean-up, so the result may still contain links. The last step leaves the
// root folder alone, which has no relative part.
fs::path normalise(const fs::path& path) {
  std::error_code error;
  fs::path absolute = fs::absolute(path, error);
  if (error) absolute = path;
  fs::path resolved = base::real_path(absolute, error);
  if (error) resolved = absolute.lexically_normal();
  // "a/b/.." and "a/b/" name the folder a/b itself, without the trailing separator.
  if (!resolved.has_filename() && resolved.has_relative_path()) resolved = resolved.parent_path();
  return resolved;
}

std::string backend(const base::Json& config) {
  if (!config.is_object()) return "unknown";
  const base::Json* options = config.find("options");
  if (options == nullptr || !options->is_object()) return "unknown";
  const base::Json* base_url = options->find("baseURL");
  if (base_url == nullptr || !base_url->is_string()) return "unknown";
  const auto split = split_url(base_url->as_string());
  if (!split) return "invalid";
  if (!is_loopback_host(split->host)) return "remote";
  // An unset port compares unequal to any number, so a loopback URL without a port falls through
  // to the last return.
  if (split->port == 1234u) return "lmstudio";
  if (split->port == 11434u) return "ollama";
  return "local_openai_compatible";
}

}  // namespace detail

// The first source that is present decides: the explicit home, USERPROFILE, HOME, then the user
// database. The result is nullopt only when the database has no usable folder either.
std::optional<fs::path> resolve_user_home(const std::optional<fs::path>& explicit_home) {
  if (explicit_home) return detail::normalise(*explicit_home);
  if (auto value = env("USERPROFILE")) return detail::normalise(*value);
  if (auto value = env("HOME")) return detail::normalise(*value);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system states no limit, hence the fixed size as a fallback.
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry and then leaves found null, so both must
  // be tested. pw_dir points into buffer, which therefore has to live until the path has been
  // built from it.
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
    return std::nullopt;
  }
  return detail::normalise(found->pw_dir);
}

std::vector<fs::path> opencode_config_candidates(const std::optional<fs::path>& home) {
  std::optional<std::string> configured = env("VELLOX_OPENCODE_CONFIG");
  if (!configured) configured = env("OPENCODE_CONFIG");
  // A configured path is the only candidate, even if no file is there; the folders below the home
  // are then not considered.
  if (configured) return {detail::normalise(*configured)};
  const auto user_home = resolve_user_home(home);
  if (!user_home) return {};
  const auto xdg = env("XDG_CONFIG_HOME");
  // XDG_CONFIG_HOME replaces only the .config folder. A home must still have been resolved above,
  // even though its value is then not used.
  const fs::path root = xdg ? detail::normalise(*xdg) : *user_home / ".config";
  const fs::path folder = root / "opencode";
  // The order is the preference: with both files present, find_opencode_config takes the .jsonc
  // one.
  return {folder / "opencode.jsonc", folder / "opencode.json"};
}

// Returns a path even when no candidate exists, so having a result does not mean that there is a
// file. nullopt means that no candidate could be formed because no home was found.
std::optional<fs::path> find_opencode_config(const std::optional<fs::path>& home) {
  const auto candidates = opencode_config_candidates(home);
  if (candidates.empty()) return std::nullopt;
  for (const fs::path& candidate : candidates) {
    if (exists_following_links(candidate)) return candidate;
  }
  return candidates.front();
}

OpenCodeConfig read_opencode_config(const fs::path& path) {
  OpenCodeConfig config;
  try {
    const auto status = base::lstat_path(path);
    if (!status) {
      // A missing file is turned into the same error code that an open would give if the file
      // vanished after the status, so one handler below covers both.
      throw std::system_error(ENOENT, std::generic_category(), "no such file " + path.string());
    }
    if (status->is_symlink() || !status->is_regular()) {
      throw VelloxError("OpenCode configuration is not a safe regular file");
    }
    // An empty file is refused by its size and does not reach the parser. A size equal to the
    // bound is accepted.
    if (status->size == 0 || status->size > MAX_CONFIG_BYTES) {
      throw VelloxError("OpenCode configuration size is invalid");
    }
    // The open refuses a link put in place since the status was taken; a file that grew past the
    // bound in the meantime is refused by the bounded read.
    base::ReadableFile file = base::open_regular_file(path, base::Links::Refuse);
    auto bytes = base::read_fd_bounded(file.fd.get(), MAX_CONFIG_BYTES);
    // No value means more bytes than the bound, and an empty one means the file was emptied after
    // its status was taken.
    if (!bytes || bytes->empty()) throw VelloxError("OpenCode configuration size is invalid");
    config.raw = std::move(*bytes);
  } catch (const VelloxError&) {
    throw;
  } catch (const std::system_error& error) {
    if (error.code() == std::errc::no_such_file_or_directory) {
      fail_read("OpenCode configuration is unavailable");
    }
    fail_read("OpenCode configuration cannot be read");
  }
  // The untouched bytes stay in raw, which discover_opencode hashes, while text is the copy that
  // is checked and parsed.
  config.text.assign(config.raw.begin(), config.raw.end());
  if (!base::is_valid_utf8(config.text)) {
    try {
      // Thrown and caught on the spot so that fail_read has a current exception to attach, and the
      // byte offset is kept as the cause.
      throw std::invalid_argument("invalid UTF-8 at byte " +
                                  std::to_string(base::utf8_error_offset(config.text)));
    } catch (const std::invalid_argument&) {
      fail_read("OpenCode configuration cannot be read");
    }
  }
  // Runs outside the try block above, so an error from the parser reaches the caller with its own
  // message.
  ParsedJsonc parsed = parse_jsonc(config.text);
  config.value = std::move(parsed.value);
  config.root = std::move(parsed.root);
  return config;
}

// "provider" wins over "providers", and a member that is not an object is passed over in favour of
// the next key. The map is returned as a copy with the key it came from; without a map the key is
// unset and the object is empty.
std::pair<std::optional<std::string>, base::Json> find_provider_map(const base::Json& value) {
  for (const char* key : {"provider", "providers"}) {
    const base::Json* map = value.is_object() ? value.find(key) : nullptr;
    if (map != nullptr && map->is_object()) return {std::string(key), *map};
  }
  return {std::nullopt, base::Json::object()};
}

bool opencode_executable_available() {
  std::optional<fs::path> candidate;
  if (auto configured = env("VELLOX_OPENCODE_BINARY")) {
    // A configured executable is the only one considered: if it is unusable the answer is false,
    // with no search of PATH.
    candidate = base::expand_user(*configured);
  } else {
    candidate = search_path_for_opencode();
  }
  if (!candidate) return false;
  try {
    const auto status = base::lstat_path(*candidate);
    // The status is that of the path itself, so a link counts as unavailable even if it leads to
    // an executable file.
    if (!status || status->is_symlink() || !status->is_regular()) return false;
  } catch (const std::system_error&) {
    return false;
  }
  return may_execute(*candidate);
}

base::Json discover_opencode(const std::optional<fs::path>& home) {
  const auto path = find_opencode_config(home);
  base::JsonObject document{
      {"integration", "opencode"},
      {"archive_owner", false},
      {"explicit_target_only", true},
      {"executable", base::JsonObject{{"available", opencode_executable_available()}}},
  };
  // Completes the document for the early exits, with an empty provider list. It moves the document
  // out, so it may run once and its result has to be returned at once.
  const auto finish = [&](const char* state, const char* config) {
    document.insert_or_assign("state", state);
    document.insert_or_assign("config", config);
    document.insert_or_assign("providers", base::Json::array());
    return base::Json(std::move(document));
  };
  if (!path) return finish("profile_unavailable", "unavailable");
  // Needed although a path was found, because find_opencode_config names the preferred candidate
  // even when no file is there.
  if (!exists_following_links(*path)) return finish("not_configured", "absent");
  OpenCodeConfig config;
  try {
    config = read_opencode_config(*path);
  } catch (const VelloxError&) {
    return finish("invalid_config", "invalid");
  }
  // providers is a copy held for the rest of the function. The pointers gathered in ordered point
  // into it, so it must not be changed or replaced while they are in use.
  const auto [key, providers] = find_provider_map(config.value);
  std::set<std::string, std::less<>> disabled;
  if (const base::Json* list = config.value.find("disabled_providers");
      list != nullptr && list->is_array()) {
    for (const base::Json& item : list->as_array()) {
      if (item.is_string()) disabled.insert(item.as_string());
    }
  }
  std::vector<const base::JsonMember*> ordered;
  for (const base::JsonMember& member : providers.as_object().members()) ordered.push_back(&member);
  // Providers are sorted by id, and the model ids below likewise, so the report does not depend on
  // the order in the file.
  std::sort(ordered.begin(), ordered.end(),
            [](const base::JsonMember* a, const base::JsonMember* b) { return a->key < b->key; });
  base::JsonArray entries;
  for (const base::JsonMember* member : ordered) {
    const base::Json& provider = member->value;
    // Entries that are not objects are left out. If that leaves none, the state below is
    // "not_configured" even though the map had members.
    if (!provider.is_object()) continue;
    const base::Json* name = provider.find("name");
    base::JsonArray models;
    if (const base::Json* map = provider.find("models"); map != nullptr && map->is_object()) {
      std::vector<std::string> ids;
      for (const base::JsonMember& model : map->as_object().members()) ids.emplace_back(model.key);
      std::sort(ids.begin(), ids.end());
      for (std::string& id : ids) models.emplace_back(std::move(id));
    }
    // A name that is missing or not text is replaced by the id. The enabled flag reflects only the
    // disabled_providers list, not whether the backend answers.
    entries.emplace_back(base::JsonObject{
        {"id", member->key},
        {"name", name != nullptr && name->is_string() ? *name : base::Json(member->key)},
        {"backend", detail::backend(provider)},
        {"enabled", !disabled.contains(member->key)},
        {"models", base::Json(std::move(models))},
    });
  }
  // Must be read before entries is moved into the document below. A readable file without
  // providers is "not_configured" too, but differs from a missing one by its config value and by
  // having a digest.
  const bool ready = !entries.empty();
  document.insert_or_assign("state", ready ? "ready" : "not_configured");
  document.insert_or_assign("config",
                            path->extension() == ".jsonc" ? "global_jsonc" : "global_json");
  // The digest covers the bytes as read, comments and white space included, so an edit that leaves
  // the parsed value alone changes it as well.
  document.insert_or_assign("config_sha256", format::sha256_bytes(base::ByteView(config.raw)));
  document.insert_or_assign("providers", base::Json(std::move(entries)));
  return base::Json(std::move(document));
}

}  // namespace vellox::opencode_integration
