// The client side of the peer API: a transfer source reading the assets of one transport plan
// from one peer over HTTP/1.1, over TLS to an IPv4 peer whose certificate is pinned (public and
// network peers) or in plain text to a port on 127.0.0.1 (the lab's loopback peers). It refuses
// anything outside its plan before touching the network, verifies each asset's head once, probes,
// reads ranges and K2K superframes into the caller's sink, and lets other threads cancel its
// reads by request id.
//
// Connections: connect 5 s, every read 2 s, every write 5 s; a connection is kept after a
// complete valid answer and reused (most recent first) within 4 s of the start of its last
// request, at most 64 per source. Bodies stream to the sink in chunks of at most 64 KiB; buffered
// answers are at most 1 MiB. There is no retry inside one exchange.
//
// Every failure is a source::SourceFailure. Beside it, an I/O failure writes one line
// "peer_http_io_failed phase=..." on standard error.
#pragma once

#include <atomic>
#include <chrono>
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
#include "base/tls_stream.hpp"
#include "vellox-razod-agent/src/documents/state/state.hpp"
#include "vellox-razod-agent/src/documents/transport/transport.hpp"
#include "vellox-razod-agent/src/transfer/peer_http/peer_client.hpp"
#include "vellox-razod-agent/src/transfer/source/source.hpp"

namespace vellox_razod_agent::peer_http {

inline constexpr std::size_t MAX_IDLE_PEER_CONNECTIONS = 64;
inline constexpr std::chrono::seconds PEER_CONNECTION_REUSE{4};
inline constexpr std::uint64_t PEER_MAX_PROBE_ASSETS = 128;
inline constexpr std::size_t MAX_CERTIFICATE_DER_BYTES = 65536;
inline constexpr base::StreamTimeouts PEER_STREAM_TIMEOUTS{.connect = std::chrono::seconds(5),
                                                           .read = std::chrono::seconds(2),
                                                           .write = std::chrono::seconds(5)};

struct PeerHttpOptions {
  // The clock that ages kept connections; tests move it.
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
};

class PeerHttpSource final : public source::Source {
 public:
  // A TLS peer: the plan validates, the endpoint is canonical "https://a.b.c.d:port", the
  // capability is 64 lower-case hex digits or a peer ticket capability, the certificate has 1 to
  // 65,536 bytes and its SHA-256 is `certificate_sha256` (lower-case hex), the source id is an
  // identifier and the class is peer, lan, organization_seed, managed_seed or relay. The peer is
  // then trusted only with a certificate that chains to the pinned one and is valid for its IP
  // address; ALPN offers "http/1.1". No connection is made here. Throws Invalid.
  static std::shared_ptr<PeerHttpSource> open_tls(
      std::string_view endpoint, std::string capability, base::ByteView certificate_der,
      std::string_view certificate_sha256, const transport::TransportPlan& plan,
      std::string source_id, state::SourceClass source_class, PeerHttpOptions options = {});
  // A loopback peer over plain HTTP: "http://127.0.0.1:port"; any class but local and
  // directory. Otherwise as open_tls. Throws Invalid.
  static std::shared_ptr<PeerHttpSource> open_loopback(
      const transport::TransportPlan& plan, std::string_view endpoint, std::string capability,
      std::string source_id, state::SourceClass source_class, PeerHttpOptions options = {});
  ~PeerHttpSource() override;

  std::string source_id() const override { return source_id_; }
  state::SourceClass source_class() const override { return source_class_; }
  source::SourceCapabilities capabilities() override;
  std::vector<bool> probe(std::string_view revision_id,
                          std::span<const transport::TransportAsset> assets) override;
  source::SourceHead head(const transport::TransportAsset& asset) override;
  std::uint64_t read_range(const transport::TransportAsset& asset, std::uint64_t start,
                           std::uint64_t end, std::string_view request_id,
                           source::ByteSink& sink) override;
  bool supports_k2k_superframes() const override { return true; }
  std::uint64_t read_superframe(const k2k::K2kSuperframe& superframe, std::string_view request_id,
                                source::ByteSink& sink) override;
  std::uint64_t read_superframe_observed(const k2k::K2kSuperframe& superframe,
                                         std::string_view request_id, source::ByteSink& sink,
                                         const source::RequestObserver& observer) override;
  void cancel(std::string_view request_id) override;
  void close() override;

  const std::string& authority() const noexcept { return address_.authority; }

 private:
  struct Endpoint {
    PeerAddress address;
    std::shared_ptr<const base::PinnedTlsConfig> tls;  // null: plain loopback
  };
  struct IdleStream {
    base::ClientStream stream;
    std::chrono::steady_clock::time_point started;
  };
  // Everything that changes, under one lock that is never held during network I/O.
  struct Control {
    std::mutex mutex;
    bool broken = false;  // a holder failed with the lock held: every later use is Io
    bool closed = false;
    std::vector<IdleStream> idle;  // a stack, the most recently parked last
    std::map<std::string, std::shared_ptr<std::atomic<bool>>, std::less<>> active;
    std::map<std::string, source::SourceHead, std::less<>> heads;
  };
  class Registration;
  struct Exchange;
  struct Response {
    std::uint16_t status = 0;
    ResponseHeaders headers;
    std::string body;
  };

  PeerHttpSource(Endpoint endpoint, std::string capability, const transport::TransportPlan& plan,
                 std::string source_id, state::SourceClass source_class, PeerHttpOptions options);

  // Runs `step` under the control lock, failing with Io when the control is broken and with
  // Closed when the source is (unless `even_closed`).
  template <typename Step>
  auto locked(Step&& step, bool even_closed = false);
  void ensure_open();
  const transport::TransportAsset& declared(const transport::TransportAsset& asset) const;
  source::SourceHead verified_head(const transport::TransportAsset& asset);
  std::uint64_t read_superframe_inner(const k2k::K2kSuperframe& superframe,
                                      std::string_view request_id, source::ByteSink& sink,
                                      const source::RequestObserver* observer);
  Response request(const Exchange& exchange);
  base::ClientStream take_stream();
  void recycle_stream(base::ClientStream stream, std::chrono::steady_clock::time_point started);

  PeerAddress address_;
  std::shared_ptr<const base::PinnedTlsConfig> tls_;
  std::string capability_;
  std::string revision_id_;
  std::string source_id_;
  state::SourceClass source_class_;
  std::map<std::string, transport::TransportAsset, std::less<>> assets_;
  PeerHttpOptions options_;
  Control control_;
};

}  // namespace vellox_razod_agent::peer_http
