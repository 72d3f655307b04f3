/*
 * Keeps a peer source usable beyond the life of its ticket. Discovery sends a signed request,
 * checks the whole answer against the plan, the clock and the trusted keys, and opens a source for
 * each candidate. RenewingPeer wraps one such source: before a read, probe or head it looks at the
 * ticket's expiry and, when that is near, fetches again and swaps in the candidate with its own
 * source id. Running reads are registered by request id, so cancel and close reach the source a
 * read started on even after a swap. current_lock_ guards the source in use, active_lock_ the
 * running reads.
 */
#include "vellox-razod-agent/src/program/ai_public_source/renewal/renewal.hpp"

#include <chrono>
#include <cstdio>
#include <limits>
#include <set>

#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "vellox-razod-agent/src/program/ai_public_source/publisher/publisher.hpp"
#include "vellox-razod-agent/src/transfer/origin_transfer/origin_transfer.hpp"
#include "vellox-razod-agent/src/transfer/peer_http/peer_http_source.hpp"

namespace vellox_razod_agent::ai_public_source::renewal {
namespace {

using origin_transfer::OriginAdapterError;
using origin_transfer::OriginAdapterFailure;
using source::SourceError;
using source::SourceFailure;

[[noreturn]] void adapter_fail(OriginAdapterError error) { throw OriginAdapterFailure(error); }

// Caps at the maximum, so a clock near the top of the range makes a ticket look due for renewal
// instead of wrapping to a small number that looks fresh.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// Whole seconds since the epoch; a clock set before it gives nothing, which the callers treat as a
// failure.
std::optional<std::uint64_t> system_clock() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// "https://a.b.c.d:port" with a port that is not 0 and an address a peer may serve on.
bool acceptable_endpoint(std::string_view endpoint) {
  constexpr std::string_view SCHEME = "https://";
  if (endpoint.substr(0, SCHEME.size()) != SCHEME) return false;
  const std::string_view rest = endpoint.substr(SCHEME.size());
  const std::size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::optional<std::uint32_t> address = publisher::parse_dotted(rest.substr(0, colon));
  const std::string_view port = rest.substr(colon + 1);
  // At most five digits keep number at or below 99999, far from overflow. Refusing a leading 0
  // rules out port 0 and second spellings such as 0443.
  if (!address || port.empty() || port.size() > 5 || port.front() == '0') return false;
  std::uint32_t number = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return number >= 1 && number <= 65535 && publisher::admissible_peer_address(*address);
}

// Upper-case digits are refused, so an id has one spelling and can be compared as text.
bool lower_hex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

// ---- Discovery ---------------------------------------------------------------------------------

Discovery::Discovery(state::PullCommand command, transport::TransportPlan plan,
                     origin::OriginPlan origin_plan, PublicPeerExchange exchange, SigningKey key,
                     peer_ticket::PeerTicketKeyring trusted, DiscoverySettings settings)
    : command_(std::move(command)),
      plan_(std::move(plan)),
      origin_plan_(std::move(origin_plan)),
      exchange_(std::move(exchange)),
      key_(std::move(key)),
      trusted_(std::move(trusted)),
      settings_(std::move(settings)) {
  if (!settings_.clock) settings_.clock = system_clock;
  if (!settings_.open) {
    // Reads candidate.tls without a check, relying on fetch_locked to have refused candidates that
    // lack it.
    settings_.open = [](const discovery::DiscoveryCandidate& candidate, const base::Bytes& der,
                        const transport::TransportPlan& plan) -> std::shared_ptr<source::Source> {
      return peer_http::PeerHttpSource::open_tls(candidate.endpoint, candidate.capability, der,
                                                 candidate.tls->certificate_sha256, plan,
                                                 candidate.source_id, state::SourceClass::Peer);
    };
  }
}

std::optional<std::uint64_t> Discovery::now() const { return settings_.clock(); }

std::vector<FetchedPeer> Discovery::fetch() {
  // Peers that share this Discovery take turns here. Whatever goes wrong is logged by its code and
  // then reported as the same Missing, which lets probe answer that the peer is not available.
  const std::lock_guard guard(fetch_lock_);
  try {
    return fetch_locked();
  } catch (const OriginAdapterFailure& failure) {
    std::fprintf(stderr, "public_model_peer_renewal_unavailable stage=discovery error=%s\n",
                 std::string(origin_transfer::code(failure.error())).c_str());
  } catch (...) {
    std::fprintf(stderr, "public_model_peer_renewal_unavailable stage=discovery error=%s\n",
                 std::string(origin_transfer::code(OriginAdapterError::Io)).c_str());
  }
  throw SourceFailure(SourceError::Missing);
}

std::vector<FetchedPeer> Discovery::fetch_locked() {
  // 2-4: the signed "discover" request and its exchange.
  std::array<std::uint8_t, 16> nonce{};
  // Without random bytes for the nonce no request is sent.
  try {
    const base::Bytes drawn = base::crypto::random_bytes(nonce.size());
    std::copy(drawn.begin(), drawn.end(), nonce.begin());
  } catch (...) {
    adapter_fail(OriginAdapterError::Io);
  }
  const std::optional<std::uint64_t> issued = settings_.clock();
  if (!issued) adapter_fail(OriginAdapterError::Invalid);
  std::string body;
  try {
    body = public_peer_request(command_, plan_, origin_plan_, key_, "discover", std::nullopt,
                               *issued, nonce);
  } catch (const PublicPeerRequestInvalid&) {
    adapter_fail(OriginAdapterError::Invalid);
  }
  const std::string reply = exchange_("discover", body);

  // 5-8: the snapshot of this plan, now.
  const std::string self = peer_id(key_.public_key());
  // Read again after the exchange, so expiry is judged when the answer is used and not when the
  // request was issued.
  const std::optional<std::uint64_t> now = settings_.clock();
  if (!now) adapter_fail(OriginAdapterError::Invalid);
  discovery::DiscoverySnapshot snapshot;
  try {
    snapshot = discovery::parse_discovery_snapshot(reply, plan_.revision_id, *now);
  } catch (...) {
    adapter_fail(OriginAdapterError::Integrity);
  }
  // Comparing with a third of the maximum guarantees that physical * 3, the largest quota a ticket
  // may grant, cannot wrap further down.
  const std::uint64_t physical = plan_.totals.physical_bytes;
  if (snapshot.candidates.size() > PEER_LIMIT ||
      physical > std::numeric_limits<std::uint64_t>::max() / 3) {
    adapter_fail(OriginAdapterError::Integrity);
  }
  std::set<std::string, std::less<>> planned;
  for (const transport::TransportAsset& asset : plan_.assets) planned.insert(asset.transport_id);

  // 9: every candidate must pass; none is skipped.
  std::vector<FetchedPeer> kept;
  for (const discovery::DiscoveryCandidate& candidate : snapshot.candidates) {
    constexpr std::string_view PEER_PREFIX = "peer:";
    const bool own_id =
        candidate.source_id.substr(0, PEER_PREFIX.size()) == PEER_PREFIX &&
        lower_hex(std::string_view(candidate.source_id).substr(PEER_PREFIX.size()), 64);
    // own_id is tested before the substr, which would throw on an id shorter than the prefix. An
    // id equal to self would have this peer fetch from itself.
    if (!acceptable_endpoint(candidate.endpoint) || !own_id ||
        candidate.source_id.substr(PEER_PREFIX.size()) == self ||
        candidate.source_class != state::SourceClass::Peer || !candidate.tls) {
      adapter_fail(OriginAdapterError::Integrity);
    }
    peer_ticket::PeerTicketEnvelope ticket;
    try {
      const base::Bytes bytes = peer_ticket::decode_peer_ticket_capability(candidate.capability);
      ticket = peer_ticket::parse_peer_ticket(
          std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), trusted_,
          *now, plan_.revision_id, candidate.endpoint);
    } catch (...) {
      adapter_fail(OriginAdapterError::Integrity);
    }
    const peer_ticket::PeerTicketPayload& claims = ticket.payload;
    // The ticket must be made out to this peer, name the candidate it came with and last at least
    // as long as the snapshot. With 1000 physical bytes a quota of 3000 passes and 3001 does not.
    if (claims.issuer != settings_.issuer || claims.audience != self ||
        claims.source_id != candidate.source_id || claims.expires_unix < snapshot.expires_unix ||
        claims.byte_quota > physical * 3) {
      adapter_fail(OriginAdapterError::Integrity);
    }
    // A ticket may cover fewer assets than the plan, but none outside it.
    for (const std::string& id : claims.transport_ids) {
      if (!planned.contains(id)) adapter_fail(OriginAdapterError::Integrity);
    }
    if (kept.size() >= PEER_LIMIT) continue;
    try {
      const base::Bytes der = base::base64_decode(candidate.tls->certificate_der_b64);
      // The ticket's expiry is kept beside the source because RenewingPeer decides by it when to
      // renew. A source that cannot be opened fails the whole fetch.
      kept.push_back({settings_.open(candidate, der, plan_), claims.expires_unix});
    } catch (...) {
      adapter_fail(OriginAdapterError::Integrity);
    }
  }
  return kept;
}

// ---- RenewingPeer ------------------------------------------------------------------------------

RenewingPeer::RenewingPeer(std::string source_id, std::shared_ptr<Discovery> discovery,
                           FetchedPeer initial)
    : source_id_(std::move(source_id)),
      discovery_(std::move(discovery)),
      current_(std::move(initial)) {}

// Checked again after steps that can block, because close may have happened in the meantime.
void RenewingPeer::permitted() const {
  if (closed_.load(std::memory_order_acquire)) throw SourceFailure(SourceError::Closed);
}

std::shared_ptr<source::Source> RenewingPeer::peer() {
  permitted();
  std::optional<std::uint64_t> now = discovery_->now();
  if (!now) throw SourceFailure(SourceError::Invalid);
  // Held through the renewal: concurrent callers wait for this one instead of starting theirs.
  std::lock_guard guard(current_lock_);
  // True as soon as the margin reaches the expiry: for a margin of 30, a ticket expiring at 1000
  // is renewed from 970 on.
  if (saturating_add(*now, RENEWAL_MARGIN_SECONDS) >= current_.expires_unix) {
    std::vector<FetchedPeer> fetched = discovery_->fetch();
    // The fetch may have taken a while, so the candidates are judged by a new reading.
    now = discovery_->now();
    if (!now) throw SourceFailure(SourceError::Invalid);
    std::optional<FetchedPeer> fresh;
    for (FetchedPeer& candidate : fetched) {
      // Only the same peer may replace the source; the others in the answer are dropped. Requiring
      // an expiry after now also keeps the subtraction in the log line from wrapping.
      if (candidate.source->source_id() == source_id_ && candidate.expires_unix > *now) {
        fresh = std::move(candidate);
        break;
      }
    }
    if (!fresh) throw SourceFailure(SourceError::Missing);
    // A new ticket that already lies within the margin is still used, but it is logged, and the
    // next call will try to renew again.
    if (saturating_add(*now, RENEWAL_MARGIN_SECONDS) >= fresh->expires_unix) {
      std::fprintf(stderr, "public_model_peer_renewed remaining_seconds=%llu\n",
                   static_cast<unsigned long long>(fresh->expires_unix - *now));
    }
    current_ = std::move(*fresh);
  }
  permitted();
  return current_.source;
}

template <typename Read>
std::uint64_t RenewingPeer::registered_read(std::string_view request_id, const Read& read) {
  std::shared_ptr<source::Source> source = peer();
  {
    std::lock_guard guard(active_lock_);
    // A full table and an id already in use are both refused as Stalled; with a repeated id,
    // cancel could not tell the two reads apart.
    if (active_.size() >= MAX_ACTIVE_READS || active_.contains(request_id)) {
      throw SourceFailure(SourceError::Stalled);
    }
    active_.emplace(std::string(request_id), source);
  }
  // Removes the entry on return and on exception alike. It is built only after the insertion, so a
  // refused duplicate does not erase the entry of the read that holds the id.
  struct Registration {
    RenewingPeer& peer;
    std::string id;
    ~Registration() {
      std::lock_guard guard(peer.active_lock_);
      peer.active_.erase(id);
    }
  } registration{*this, std::string(request_id)};
  // Must follow the registration. A close that listed the reads too early to see this one has
  // already set closed_ and is noticed here; a later close finds the source in active_ and closes
  // it.
  permitted();
  std::uint64_t result = 0;
  try {
    result = read(*source);
  } catch (...) {
    permitted();  // a read ended by close reports Closed
    throw;
  }
  // A read that completes after close is reported as Closed too, and its count is dropped.
  permitted();
  return result;
}

std::uint64_t RenewingPeer::read_range(const transport::TransportAsset& asset, std::uint64_t start,
                                       std::uint64_t end, std::string_view request_id,
                                       source::ByteSink& sink) {
  return registered_read(request_id, [&](source::Source& source) {
    return source.read_range(asset, start, end, request_id, sink);
  });
}

std::uint64_t RenewingPeer::read_superframe_observed(const k2k::K2kSuperframe& superframe,
                                                     std::string_view request_id,
                                                     source::ByteSink& sink,
                                                     const source::RequestObserver& observer) {
  return registered_read(request_id, [&](source::Source& source) {
    return source.read_superframe_observed(superframe, request_id, sink, observer);
  });
}

// Answers from the source at hand without renewing it, whatever its ticket's expiry, but may wait
// for a renewal that holds current_lock_.
source::SourceCapabilities RenewingPeer::capabilities() {
  permitted();
  std::shared_ptr<source::Source> source;
  {
    std::lock_guard guard(current_lock_);
    source = current_.source;
  }
  return source->capabilities();
}

// Missing becomes an all-false answer as long as assets; other failures, Closed among them, go to
// the caller.
std::vector<bool> RenewingPeer::probe(std::string_view revision_id,
                                      std::span<const transport::TransportAsset> assets) {
  std::shared_ptr<source::Source> source;
  try {
    source = peer();
  } catch (const SourceFailure& failure) {
    // A peer that cannot be renewed is simply not available.
    if (failure.code() == SourceError::Missing) return std::vector<bool>(assets.size(), false);
    throw;
  }
  std::vector<bool> answer = source->probe(revision_id, assets);
  permitted();
  return answer;
}

source::SourceHead RenewingPeer::head(const transport::TransportAsset& asset) {
  return peer()->head(asset);
}

// An unknown or finished id is ignored. The lock is released before the call into the source,
// which the shared pointer keeps alive even if the read ends meanwhile.
void RenewingPeer::cancel(std::string_view request_id) {
  std::shared_ptr<source::Source> source;
  {
    std::lock_guard guard(active_lock_);
    const auto found = active_.find(request_id);
    if (found == active_.end()) return;
    source = found->second;
  }
  source->cancel(request_id);
}

// The order matters: closed_ goes first so that later calls fail, then the sources being read are
// closed, and the current one comes last, because a renewal may hold current_lock_ for as long as
// its exchange takes. Running reads thus do not wait for that. A source that is both being read
// and current has close called on it more than once.
void RenewingPeer::close() {
  closed_.store(true, std::memory_order_seq_cst);
  std::vector<std::shared_ptr<source::Source>> reading;
  {
    std::lock_guard guard(active_lock_);
    for (const auto& [id, source] : active_) reading.push_back(source);
  }
  for (const std::shared_ptr<source::Source>& source : reading) source->close();
  std::shared_ptr<source::Source> current;
  {
    std::lock_guard guard(current_lock_);
    current = current_.source;
  }
  current->close();
}

}  // namespace vellox_razod_agent::ai_public_source::renewal
