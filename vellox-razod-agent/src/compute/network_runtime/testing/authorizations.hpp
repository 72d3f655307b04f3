// Compute authorizations for tests: a valid one per version and a substitution window around now.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "vellox-razod-agent/src/compute/network_runtime/product_authorization.hpp"

namespace vellox_razod_agent::network_runtime::testing {

inline std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// Version 2: no records.
inline CommonComputeProductAuthorization authorization(NetworkProductNamespace product,
                                                       bool contribution_enabled = true) {
  CommonComputeProductAuthorization a;
  a.broker_executable = "/Applications/Vellox.app/Contents/MacOS/vellox-device-signer";
  a.contribution_enabled = contribution_enabled;
  a.format = std::string(PRODUCT_AUTHORIZATION_FORMAT);
  a.installation_id = "3f1c2d4e-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
  a.product = product;
  a.version = 2;
  return a;
}

// Version 4 (quarn): consent off, a substitution window from `started` to `expires`.
inline CommonComputeProductAuthorization substituted(std::uint64_t started, std::uint64_t expires) {
  CommonComputeProductAuthorization a = authorization(NetworkProductNamespace::Quarn, false);
  a.version = 4;
  a.availability = common_compute_availability::CommonComputeAvailabilityPolicy{};
  a.translation_substitution = common_compute_availability::CommonComputeTranslationSubstitution{
      .format = "vellox-quarn-translation-substitution-v1",
      .source_sha256 = std::string(64, 'a'),
      .artifact_manifest_sha256 = std::string(64, 'b'),
      .started_unix = started,
      .expires_unix = expires};
  return a;
}

}  // namespace vellox_razod_agent::network_runtime::testing
