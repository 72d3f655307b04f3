/*
 * Describes the installed control programme and a model's inputs as JSON and digests. A fixed
 * profile text is hashed as it stands, and its digest joins the programme's facts beside those of
 * the origin and the running program. The model inputs are serialised canonically on request, and
 * a failure there comes back as an empty value instead of an exception.
 */
#include "vellox-razod-agent/src/resources/native_installed_control/native_installed_control.hpp"

#include <exception>

#include "base/sha256.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/records.hpp"

namespace vellox_razod_agent::native_installed_control {

// The digest is taken over these exact bytes, so an edit to a value, the spacing or the order of
// the keys changes profile_sha256(). The keys are sorted and no spaces are used.
const std::string_view CORE_CONTROL_PROFILE =
    "{\"accounting\":\"whole-native-process-and-enforced-cpuset-memory-limit\","
    "\"blocking_threads\":2,"
    "\"control_buffer_bytes\":33554432,"
    "\"control_slots\":2,"
    "\"format\":\"vellox-native-core-control-profile-v1\","
    "\"future_file_backed_loads\":[],"
    "\"http1_buffer_bytes\":65536,"
    "\"http1_headers\":32,"
    "\"http_connections\":2,"
    "\"main_stack_max_bytes\":8388608,"
    "\"managed_stack_bytes\":2097152,"
    "\"namespace\":\"ai\","
    "\"native_admission_frames\":3,"
    "\"native_admission_scratch_bytes\":328100,"
    "\"platform\":\"linux-x64\","
    "\"profile\":\"core-sql-loopback-control-no-work-v1\","
    "\"runtime_workers\":2,"
    "\"sqlite_cache_bytes\":2097152,"
    "\"sqlite_connections\":5,"
    "\"sqlite_journal_mode\":\"delete\","
    "\"sqlite_mmap_bytes\":0,"
    "\"sqlite_temp_store\":\"memory\","
    "\"transport_policy\":\"loopback-ipc-only\","
    "\"version\":1,"
    "\"worker_policy\":\"denied-before-reservation-or-spawn\"}";

std::string profile_sha256() { return base::sha256_hex(base::as_bytes(CORE_CONTROL_PROFILE)); }

base::Json NativeInstalledControlProgramme::facts() const {
  base::JsonObject facts{
      {"installed_origin", origin.facts()},
      {"running", program.facts()},
      {"profile_sha256", profile_sha256()},
      {"context_sha256", context_sha256},
      {"scope", "installed-core-sql-loopback-control-only"},
  };
  // What this programme does not admit.
  for (const std::string_view closed :
       {"background_controller_admission", "bounded_model_materialization_admission",
        "bounded_origin_job_admission", "bounded_resolution_job_admission",
        "explicit_cached_origin_resume_admission", "external_transport_admission",
        "installed_product_acceptance", "public_release_signature_qualified", "worker_admission",
        "worker_model_admission"}) {
    // Written out as false rather than left out, so a reader finds the key; a fact already present
    // under that name would be overwritten.
    facts.insert_or_assign(closed, false);
  }
  return facts;
}

std::optional<std::string> NativeModelInputs::kernel_sha256() const {
  // The lookup runs only on an object. A profile of another kind, a missing key, a value that is
  // not a string and a malformed digest all give none.
  const base::Json* digest = profile.is_object() ? profile.find("kernel_sha256") : nullptr;
  if (digest == nullptr || !digest->is_string() ||
      !common_compute_runtime::is_digest_text(digest->as_string_view())) {
    return std::nullopt;
  }
  return std::string(digest->as_string_view());
}

// Hashes the canonical text of this object's own profile, unlike the free function of the same
// name, which hashes CORE_CONTROL_PROFILE.
std::optional<std::string> NativeModelInputs::profile_sha256() const {
  try {
    return common_compute_runtime::sha256_hex(common_compute_runtime::canonical_json(profile));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Puts the eight fields into one canonical text. It does not consult kernel_sha256(), so a profile
// without a well-formed kernel digest does not by itself prevent a document.
std::optional<std::string> NativeModelInputs::document() const {
  try {
    return common_compute_runtime::canonical_json(base::JsonObject{
        {"format", format},
        {"version", version},
        {"command", command},
        {"artifact", artifact},
        {"profile", profile},
        {"kernel", kernel},
        {"chat_template", chat_template},
        {"sampling_profile", sampling_profile},
    });
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace vellox_razod_agent::native_installed_control
