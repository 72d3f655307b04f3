// Public peer discovery and renewing peers: the coordination server names, for one public plan, up
// to four peers that announced it, each with its TLS endpoint, pinned certificate and a signed
// ticket of a few minutes. `Discovery` asks for them with a signed "discover" request and keeps
// only a snapshot every candidate of which passes every rule; `RenewingPeer` is a source over one
// such peer that repeats the discovery when its ticket is within 15 seconds of expiry, while reads
// already running keep the peer source they started with.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "vellox-razod-agent/src/documents/discovery/discovery.hpp"
#include "vellox-razod-agent/src/documents/origin/origin.hpp"
#include "vellox-razod-agent/src/documents/peer_ticket/peer_ticket.hpp"
#include "vellox-razod-agent/src/documents/state/state.hpp"
#include "vellox-razod-agent/src/documents/transport/transport.hpp"
#include "vellox-razod-agent/src/program/ai_public_source/ai_public_source.hpp"
#include "vellox-razod-agent/src/transfer/source/source.hpp"

namespace vellox_razod_agent::ai_public_source::renewal {

inline constexpr std::size_t PEER_LIMIT = 4;
inline constexpr std::uint64_t RENEWAL_MARGIN_SECONDS = 15;
inline constexpr std::size_t MAX_ACTIVE_READS = 4;

// The relay adapter's public-peers exchange: the action ("discover") and the signed body; the
// reply's bytes. Throws origin_transfer::OriginAdapterFailure.
using PublicPeerExchange =
    std::function<std::string(std::string_view action, std::string_view body)>;
// Seconds since 1970; nothing when the clock is before the epoch.
using UnixClock = std::function<std::optional<std::uint64_t>()>;
// Opens the pinned TLS peer of one accepted candidate (no connection is made). Throws.
using PeerOpener = std::function<std::shared_ptr<source::Source>(
    const discovery::DiscoveryCandidate& candidate, const base::Bytes& certificate_der,
    const transport::TransportPlan& plan)>;

struct DiscoverySettings {
  std::string issuer;  // what every accepted ticket carries in "issuer": the coordination service
  UnixClock clock;     // the system clock when empty
  PeerOpener open;     // PeerHttpSource::open_tls when empty
};

struct FetchedPeer {
  std::shared_ptr<source::Source> source;
  std::uint64_t expires_unix = 0;
};

class Discovery {
 public:
  Discovery(state::PullCommand command, transport::TransportPlan plan,
            origin::OriginPlan origin_plan, PublicPeerExchange exchange, SigningKey key,
            peer_ticket::PeerTicketKeyring trusted, DiscoverySettings settings);

  // One discovery, one at a time. Every failure is written to standard error and reported as
  // SourceFailure(Missing).
  std::vector<FetchedPeer> fetch();
  std::optional<std::uint64_t> now() const;

 private:
  std::vector<FetchedPeer> fetch_locked();

  state::PullCommand command_;
  transport::TransportPlan plan_;
  origin::OriginPlan origin_plan_;
  PublicPeerExchange exchange_;
  SigningKey key_;
  peer_ticket::PeerTicketKeyring trusted_;
  DiscoverySettings settings_;
  std::mutex fetch_lock_;
};

class RenewingPeer final : public source::Source {
 public:
  RenewingPeer(std::string source_id, std::shared_ptr<Discovery> discovery, FetchedPeer initial);

  // The current peer source, renewed first when its ticket ends within 15 seconds.
  std::shared_ptr<source::Source> peer();
  // Closed once closed.
  void permitted() const;

  std::string source_id() const override { return source_id_; }
  state::SourceClass source_class() const override { return state::SourceClass::Peer; }
  source::SourceCapabilities capabilities() override;
  std::vector<bool> probe(std::string_view revision_id,
                          std::span<const transport::TransportAsset> assets) override;
  source::SourceHead head(const transport::TransportAsset& asset) override;
  std::uint64_t read_range(const transport::TransportAsset& asset, std::uint64_t start,
                           std::uint64_t end, std::string_view request_id,
                           source::ByteSink& sink) override;
  bool supports_k2k_superframes() const override { return true; }
  std::uint64_t read_superframe_observed(const k2k::K2kSuperframe& superframe,
                                         std::string_view request_id, source::ByteSink& sink,
                                         const source::RequestObserver& observer) override;
  void cancel(std::string_view request_id) override;
  void close() override;

 private:
  template <typename Read>
  std::uint64_t registered_read(std::string_view request_id, const Read& read);

  std::string source_id_;
  std::shared_ptr<Discovery> discovery_;
  std::mutex current_lock_;
  FetchedPeer current_;
  std::mutex active_lock_;
  std::map<std::string, std::shared_ptr<source::Source>, std::less<>> active_;
  std::atomic<bool> closed_{false};
};

}  // namespace vellox_razod_agent::ai_public_source::renewal
