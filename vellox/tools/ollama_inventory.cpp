/*
 * Builds an inventory document of Ollama models, either by asking a running server through a
 * client or by walking the manifests on disk when no server answers. Both scans pass model file
 * paths through approved_source_path, which holds them to the configured source roots, and take
 * labels from unique_label, with one set of used labels per scan. The online scan lists tags
 * first, then asks for each tag's details and decides whether it is eligible; the offline scan
 * marks its models ineligible. Selection by name runs an online scan with private fields kept,
 * then checks and hashes each chosen file again before returning it.
 */
#include "vellox/tools/ollama_inventory.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <map>
#include <system_error>

#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "base/time.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/tools/ollama_recipe.hpp"

namespace vellox::ollama_inventory {

namespace fs = std::filesystem;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

// The length 71 is the 7 characters of "sha256:" plus 64 hex digits, and upper-case digits are
// refused. Callers rely on this check before they use blob_file_name or cut the prefix off with
// substr(7).
bool is_sha256_reference(const base::Json* value) {
  if (value == nullptr || !value->is_string()) return false;
  const std::string_view text = value->as_string_view();
  return text.size() == 71 && text.starts_with("sha256:") &&
         std::all_of(text.begin() + 7, text.end(), is_lower_hex);
}

// Overwrites the colon at index 6, so "sha256:ab…" becomes "sha256-ab…". The text must have passed
// is_sha256_reference, since the index is not checked here.
std::string blob_file_name(std::string_view digest) {
  std::string name(digest);
  name[6] = '-';
  return name;
}

// A result that is still "~" counts as no home, so callers don't build paths below a folder
// literally named "~".
std::optional<fs::path> home_folder() {
  const auto home = base::expand_user("~");
  if (!home || home->empty() || *home == "~") return std::nullopt;
  return *home;
}

fs::path expand_home(const fs::path& path) {
  const auto expanded = base::expand_user(path);
  return expanded ? *expanded : path;
}

// Whether `path` lies at or below `root`, component by component, without resolving anything.
std::optional<fs::path> relative_below(const fs::path& path, const fs::path& root) {
  // For path /a/b/c and root /a/b the result is "c". Whole components are compared, so /a/bc is
  // not below /a/b, and ".." is matched as plain text. A path equal to the root gives an empty
  // path in a filled optional, so callers must test for presence and not for emptiness.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty() && std::next(r) == root.end()) break;  // a trailing "/" of the root
    if (p == path.end() || *p != *r) return std::nullopt;
  }
  fs::path rest;
  for (; p != path.end(); ++p) rest /= *p;
  return rest;
}

// Executable by this process, a regular file, and not itself a symbolic link.
bool usable_executable(const fs::path& path) {
  const auto status = base::lstat_path(path);
  if (!status || status->is_symlink() || !status->is_regular()) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

// Tries the entries in order and returns the first regular, executable match. An empty entry
// stands for the current folder, so "/a::/b" tries /a, then ".", then /b.
std::optional<fs::path> on_search_path(std::string_view name) {
  const char* search = std::getenv("PATH");
  if (search == nullptr) return std::nullopt;
  std::string_view rest(search);
  for (;;) {
    const std::size_t colon = rest.find(':');
    // Without a further colon the position is npos, and substr then takes all that remains.
    const std::string_view entry = rest.substr(0, colon);
    const fs::path candidate =
        fs::path(entry.empty() ? "." : std::string(entry)) / std::string(name);
    std::error_code error;
    if (fs::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

std::string modified_at(std::int64_t modification_ns) {
  // Rounds down to whole microseconds on both sides of zero, where plain division would round
  // negative times up. For -1 ns, (1 + 999) / 1000 gives 1 and so -1 µs; -1001 ns gives -2 µs.
  const std::chrono::sys_time<std::chrono::microseconds> when{std::chrono::microseconds(
      modification_ns >= 0 ? modification_ns / 1000 : -((-modification_ns + 999) / 1000))};
  return base::utc_timestamp(when);
}

// Regular, not a link, with the declared size and the GGUF magic.
bool readable_gguf(const std::optional<fs::path>& source, std::int64_t declared_size) {
  // The declared size must not be negative, because it is cast to unsigned for the comparison;
  // read_manifest turns negative sizes away before it calls this. Size and magic are both taken
  // from the one opened file, and a system error counts as not readable.
  if (!source) return false;
  try {
    const base::ReadableFile file = base::open_regular_file(*source, base::Links::Refuse);
    if (file.status.size != static_cast<std::uint64_t>(declared_size)) return false;
    std::array<std::uint8_t, 4> magic{};
    // The range of the array sets the length, so four bytes are compared and the terminating zero
    // of the literal is left out.
    return base::read_exact_at(file.fd.get(), magic, 0) &&
           std::equal(magic.begin(), magic.end(), "GGUF");
  } catch (const std::system_error&) {
    return false;
  }
}

// Without a model the key is left out altogether instead of being null; records that concern the
// whole scan use this form.
base::JsonObject error_record(std::optional<std::string> model, std::string_view reason) {
  base::JsonObject record;
  if (model) record.insert_or_assign("model", *model);
  record.insert_or_assign("reason", reason);
  return record;
}

// Cuts only where a UTF-8 character begins: bytes of the form 10xxxxxx continue the one before.
// For "éa" (three bytes) and a count of 1, the byte at index 1 is passed over and the cut falls at
// index 2, keeping both bytes of "é".
std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == count) return std::string(text.substr(0, i));
      ++seen;
    }
  }
  return std::string(text);
}

// Collects the results of one offline scan over all its roots. As one instance serves them all,
// the manifest limit and the uniqueness of labels hold across roots, not per root.
struct Scan {
  std::vector<base::Json> models;
  std::vector<FamilyMember> members;
  std::vector<base::Json> errors;
  std::set<std::string> used_labels;
  std::size_t manifests_seen = 0;
  // Sum of the declared sizes of accessible models; a blob named by two manifests is counted
  // twice.
  std::int64_t source_bytes = 0;
};

// One manifest file met by the walk of `manifests` under `root`.
void read_manifest(Scan& scan, const fs::path& root, const fs::path& manifests,
                   const fs::path& entry) {
  // Counted before any check, so malformed files use up the manifest limit too.
  ++scan.manifests_seen;
  const std::string file_name = first_characters(entry.filename().string(), 128);
  std::optional<base::Bytes> bytes;
  std::optional<std::uint64_t> size;
  std::int64_t modification_ns = 0;
  try {
    const auto status = base::lstat_path(entry);
    // An oversized file is not read at all. Size and bytes then stay empty, which leads to the
    // same error record as a failed read.
    if (status && status->size <= MAX_MANIFEST_BYTES) {
      size = status->size;
      modification_ns = status->modification_ns;
      bytes = base::read_file_bounded(entry, MAX_MANIFEST_BYTES);
    }
  } catch (const std::system_error&) {
    bytes.reset();
  }
  base::Json manifest;
  // The length read must match the status taken before it, so a file that grew or shrank in
  // between is rejected instead of being parsed half-written.
  bool readable = bytes && size && bytes->size() == *size;
  if (readable) {
    try {
      manifest = base::parse_json(base::as_chars(*bytes), base::JsonReadOptions::lenient());
    } catch (const base::JsonParseError&) {
      readable = false;
    }
  }
  if (!readable) {
    // No model name has been derived at this point, so the record carries the file name, cut to
    // 128 characters.
    scan.errors.push_back(base::Json(error_record(file_name, "malformed_manifest")));
    return;
  }
  // Valid JSON that does not have the shape of a model manifest is skipped without an error
  // record. That covers a value that is no object, a path that yields no name, and a layer list
  // that is absent or too long.
  if (!manifest.is_object()) return;
  const auto relative = relative_below(entry, manifests);
  const std::optional<std::string> name = relative ? manifest_model_name(*relative) : std::nullopt;
  const base::Json* layers = manifest.find("layers");
  if (!name || layers == nullptr || !layers->is_array() || layers->size() > MAX_MANIFEST_LAYERS)
    return;
  std::vector<const base::Json*> weights;
  for (const base::Json& layer : layers->as_array()) {
    // One layer that is no object drops the whole manifest, not just that layer.
    if (!layer.is_object()) return;
    const base::Json* media = layer.find("mediaType");
    if (media != nullptr && media->is_string() && media->as_string_view() == WEIGHTS_MEDIA_TYPE) {
      // These pointers lead into the parsed manifest, which must stay unchanged while they are
      // used.
      weights.push_back(&layer);
    }
  }
  // Exactly one weights layer is supported; none at all and two or more end in the same error.
  if (weights.size() != 1) {
    scan.errors.push_back(base::Json(error_record(*name, "unsupported_model_layers")));
    return;
  }
  const base::Json* digest = weights[0]->find("digest");
  const base::Json* declared = weights[0]->find("size");
  // A plain integer, -1 for none: an optional here reads as uninitialised to the optimiser.
  const std::int64_t declared_size =
      declared != nullptr && declared->is_integer() ? declared->to_int64().value_or(-1) : -1;
  // Must come before the blob path is built, since blob_file_name and the later substr(7) depend
  // on a well-formed digest.
  if (!is_sha256_reference(digest) || declared_size < 0) {
    scan.errors.push_back(base::Json(error_record(*name, "malformed_model_layer")));
    return;
  }
  const std::optional<fs::path> source =
      approved_source_path(root / "blobs" / blob_file_name(digest->as_string_view()));
  // A blob that is missing or doesn't match does not drop the model. It is still listed, with
  // source kind "unknown" and null for bytes and sha256.
  const bool accessible = readable_gguf(source, declared_size);

  // Taken only after the last early return, so rejected manifests don't occupy labels.
  const std::string label = unique_label(*name, scan.used_labels);
  base::JsonObject record;
  record.insert_or_assign("name", *name);
  record.insert_or_assign("label", label);
  // This is the hash of the manifest file itself. The digest of the weights goes into the source
  // record below, copied from the manifest and not computed from the blob.
  record.insert_or_assign("digest", base::sha256_hex(*bytes));
  record.insert_or_assign("size", declared_size);
  record.insert_or_assign("modified_at", modified_at(modification_ns));
  record.insert_or_assign("details", base::Json(manifest_details(root, manifest)));
  record.insert_or_assign("capabilities", base::Json::array());
  record.insert_or_assign("state", "installed");
  record.insert_or_assign("classification", "local");
  record.insert_or_assign("eligible", false);
  record.insert_or_assign("exclusion_reason", OFFLINE_EXCLUSION);
  base::JsonObject source_record;
  source_record.insert_or_assign("accessible", accessible);
  source_record.insert_or_assign("kind", accessible ? "gguf" : "unknown");
  source_record.insert_or_assign("bytes", accessible ? base::Json(declared_size) : base::Json());
  source_record.insert_or_assign(
      "sha256", accessible ? base::Json(digest->as_string_view().substr(7)) : base::Json());
  record.insert_or_assign("source", base::Json(std::move(source_record)));
  scan.models.push_back(base::Json(std::move(record)));
  if (accessible) {
    scan.source_bytes += declared_size;
    scan.members.push_back({label, {*source}});
  }
}

// Every entry below `folder`, a folder's own entries before those of its subfolders, in listing
// order; false once the manifest limit stopped the walk.
bool walk(Scan& scan, const fs::path& root, const fs::path& manifests, const fs::path& folder) {
  std::vector<fs::path> subfolders;
  for (const std::string& name : base::list_directory(folder)) {
    const fs::path entry = folder / name;
    // Tested before the entry is looked at, so any further entry, even a folder, triggers the
    // error once the limit is reached. A tree with exactly the limit of manifests and nothing
    // after them ends without it.
    if (scan.manifests_seen >= MAX_OFFLINE_MANIFESTS) {
      scan.errors.push_back(
          base::Json(error_record(std::nullopt, "offline_manifest_limit_reached")));
      return false;
    }
    const auto status = base::lstat_path(entry);
    // Links are not followed, so the walk can't run in circles or be led out of the root by one.
    if (!status || status->is_symlink()) continue;
    if (status->is_directory()) {
      subfolders.push_back(entry);
      continue;
    }
    // Checks the folders between the root and the entry again, not just the entry itself.
    if (!status->is_regular() || path_has_link(entry, root)) continue;
    read_manifest(scan, root, manifests, entry);
  }
  for (const fs::path& subfolder : subfolders) {
    // Passing false upwards stops the outer levels as well, so the limit error is recorded once
    // per walk.
    if (!walk(scan, root, manifests, subfolder)) return false;
  }
  return true;
}

}  // namespace

std::optional<std::array<std::uint64_t, 3>> parse_ollama_version(std::string_view version) {
  auto space = [](char c) {
    return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f');
  };
  while (!version.empty() && space(version.front())) version.remove_prefix(1);
  while (!version.empty() && space(version.back())) version.remove_suffix(1);
  if (version.starts_with("v")) version.remove_prefix(1);
  std::array<std::uint64_t, 3> parts{};
  for (std::size_t index = 0; index < 3; ++index) {
    if (index > 0) {
      if (!version.starts_with(".")) return std::nullopt;
      version.remove_prefix(1);
    }
    std::size_t digits = 0;
    std::uint64_t value = 0;
    while (digits < version.size() && is_digit(version[digits])) {
      const std::uint64_t digit = static_cast<std::uint64_t>(version[digits] - '0');
      // Tests before multiplying whether value * 10 + digit would pass the 64-bit maximum, and
      // sticks at the maximum if so. Wrapping round instead could make a huge number look like an
      // old version.
      value = value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10
                  ? std::numeric_limits<std::uint64_t>::max()
                  : value * 10 + digit;
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    parts[index] = value;
    version.remove_prefix(digits);
  }
  if (!version.empty() && version.front() != '-' && version.front() != '+') return std::nullopt;
  return parts;
}

// Derives the feature flags from the version, with one live request for blob upload. If the
// version can't be parsed, every floor test fails and just the three flags set to a plain true
// remain on.
base::JsonObject probe_ollama_capabilities(const ollama_client::OllamaClient& client,
                                           std::string_view version) {
  const auto parsed = parse_ollama_version(version);
  // Arrays compare element by element from the left, so {0, 10, 0} is above {0, 5, 0}, which a
  // comparison as text would get wrong.
  auto at_least = [&](std::array<std::uint64_t, 3> floor) { return parsed && *parsed >= floor; };
  const bool documented = at_least({0, 1, 0});
  bool blob_upload = false;
  if (documented) {
    try {
      // The answer is discarded: whether the blob exists doesn't matter, just that the request
      // completes without an OllamaError.
      client.has_blob("sha256:" + std::string(64, '0'));
      blob_upload = true;
    } catch (const ollama_client::OllamaError&) {
      blob_upload = false;
    }
  }
  base::JsonObject capabilities;
  capabilities.insert_or_assign("inventory", true);
  capabilities.insert_or_assign("show", true);
  capabilities.insert_or_assign("running_models", true);
  capabilities.insert_or_assign("blob_upload", blob_upload);
  capabilities.insert_or_assign("create", documented && blob_upload);
  capabilities.insert_or_assign("delete", documented);
  capabilities.insert_or_assign("generate", documented);
  capabilities.insert_or_assign("chat", documented);
  capabilities.insert_or_assign("embed", at_least({0, 1, 26}));
  capabilities.insert_or_assign("gateway", documented && blob_upload);
  capabilities.insert_or_assign("native_remote_tags", false);
  capabilities.insert_or_assign("remote_metadata_experimental", at_least({0, 5, 0}));
  return capabilities;
}

// Reads the environment anew on each call. If either variable supplies an entry, the default
// folders are not added. Duplicates are kept, in the order declared.
std::vector<fs::path> ollama_source_roots() {
  std::vector<std::string> declared;
  if (const char* roots = std::getenv("VELLOX_OLLAMA_SOURCE_ROOTS");
      roots != nullptr && *roots != '\0') {
    std::string_view rest(roots);
    for (;;) {
      const std::size_t colon = rest.find(':');
      const std::string_view piece = rest.substr(0, colon);
      // Empty pieces are skipped here, whereas on_search_path reads them as the current folder.
      if (!piece.empty()) declared.emplace_back(piece);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (const char* models = std::getenv("OLLAMA_MODELS"); models != nullptr && *models != '\0') {
    declared.emplace_back(models);
  }
  if (declared.empty()) {
#ifdef __linux__
    declared.emplace_back("/usr/share/ollama/.ollama/models");
#endif
    if (const auto home = home_folder()) declared.push_back((*home / ".ollama/models").string());
  }
  std::vector<fs::path> roots;
  for (const std::string& entry : declared) {
    const fs::path path = expand_home(entry);
    // Must be tested before the path is resolved, because the resolved path no longer shows that
    // the root was a link.
    if (is_link_or_reparse_point(path)) continue;
    // Links in the parent folders are resolved here, so that roots can be compared component by
    // component with the resolved file paths in approved_source_path.
    roots.push_back(base::real_path(fs::absolute(path)));
  }
  return roots;
}

// A path without a status is reported as no link, so false does not mean that the path exists.
bool is_link_or_reparse_point(const fs::path& path) {
  // POSIX file status carries no reparse-point attribute: only symbolic links count.
  const auto status = base::lstat_path(path);
  return status && status->is_symlink();
}

// Answers true for a path outside the root, so callers that skip on true skip these as well. For
// root /r and path /r/a/b it looks at /r, /r/a and /r/a/b in turn; a link in the middle would be
// missed by checking the last component alone.
bool path_has_link(const fs::path& path, const fs::path& root) {
  const auto relative = relative_below(path, root);
  if (!relative) return true;
  if (is_link_or_reparse_point(root)) return true;
  fs::path current = root;
  for (const fs::path& component : *relative) {
    // A trailing slash shows up as an empty component and names nothing to check.
    if (component.empty()) continue;
    current /= component;
    if (is_link_or_reparse_point(current)) return true;
  }
  return false;
}

// Returns the resolved path if the file may be read as a model source, otherwise nothing. Every
// failure, from a path that can't be resolved to a system error while checking the roots, ends as
// "not approved".
std::optional<fs::path> approved_source_path(const std::optional<fs::path>& path) {
  if (!path) return std::nullopt;
  std::error_code error;
  const fs::path resolved = base::real_path_strict(*path, error);
  if (error) return std::nullopt;
  bool approved = false;
  try {
    for (const fs::path& root : ollama_source_roots()) {
      // Both spellings must lie below the same root. The resolved one catches ".." that leads
      // outside, and the given one catches a path elsewhere that merely points into the root. The
      // link check then refuses links even if they stay inside.
      if (relative_below(resolved, root) && relative_below(*path, root) &&
          !path_has_link(*path, root)) {
        approved = true;
        break;
      }
    }
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  // The root folder itself passes the tests above, since it lies at the root; this one turns it
  // and other folders away.
  if (!approved || !fs::is_regular_file(resolved, error)) return std::nullopt;
  return resolved;
}

bool ollama_installation_present() {
  // If this variable is set, it alone decides, and the usual places are not tried when its file is
  // unusable.
  if (const char* binary = std::getenv("VELLOX_OLLAMA_BINARY"); binary != nullptr) {
    return usable_executable(expand_home(binary));
  }
  std::vector<fs::path> candidates;
  if (const auto found = on_search_path("ollama")) candidates.push_back(*found);
  candidates.emplace_back("/Applications/Ollama.app/Contents/Resources/ollama");
  if (const auto home = home_folder()) {
    candidates.push_back(*home / "Applications/Ollama.app/Contents/Resources/ollama");
    candidates.push_back(*home / "AppData/Local/Programs/Ollama/ollama.exe");
  }
  candidates.emplace_back("/usr/local/bin/ollama");
  candidates.emplace_back("/usr/bin/ollama");
  // One usable candidate is enough, so the order of the list does not affect the answer.
  return std::any_of(candidates.begin(), candidates.end(), usable_executable);
}

// Turns a manifest path into a model name: the first component is dropped, the last becomes the
// tag, and a leading "library" is left out. "host/library/llama/latest" gives "llama:latest", and
// "host/team/tool/7b" gives "team/tool:7b". Fewer than four components give no name.
std::optional<std::string> manifest_model_name(const fs::path& relative) {
  std::vector<std::string> parts;
  for (const fs::path& component : relative) parts.push_back(component.string());
  if (parts.size() < 4) return std::nullopt;
  const std::string tag = parts.back();
  std::vector<std::string> repository(parts.begin() + 1, parts.end() - 1);
  if (!repository.empty() && repository.front() == "library") repository.erase(repository.begin());
  auto bad = [](const std::string& part) { return part.empty() || part == "." || part == ".."; };
  if (repository.empty() || bad(tag) || std::any_of(repository.begin(), repository.end(), bad)) {
    return std::nullopt;
  }
  std::string name;
  for (const std::string& part : repository) name += (name.empty() ? "" : "/") + part;
  name += ":" + tag;
  std::size_t characters = 0;
  // Adds one for each byte that begins a UTF-8 character, so the limit of 1024 is in characters,
  // not bytes. scan_ollama applies the same limit to tag names.
  for (char c : name) characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  if (characters > 1024) return std::nullopt;
  return name;
}

// Reads the config blob that the manifest refers to. Details are optional: the checks here answer
// a failure with an empty object, and read_manifest still lists the model.
base::JsonObject manifest_details(const fs::path& root, const base::Json& manifest) {
  const base::Json* config = manifest.find("config");
  if (config == nullptr || !config->is_object()) return {};
  const base::Json* digest = config->find("digest");
  const base::Json* size = config->find("size");
  const auto declared = size != nullptr && size->is_integer() ? size->to_int64() : std::nullopt;
  // The upper bound applies the manifest size limit to the config blob too, before anything is
  // read. The digest has to be checked here as well, since blob_file_name needs its full form.
  if (!is_sha256_reference(digest) || !declared || *declared < 0 ||
      *declared > static_cast<std::int64_t>(MAX_MANIFEST_BYTES)) {
    return {};
  }
  const auto source =
      approved_source_path(root / "blobs" / blob_file_name(digest->as_string_view()));
  if (!source) return {};
  const auto status = base::lstat_path(*source);
  // The file on disk must have exactly the declared size, or its content is not used.
  if (!status || status->size != static_cast<std::uint64_t>(*declared)) return {};
  base::Json value;
  try {
    const auto bytes = base::read_file_bounded(*source, MAX_MANIFEST_BYTES);
    if (!bytes) return {};
    value = base::parse_json(base::as_chars(*bytes), base::JsonReadOptions::lenient());
  } catch (const std::system_error&) {
    return {};
  } catch (const base::JsonParseError&) {
    return {};
  }
  if (!value.is_object()) return {};
  auto member = [&](std::string_view key) {
    const base::Json* found = value.find(key);
    // A missing key becomes an empty string, but a value that is present is copied as it is,
    // whatever its type.
    return found != nullptr ? *found : base::Json("");
  };
  base::JsonArray families;
  // One item that is no string empties the whole list, so readers of "families" can count on
  // strings.
  if (const base::Json* listed = value.find("model_families");
      listed != nullptr && listed->is_array() &&
      std::all_of(listed->as_array().begin(), listed->as_array().end(),
                  [](const base::Json& item) { return item.is_string(); })) {
    families = listed->as_array();
  }
  base::JsonObject details;
  details.insert_or_assign("format", member("model_format"));
  details.insert_or_assign("family", member("model_family"));
  details.insert_or_assign("families", base::Json(std::move(families)));
  details.insert_or_assign("parameter_size", member("model_type"));
  details.insert_or_assign("quantization_level", member("file_type"));
  return details;
}

// Makes a label from letters, digits, ".", "_" and "-", at most 96 characters long, and records it
// in the set. Each run of other bytes becomes a single "-", so "team/My Model:7b" gives
// "team-My-Model-7b". Labels depend on the order of calls, because the first name to ask gets the
// plain form.
std::string unique_label(std::string_view name, std::set<std::string>& used) {
  auto allowed = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '.' ||
           c == '_' || c == '-';
  };
  std::string base;
  bool in_run = false;
  for (char c : name) {
    if (allowed(c)) {
      base.push_back(c);
      in_run = false;
    } else if (!in_run) {
      base.push_back('-');
      in_run = true;
    }
  }
  auto edge = [](char c) { return c == '-' || c == '.' || c == '_'; };
  while (!base.empty() && edge(base.front())) base.erase(base.begin());
  while (!base.empty() && edge(base.back())) base.pop_back();
  base = base.substr(0, 96);
  // A name made up entirely of replaced or trimmed characters leaves nothing, so it gets a fixed
  // word.
  if (base.empty()) base = "model";
  std::string candidate = base;
  if (used.contains(candidate)) {
    // "a/b" and "a:b" both reduce to "a-b". The second one gets "-" plus ten hex digits of the
    // hash of its full name, and the base is cut to 85 characters so that the whole stays within
    // 96.
    const std::string suffix = "-" + base::sha256_hex(base::as_bytes(name)).substr(0, 10);
    candidate = base.substr(0, 96 - suffix.size()) + suffix;
  }
  // Needed when the hashed label is taken too, as with the same name found under a third root. The
  // counter is put on the base, not on the hashed form, giving "a-b-2".
  for (int counter = 2; used.contains(candidate); ++counter) {
    const std::string suffix = "-" + std::to_string(counter);
    candidate = base.substr(0, 96 - suffix.size()) + suffix;
  }
  used.insert(candidate);
  return candidate;
}

// The reverse of blob_file_name, without the prefix: returns the 64 hex digits. The digest is what
// the file name claims; the content is not read.
std::optional<std::string> blob_digest_from_name(const fs::path& path) {
  const std::string name = path.filename().string();
  if (name.size() != 71 || !name.starts_with("sha256-") ||
      !std::all_of(name.begin() + 7, name.end(), is_lower_hex)) {
    return std::nullopt;
  }
  return name.substr(7);
}

// Drops the scan's private members, marked by a leading underscore, and the recipe. Only top-level
// keys are filtered; nested values are copied whole.
base::JsonObject public_model(const base::JsonObject& model) {
  base::JsonObject out;
  for (const auto& member : model) {
    if (member.key.starts_with("_") || member.key == "recipe") continue;
    out.insert_or_assign(member.key, member.value);
  }
  return out;
}

// Describes what is on disk without contacting a server. Returns nothing if there is neither a
// usable program nor a manifests folder; an installation without models still gives a document.
std::optional<base::JsonObject> scan_local_ollama_installation(std::string_view base_url,
                                                               OfflineScanOptions options) {
  const std::vector<fs::path> roots = ollama_source_roots();
  bool installation_present = ollama_installation_present();
  Scan scan;
  // Recorded before the walk, so the error list of an offline document is never empty and begins
  // with the reason for scanning the disk.
  scan.errors.push_back(base::Json(error_record(std::nullopt, "ollama_not_running")));
  for (const fs::path& root : roots) {
    const fs::path manifests = root / "manifests";
    if (is_link_or_reparse_point(root) || is_link_or_reparse_point(manifests)) continue;
    const auto status = base::lstat_path(manifests);
    if (!status || !status->is_directory()) continue;
    // A manifests folder is proof enough of an installation, even if no program was found.
    installation_present = true;
    // The result is not needed: the count is shared, so once the limit is reached, the walk of a
    // later root stops at its first entry.
    walk(scan, root, manifests, manifests);
  }
  if (!installation_present) return std::nullopt;

  base::Json family_candidates;
  // Grouping into families is an extra. If the callback throws a VelloxError, the candidates stay
  // null and the rest of the document is still delivered.
  if (options.discover_families && options.family_analysis && !scan.members.empty()) {
    try {
      family_candidates = options.family_analysis(scan.members);
    } catch (const errors::VelloxError&) {
      family_candidates = base::Json();
    }
  }
  base::JsonObject endpoint;
  endpoint.insert_or_assign("base_url", base_url);
  endpoint.insert_or_assign("state", "installed");
  endpoint.insert_or_assign("version", base::Json());
  endpoint.insert_or_assign("loopback", true);
  base::JsonObject capabilities;
  capabilities.insert_or_assign("inventory", true);
  capabilities.insert_or_assign("disk_inventory", true);
  for (const char* key :
       {"show", "running_models", "blob_upload", "create", "delete", "generate", "chat", "embed",
        "gateway", "native_remote_tags", "remote_metadata_experimental"}) {
    // These need a server, so they are all false offline.
    capabilities.insert_or_assign(key, false);
  }
  base::JsonObject totals;
  // The count has to be taken here, because the list is moved into the document further down.
  totals.insert_or_assign("models", static_cast<std::int64_t>(scan.models.size()));
  totals.insert_or_assign("running", 0);
  totals.insert_or_assign("eligible", 0);
  totals.insert_or_assign("source_bytes", scan.source_bytes);
  base::JsonObject document;
  document.insert_or_assign("format", INVENTORY_FORMAT);
  document.insert_or_assign("version", 1);
  document.insert_or_assign("endpoint", base::Json(std::move(endpoint)));
  document.insert_or_assign("capabilities", base::Json(std::move(capabilities)));
  document.insert_or_assign("models", base::Json(std::move(scan.models)));
  document.insert_or_assign("running", base::Json::array());
  document.insert_or_assign("family_candidates", std::move(family_candidates));
  document.insert_or_assign("errors", base::Json(std::move(scan.errors)));
  document.insert_or_assign("totals", base::Json(std::move(totals)));
  return document;
}

namespace {

// The text a tag is sorted by and named by: "name" when set, else "model".
const base::Json* tag_name(const base::Json& tag) {
  // An empty "name" is not truthy, so "model" gets its turn. The value returned may be something
  // other than a string; callers have to check its type or use as_text.
  const base::Json* name = tag.find("name");
  if (name != nullptr && base::json_truthy(*name)) return name;
  const base::Json* model = tag.find("model");
  if (model != nullptr && base::json_truthy(*model)) return model;
  return nullptr;
}

// Writes other types as JSON text, so malformed tags can still be sorted instead of failing in the
// comparison.
std::string as_text(const base::Json* value) {
  if (value == nullptr) return "";
  return value->is_string() ? value->as_string() : base::write_json(*value);
}

// Changes ASCII letters only and does not depend on the locale.
std::string folded(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

base::Json member_or(const base::Json& object, std::string_view key, base::Json fallback) {
  const base::Json* value = object.find(key);
  // The fallback stands in for a missing key only; a null that is present is kept.
  return value != nullptr ? *value : fallback;
}

std::size_t code_points(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// Regular GGUF by its suffix, its declared format or an Ollama blob name.
bool gguf_source(const fs::path& path, const std::string& format) {
  std::error_code error;
  if (!fs::is_regular_file(path, error)) return false;
  // Any one of the three signs is enough. Unlike readable_gguf, this does not look into the file.
  return folded(path.extension().string()) == ".gguf" || format == "gguf" ||
         blob_digest_from_name(path).has_value();
}

}  // namespace

// Failures of the first three requests are passed on to the caller, since there is no inventory
// without them. A failed request for a single tag's details costs just that tag its eligibility.
base::JsonObject scan_ollama(const ollama_client::OllamaClient& client,
                             const ScanOptions& options) {
  const std::string version = client.version();
  base::JsonArray tags = client.tags();
  const base::JsonArray running = client.running();
  const base::JsonObject capabilities = probe_ollama_capabilities(client, version);
  // The probe sets this key in every case, so the pointer needs no check.
  const bool remote_metadata = capabilities.find("remote_metadata_experimental")->as_bool();

  // Both keys are collected, so a tag counts as running if its name matches either of them.
  std::set<std::string> running_names;
  for (const base::Json& entry : running) {
    for (const char* key : {"name", "model"}) {
      if (const base::Json* value = entry.find(key); value != nullptr && value->is_string()) {
        running_names.insert(value->as_string());
      }
    }
  }
  // Labels are handed out in this order, so sorting keeps them the same when the server lists its
  // tags in another order. Entries with equal names stay as the server gave them.
  std::stable_sort(tags.begin(), tags.end(), [](const base::Json& a, const base::Json& b) {
    return as_text(tag_name(a)) < as_text(tag_name(b));
  });

  std::vector<base::JsonObject> records;
  base::JsonArray errors;
  std::vector<FamilyMember> members;
  std::set<std::string> used_labels;
  for (const base::Json& tag : tags) {
    const base::Json* name_value = tag_name(tag);
    if (name_value == nullptr) name_value = tag.find("model");
    if (name_value == nullptr || !name_value->is_string() || name_value->as_string().empty() ||
        code_points(name_value->as_string_view()) > 1024) {
      errors.push_back(
          base::Json(base::JsonObject{{"model", "unknown"}, {"reason", "malformed_tag"}}));
      continue;
    }
    const std::string name = name_value->as_string();
    const std::string state = running_names.contains(name) ? "running" : "installed";
    base::JsonObject show;
    try {
      show = client.show(name);
    } catch (const ollama_client::OllamaError&) {
      // The tag is still listed, filled from the tag entry alone. Such a record has no label,
      // recipe or private fields and is not eligible.
      errors.push_back(
          base::Json(base::JsonObject{{"model", name}, {"reason", "show_unavailable"}}));
      base::JsonObject record;
      record.insert_or_assign("name", name);
      record.insert_or_assign("digest", member_or(tag, "digest", base::Json()));
      record.insert_or_assign("size", member_or(tag, "size", 0));
      record.insert_or_assign("modified_at", member_or(tag, "modified_at", base::Json()));
      record.insert_or_assign("details", member_or(tag, "details", base::Json::object()));
      record.insert_or_assign("state", state);
      record.insert_or_assign("classification", "unknown");
      record.insert_or_assign("eligible", false);
      record.insert_or_assign("exclusion_reason", "model metadata is unavailable");
      record.insert_or_assign("source",
                              base::JsonObject{{"accessible", false}, {"kind", "unknown"}});
      records.push_back(std::move(record));
      continue;
    }
    // The path comes from the server's answer and is used only if it leads to a regular file below
    // one of the local source roots.
    const std::optional<fs::path> source =
        approved_source_path(ollama_recipe::source_path_from_show(show));
    const base::Json* details_value = show.find("details");
    const base::Json details = details_value != nullptr && details_value->is_object()
                                   ? *details_value
                                   : base::Json::object();
    const std::string format = folded(as_text(details.find("format")));
    const base::Json* remote_host = show.find("remote_host");
    const base::Json* remote_model = show.find("remote_model");
    const bool remote = remote_metadata && remote_host != nullptr && remote_host->is_string() &&
                        remote_model != nullptr && remote_model->is_string();
    const std::vector<std::string> unsupported = ollama_recipe::unsupported_recipe_directives(show);
    const bool readable = source && gguf_source(*source, format);
    // The first reason that applies is the one reported. The format test is last and still needed:
    // a file ending in ".gguf" counts as readable even if the server declares another format.
    std::optional<std::string> exclusion;
    if (remote) {
      exclusion = "remote proxy tags are not archive sources";
    } else if (!unsupported.empty()) {
      std::string names;
      for (const std::string& directive : unsupported)
        names += (names.empty() ? "" : ", ") + directive;
      exclusion = "unsupported Ollama recipe directives: " + names;
    } else if (!readable) {
      exclusion = "Ollama did not expose a readable GGUF source";
    } else if (!format.empty() && format != "gguf") {
      exclusion = "unsupported source format: " + format;
    }
    const std::string label = unique_label(name, used_labels);
    std::optional<std::string> source_digest;
    std::optional<std::int64_t> source_size;
    if (source) {
      // Stays empty when the file does not have a blob's name. The content is not hashed here;
      // selected_ollama_models does that for the models chosen.
      source_digest = blob_digest_from_name(*source);
      source_size = static_cast<std::int64_t>(fs::file_size(*source));
    }
    const base::JsonObject recipe = ollama_recipe::recipe_from_show(
        name, show, version,
        {.sha256 = source_digest,
         .bytes = source_size,
         .filename = source ? std::optional<std::string>(label + ".gguf") : std::nullopt});

    base::JsonObject record;
    record.insert_or_assign("name", name);
    record.insert_or_assign("label", label);
    record.insert_or_assign("digest", member_or(tag, "digest", base::Json()));
    // The server's size comes first, then the size of the file, then 0.
    record.insert_or_assign("size", tag.find("size") != nullptr ? *tag.find("size")
                                    : source_size               ? base::Json(*source_size)
                                                                : base::Json(0));
    record.insert_or_assign("modified_at", member_or(tag, "modified_at", base::Json()));
    record.insert_or_assign("details", details);
    record.insert_or_assign("capabilities",
                            member_or(base::Json(show), "capabilities", base::Json::array()));
    record.insert_or_assign("state", state);
    // "remote" wins even if a source file was found; "managed-store" means that no approved path
    // is known.
    record.insert_or_assign("classification", remote   ? "remote"
                                              : source ? "local"
                                                       : "managed-store");
    record.insert_or_assign("eligible", !exclusion.has_value());
    record.insert_or_assign("exclusion_reason", exclusion ? base::Json(*exclusion) : base::Json());
    base::JsonObject source_record;
    // Accessible means that an approved path was found; the kind below also needs a sign of GGUF.
    // A record can therefore be accessible and still of kind "unknown".
    source_record.insert_or_assign("accessible", source.has_value());
    source_record.insert_or_assign("kind", readable ? "gguf" : "unknown");
    source_record.insert_or_assign("bytes", source_size ? base::Json(*source_size) : base::Json());
    source_record.insert_or_assign("sha256",
                                   source_digest ? base::Json(*source_digest) : base::Json());
    record.insert_or_assign("source", base::Json(std::move(source_record)));
    record.insert_or_assign("recipe", base::Json(recipe));
    // selected_ollama_models needs these two members. Their leading underscore makes public_model
    // remove them from the public document.
    record.insert_or_assign("_source_path", source ? base::Json(source->string()) : base::Json());
    record.insert_or_assign("_show", base::Json(show));
    // Family analysis gets eligible models only, unlike the offline scan, which passes on every
    // accessible one.
    if (source && !exclusion) members.push_back({label, {*source}});
    records.push_back(std::move(record));
  }

  base::Json family_candidates;
  if (options.discover_families && options.family_analysis && !members.empty()) {
    try {
      family_candidates = options.family_analysis(members);
    } catch (const errors::VelloxError&) {
      family_candidates = base::Json();
    }
  }
  std::int64_t eligible = 0;
  std::int64_t source_bytes = 0;
  base::JsonArray models;
  for (const base::JsonObject& record : records) {
    // Each record above sets "eligible" and "source", so neither pointer is checked. "bytes" can
    // be missing or null and is.
    const base::Json* is_eligible = record.find("eligible");
    if (is_eligible->is_bool() && is_eligible->as_bool()) {
      ++eligible;
      const base::Json* bytes = record.find("source")->find("bytes");
      if (bytes != nullptr && bytes->is_integer()) source_bytes += bytes->to_int64().value_or(0);
    }
    models.push_back(base::Json(options.include_private ? record : public_model(record)));
  }
  base::JsonObject endpoint;
  endpoint.insert_or_assign("base_url", client.base_url());
  endpoint.insert_or_assign("state", "connected");
  endpoint.insert_or_assign("version", version);
  endpoint.insert_or_assign("loopback", true);
  base::JsonObject totals;
  // Counts ineligible records too, but not malformed tags, which appear only among the errors.
  totals.insert_or_assign("models", static_cast<std::int64_t>(records.size()));
  totals.insert_or_assign("running", static_cast<std::int64_t>(running.size()));
  totals.insert_or_assign("eligible", eligible);
  totals.insert_or_assign("source_bytes", source_bytes);
  base::JsonObject document;
  document.insert_or_assign("format", INVENTORY_FORMAT);
  document.insert_or_assign("version", 1);
  document.insert_or_assign("endpoint", base::Json(std::move(endpoint)));
  document.insert_or_assign("capabilities", base::Json(capabilities));
  document.insert_or_assign("models", base::Json(std::move(models)));
  document.insert_or_assign("running", base::Json(running));
  document.insert_or_assign("family_candidates", std::move(family_candidates));
  document.insert_or_assign("errors", base::Json(std::move(errors)));
  document.insert_or_assign("totals", base::Json(std::move(totals)));
  return document;
}

// Turns a system error into the module's own error type, so callers have one type to handle for
// hashing.
std::string sha256_file(const fs::path& path, std::size_t chunk_size) {
  try {
    return base::sha256_file_hex(path, chunk_size);
  } catch (const std::system_error&) {
    throw errors::VelloxError("Ollama source cannot be hashed");
  }
}

// All or nothing: the first name that fails throws, and no partial list is returned. The results
// follow the order of the names given.
std::vector<base::JsonObject> selected_ollama_models(const ollama_client::OllamaClient& client,
                                                     const std::vector<std::string>& names) {
  const std::set<std::string> distinct(names.begin(), names.end());
  // The set drops repeated names, so a difference in size reveals a duplicate.
  if (names.empty() || distinct.size() != names.size()) {
    throw errors::VelloxError("Ollama selection requires unique model names");
  }
  // Private fields are required here, because the path and the server's answer are read back from
  // the records below.
  const base::JsonObject inventory =
      scan_ollama(client, {.discover_families = false, .include_private = true});
  // Points into the inventory above, which must outlive this map. If a name occurs twice, the
  // later record replaces the earlier one.
  std::map<std::string, const base::Json*> by_name;
  for (const base::Json& record : inventory.find("models")->as_array()) {
    by_name[record.at("name").as_string()] = &record;
  }
  const std::string version = inventory.find("endpoint")->at("version").as_string();
  std::vector<base::JsonObject> selected;
  for (const std::string& name : names) {
    const auto found = by_name.find(name);
    const base::Json* eligible = found != by_name.end() ? found->second->find("eligible") : nullptr;
    if (eligible == nullptr || !eligible->is_bool() || !eligible->as_bool()) {
      throw errors::VelloxError("Ollama model is not an eligible local GGUF source: " + name);
    }
    const base::Json& record = *found->second;
    const base::Json* path_value = record.find("_source_path");
    if (path_value == nullptr || !path_value->is_string()) {
      throw errors::VelloxError("Ollama source path disappeared during validation");
    }
    const fs::path path(path_value->as_string());
    std::optional<base::FileStatus> status;
    try {
      // The scan stored a resolved path, so a link found here means that the file was replaced
      // since. The check must come before resolving, which would follow the link.
      status = base::lstat_path(path);
    } catch (const std::system_error&) {
      status.reset();
    }
    if (status && status->is_symlink())
      throw errors::VelloxError("Ollama protection does not follow symbolic links");
    std::error_code error;
    const fs::path resolved = base::real_path_strict(path, error);
    if (error) throw errors::VelloxError("Ollama source disappeared during validation");
    const std::string format = folded(as_text(record.at("details").find("format")));
    // Repeats the scan's test, because the file may have changed or gone in the meantime.
    if (!gguf_source(resolved, format))
      throw errors::VelloxError("Ollama source is no longer a regular GGUF file");
    // Computed from the content, so it is there even for a file whose name carries no digest.
    const std::string digest = sha256_file(resolved);
    const auto bytes = static_cast<std::int64_t>(fs::file_size(resolved));
    // Built again because the scan's recipe may lack the digest; this one carries the hash and
    // size just measured.
    const base::JsonObject recipe = ollama_recipe::recipe_from_show(
        name, record.at("_show").as_object(), version,
        {.sha256 = digest, .bytes = bytes, .filename = record.at("label").as_string() + ".gguf"});
    // public_model removes the scan's recipe along with the private members, so the new recipe has
    // to be put in afterwards.
    base::JsonObject selection = public_model(record.as_object());
    selection.insert_or_assign("path", resolved.string());
    selection.insert_or_assign("sha256", digest);
    selection.insert_or_assign("bytes", static_cast<std::int64_t>(fs::file_size(resolved)));
    selection.insert_or_assign("recipe", base::Json(recipe));
    selected.push_back(std::move(selection));
  }
  return selected;
}

}  // namespace vellox::ollama_inventory
