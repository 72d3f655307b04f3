// The public model peer server: serves one public model's transport plan from one source to other
// nodes over TLS, on one IPv4 address of this machine with a port the system picks, from a thread
// of its own ("vellox-model-peer-tls"). At most T connections are served at once (T = 4, or the
// public peer memory lease's threads minus one), at most 2 of them from one client address; each
// connection runs on its own thread and calls the source itself, so T also bounds the source
// calls. A connection gets 5 s for its TLS handshake and 5 s for each request head (at most 32
// header fields, 256 KiB), and is cut when a body write makes no progress for 10 s.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/tls_server.hpp"
#include "vellox-razod-agent/src/documents/peer_ticket/peer_ticket.hpp"
#include "vellox-razod-agent/src/documents/transport/transport.hpp"
#include "vellox-razod-agent/src/resources/common_compute_resources/native_public_peer_memory.hpp"
#include "vellox-razod-agent/src/transfer/peer_http/peer_server.hpp"
#include "vellox-razod-agent/src/transfer/source/source.hpp"

namespace vellox_razod_agent::peer_http {

enum class PeerHttpError : std::uint8_t { InvalidSetup, IoFailure, NotReady, ServerAborted };
std::string_view debug_name(PeerHttpError error) noexcept;

// What starting and stopping the server throw; what() is the kind's name.
class PeerHttpFailure : public std::runtime_error {
 public:
  explicit PeerHttpFailure(PeerHttpError error);
  PeerHttpError code() const noexcept { return code_; }

 private:
  PeerHttpError code_;
};

// Thrown when a connection ends, or a request outgrows what a connection buffers, while a request
// is read.
class PeerConnectionClosed : public std::runtime_error {
 public:
  PeerConnectionClosed();
};

// What a connection's request reader reads from: the TLS stream, or bytes in the tests.
class PeerRequestInput {
 public:
  virtual ~PeerRequestInput() = default;
  // One read of 1 to `room` bytes into `out`, 0 at the end of the stream; throws past `deadline`.
  virtual std::size_t read_some(char* out, std::size_t room,
                                base::TlsClock::time_point deadline) = 0;
  // Sends the interim "HTTP/1.1 100 Continue" answer a client that expects it waits for.
  virtual void send_continue() = 0;
};

// Reads a connection's next request: the head (the request line, at most 32 header fields, within
// the connection's 256 KiB buffer) and the body framed by "content-length" or chunked, up to
// MAX_PEER_REQUEST_BODY (a longer one is left unread or cut, with `body_too_large` set). `buffer`
// holds the bytes read before and keeps those after the request. False when the connection is to
// end without an answer (a malformed head or chunk); throws PeerConnectionClosed, or what the
// input throws. With `head_check` and `refusal`, a request the check refuses from its head is
// answered by that refusal, stored in `refusal`, and its body is left unread.
using PeerHeadCheck = std::function<std::optional<PeerResponse>(const PeerRequest& head)>;
bool read_peer_request(PeerRequestInput& input, std::string& buffer, PeerRequest& request,
                       bool& keep_alive, const PeerHeadCheck& head_check = {},
                       std::optional<PeerResponse>* refusal = nullptr);

inline constexpr std::size_t MAX_PUBLIC_PLAN_ASSETS = 2048;
inline constexpr std::size_t MAX_TLS_MATERIAL_BYTES = 65536;
inline constexpr std::uint32_t DEFAULT_PEER_WORKERS = 4;
inline constexpr std::uint32_t MAX_CONNECTIONS_PER_CLIENT = 2;
// Whether a new connection from a client address that holds `from_client` connections may take a
// worker while `held` of `workers` are taken. Its first takes any free worker; a second (the last)
// only while half the workers stay free for others, so that a few addresses together never hold
// every worker.
constexpr bool client_may_take_worker(std::uint32_t held, std::uint32_t from_client,
                                      std::uint32_t workers) noexcept {
  if (held >= workers || from_client >= MAX_CONNECTIONS_PER_CLIENT) return false;
  return from_client == 0 || workers - held - 1 >= workers / 2;
}

struct PublicModelServerSetup {
  source::SharedSource source;
  transport::TransportPlan plan;
  std::map<std::string, peer_ticket::Ed25519PublicKey> ticket_keys;
  std::string address;  // dotted IPv4
  base::Bytes certificate_der;
  base::Bytes private_key_der;
  std::optional<common_compute_resources::NativePublicPeerMemory> memory;
  // The coordination service's host name that the server's tickets must carry as "issuer".
  std::string ticket_issuer;
  // The clock tickets are judged by; none: the system clock.
  std::shared_ptr<const PeerTicketClock> clock;
};

class TlsPeerServer {
 public:
  // Returns once the server is listening and ready. Throws PeerHttpFailure: InvalidSetup when an
  // argument breaks a rule (a plan that does not validate, a source that is not a full peer
  // source of the plan's revision, an address in 0.0.0.0/8, 169.254.0.0/16, 224.0.0.0/4 or
  // 255.255.255.255, more than 2048 assets, empty or oversized certificate or key, a lease that is
  // stopped or does not grant its threads minus one); IoFailure when the socket or the thread
  // cannot be set up or the TLS material is refused by the server thread. Nothing is left running.
  static TlsPeerServer bind_public_model(PublicModelServerSetup setup);

  TlsPeerServer(TlsPeerServer&&) noexcept;
  TlsPeerServer& operator=(TlsPeerServer&&) noexcept;
  TlsPeerServer(const TlsPeerServer&) = delete;
  TlsPeerServer& operator=(const TlsPeerServer&) = delete;
  // Stops as `stop` does; the result is dropped.
  ~TlsPeerServer();

  // Signals the server thread, waits for it (the source is closed, every connection is cut and
  // joined) and releases the memory lease. A second call returns at once. Throws PeerHttpFailure
  // with the thread's failure.
  void stop();

  const std::string& endpoint() const noexcept;            // "https://127.0.0.1:40123"
  const std::string& certificate_sha256() const noexcept;  // of the certificate's DER bytes
  std::uint16_t port() const noexcept;
  std::uint32_t workers() const noexcept;  // T

  struct Running;

 private:
  explicit TlsPeerServer(std::unique_ptr<Running> running);
  std::unique_ptr<Running> running_;
};

}  // namespace vellox_razod_agent::peer_http
