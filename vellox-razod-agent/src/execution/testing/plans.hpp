// Tests only: valid transport plans of whole assets of chosen sizes (one artifact manifest each,
// in asset order) and the assignments of a round over them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "vellox-razod-agent/src/assignment/assignment.hpp"
#include "vellox-razod-agent/src/transport/transport.hpp"

namespace vellox_razod_agent::execution::testing {

// Formats the value as 64 lowercase hex digits, the length of a SHA-256 in hex. A `fill` other
// than '0' replaces only the first digit, so one value gives distinct strings: 1 with 'e' gives
// 'e', 62 zeros and '1'.
inline std::string hex_index(std::uint64_t value, char fill = '0') {
  // Room for 64 digits and the terminating NUL.
  char text[65];
  std::snprintf(text, sizeof text, "%064llx", static_cast<unsigned long long>(value));
  std::string out(text);
  if (fill != '0') out[0] = fill;
  return out;
}

// Builds asset i and its artifact from the same size and the same id, hex_index(i + 1), so
// manifest size, asset bytes and totals agree. An empty `sizes` gives a plan with no assets and a
// zero total.
inline transport::TransportPlan plan_of(const std::vector<std::uint64_t>& sizes) {
  transport::TransportPlan plan{.format = std::string(transport::TRANSPORT_PLAN_FORMAT),
                                .version = transport::TRANSPORT_PLAN_VERSION};
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const std::string id = hex_index(i + 1);
    plan.artifacts.push_back({.id = id,
                              .name = "artifact-" + std::to_string(i),
                              .kind = transport::TransportArtifactKind::Checkpoint,
                              .manifest_size = sizes[i]});
    transport::TransportAsset asset{.ordinal = i,
                                    .kind = transport::AssetKind::ArtifactManifest,
                                    .path = "manifests/" + id + ".json",
                                    .bytes = sizes[i],
                                    .sha256 = hex_index(i + 1, 'e')};
    // Derived from the asset itself, so it is set after the fields above are in place.
    asset.transport_id = transport::transport_id(asset);
    plan.assets.push_back(std::move(asset));
    total += sizes[i];
  }
  plan.totals = {.assets = sizes.size(), .physical_bytes = total};
  // Computed on the plan as it stands, so artifacts, assets and totals are filled in first.
  plan.revision_id = plan.computed_revision_id();
  return plan;
}

// The whole of asset `index` from `source`, with `candidates` able to serve it.
inline assignment::PlannedAssetAssignment assign(const transport::TransportPlan& plan,
                                                 std::uint64_t index, std::size_t source,
                                                 std::vector<std::size_t> candidates = {},
                                                 std::string source_id = "",
                                                 state::SourceClass source_class =
                                                     state::SourceClass::Peer) {
  // With no list given, the source is its own sole candidate; a given list is passed on unchanged,
  // without a check that it contains `source`.
  if (candidates.empty()) candidates = {source};
  // `index` must be below plan.assets.size(), as the lookup is unchecked.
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
