// The documents a localize product client keeps: the provisioning document the bootstrap writes,
// the client configuration that client provisioning makes from it, and the pipeline profile both
// carry once per pipeline kind. Read with the product service's exact reader (bound 64 MiB).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "common-localize/vellox-localize-contracts/src/pipeline.hpp"
#include "common-localize/vellox-localize-contracts/src/product_service.hpp"

namespace vellox_localize_contracts::client_config {

using base::Json;

inline constexpr std::string_view PROVISIONING_FORMAT = "vellox-localize-client-provisioning-v1";
inline constexpr std::string_view CLIENT_CONFIG_FORMAT =
    "vellox-quarn-localize-product-service-client-config-v1";
inline constexpr std::size_t DOCUMENT_MAX_BYTES = 67'108'864;

struct LocalizeClientPipelineProfile {
  std::vector<std::string> descriptor_documents_base64url;
  std::uint16_t minimum_coverage_bps = 0;
  pipeline::LocalizePipelineBudget pipeline_budget;
  std::vector<pipeline::LocalizeStageBinding> stages;
  // All four members, the descriptor texts and the stages pairwise in order.
  friend bool operator==(const LocalizeClientPipelineProfile&,
                         const LocalizeClientPipelineProfile&) = default;
  static LocalizeClientPipelineProfile from_json(const Json& value);
  Json to_json() const;
};

struct LocalizeClientProvisioning {
  std::string format;
  std::uint64_t version = 0;
  std::string common_service_config_sha256;
  std::string pipeline_request_key_id;
  std::string pipeline_request_signing_key_path;
  std::string product_request_key_id;
  std::string product_request_signing_key_path;
  std::uint64_t revocation_epoch = 0;
  LocalizeClientPipelineProfile audio_dub;
  LocalizeClientPipelineProfile text_localization;
  friend bool operator==(const LocalizeClientProvisioning&,
                         const LocalizeClientProvisioning&) = default;
  static LocalizeClientProvisioning from_json(const Json& value);
  Json to_json() const;
};

struct LocalizeProductClientConfig {
  bool enabled = false;
  std::string format;
  std::uint64_t version = 0;
  std::string common_helper_path;
  std::string common_helper_sha256;
  std::string common_service_config_path;
  std::string common_service_config_sha256;
  std::string pipeline_request_key_id;
  std::string pipeline_request_signing_key_path;
  std::string product_request_key_id;
  std::string product_request_signing_key_path;
  std::vector<product_service::LocalizeProductServicePublicKey> receipt_keys;
  std::uint64_t revocation_epoch = 0;
  LocalizeClientPipelineProfile audio_dub;
  LocalizeClientPipelineProfile text_localization;
  product_service::LocalizeProductServicePins pins;
  friend bool operator==(const LocalizeProductClientConfig&,
                         const LocalizeProductClientConfig&) = default;
  static LocalizeProductClientConfig from_json(const Json& value);
  Json to_json() const;
};

}  // namespace vellox_localize_contracts::client_config
