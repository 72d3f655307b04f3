// The public model peer: one background thread that picks the newest download this node may
// share, indexes its files in the model store, serves it on a TLS model server under a freshly
// made self-signed certificate for this machine's announce address, and announces that server to
// the coordination server every 30 seconds. Sharing switched off, no candidate left or a server
// that no longer answers for its model: the server is withdrawn (locally; the last announcement
// lapses on its own).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/sized_thread.hpp"
#include "vellox-razod-agent/src/documents/peer_ticket/peer_ticket.hpp"
#include "vellox-razod-agent/src/models/model_store/model_store.hpp"
#include "vellox-razod-agent/src/program/ai_public_source/ai_public_source.hpp"
#include "vellox-razod-agent/src/program/ai_public_source/publisher/publisher.hpp"
#include "vellox-razod-agent/src/program/background/background.hpp"
#include "vellox-razod-agent/src/stores/state/agent.hpp"

namespace vellox_razod_agent::ai_public_source::publisher {

inline constexpr std::uint64_t ANNOUNCE_INTERVAL_SECONDS = 30;
inline constexpr std::uint64_t SHARING_RESUME_SECONDS = 5;
inline constexpr std::uint64_t MAX_OFFER_DOCUMENT_BYTES = 4194304;

// What a read of the inventory may still do: nothing once the peer is stopping.
class PublicModelPeerRead {
 public:
  explicit PublicModelPeerRead(std::shared_ptr<const std::atomic<bool>> stop)
      : stop_(std::move(stop)) {}
  bool permits() const { return !stop_->load(std::memory_order_acquire); }

 private:
  std::shared_ptr<const std::atomic<bool>> stop_;
};

// Where candidates come from. Both throw SourceFailure.
class PublicModelInventory {
 public:
  virtual ~PublicModelInventory() = default;
  virtual std::optional<std::string> generation() = 0;
  virtual std::optional<state::PublicModelOffer> candidate(const PublicModelPeerRead& read) = 0;
};

// The inventory of the background agent's downloads, read under the agent's lock.
class PublicModelInventoryReader final : public PublicModelInventory {
 public:
  explicit PublicModelInventoryReader(background::SharedAgent agent) : agent_(std::move(agent)) {}
  std::optional<std::string> generation() override;
  std::optional<state::PublicModelOffer> candidate(const PublicModelPeerRead& read) override;

 private:
  background::SharedAgent agent_;
};

struct PublicPeerIdentity {
  SigningKey key;                                                // this node's network signing key
  std::map<std::string, peer_ticket::Ed25519PublicKey> trusted;  // the ticket-verifying keys
};

struct PublicModelPeerSettings {
  PublicPeerHttp::Options http;  // the coordination server
  std::string ticket_issuer;     // what the server's tickets must carry as "issuer"
  // This machine's announce address; select_peer_ip when empty.
  std::function<std::optional<std::uint32_t>()> address;
  std::chrono::milliseconds tick = std::chrono::seconds(1);
};

class PublicModelPeer {
 public:
  // Starts the thread "vellox-public-model-peer". Throws SourceFailure(Io) when it cannot start.
  static std::unique_ptr<PublicModelPeer> start(
      std::shared_ptr<const model_store::ModelStore> store,
      std::shared_ptr<PublicModelInventory> inventory, PublicPeerIdentity identity,
      std::function<bool()> sharing, PublicModelPeerSettings settings);
  // Stops the loop at its next tick, joins the thread and withdraws the server. Later calls do
  // nothing.
  void close();
  ~PublicModelPeer();

  struct State;
  explicit PublicModelPeer(std::shared_ptr<State> state);

 private:
  std::shared_ptr<State> state_;
  base::SizedThread thread_;
};

}  // namespace vellox_razod_agent::ai_public_source::publisher
