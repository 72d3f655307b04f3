/*
 * Turns validated plans and checked sources into an ordered source list with an outcome. Each
 * builder checks the plans first, then the handles it was given, and only then moves both into the
 * graph. In the lab graph a bad seed throws, while a snapshot that does not parse or names a peer
 * that will not open leaves the seeds in use and is recorded in the outcome. Order in the list
 * matters: peers are placed ahead of the seeds or the relay.
 */
#include "vellox-razod-agent/src/transfer/discovery/source_graph.hpp"

#include <set>
#include <string>
#include <utility>

#include "base/base64.hpp"
#include "vellox-razod-agent/src/transfer/source/source.hpp"

namespace vellox_razod_agent::discovery {
namespace {

using state::SourceClass;

[[noreturn]] void fail(DiscoveryError error) { throw DiscoveryFailure(error); }

// The two classes a caller may hand in as seeds; a peer or relay passed as a seed is refused.
bool is_seed_class(SourceClass value) {
  return value == SourceClass::OrganizationSeed || value == SourceClass::ManagedSeed;
}

void validate_plans(const transport::TransportPlan& plan, const origin::OriginPlan& origin_plan) {
  // Only the plan documents' own failure is translated to Invalid; other exceptions pass through
  // unchanged.
  try {
    plan.validate();
    origin_plan.validate_against(plan);
  } catch (const transport::PlanDocumentFailure&) {
    fail(DiscoveryError::Invalid);
  }
}

// The relay's own rules, shared by both relay graphs.
void validate_relay(const transport::TransportPlan& plan, const source::Source& relay) {
  if (relay.source_class() != SourceClass::Relay || !is_identifier(relay.source_id())) {
    fail(DiscoveryError::Source);
  }
  validate_source_capabilities(plan.revision_id, relay);
}

// Releases the handles a failed builder was given before it throws.
struct Releasing {
  // Refers to the builder's by-value parameter, which outlives the guard. Clearing it drops this
  // vector's shares only; a handle the caller also holds stays alive.
  std::vector<SourceHandle>& handles;
  bool armed = true;
  ~Releasing() {
    if (armed) handles.clear();
  }
};

}  // namespace

// Compares the source's report with what the source says of itself and with the plan's revision,
// so a source prepared for another revision cannot enter a graph. A report that throws counts as a
// bad source.
void validate_source_capabilities(std::string_view revision_id, const source::Source& source) {
  source::SourceCapabilities report;
  try {
    report = const_cast<source::Source&>(source).capabilities();
  } catch (const std::exception&) {
    fail(DiscoveryError::Source);
  }
  // The probe limit is inclusive at both ends: 1 and 4096 pass, 0 and 4097 fail.
  if (report.source_id != source.source_id() || report.source_class != source.source_class() ||
      report.revision_id != revision_id || !report.supports_head || !report.supports_ranges ||
      !report.supports_probe || report.max_probe_assets < 1 || report.max_probe_assets > 4096) {
    fail(DiscoveryError::Source);
  }
}

namespace detail {

SourceGraph build_lab_source_graph_with(const transport::TransportPlan& plan,
                                        origin::OriginPlan origin_plan,
                                        std::optional<std::string_view> snapshot,
                                        std::vector<SourceHandle> seeds, bool direct,
                                        std::uint64_t now, const PeerOpeners& openers) {
  // Armed before the first check, so a throw from the plan or seed checks empties the vector.
  Releasing release{seeds};
  validate_plans(plan, origin_plan);
  std::set<std::string> seed_ids;
  for (const SourceHandle& seed : seeds) {
    // The null check must come before the id and class are read through the handle.
    if (!seed) fail(DiscoveryError::Source);
    const std::string id = seed->source_id();
    if (!is_identifier(id) || !is_seed_class(seed->source_class())) fail(DiscoveryError::Source);
    validate_source_capabilities(plan.revision_id, *seed);
    // insert reports false for an id already present, so two seeds with one id fail even when
    // their classes differ.
    if (!seed_ids.insert(id).second) fail(DiscoveryError::Source);
  }
  release.armed = false;
  // Moves the seeds and the origin plan out, so it may run once per call; each use below returns
  // at once.
  const auto seeds_only = [&](DiscoveryOutcome outcome) {
    return SourceGraph{std::move(seeds), std::move(origin_plan), outcome};
  };
  // Direct is tested first: a snapshot given along with it is not even parsed.
  if (direct) return seeds_only(OutcomeDirect{});
  if (!snapshot) return seeds_only(OutcomeNoSnapshot{});
  DiscoverySnapshot parsed;
  try {
    parsed = parse_discovery_snapshot(*snapshot, plan.revision_id, now);
  } catch (const DiscoveryFailure& failure) {
    return seeds_only(OutcomeRejected{failure.code()});
  }
  // Clashes are looked for before any peer is opened, and one clash rejects the whole snapshot,
  // not just that candidate.
  for (const DiscoveryCandidate& candidate : parsed.candidates) {
    if (seed_ids.contains(candidate.source_id)) {
      return seeds_only(OutcomeRejected{DiscoveryError::Invalid});
    }
  }
  // Peers gather in their own vector so that the seeds stay whole and can still be returned alone
  // if a later peer fails.
  std::vector<SourceHandle> peers;
  for (const DiscoveryCandidate& candidate : parsed.candidates) {
    SourceHandle peer;
    if (!candidate.tls) {
      // A throwing opener leaves the handle null, which the check after both branches turns into a
      // rejection.
      try {
        peer = openers.loopback(plan, candidate.endpoint, candidate.capability, candidate.source_id,
                                candidate.source_class);
      } catch (const std::exception&) {
      }
    } else {
      base::Bytes der;
      try {
        der = base::base64_decode(candidate.tls->certificate_der_b64);
      } catch (const std::exception&) {
        fail(DiscoveryError::Invalid);
      }
      try {
        peer = openers.tls(candidate.endpoint, candidate.capability, der,
                           candidate.tls->certificate_sha256, plan, candidate.source_id,
                           candidate.source_class);
      } catch (const std::exception&) {
      }
    }
    // All or nothing: if the second of three peers fails, the first is dropped too and the third
    // is never tried.
    if (!peer) {
      peers.clear();
      return seeds_only(OutcomeRejected{DiscoveryError::Source});
    }
    peers.push_back(std::move(peer));
  }
  // Taken before the seeds are appended, so it counts peers only: 2 peers and 3 seeds give 5
  // sources but a count of 2.
  const std::uint64_t count = peers.size();
  for (SourceHandle& seed : seeds) peers.push_back(std::move(seed));
  return SourceGraph{std::move(peers), std::move(origin_plan), OutcomeAccepted{count}};
}

}  // namespace detail

// Needs a HuggingFace origin and at least one object in the transport plan. The relay becomes the
// only source, hence the count of 1.
SourceGraph ai_public_relay_graph(const transport::TransportPlan& plan,
                                  origin::OriginPlan origin_plan, SourceHandle relay) {
  validate_plans(plan, origin_plan);
  if (!relay || origin_plan.provider != origin::OriginProvider::HuggingFace ||
      plan.objects.empty()) {
    fail(DiscoveryError::Source);
  }
  validate_relay(plan, *relay);
  std::vector<SourceHandle> sources{std::move(relay)};
  return SourceGraph{std::move(sources), std::move(origin_plan), OutcomeAccepted{1}};
}

SourceGraph module_relay_graph(const transport::TransportPlan& plan, origin::OriginPlan origin_plan,
                               SourceHandle relay) {
  validate_plans(plan, origin_plan);
  // The size tests stand ahead of the indexing, and && stops at the first false, so objects[0],
  // files[0] and assets[2] are read only when they exist. The one object, the one file and the
  // third asset must agree on size, and the object id and the asset digest must both equal the
  // resolved commit.
  const bool shaped = origin::module_origin(origin_plan, plan) && plan.objects.size() == 1 &&
                      plan.assets.size() == 3 && origin_plan.files.size() == 1 &&
                      plan.objects[0].id == origin_plan.resolved_commit &&
                      plan.objects[0].stored_size == origin_plan.files[0].bytes &&
                      plan.assets[2].kind == transport::AssetKind::ObjectPayload &&
                      plan.assets[2].sha256 == origin_plan.resolved_commit &&
                      plan.assets[2].bytes == plan.objects[0].stored_size;
  if (!shaped || !relay) fail(DiscoveryError::Source);
  validate_relay(plan, *relay);
  std::vector<SourceHandle> sources{std::move(relay)};
  return SourceGraph{std::move(sources), std::move(origin_plan), OutcomeAccepted{1}};
}

// Consumes the graph even when it throws, since its contents are moved into a local first. On
// success the outcome counts all sources, not just the new peers: 2 peers before 1 relay give 3.
SourceGraph SourceGraph::with_public_peers(std::vector<SourceHandle> peers) && {
  SourceGraph graph = std::move(*this);
  if (peers.size() > 4 || graph.origin_plan.provider != origin::OriginProvider::HuggingFace) {
    fail(DiscoveryError::Invalid);
  }
  std::set<std::string> ids;
  // Starting from the ids already in the graph makes one set catch both a clash with a source and
  // a repeat among the peers.
  for (const SourceHandle& source : graph.sources) ids.insert(source->source_id());
  for (const SourceHandle& peer : peers) {
    if (!peer || peer->source_class() != SourceClass::Peer || !peer->supports_k2k_superframes() ||
        !ids.insert(peer->source_id()).second) {
      fail(DiscoveryError::Invalid);
    }
  }
  for (SourceHandle& source : graph.sources) peers.push_back(std::move(source));
  graph.sources = std::move(peers);
  graph.outcome = OutcomeAccepted{graph.sources.size()};
  return graph;
}

// Empties the graph: the handles leave with the result, and the plan and outcome return to blank
// values.
std::vector<SourceHandle> SourceGraph::into_sources() && {
  std::vector<SourceHandle> sources = std::move(this->sources);
  origin_plan = origin::OriginPlan{};
  outcome = OutcomeNoSnapshot{};
  return sources;
}

}  // namespace vellox_razod_agent::discovery
