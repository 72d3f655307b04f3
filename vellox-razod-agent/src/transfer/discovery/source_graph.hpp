// Source graphs: the ordered transfer sources of one pull (snapshot peers, a coordinator relay,
// public peers and the caller's seeds), the origin plan they were built for and what discovery
// contributed. A refused snapshot never fails the lab graph: it falls back to the seeds and
// records why. Pure functions of their arguments; the builders take ownership of what they get.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "vellox-razod-agent/src/documents/discovery/discovery.hpp"
#include "vellox-razod-agent/src/documents/origin/origin.hpp"
#include "vellox-razod-agent/src/documents/transport/transport.hpp"

namespace vellox_razod_agent::source {
class Source;
}  // namespace vellox_razod_agent::source

namespace vellox_razod_agent::discovery {

using SourceHandle = std::shared_ptr<source::Source>;

struct OutcomeDirect {
  friend bool operator==(const OutcomeDirect&, const OutcomeDirect&) = default;
};
struct OutcomeNoSnapshot {
  friend bool operator==(const OutcomeNoSnapshot&, const OutcomeNoSnapshot&) = default;
};
struct OutcomeAccepted {
  std::uint64_t count = 0;
  friend bool operator==(const OutcomeAccepted&, const OutcomeAccepted&) = default;
};
struct OutcomeRejected {
  DiscoveryError error = DiscoveryError::Invalid;
  friend bool operator==(const OutcomeRejected&, const OutcomeRejected&) = default;
};
struct OutcomeContributionLimited {
  friend bool operator==(const OutcomeContributionLimited&,
                         const OutcomeContributionLimited&) = default;
};
using DiscoveryOutcome = std::variant<OutcomeDirect, OutcomeNoSnapshot, OutcomeAccepted,
                                      OutcomeRejected, OutcomeContributionLimited>;

struct SourceGraph {
  std::vector<SourceHandle> sources;
  origin::OriginPlan origin_plan;
  DiscoveryOutcome outcome;

  // Up to 4 public peers of class "peer" that serve K2K superframes, ids clashing with nothing,
  // in front of the sources; throws DiscoveryFailure(Invalid).
  SourceGraph with_public_peers(std::vector<SourceHandle> peers) &&;
  std::vector<SourceHandle> into_sources() &&;
};

// The source's capabilities report must name its own id and class and `revision_id`, set every
// flag and carry a limit of 1 to 4,096; throws DiscoveryFailure(Source).
void validate_source_capabilities(std::string_view revision_id, const source::Source& source);

// Throws DiscoveryFailure(Invalid) for plans that do not validate, (Source) for an unacceptable
// seed.
SourceGraph build_lab_source_graph(const transport::TransportPlan& plan,
                                   origin::OriginPlan origin_plan,
                                   std::optional<std::string_view> snapshot,
                                   std::vector<SourceHandle> seeds, bool direct, std::uint64_t now);
SourceGraph ai_public_relay_graph(const transport::TransportPlan& plan,
                                  origin::OriginPlan origin_plan, SourceHandle relay);
SourceGraph module_relay_graph(const transport::TransportPlan& plan, origin::OriginPlan origin_plan,
                               SourceHandle relay);

namespace detail {
// How the lab graph opens the peers a snapshot names: plain HTTP on loopback, or TLS pinned to
// the snapshot's certificate. Each throws when the peer cannot be opened.
struct PeerOpeners {
  std::function<SourceHandle(const transport::TransportPlan& plan, const std::string& endpoint,
                             const std::string& capability, const std::string& source_id,
                             state::SourceClass source_class)>
      loopback;
  std::function<SourceHandle(const std::string& endpoint, const std::string& capability,
                             const base::Bytes& certificate_der,
                             const std::string& certificate_sha256,
                             const transport::TransportPlan& plan, const std::string& source_id,
                             state::SourceClass source_class)>
      tls;
};
SourceGraph build_lab_source_graph_with(const transport::TransportPlan& plan,
                                        origin::OriginPlan origin_plan,
                                        std::optional<std::string_view> snapshot,
                                        std::vector<SourceHandle> seeds, bool direct,
                                        std::uint64_t now, const PeerOpeners& openers);
}  // namespace detail

}  // namespace vellox_razod_agent::discovery
