/*
 * Carries the client's configuration records between JSON and structs. A pipeline profile is the
 * shared part: the provisioning record and the product client config both hold two, audio_dub and
 * text_localization, and read and write them through the same pair of methods. Reading goes down
 * into the nested records and fills a local object that is returned at the end, so a reader that
 * throws leaves no half-filled result. No member is compared with another here, and the path and
 * digest members are read as plain text.
 */
#include "common-localize/vellox-localize-contracts/src/client_config.hpp"

#include "common-localize/vellox-localize-contracts/src/documents.hpp"

namespace vellox_localize_contracts::client_config {

using base::JsonArray;
using base::JsonObject;
using namespace detail;
using product_service::LocalizeProductServicePins;
using product_service::LocalizeProductServicePublicKey;

LocalizeClientPipelineProfile LocalizeClientPipelineProfile::from_json(const Json& value) {
  const Fields f(
      value,
      {"descriptor_documents_base64url", "minimum_coverage_bps", "pipeline_budget", "stages"},
      false);
  LocalizeClientPipelineProfile p;
  p.descriptor_documents_base64url = read_texts(f.need("descriptor_documents_base64url"));
  // The bound is the largest value of the 16-bit member, so that the cast loses nothing; it is no
  // narrower rule on the coverage, and 20000 is within it.
  p.minimum_coverage_bps =
      static_cast<std::uint16_t>(read_bounded(f.need("minimum_coverage_bps"), 65535));
  // The budget and the stages have their own readers in `pipeline`; a change to their inner form
  // belongs there and does not touch the list of names above.
  p.pipeline_budget = pipeline::LocalizePipelineBudget::from_json(f.need("pipeline_budget"));
  p.stages = pipeline::read_stage_bindings(f.need("stages"));
  return p;
}

// Writes the four names that from_json asks for; the two lists must change together.
Json LocalizeClientPipelineProfile::to_json() const {
  return JsonObject{{"descriptor_documents_base64url", texts_json(descriptor_documents_base64url)},
                    {"minimum_coverage_bps", minimum_coverage_bps},
                    {"pipeline_budget", pipeline_budget.to_json()},
                    {"stages", pipeline::stage_bindings_json(stages)}};
}

// All ten names of this record also occur in LocalizeProductClientConfig and are read there in the
// same way, so a change to the form of one usually has to be made in both.
LocalizeClientProvisioning LocalizeClientProvisioning::from_json(const Json& value) {
  const Fields f(
      value,
      {"format", "version", "common_service_config_sha256", "pipeline_request_key_id",
       "pipeline_request_signing_key_path", "product_request_key_id",
       "product_request_signing_key_path", "revocation_epoch", "audio_dub", "text_localization"},
      false);
  LocalizeClientProvisioning p;
  p.format = read_text(f.need("format"));
  p.version = read_u64(f.need("version"));
  p.common_service_config_sha256 = read_text(f.need("common_service_config_sha256"));
  p.pipeline_request_key_id = read_text(f.need("pipeline_request_key_id"));
  // The path is kept as text; no key file is opened here.
  p.pipeline_request_signing_key_path = read_text(f.need("pipeline_request_signing_key_path"));
  p.product_request_key_id = read_text(f.need("product_request_key_id"));
  p.product_request_signing_key_path = read_text(f.need("product_request_signing_key_path"));
  p.revocation_epoch = read_u64(f.need("revocation_epoch"));
  // Both profiles are fetched through `need`, so neither is treated as optional.
  p.audio_dub = LocalizeClientPipelineProfile::from_json(f.need("audio_dub"));
  p.text_localization = LocalizeClientPipelineProfile::from_json(f.need("text_localization"));
  return p;
}

Json LocalizeClientProvisioning::to_json() const {
  return JsonObject{{"format", format},
                    {"version", version},
                    {"common_service_config_sha256", common_service_config_sha256},
                    {"pipeline_request_key_id", pipeline_request_key_id},
                    {"pipeline_request_signing_key_path", pipeline_request_signing_key_path},
                    {"product_request_key_id", product_request_key_id},
                    {"product_request_signing_key_path", product_request_signing_key_path},
                    {"revocation_epoch", revocation_epoch},
                    {"audio_dub", audio_dub.to_json()},
                    {"text_localization", text_localization.to_json()}};
}

// Adds six names to the ten of the provisioning record: enabled, the helper's path and digest, the
// service config's path, receipt_keys and pins.
LocalizeProductClientConfig LocalizeProductClientConfig::from_json(const Json& value) {
  const Fields f(value,
                 {"enabled", "format", "version", "common_helper_path", "common_helper_sha256",
                  "common_service_config_path", "common_service_config_sha256",
                  "pipeline_request_key_id", "pipeline_request_signing_key_path",
                  "product_request_key_id", "product_request_signing_key_path", "receipt_keys",
                  "revocation_epoch", "audio_dub", "text_localization", "pins"},
                 false);
  LocalizeProductClientConfig c;
  // A false `enabled` does not shorten the read: the other members are still asked for and parsed.
  c.enabled = read_bool(f.need("enabled"));
  c.format = read_text(f.need("format"));
  c.version = read_u64(f.need("version"));
  c.common_helper_path = read_text(f.need("common_helper_path"));
  c.common_helper_sha256 = read_text(f.need("common_helper_sha256"));
  c.common_service_config_path = read_text(f.need("common_service_config_path"));
  c.common_service_config_sha256 = read_text(f.need("common_service_config_sha256"));
  c.pipeline_request_key_id = read_text(f.need("pipeline_request_key_id"));
  c.pipeline_request_signing_key_path = read_text(f.need("pipeline_request_signing_key_path"));
  c.product_request_key_id = read_text(f.need("product_request_key_id"));
  c.product_request_signing_key_path = read_text(f.need("product_request_signing_key_path"));
  c.receipt_keys = read_list<LocalizeProductServicePublicKey>(
      f.need("receipt_keys"), LocalizeProductServicePublicKey::from_json);
  c.revocation_epoch = read_u64(f.need("revocation_epoch"));
  c.audio_dub = LocalizeClientPipelineProfile::from_json(f.need("audio_dub"));
  c.text_localization = LocalizeClientPipelineProfile::from_json(f.need("text_localization"));
  c.pins = LocalizeProductServicePins::from_json(f.need("pins"));
  return c;
}

Json LocalizeProductClientConfig::to_json() const {
  // The keys are turned into an array beforehand, since the braced list of members cannot hold a
  // loop. With no keys the member is still written, as an empty array.
  JsonArray keys;
  for (const auto& key : receipt_keys) keys.push_back(key.to_json());
  // `keys` is moved into its member below, so its contents must not be relied on after that.
  return JsonObject{{"enabled", enabled},
                    {"format", format},
                    {"version", version},
                    {"common_helper_path", common_helper_path},
                    {"common_helper_sha256", common_helper_sha256},
                    {"common_service_config_path", common_service_config_path},
                    {"common_service_config_sha256", common_service_config_sha256},
                    {"pipeline_request_key_id", pipeline_request_key_id},
                    {"pipeline_request_signing_key_path", pipeline_request_signing_key_path},
                    {"product_request_key_id", product_request_key_id},
                    {"product_request_signing_key_path", product_request_signing_key_path},
                    {"receipt_keys", Json(std::move(keys))},
                    {"revocation_epoch", revocation_epoch},
                    {"audio_dub", audio_dub.to_json()},
                    {"text_localization", text_localization.to_json()},
                    {"pins", pins.to_json()}};
}

}  // namespace vellox_localize_contracts::client_config
