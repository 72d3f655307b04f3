// Inference evidence: what a passed LM Studio check leaves in the entry it ran for.
#include <string>

#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/library/materialization/internal.hpp"
#include "vellox/library/materialization/materialization.hpp"

namespace vellox::materialization {

using base::Json;
using base::JsonObject;
using errors::IntegrityError;
using errors::VelloxError;

// Picks the known fields out of `result`, so other fields are not stored, and writes the registry
// only once the evidence has passed its checks.
Json MaterializationCache::record_inference(std::string_view entry_id, const Json& result) const {
  const Lock held = locked();
  Json registry = load();
  detail::settle_evictions(root_, registry);
  Json* record = registry.at("entries").find(entry_id);
  if (record == nullptr) throw VelloxError("unknown materialization: " + std::string(entry_id));
  // Evidence is tied to the bytes that were tested, so an entry whose files have changed since is
  // refused.
  if (!record_is_intact(*record)) {
    throw IntegrityError("materialization changed before inference verification");
  }
  const Json* lmstudio = record->find("lmstudio");
  if (lmstudio == nullptr || lmstudio->is_null()) {
    throw VelloxError("inference verification requires an LM Studio registration");
  }

  // A result that is not an object gives the fallbacks, and so ends in the malformed-evidence
  // error below.
  const auto taken = [&](std::string_view key, Json fallback) {
    const Json* value = result.is_object() ? result.find(key) : nullptr;
    return value != nullptr ? *value : fallback;
  };
  const std::int64_t now = detail::unix_seconds();
  const Json evidence = JsonObject{{"model", taken("model", nullptr)},
                                   {"model_instance_id", taken("model_instance_id", nullptr)},
                                   {"nonce", taken("nonce", nullptr)},
                                   {"response_sha256", taken("response_sha256", nullptr)},
                                   {"response_characters", taken("response_characters", nullptr)},
                                   {"stats", taken("stats", Json::object())},
                                   {"verified", taken("verified", nullptr)},
                                   {"verified_unix_seconds", taken("verified_unix_seconds", now)}};
  // A missing field came through as null and fails here; `verified` must be the boolean true, and
  // a text or a number will not do.
  const Json& verified = evidence.at("verified");
  const bool valid = verified.is_bool() && verified.as_bool() && evidence.at("model").is_string() &&
                     format::is_digest(evidence.at("response_sha256")) &&
                     detail::valid_integer(evidence.at("response_characters"));
  if (!valid) throw VelloxError("inference verification evidence is malformed");

  // `record` points into `registry`, so this change is part of what is written next. Earlier
  // evidence is replaced, not added to.
  record->as_object().insert_or_assign("last_inference", evidence);
  detail::write_json_atomic(registry_path_, registry);
  return evidence;
}

}  // namespace vellox::materialization
