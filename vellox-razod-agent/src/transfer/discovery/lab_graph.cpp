// The lab graph with the snapshot's peers reached through peer HTTP clients.
#include "vellox-razod-agent/src/transfer/discovery/source_graph.hpp"
#include "vellox-razod-agent/src/transfer/peer_http/peer_http_source.hpp"

namespace vellox_razod_agent::discovery {

// Binds the lab graph to real peer HTTP clients: it only supplies the two openers, while
// detail::build_lab_source_graph_with does the checking, ordering and fallback. The origin plan
// and the seeds arrive by value and are moved on, so the caller's own handles stay untouched.
SourceGraph build_lab_source_graph(const transport::TransportPlan& plan,
                                   origin::OriginPlan origin_plan,
                                   std::optional<std::string_view> snapshot,
                                   std::vector<SourceHandle> seeds, bool direct,
                                   std::uint64_t now) {
  // Both lambdas capture nothing and let exceptions through; the builder catches them and treats
  // that peer as unopened. Note the differing argument orders: loopback takes the plan first, tls
  // takes it after the certificate digest.
  const detail::PeerOpeners openers{
      .loopback = [](const transport::TransportPlan& peer_plan, const std::string& endpoint,
                     const std::string& capability, const std::string& source_id,
                     state::SourceClass source_class) -> SourceHandle {
        return peer_http::PeerHttpSource::open_loopback(peer_plan, endpoint, capability, source_id,
                                                        source_class);
      },
      .tls = [](const std::string& endpoint, const std::string& capability,
                const base::Bytes& certificate, const std::string& certificate_sha256,
                const transport::TransportPlan& peer_plan, const std::string& source_id,
                state::SourceClass source_class) -> SourceHandle {
        return peer_http::PeerHttpSource::open_tls(endpoint, capability, certificate,
                                                   certificate_sha256, peer_plan, source_id,
                                                   source_class);
      }};
  // The openers are passed by reference to a local, which holds because the builder calls them
  // only before it returns.
  return detail::build_lab_source_graph_with(plan, std::move(origin_plan), snapshot,
                                             std::move(seeds), direct, now, openers);
}

}  // namespace vellox_razod_agent::discovery
