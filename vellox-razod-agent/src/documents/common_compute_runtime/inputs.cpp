/*
 * Checks a job's encrypted inputs, one by one and as a set, and derives the digest that stands for
 * the whole list. The two functions do not call each other: hashing a list does not validate it.
 */
#include <unordered_set>

#include "vellox-razod-agent/src/documents/common_compute_runtime/internal.hpp"

namespace vellox_razod_agent::common_compute_runtime {

void validate_inputs(CommonComputeProduct product,
                     std::span<const CommonComputeEncryptedInput> inputs) {
  constexpr auto invalid = CommonComputeRuntimeError::InvalidInputManifest;
  if (inputs.empty() || inputs.size() > MAX_INPUT_OBJECTS) fail(invalid);
  // Views into the caller's inputs, which outlive the set.
  std::unordered_set<std::string_view> nonces;
  nonces.reserve(inputs.size());
  std::uint64_t ciphertext_total = 0;
  std::uint64_t plaintext_total = 0;
  const std::string* previous_id = nullptr;
  for (const CommonComputeEncryptedInput& input : inputs) {
    // For 100 bytes of plaintext the ciphertext must be 116, as GCM adds a 16-byte tag. Ids must
    // rise strictly, which also rules out duplicates, and a nonce may occur only once. The sums
    // refuse overflow before the totals are compared below.
    if (input.cipher != "aes-256-gcm" || !input_role_admitted(product, input.role) ||
        !is_digest_text(input.object_id) || !is_digest_text(input.ciphertext_sha256) ||
        !valid_media_type(input.media_type) || !exact_base64url<12>(input.nonce) ||
        input.plaintext_bytes < 1 || input.plaintext_bytes > MAX_INPUT_PLAINTEXT_BYTES ||
        input.ciphertext_bytes != input.plaintext_bytes + 16 ||
        (previous_id != nullptr && !(*previous_id < input.object_id)) ||
        !nonces.insert(input.nonce).second ||
        !detail::add_size(ciphertext_total, input.ciphertext_bytes) ||
        !detail::add_size(plaintext_total, input.plaintext_bytes))
      fail(invalid);
    previous_id = &input.object_id;
  }
  if (ciphertext_total > MAX_INPUT_SET_BYTES || plaintext_total > MAX_INPUT_SET_BYTES)
    fail(invalid);
}

std::string input_root(std::span<const CommonComputeEncryptedInput> inputs) {
  // The array keeps the order of the list, so the same inputs reordered give another root.
  base::JsonArray objects;
  objects.reserve(inputs.size());
  for (const CommonComputeEncryptedInput& input : inputs) objects.push_back(input.to_json());
  const base::Json document = base::JsonObject{{"domain", "vellox-common-compute-input-root-v1"},
                                               {"objects", base::Json(std::move(objects))}};
  return sha256_hex(canonical_json(document));
}

}  // namespace vellox_razod_agent::common_compute_runtime
