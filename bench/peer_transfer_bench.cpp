// Peer transfer throughput on loopback, in MB/s of asset bytes: node B's peer client fetching a
// model of 4 MiB payloads (--mib=N MiB in all, default 1024) from node A's public model server
// over TLS, against a plain TLS copy of the same bytes (a server streaming them to a client that
// discards them, with the same TLS contexts and so the same cipher suite and version); then
// 8 MiB K2K superframes against eight 1 MiB ranged GETs of the same bytes on one kept-alive
// connection. The served source holds the bytes in memory, so the figures are those of the
// protocol and the client, not of a disk or of re-hashing. Each figure is the best of several
// rounds; the ratios in the same run are what the goals are stated in.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/tls_server.hpp"
#include "base/tls_stream.hpp"
#include "bench/smoke.hpp"
#include "vellox-razod-agent/src/documents/k2k/k2k.hpp"
#include "vellox-razod-agent/src/transfer/peer_http/peer_http_source.hpp"
#include "vellox-razod-agent/src/transfer/peer_http/testing/peer_fixture.hpp"
#include "vellox-razod-agent/src/transfer/peer_http/tls_peer_server.hpp"

namespace {

using namespace vellox_razod_agent;
using Clock = std::chrono::steady_clock;
using transport::TransportAsset;

constexpr std::uint64_t MIB = 1048576;
constexpr std::uint64_t CHUNK = 4 * MIB;
const int ROUNDS = bench::sized(3, 1);

class DiscardSink final : public source::ByteSink {
 public:
  void write_all(base::ByteView bytes) override { received += bytes.size(); }
  std::uint64_t received = 0;
};

std::uint64_t mib_requested(int argc, char** argv) {
  std::uint64_t mib = 1024;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--mib=")) mib = std::strtoull(argv[i] + 6, nullptr, 10);
  }
  return std::max<std::uint64_t>(mib / 8 * 8, 8);
}

double best_mbps(std::uint64_t bytes, const std::function<void()>& round) {
  double best = 0;
  for (int i = 0; i < ROUNDS; ++i) {
    const auto start = Clock::now();
    round();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    best = std::max(best, static_cast<double>(bytes) / seconds / 1e6);
  }
  return best;
}

// The same bytes through a bare TLS connection: what the peer protocol is measured against.
double plain_tls_copy(const base::SelfSignedCertificate& certificate,
                      const std::vector<const std::string*>& chunks, std::uint64_t total,
                      std::string& cipher) {
  const base::TlsServerContext context(certificate.certificate_der, certificate.private_key_der);
  const auto pinned = std::make_shared<const base::PinnedTlsConfig>(certificate.certificate_der);
  return best_mbps(total, [&] {
    const base::UniqueFd listener = base::listen_ipv4("127.0.0.1");
    const std::uint16_t port = ntohs(base::local_ipv4_address(listener.get()).sin_port);
    std::thread server([&] {
      base::AcceptedSocket accepted;
      for (;;) {
        try {
          accepted = base::accept_ipv4(listener.get());
          break;
        } catch (const std::system_error&) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      }
      base::TlsServerStream stream = base::TlsServerStream::accept(
          context, std::move(accepted.socket), std::chrono::seconds(5));
      for (const std::string* chunk : chunks) {
        stream.write_all(base::as_bytes(*chunk), std::chrono::seconds(10));
      }
      stream.close_notify();
    });
    base::ClientStream client = base::ClientStream::connect_tls("127.0.0.1", port, pinned);
    std::vector<std::uint8_t> buffer(64 * 1024);
    std::uint64_t received = 0;
    while (received < total) {
      const std::size_t n = client.read_some(buffer);
      if (n == 0) break;
      received += n;
    }
    cipher = client.cipher_name() + " " + client.tls_version();
    server.join();
    if (received != total) throw std::runtime_error("the plain copy ended early");
  });
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = mib_requested(argc, argv);
  const std::uint64_t chunks = mib * MIB / CHUNK;
  std::printf("peer transfer: %llu MiB in %llu payloads of 4 MiB\n",
              static_cast<unsigned long long>(mib), static_cast<unsigned long long>(chunks));
  const peer_http::testing::ServedModel model =
      peer_http::testing::make_served_model(std::vector<std::uint64_t>(chunks, CHUNK));
  std::vector<TransportAsset> payloads;
  std::vector<const std::string*> bytes;
  for (const TransportAsset& asset : model.plan.assets) {
    if (asset.kind != transport::AssetKind::ObjectPayload) continue;
    payloads.push_back(asset);
    bytes.push_back(&model.content.at(asset.transport_id));
  }
  const std::uint64_t total = chunks * CHUNK;

  const auto certificate = base::make_self_signed_certificate("127.0.0.1");
  auto clock = std::make_shared<peer_http::testing::TestClock>();
  auto served = std::make_shared<peer_http::testing::MemorySource>(model);
  peer_http::TlsPeerServer server = peer_http::TlsPeerServer::bind_public_model(
      {.source = served,
       .plan = model.plan,
       .ticket_keys = peer_http::testing::test_ticket_keys(),
       .address = "127.0.0.1",
       .certificate_der = certificate.certificate_der,
       .private_key_der = certificate.private_key_der,
       .memory = std::nullopt,
       .ticket_issuer = peer_http::testing::TICKET_ISSUER,
       .clock = clock});
  const std::string bearer =
      peer_http::testing::ticket_authorization({.endpoint = server.endpoint(),
                                                .revision_id = model.plan.revision_id,
                                                .transport_ids = peer_http::testing::all_ids(model),
                                                .byte_quota = peer_ticket::MAX_BYTE_QUOTA});
  auto client = [&] {
    return peer_http::PeerHttpSource::open_tls(
        server.endpoint(), bearer.substr(7), certificate.certificate_der,
        certificate.certificate_sha256, model.plan, "bench-peer", state::SourceClass::Peer);
  };

  std::string cipher;
  const double plain = plain_tls_copy(certificate, bytes, total, cipher);
  const double peer = best_mbps(total, [&] {
    const auto source = client();
    DiscardSink sink;
    for (const TransportAsset& asset : payloads) {
      source->read_range(asset, 0, asset.bytes, "bench-read", sink);
    }
    if (sink.received != total) throw std::runtime_error("the peer fetch ended early");
  });
  std::printf("cipher suite: %s (both)\n", cipher.c_str());
  std::printf("plain TLS copy:        %8.1f MB/s\n", plain);
  std::printf("peer client, 4 MiB GET: %8.1f MB/s  ratio %.2f of the plain copy\n", peer,
              peer / plain);

  // 8 MiB superframes (two whole payloads) against eight 1 MiB GETs of the same bytes, each on
  // one source whose heads are already verified and whose connection is kept.
  const std::size_t pairs = std::min<std::size_t>(payloads.size() / 2, 32);
  const std::uint64_t compared = pairs * 2 * CHUNK;
  const auto frames_source = client();
  const auto ranges_source = client();
  for (const TransportAsset& asset : payloads) {
    frames_source->head(asset);
    ranges_source->head(asset);
  }
  std::vector<k2k::K2kSuperframe> frames;
  for (std::size_t i = 0; i < pairs; ++i) {
    k2k::K2kSuperframe frame{.revision_id = model.plan.revision_id, .sequence = i, .ranges = {}};
    for (const TransportAsset& asset : {payloads[2 * i], payloads[2 * i + 1]}) {
      frame.ranges.push_back({.transport_id = asset.transport_id,
                              .sha256 = asset.sha256,
                              .ordinal = asset.ordinal,
                              .asset_bytes = asset.bytes,
                              .start = 0,
                              .end = asset.bytes});
      frame.total_bytes += asset.bytes;
    }
    frames.push_back(std::move(frame));
  }
  const double superframes = best_mbps(compared, [&] {
    DiscardSink sink;
    for (const k2k::K2kSuperframe& frame : frames) {
      frames_source->read_superframe(frame, "bench-frame", sink);
    }
  });
  const double ranged = best_mbps(compared, [&] {
    DiscardSink sink;
    for (std::size_t i = 0; i < pairs * 2; ++i) {
      for (std::uint64_t at = 0; at < CHUNK; at += MIB) {
        ranges_source->read_range(payloads[i], at, at + MIB, "bench-range", sink);
      }
    }
  });
  std::printf("8 MiB superframes:      %8.1f MB/s\n", superframes);
  std::printf("1 MiB ranged GETs:      %8.1f MB/s  superframes/ranges %.2f\n", ranged,
              superframes / ranged);
  server.stop();
  return 0;
}
