// Tests only: a real public model peer on loopback over TLS, serving one plan's transport assets
// from memory, and the client sources that read from it with a signed ticket for every asset.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/tls_server.hpp"
#include "vellox-razod-agent/src/program/background/testing/fixture.hpp"
#include "vellox-razod-agent/src/transfer/peer_http/peer_http_source.hpp"
#include "vellox-razod-agent/src/transfer/peer_http/testing/peer_fixture.hpp"
#include "vellox-razod-agent/src/transfer/peer_http/tls_peer_server.hpp"

namespace vellox_razod_agent::background::testing {

class TlsPeer {
 public:
  // `assets`: transport id to bytes.
  TlsPeer(transport::TransportPlan plan, std::map<std::string, std::string> assets)
      : plan_(std::move(plan)),
        served(std::make_shared<MemorySource>(peer_http::testing::PEER_SOURCE_ID,
                                              state::SourceClass::Peer, plan_.revision_id,
                                              std::move(assets))),
        certificate_(base::make_self_signed_certificate("127.0.0.1")),
        clock_(std::make_shared<peer_http::testing::TestClock>()) {
    server_.emplace(peer_http::TlsPeerServer::bind_public_model(
        {.source = served,
         .plan = plan_,
         .ticket_keys = peer_http::testing::test_ticket_keys(),
         .address = "127.0.0.1",
         .certificate_der = certificate_.certificate_der,
         .private_key_der = certificate_.private_key_der,
         .memory = std::nullopt,
         .ticket_issuer = peer_http::testing::TICKET_ISSUER,
         .clock = clock_}));
  }
  ~TlsPeer() { stop(); }

  // A fresh client source with its own connections.
  std::shared_ptr<peer_http::PeerHttpSource> client(std::string source_id = "public-peer-a") const {
    std::vector<std::string> ids;
    for (const auto& asset : plan_.assets) ids.push_back(asset.transport_id);
    const std::string bearer =
        peer_http::testing::ticket_authorization({.endpoint = server_->endpoint(),
                                                  .revision_id = plan_.revision_id,
                                                  .transport_ids = std::move(ids),
                                                  .byte_quota = 1ull << 40});
    return peer_http::PeerHttpSource::open_tls(
        server_->endpoint(), bearer.substr(7), certificate_.certificate_der,
        certificate_.certificate_sha256, plan_, std::move(source_id), state::SourceClass::Peer);
  }

  // The peer goes away: its listener closes and every connection is cut.
  void stop() {
    if (!server_) return;
    served->stall = false;
    try {
      server_->stop();
    } catch (...) {
    }
    server_.reset();
  }

 private:
  transport::TransportPlan plan_;

 public:
  std::shared_ptr<MemorySource> served;  // the bytes behind the server, with its knobs

 private:
  base::SelfSignedCertificate certificate_;
  std::shared_ptr<peer_http::testing::TestClock> clock_;
  std::optional<peer_http::TlsPeerServer> server_;
};

}  // namespace vellox_razod_agent::background::testing
