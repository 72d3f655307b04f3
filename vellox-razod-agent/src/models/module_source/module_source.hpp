// Where a quarn pull's bytes may come from besides its origin. An automatic pull of an allow-listed
// module in the shared module layout can be served by the coordinator's module relay on behalf of
// this node (never from this node itself); every other quarn pull gets a graph without sources and
// goes to its origin. The relay source reads the module's transport assets through a hub HTTP
// adapter in module relay mode, checking each head against the plan.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vellox-razod-agent/src/documents/state/state.hpp"
#include "vellox-razod-agent/src/documents/transport/transport.hpp"
#include "vellox-razod-agent/src/transfer/discovery/source_graph.hpp"
#include "vellox-razod-agent/src/transfer/huggingface_http/huggingface_http.hpp"
#include "vellox-razod-agent/src/transfer/origin_transfer/origin_transfer.hpp"
#include "vellox-razod-agent/src/transfer/source/source.hpp"

namespace vellox_razod_agent::module_source {

inline constexpr std::string_view MODULE_RELAY_SOURCE_PREFIX = "quarn-module-relay:";

// The source error an origin adapter error stands for on a relay.
source::SourceError source_error_of(origin_transfer::OriginAdapterError error) noexcept;

class ModuleRelaySource final : public source::Source {
 public:
  ModuleRelaySource(std::string source_id, transport::TransportPlan transport,
                    std::shared_ptr<origin_transfer::OriginAdapter> adapter);

  // The origin file the adapter reads for one asset of the plan; throws SourceFailure(Invalid)
  // for an asset the plan does not hold in all six members.
  origin::OriginFile file(const transport::TransportAsset& asset) const;

  std::string source_id() const override { return source_id_; }
  state::SourceClass source_class() const override { return state::SourceClass::Relay; }
  source::SourceCapabilities capabilities() override;
  std::vector<bool> probe(std::string_view revision_id,
                          std::span<const transport::TransportAsset> assets) override;
  source::SourceHead head(const transport::TransportAsset& asset) override;
  std::uint64_t read_range(const transport::TransportAsset& asset, std::uint64_t start,
                           std::uint64_t end, std::string_view request_id,
                           source::ByteSink& sink) override;
  void cancel(std::string_view request_id) override;
  void close() override;

 private:
  std::string source_id_;
  transport::TransportPlan transport_;
  std::shared_ptr<origin_transfer::OriginAdapter> adapter_;
};

// The source graph of every pull whose provider is not the hub's.
class QuarnModuleSourceGraph {
 public:
  explicit QuarnModuleSourceGraph(huggingface_http::OriginSettings settings)
      : settings_(std::move(settings)) {}

  // Binds the node's local peer identity (64 lower-case hex) once; the same one again is fine.
  // Throws discovery::DiscoveryFailure(Source) for a malformed or a different identity.
  void bind_local_peer(std::string peer_id);
  // Throws discovery::DiscoveryFailure.
  discovery::SourceGraph build(const state::PullCommand& command,
                               const transport::TransportPlan& plan,
                               const origin::OriginPlan& origin_plan) const;

 private:
  huggingface_http::OriginSettings settings_;
  mutable std::shared_mutex mutex_;
  std::optional<std::string> local_peer_;
};

}  // namespace vellox_razod_agent::module_source
