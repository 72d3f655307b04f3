// Tests only: valid transport plans of whole assets of chosen sizes (one artifact manifest each,
// in asset order) and the assignments of a round over them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/sha256.hpp"
#include "vellox-razod-agent/src/documents/transport/transport.hpp"
#include "vellox-razod-agent/src/transfer/assignment/assignment.hpp"

namespace vellox_razod_agent::execution::testing {

// Gives 64 hex digits, padded with zeros; the buffer has one byte more for the terminator. A fill
// other than '0' replaces the first digit, so hex_index(1, 'e') differs from hex_index(1) and a
// digest cannot equal the id of the same index.
inline std::string hex_index(std::uint64_t value, char fill = '0') {
  char text[65];
  std::snprintf(text, sizeof text, "%064llx", static_cast<unsigned long long>(value));
  std::string out(text);
  if (fill != '0') out[0] = fill;
  return out;
}

// With `contents`, each asset's SHA-256 is that of its content (whose size it takes).
inline transport::TransportPlan plan_of(const std::vector<std::uint64_t>& sizes,
                                        const std::vector<std::string>& contents = {}) {
  transport::TransportPlan plan;
  plan.format = std::string(transport::TRANSPORT_PLAN_FORMAT);
  plan.version = transport::TRANSPORT_PLAN_VERSION;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    // Counting from 1 keeps the first id from being all zeros.
    const std::string id = hex_index(i + 1);
    transport::TransportArtifact artifact;
    artifact.id = id;
    artifact.name = "artifact-" + std::to_string(i);
    artifact.kind = transport::TransportArtifactKind::Checkpoint;
    artifact.manifest_size = sizes[i];
    plan.artifacts.push_back(std::move(artifact));
    transport::TransportAsset asset;
    asset.ordinal = i;
    asset.kind = transport::AssetKind::ArtifactManifest;
    asset.path = "manifests/" + id + ".json";
    asset.bytes = sizes[i];
    asset.sha256 =
        i < contents.size() ? base::sha256_hex(base::as_bytes(contents[i])) : hex_index(i + 1, 'e');
    // Computed from the asset itself, so the fields above have to be set first.
    asset.transport_id = transport::transport_id(asset);
    plan.assets.push_back(std::move(asset));
    total += sizes[i];
  }
  plan.totals = {.assets = sizes.size(), .physical_bytes = total};
  // Comes last, once assets and totals are in place. A test that changes the plan afterwards has
  // to set this again if the id should still agree with the content.
  plan.revision_id = plan.computed_revision_id();
  return plan;
}

inline transport::TransportPlan plan_of_contents(const std::vector<std::string>& contents) {
  std::vector<std::uint64_t> sizes;
  for (const std::string& content : contents) sizes.push_back(content.size());
  return plan_of(sizes, contents);
}

// The whole of asset `index` from `source`, with `candidates` able to serve it.
inline assignment::PlannedAssetAssignment assign(
    const transport::TransportPlan& plan, std::uint64_t index, std::size_t source,
    std::vector<std::size_t> candidates = {}, std::string source_id = "",
    state::SourceClass source_class = state::SourceClass::Peer) {
  // The planner refuses an assignment whose own source is not among its candidates, so the default
  // is that source alone.
  if (candidates.empty()) candidates = {source};
  // The index must lie within plan.assets, as it is not checked here. Source 2 without an explicit
  // id is named "source-2".
  return {.transport_id = plan.assets[index].transport_id,
          .source_id = source_id.empty() ? "source-" + std::to_string(source) : source_id,
          .candidates = std::move(candidates),
          .ordinal = index,
          .source_index = source,
          .resume_offset = 0,
          .bytes = plan.assets[index].bytes,
          .source_class = source_class};
}

}  // namespace vellox_razod_agent::execution::testing
