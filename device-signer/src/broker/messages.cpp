// The kinds of common-compute document the broker signs, and the deeper check of work-child result
// attestations.
#include "device-signer/src/broker/messages.hpp"

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "base/sha256.hpp"

namespace device_signer::broker {
namespace {

// Listing order has no effect, because has_exactly looks each name up. The array size has to
// follow the list: with too few initializers the remaining entries become empty names, and
// has_exactly would then demand a member with an empty name.
constexpr std::array<std::string_view, 14> ATTESTATION_MEMBERS{"account_ref",
                                                               "device_key_fingerprint",
                                                               "format",
                                                               "schema_version",
                                                               "financial_scope",
                                                               "parent_job_id",
                                                               "work_partition_sha256",
                                                               "issued_unix",
                                                               "job_id",
                                                               "lease_id",
                                                               "lease_generation",
                                                               "result_manifest_document",
                                                               "result_sha256",
                                                               "role"};

// The exact member set also covers output_manifest and output_key_envelopes, which
// valid_result_manifest later dereferences without a null test. Dropping either name here would
// make that dereference unsound.
constexpr std::array<std::string_view, 22> MANIFEST_MEMBERS{"completed_unix",
                                                            "execution_spec_sha256",
                                                            "expires_unix",
                                                            "financial_scope",
                                                            "format",
                                                            "input_root_sha256",
                                                            "input_workload_binding_sha256",
                                                            "job_id",
                                                            "lease_generation",
                                                            "lease_id",
                                                            "outcome",
                                                            "output_binding_sha256",
                                                            "output_contract_sha256",
                                                            "output_key_envelopes",
                                                            "output_manifest",
                                                            "parent_job_id",
                                                            "pipeline_revision_sha256",
                                                            "provider_device_key_fingerprint",
                                                            "runner_revision_sha256",
                                                            "schema_version",
                                                            "started_unix",
                                                            "work_partition_sha256"};

// Equal size plus the presence of every name leaves no room for a further member, as long as the
// names in the table are distinct. An object of 14 members with "x" in place of "account_ref" has
// the right size but fails the lookup.
template <std::size_t N>
bool has_exactly(const base::JsonObject& object, const std::array<std::string_view, N>& names) {
  return object.size() == N && std::all_of(names.begin(), names.end(), [&](std::string_view name) {
           return object.contains(name);
         });
}

// An absent member or one of another type counts as unequal, so callers can test a required value
// without checking presence first.
bool string_equals(const base::JsonObject& object, std::string_view key,
                   std::string_view expected) {
  const base::Json* value = object.find(key);
  return value != nullptr && value->is_string() && value->as_string_view() == expected;
}

// Holds the form of a SHA-256 digest in hexadecimal: 32 bytes as 64 characters. Upper-case digits
// are refused, so one digest has one spelling.
bool lower_hex_64(const base::JsonObject& object, std::string_view key) {
  const base::Json* value = object.find(key);
  return value != nullptr && value->is_string() && base::is_lower_hex(value->as_string_view(), 64);
}

bool uuid_member(const base::JsonObject& object, std::string_view key) {
  const base::Json* value = object.find(key);
  return value != nullptr && value->is_string() && valid_uuid(value->as_string_view());
}

// Two absent members do not count as equal; both sides must hold a string.
bool same_string(const base::JsonObject& a, const base::JsonObject& b, std::string_view key) {
  const base::Json* left = a.find(key);
  const base::Json* right = b.find(key);
  return left != nullptr && right != nullptr && left->is_string() && right->is_string() &&
         left->as_string_view() == right->as_string_view();
}

// The result points into `text` and copies nothing, so the string behind it must outlive the view.
base::ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Wipes a buffer of decoded payload bytes on every way out of the check that read it.
struct WipeOnExit {
  // Held by reference, so the guard must be declared after its buffer and is then destroyed before
  // it. It wipes the storage the buffer has at that moment; a block given up in an earlier
  // reallocation is out of its reach.
  base::Bytes& bytes;
  ~WipeOnExit() { base::crypto::secure_zero(bytes); }
};

// Relies on valid_work_child_attestation having already established the exact member set, a string
// `result_sha256` and the ranges of `issued` and `generation`. The manifest arrives as text inside
// a JSON string, so it is hashed as written and then parsed as a document of its own.
bool valid_result_manifest(const base::JsonObject& attestation, std::string_view fingerprint,
                           std::uint64_t issued, std::uint64_t generation) {
  const base::Json* document = attestation.find("result_manifest_document");
  if (document == nullptr || !document->is_string()) return false;
  const base::ByteView manifest_bytes = as_bytes(document->as_string_view());
  // The bound comes before the hash, so an oversized text costs no hashing. A text of exactly
  // 2097152 bytes still passes.
  if (manifest_bytes.size() > MAX_RESULT_MANIFEST_BYTES) return false;
  const base::Json* result_sha256 = attestation.find("result_sha256");
  // The digest covers the text exactly as embedded, its final line feed included, since
  // canonical_json_object below demands that line feed.
  if (base::sha256_hex(manifest_bytes) != result_sha256->as_string_view()) return false;
  const std::optional<base::Json> parsed =
      canonical_json_object(manifest_bytes, MAX_RESULT_MANIFEST_BYTES);
  if (!parsed || !parsed->is_object()) return false;
  const base::JsonObject& manifest = parsed->as_object();
  if (!has_exactly(manifest, MANIFEST_MEMBERS)) return false;
  if (!string_equals(manifest, "format", "vellox-common-compute-work-child-result-manifest") ||
      canonical_unsigned_integer(manifest.find("schema_version")) != 1u ||
      !string_equals(manifest, "financial_scope", "parent-only") ||
      !string_equals(manifest, "provider_device_key_fingerprint", fingerprint)) {
    return false;
  }
  // These members tie the manifest to its attestation. Their form needs no second check here,
  // because the caller has already validated the attestation's copies and equality carries that
  // over.
  for (std::string_view key : {"parent_job_id", "job_id", "lease_id", "work_partition_sha256"}) {
    if (!same_string(manifest, attestation, key)) return false;
  }
  // Comparing an empty optional with a number gives "not equal", so a missing or non-integer
  // generation is refused by the same test.
  if (canonical_unsigned_integer(manifest.find("lease_generation")) != generation) return false;
  const std::optional<std::uint64_t> started =
      canonical_unsigned_integer(manifest.find("started_unix"));
  if (!started || *started < 1) return false;
  // The completion time must be the very second the attestation was issued, which lets the checks
  // below use `issued` for both.
  if (canonical_unsigned_integer(manifest.find("completed_unix")) != issued) return false;
  const std::optional<std::uint64_t> expires =
      canonical_unsigned_integer(manifest.find("expires_unix"));
  // Together the time rules give 1 <= started <= completed = issued < expires. Starting and
  // completing in the same second is accepted; expiring in the second of completion is not.
  if (!expires || *expires <= issued || *started > issued) return false;
  for (std::string_view key :
       {"execution_spec_sha256", "input_root_sha256", "input_workload_binding_sha256",
        "output_binding_sha256", "output_contract_sha256", "pipeline_revision_sha256",
        "runner_revision_sha256"}) {
    if (!lower_hex_64(manifest, key)) return false;
  }
  if (!string_equals(manifest, "outcome", "SUCCESS") &&
      !string_equals(manifest, "outcome", "RESIDUAL_OPEN") &&
      !string_equals(manifest, "outcome", "BLOCKED_DEPENDENCY")) {
    return false;
  }
  // Both pointers are non-null because has_exactly found the names. Only the kind of value is
  // checked, so an empty object and an empty array pass.
  const base::Json* output_manifest = manifest.find("output_manifest");
  const base::Json* envelopes = manifest.find("output_key_envelopes");
  return output_manifest->is_object() && envelopes->is_array();
}

}  // namespace

// Cheap checks on the attestation itself come first, then the role decides whether a manifest must
// be present. The value of `format` is not compared here, only its presence;
// valid_common_signing_message compares it before calling, and another caller would have to do the
// same.
bool valid_work_child_attestation(const base::Json& value, std::size_t proof_bytes,
                                  std::string_view fingerprint) {
  if (!value.is_object()) return false;
  const base::JsonObject& attestation = value.as_object();
  if (!has_exactly(attestation, ATTESTATION_MEMBERS)) return false;
  if (canonical_unsigned_integer(attestation.find("schema_version")) != 1u) return false;
  if (!string_equals(attestation, "financial_scope", "parent-only")) return false;
  if (!string_equals(attestation, "device_key_fingerprint", fingerprint)) return false;
  // The fingerprint already equals the expected one, so this also requires the expected
  // fingerprint to be 64 lower-case hexadecimal characters.
  for (std::string_view key :
       {"account_ref", "device_key_fingerprint", "work_partition_sha256", "result_sha256"}) {
    if (!lower_hex_64(attestation, key)) return false;
  }
  for (std::string_view key : {"parent_job_id", "job_id", "lease_id"}) {
    if (!uuid_member(attestation, key)) return false;
  }
  const std::optional<std::uint64_t> issued =
      canonical_unsigned_integer(attestation.find("issued_unix"));
  if (!issued || *issued < 1) return false;
  const std::optional<std::uint64_t> generation =
      canonical_unsigned_integer(attestation.find("lease_generation"));
  if (!generation || *generation < 1) return false;
  const base::Json* role = attestation.find("role");
  if (!role->is_string()) return false;
  // These roles carry no manifest, but the member must still be there and hold null; leaving it
  // out fails the member set above.
  if (role->as_string_view() == "requester" || role->as_string_view() == "verifier") {
    return proof_bytes <= MAX_REQUESTER_PROOF_BYTES &&
           attestation.find("result_manifest_document")->is_null();
  }
  // Any role other than the three names ends here. The proof holds the manifest inside a base64url
  // payload, so a manifest at its own limit of 2097152 bytes already takes at least 2796203 of the
  // 3145728 bytes allowed.
  if (role->as_string_view() != "provider" || proof_bytes > MAX_PROVIDER_PROOF_BYTES) return false;
  return valid_result_manifest(attestation, fingerprint, *issued, *generation);
}

// Works from the outside in: the tag selects a row, the proof is checked against this device's
// key, and the decoded payload must then be of the kind that row names.
bool valid_common_signing_message(base::ByteView message, std::string_view expected_fingerprint,
                                  std::string_view expected_public_key) {
  const SigningDomain* domain = nullptr;
  for (const SigningDomain& row : COMMON_SIGNING_DOMAINS) {
    // The size test comes first so that both the comparison and the read of the byte after the tag
    // stay inside the message. The 0x00 byte ends the tag, so a longer name that merely begins
    // with a known tag does not match.
    if (message.size() > row.tag.size() &&
        std::memcmp(message.data(), row.tag.data(), row.tag.size()) == 0 &&
        message[row.tag.size()] == 0x00) {
      domain = &row;
      break;
    }
  }
  if (domain == nullptr) return false;
  const base::ByteView proof = message.subspan(domain->tag.size() + 1);

  const std::optional<base::Json> parsed = canonical_json_object(proof, MAX_MESSAGE_BYTES);
  // Six members are the five compared below plus `payload`, so passing all of those checks leaves
  // no room for an unexpected one.
  if (!parsed || !parsed->is_object() || parsed->as_object().size() != 6) return false;
  const base::JsonObject& object = parsed->as_object();
  if (!string_equals(object, "algorithm", "ecdsa-p256-sha256") ||
      !string_equals(object, "device_key_fingerprint", expected_fingerprint) ||
      !string_equals(object, "format", "vellox-common-compute-device-proof") ||
      canonical_unsigned_integer(object.find("schema_version")) != 1u ||
      !string_equals(object, "public_key", expected_public_key)) {
    return false;
  }
  const base::Json* payload_text = object.find("payload");
  if (payload_text == nullptr || !payload_text->is_string()) return false;

  std::optional<base::Bytes> decoded =
      decode_base64url(payload_text->as_string_view(), MAX_MESSAGE_BYTES, false);
  if (!decoded) return false;
  // Copied into a buffer with room for the line feed, so that no reallocation leaves a copy of
  // the payload behind unwiped.
  base::Bytes payload_bytes;
  // Declared after `payload_bytes`, so the wipe runs while the buffer still exists, also when the
  // parser throws.
  WipeOnExit wipe{payload_bytes};
  {
    // The inner scope ends the life of the decoded bytes' content as soon as the copy is made,
    // before any parsing.
    WipeOnExit wipe_decoded{*decoded};
    payload_bytes.reserve(decoded->size() + 1);
    payload_bytes.assign(decoded->begin(), decoded->end());
  }
  // The payload is encoded without a line feed, while canonical_json_object requires one. A
  // payload that brings its own therefore ends in two and is refused.
  payload_bytes.push_back('\n');
  const std::optional<base::Json> payload = canonical_json_object(payload_bytes, MAX_MESSAGE_BYTES);
  if (!payload || !payload->is_object() ||
      !string_equals(payload->as_object(), "format", domain->payload_format)) {
    return false;
  }
  // The row is recognised by its address, which works because the loop binds by reference into the
  // table. The work-child attestation must stay at index 0, or its deeper check would be applied
  // to another kind.
  if (domain == &COMMON_SIGNING_DOMAINS[0]) {
    return valid_work_child_attestation(*payload, proof.size(), expected_fingerprint);
  }
  // For the other kinds a canonical object with the right `format` is enough; their remaining
  // members are not examined.
  return true;
}

}  // namespace device_signer::broker
