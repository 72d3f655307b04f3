// Feeds bytes to the localize contracts' document readers. The first byte picks the reader: the
// generic exact reader, the signed pipeline request, the signed pipeline receipt, the acquisition
// grant, the acquisition receipt, the product service configuration, the signed product request
// or a DSP exchange frame; the rest is the document. A reader may refuse only with its own failure
// class. What the exact reader accepts is exactly the canonical text of its value, and passed the
// bounds scan; every accepted document writes back to the same bytes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/crypto.hpp"
#include "common-localize/vellox-localize-contracts/src/json_bounds.hpp"
#include "common-localize/vellox-localize-contracts/src/pipeline.hpp"
#include "common-localize/vellox-localize-contracts/src/private_scene_preparation.hpp"
#include "common-localize/vellox-localize-contracts/src/product_service.hpp"
#include "common-localize/vellox-localize-contracts/src/runtime_acquisition.hpp"
#include "fuzz/input_form.hpp"

namespace lc = vellox_localize_contracts;

using fuzz::check;

namespace {

// Fixed rather than read from the clock, so an input gives the same result on every run and a
// stored crash can be replayed later.
constexpr std::uint64_t NOW = 1800000100;

// The keys of the seed documents: counting seeds 1 (pipeline requests), 2 (pipeline receipts),
// 3 (grants), 4 (acquisition receipts) and 5 (product requests).
std::array<std::uint8_t, 32> key(std::uint8_t first) {
  base::Bytes seed(32);
  // Key `first` has the seed bytes first, first + 1, ... first + 31: key(1) runs from 1 to 32 and
  // key(5) from 5 to 36. Only the public half leaves this function, since the readers verify and
  // never sign.
  for (std::size_t i = 0; i < 32; ++i) seed[i] = static_cast<std::uint8_t>(first + i);
  return base::crypto::ed25519_public_key(seed);
}

void generic(std::string_view text) {
  try {
    const base::Json value = lc::pipeline::parse_canonical_value(text, 1 << 20);
    // A failed check aborts instead of throwing, so the handler below cannot mistake a broken
    // property for a refusal.
    check(lc::pipeline::canonical_value(value) == text);
    check(lc::json_bounds::inspect_localize_json(text, text.size()).ok);
  } catch (const lc::pipeline::LocalizePipelineFailure&) {
  }
}

void request(std::string_view text) {
  lc::pipeline::LocalizePipelineTrust trust;
  // The entry's name and key number must stay those the seed requests are signed with; otherwise
  // the seeds no longer verify and the checks after parsing are hard to reach.
  trust.request_keyring["request-key.1"] = key(1);
  try {
    const auto parsed = lc::pipeline::parse_request(text, trust, NOW);
    check(lc::pipeline::canonical_document(parsed) == text);
    // The id carried in an accepted request must be the one derived again from its payload.
    check(lc::pipeline::derive_localize_pipeline_request_id(parsed.payload) ==
          parsed.payload.request_id);
  } catch (const lc::pipeline::LocalizePipelineFailure&) {
  }
}

void receipt(std::string_view text) {
  try {
    // Parsing takes no keyring, so the write-back check also covers receipts whose signature the
    // later verification refuses.
    const auto parsed = lc::pipeline::parse_canonical_receipt(text);
    check(lc::pipeline::canonical_document(parsed) == text);
    const lc::pipeline::Keyring keyring = {{"receipt-key", key(2)}};
    // The expected request id comes from the receipt itself, so a mismatch there cannot hide the
    // other verification steps. The result is dropped: returning and refusing are both fine.
    lc::pipeline::verify_localize_pipeline_receipt(text, keyring, parsed.payload.request_id, NOW);
  } catch (const lc::pipeline::LocalizePipelineFailure&) {
  }
}

void grant(std::string_view text) {
  const lc::runtime_acquisition::Keyring keyring = {{"grant-key", key(3)}};
  try {
    const auto parsed = lc::runtime_acquisition::verify_localize_runtime_acquisition_grant(
        text, keyring, {}, 1, NOW);
    // Reached only once verification has returned, so the write-back is checked for verified
    // grants alone.
    check(lc::runtime_acquisition::canonical_document(parsed) == text);
  } catch (const lc::runtime_acquisition::LocalizeRuntimeAcquisitionFailure&) {
  }
}

void acquisition_receipt(std::string_view text) {
  try {
    // This step belongs to the product service's reader and the later ones to other code, which is
    // why three failure classes are accepted below.
    const base::Json value = lc::product_service::parse_canonical_value(text, 1 << 22);
    const auto parsed =
        lc::runtime_acquisition::SignedLocalizeRuntimeAcquisitionReceipt::from_json(value);
    check(lc::runtime_acquisition::canonical_document(parsed) == text);
    // The binding is copied from the receipt under test, so that comparing the two does not turn
    // away each mutated receipt before the rest of verification runs. Only format and version are
    // set from fixed values.
    lc::runtime_acquisition::LocalizeRuntimeAcquisitionBinding binding;
    binding.format = std::string(lc::runtime_acquisition::BINDING_FORMAT);
    binding.version = 1;
    binding.grant_document_sha256 = parsed.payload.grant_document_sha256;
    binding.grant_id = parsed.payload.grant_id;
    binding.policy = parsed.payload.policy;
    binding.route = parsed.payload.route;
    binding.runtime_binding_sha256 = parsed.payload.runtime_binding_sha256;
    binding.runtime_cell_sha256 = parsed.payload.runtime_cell_sha256;
    lc::runtime_acquisition::verify_localize_runtime_acquisition_receipt(
        text, {{"service-receipt", key(4)}}, binding);
  } catch (const lc::product_service::LocalizeProductServiceFailure&) {
  } catch (const lc::RecordRefused&) {
  } catch (const lc::runtime_acquisition::LocalizeRuntimeAcquisitionFailure&) {
  }
}

void config(std::string_view text) {
  try {
    const auto parsed =
        lc::product_service::parse_canonical<lc::product_service::LocalizeProductServiceConfig>(
            text, lc::product_service::CONFIG_MAX_BYTES);
    // Comes before the shape check, so a configuration that parses but has a refused shape must
    // still write back to the same bytes.
    check(lc::product_service::canonical_document(parsed) == text);
    lc::product_service::validate_config_shape(parsed);
  } catch (const lc::product_service::LocalizeProductServiceFailure&) {
  }
}

void product_request(std::string_view text) {
  const lc::product_service::Keyring keyring = {{"product", key(5)}};
  try {
    const auto prepared =
        lc::product_service::prepare_service_request_with_preparse(text, keyring, {}, 1, NOW);
    // The prepared result holds more than the document; its `request` is the part that must
    // reproduce the input.
    check(lc::product_service::canonical_document(prepared.request) == text);
  } catch (const lc::product_service::LocalizeProductServiceFailure&) {
  }
}

void dsp_frame(std::string_view bytes) {
  // The same bytes are tried as a request and as a response. The try block sits inside the loop so
  // that a refusal of the first does not skip the second.
  for (const bool response : {false, true}) {
    try {
      lc::private_scene_preparation::validate_dsp_frame(bytes, response);
    } catch (const lc::product_service::LocalizeProductServiceFailure&) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Without a selector byte there is no document, and size - 1 below would wrap around.
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The remainder gives every byte value a reader: 0x0a is 10, and 10 % 8 = 2 picks the receipt.
  // Stored inputs depend on this mapping, so reordering the cases or changing the divisor sends
  // them to other readers.
  switch (data[0] % 8) {
    case 0:
      generic(text);
      break;
    case 1:
      request(text);
      break;
    case 2:
      receipt(text);
      break;
    case 3:
      grant(text);
      break;
    case 4:
      acquisition_receipt(text);
      break;
    case 5:
      config(text);
      break;
    case 6:
      product_request(text);
      break;
    // Only remainder 7 arrives here.
    default:
      dsp_frame(text);
      break;
  }
  return 0;
}
