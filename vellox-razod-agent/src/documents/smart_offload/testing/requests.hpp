// Tests only: preview requests built from labels, as the Python vectors build them (a digest named
// "x" is the SHA-256 of the text x).
#pragma once

#include <cstdint>
#include <string>

#include "base/sha256.hpp"
#include "vellox-razod-agent/src/documents/smart_offload/smart_offload.hpp"

namespace vellox_razod_agent::smart_offload::testing {

inline std::string label_digest(const std::string& label) {
  return base::sha256_hex(base::as_bytes(label));
}

// A quarn asset with verified, exact K2K coverage in two failure domains, karma-admitted: free.
inline SmartOffloadPreviewRequest k2k_request(std::uint64_t now, std::string request_id = "req-1",
                                              std::string product = "quarn") {
  SmartOffloadPreviewRequest r;
  r.format = std::string(PREVIEW_FORMAT);
  r.version = 1;
  r.now_unix = now;
  r.request_id = std::move(request_id);
  r.admission = {.karma_admitted = true, .karma_policy_version = "karma-v1"};
  r.artifact.artifact_id = label_digest("artifact");
  r.artifact.closure_digest = label_digest("closure");
  r.artifact.custody_allowed = true;
  r.artifact.identity_verified = true;
  r.artifact.immutable = true;
  r.artifact.kind = product == "ai" ? ArtifactKind::AiModel : ArtifactKind::QuarnAsset;
  r.artifact.logical_bytes = 1048576;
  r.artifact.modified = false;
  r.artifact.product = std::move(product);
  r.source.source_class = SourceClass::K2kCoverage;
  r.source.authority_verified = true;
  r.source.coverage_verified = true;
  r.source.exact_bytes = true;
  r.source.expires_unix = now + 3600;
  r.source.independent_failure_domains = 2;
  r.source.managed_repair_available = true;
  r.source.policy_enabled = true;
  r.expansion_observed = false;
  return r;
}

inline std::string canonical_text(const SmartOffloadPreviewRequest& request) {
  return std::get<std::string>(canonical_document(request));
}

}  // namespace vellox_razod_agent::smart_offload::testing
