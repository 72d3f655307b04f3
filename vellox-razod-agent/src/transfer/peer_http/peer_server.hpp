// The serving end of the peer API: the one handler that answers every request reaching a peer
// server (health, probe, object head and ranged read, K2K superframe read), the authorization of
// requests by a static capability or a signed peer ticket with the ticket's byte budget, and the
// responses with their streamed bodies. Bytes come from a transfer source; a body is produced by
// the connection that sends it, so a slow peer holds back the read feeding it.
//
// Threads: `dispatch_peer_request` may run on any number of threads at once over one state; only
// the request counter and the ticket usage table change after start, the table under its lock.
#pragma once

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "vellox-razod-agent/src/documents/k2k/k2k.hpp"
#include "vellox-razod-agent/src/documents/peer_ticket/peer_ticket.hpp"
#include "vellox-razod-agent/src/documents/transport/transport.hpp"
#include "vellox-razod-agent/src/transfer/source/source.hpp"

namespace vellox_razod_agent::peer_http {

inline constexpr std::size_t MAX_PEER_REQUEST_BODY = 1048576;
inline constexpr std::size_t MAX_PROBE_IDS = 4096;
inline constexpr std::uint64_t MAX_PUBLIC_SUPERFRAME_BYTES = 8388608;
inline constexpr std::uint64_t SUPERFRAME_RANGE_ALIGNMENT = 1048576;
inline constexpr std::size_t MAX_TICKET_USAGE_ENTRIES = 128;
inline constexpr std::uint64_t MAX_PUBLIC_TICKET_LIFETIME = 120;
// What a ticket may list and still travel in a request head that the server reads whole.
inline constexpr std::size_t MAX_CARRIED_TRANSPORT_IDS = 2048;
inline constexpr std::size_t MAX_BODY_CHUNK = 65536;

inline constexpr std::string_view HEALTH_PATH = "/razod/v1/health";
inline constexpr std::string_view PROBE_PATH = "/razod/v1/probe";
inline constexpr std::string_view OBJECTS_PREFIX = "/razod/v1/objects/";
inline constexpr std::string_view SUPERFRAMES_PATH = "/k2k/v1/superframes";
inline constexpr std::string_view SUPERFRAME_MEDIA_TYPE =
    "application/vnd.vellox.k2k-superframe-v1";

// Whole seconds since the Unix epoch; throws when the clock cannot be read.
class PeerTicketClock {
 public:
  virtual ~PeerTicketClock() = default;
  virtual std::uint64_t now_unix() const = 0;
};

// The system clock without the fraction of a second; throws std::runtime_error before the epoch.
class SystemPeerTicketClock final : public PeerTicketClock {
 public:
  std::uint64_t now_unix() const override;
};

struct TicketUsage {
  std::uint64_t reserved_bytes = 0;
  std::uint64_t expires_unix = 0;
};

// The ticket mode's byte accounting. A holder that fails while holding the lock leaves it
// poisoned: every later reservation is refused.
struct TicketUsageTable {
  std::mutex lock;
  bool poisoned = false;
  std::map<std::string, TicketUsage, std::less<>> entries;
};

// How callers are authorized; fixed when the server is built.
struct StaticCapability {
  explicit StaticCapability(std::array<std::uint8_t, 32> bytes) : bytes(bytes) {}
  ~StaticCapability();  // overwrites the bytes
  StaticCapability(const StaticCapability&) = default;
  StaticCapability& operator=(const StaticCapability&) = default;
  std::array<std::uint8_t, 32> bytes;
};
struct TicketAuthorization {
  std::shared_ptr<const PeerTicketClock> clock;
  peer_ticket::PeerTicketKeyring keyring;
  std::shared_ptr<TicketUsageTable> usage = std::make_shared<TicketUsageTable>();
};

struct PeerServerState {
  std::string endpoint;   // "https://" + address + ":" + port; tickets name it exactly
  std::string authority;  // address + ":" + port; the only Host accepted
  std::string revision_id;
  source::SharedSource source;
  std::string source_id;  // the served source's id, which public model tickets must name
  std::map<std::string, transport::TransportAsset, std::less<>> assets;
  std::optional<StaticCapability> capability;  // set: static capability mode
  std::optional<TicketAuthorization> tickets;  // set: ticket mode
  // Set for the public model server: its ticket rules and its superframe size limit apply.
  bool public_model = false;
  std::string ticket_issuer;  // the coordination service's host name, for public model tickets
  std::atomic<std::uint64_t> request_counter{0};
};

struct PeerRefusal {
  int status = 0;
  std::string code;
  friend bool operator==(const PeerRefusal&, const PeerRefusal&) = default;
};

// The grant of an authorized request: full access (no ticket) or a ticket's scope.
struct AuthorizedPeerRequest {
  struct Ticket {
    std::uint64_t byte_quota = 0;
    std::uint64_t expires_unix = 0;
    std::string ticket_id;
    std::vector<peer_ticket::PeerTicketOperation> operations;  // ascending
    std::vector<std::string> transport_ids;                    // ascending in byte order
  };
  std::optional<Ticket> ticket;

  bool permits(peer_ticket::PeerTicketOperation operation,
               std::optional<std::string_view> transport_id = std::nullopt) const;
};

// Either the grant or the refusal of the "Authorization" value (empty when absent or repeated).
struct Authorization {
  std::optional<AuthorizedPeerRequest> grant;
  std::optional<PeerRefusal> refusal;
};
Authorization authorize_peer_request(const PeerServerState& state, std::string_view header_value);

// Charges `bytes` to the grant's ticket before they are sent; nothing in static capability mode.
std::optional<PeerRefusal> reserve_ticket_bytes(const PeerServerState& state,
                                                const AuthorizedPeerRequest& grant,
                                                std::uint64_t bytes);
// Gives back bytes charged but never sent (a body that ended early). Never fails; a poisoned table
// or an entry already pruned takes nothing back.
void refund_ticket_bytes(const PeerServerState& state, const AuthorizedPeerRequest& grant,
                         std::uint64_t bytes) noexcept;

struct RangeRequest {
  enum class Kind { Full, Partial, Invalid } kind = Kind::Invalid;
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // exclusive
};
RangeRequest parse_range(const std::string* header_value, std::uint64_t asset_bytes);

using HeaderList = std::vector<std::pair<std::string, std::string>>;
// The value of a header that occurs exactly once (names compared without regard to case) and
// holds only visible ASCII, spaces and tabs; otherwise nothing.
std::optional<std::string> single_header(const HeaderList& headers, std::string_view name);
std::optional<std::string> object_transport_id(std::string_view path);

struct PeerRequest {
  std::string method{};
  std::string target{};  // as received
  HeaderList headers{};
  std::string body{};
  // The body was longer than MAX_PEER_REQUEST_BODY or could not be read; `body` is then empty.
  bool body_too_large = false;
};

// Where a streamed body goes: each call takes the whole slice or throws.
using PeerBodyOutput = source::ByteSink;

struct PeerResponse {
  int status = 200;
  HeaderList headers;  // names in lower case, in the order sent
  std::string body;
  // Set: the body is produced by this call into the connection (content-length already counts
  // it). It throws when the body ends early; the connection is then closed, so the peer sees
  // fewer bytes than announced.
  std::function<void(PeerBodyOutput&)> stream;
};

// The sink handed to a source's read: forwards to the connection in chunks of at most 64 KiB and
// refuses bytes past `limit` ("peer source exceeded the declared range").
class PeerBodyWriter final : public source::ByteSink {
 public:
  PeerBodyWriter(PeerBodyOutput& out, std::uint64_t limit) : out_(out), limit_(limit) {}
  void write_all(base::ByteView bytes) override;
  std::uint64_t written() const noexcept { return written_; }

 private:
  PeerBodyOutput& out_;
  std::uint64_t written_ = 0;
  std::uint64_t limit_;
};

PeerResponse peer_error(int status, std::string_view code);
PeerResponse source_error(source::SourceError error);
PeerResponse peer_asset_response(int status, const source::SourceHead& head,
                                 const RangeRequest& range,
                                 std::function<void(PeerBodyOutput&)> body);
// The body of [start, end) of one asset; `on_end` learns how many bytes reached the connection.
std::function<void(PeerBodyOutput&)> peer_asset_body(
    source::SharedSource source, transport::TransportAsset asset, std::uint64_t start,
    std::uint64_t end, std::string request_id, std::function<void(std::uint64_t sent)> on_end = {});
struct SuperframeRead {
  transport::TransportAsset asset;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};
PeerResponse peer_superframe_response(std::string header_bytes, std::uint64_t total_bytes,
                                      source::SharedSource source,
                                      std::vector<SuperframeRead> reads, std::string request_id,
                                      std::function<void(std::uint64_t sent)> on_end = {});

// The refusal a request earns from its head alone (its host, then its authorization), or none.
// A server asks it before reading any body; `dispatch_peer_request` begins with the same checks.
std::optional<PeerResponse> refuse_peer_head(const PeerServerState& state,
                                             const HeaderList& headers);

// Answers one request; every failure is a response, nothing throws.
PeerResponse dispatch_peer_request(const sockaddr_in& peer, PeerServerState& state,
                                   const PeerRequest& request);

}  // namespace vellox_razod_agent::peer_http
