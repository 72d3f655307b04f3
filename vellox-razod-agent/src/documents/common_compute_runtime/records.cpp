#include "vellox-razod-agent/src/documents/common_compute_runtime/internal.hpp"

namespace vellox_razod_agent::common_compute_runtime {
namespace {

using detail::read_enum;
using detail::read_record;
using detail::read_records;
using detail::read_text;
using detail::read_u64;
using detail::RecordFields;

constexpr std::string_view PROVIDER_KEYS[] = {"account_ref", "device_key_fingerprint",
                                              "transport_key_fingerprint"};
constexpr std::string_view RECIPIENT_KEYS[] = {"account_ref", "device_key_fingerprint", "role",
                                               "transport_key_fingerprint", "transport_public_key"};
constexpr std::string_view INPUT_KEYS[] = {
    "cipher", "ciphertext_bytes", "ciphertext_sha256", "media_type",
    "nonce",  "object_id",        "plaintext_bytes",   "role"};
constexpr std::string_view GRANT_KEYS[] = {"ciphertext_bytes", "ciphertext_sha256",
                                           "grant_document", "grant_sha256", "object_id"};
constexpr std::string_view CONTEXT_KEYS[] = {
    "execution_spec_sha256", "format",     "input_root_sha256",      "job_id",
    "lease_generation",      "lease_id",   "output_contract_sha256", "provider",
    "recipient_set_sha256",  "recipients", "schema_version"};

base::Json party_entry(std::string_view role, const std::string& account_ref,
                       const std::string& device_key_fingerprint,
                       const std::string& transport_key_fingerprint) {
  return base::JsonObject{{"account_ref", account_ref},
                          {"device_key_fingerprint", device_key_fingerprint},
                          {"role", role},
                          {"transport_key_fingerprint", transport_key_fingerprint}};
}

}  // namespace

std::optional<CommonComputeProviderIdentity> CommonComputeProviderIdentity::read(
    const base::Json& value) {
  const auto f = RecordFields::open(value, PROVIDER_KEYS);
  CommonComputeProviderIdentity p;
  if (!f || !read_text((*f)[0], p.account_ref) || !read_text((*f)[1], p.device_key_fingerprint) ||
      !read_text((*f)[2], p.transport_key_fingerprint))
    return std::nullopt;
  return p;
}

base::Json CommonComputeProviderIdentity::to_json() const {
  return base::JsonObject{{"account_ref", account_ref},
                          {"device_key_fingerprint", device_key_fingerprint},
                          {"transport_key_fingerprint", transport_key_fingerprint}};
}

std::optional<CommonComputeRecipient> CommonComputeRecipient::read(const base::Json& value) {
  const auto f = RecordFields::open(value, RECIPIENT_KEYS);
  CommonComputeRecipient r;
  if (!f || !read_text((*f)[0], r.account_ref) || !read_text((*f)[1], r.device_key_fingerprint) ||
      !read_enum((*f)[2], r.role) || !read_text((*f)[3], r.transport_key_fingerprint) ||
      !read_text((*f)[4], r.transport_public_key))
    return std::nullopt;
  return r;
}

base::Json CommonComputeRecipient::to_json() const {
  return base::JsonObject{{"account_ref", account_ref},
                          {"device_key_fingerprint", device_key_fingerprint},
                          {"role", wire_json(role)},
                          {"transport_key_fingerprint", transport_key_fingerprint},
                          {"transport_public_key", transport_public_key}};
}

std::optional<CommonComputeEncryptedInput> CommonComputeEncryptedInput::read(
    const base::Json& value) {
  const auto f = RecordFields::open(value, INPUT_KEYS);
  CommonComputeEncryptedInput in;
  if (!f || !read_text((*f)[0], in.cipher) || !read_u64((*f)[1], in.ciphertext_bytes) ||
      !read_text((*f)[2], in.ciphertext_sha256) || !read_text((*f)[3], in.media_type) ||
      !read_text((*f)[4], in.nonce) || !read_text((*f)[5], in.object_id) ||
      !read_u64((*f)[6], in.plaintext_bytes) || !read_enum((*f)[7], in.role))
    return std::nullopt;
  return in;
}

base::Json CommonComputeEncryptedInput::to_json() const {
  return base::JsonObject{{"cipher", cipher},
                          {"ciphertext_bytes", ciphertext_bytes},
                          {"ciphertext_sha256", ciphertext_sha256},
                          {"media_type", media_type},
                          {"nonce", nonce},
                          {"object_id", object_id},
                          {"plaintext_bytes", plaintext_bytes},
                          {"role", wire_json(role)}};
}

std::optional<CommonComputeInputReadGrant> CommonComputeInputReadGrant::read(
    const base::Json& value) {
  const auto f = RecordFields::open(value, GRANT_KEYS);
  CommonComputeInputReadGrant g;
  if (!f || !read_u64((*f)[0], g.ciphertext_bytes) || !read_text((*f)[1], g.ciphertext_sha256) ||
      !read_text((*f)[2], g.grant_document) || !read_text((*f)[3], g.grant_sha256) ||
      !read_text((*f)[4], g.object_id))
    return std::nullopt;
  return g;
}

base::Json CommonComputeInputReadGrant::to_json() const {
  return base::JsonObject{{"ciphertext_bytes", ciphertext_bytes},
                          {"ciphertext_sha256", ciphertext_sha256},
                          {"grant_document", grant_document},
                          {"grant_sha256", grant_sha256},
                          {"object_id", object_id}};
}

std::optional<OutputKeyEnvelopeContext> OutputKeyEnvelopeContext::read(const base::Json& value) {
  const auto f = RecordFields::open(value, CONTEXT_KEYS);
  OutputKeyEnvelopeContext c;
  if (!f || !read_text((*f)[0], c.execution_spec_sha256) || !read_text((*f)[1], c.format) ||
      !read_text((*f)[2], c.input_root_sha256) || !read_text((*f)[3], c.job_id) ||
      !read_u64((*f)[4], c.lease_generation) || !read_text((*f)[5], c.lease_id) ||
      !read_text((*f)[6], c.output_contract_sha256) || !read_record((*f)[7], c.provider) ||
      !read_text((*f)[8], c.recipient_set_sha256) || !read_records((*f)[9], c.recipients) ||
      !read_u64((*f)[10], c.schema_version))
    return std::nullopt;
  return c;
}

base::Json OutputKeyEnvelopeContext::to_json() const {
  return base::JsonObject{{"execution_spec_sha256", execution_spec_sha256},
                          {"format", format},
                          {"input_root_sha256", input_root_sha256},
                          {"job_id", job_id},
                          {"lease_generation", lease_generation},
                          {"lease_id", lease_id},
                          {"output_contract_sha256", output_contract_sha256},
                          {"provider", provider.to_json()},
                          {"recipient_set_sha256", recipient_set_sha256},
                          {"recipients", detail::records_json(recipients)},
                          {"schema_version", schema_version}};
}

bool recipient_valid(const CommonComputeRecipient& recipient) {
  if (!is_digest_text(recipient.account_ref) || !is_digest_text(recipient.device_key_fingerprint) ||
      !is_digest_text(recipient.transport_key_fingerprint))
    return false;
  const std::optional<std::array<std::uint8_t, 32>> key =
      exact_base64url<32>(recipient.transport_public_key);
  return key && sha256_hex(base::ByteView(*key)) == recipient.transport_key_fingerprint;
}

std::string recipient_set_sha256(std::string_view job_id, std::string_view lease_id,
                                 std::uint64_t lease_generation,
                                 const CommonComputeProviderIdentity& provider,
                                 const CommonComputeRecipient& requester,
                                 const CommonComputeRecipient& verifier) {
  if (!valid_uuid(job_id) || !valid_uuid(lease_id) || lease_generation == 0 ||
      !is_digest_text(provider.account_ref) || !is_digest_text(provider.device_key_fingerprint) ||
      !is_digest_text(provider.transport_key_fingerprint))
    fail(CommonComputeRuntimeError::InvalidRecipientSet);
  // The transport keys and the recipients' own role fields stay out: the role comes from the
  // position, so exchanging two parties changes the digest.
  const base::Json document = base::JsonObject{
      {"domain", "vellox-common-compute-recipient-set-v1"},
      {"job_id", job_id},
      {"lease_generation", lease_generation},
      {"lease_id", lease_id},
      {"recipients",
       base::JsonArray{
           party_entry("provider", provider.account_ref, provider.device_key_fingerprint,
                       provider.transport_key_fingerprint),
           party_entry("requester", requester.account_ref, requester.device_key_fingerprint,
                       requester.transport_key_fingerprint),
           party_entry("verifier", verifier.account_ref, verifier.device_key_fingerprint,
                       verifier.transport_key_fingerprint)}}};
  return sha256_hex(canonical_json(document));
}

bool members_of(const base::Json& value, std::initializer_list<std::string_view> names,
                std::initializer_list<const base::Json**> out) {
  if (!value.is_object()) return false;
  const base::JsonObject& object = value.as_object();
  std::size_t found = 0;
  auto slot = out.begin();
  for (const std::string_view name : names) {
    **slot = object.find(name);
    if (**slot) ++found;
    ++slot;
  }
  return found == object.size();
}

std::optional<std::string> optional_text(const base::Json* value, bool& ok) {
  if (!value || value->is_null()) return std::nullopt;
  if (!value->is_string()) {
    ok = false;
    return std::nullopt;
  }
  return value->as_string();
}

}  // namespace vellox_razod_agent::common_compute_runtime
