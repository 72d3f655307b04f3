/*
 * Checks the binary frames of a DSP exchange, proves that a response frame answers a request
 * frame, and signs a receipt over the pair. Control runs from
 * sign_private_scene_preparation_response through request_scope, which vets the claims, to
 * verify_dsp_exchange, which validates both frames and compares their digests. Every refusal
 * leaves as a LocalizeProductServiceFailure carrying an error kind, so a normal return means that
 * all checks held. No state is kept between calls.
 */
#include "common-localize/vellox-localize-contracts/src/private_scene_preparation.hpp"

#include <cmath>
#include <span>

#include "common-localize/vellox-localize-contracts/src/documents.hpp"
#include "common-localize/vellox-localize-contracts/src/json_bounds.hpp"

namespace vellox_localize_contracts::private_scene_preparation {

using base::Json;
using base::JsonObject;
using namespace detail;
using product_service::LocalizeProductServiceErrorKind;

namespace {

using K = LocalizeProductServiceErrorKind;

[[noreturn]] void fail(K kind) { throw product_service::LocalizeProductServiceFailure(kind); }

// Reads four bytes as a little-endian number: 2C 01 00 00 gives 300. The cast through unsigned
// char stops a byte of 0x80 or more from being sign-extended over the higher bits. The caller must
// make sure that offset + 4 lies within the bytes.
std::uint32_t u32_at(std::string_view bytes, std::size_t offset) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[offset])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[offset + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[offset + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[offset + 3])) << 24;
}

// Walks the tree recursively and stops at the first number that is not finite. Its recursion is as
// deep as the document, which read_unique_value holds to 127 levels.
bool finite_throughout(const Json& value) {
  switch (value.kind()) {
    case base::JsonKind::Float:
      return std::isfinite(value.as_float());
    case base::JsonKind::Integer:
      // An integer beyond both 64-bit ranges is a double; one beyond the double range is not
      // finite.
      if (!value.is_big_integer() || value.to_uint64() || value.to_int64()) return true;
      // An integer with hundreds of digits may either convert to infinity or throw; both outcomes
      // count as not finite.
      try {
        return std::isfinite(value.number_as_double());
      } catch (const std::overflow_error&) {
        return false;
      }
    case base::JsonKind::Array:
      for (const Json& element : value.as_array()) {
        if (!finite_throughout(element)) return false;
      }
      return true;
    case base::JsonKind::Object:
      for (const base::JsonMember& member : value.as_object()) {
        if (!finite_throughout(member.value)) return false;
      }
      return true;
    default:
      return true;
  }
}

// Accepts a null pointer and answers false, so the result of find can be passed in directly.
bool schema_one(const Json* value) {
  return value != nullptr && value->is_integer() && value->to_uint64() == std::uint64_t{1};
}

// A missing flag or one of another type fails just as true does: the sender has to state false
// explicitly.
bool false_flag(const Json* value) {
  return value != nullptr && value->is_bool() && !value->as_bool();
}

}  // namespace

Json read_unique_value(std::string_view text) {
  base::JsonReadOptions options;
  options.duplicate_keys = base::JsonReadOptions::DuplicateKeys::Reject;
  options.max_depth = 127;
  // The limit is one above the actual size, so it never refuses the text by length; bounding the
  // length is left to the caller, as the frame validation does with MAX_HEADER_BYTES.
  options.max_bytes = text.size() + 1;
  Json value;
  try {
    value = base::parse_json(text, options);
  } catch (const base::JsonParseError&) {
    fail(K::InvalidSchema);
  }
  if (!finite_throughout(value)) fail(K::InvalidSchema);
  return value;
}

// The frame is 8 magic bytes, three 32-bit lengths or counts, the JSON header at offset 20, the
// primary block, and then sections that each carry a 4-byte length. With a header of 100 and a
// primary of 50 bytes, the primary starts at 120 and the sections at 170; one section of 46 bytes
// ends the frame at 220. Returns the parsed header.
Json validate_dsp_frame_with_preparse(std::string_view frame, bool is_response,
                                      const HeaderPreparse& preparse) {
  // The minimum of 20 bytes has to be established before the fixed fields at offsets 8, 12 and 16
  // are read.
  if (frame.size() < 20 || frame.size() > MAX_FRAME_BYTES) fail(K::InvalidBinding);
  if (frame.substr(0, 8) != (is_response ? "VXQDSPR1" : "VXQDSPQ1")) fail(K::InvalidBinding);
  // The 32-bit fields are widened to 64 bits, so the sums formed from them below cannot wrap.
  const std::uint64_t header_length = u32_at(frame, 8);
  const std::uint64_t primary_length = u32_at(frame, 12);
  const std::uint64_t section_count = u32_at(frame, 16);
  if (header_length < 1 || header_length > MAX_HEADER_BYTES ||
      primary_length < (is_response ? 4u : 46u) || section_count > MAX_SECTIONS ||
      20 + header_length > frame.size()) {
    fail(K::InvalidBinding);
  }
  const std::string_view header = frame.substr(20, header_length);
  if (!json_bounds::inspect_localize_json(header, MAX_HEADER_BYTES).ok) fail(K::InvalidSchema);
  // An empty function means there is no extra check. A refusal is reported as TooLarge, whatever
  // reason the callback had.
  if (preparse && !preparse(header)) fail(K::TooLarge);
  Json value = read_unique_value(header);
  static constexpr std::string_view RESPONSE_KEYS[] = {
      "format",       "schema",      "request_sha256", "recipe_sha256", "generation_authority",
      "cu_authority", "adaptations", "separation"};
  static constexpr std::string_view REQUEST_KEYS[] = {"format", "schema", "original_wav_sha256",
                                                      "recipe"};
  const std::span<const std::string_view> keys =
      is_response ? std::span<const std::string_view>(RESPONSE_KEYS)
                  : std::span<const std::string_view>(REQUEST_KEYS);
  // Equal size plus the presence of every listed key means the set matches exactly, because
  // repeated keys were already refused. The later find calls on these keys therefore never return
  // null.
  if (!value.is_object() || value.size() != keys.size()) fail(K::InvalidSchema);
  for (const std::string_view key : keys) {
    if (value.find(key) == nullptr) fail(K::InvalidSchema);
  }
  const Json* format = value.find("format");
  if (!schema_one(value.find("schema")) || !format->is_string() ||
      format->as_string_view() != (is_response ? "vellox-quarn-private-scene-dsp-v1-response"
                                               : "vellox-quarn-private-scene-dsp-v1-request")) {
    fail(K::InvalidSchema);
  }
  const std::uint64_t primary_start = 20 + header_length;
  if (primary_start + primary_length > frame.size()) fail(K::InvalidBinding);
  // Only a request names the digest of its primary block; the response key list has no such entry.
  // A mismatch gives Integrity rather than InvalidBinding.
  if (!is_response) {
    const Json* wav = value.find("original_wav_sha256");
    if (!wav->is_string() || wav->as_string_view() != product_service::sha256_hex(frame.substr(
                                                          primary_start, primary_length))) {
      fail(K::Integrity);
    }
  }
  std::uint64_t at = primary_start + primary_length;
  for (std::uint64_t i = 0; i < section_count; ++i) {
    // The length prefix must fit before it is read, and the section it announces must fit before
    // it is skipped.
    if (at + 4 > frame.size()) fail(K::InvalidBinding);
    const std::uint64_t length = u32_at(frame, at);
    at += 4;
    if (length < 46 || at + length > frame.size()) fail(K::InvalidBinding);
    at += length;
  }
  // The sections must end exactly at the end of the frame, so trailing bytes are refused.
  if (at != frame.size()) fail(K::InvalidBinding);
  if (is_response) {
    const Json* adaptations = value.find("adaptations");
    if (!false_flag(value.find("generation_authority")) ||
        !false_flag(value.find("cu_authority")) || !adaptations->is_array() ||
        adaptations->size() != section_count) {
      fail(K::InvalidBinding);
    }
  } else {
    const Json* recipe = value.find("recipe");
    // A recipe that is not an object leaves takes null and is refused in the same way as a missing
    // list.
    const Json* takes = recipe->is_object() ? recipe->find("takes") : nullptr;
    if (takes == nullptr || !takes->is_array() || takes->size() != section_count) {
      fail(K::InvalidBinding);
    }
  }
  return value;
}

Json validate_dsp_frame(std::string_view frame, bool is_response) {
  return validate_dsp_frame_with_preparse(frame, is_response, {});
}

// Both frames are validated first, which guarantees the keys dereferenced below. The response must
// then name the digest of the entire request frame and the digest of its recipe.
void verify_dsp_exchange(std::string_view request_frame, std::string_view response_frame) {
  const Json request = validate_dsp_frame(request_frame, false);
  const Json response = validate_dsp_frame(response_frame, true);
  const Json* request_sha256 = response.find("request_sha256");
  if (!request_sha256->is_string() ||
      request_sha256->as_string_view() != product_service::sha256_hex(request_frame)) {
    fail(K::InvalidBinding);
  }
  const Json& recipe = *request.find("recipe");
  // The recipe digest covers its canonical form, not the header bytes as they were received, so
  // spacing in the request header does not affect it.
  const std::string recipe_bytes = product_service::canonical_value(recipe);
  const Json* recipe_sha256 = response.find("recipe_sha256");
  if (!recipe_sha256->is_string() ||
      recipe_sha256->as_string_view() != product_service::sha256_hex(recipe_bytes)) {
    fail(K::InvalidBinding);
  }
  if (response.find("adaptations")->size() != recipe.find("takes")->size()) {
    fail(K::InvalidBinding);
  }
}

// Narrows valid claims to a generate operation for audio dubbing with both runtime bindings
// present. The minimum revocation epoch passed on is 0, so this call does not enforce an epoch.
void request_scope(const product_service::LocalizeProductServiceRequestClaims& c,
                   std::uint64_t now) {
  product_service::validate_request_claims(c, 0, now);
  if (c.format != product_service::REQUEST_FORMAT || c.version != 1 ||
      product_service::derive_localize_product_service_request_id(c) != c.request_id ||
      c.operation != product_service::LocalizeProductServiceOperation::Generate ||
      c.pipeline != pipeline::LocalizePipelineKind::AudioDub || !c.runtime_binding ||
      !c.runtime_acquisition) {
    fail(K::InvalidBinding);
  }
}

std::string sign_private_scene_preparation_response(
    std::string_view key_id, base::ByteView signing_seed,
    const product_service::LocalizeProductServiceRequestClaims& claims,
    std::string_view request_document_sha256, std::string_view request_frame,
    std::string_view response_frame, std::string_view acquisition_preparation, std::uint64_t now) {
  request_scope(claims, now);
  verify_dsp_exchange(request_frame, response_frame);
  // Ties the frame to the claims: the input that was requested must be this very request frame, by
  // digest and then by size.
  if (product_service::sha256_hex(request_frame) != claims.input_sha256) fail(K::InvalidBinding);
  if (request_frame.size() != claims.input_bytes || request_document_sha256.size() != 64 ||
      key_id.empty() || key_id.size() > 128 || acquisition_preparation.empty() ||
      !hex64(request_document_sha256)) {
    fail(K::InvalidBinding);
  }
  // The receipt names the response frame and the acquisition preparation by digest only. Its
  // expiry is taken from the claims, so it cannot outlive the request.
  const Json payload = JsonObject{
      {"request", claims.to_json()},
      {"request_document_sha256", request_document_sha256},
      {"preparation_sha256", product_service::sha256_hex(response_frame)},
      {"preparation_bytes", std::uint64_t{response_frame.size()}},
      {"acquisition_preparation_sha256", product_service::sha256_hex(acquisition_preparation)},
      {"purpose", "private_original_scene_prepared"},
      {"generation_completed", false},
      {"final_audio_authority", false},
      {"cu_authority", false},
      {"private_original_not_public", true},
      {"issued_unix", now},
      {"expires_unix", claims.expires_unix}};
  Json receipt = JsonObject{{"algorithm", "ed25519"},
                            {"format", "vellox-localize-private-scene-preparation-receipt-v1"},
                            {"version", 1},
                            {"key_id", key_id},
                            {"payload", payload}};
  // The message is built while the receipt has no signature member; a verifier has to remove that
  // member to obtain the same bytes.
  const std::string message = tagged_message("VELLOX-LOCALIZE-PRIVATE-SCENE-PREPARATION-RECEIPT-V1",
                                             product_service::canonical_value(receipt));
  receipt["signature"] = sign_base64url(signing_seed, message);
  const Json response =
      JsonObject{{"format", "vellox-localize-private-scene-preparation-response-v1"},
                 {"version", 1},
                 {"preparation_base64url", base64url(response_frame)},
                 {"receipt_base64url", base64url(product_service::canonical_value(receipt))}};
  std::string bytes = product_service::canonical_value(response);
  // The size is checked on the finished text because base64url grows the frame by a third: a full
  // 134,217,728-byte frame becomes about 179 million characters before the receipt is added.
  if (bytes.size() > MAX_RESPONSE_BYTES) fail(K::TooLarge);
  return bytes;
}

}  // namespace vellox_localize_contracts::private_scene_preparation
