// Tests only: what the two agent nodes of the two-agent test and the test itself agree on: the
// public model both pull, the coordination server's signed resolution of it, and how a node
// reaches the test hosts (every one on one loopback port, under the test authority).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/tls.hpp"
#include "vellox-razod-agent/src/documents/resolution/resolution.hpp"
#include "vellox-razod-agent/src/models/model_store/testing/catalog_model.hpp"
#include "vellox-razod-agent/src/stores/state/testing/signed_resolution.hpp"
#include "vellox-razod-agent/src/transfer/huggingface_http/huggingface_http.hpp"
#include "vellox-razod-agent/src/transfer/huggingface_http/testing/fake_origin.hpp"

namespace vellox_razod_agent::ai_public_source::testing {

inline constexpr const char* MODEL_REPOSITORY = "acme/model-a";

inline huggingface_http::OriginSettings test_host_settings(const std::filesystem::path& authority,
                                                           std::uint16_t port) {
  namespace fake = huggingface_http::testing;
  huggingface_http::OriginSettings settings;
  settings.hub_host = fake::HUB_HOST;
  settings.hub_short_domain = fake::SHORT_DOMAIN;
  settings.quarn_api_host = fake::QUARN_HOST;
  settings.coordination_host = fake::COORDINATION_HOST;
  auto tls = std::make_shared<base::TlsClientContext>();
  tls->add_trust_anchors(authority);
  settings.tls = tls;
  for (const char* host : {fake::HUB_HOST, fake::CDN_HOST, fake::SHORT_CDN_HOST, fake::FOREIGN_HOST,
                           fake::QUARN_HOST, fake::COORDINATION_HOST}) {
    settings.connect_to.push_back({host, 443, "127.0.0.1", port});
  }
  return settings;
}

// A small public model of two files, one of them two chunks long.
inline model_store::testing::CatalogModel test_model() {
  return model_store::testing::catalog_model(
      {{"config.json", "{\"architectures\":[\"TestModel\"],\"layers\":2}"},
       {"model.safetensors",
        model_store::testing::pattern(model_store::testing::CHUNK + 300000, 11)}},
      MODEL_REPOSITORY);
}

inline state::PullCommand model_pull(state::Target target) {
  return state::PullCommand::huggingface(MODEL_REPOSITORY, "main", state::Mode::Auto, target);
}

// The coordination server's answer for a pull of the test model: its plans under a public,
// redistributable policy that lets peers serve it, signed with the test resolution key.
inline resolution::ResolutionEnvelope public_resolution(const state::PullCommand& command) {
  const model_store::testing::CatalogModel model = test_model();
  const std::uint64_t issued = state::testing::unix_now();
  resolution::DistributionPolicy policy{
      .policy_id = {},
      .distribution_class = resolution::DistributionClass::PublicRedistributable,
      .publisher_id = "test-publisher",
      .scope_id = std::nullopt,
      .model_card_sha256 = state::testing::hex_of('e'),
      .module_manifest_sha256 = std::nullopt,
      .runtime_catalog_sha256 = std::nullopt,
      .license_id = "apache-2.0",
      .license_evidence_id = state::testing::hex_of('f'),
      .gated = false,
      .redistribution = resolution::Redistribution::Public,
      .permitted_sources = {resolution::AuthorizedSourceClass::Origin,
                            resolution::AuthorizedSourceClass::Peer},
      .discovery = resolution::DiscoveryScope::Public,
      .seeding = resolution::SeedingScope::Public,
      .retention = resolution::RetentionScope::PersistentCache,
      .audit = resolution::AuditScope::Standard,
      .allowed_regions = {}};
  policy.policy_id = policy.computed_policy_id();
  resolution::ResolutionPayload payload{.resolution_id = {},
                                        .request = command,
                                        .transport = model.transport,
                                        .origin = model.origin,
                                        .policy = std::move(policy),
                                        .issued_unix = issued,
                                        .expires_unix = issued + 3600};
  payload.resolution_id = payload.computed_resolution_id();
  resolution::ResolutionEnvelope envelope{.format = std::string(resolution::RESOLUTION_FORMAT),
                                          .version = resolution::RESOLUTION_VERSION,
                                          .key_id = state::testing::TEST_KEY_ID,
                                          .algorithm = resolution::ResolutionAlgorithm::Ed25519,
                                          .payload = std::move(payload),
                                          .signature = {}};
  const auto signature = state::testing::test_key().sign(envelope.signing_bytes());
  envelope.signature = base::base64url_encode(base::ByteView(signature.data(), signature.size()));
  return envelope;
}

}  // namespace vellox_razod_agent::ai_public_source::testing
