/*
 * Writes, reads and verifies signed peer tickets. A bearer text is first decoded to bytes, and
 * parse_peer_ticket then takes those bytes through size, JSON, canonical form, schema, signature
 * and finally the payload's own rules. The writer and the reader share canonical_document, since
 * the ticket identity, the signature and the canonical comparison all depend on the same exact
 * text. Parsing helpers report a bad shape as nullopt, and the public entry points turn that into
 * a PeerTicketFailure carrying the code of the first step that failed.
 */
#include "vellox-razod-agent/src/documents/peer_ticket/peer_ticket.hpp"

#include <algorithm>
#include <array>

#include "base/base64.hpp"
#include "base/sha256.hpp"
#include "vellox-razod-agent/src/documents/transport/document.hpp"

namespace vellox_razod_agent::peer_ticket {
namespace {

namespace document = transport::document;
using E = PeerTicketError;

// Being noreturn, it can end a switch case or a catch block with no break or return after it.
[[noreturn]] void fail(PeerTicketError error) { throw PeerTicketFailure(error); }

// One byte below the ticket bound, leaving room for the newline that ends a canonical document:
// 524,287 bytes of text and the newline make 524,288.
constexpr std::size_t MAX_TEXT_BYTES = MAX_PEER_TICKET_BYTES - 1;

// The signed message is rebuilt from the parsed fields, not cut out of the received bytes. That is
// sound only because parse_peer_ticket has already compared the envelope's canonical bytes with
// the input, so call this after that comparison.
void verify_signature(const document::Keyring& keyring, const PeerTicketEnvelope& envelope) {
  switch (document::check_signature(keyring, envelope.key_id, envelope.signature,
                                    envelope.signing_bytes())) {
    case document::SignatureCheck::Verified:
      return;
    case document::SignatureCheck::UnknownKey:
      fail(E::UnknownKey);
    case document::SignatureCheck::InvalidSignature:
      break;
  }
  fail(E::InvalidSignature);
}

// Indexed by the numeric value of PeerTicketError, as is NAMES. Both must keep the enum's order
// and gain an entry with each new enumerator, or the lookups return the wrong text or read past
// the end.
constexpr std::array<std::string_view, 8> CODES = {
    "peer_ticket_too_large",      "peer_ticket_invalid_json",     "peer_ticket_noncanonical",
    "peer_ticket_invalid_schema", "peer_ticket_invalid_binding",  "peer_ticket_invalid_time",
    "peer_ticket_unknown_key",    "peer_ticket_invalid_signature"};
constexpr std::array<std::string_view, 8> NAMES = {
    "TooLarge",       "InvalidJson", "NonCanonical", "InvalidSchema",
    "InvalidBinding", "InvalidTime", "UnknownKey",   "InvalidSignature"};
// These two tables serve both directions: json_text indexes them by enum value, and the readers
// cast the position found by read_enum back to the enum. Their order must therefore match the enum
// declarations.
constexpr std::array<std::string_view, 1> ALGORITHMS = {"ed25519"};
constexpr std::array<std::string_view, 2> OPERATIONS = {"probe", "read"};

bool hex(std::string_view text, std::size_t n) { return document::is_lower_hex(text, n); }

// Accepts 1 to 512 bytes without ASCII control characters; bytes from 0x80 up pass. The cast
// matters where char is signed: 0xC3 would otherwise be -61, fall below 0x20 and be refused.
bool endpoint_text(std::string_view text) {
  if (text.empty() || text.size() > 512) return false;
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

// Leaves out '+', '/' and '=', so text in the standard alphabet or with padding is refused before
// it reaches the decoder.
bool base64url_alphabet(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
         c == '_';
}

}  // namespace

std::string_view code(PeerTicketError error) noexcept {
  return CODES[static_cast<std::size_t>(error)];
}
std::string_view debug_name(PeerTicketError error) noexcept {
  return NAMES[static_cast<std::size_t>(error)];
}

// The qualified name is needed because inside the class a plain code finds the member function,
// which takes no argument. The text comes from the parameter, as code_ is not yet set when the
// base class is built.
PeerTicketFailure::PeerTicketFailure(PeerTicketError error)
    : std::runtime_error(std::string(peer_ticket::code(error))), code_(error) {}

std::string_view json_text(PeerTicketAlgorithm value) noexcept {
  return ALGORITHMS[static_cast<std::size_t>(value)];
}
std::string_view json_text(PeerTicketOperation value) noexcept {
  return OPERATIONS[static_cast<std::size_t>(value)];
}

bool is_identifier(std::string_view text, std::size_t max_bytes) noexcept {
  return document::is_identifier(text, max_bytes);
}
bool strictly_ordered(std::span<const std::string> texts) noexcept {
  return document::strictly_ordered(texts);
}
std::string sha256_hex(std::string_view bytes) { return base::sha256_hex(base::as_bytes(bytes)); }

// Passes the ticket's own exception type and codes to the shared writer, so its failures reach
// callers as PeerTicketFailure.
std::string canonical_document(const base::Json& value) {
  return document::canonical_text<PeerTicketFailure>(value, MAX_TEXT_BYTES, E::TooLarge,
                                                     E::InvalidSchema);
}

// ---- JSON forms ---------------------------------------------------------------------------------

base::Json PeerTicketPayload::to_json() const {
  // Members are added in declaration order, which is not the canonical order: writing this value
  // directly gives text that the reader refuses. Go through canonical_document for anything
  // hashed, signed or sent.
  base::Json value = base::Json::object();
  value["format"] = format;
  value["version"] = version;
  value["ticket_id"] = ticket_id;
  value["issuer"] = issuer;
  value["source_id"] = source_id;
  value["audience"] = audience;
  value["revision_id"] = revision_id;
  value["endpoint"] = endpoint;
  base::JsonArray operation_values;
  for (const PeerTicketOperation operation : operations) {
    operation_values.emplace_back(json_text(operation));
  }
  value["operations"] = base::Json(std::move(operation_values));
  value["transport_ids"] = document::string_array(transport_ids);
  value["byte_quota"] = byte_quota;
  value["issued_unix"] = issued_unix;
  value["expires_unix"] = expires_unix;
  value["nonce"] = nonce;
  return value;
}

// Checks shape and types only; ranges, ordering and binding are left to validate. The numbers
// passed to get are positions in the member list given to open, so inserting a name in the middle
// means renumbering every get after it.
std::optional<PeerTicketPayload> PeerTicketPayload::read(const base::Json& value) {
  const auto record = document::Record::open(value, {{"format"},
                                                     {"version"},
                                                     {"ticket_id"},
                                                     {"issuer"},
                                                     {"source_id"},
                                                     {"audience"},
                                                     {"revision_id"},
                                                     {"endpoint"},
                                                     {"operations"},
                                                     {"transport_ids"},
                                                     {"byte_quota"},
                                                     {"issued_unix"},
                                                     {"expires_unix"},
                                                     {"nonce"}});
  if (!record) return std::nullopt;
  PeerTicketPayload payload;
  auto format = document::read_string(record->get(0));
  const auto version = document::read_u64(record->get(1));
  auto ticket_id = document::read_string(record->get(2));
  auto issuer = document::read_string(record->get(3));
  auto source_id = document::read_string(record->get(4));
  auto audience = document::read_string(record->get(5));
  auto revision = document::read_string(record->get(6));
  auto endpoint = document::read_string(record->get(7));
  // Kept as a pointer into value, because the elements need the enum lookup below once the array
  // itself is known to be there.
  const base::Json* operations = record->get(8);
  auto transport_ids = document::read_strings(record->get(9));
  const auto quota = document::read_u64(record->get(10));
  const auto issued = document::read_u64(record->get(11));
  const auto expires = document::read_u64(record->get(12));
  auto nonce = document::read_string(record->get(13));
  // Tests every member in one place, before the loop and the moves below dereference them.
  if (!format || !version || !ticket_id || !issuer || !source_id || !audience || !revision ||
      !endpoint || operations == nullptr || !operations->is_array() || !transport_ids || !quota ||
      !issued || !expires || !nonce) {
    return std::nullopt;
  }
  // The position in OPERATIONS becomes the enum value, so "read" at 1 gives Read. An operation
  // written as {"read":null} also gets through here; parse_peer_ticket refuses it later, because
  // writing the envelope back gives "read" and the bytes differ.
  for (const base::Json& operation : operations->as_array()) {
    const auto index = document::read_enum(&operation, OPERATIONS);
    if (!index) return std::nullopt;
    payload.operations.push_back(static_cast<PeerTicketOperation>(*index));
  }
  payload.format = std::move(*format);
  payload.version = *version;
  payload.ticket_id = std::move(*ticket_id);
  payload.issuer = std::move(*issuer);
  payload.source_id = std::move(*source_id);
  payload.audience = std::move(*audience);
  payload.revision_id = std::move(*revision);
  payload.endpoint = std::move(*endpoint);
  payload.transport_ids = std::move(*transport_ids);
  payload.byte_quota = *quota;
  payload.issued_unix = *issued;
  payload.expires_unix = *expires;
  payload.nonce = std::move(*nonce);
  return payload;
}

// The identity can't cover itself, so ticket_id is erased before hashing and every other member
// counts. The digest runs over the whole canonical document, final newline included; hashing the
// text without it gives a different id.
std::string PeerTicketPayload::computed_ticket_id() const {
  base::Json value = to_json();
  value.as_object().erase("ticket_id");
  return sha256_hex(canonical_document(value));
}

// The order of the blocks decides which code the caller sees. A ticket for another revision that
// has also expired gives InvalidBinding, because the window is looked at only after the binding.
void PeerTicketPayload::validate(std::uint64_t now, std::string_view expected_revision_id,
                                 std::string_view expected_endpoint) const {
  // 1-8: the claims' own form.
  if (format != PEER_TICKET_PAYLOAD_FORMAT || version != PEER_TICKET_VERSION ||
      !hex(ticket_id, 64)) {
    fail(E::InvalidSchema);
  }
  if (!is_identifier(issuer, 200) || !is_identifier(source_id, 200) ||
      !is_identifier(audience, 200)) {
    fail(E::InvalidSchema);
  }
  if (!hex(revision_id, 64) || !endpoint_text(endpoint)) fail(E::InvalidSchema);
  // Leaves three legal lists: probe, read, or probe then read. A repeated or reversed pair is
  // refused, so one set of permissions has one spelling.
  if (operations.empty() || operations.size() > 2 ||
      (operations.size() == 2 && !(operations[0] == PeerTicketOperation::Probe &&
                                   operations[1] == PeerTicketOperation::Read))) {
    fail(E::InvalidSchema);
  }
  // Strict order also rules out duplicates, and the count is bounded before the ids are walked.
  if (transport_ids.empty() || transport_ids.size() > MAX_TICKET_TRANSPORT_IDS ||
      !strictly_ordered(transport_ids) ||
      !std::all_of(transport_ids.begin(), transport_ids.end(),
                   [](const std::string& id) { return hex(id, 64); })) {
    fail(E::InvalidSchema);
  }
  if (byte_quota < 1 || byte_quota > MAX_BYTE_QUOTA || !hex(nonce, 32)) fail(E::InvalidSchema);
  // 9: the serving peer it is addressed to.
  if (expected_revision_id.size() != 64 || expected_revision_id != revision_id ||
      expected_endpoint != endpoint) {
    fail(E::InvalidBinding);
  }
  // 10: the window; a clock up to 30 seconds behind the issuer's is tolerated.
  const std::uint64_t latest_issue =
      now > UINT64_MAX - TICKET_CLOCK_ALLOWANCE ? UINT64_MAX : now + TICKET_CLOCK_ALLOWANCE;
  // The first comparison must stay first: it guarantees that expires_unix - issued_unix can't wrap
  // below zero. For a ticket issued at 1000 and expiring at 1300, now may run from 970 to 1299.
  // latest_issue stops at UINT64_MAX, since a wrapped sum would be tiny and make a valid ticket
  // look as if it were issued far in the future.
  if (issued_unix >= expires_unix || expires_unix - issued_unix > MAX_TICKET_LIFETIME ||
      issued_unix > latest_issue || now >= expires_unix) {
    fail(E::InvalidTime);
  }
  // 11: the identity.
  if (computed_ticket_id() != ticket_id) fail(E::InvalidBinding);
}

base::Json PeerTicketEnvelope::to_json() const {
  return document::envelope_json(format, version, key_id, json_text(algorithm), payload.to_json(),
                                 signature);
}

// Returns nullopt for a bad envelope shape, an unknown algorithm or a payload that can't be read.
// The initialiser below is positional, so it must follow the field order of PeerTicketEnvelope.
std::optional<PeerTicketEnvelope> PeerTicketEnvelope::read(const base::Json& value) {
  std::optional<document::EnvelopeMembers> members = document::open_envelope(value);
  if (!members) return std::nullopt;
  const auto algorithm = document::read_enum(members->algorithm, ALGORITHMS);
  auto payload = PeerTicketPayload::read(*members->payload);
  if (!members->read() || !algorithm || !payload) return std::nullopt;
  return PeerTicketEnvelope{
      std::move(*members->format), *members->version,
      std::move(*members->key_id), static_cast<PeerTicketAlgorithm>(*algorithm),
      std::move(*payload),         std::move(*members->signature)};
}

std::string PeerTicketEnvelope::canonical_bytes() const { return canonical_document(to_json()); }

// The tag and zero byte make a 22-byte prefix that ties the signature to this kind of document.
// The signature member is erased because it can't sign itself, so this gives the same bytes before
// and after signing.
std::string PeerTicketEnvelope::signing_bytes() const {
  base::Json unsigned_envelope = to_json();
  unsigned_envelope.as_object().erase("signature");
  std::string bytes(PEER_TICKET_SIGNING_TAG);
  bytes.push_back('\0');
  bytes += canonical_document(unsigned_envelope);
  return bytes;
}

// ---- Keyring, bearer text and the reader
// ---------------------------------------------------------

PeerTicketKeyring PeerTicketKeyring::create(
    std::span<const std::pair<std::string, Ed25519PublicKey>> keys) {
  // The shared keyring applies the rules for ids, keys and count. It gives no reason for a
  // refusal, so each one becomes InvalidSchema.
  std::optional<document::Keyring> read = document::Keyring::create(keys, MAX_TICKET_KEYS);
  if (!read) fail(E::InvalidSchema);
  PeerTicketKeyring keyring;
  keyring.keys_ = std::move(*read);
  return keyring;
}

// Length and alphabet are checked before decoding, which limits the work spent on an oversized
// text. The decoder's invalid_argument covers what those checks can't see, such as an impossible
// length, and is turned into InvalidSchema.
base::Bytes decode_peer_ticket_capability(std::string_view text) {
  if (text.size() < MIN_CAPABILITY_CHARS || text.size() > MAX_CAPABILITY_CHARS ||
      !std::all_of(text.begin(), text.end(), base64url_alphabet)) {
    fail(E::InvalidSchema);
  }
  base::Bytes bytes;
  try {
    bytes = base::base64url_decode(text);
  } catch (const std::invalid_argument&) {
    fail(E::InvalidSchema);
  }
  // Needed even after the character limit: 1,048,576 characters would decode to 786,432 bytes,
  // well over the 524,288 allowed.
  if (bytes.empty() || bytes.size() > MAX_PEER_TICKET_BYTES) fail(E::TooLarge);
  return bytes;
}

// The steps run from the form of the bytes to the meaning of the claims, and each relies on the
// ones before it. Keep the order: it decides the reported code, and the signature check needs the
// canonical comparison to have passed.
PeerTicketEnvelope parse_peer_ticket(std::string_view bytes, const PeerTicketKeyring& keyring,
                                     std::uint64_t now, std::string_view expected_revision_id,
                                     std::string_view expected_endpoint) {
  if (bytes.empty() || bytes.size() > MAX_PEER_TICKET_BYTES) fail(E::TooLarge);
  const std::optional<base::Json> value = document::read_one_value(bytes);
  if (!value) fail(E::InvalidJson);
  // Catches differences in the JSON text itself, such as an extra space, another member order or a
  // missing final newline, before any member is interpreted.
  if (canonical_document(*value) != bytes) fail(E::NonCanonical);
  std::optional<PeerTicketEnvelope> envelope = PeerTicketEnvelope::read(*value);
  if (!envelope) fail(E::InvalidSchema);
  // The first comparison worked on the generic JSON value; this one works on the typed envelope.
  // It catches spellings that the reader tolerates but the writer never produces, such as an
  // operation given as an object.
  if (envelope->canonical_bytes() != bytes) fail(E::NonCanonical);
  // An Ed25519 signature has 64 bytes, or 512 bits, which takes 86 base64url characters without
  // padding.
  if (envelope->format != PEER_TICKET_FORMAT || envelope->version != PEER_TICKET_VERSION ||
      !is_identifier(envelope->key_id, 100) || envelope->signature.size() != 86) {
    fail(E::InvalidSchema);
  }
  // Verified before the claims are judged, so a changed quota is reported as InvalidSignature
  // whether or not the new value is in range.
  verify_signature(keyring.ring(), *envelope);
  envelope->payload.validate(now, expected_revision_id, expected_endpoint);
  return std::move(*envelope);
}

}  // namespace vellox_razod_agent::peer_ticket
