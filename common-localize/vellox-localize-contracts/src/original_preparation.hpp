// The original text preparation that the product service hands out for an English-to-Spanish
// audio dub: the signed receipt that binds the preparation to the request and to the service's
// prepared runtime acquisition, and the response that carries both. Written only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "common-localize/vellox-localize-contracts/src/product_service.hpp"

namespace vellox_localize_contracts::original_preparation {

inline constexpr std::size_t MAX_PREPARATION_BYTES = 2'097'152;
inline constexpr std::size_t MAX_RESPONSE_BYTES = 4'194'304;

// Whether a request may receive an original text preparation.
void request_scope(const product_service::LocalizeProductServiceRequestClaims& claims,
                   std::uint64_t now_unix);

// The canonical response; `signing_seed` is the service's 32-byte Ed25519 receipt seed.
std::string sign_original_preparation_response(
    std::string_view key_id, base::ByteView signing_seed,
    const product_service::LocalizeProductServiceRequestClaims& claims,
    std::string_view request_document_sha256, std::string_view preparation,
    std::string_view acquisition_preparation, std::uint64_t now_unix);

}  // namespace vellox_localize_contracts::original_preparation
