/*
 * Reads the result profiles out of an authority document and gives each an identity: the SHA-256
 * of its canonical text. The outer shape is settled first, then the list is walked once, and the
 * first broken rule ends the call with no partial list. Fields inside a profile are not examined
 * here beyond what canonical writing demands.
 */
#include "vellox-razod-agent/src/documents/common_compute_installed_runner/ai_consumer.hpp"

#include <array>
#include <set>

#include "vellox-razod-agent/src/documents/common_compute_runtime/records.hpp"

namespace vellox_razod_agent::common_compute_installed_runner::ai_consumer {
namespace {

namespace ccr = common_compute_runtime;
using base::Json;

constexpr std::array<std::string_view, 12> MEMBERS = {
    "format",           "version",          "catalog",        "policy",
    "task_atlas",       "allowed_licenses", "model_bindings", "engine_packs",
    "profile_bindings", "codec_programs",   "codec_profiles", "compute_result_profiles"};

}  // namespace

BridgeResult<std::vector<AuthorityProfile>> profiles(const Json& document) {
  constexpr BridgeError INVALID = BridgeError::InvalidManifest;
  // The exact count, with the loop below finding each name, also rules out members of any other
  // name.
  if (!document.is_object() || document.as_object().size() != MEMBERS.size()) return INVALID;
  for (const std::string_view name : MEMBERS) {
    if (!document.find(name)) return INVALID;
  }
  const Json& format = *document.find("format");
  const Json& version = *document.find("version");
  if (!format.is_string() || format.as_string_view() != "vellox-inference-authority" ||
      !version.is_integer() || version.to_uint64() != 3u) {
    return INVALID;
  }
  const Json& list = *document.find("compute_result_profiles");
  if (!list.is_array() || list.as_array().empty() || list.as_array().size() > MAX_PROFILES) {
    return INVALID;
  }
  std::vector<AuthorityProfile> out;
  std::set<std::string> seen;
  for (const Json& element : list.as_array()) {
    if (!element.is_object()) return INVALID;
    AuthorityProfile profile;
    // A value that cannot be written canonically is reported as a bad document; the exception does
    // not leave this function.
    try {
      profile.canonical = ccr::canonical_json(element);
    } catch (const ccr::CommonComputeRuntimeFailure&) {
      return INVALID;
    }
    profile.sha256 = ccr::sha256_hex(profile.canonical);
    // Equality is judged on canonical text, so profiles spelled differently in the source still
    // collide when that text agrees. The digest is copied into the set because the profile is
    // moved out next.
    if (!seen.insert(profile.sha256).second) return BridgeError::DuplicateRunner;
    out.push_back(std::move(profile));
  }
  return out;
}

BridgeCheck validate_authority_profiles(const Json& document) {
  auto result = profiles(document);
  if (const auto* error = std::get_if<BridgeError>(&result)) return *error;
  return std::nullopt;
}

}  // namespace vellox_razod_agent::common_compute_installed_runner::ai_consumer
