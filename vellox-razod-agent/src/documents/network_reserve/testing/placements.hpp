// Signed reserve placements made with a test key, as the coordination server issues them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/sha256.hpp"
#include "base/testing/ed25519.hpp"
#include "vellox-razod-agent/src/documents/network_reserve/network_reserve.hpp"

namespace vellox_razod_agent::network_reserve::testing {

// Borrows the text without copying, so the string must outlive the view; a temporary lasts only
// until the end of the full expression.
inline base::ByteView view(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Holds what a placement is issued with and, in the tests, what the reader is told to expect.
// Change a field before calling make to move both together. The defaults leave a shortfall of 3 -
// 1 = 2 replicas.
struct PlacementMaker {
  base::testing::Ed25519TestKey key{
      "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"};
  std::string key_id = "reserve-test-1";
  std::string audience = std::string(64, 'a');
  std::string namespace_ = "quarn";
  std::string policy = std::string(64, 'b');
  std::string revision = std::string(64, 'c');
  std::uint64_t desired = 3;
  std::uint64_t healthy = 1;
  std::uint64_t lifetime = 600;
  std::uint64_t retention = 86400;

  TrustedPlacementKeys keys() const { return {{key_id, key.public_key()}}; }

  // A signed placement of `objects` issued at `issued`; `nonce` tells placements apart.
  NetworkReservePlacementEnvelope make(const std::vector<std::string>& objects,
                                       std::uint64_t issued, unsigned nonce = 1) const {
    NetworkReservePlacementPayload p;
    for (const std::string& object : objects) {
      p.assets.push_back({object.size(), base::sha256_hex(view(object)),
                          base::sha256_hex(view("transport:" + object))});
    }
    // Asset order is part of what the reader checks, so callers may pass objects in any order.
    std::sort(p.assets.begin(), p.assets.end(),
              [](const auto& a, const auto& b) { return a.transport_id < b.transport_id; });
    p.audience = audience;
    p.demand_signal_id = std::string(64, 'd');
    p.desired_replicas = desired;
    p.healthy_replicas = healthy;
    p.issued_unix = issued;
    p.expires_unix = issued + lifetime;
    p.retain_until_unix = issued + retention;
    p.format = "vellox-network-reserve-placement-payload";
    p.issuer = "coordination.test";
    std::string n = std::to_string(nonce);
    // Pads to 32 digits: nonce 1 becomes 31 zeros and a 1.
    p.nonce = std::string(32 - n.size(), '0') + n;
    p.policy_id = policy;
    p.product_namespace = namespace_;
    p.purpose = "adaptive-replica";
    p.revision_id = revision;
    p.version = 1;
    // Comes after the other payload fields, since a later change would leave the id stale.
    p.placement_id = std::get<std::string>(p.placement_digest());
    NetworkReservePlacementEnvelope e;
    e.algorithm = "ed25519";
    e.format = "vellox-network-reserve-placement";
    e.key_id = key_id;
    e.payload = std::move(p);
    e.version = 1;
    return sign(std::move(e));
  }

  // Clears any old signature before taking the signing bytes, so signing an altered envelope again
  // starts from the same state as a new one.
  NetworkReservePlacementEnvelope sign(NetworkReservePlacementEnvelope e) const {
    e.signature.clear();
    const std::string signing = std::get<std::string>(e.signing_bytes());
    const auto signature = key.sign(view(signing));
    e.signature = base::base64url_encode(signature);
    return e;
  }

  // std::get throws if the envelope has no canonical form, which fails the calling test at once.
  std::string document(const NetworkReservePlacementEnvelope& e) const {
    return std::get<std::string>(e.canonical_bytes());
  }
};

}  // namespace vellox_razod_agent::network_reserve::testing
