// The private scene preparation: the DSP exchange frames between the universal driver and its
// worker (a request frame with the original audio and one section per take, a response frame with
// one section per adaptation), their validation, the proof that a response answers a request, and
// the signed receipt and response the product service hands out.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "common-localize/vellox-localize-contracts/src/product_service.hpp"

namespace vellox_localize_contracts::private_scene_preparation {

inline constexpr std::size_t MAX_FRAME_BYTES = 134'217'728;
inline constexpr std::size_t MAX_HEADER_BYTES = 4'194'304;
inline constexpr std::size_t MAX_SECTIONS = 4096;
inline constexpr std::size_t MAX_RESPONSE_BYTES = 201'326'592;

// Called with the header bytes after the bounds scan and before the parse; false refuses.
using HeaderPreparse = std::function<bool(std::string_view header)>;

// The strict reading of a frame header: RFC 8259, no repeated key, finite numbers only,
// integers kept as integers, at most 127 levels. Throws LocalizeProductServiceFailure
// (InvalidSchema).
base::Json read_unique_value(std::string_view text);

base::Json validate_dsp_frame(std::string_view frame, bool is_response);
base::Json validate_dsp_frame_with_preparse(std::string_view frame, bool is_response,
                                            const HeaderPreparse& preparse);
void verify_dsp_exchange(std::string_view request_frame, std::string_view response_frame);

void request_scope(const product_service::LocalizeProductServiceRequestClaims& claims,
                   std::uint64_t now_unix);

std::string sign_private_scene_preparation_response(
    std::string_view key_id, base::ByteView signing_seed,
    const product_service::LocalizeProductServiceRequestClaims& claims,
    std::string_view request_document_sha256, std::string_view request_frame,
    std::string_view response_frame, std::string_view acquisition_preparation,
    std::uint64_t now_unix);

}  // namespace vellox_localize_contracts::private_scene_preparation
