/*
 * Turns discovery snapshots into canonical JSON bytes and reads them back under strict checks. The
 * read functions test the shape of the JSON and report a mismatch as an empty optional;
 * parse_discovery_snapshot adds the rules on size, byte form, revision, time and candidates and
 * throws a DiscoveryFailure. Comparing rewritten bytes with the input ties the two directions
 * together, so a change to a to_json function also changes which input is accepted. Nothing is
 * kept between calls.
 */
#include "vellox-razod-agent/src/documents/discovery/discovery.hpp"

#include <array>
#include <set>

#include "base/base64.hpp"
#include "base/sha256.hpp"
#include "vellox-razod-agent/src/documents/peer_ticket/peer_ticket.hpp"
#include "vellox-razod-agent/src/documents/transport/document.hpp"

namespace vellox_razod_agent::discovery {
namespace {

namespace document = transport::document;
using E = DiscoveryError;

// Being noreturn, it lets the parser dereference an optional right after a failed test has called
// it.
[[noreturn]] void fail(DiscoveryError error) { throw DiscoveryFailure(error); }

// Indexed by the numeric value of DiscoveryError, so the order must follow the enumerators: Source
// is 3 and picks the fourth text. A new enumerator needs its text here, or code() would read past
// the end.
constexpr std::array<std::string_view, 4> CODES = {"discovery_invalid",
                                                   "discovery_revision_mismatch",
                                                   "discovery_expired", "discovery_source_invalid"};

// An allow list: a class not named here, such as Origin, cannot be a candidate, and a class added
// to the enumeration stays refused until it is listed.
bool candidate_class(state::SourceClass source_class) {
  using S = state::SourceClass;
  return source_class == S::Peer || source_class == S::Lan || source_class == S::OrganizationSeed ||
         source_class == S::ManagedSeed || source_class == S::Relay;
}

}  // namespace

std::string_view code(DiscoveryError error) noexcept {
  return CODES[static_cast<std::size_t>(error)];
}

DiscoveryFailure::DiscoveryFailure(DiscoveryError error)
    : std::runtime_error(std::string(discovery::code(error))), code_(error) {}

std::string canonical_document(const base::Json& value) {
  std::string out;
  // The limit handed to the writer is one byte below the largest snapshot the reader takes.
  // Whatever other status comes back, too long or not writable, is reported as Invalid.
  if (document::write_canonical(value, MAX_DISCOVERY_SNAPSHOT_BYTES - 1, out) !=
      document::WriteStatus::Written) {
    fail(E::Invalid);
  }
  return out;
}

bool is_identifier(std::string_view text) noexcept { return document::is_identifier(text, 200); }

bool is_bearer_capability(std::string_view text) {
  // The cheap form is tried first. Otherwise the decoder is run just for its verdict: its result
  // is dropped and its PeerTicketFailure becomes false, while an exception of another type passes
  // through to the caller.
  if (document::is_lower_hex(text, 64)) return true;
  try {
    peer_ticket::decode_peer_ticket_capability(text);
    return true;
  } catch (const peer_ticket::PeerTicketFailure&) {
    return false;
  }
}

bool valid_candidate_transport(const DiscoveryCandidate& candidate) {
  if (!candidate.tls) return candidate.endpoint.starts_with("http://127.0.0.1:");
  base::Bytes der;
  try {
    der = base::base64_decode(candidate.tls->certificate_der_b64);
  } catch (const std::invalid_argument&) {
    return false;
  }
  // Encoding the decoded bytes again must give the same text. This leaves one spelling for each
  // certificate, so base64 with its padding removed is refused.
  if (der.empty() || der.size() > MAX_CERTIFICATE_BYTES ||
      base::base64_encode(der) != candidate.tls->certificate_der_b64) {
    return false;
  }
  // The digest is taken over the decoded DER bytes, not over the base64 text.
  if (!document::is_lower_hex(candidate.tls->certificate_sha256, 64) ||
      base::sha256_hex(der) != candidate.tls->certificate_sha256) {
    return false;
  }
  return candidate.endpoint.starts_with("https://");
}

// ---- JSON forms ---------------------------------------------------------------------------------

base::Json DiscoveryTls::to_json() const {
  base::Json value = base::Json::object();
  value["certificate_der_b64"] = certificate_der_b64;
  value["certificate_sha256"] = certificate_sha256;
  return value;
}

std::optional<DiscoveryTls> DiscoveryTls::read(const base::Json& value) {
  // get() takes a field's position in this list, so the list and the indexes below must be changed
  // together.
  const auto record =
      document::Record::open(value, {{"certificate_der_b64"}, {"certificate_sha256"}});
  if (!record) return std::nullopt;
  auto der = document::read_string(record->get(0));
  auto digest = document::read_string(record->get(1));
  if (!der || !digest) return std::nullopt;
  return DiscoveryTls{std::move(*der), std::move(*digest)};
}

base::Json DiscoveryCandidate::to_json() const {
  base::Json value = base::Json::object();
  // Insertion order does not matter to the canonical form, whose writer puts "capability" ahead of
  // "source_id".
  value["source_id"] = source_id;
  value["source_class"] = state::json_text(source_class);
  value["endpoint"] = endpoint;
  value["capability"] = capability;
  // An absent certificate leaves no member at all, not a null. The parser's second byte comparison
  // relies on this to refuse an explicit null.
  if (tls) value["tls"] = tls->to_json();
  return value;
}

std::optional<DiscoveryCandidate> DiscoveryCandidate::read(const base::Json& value) {
  // The flag on "tls" lets that field be missing; a loopback candidate has none.
  const auto record = document::Record::open(
      value, {{"source_id"}, {"source_class"}, {"endpoint"}, {"capability"}, {"tls", true}});
  if (!record) return std::nullopt;
  DiscoveryCandidate candidate;
  auto source_id = document::read_string(record->get(0));
  const std::optional<state::SourceClass> source_class =
      record->get(1) ? state::read_source_class(*record->get(1)) : std::nullopt;
  auto endpoint = document::read_string(record->get(2));
  auto capability = document::read_string(record->get(3));
  if (!source_id || !source_class || !endpoint || !capability) return std::nullopt;
  // A null is read as absent here, which is more lenient than the parser as a whole. A "tls" that
  // is present but malformed refuses the candidate instead of turning it into one without a
  // certificate.
  if (const base::Json* tls = record->get(4); tls != nullptr && !tls->is_null()) {
    candidate.tls = DiscoveryTls::read(*tls);
    if (!candidate.tls) return std::nullopt;
  }
  candidate.source_id = std::move(*source_id);
  candidate.source_class = *source_class;
  candidate.endpoint = std::move(*endpoint);
  candidate.capability = std::move(*capability);
  return candidate;
}

base::Json DiscoverySnapshot::to_json() const {
  base::Json value = base::Json::object();
  value["format"] = format;
  value["version"] = version;
  value["revision_id"] = revision_id;
  value["issued_unix"] = issued_unix;
  value["expires_unix"] = expires_unix;
  base::JsonArray items;
  items.reserve(candidates.size());
  for (const DiscoveryCandidate& candidate : candidates) items.push_back(candidate.to_json());
  value["candidates"] = base::Json(std::move(items));
  return value;
}

// Checks field presence and types alone. The format text, the bounds and the candidate rules are
// left to parse_discovery_snapshot, so a result from here is not yet a valid snapshot.
std::optional<DiscoverySnapshot> DiscoverySnapshot::read(const base::Json& value) {
  const auto record = document::Record::open(value, {{"format"},
                                                     {"version"},
                                                     {"revision_id"},
                                                     {"issued_unix"},
                                                     {"expires_unix"},
                                                     {"candidates"}});
  if (!record) return std::nullopt;
  DiscoverySnapshot snapshot;
  auto format = document::read_string(record->get(0));
  const auto version = document::read_u64(record->get(1));
  auto revision = document::read_string(record->get(2));
  const auto issued = document::read_u64(record->get(3));
  const auto expires = document::read_u64(record->get(4));
  const base::Json* candidates = record->get(5);
  if (!format || !version || !revision || !issued || !expires || candidates == nullptr ||
      !candidates->is_array()) {
    return std::nullopt;
  }
  // One unreadable candidate refuses the whole snapshot; bad entries are not skipped.
  for (const base::Json& item : candidates->as_array()) {
    std::optional<DiscoveryCandidate> candidate = DiscoveryCandidate::read(item);
    if (!candidate) return std::nullopt;
    snapshot.candidates.push_back(std::move(*candidate));
  }
  snapshot.format = std::move(*format);
  snapshot.version = *version;
  snapshot.revision_id = std::move(*revision);
  snapshot.issued_unix = *issued;
  snapshot.expires_unix = *expires;
  return snapshot;
}

std::string DiscoverySnapshot::canonical_bytes() const { return canonical_document(to_json()); }

DiscoverySnapshot parse_discovery_snapshot(std::string_view bytes,
                                           std::string_view expected_revision_id,
                                           std::uint64_t now) {
  // Size is checked before any JSON is read, which bounds the work spent on oversized input. A
  // malformed expected revision is also Invalid, not a mismatch.
  if (bytes.empty() || bytes.size() > MAX_DISCOVERY_SNAPSHOT_BYTES || bytes.back() != '\n' ||
      !document::is_lower_hex(expected_revision_id, 64)) {
    fail(E::Invalid);
  }
  const std::optional<base::Json> value = document::read_one_value(bytes);
  if (!value) fail(E::Invalid);
  // Rewriting the value and comparing bytes refuses extra spaces and a different member order.
  if (canonical_document(*value) != bytes) fail(E::Invalid);
  std::optional<DiscoverySnapshot> snapshot = DiscoverySnapshot::read(*value);
  if (!snapshot) fail(E::Invalid);
  // The first comparison works on the raw JSON value, this one on what read() kept of it. It
  // catches input that is canonical as JSON but loses something on reading: "tls":null passes the
  // first and fails here.
  if (snapshot->canonical_bytes() != bytes) fail(E::Invalid);
  // The order of the two time tests matters: once issued is known to be below expires, the
  // unsigned subtraction cannot wrap. A lifetime of 600 seconds passes and 601 fails.
  if (snapshot->format != DISCOVERY_SNAPSHOT_FORMAT ||
      snapshot->version != DISCOVERY_SNAPSHOT_VERSION ||
      !document::is_lower_hex(snapshot->revision_id, 64) ||
      snapshot->candidates.size() > MAX_DISCOVERY_CANDIDATES ||
      snapshot->issued_unix >= snapshot->expires_unix ||
      snapshot->expires_unix - snapshot->issued_unix > MAX_SNAPSHOT_LIFETIME) {
    fail(E::Invalid);
  }
  // Comes before the time window, so a snapshot that is both expired and for another revision
  // reports the mismatch.
  if (snapshot->revision_id != expected_revision_id) fail(E::RevisionMismatch);
  // The window includes the issue second and excludes the expiry: issued at 1000 and expiring at
  // 1600, it is valid from 1000 to 1599.
  if (snapshot->issued_unix > now || now >= snapshot->expires_unix) fail(E::Expired);
  // The sets hold views into the snapshot's own strings, so the candidates must not be changed or
  // moved while the loop runs.
  std::set<std::string_view> source_ids;
  std::set<std::string_view> endpoints;
  for (const DiscoveryCandidate& candidate : snapshot->candidates) {
    // insert().second is false for a value already present, which makes a repeated source id or
    // endpoint Invalid. Endpoints are compared as exact text.
    if (!is_identifier(candidate.source_id) || !candidate_class(candidate.source_class) ||
        !is_bearer_capability(candidate.capability) || !valid_candidate_transport(candidate) ||
        !source_ids.insert(candidate.source_id).second ||
        !endpoints.insert(candidate.endpoint).second) {
      fail(E::Invalid);
    }
  }
  // Without the move, returning the dereferenced optional would copy the snapshot with its
  // candidates.
  return std::move(*snapshot);
}

}  // namespace vellox_razod_agent::discovery
