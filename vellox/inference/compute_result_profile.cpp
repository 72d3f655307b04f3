/*
 * Checks JSON profiles of an expected compute result and turns them into records that carry their
 * own digest. from_dict() first requires the exact set of fields, then tests the fixed values, the
 * digests, the consumer's resources and the list of outputs, and fills in the canonical document
 * and its hashes only once everything has passed. validate_compute_result_profiles() does this for
 * a bounded list and refuses duplicates. Each violation ends in an InferenceContractError, so a
 * caller gets either complete records or none.
 */
#include "vellox/inference/compute_result_profile.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "vellox/archive/format.hpp"
#include "vellox/inference/contracts.hpp"

namespace vellox::inference::compute_result_profile {
namespace {

using base::Json;
using contracts::InferenceContractError;

// Marked noreturn so that code after a failed check can rely on the value, as integer() does when
// it dereferences its optional.
[[noreturn]] void fail(const char* message) { throw InferenceContractError(message); }

const std::set<std::string> FIELDS = {"format",
                                      "version",
                                      "product_namespace",
                                      "workload_kind",
                                      "algorithm",
                                      "producer_platform",
                                      "requester_platform",
                                      "producer_runner_revision_sha256",
                                      "model_profile_sha256",
                                      "target_pack_manifest_sha256",
                                      "consumer_revision_sha256",
                                      "input_root_sha256",
                                      "consumer_resources",
                                      "expected_outputs"};
const std::set<std::string> RESOURCE_FIELDS = {"format", "version", "backend", "cpu_threads",
                                               "runner_ram_bytes"};
const std::set<std::string> OUTPUT_FIELDS = {"role", "media_type", "plaintext_sha256",
                                             "plaintext_bytes"};

constexpr std::array<std::string_view, 3> WORKLOAD_KINDS = {"inference.text", "inference.embedding",
                                                            "inference.audio"};
constexpr std::array<std::string_view, 3> PLATFORMS = {"windows-x86_64", "linux-x86_64",
                                                       "macos-aarch64"};

// Compares the count first and then looks up each key, so with distinct keys an equal count means
// that no field is missing. Callers rely on this when they dereference find() without a null
// check.
const base::JsonObject& object(const Json& value, const std::set<std::string>& fields) {
  if (!value.is_object() || value.size() != fields.size()) {
    fail("exact Compute result profile fields are invalid");
  }
  for (const auto& member : value.as_object()) {
    if (!fields.contains(std::string(member.key))) {
      fail("exact Compute result profile fields are invalid");
    }
  }
  return value.as_object();
}

// Accepts 1 up to and including maximum, so zero and negative numbers are refused. A number that
// does not fit in 64 bits leaves the optional empty and fails the same way.
std::int64_t integer(const Json& value, std::int64_t maximum) {
  const std::optional<std::int64_t> number = value.is_integer() ? value.to_int64() : std::nullopt;
  if (!number || *number < 1 || *number > maximum) {
    fail("exact Compute result profile integer is invalid");
  }
  return *number;
}

// Returns a reference into value, which must outlive its use; from_dict() copies it into the
// record at once.
const std::string& digest(const Json& value) {
  if (!value.is_string() || !contracts::matches_sha256_pattern(value.as_string_view())) {
    fail("exact Compute result profile digest is invalid");
  }
  return value.as_string();
}

bool is_text(const Json& value, std::string_view expected) {
  return value.is_string() && value.as_string_view() == expected;
}

bool is_integer_one(const Json& value) { return value.is_integer() && value.to_int64() == 1; }

template <std::size_t N>
bool is_one_of(const Json& value, const std::array<std::string_view, N>& allowed) {
  return value.is_string() &&
         std::find(allowed.begin(), allowed.end(), value.as_string_view()) != allowed.end();
}

// The ranges are spelled out because std::isalnum depends on the locale and could admit other
// letters.
bool media_type_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '+' || c == '_' || c == '-';
}

// A type and a subtype of [A-Za-z0-9.+_-], one slash between, nothing else.
bool is_media_type(const Json& value) {
  if (!value.is_string()) return false;
  const std::string_view text = value.as_string_view();
  // The limit of 128 covers the whole text, slash included.
  if (text.size() > 128) return false;
  const std::size_t slash = text.find('/');
  // Refuses a missing slash and an empty half: in "text/" the slash is at 4 and 4 + 1 equals the
  // size of 5. A second slash needs no test here, since "a/b/c" leaves "b/c" as the subtype and
  // '/' is not an allowed character.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == text.size()) return false;
  const std::string_view type = text.substr(0, slash);
  const std::string_view subtype = text.substr(slash + 1);
  return std::all_of(type.begin(), type.end(), media_type_char) &&
         std::all_of(subtype.begin(), subtype.end(), media_type_char);
}

}  // namespace

AiComputeExactResultProfileV1 AiComputeExactResultProfileV1::from_dict(const Json& payload) {
  const base::JsonObject& profile = object(payload, FIELDS);
  // Dereferences find() directly, which holds only for names in FIELDS and only because object()
  // has already accepted the payload.
  const auto member = [&](std::string_view key) -> const Json& { return *profile.find(key); };

  // These members allow only fixed values, so they share one message; it does not say which of
  // them was wrong.
  if (!is_text(member("format"), FORMAT) || !is_integer_one(member("version")) ||
      !is_text(member("product_namespace"), "ai") ||
      !is_one_of(member("workload_kind"), WORKLOAD_KINDS) ||
      !is_text(member("algorithm"), "sha256-ordered-object-set-v1") ||
      !is_one_of(member("producer_platform"), PLATFORMS) ||
      !is_one_of(member("requester_platform"), PLATFORMS)) {
    fail("unsupported exact Compute result profile");
  }
  AiComputeExactResultProfileV1 record;
  record.producer_runner_revision_sha256 = digest(member("producer_runner_revision_sha256"));
  record.model_profile_sha256 = digest(member("model_profile_sha256"));
  record.target_pack_manifest_sha256 = digest(member("target_pack_manifest_sha256"));
  record.consumer_revision_sha256 = digest(member("consumer_revision_sha256"));
  record.input_root_sha256 = digest(member("input_root_sha256"));

  // The nested object gets the same exact-fields check as the payload, which is what permits the
  // unchecked find() calls below.
  const base::JsonObject& resources = object(member("consumer_resources"), RESOURCE_FIELDS);
  if (!is_text(*resources.find("format"), "vellox-common-compute-runner-resources") ||
      !is_integer_one(*resources.find("version")) || !is_text(*resources.find("backend"), "cpu") ||
      !is_integer_one(*resources.find("cpu_threads"))) {
    fail("exact Compute consumer requires its native single CPU thread");
  }
  // The one resource that may vary; backend and thread count are fixed by the test above.
  record.consumer_ram_bytes = integer(*resources.find("runner_ram_bytes"), MAX_SAFE_INTEGER);

  const Json& outputs = member("expected_outputs");
  if (!outputs.is_array() || outputs.size() < 1 || outputs.size() > MAX_EXPECTED_OUTPUTS) {
    fail("exact Compute output inventory is invalid");
  }
  // Kept across the loop and checked after each addition, so the limit applies to the sum of the
  // outputs as well as to each one.
  std::int64_t total = 0;
  bool has_inference_output = false;
  for (const Json& entry : outputs.as_array()) {
    const base::JsonObject& output = object(entry, OUTPUT_FIELDS);
    const Json& role = *output.find("role");
    if (!is_text(role, "inference.output") && !is_text(role, "result.metadata")) {
      fail("exact Compute output role is invalid");
    }
    if (!is_media_type(*output.find("media_type")))
      fail("exact Compute output media type is invalid");
    // Called only for its check; the digest itself is not stored separately but remains part of
    // the canonical document.
    digest(*output.find("plaintext_sha256"));
    // Each entry is at most MAX_OBJECT_BYTES and the total stops at MAX_TOTAL_BYTES, so no
    // overflow is possible.
    total += integer(*output.find("plaintext_bytes"), MAX_OBJECT_BYTES);
    if (total > MAX_TOTAL_BYTES) fail("exact Compute output inventory exceeds its byte limit");
    // Remembers whether one entry at least has this role. A list made only of result.metadata
    // passes each entry's checks and is refused after the loop.
    has_inference_output = has_inference_output || role.as_string_view() == "inference.output";
  }
  if (!has_inference_output) fail("exact Compute output inventory lacks inference.output");

  // The digest is taken over the canonical form of the whole payload and not over the text as
  // received, and it serves as the profile's identity in validate_compute_result_profiles().
  record.document = format::canonical_json(payload);
  record.sha256 = format::sha256_bytes(record.document);
  record.workload_kind = member("workload_kind").as_string();
  record.producer_platform = member("producer_platform").as_string();
  record.requester_platform = member("requester_platform").as_string();
  // Hashes the output list by itself, so two profiles can be compared on their expected outputs
  // even when their other members differ.
  record.expected_output_inventory_sha256 = format::sha256_bytes(format::canonical_json(outputs));
  record.expected_output_bytes = total;
  return record;
}

// An empty list is an error, not a trivial success. The first invalid entry throws and discards
// the records built so far.
std::vector<AiComputeExactResultProfileV1> validate_compute_result_profiles(const Json& value) {
  if (!value.is_array() || value.size() < 1 || value.size() > MAX_PROFILES) {
    fail("Compute result profiles must be bounded and nonempty");
  }
  std::vector<AiComputeExactResultProfileV1> records;
  records.reserve(value.size());
  for (const Json& entry : value.as_array()) {
    records.push_back(AiComputeExactResultProfileV1::from_dict(entry));
  }
  // Holds views into the sha256 strings of records, so records must not grow or change while the
  // set is in use. Two entries are duplicates when their canonical documents have the same digest.
  std::set<std::string_view> identities;
  for (const AiComputeExactResultProfileV1& record : records) {
    if (!identities.insert(record.sha256).second) {
      fail("duplicate Compute result verification profile");
    }
  }
  return records;
}

}  // namespace vellox::inference::compute_result_profile
