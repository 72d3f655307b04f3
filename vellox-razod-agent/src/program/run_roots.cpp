// The folders beside the state database, the built-in keyrings and the AI content binding.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <system_error>

#include "base/base64.hpp"
#include "base/fs.hpp"
#include "base/hex.hpp"
#include "vellox-razod-agent/src/models/resolution_http/resolution_http.hpp"
#include "vellox-razod-agent/src/program/run.hpp"
#include "vellox-razod-agent/src/resources/content_binding/inference.hpp"
#include "vellox-razod-agent/src/stores/network_observability/network_observability.hpp"

// The maker's keys: settings of the build, empty when it was given none.
#ifndef VELLOX_RAZOD_RESOLUTION_KEY_ID
#define VELLOX_RAZOD_RESOLUTION_KEY_ID ""
#endif
#ifndef VELLOX_RAZOD_RESOLUTION_PUBLIC_KEY
#define VELLOX_RAZOD_RESOLUTION_PUBLIC_KEY ""
#endif
#ifndef VELLOX_RAZOD_CONTENT_BINDING_PUBLIC_KEY
#define VELLOX_RAZOD_CONTENT_BINDING_PUBLIC_KEY ""
#endif
#ifndef VELLOX_RAZOD_COVERAGE_PUBLIC_KEY
#define VELLOX_RAZOD_COVERAGE_PUBLIC_KEY ""
#endif

namespace vellox_razod_agent {
namespace {

// Prepares the folders, keys and AI content binding that start-up needs. Keys come from the
// build's settings or, when those are all empty, from a development key kept under the shared
// root; the resulting ProductKeys are then turned into one keyring per use. The content binding
// manifest is read under strict file checks, verified with its keyring, and only then used to
// stage the adapter and the inference authority. Refusals raised here are StartupErrors with a
// short message or code.
constexpr std::string_view CONTENT_BINDING_KEY_ID = "k2k-content-binding-prod-2026-08-v1";
constexpr std::string_view COVERAGE_KEY_ID = "vx-coverage-prod-ed25519-2026-08";
constexpr std::uint64_t MAX_MANIFEST_BYTES = 16384;

[[noreturn]] void refuse(std::string_view message) { throw StartupError(std::string(message)); }

// Whether anything exists at `path`, following links as the metadata read does.
bool metadata_readable(const std::filesystem::path& path) {
  // Any failure of stat counts as missing, including a dangling link or a folder that may not be
  // searched, so callers then go on to try creating the path.
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

// Swaps the database's extension for the given one, so "/x/agent-state.db" with "models" gives
// "/x/agent-state.models". Something already at that path is used as it is, without a test of its
// type.
std::filesystem::path ensure_beside(const std::filesystem::path& state_database,
                                    std::string_view extension) {
  std::filesystem::path path = state_database;
  path.replace_extension(extension);
  if (!metadata_readable(path)) base::make_directory(path, base::PRIVATE_DIRECTORY_MODE);
  return path;
}

// Made when missing; otherwise it must be a directory itself, not a link to one.
void ensure_real_directory(const std::filesystem::path& path, std::string_view unsafe) {
  if (!metadata_readable(path)) {
    base::make_directory(path, base::PRIVATE_DIRECTORY_MODE);
    return;
  }
  // The earlier test followed links, so a link to a directory passed it; lstat looks at the entry
  // itself and exposes the link.
  const auto status = base::lstat_path(path);
  // The entry went away between the two looks.
  if (!status) throw std::system_error(ENOENT, std::generic_category(), path.string());
  if (!status->is_directory()) refuse(unsafe);
}

}  // namespace

std::filesystem::path ensure_model_root(const std::filesystem::path& state_database) {
  return ensure_beside(state_database, "models");
}

std::filesystem::path ensure_staging_root(const std::filesystem::path& state_database) {
  return ensure_beside(state_database, "staging");
}

// The root must be dealt with first, since the staging folder is made inside it.
std::filesystem::path ensure_catalog_staging_root(const std::filesystem::path& root) {
  ensure_real_directory(root, "unsafe catalog root");
  const std::filesystem::path staging = root / ".incoming";
  ensure_real_directory(staging, "unsafe catalog staging root");
  return staging;
}

// Decodes a stored key and pairs it with the fixed key id of its role. Coverage and CoverageRelay
// share one id and the same checks; ContentBinding has its own id and messages.
BuiltInKeyring build_keyring(KeyringRole role, std::string_view stored_base64) {
  base::Bytes key;
  try {
    key = base::base64_decode(stored_base64);
  } catch (const std::invalid_argument& error) {
    refuse(error.what());
  }
  const bool coverage = role != KeyringRole::ContentBinding;
  // Encoding the bytes again must give back the same text, so a key has one accepted spelling.
  // Content binding keys are not held to this.
  if (coverage && base::base64_encode(key) != stored_base64) {
    refuse("coverage public key is not canonical base64");
  }
  // The length is settled before the copy below, which writes as many bytes as the decoded key
  // has.
  if (key.size() != 32) {
    refuse(coverage ? "invalid coverage public key" : "invalid content binding public key");
  }
  BuiltInKeyring keyring;
  keyring.key_id = std::string(coverage ? COVERAGE_KEY_ID : CONTENT_BINDING_KEY_ID);
  std::copy(key.begin(), key.end(), keyring.key.begin());
  return keyring;
}

std::optional<ProductKeys> maker_keys() {
  ProductKeys keys{.resolution_key_id = VELLOX_RAZOD_RESOLUTION_KEY_ID,
                   .resolution_public_key = VELLOX_RAZOD_RESOLUTION_PUBLIC_KEY,
                   .content_binding_public_key = VELLOX_RAZOD_CONTENT_BINDING_PUBLIC_KEY,
                   .coverage_public_key = VELLOX_RAZOD_COVERAGE_PUBLIC_KEY};
  // One filled setting is enough for the set to count as the maker's. A partly filled set is
  // returned as it is and is not topped up with development keys; each key is checked when its
  // keyring is built.
  if (keys.resolution_key_id.empty() && keys.resolution_public_key.empty() &&
      keys.content_binding_public_key.empty() && keys.coverage_public_key.empty()) {
    return std::nullopt;
  }
  return keys;
}

// Collects the built-in hosts, each once and in order, and hands them to the reach reader along
// with whether this build lacks maker keys.
development_reach::Reach network_reach() {
  const huggingface_http::OriginSettings built_in;
  std::vector<std::string> hosts;
  for (std::string host :
       {resolution_http::parse_endpoint(resolution_http::built_in_endpoint()).host,
        built_in.coordination_host, built_in.hub_host, built_in.hub_short_domain}) {
    if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) hosts.push_back(host);
  }
  try {
    return development_reach::read(!maker_keys(), hosts);
  } catch (const std::invalid_argument& error) {
    refuse(error.what());
  }
}

huggingface_http::OriginSettings origin_settings(const development_reach::Reach& reach) {
  huggingface_http::OriginSettings settings;
  // Without a TLS setting in the reach, the default in OriginSettings stays in place.
  if (reach.tls) settings.tls = reach.tls;
  settings.connect_to = reach.connect_to;
  return settings;
}

// Uses one public key for all three purposes. The encodings differ because the resolution keyring
// is built from hex and the others from base64: 32 bytes become 64 hex digits or 44 base64
// characters.
ProductKeys development_keys(const std::array<std::uint8_t, 32>& public_key) {
  const std::string base64 = base::base64_encode(public_key);
  return ProductKeys{.resolution_key_id = std::string(DEVELOPMENT_RESOLUTION_KEY_ID),
                     .resolution_public_key = base::hex_encode(public_key),
                     .content_binding_public_key = base64,
                     .coverage_public_key = base64};
}

ProductKeys product_keys(const std::filesystem::path& shared_root) {
  // Maker keys win outright, and the development key file is then neither read nor created.
  if (std::optional<ProductKeys> maker = maker_keys()) return std::move(*maker);
  try {
    return development_keys(network_observability::load_or_create_network_signing_key(
                                shared_root / DEVELOPMENT_KEY_FILE)
                                .public_key());
  } catch (const network_observability::NetworkObservabilityFailure&) {
    refuse("development key unavailable");
  }
}

BuiltInKeyring product_content_binding_keyring(const ProductKeys& keys) {
  return build_keyring(KeyringRole::ContentBinding, keys.content_binding_public_key);
}

BuiltInKeyring product_coverage_keyring(const ProductKeys& keys) {
  return build_keyring(KeyringRole::Coverage, keys.coverage_public_key);
}

BuiltInKeyring product_coverage_relay_keyring(const ProductKeys& keys) {
  return build_keyring(KeyringRole::CoverageRelay, keys.coverage_public_key);
}

resolution::ResolutionKeyring product_resolution_keyring(const ProductKeys& keys) {
  try {
    return resolution::product_keyring(keys.resolution_key_id, keys.resolution_public_key);
  } catch (const resolution::ResolutionFailure&) {
    refuse("invalid embedded Razod public key");
  }
}

// Takes the first key of the resolution keyring, which must therefore hold at least one.
BuiltInKeyring compute_authority_keyring(const resolution::ResolutionKeyring& resolution) {
  const auto& [key_id, key] = *resolution.keys().begin();
  return BuiltInKeyring{.key_id = key_id, .key = key};
}

content_binding::ContentBindingKeyring content_binding_keyring(const BuiltInKeyring& keyring) {
  // The entry must outlive the create call, because the span only points at it.
  const content_binding::ContentBindingKeyring::Entry entry{keyring.key_id, keyring.key};
  auto built = content_binding::ContentBindingKeyring::create(std::span(&entry, 1));
  if (const auto* error = std::get_if<content_binding::ContentBindingError>(&built)) {
    refuse(content_binding::code(*error));
  }
  return std::get<content_binding::ContentBindingKeyring>(std::move(built));
}

namespace {

// The authority's packaged file beside the manifest.
std::filesystem::path packaged_authority(const Options& options) {
  if (!options.content_binding_manifest) refuse("content_binding_manifest_required");
  const std::filesystem::path folder = options.content_binding_manifest->parent_path();
  // A bare file name has no parent path: "manifest.json" is refused, "./manifest.json" gives the
  // folder ".".
  if (folder.empty()) refuse("content_binding_manifest_unsafe");
  return folder / std::string(content_binding::AUTHORITY_FILE);
}

// Unwraps a content binding result, or ends start-up with the error's code. Callers that ignore
// the value still rely on it for the refusal.
template <class T>
T staged_or_refused(content_binding::Result<T> result) {
  if (const auto* error = std::get_if<content_binding::ContentBindingError>(&result)) {
    refuse(content_binding::code(*error));
  }
  return std::get<T>(std::move(result));
}

content_binding::VerifiedContentBinding verified(std::string_view manifest,
                                                 const BuiltInKeyring& keyring) {
  return staged_or_refused(content_binding_keyring(keyring).verify_bytes(manifest));
}

}  // namespace

void stage_ai_inference_authority(const std::filesystem::path& shared_root, const Options& options,
                                  const content_binding::VerifiedContentBinding& binding) {
  // A binding that names no authority digest needs no packaged file, so the manifest's folder is
  // not looked at.
  if (!binding.inference_authority_sha256) return;
  staged_or_refused(content_binding::stage_verified_ai_inference_authority(
      shared_root, packaged_authority(options), binding));
}

void prepare_ai_inference_authority(
    const std::filesystem::path& shared_root, const Options& options, std::string_view manifest,
    const BuiltInKeyring& keyring,
    const common_compute_resources::CommonComputeResourceOwner* owner) {
  // Only the manifest's text is passed in, so it is verified again here before anything is staged
  // from it.
  const content_binding::VerifiedContentBinding binding = verified(manifest, keyring);
  // With a resource owner the staging goes through it; without one it takes the same direct way as
  // prepare_ai_content_binding.
  if (!owner) {
    stage_ai_inference_authority(shared_root, options, binding);
    return;
  }
  if (!binding.inference_authority_sha256) return;
  staged_or_refused(content_binding::stage_verified_ai_inference_authority_with_owner(
      shared_root, packaged_authority(options), binding, *owner));
}

// Returns the verified manifest's text, which prepare_ai_inference_authority can take later when
// stage_authority is false.
std::string prepare_ai_content_binding(const std::filesystem::path& shared_root,
                                       const Options& options, const BuiltInKeyring& keyring,
                                       bool stage_authority) {
  if (!options.content_binding_manifest) refuse("content_binding_manifest_required");
  const std::filesystem::path& path = *options.content_binding_manifest;
  std::optional<base::FileStatus> seen;
  try {
    seen = base::lstat_path(path);
  } catch (const std::system_error&) {
    refuse("content_binding_manifest_unavailable");
  }
  if (!seen) refuse("content_binding_manifest_missing");
  // Size and type are judged before opening, so a link, a device or a manifest above 16384 bytes
  // is never opened.
  if (!seen->is_regular() || seen->size > MAX_MANIFEST_BYTES) {
    refuse("content_binding_manifest_unsafe");
  }
  base::ReadableFile file;
  try {
    file = base::open_read_only(path, base::Links::Refuse);
  } catch (const std::system_error&) {
    refuse("content_binding_manifest_unavailable");
  }
  // The path may have changed since the first look. The opened file's own status must agree: 500
  // bytes before and 600 now is refused.
  if (!file.status.is_regular() || file.status.size != seen->size) {
    refuse("content_binding_manifest_unsafe");
  }
  // The bound is one byte above the limit, so a manifest of exactly 16384 bytes that has since
  // grown cannot pass for its earlier size.
  const auto bytes = base::read_fd_bounded(file.fd.get(), MAX_MANIFEST_BYTES + 1);
  if (!bytes || bytes->size() != seen->size) refuse("content_binding_manifest_unsafe");
  file.fd.reset();
  const std::string manifest(bytes->begin(), bytes->end());
  // Verifies the very bytes that were read, so later changes to the file do not affect what is
  // staged.
  const content_binding::VerifiedContentBinding binding = verified(manifest, keyring);
  staged_or_refused(
      content_binding::stage_verified_ai_adapter(shared_root, options.catalog_publisher, binding));
  if (stage_authority) stage_ai_inference_authority(shared_root, options, binding);
  return manifest;
}

}  // namespace vellox_razod_agent
