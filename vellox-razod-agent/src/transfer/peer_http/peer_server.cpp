/*
 * Authorizes a peer's HTTP request, picks its handler and builds the response, which for asset
 * data carries a function that later streams the bytes. A request passes the host check,
 * authorization, and the target and body-size checks before a handler runs. Data handlers look the
 * asset up in the plan, compare the source's head with it, charge the ticket, and then hand the
 * read to the stream. When the stream ends or is dropped, the bytes that were charged but not sent
 * return to the usage table, so the server state must outlive each response.
 */
#include "vellox-razod-agent/src/transfer/peer_http/peer_server.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "vellox-razod-agent/src/documents/transport/document.hpp"
#include "vellox-razod-agent/src/transfer/peer_http/peer_documents.hpp"

namespace vellox_razod_agent::peer_http {
namespace {

namespace document = transport::document;
using peer_ticket::PeerTicketOperation;
using source::SourceError;
using source::SourceFailure;

constexpr std::string_view BEARER = "Bearer ";
constexpr std::size_t MAX_DOCUMENT_TEXT = MAX_PEER_REQUEST_BODY - 1;
// Written by hand so that peer_error still has a body to send when the JSON writer itself fails.
constexpr std::string_view INTERNAL_ERROR_DOCUMENT = "{\"error\":\"internal_error\"}\n";

bool lower_hex64(std::string_view text) { return base::is_lower_hex(text, 64); }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool has_header(const HeaderList& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& field) { return iequals(field.first, name); });
}

PeerRefusal refusal(int status, std::string_view code) { return {status, std::string(code)}; }
PeerRefusal unauthorized() { return refusal(401, "unauthorized"); }

// A document that cannot be written, for example one above the text limit, becomes a 500.
// peer_error does its own writing and does not call back here, so the fallback cannot loop.
PeerResponse json_response(int status, const base::Json& value) {
  std::string body;
  if (document::write_canonical(value, MAX_DOCUMENT_TEXT, body) != document::WriteStatus::Written) {
    return peer_error(500, "internal_error");
  }
  PeerResponse response;
  response.status = status;
  // The length has to be taken before the body is moved into the response below.
  response.headers = {{"content-type", "application/json"},
                      {"content-length", std::to_string(body.size())},
                      {"cache-control", "no-store"},
                      {"x-content-type-options", "nosniff"}};
  response.body = std::move(body);
  return response;
}

PeerResponse refused(const PeerRefusal& refusal) {
  return peer_error(refusal.status, refusal.code);
}

// The source's answer, or its failure kind; anything else a source throws counts as Io.
template <typename F>
auto call_source(F&& call) -> std::pair<std::optional<decltype(call())>, SourceError> {
  try {
    // The Io here is filler: callers read the error only after finding the optional empty.
    return {call(), SourceError::Io};
  } catch (const SourceFailure& failure) {
    return {std::nullopt, failure.code()};
  } catch (...) {
    return {std::nullopt, SourceError::Io};
  }
}

bool head_matches(const source::SourceHead& head, const transport::TransportAsset& asset) {
  return head.transport_id == asset.transport_id && head.bytes == asset.bytes &&
         head.sha256 == asset.sha256;
}

// The pointer leads into the state's map and stays valid because the assets do not change after
// start. The map's transparent comparator lets a string_view be looked up without building a
// string.
const transport::TransportAsset* find_asset(const PeerServerState& state, std::string_view id) {
  const auto found = state.assets.find(id);
  return found == state.assets.end() ? nullptr : &found->second;
}

// A head of the asset that agrees with the plan, or the answer to give instead.
std::optional<PeerResponse> checked_head(PeerServerState& state,
                                         const transport::TransportAsset& asset,
                                         source::SourceHead& head) {
  // Checked before anything is charged or sent, because the response headers take their length and
  // digest from this head. A source whose file differs from the plan gives a 409 instead of wrong
  // bytes under a planned id.
  auto [answer, error] = call_source([&] { return state.source->head(asset); });
  if (!answer) return source_error(error);
  if (!head_matches(*answer, asset)) return peer_error(409, "source_integrity");
  head = std::move(*answer);
  return std::nullopt;
}

// Gives back the charged bytes that never reached the peer.
std::function<void(std::uint64_t)> refund_unsent(PeerServerState& state,
                                                 const AuthorizedPeerRequest& grant,
                                                 std::uint64_t charged) {
  // Without a ticket nothing was charged, so an empty function is returned, which EndReport
  // accepts and skips.
  if (!grant.ticket) return {};
  // The grant is copied because the stream runs after the handler has returned, while the state is
  // held by reference. With 1000 bytes charged and 400 sent, 600 go back.
  return [&state, grant, charged](std::uint64_t sent) {
    if (sent < charged) refund_ticket_bytes(state, grant, charged - sent);
  };
}

PeerResponse health(PeerServerState& state, const AuthorizedPeerRequest& grant,
                    const PeerRequest& request) {
  if (!request.body.empty()) return peer_error(400, "unexpected_body");
  // No id is passed, so a ticket needs just the Probe operation here, whatever assets it lists.
  if (!grant.permits(PeerTicketOperation::Probe)) return peer_error(403, "ticket_scope_denied");
  return json_response(200, HealthResponse{.revision_id = state.revision_id}.to_json());
}

// One wrong field or one malformed id rejects the whole document, so the caller never works on a
// partial list. The count is checked before the loop, which bounds the work at MAX_PROBE_IDS.
std::optional<std::vector<std::string>> read_probe(const PeerServerState& state,
                                                   const std::string& body) {
  std::optional<ProbeRequest> document = parse_probe_request(body);
  if (!document || document->format != PROBE_REQUEST_FORMAT ||
      document->version != PEER_DOCUMENT_VERSION || document->revision_id != state.revision_id ||
      document->transport_ids.size() > MAX_PROBE_IDS) {
    return std::nullopt;
  }
  for (const std::string& id : document->transport_ids) {
    if (!lower_hex64(id)) return std::nullopt;
  }
  return std::move(document->transport_ids);
}

PeerResponse probe(PeerServerState& state, const AuthorizedPeerRequest& grant,
                   const PeerRequest& request) {
  if (!grant.permits(PeerTicketOperation::Probe)) return peer_error(403, "ticket_scope_denied");
  const auto content_type = single_header(request.headers, "content-type");
  if (!content_type || *content_type != "application/json") {
    return peer_error(415, "unsupported_media_type");
  }
  const auto ids = read_probe(state, request.body);
  if (!ids) return peer_error(400, "invalid_probe");
  // The answer has one slot per requested id, in request order, and starts as absent. Ids that are
  // unknown or outside the ticket keep false, so the peer cannot tell those cases from a missing
  // asset.
  std::vector<bool> presence(ids->size(), false);
  std::vector<transport::TransportAsset> queried;
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < ids->size(); ++i) {
    const transport::TransportAsset* asset = find_asset(state, (*ids)[i]);
    if (asset == nullptr || !grant.permits(PeerTicketOperation::Probe, (*ids)[i])) continue;
    queried.push_back(*asset);
    // Remembers where each queried asset belongs in the answer. For ids A, B, C with B unknown,
    // queried is A, C and positions is 0, 2; a source answer of true, false then gives true,
    // false, false.
    positions.push_back(i);
  }
  if (!queried.empty()) {
    auto [answer, error] =
        call_source([&] { return state.source->probe(state.revision_id, queried); });
    if (!answer) return source_error(error);
    // The loop below indexes the answer by queried position, so a shorter answer would be read out
    // of bounds and a longer one could not be matched to ids.
    if (answer->size() != queried.size()) return peer_error(409, "source_invalid");
    for (std::size_t i = 0; i < positions.size(); ++i) presence[positions[i]] = (*answer)[i];
  }
  return json_response(
      200,
      ProbeResponse{.revision_id = state.revision_id, .presence = std::move(presence)}.to_json());
}

PeerResponse object(PeerServerState& state, const AuthorizedPeerRequest& grant,
                    const PeerRequest& request, bool head_only) {
  if (!request.body.empty()) return peer_error(400, "unexpected_body");
  // Every GET other than health arrives here, as does every HEAD, so an unknown path is answered
  // as a missing object.
  const auto id = object_transport_id(request.target);
  if (!id) return peer_error(404, "not_found");
  const transport::TransportAsset* asset = find_asset(state, *id);
  // A refused identity looks exactly like an absent one.
  if (asset == nullptr || !grant.permits(PeerTicketOperation::Read, *id)) {
    return peer_error(404, "not_found");
  }
  source::SourceHead head;
  if (auto failed = checked_head(state, *asset, head)) return std::move(*failed);
  // HEAD charges no budget and ignores a Range header. The Full kind makes the response announce
  // the whole asset's length from the head, so the range's zero end is not used.
  if (head_only) return peer_asset_response(200, head, RangeRequest{RangeRequest::Kind::Full}, {});

  const auto range_value = single_header(request.headers, "range");
  // single_header returns nothing both for an absent header and for a repeated one. This second
  // test tells them apart: absent means the full asset, repeated means 416.
  const bool has_range = has_header(request.headers, "range");
  RangeRequest range;
  if (has_range && !range_value) {
    range.kind = RangeRequest::Kind::Invalid;  // repeated or unreadable: not one range
  } else {
    range = parse_range(range_value ? &*range_value : nullptr, asset->bytes);
  }
  if (range.kind == RangeRequest::Kind::Invalid) return peer_error(416, "invalid_range");
  // An empty asset gives the full range 0 to 0, hence a length of zero.
  const std::uint64_t length = range.end > range.start ? range.end - range.start : 0;
  // Charged last, so none of the refusals above costs the ticket anything. From here on, the
  // body's end report is what returns unsent bytes.
  if (auto refusal = reserve_ticket_bytes(state, grant, length)) return refused(*refusal);
  // The atomic counter gives concurrent requests different numbers, and superframe draws from the
  // same one.
  const std::uint64_t n = state.request_counter.fetch_add(1);
  auto body =
      peer_asset_body(state.source, *asset, range.start, range.end,
                      "peer-server:" + std::to_string(n), refund_unsent(state, grant, length));
  // A Range header that got this far has parsed as Partial, so 206 always goes with a real range.
  return peer_asset_response(has_range ? 206 : 200, head, range, std::move(body));
}

PeerResponse superframe(PeerServerState& state, const AuthorizedPeerRequest& grant,
                        const PeerRequest& request) {
  const auto content_type = single_header(request.headers, "content-type");
  if (!content_type || *content_type != SUPERFRAME_MEDIA_TYPE) {
    return peer_error(415, "unsupported_media_type");
  }
  k2k::K2kSuperframe frame;
  try {
    // The request body is the encoded superframe header; the response sends the same bytes back
    // ahead of the asset data.
    frame = k2k::decode_superframe_header(base::as_bytes(request.body));
  } catch (const k2k::K2kFailure&) {
    return peer_error(400, "invalid_superframe");
  }
  if (frame.revision_id != state.revision_id) return peer_error(409, "revision_mismatch");
  if (state.public_model && (frame.total_bytes > MAX_PUBLIC_SUPERFRAME_BYTES ||
                             frame.ranges.size() > k2k::MAX_SUPERFRAME_RANGES)) {
    return peer_error(400, "superframe_too_large");
  }
  // Every range is checked before any byte is charged or streamed, since a failure after the 200
  // status could only be shown by cutting the connection.
  std::vector<SuperframeRead> reads;
  reads.reserve(frame.ranges.size());
  for (const k2k::K2kRange& range : frame.ranges) {
    const transport::TransportAsset* asset = find_asset(state, range.transport_id);
    if (asset == nullptr || !grant.permits(PeerTicketOperation::Read, range.transport_id)) {
      return peer_error(404, "not_found");
    }
    // A range must describe the planned asset exactly, start on a 1 MiB boundary and run to the
    // asset's end. For an asset of 3000000 bytes, a start of 1048576 is accepted with end 3000000
    // and reads 1951424 bytes; an end of 2097152 is refused.
    if (range.ordinal != asset->ordinal || range.sha256 != asset->sha256 ||
        range.asset_bytes != asset->bytes || range.start % SUPERFRAME_RANGE_ALIGNMENT != 0 ||
        range.end != range.asset_bytes) {
      return peer_error(409, "superframe_plan_mismatch");
    }
    source::SourceHead head;
    if (auto failed = checked_head(state, *asset, head)) return std::move(*failed);
    reads.push_back({*asset, range.start, range.end});
  }
  // The charge covers the asset bytes; the echoed header is free, and the stream's writer leaves
  // it out of its count in the same way.
  if (auto refusal = reserve_ticket_bytes(state, grant, frame.total_bytes))
    return refused(*refusal);
  const std::uint64_t n = state.request_counter.fetch_add(1);
  return peer_superframe_response(request.body, frame.total_bytes, state.source, std::move(reads),
                                  "k2k-server:" + std::to_string(n),
                                  refund_unsent(state, grant, frame.total_bytes));
}

// Tells the body's end exactly once: when the body ran, or with 0 sent when it was dropped
// unsent (the connection failed before the body began).
class EndReport {
 public:
  explicit EndReport(std::function<void(std::uint64_t)> report) : report_(std::move(report)) {}
  ~EndReport() { tell(0); }
  EndReport(const EndReport&) = delete;
  EndReport& operator=(const EndReport&) = delete;
  void tell(std::uint64_t sent) {
    // The flag is set before the call, so neither a throwing report nor the later destructor can
    // lead to a second one.
    if (std::exchange(told_, true) || !report_) return;
    // Exceptions stop here because tell also runs from the destructor, where an escaping one would
    // end the process.
    try {
      report_(sent);
    } catch (...) {
    }
  }

 private:
  std::function<void(std::uint64_t)> report_;
  bool told_ = false;
};

// An empty target counts too, as does anything else that does not begin with a slash, such as "*".
bool absolute_form(std::string_view target) { return target.empty() || target.front() != '/'; }

}  // namespace

// ---- clock and capability ----

std::uint64_t SystemPeerTicketClock::now_unix() const {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A negative count cast to unsigned would become a huge time and make every ticket look expired;
  // throwing lets callers answer that the clock is unavailable.
  if (since.count() < 0) throw std::runtime_error("the system clock is before the Unix epoch");
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

StaticCapability::~StaticCapability() {
  // Writes through a volatile pointer must be carried out, whereas plain stores to an object about
  // to die could be optimized away. Each copy wipes its own bytes.
  volatile std::uint8_t* bytes_to_wipe = bytes.data();
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes_to_wipe[i] = 0;
}

// ---- authorization and budget ----

bool AuthorizedPeerRequest::permits(PeerTicketOperation operation,
                                    std::optional<std::string_view> transport_id) const {
  if (!ticket) return true;
  // Binary search relies on the ticket's lists being in ascending order; in an unsorted list a
  // granted entry could be missed and refused.
  if (!std::binary_search(ticket->operations.begin(), ticket->operations.end(), operation)) {
    return false;
  }
  if (!transport_id) return true;
  return std::binary_search(ticket->transport_ids.begin(), ticket->transport_ids.end(),
                            *transport_id, std::less<>{});
}

Authorization authorize_peer_request(const PeerServerState& state, std::string_view value) {
  // Static mode wins when both modes are set, and a value that fails here is not tried as a
  // ticket.
  if (state.capability) {
    // The exact length and digit check ensures that decoding yields 32 bytes, which the loop below
    // indexes without a further test.
    if (value.size() != BEARER.size() + 64 || !value.starts_with(BEARER) ||
        !lower_hex64(value.substr(BEARER.size()))) {
      return {std::nullopt, unauthorized()};
    }
    const base::Bytes presented = base::hex_decode(value.substr(BEARER.size()));
    std::uint8_t difference = 0;
    // Differences are gathered over all 32 bytes instead of stopping at the first, so the time
    // taken does not show how many leading bytes matched.
    for (std::size_t i = 0; i < 32; ++i) difference |= presented[i] ^ state.capability->bytes[i];
    if (difference != 0) return {std::nullopt, unauthorized()};
    return {AuthorizedPeerRequest{}, std::nullopt};
  }
  if (!state.tickets || !value.starts_with(BEARER)) return {std::nullopt, unauthorized()};
  base::Bytes envelope;
  try {
    envelope = peer_ticket::decode_peer_ticket_capability(value.substr(BEARER.size()));
  } catch (const peer_ticket::PeerTicketFailure&) {
    return {std::nullopt, unauthorized()};
  }
  std::uint64_t now = 0;
  try {
    now = state.tickets->clock->now_unix();
  } catch (...) {
    // A failed clock is a 503 and not a 401, since the ticket has not been judged yet.
    return {std::nullopt, refusal(503, "clock_unavailable")};
  }
  peer_ticket::PeerTicketEnvelope ticket;
  try {
    ticket = peer_ticket::parse_peer_ticket(base::as_chars(envelope), state.tickets->keyring, now,
                                            state.revision_id, state.endpoint);
  } catch (const peer_ticket::PeerTicketFailure&) {
    return {std::nullopt, unauthorized()};  // the ticket's own code never leaves the server
  }
  const peer_ticket::PeerTicketPayload& payload = ticket.payload;
  if (payload.transport_ids.size() > MAX_CARRIED_TRANSPORT_IDS) {
    return {std::nullopt, unauthorized()};
  }
  // The public server also ties a ticket to its own source and issuer and limits its lifetime:
  // issued at 1000, it may expire at 1120 but not at 1121.
  if (state.public_model &&
      (payload.source_id != state.source_id || payload.issuer != state.ticket_issuer ||
       !lower_hex64(payload.audience) ||
       payload.expires_unix - payload.issued_unix > MAX_PUBLIC_TICKET_LIFETIME)) {
    return {std::nullopt, unauthorized()};
  }
  // The scope is copied out of the ticket, so the grant stands on its own. The quota is carried
  // along but not compared with usage until reserve_ticket_bytes.
  AuthorizedPeerRequest grant;
  grant.ticket = AuthorizedPeerRequest::Ticket{.byte_quota = payload.byte_quota,
                                               .expires_unix = payload.expires_unix,
                                               .ticket_id = payload.ticket_id,
                                               .operations = payload.operations,
                                               .transport_ids = payload.transport_ids};
  return {std::move(grant), std::nullopt};
}

std::optional<PeerRefusal> reserve_ticket_bytes(const PeerServerState& state,
                                                const AuthorizedPeerRequest& grant,
                                                std::uint64_t bytes) {
  if (state.capability) return std::nullopt;
  if (!grant.ticket || !state.tickets) return unauthorized();
  std::uint64_t now = 0;
  try {
    now = state.tickets->clock->now_unix();
  } catch (...) {
    return refusal(503, "clock_unavailable");
  }
  // Time has passed since authorization, so expiry is tested again. The expiry second itself is
  // already too late: a ticket expiring at 1000 is refused when now is 1000.
  if (now >= grant.ticket->expires_unix) return unauthorized();
  TicketUsageTable& table = *state.tickets->usage;
  std::unique_lock lock(table.lock);
  if (table.poisoned) return refusal(503, "quota_unavailable");
  try {
    // Expired entries go first so that they do not use up the table's 128 places.
    std::erase_if(table.entries,
                  [now](const auto& entry) { return entry.second.expires_unix <= now; });
    const auto found = table.entries.find(grant.ticket->ticket_id);
    // A full table turns away only tickets it does not yet hold; one with an entry can go on
    // reserving.
    if (found == table.entries.end() && table.entries.size() >= MAX_TICKET_USAGE_ENTRIES) {
      return refusal(503, "ticket_capacity_unavailable");
    }
    const std::uint64_t reserved = found == table.entries.end() ? 0 : found->second.reserved_bytes;
    std::uint64_t total = 0;
    // The total spans all requests made with the same ticket id. With a quota of 1000 and 700
    // reserved, another 300 is accepted and 301 is refused; a refusal leaves the entry as it was.
    if (base::add_overflows(bytes, reserved, total) || total > grant.ticket->byte_quota) {
      return refusal(403, "ticket_quota_exceeded");
    }
    table.entries[grant.ticket->ticket_id] = {total, grant.ticket->expires_unix};
  } catch (...) {
    table.poisoned = true;  // the table may be half changed
    return refusal(503, "quota_unavailable");
  }
  return std::nullopt;
}

void refund_ticket_bytes(const PeerServerState& state, const AuthorizedPeerRequest& grant,
                         std::uint64_t bytes) noexcept {
  if (!grant.ticket || !state.tickets || bytes == 0) return;
  TicketUsageTable& table = *state.tickets->usage;
  std::lock_guard lock(table.lock);
  if (table.poisoned) return;
  const auto found = table.entries.find(grant.ticket->ticket_id);
  if (found == table.entries.end()) return;
  // The min keeps the unsigned count from wrapping below zero, which would look like a huge
  // reservation and block the ticket.
  found->second.reserved_bytes -= std::min(bytes, found->second.reserved_bytes);
}

// ---- request pieces ----

RangeRequest parse_range(const std::string* value, std::uint64_t size) {
  const RangeRequest invalid{RangeRequest::Kind::Invalid};
  if (value == nullptr) return {RangeRequest::Kind::Full, 0, size};
  std::string_view text = *value;
  if (!text.starts_with("bytes=")) return invalid;
  text.remove_prefix(6);
  const std::size_t dash = text.find('-');
  if (dash == std::string_view::npos || text.find('-', dash + 1) != std::string_view::npos ||
      dash == 0 || dash + 1 == text.size()) {
    return invalid;
  }
  const auto number = [](std::string_view digits) -> std::optional<std::uint64_t> {
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t out = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      // Tests for overflow before multiplying: 1844674407370955161 may be followed by a 5, which
      // gives the largest 64-bit value, but not by a 6.
      if (out > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) return std::nullopt;
      out = out * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return out;
  };
  const auto first = number(text.substr(0, dash));
  const auto last = number(text.substr(dash + 1));
  // The largest value is excluded first because adding one would wrap to 0 and slip past the size
  // test.
  if (!first || !last || *last == UINT64_MAX || *last + 1 > size || *first > *last) return invalid;
  return {RangeRequest::Kind::Partial, *first, *last + 1};
}

std::optional<std::string> single_header(const HeaderList& headers, std::string_view name) {
  const std::string* found = nullptr;
  for (const auto& [key, value] : headers) {
    if (!iequals(key, name)) continue;
    // A repeated header is refused even when both values are equal, so no choice between them is
    // made.
    if (found != nullptr) return std::nullopt;
    found = &value;
  }
  if (found == nullptr) return std::nullopt;
  for (const char c : *found) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return std::nullopt;
  }
  return *found;
}

std::optional<std::string> object_transport_id(std::string_view path) {
  // The length must match exactly, so an id followed by a query string or a slash is not an object
  // path.
  if (path.size() != OBJECTS_PREFIX.size() + 64 || !path.starts_with(OBJECTS_PREFIX)) {
    return std::nullopt;
  }
  const std::string_view id = path.substr(OBJECTS_PREFIX.size());
  if (!lower_hex64(id)) return std::nullopt;
  return std::string(id);
}

// ---- responses ----

void PeerBodyWriter::write_all(base::ByteView bytes) {
  std::uint64_t after = 0;
  // The whole slice is tested before any of it is forwarded. With a limit of 100 and 90 written, a
  // slice of 20 throws and sends nothing.
  if (base::add_overflows(written_, bytes.size(), after) || after > limit_) {
    throw std::runtime_error("peer source exceeded the declared range");
  }
  while (!bytes.empty()) {
    // A slice of 150000 bytes goes out as 65536, 65536 and 18928.
    const std::size_t take = std::min(bytes.size(), MAX_BODY_CHUNK);
    try {
      out_.write_all(bytes.first(take));
    } catch (...) {
      throw std::runtime_error("peer receiver closed the transfer");
    }
    // Counted only after the output took the chunk, so a chunk whose write throws counts as unsent
    // and is refunded.
    written_ += take;
    bytes = bytes.subspan(take);
  }
}

PeerResponse peer_error(int status, std::string_view code) {
  base::Json document = base::Json::object();
  document["error"] = std::string(code);
  std::string body;
  if (document::write_canonical(document, MAX_DOCUMENT_TEXT, body) !=
      document::WriteStatus::Written) {
    body = INTERNAL_ERROR_DOCUMENT;
  }
  PeerResponse response;
  response.status = status;
  response.headers = {{"content-type", "application/json"},
                      {"content-length", std::to_string(body.size())},
                      {"cache-control", "no-store"},
                      {"x-content-type-options", "nosniff"}};
  response.body = std::move(body);
  return response;
}

PeerResponse source_error(SourceError error) {
  switch (error) {
    case SourceError::Invalid:
      return peer_error(409, "source_invalid");
    case SourceError::Closed:
      return peer_error(503, "source_closed");
    case SourceError::Cancelled:
      return peer_error(503, "source_cancelled");
    case SourceError::Stalled:
      return peer_error(504, "source_stalled");
    case SourceError::Missing:
      return peer_error(404, "source_missing");
    case SourceError::Integrity:
      return peer_error(409, "source_integrity");
    case SourceError::Io:
      break;
  }
  // Io ends here, and so would a value outside the enum.
  return peer_error(503, "source_io");
}

PeerResponse peer_asset_response(int status, const source::SourceHead& head,
                                 const RangeRequest& range,
                                 std::function<void(PeerBodyOutput&)> body) {
  const bool partial = range.kind == RangeRequest::Kind::Partial;
  // Without a partial range the head gives the length, which lets a HEAD answer announce the full
  // size with no body.
  const std::uint64_t length = partial ? range.end - range.start : head.bytes;
  PeerResponse response;
  response.status = status;
  response.headers = {{"content-type", "application/octet-stream"},
                      {"content-length", std::to_string(length)},
                      {"accept-ranges", "bytes"},
                      {"x-content-sha256", head.sha256},
                      {"etag", "\"" + head.sha256 + "\""},
                      {"cache-control", "private, immutable"},
                      {"x-content-type-options", "nosniff"}};
  if (status == 206 && partial) {
    // The header's last position is inclusive while range.end is exclusive: start 0 and end 100 of
    // 500 bytes reads "bytes 0-99/500". The digest and etag above still describe the whole asset.
    response.headers.emplace_back("content-range", "bytes " + std::to_string(range.start) + "-" +
                                                       std::to_string(range.end - 1) + "/" +
                                                       std::to_string(head.bytes));
  }
  response.stream = std::move(body);
  return response;
}

std::function<void(PeerBodyOutput&)> peer_asset_body(source::SharedSource source,
                                                     transport::TransportAsset asset,
                                                     std::uint64_t start, std::uint64_t end,
                                                     std::string request_id,
                                                     std::function<void(std::uint64_t)> on_end) {
  // std::function needs a copyable callable and EndReport cannot be copied, so copies share one.
  // If the stream never runs, destroying the last copy reports 0 and the full charge is returned.
  auto report = std::make_shared<EndReport>(std::move(on_end));
  return [source = std::move(source), asset = std::move(asset), start, end,
          request_id = std::move(request_id), report](PeerBodyOutput& out) {
    const std::uint64_t expected = end > start ? end - start : 0;
    PeerBodyWriter writer(out, expected);
    bool complete = false;
    try {
      // The source's own count and the count that reached the connection must both match, so a
      // source that claims more than it wrote is caught.
      complete = source->read_range(asset, start, end, request_id, writer) == expected &&
                 writer.written() == expected;
    } catch (...) {
      complete = false;
    }
    // Must come before the throw: otherwise the destructor would report 0 and refund bytes that
    // had already been sent.
    report->tell(writer.written());
    if (!complete) throw std::runtime_error("peer source ended before the declared range");
  };
}

PeerResponse peer_superframe_response(std::string header_bytes, std::uint64_t total_bytes,
                                      source::SharedSource source,
                                      std::vector<SuperframeRead> reads, std::string request_id,
                                      std::function<void(std::uint64_t)> on_end) {
  // Computed before the header bytes are moved into the stream below.
  const std::string digest = base::sha256_hex(base::as_bytes(header_bytes));
  std::uint64_t length = 0;
  if (base::add_overflows(header_bytes.size(), total_bytes, length)) {
    return peer_error(500, "byte_count_overflow");
  }
  PeerResponse response;
  response.status = 200;
  response.headers = {{"content-type", std::string(SUPERFRAME_MEDIA_TYPE)},
                      {"content-length", std::to_string(length)},
                      {"x-k2k-header-sha256", digest},
                      {"cache-control", "private, immutable"},
                      {"x-content-type-options", "nosniff"}};
  auto report = std::make_shared<EndReport>(std::move(on_end));
  response.stream = [header = std::move(header_bytes), total_bytes, source = std::move(source),
                     reads = std::move(reads), request_id = std::move(request_id),
                     report](PeerBodyOutput& out) {
    // The header is written directly to the output, so this limit and count cover asset bytes
    // only, matching what was charged.
    PeerBodyWriter writer(out, total_bytes);
    // Reports first and then throws when given a failure text, so each failing call below also
    // leaves the stream.
    const auto finish = [&](const char* failure) {
      report->tell(writer.written());
      if (failure != nullptr) throw std::runtime_error(failure);
    };
    try {
      out.write_all(base::as_bytes(header));
    } catch (...) {
      finish("peer receiver closed the transfer");
    }
    for (std::size_t i = 0; i < reads.size(); ++i) {
      const SuperframeRead& read = reads[i];
      // Each range is measured by itself; comparing totals alone would let a range that is too
      // long hide one that is too short.
      const std::uint64_t before = writer.written();
      bool complete = false;
      try {
        complete = source->read_range(read.asset, read.start, read.end,
                                      request_id + ":" + std::to_string(i),
                                      writer) == read.end - read.start &&
                   writer.written() - before == read.end - read.start;
      } catch (...) {
        complete = false;
      }
      if (!complete) finish("K2K source ended before the declared range");
    }
    // Catches ranges that were each complete but together do not add up to the total announced in
    // content-length.
    if (writer.written() != total_bytes) finish("K2K source ended before the declared superframe");
    finish(nullptr);
  };
  return response;
}

// ---- dispatch ----

std::optional<PeerResponse> refuse_peer_head(const PeerServerState& state,
                                             const HeaderList& headers) {
  try {
    const auto host = single_header(headers, "host");
    if (!host || *host != state.authority) return peer_error(400, "invalid_host");
    const auto authorization = single_header(headers, "authorization");
    // A missing or repeated header becomes an empty value, which both modes refuse. The temporary
    // string lives until the call returns, and the result keeps no view of it.
    const Authorization authorized = authorize_peer_request(state, authorization.value_or(""));
    if (!authorized.grant) return refused(*authorized.refusal);
    return std::nullopt;
  } catch (...) {
    return peer_error(500, "internal_error");
  }
}

PeerResponse dispatch_peer_request(const sockaddr_in&, PeerServerState& state,
                                   const PeerRequest& request) {
  try {
    if (std::optional<PeerResponse> refusal = refuse_peer_head(state, request.headers)) {
      return std::move(*refusal);
    }
    const auto authorization = single_header(request.headers, "authorization");
    // refuse_peer_head hands back only a refusal, so authorization runs again to obtain the grant.
    // A ticket may expire between the two calls, so this result needs its own check.
    const Authorization authorized = authorize_peer_request(state, authorization.value_or(""));
    if (!authorized.grant) return refused(*authorized.refusal);
    const AuthorizedPeerRequest& grant = *authorized.grant;
    // Browsers add these headers to cross-origin requests and preflights, so such requests are
    // turned away. This comes after authorization, so a caller without a valid credential sees 401
    // first.
    if (has_header(request.headers, "origin") ||
        has_header(request.headers, "access-control-request-method") ||
        absolute_form(request.target)) {
      return peer_error(403, "invalid_request_context");
    }
    // Has to precede the handlers, because an oversized body arrives here as empty and would pass
    // their checks for an unexpected body.
    if (request.body_too_large) return peer_error(413, "request_too_large");
    if (request.method == "GET") {
      if (request.target == HEALTH_PATH) return health(state, grant, request);
      return object(state, grant, request, false);
    }
    if (request.method == "HEAD") return object(state, grant, request, true);
    if (request.method == "POST") {
      if (request.target == PROBE_PATH) return probe(state, grant, request);
      if (request.target == SUPERFRAMES_PATH) return superframe(state, grant, request);
      return peer_error(404, "not_found");
    }
    return peer_error(405, "method_not_allowed");
  } catch (...) {
    // Catches what the handlers let through, such as a failed allocation. Errors thrown later by
    // the stream are outside this block and reach whoever runs it.
    return peer_error(500, "internal_error");
  }
}

}  // namespace vellox_razod_agent::peer_http
