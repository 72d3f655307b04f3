/*
 * Builds the signed answer that hands out an original text preparation. The request is checked
 * first, then the inputs, then a receipt is signed over digests of the documents, and the response
 * carries the preparation and the receipt in base64url. Every refusal raised directly here is a
 * product-service failure: InvalidBinding for a mismatch, TooLarge for an oversized result.
 */
#include "common-localize/vellox-localize-contracts/src/original_preparation.hpp"

#include "common-localize/vellox-localize-contracts/src/documents.hpp"

namespace vellox_localize_contracts::original_preparation {

using base::Json;
using base::JsonObject;
using namespace detail;
using product_service::LocalizeProductServiceErrorKind;

namespace {

[[noreturn]] void fail(LocalizeProductServiceErrorKind kind) {
  throw product_service::LocalizeProductServiceFailure(kind);
}

}  // namespace

void request_scope(const product_service::LocalizeProductServiceRequestClaims& c,
                   std::uint64_t now) {
  product_service::validate_request_claims(c, 0, now);
  // The request id is derived again from the claims and compared, so claims changed after the id
  // was made no longer match it. Both runtime members must be present as well.
  if (c.format != product_service::REQUEST_FORMAT || c.version != 1 ||
      product_service::derive_localize_product_service_request_id(c) != c.request_id ||
      c.operation != product_service::LocalizeProductServiceOperation::Generate ||
      c.pipeline != pipeline::LocalizePipelineKind::AudioDub || c.source_language != "en" ||
      c.target_language != "es" || !c.runtime_binding || !c.runtime_acquisition) {
    fail(LocalizeProductServiceErrorKind::InvalidBinding);
  }
}

std::string sign_original_preparation_response(
    std::string_view key_id, base::ByteView signing_seed,
    const product_service::LocalizeProductServiceRequestClaims& claims,
    std::string_view request_document_sha256, std::string_view preparation,
    std::string_view acquisition_preparation, std::uint64_t now) {
  request_scope(claims, now);
  if (preparation.empty() || preparation.size() > MAX_PREPARATION_BYTES ||
      request_document_sha256.size() != 64 || key_id.empty() || key_id.size() > 128 ||
      acquisition_preparation.empty() || !hex64(request_document_sha256)) {
    fail(LocalizeProductServiceErrorKind::InvalidBinding);
  }
  // The acquisition preparation appears only as a digest; its content is not part of the response.
  // The expiry is copied from the claims, so the receipt names the same end time as the request.
  const Json payload = JsonObject{
      {"request", claims.to_json()},
      {"request_document_sha256", request_document_sha256},
      {"preparation_sha256", product_service::sha256_hex(preparation)},
      {"preparation_bytes", std::uint64_t{preparation.size()}},
      {"acquisition_preparation_sha256", product_service::sha256_hex(acquisition_preparation)},
      {"purpose", "original_text_prepared"},
      {"generation_completed", false},
      {"final_audio_authority", false},
      {"issued_unix", now},
      {"expires_unix", claims.expires_unix}};
  Json receipt = JsonObject{{"algorithm", "ed25519"},
                            {"format", "vellox-localize-original-preparation-receipt-v1"},
                            {"version", 1},
                            {"key_id", key_id},
                            {"payload", payload}};
  // The message is built while the receipt has no "signature" member. A verifier must remove that
  // member before writing the canonical bytes again, and adding it earlier would change what is
  // signed.
  const std::string message = tagged_message("VELLOX-LOCALIZE-ORIGINAL-PREPARATION-RECEIPT-V1",
                                             product_service::canonical_value(receipt));
  receipt["signature"] = sign_base64url(signing_seed, message);
  const Json response =
      JsonObject{{"format", "vellox-localize-original-preparation-response-v1"},
                 {"version", 1},
                 {"preparation_base64url", base64url(preparation)},
                 {"receipt_base64url", base64url(product_service::canonical_value(receipt))}};
  std::string bytes = product_service::canonical_value(response);
  // A preparation of the full 2,097,152 bytes takes 2,796,203 base64url characters, leaving
  // 1,398,101 bytes for the encoded receipt and the surrounding JSON.
  if (bytes.size() > MAX_RESPONSE_BYTES) fail(LocalizeProductServiceErrorKind::TooLarge);
  return bytes;
}

}  // namespace vellox_localize_contracts::original_preparation
