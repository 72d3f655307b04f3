// Tests only: observation requests built from labels, as the Python vectors build them (a digest
// named "x" is the SHA-256 of the text x).
#pragma once

#include <string>

#include "base/sha256.hpp"
#include "vellox-razod-agent/src/documents/work_provenance/work_provenance.hpp"

namespace vellox_razod_agent::work_provenance::testing {

inline std::string label_digest(const std::string& label) {
  return base::sha256_hex(base::as_bytes(label));
}

// A quarn archive production of the artifact named `artifact`, with its archive receipt as
// evidence and a compute measurement.
inline WorkObservationRequest archive_observation(const std::string& artifact = "artifact") {
  WorkObservationRequest r;
  r.format = std::string(OBSERVATION_FORMAT);
  r.version = 1;
  r.artifact_bytes = 4096;
  r.artifact_sha256 = label_digest(artifact);
  r.compute_evidence = WorkComputeEvidence{.active_compute_millis = 1500,
                                           .input_bytes = 8192,
                                           .measurement_kind = "cpu-wall:v1",
                                           .measurement_receipt_sha256 = label_digest("measure"),
                                           .output_bytes = 4096};
  r.evidence_kind = "vellox-quarn-archive-receipt-v1";
  r.evidence_receipt_id = label_digest("evidence");
  r.lineage_root_sha256 = label_digest("lineage");
  r.parent_receipt_ids = {label_digest("parent-a"), label_digest("parent-b")};
  if (r.parent_receipt_ids[1] < r.parent_receipt_ids[0]) {
    std::swap(r.parent_receipt_ids[0], r.parent_receipt_ids[1]);
  }
  r.product_family = WorkProductFamily::Quarn;
  r.profile_namespace = "quarn.archive.compute.v1";
  r.subject_sha256 = label_digest("subject");
  r.work_class = "archive-production";
  return r;
}

inline std::string body_of(const WorkObservationRequest& request) {
  return std::get<std::string>(canonical_document(request.to_json()));
}

}  // namespace vellox_razod_agent::work_provenance::testing
