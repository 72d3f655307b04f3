/*
 * Turns an untrusted manifest and a folder into a pack whose files match their recorded digests,
 * and turns that pack into launch settings for a worker. Opening checks the folder first, then the
 * manifest, then the host and backend, and last the files on disk. The file check runs again each
 * time a worker spec is made, so a change after opening is noticed before the next launch. Failed
 * checks end in EnginePackError, with the system error nested where a path could not be resolved
 * or a file not read. The only shared mutable state is the host override, which a mutex guards.
 */
#include "vellox/inference/engine_pack.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <set>
#include <system_error>

#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/inference/protocol.hpp"

namespace vellox::inference::engine_pack {
namespace {

using base::Json;
using base::JsonObject;
namespace fs = std::filesystem;

[[noreturn]] void refuse(const std::string& message) { throw EnginePackError(message); }

// Equal size plus the presence of each expected key rules out extra keys as well as absent ones. A
// file record with "path", "sha256" and a third key has size 3 against 2 and is refused. Callers
// rely on this when they later use at() without a test.
void exact_keys(const Json& value, std::initializer_list<std::string_view> expected,
                const std::string& label) {
  bool matches = value.is_object() && value.size() == expected.size();
  if (matches) {
    for (const std::string_view key : expected) matches = matches && value.find(key) != nullptr;
  }
  if (!matches) refuse(label + " keys do not match the engine-pack contract");
}

// Takes the result of find() directly, so a null pointer means the key is absent and is refused
// like a wrong type. The returned reference points into the payload; callers copy it while the
// payload is alive.
const std::string& sha256_text(const Json* value, const std::string& label) {
  if (value == nullptr || !value->is_string() ||
      !contracts::matches_sha256_pattern(value->as_string_view())) {
    refuse(label + " must be a lowercase SHA-256 digest");
  }
  return value->as_string();
}

const std::string& identifier(const Json* value, std::initializer_list<std::string_view> allowed,
                              const std::string& label) {
  if (value == nullptr || !value->is_string() ||
      std::find(allowed.begin(), allowed.end(), value->as_string_view()) == allowed.end()) {
    refuse(label + " is not supported by engine-pack v0");
  }
  return value->as_string();
}

// Accepts one plain spelling of a path below the root: no leading slash, backslash, NUL, empty
// part, "." or "..". This keeps a joined path from climbing out of the root by its text; links are
// a matter for revalidate().
const std::string& canonical_relative_path(const Json* value, const std::string& label) {
  bool canonical = value != nullptr && value->is_string();
  if (canonical) {
    const std::string_view text = value->as_string_view();
    canonical = !text.empty() && text.find('\\') == std::string_view::npos &&
                text.find('\0') == std::string_view::npos && text.front() != '/';
    std::size_t start = 0;
    // The bound is <= so that a trailing slash is seen: for "bin/" the second round starts at 4,
    // the text's size, finds an empty part and refuses. Without a trailing slash, start ends one
    // past the size and the loop stops.
    while (canonical && start <= text.size()) {
      const std::size_t end = std::min(text.find('/', start), text.size());
      const std::string_view part = text.substr(start, end - start);
      canonical = !part.empty() && part != "." && part != "..";
      start = end + 1;
    }
  }
  if (!canonical) refuse(label + " is not a canonical relative path");
  return value->as_string();
}

// The type is tested before the value, so a JSON false does not pass for version 0.
bool equals_integer(const Json* value, std::int64_t expected) {
  return value != nullptr && value->is_integer() && value->to_int64() == expected;
}

bool equals_text(const Json* value, std::string_view expected) {
  return value != nullptr && value->is_string() && value->as_string_view() == expected;
}

// Guards host_override, which is read and written under this lock.
std::mutex host_mutex;
std::optional<HostIdentity> host_override;

// The requested path made absolute without resolving anything; "." and empty components go,
// ".." stays.
fs::path requested_path(const fs::path& root) {
  fs::path expanded = root;
  // Without a home expansion the path is used as given.
  if (const std::optional<fs::path> home = base::expand_user(root)) expanded = *home;
  const fs::path absolute = expanded.is_absolute() ? expanded : fs::current_path() / expanded;
  fs::path out = "/";
  for (const fs::path& part : absolute.relative_path()) {
    if (part.empty() || part == ".") continue;
    out /= part;
  }
  return out;
}

// True only for paths strictly below the root; the root itself is not inside. The separator test
// keeps siblings out: for root "/packs/a", the path "/packs/ab/x" shares the prefix but has 'b'
// where a slash is needed. A prefix ending in a slash already supplies the separator.
bool inside(const fs::path& path, const fs::path& root) {
  const std::string text = path.string();
  const std::string prefix = root.string();
  return text.size() > prefix.size() && text.compare(0, prefix.size(), prefix) == 0 &&
         (prefix.back() == '/' || text[prefix.size()] == '/');
}

}  // namespace

EnginePackFileV0 EnginePackFileV0::from_dict(const Json& payload, const std::string& label) {
  exact_keys(payload, {"path", "sha256"}, label);
  EnginePackFileV0 file;
  file.relative_path = canonical_relative_path(payload.find("path"), label + ".path");
  file.sha256 = sha256_text(payload.find("sha256"), label + ".sha256");
  return file;
}

Json EnginePackFileV0::to_dict() const {
  return Json(JsonObject{{"path", Json(relative_path)}, {"sha256", Json(sha256)}});
}

// Reads strictly and in a fixed order: keys, the fixed source bindings, the list bound, the file
// records, repeated paths, then the platform names. The fixed values are compared but not stored,
// since to_dict() can write them back from the constants.
EnginePackManifestV0 EnginePackManifestV0::from_dict(const Json& payload) {
  exact_keys(
      payload,
      {"format", "version", "adapter_version", "protocol_version", "upstream_revision",
       "source_archive_sha256", "platform", "architecture", "backend_class", "worker", "libraries"},
      "EnginePackManifest v0");
  if (!equals_text(payload.find("format"), "vellox-engine-pack") ||
      !equals_integer(payload.find("version"), 0) ||
      !equals_text(payload.find("adapter_version"), ADAPTER_VERSION) ||
      !equals_integer(payload.find("protocol_version"), protocol::PROTOCOL_VERSION) ||
      !equals_text(payload.find("upstream_revision"), LLAMA_UPSTREAM_REVISION) ||
      !equals_text(payload.find("source_archive_sha256"), LLAMA_SOURCE_ARCHIVE_SHA256)) {
    refuse("engine pack does not bind the reviewed source contract");
  }
  const Json& libraries = payload.at("libraries");
  // The bound is applied before any record is parsed, which limits the work a huge list can cause.
  if (!libraries.is_array() || libraries.size() > 32) {
    refuse("engine-pack libraries must be a bounded list");
  }
  EnginePackManifestV0 manifest;
  for (std::size_t i = 0; i < libraries.size(); ++i) {
    manifest.libraries.push_back(
        EnginePackFileV0::from_dict(libraries.at(i), "libraries[" + std::to_string(i) + "]"));
  }
  manifest.worker = EnginePackFileV0::from_dict(payload.at("worker"), "worker");
  // Seeded with the worker, so a library cannot name the worker's file either. Plain string
  // comparison is enough to catch spellings such as "bin//x", because the record parser has
  // already refused them.
  std::set<std::string> paths{manifest.worker.relative_path};
  for (const EnginePackFileV0& library : manifest.libraries) {
    if (!paths.insert(library.relative_path).second) {
      refuse("engine pack repeats a packaged file path");
    }
  }
  manifest.platform =
      identifier(payload.find("platform"), {"darwin", "windows", "linux"}, "platform");
  manifest.architecture =
      identifier(payload.find("architecture"), {"arm64", "x86_64"}, "architecture");
  manifest.backend_class =
      identifier(payload.find("backend_class"), {"cpu", "metal", "cuda"}, "backend");
  return manifest;
}

// Must write exactly the keys that from_dict() demands; a key added on one side only would make a
// written manifest unreadable and change its digest.
Json EnginePackManifestV0::to_dict() const {
  base::JsonArray library_list;
  for (const EnginePackFileV0& library : libraries) library_list.push_back(library.to_dict());
  return Json(JsonObject{{"format", Json("vellox-engine-pack")},
                         {"version", Json(0)},
                         {"adapter_version", Json(ADAPTER_VERSION)},
                         {"protocol_version", Json(int{protocol::PROTOCOL_VERSION})},
                         {"upstream_revision", Json(LLAMA_UPSTREAM_REVISION)},
                         {"source_archive_sha256", Json(LLAMA_SOURCE_ARCHIVE_SHA256)},
                         {"platform", Json(platform)},
                         {"architecture", Json(architecture)},
                         {"backend_class", Json(backend_class)},
                         {"worker", worker.to_dict()},
                         {"libraries", Json(std::move(library_list))}});
}

std::string EnginePackManifestV0::sha256() const {
  return format::sha256_bytes(format::canonical_json(to_dict()));
}

HostIdentity host_identity() {
  {
    std::lock_guard lock(host_mutex);
    if (host_override) return *host_override;
  }
  // Zeroed, so that the fields are terminated strings even if uname fills in nothing. Empty names
  // match no manifest, as identifier() admits only listed ones.
  struct utsname names = {};
  ::uname(&names);
  HostIdentity host{base::ascii_lower(names.sysname), base::ascii_lower(names.machine)};
  // Linux calls 64-bit ARM "aarch64" while macOS says "arm64"; manifests know only the latter.
  if (host.architecture == "aarch64") host.architecture = "arm64";
  if (host.architecture == "amd64") host.architecture = "x86_64";
  return host;
}

void set_host_identity_for_testing(std::optional<HostIdentity> host) {
  std::lock_guard lock(host_mutex);
  host_override = std::move(host);
}

CertifiedEnginePack CertifiedEnginePack::open(const fs::path& root, const Json& manifest_payload) {
  const fs::path requested = requested_path(root);
  std::optional<base::FileStatus> status;
  try {
    // lstat does not follow a link at the last component, so a linked root shows up as a link. A
    // system error leaves the status empty and is refused as missing.
    status = base::lstat_path(requested);
  } catch (const std::system_error&) {
  }
  if (!status || status->is_symlink() || !status->is_directory()) {
    refuse("engine-pack root is missing or unsafe");
  }
  fs::path resolved;
  try {
    resolved = base::real_path_strict(requested);
  } catch (const std::system_error&) {
    std::throw_with_nested(EnginePackError("engine-pack root cannot be resolved"));
  }
  // The status check saw only the last component; this comparison catches a link in any parent. A
  // ".." is refused too, since requested_path() keeps it and the resolved path has none.
  if (resolved != requested) refuse("engine-pack root must not traverse symbolic links");
  EnginePackManifestV0 manifest = EnginePackManifestV0::from_dict(manifest_payload);
  const HostIdentity host = host_identity();
  if (manifest.platform != host.platform || manifest.architecture != host.architecture) {
    refuse("engine pack does not target this host");
  }
  // from_dict() checks platform, architecture and backend separately; these two tests check the
  // combination.
  if (manifest.backend_class == "metal" &&
      (manifest.platform != "darwin" || manifest.architecture != "arm64")) {
    refuse("Metal engine packs require macOS ARM64");
  }
  if (manifest.backend_class == "cuda" &&
      ((manifest.platform != "windows" && manifest.platform != "linux") ||
       manifest.architecture != "x86_64")) {
    refuse("CUDA engine packs require Windows/Linux x64");
  }
  // The constructor checks nothing and is private, so the pack must pass revalidate() before it
  // leaves here.
  CertifiedEnginePack pack(resolved, std::move(manifest));
  pack.revalidate();
  return pack;
}

fs::path CertifiedEnginePack::worker_path() const { return root_ / manifest_.worker.relative_path; }

// Checks the worker first, then the libraries in manifest order, and stops at the first failure.
// The cheap path checks come before the digest, which reads the whole file.
void CertifiedEnginePack::revalidate() const {
  std::vector<const EnginePackFileV0*> records{&manifest_.worker};
  for (const EnginePackFileV0& library : manifest_.libraries) records.push_back(&library);
  for (const EnginePackFileV0* record : records) {
    const fs::path path = root_ / record->relative_path;
    fs::path resolved;
    try {
      resolved = base::real_path_strict(path);
    } catch (const std::system_error&) {
      std::throw_with_nested(EnginePackError("engine-pack file is missing"));
    }
    std::optional<base::FileStatus> status;
    try {
      status = base::lstat_path(path);
    } catch (const std::system_error&) {
    }
    // The resolved path must equal the joined one, which catches a link in a directory between the
    // root and the file, such as a linked "bin", where lstat alone sees a regular file.
    if (!status || status->is_symlink() || resolved != path || !status->is_regular() ||
        !inside(resolved, root_)) {
      refuse("engine-pack file is unsafe");
    }
    std::string digest;
    try {
      // Links are refused again at the read itself, because the path could change after the status
      // check.
      digest = base::sha256_file(path, base::Links::Refuse);
    } catch (const std::system_error&) {
      std::throw_with_nested(EnginePackError("engine-pack file identity cannot be read"));
    }
    if (digest != record->sha256) refuse("engine-pack file digest changed");
  }
  if (::access(worker_path().c_str(), X_OK) != 0) refuse("engine-pack worker is not executable");
}

// Checks the files first, then builds the settings, so a spec is never made from a pack that fails
// revalidate().
worker_client::WorkerSpec CertifiedEnginePack::worker_spec(
    const std::optional<std::string>& physical_gpu_id) const {
  revalidate();
  std::map<std::string, std::string> environment;
  // The environment is built from this short list and not copied whole: PATH, for one, is left
  // out. A variable that is unset stays absent instead of becoming empty.
  for (const char* name : {"LANG", "LC_ALL", "LC_CTYPE", "TMPDIR", "TEMP", "TMP"}) {
    if (const char* value = std::getenv(name)) environment[name] = value;
  }
  environment["VELLOX_WORKER_SHA256"] = manifest_.worker.sha256;
  if (physical_gpu_id) {
    environment["VELLOX_PHYSICAL_GPU_ID"] = *physical_gpu_id;
    if (manifest_.backend_class == "cuda") {
      // Drops the first 16 characters of the id and puts "GPU-" before the rest, so a 20-character
      // id keeps its last four. The size test is needed because substr throws when the start lies
      // past the end.
      environment["CUDA_VISIBLE_DEVICES"] =
          "GPU-" + (physical_gpu_id->size() > 16 ? physical_gpu_id->substr(16) : std::string());
    }
  }
  worker_client::WorkerSpec spec;
  spec.command = {worker_path().string()};
  spec.worker_sha256 = manifest_.worker.sha256;
  spec.engine_pack_sha256 = manifest_.sha256();
  spec.upstream_revision = std::string(LLAMA_UPSTREAM_REVISION);
  spec.adapter_version = std::string(ADAPTER_VERSION);
  spec.environment = std::move(environment);
  spec.expected_backend_class = manifest_.backend_class;
  spec.physical_gpu_id = physical_gpu_id;
  spec.cwd = root_;
  // Packs with a GPU backend get nine times as long to start as cpu packs.
  spec.startup_timeout_seconds = manifest_.backend_class == "cpu" ? 5.0 : 45.0;
  return spec;
}

std::unique_ptr<worker_client::WorkerClient> CertifiedEnginePack::worker_factory(
    const std::optional<std::string>& physical_gpu_id) const {
  return std::make_unique<worker_client::WorkerClient>(worker_spec(physical_gpu_id));
}

}  // namespace vellox::inference::engine_pack
