/*
 * Tests peer tickets from the bearer text to the payload rules, using a sample ticket signed with
 * a test key. The helpers build a valid payload, sign it and turn the reader's exception into an
 * error code; the tables then change one thing at a time and compare that code. Edits to the
 * payload are signed again so that they reach the payload checks, whereas edits to a signed
 * envelope leave the old signature in place unless the case makes its own. Fixed digests and a
 * fixed signature tie the output to an independent writer.
 */
#include "vellox-razod-agent/src/documents/peer_ticket/peer_ticket.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "vellox-razod-agent/src/documents/resolution/testing/documents.hpp"

namespace vellox_razod_agent::peer_ticket {
namespace {

using resolution::testing::h;
using resolution::testing::ISSUED;
using resolution::testing::test_key;
using E = PeerTicketError;

// Compared as exact text with the payload's endpoint, without URL normalisation: the case that
// adds a trailing solidus expects InvalidBinding.
constexpr std::string_view ENDPOINT = "https://127.0.0.1:8443";

// Builds a payload that passes every rule when now is ISSUED. It uses the longest lifetime
// allowed, 300 seconds, so adding one second is enough to break it.
PeerTicketPayload sample_ticket_payload() {
  const transport::TransportPlan plan = resolution::testing::sample_transport_plan();
  PeerTicketPayload payload;
  payload.format = PEER_TICKET_PAYLOAD_FORMAT;
  payload.version = 1;
  payload.issuer = "vellox-coordinator";
  payload.source_id = "peer-a";
  payload.audience = "node-b";
  payload.revision_id = plan.revision_id;
  payload.endpoint = ENDPOINT;
  payload.operations = {PeerTicketOperation::Probe, PeerTicketOperation::Read};
  for (const auto& asset : plan.assets) payload.transport_ids.push_back(asset.transport_id);
  // The payload needs its ids in strictly ascending order, whatever order the plan lists its
  // assets in.
  std::sort(payload.transport_ids.begin(), payload.transport_ids.end());
  payload.byte_quota = 1ull << 30;
  payload.issued_unix = ISSUED;
  payload.expires_unix = ISSUED + 300;
  payload.nonce = h("nonce").substr(0, 32);
  // Must come last, because the identity covers all the other members.
  payload.ticket_id = payload.computed_ticket_id();
  return payload;
}

// Signs after the other fields are set, since the signature covers them all; algorithm keeps its
// Ed25519 default. The key and the key id are separate arguments, so a ticket can name one key and
// be signed by another.
PeerTicketEnvelope signed_ticket(
    PeerTicketPayload payload, const base::testing::Ed25519TestKey& key = test_key(),
    std::string key_id = std::string(resolution::testing::TEST_KEY_ID)) {
  PeerTicketEnvelope envelope;
  envelope.format = PEER_TICKET_FORMAT;
  envelope.version = 1;
  envelope.key_id = std::move(key_id);
  envelope.payload = std::move(payload);
  envelope.signature = base::base64url_encode(key.sign(envelope.signing_bytes()));
  return envelope;
}

PeerTicketKeyring test_ticket_keyring() {
  return resolution::testing::test_keyring().peer_ticket_keyring();
}

// Returns nullopt when the ticket is accepted. An empty revision stands for the sample plan's own,
// so most callers need to pass only the bytes and perhaps a clock or a keyring.
std::optional<E> parse_error(std::string_view bytes, std::uint64_t now = ISSUED,
                             const PeerTicketKeyring& keyring = test_ticket_keyring(),
                             std::string_view revision = {}) {
  const std::string expected = revision.empty()
                                   ? resolution::testing::sample_transport_plan().revision_id
                                   : std::string(revision);
  try {
    parse_peer_ticket(bytes, keyring, now, expected, ENDPOINT);
    return std::nullopt;
  } catch (const PeerTicketFailure& failure) {
    return failure.code();
  }
}

// Changes the first match only, and reports a missing match as a failure so that a case can't pass
// on unedited text.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Written and signed by testdata/vectors.py from the same sample.
TEST(PeerTicket, CanonicalBytesIdentityAndSignatureMatchTheIndependentWriter) {
  const PeerTicketEnvelope envelope = signed_ticket(sample_ticket_payload());
  EXPECT_EQ(envelope.payload.ticket_id,
            "135548a1ccd4ee43011f87d1c12201281965f4300a5fd59c531c663c5081660b");
  // Ed25519 signing is deterministic, so the same key and message give this exact signature each
  // time and it can be pinned like a digest.
  EXPECT_EQ(
      envelope.signature,
      "GUert9FBEgApKoxM-iFEzSSKbBi6XxnG8ckA1_MtJLI6pGJiHR-AMKPaXO79eO34QZlUWczr81bUFemrdQz7Cw");
  const std::string bytes = envelope.canonical_bytes();
  EXPECT_EQ(sha256_hex(bytes), "f0687f4342b9e71196734b51150aa7aa4e8e5d4af8bd823a8a3f0152cb3c2697");
  const std::string signing = envelope.signing_bytes();
  // The length 22 is passed explicitly because the text contains a zero byte, at which a plain C
  // string would end.
  EXPECT_TRUE(signing.starts_with(std::string("VELLOX-PEER-TICKET-V1\0", 22)));
  EXPECT_EQ(signing.find("\"signature\""), std::string::npos);
  EXPECT_TRUE(signing.ends_with("}\n"));

  // The bearer text is the unpadded base64url of the canonical bytes.
  const std::string bearer = base::base64url_encode(base::as_bytes(bytes));
  const base::Bytes decoded = decode_peer_ticket_capability(bearer);
  // A view into decoded, which must stay alive while ticket is used.
  const std::string_view ticket(reinterpret_cast<const char*>(decoded.data()), decoded.size());
  EXPECT_EQ(ticket, bytes);
  EXPECT_EQ(parse_peer_ticket(ticket, test_ticket_keyring(), ISSUED, envelope.payload.revision_id,
                              ENDPOINT),
            envelope);
}

// Walks both edges of each limit: 300 and 301 seconds of lifetime, 30 and 31 seconds of clock lag,
// the last valid second and the expiry itself. In the last row now + 30 would overflow; the sum is
// held at UINT64_MAX, so the ticket with its 9-second lifetime is accepted.
TEST(PeerTicket, LifetimeAndClockAllowance) {
  struct Case {
    const char* name;
    std::uint64_t issued;
    std::uint64_t expires;
    std::uint64_t now;
    bool accepted;
  };
  for (const Case& c : std::vector<Case>{
           {"valid for 300 s", ISSUED, ISSUED + 300, ISSUED, true},
           {"valid for 301 s", ISSUED, ISSUED + 301, ISSUED, false},
           {"expires when issued", ISSUED, ISSUED, ISSUED, false},
           {"issued 30 s in the future", ISSUED, ISSUED + 300, ISSUED - 30, true},
           {"issued 31 s in the future", ISSUED, ISSUED + 300, ISSUED - 31, false},
           {"the last second", ISSUED, ISSUED + 300, ISSUED + 299, true},
           {"now at the expiry", ISSUED, ISSUED + 300, ISSUED + 300, false},
           {"a clock near the end of time", UINT64_MAX - 10, UINT64_MAX - 1, UINT64_MAX - 20, true},
       }) {
    SCOPED_TRACE(c.name);
    PeerTicketPayload payload = sample_ticket_payload();
    payload.issued_unix = c.issued;
    payload.expires_unix = c.expires;
    // The times are part of the identity, so it is computed again. The refusals below are then
    // about time alone.
    payload.ticket_id = payload.computed_ticket_id();
    const std::string bytes = signed_ticket(payload).canonical_bytes();
    EXPECT_EQ(parse_error(bytes, c.now), c.accepted ? std::nullopt : std::optional(E::InvalidTime));
  }
}

TEST(PeerTicket, ReaderRefusesInFirstFailingCheckOrder) {
  const PeerTicketEnvelope envelope = signed_ticket(sample_ticket_payload());
  const std::string good = envelope.canonical_bytes();
  const base::testing::Ed25519TestKey other(h("another ticket key"));
  // Edits the payload, then renews its identity and signature, so the case gets past the signature
  // check and fails on the payload rule it is about. keep_id leaves the edited ticket_id alone for
  // the cases that test the identity.
  const auto with_payload = [&](const std::function<void(PeerTicketPayload&)>& edit,
                                bool keep_id = false) {
    PeerTicketPayload payload = sample_ticket_payload();
    edit(payload);
    if (!keep_id) payload.ticket_id = payload.computed_ticket_id();
    return signed_ticket(payload).canonical_bytes();
  };
  // Edits a copy that is already signed and doesn't sign it again. Changes found before the
  // signature step give their own code, and a changed claim gives InvalidSignature.
  const auto with_envelope = [&](const std::function<void(PeerTicketEnvelope&)>& edit) {
    PeerTicketEnvelope copy = envelope;
    edit(copy);
    return copy.canonical_bytes();
  };
  // A keyring holding the identity point, which decodes but is of small order.
  const PeerTicketKeyring small_order_ring = [] {
    std::pair<std::string, Ed25519PublicKey> pair{"small-order", {1}};
    return PeerTicketKeyring::create(std::span(&pair, 1));
  }();
  // The first 32 bytes encode the Ed25519 base point and the last 32 the number 1, lowest byte
  // first. With the identity point as public key, the verification equation holds for such a
  // signature over any message, so the case passes only if keys of small order are refused
  // outright.
  const std::string b_and_one = base::base64url_encode(
      base::hex_decode("58" + std::string(62, '6') + "01" + std::string(62, '0')));

  std::vector<std::string> ids_4096;
  // Makes 4097 ids, sorts them, copies the full list and then drops the last one. Both lists are
  // therefore in order, and only their length separates the accepted case from the refused one.
  for (int i = 0; i < 4097; ++i) ids_4096.push_back(h(std::to_string(i)));
  std::sort(ids_4096.begin(), ids_4096.end());
  const std::vector<std::string> ids_4097 = ids_4096;
  ids_4096.pop_back();

  struct Case {
    const char* name;
    std::string bytes;
    std::optional<E> error;
    // Null selects the ordinary test keyring; only the small-order case brings its own.
    const PeerTicketKeyring* keyring = nullptr;
    std::uint64_t now = ISSUED;
  };
  using Op = PeerTicketOperation;
  // The signature ending in 'x' deserves care when the sample changes. 86 characters carry 516
  // bits for a 512-bit signature, so the last 4 bits must be zero. The sample's signature ends in
  // 'w', and 'x' differs from it only in those spare bits, so a lenient decoder would get the same
  // 64 bytes and accept the ticket.
  const std::vector<Case> cases = {
      {"empty", "", E::TooLarge},
      {"one byte over the bound", std::string(MAX_PEER_TICKET_BYTES + 1, ' '), E::TooLarge},
      {"not JSON", "{", E::InvalidJson},
      {"no final newline", good.substr(0, good.size() - 1), E::NonCanonical},
      {"a space after a colon", replaced(good, "\"version\":1}", "\"version\": 1}"),
       E::NonCanonical},
      {"declaration order", base::write_json(envelope.to_json()) + "\n", E::NonCanonical},
      {"an extra payload member", replaced(good, "\"audience\"", "\"aa\":1,\"audience\""),
       E::InvalidSchema},
      {"an extra envelope member", replaced(good, "\"algorithm\"", "\"a\":1,\"algorithm\""),
       E::InvalidSchema},
      {"an unknown operation", replaced(good, "\"read\"", "\"write\""), E::InvalidSchema},
      {"the operation as an object", replaced(good, "\"read\"", "{\"read\":null}"),
       E::NonCanonical},
      {"version 2", with_envelope([](PeerTicketEnvelope& e) { e.version = 2; }), E::InvalidSchema},
      {"a key id starting with -", with_envelope([](PeerTicketEnvelope& e) { e.key_id = "-k"; }),
       E::InvalidSchema},
      {"a short signature", with_envelope([](PeerTicketEnvelope& e) { e.signature.pop_back(); }),
       E::InvalidSchema},
      {"unused bits set in the signature",
       with_envelope([](PeerTicketEnvelope& e) { e.signature.back() = 'x'; }), E::InvalidSignature},
      {"an unknown key", with_envelope([](PeerTicketEnvelope& e) { e.key_id = "unknown"; }),
       E::UnknownKey},
      {"another key's signature", with_envelope([&](PeerTicketEnvelope& e) {
         // Signed over the right message by the wrong key. The key id still names the test key, so
         // the lookup succeeds and the signature itself is what fails.
         e.signature = base::base64url_encode(other.sign(e.signing_bytes()));
       }),
       E::InvalidSignature},
      {"a signature under the resolution tag", with_envelope([](PeerTicketEnvelope& e) {
         // Swaps the 22-byte ticket prefix for a 27-byte one with another tag, then signs with the
         // correct key. Only the tag differs, which shows that a signature made for one kind of
         // document is no use for another.
         const std::string message =
             std::string("VELLOX-RAZOD-RESOLUTION-V1\0", 27) + e.signing_bytes().substr(22);
         e.signature = base::base64url_encode(test_key().sign(message));
       }),
       E::InvalidSignature},
      {"a key of small order", with_envelope([&](PeerTicketEnvelope& e) {
         e.key_id = "small-order";
         e.signature = b_and_one;
       }),
       E::InvalidSignature, &small_order_ring},
      {"a changed claim", with_envelope([](PeerTicketEnvelope& e) { e.payload.byte_quota += 1; }),
       E::InvalidSignature},
      {"read before probe", with_payload([](PeerTicketPayload& p) {
         // Each operation is allowed by itself; only the order is wrong.
         p.operations = {Op::Read, Op::Probe};
       }),
       E::InvalidSchema},
      {"probe twice", with_payload([](PeerTicketPayload& p) {
         p.operations = {Op::Probe, Op::Probe};
       }),
       E::InvalidSchema},
      {"no operation", with_payload([](PeerTicketPayload& p) { p.operations.clear(); }),
       E::InvalidSchema},
      {"read only", with_payload([](PeerTicketPayload& p) { p.operations = {Op::Read}; }),
       std::nullopt},
      {"three operations", with_payload([](PeerTicketPayload& p) {
         p.operations = {Op::Probe, Op::Read, Op::Read};
       }),
       E::InvalidSchema},
      {"two equal transport ids",
       with_payload([](PeerTicketPayload& p) { p.transport_ids[1] = p.transport_ids[0]; }),
       E::InvalidSchema},
      {"transport ids out of order", with_payload([](PeerTicketPayload& p) {
         // The set of ids is unchanged, so the refusal comes from the order and not from the
         // content.
         std::swap(p.transport_ids[0], p.transport_ids[1]);
       }),
       E::InvalidSchema},
      {"an upper-case transport id",
       with_payload([](PeerTicketPayload& p) { p.transport_ids.back()[63] = 'F'; }),
       E::InvalidSchema},
      {"4096 transport ids",
       with_payload([&](PeerTicketPayload& p) { p.transport_ids = ids_4096; }), std::nullopt},
      {"4097 transport ids",
       with_payload([&](PeerTicketPayload& p) { p.transport_ids = ids_4097; }), E::InvalidSchema},
      {"a quota of 0", with_payload([](PeerTicketPayload& p) { p.byte_quota = 0; }),
       E::InvalidSchema},
      {"a quota of 2^40", with_payload([](PeerTicketPayload& p) { p.byte_quota = MAX_BYTE_QUOTA; }),
       std::nullopt},
      {"a quota of 2^40 + 1",
       with_payload([](PeerTicketPayload& p) { p.byte_quota = MAX_BYTE_QUOTA + 1; }),
       E::InvalidSchema},
      {"a tab in the endpoint", with_payload([](PeerTicketPayload& p) { p.endpoint += "\t"; }),
       E::InvalidSchema},
      {"a DEL in the endpoint", with_payload([](PeerTicketPayload& p) { p.endpoint += "\x7f"; }),
       E::InvalidSchema},
      {"a trailing solidus", with_payload([](PeerTicketPayload& p) { p.endpoint += "/"; }),
       E::InvalidBinding},
      {"another revision, expired as well", with_payload([](PeerTicketPayload& p) {
         // Expiring at the moment of issue would give InvalidTime, so InvalidBinding shows that
         // the binding is checked before the window.
         p.revision_id = h("other revision");
         p.expires_unix = p.issued_unix;
       }),
       E::InvalidBinding},
      {"a ticket id of another 64 digits",
       with_payload([](PeerTicketPayload& p) { p.ticket_id = h("x"); }, true), E::InvalidBinding},
      {"a ticket id over the text without its newline",
       with_payload(
           [](PeerTicketPayload& p) {
             // Repeats the steps of computed_ticket_id but removes the final newline before
             // hashing. The refusal fixes that newline as part of what the identity covers.
             base::Json value = p.to_json();
             value.as_object().erase("ticket_id");
             std::string text = canonical_document(value);
             text.pop_back();
             p.ticket_id = sha256_hex(text);
           },
           true),
       E::InvalidBinding},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_error(c.bytes, c.now, c.keyring ? *c.keyring : test_ticket_keyring()), c.error);
  }
}

// Any byte changed in a signed canonical ticket is refused with a ticket error.
TEST(PeerTicket, EveryChangedByteIsRefused) {
  const std::string good = signed_ticket(sample_ticket_payload()).canonical_bytes();
  const PeerTicketKeyring keyring = test_ticket_keyring();
  // Worked out once, outside the loops, because the reader runs up to three times for each byte of
  // the ticket.
  const std::string revision = resolution::testing::sample_transport_plan().revision_id;
  for (std::size_t at = 0; at < good.size(); ++at) {
    // The three values damage the text in different ways: a digit often leaves valid JSON with
    // another value, a brace can break the structure, and 0x80 on its own is not valid UTF-8.
    for (const char replacement : {'1', '}', '\x80'}) {
      // Writing the same byte back would leave the ticket valid, and the reader would rightly
      // accept it.
      if (good[at] == replacement) continue;
      std::string bytes = good;
      bytes[at] = replacement;
      // Names the exception type, so an error of another kind leaking out of the JSON or base64
      // code fails the test too.
      EXPECT_THROW(parse_peer_ticket(bytes, keyring, ISSUED, revision, ENDPOINT), PeerTicketFailure)
          << "byte " << at;
    }
  }
}

TEST(PeerTicket, BearerTextAndKeyring) {
  struct Case {
    const char* name;
    std::string text;
    E error;
  };
  // Two rows rest on bit counts. With 129 characters one is left over, and its 6 bits can't make a
  // byte. With 131 the last three carry 18 bits for 2 bytes, and the final 'b' sets the 2 spare
  // bits, which strict decoding refuses. The 700,000 characters are within the text limit but
  // decode to 525,000 bytes, over the bound of 524,288.
  for (const Case& c : std::vector<Case>{
           {"127 characters", std::string(127, 'a'), E::InvalidSchema},
           {"64 hexadecimal digits", h("static"), E::InvalidSchema},
           {"a padded text", std::string(130, 'a') + "=", E::InvalidSchema},
           {"a standard alphabet character", std::string(128, 'a') + "+", E::InvalidSchema},
           {"a length of 1 modulo 4", std::string(129, 'a'), E::InvalidSchema},
           {"trailing bits set", std::string(130, 'a') + "b", E::InvalidSchema},
           {"more than 512 KiB decoded", std::string(700000, 'A'), E::TooLarge},
       }) {
    SCOPED_TRACE(c.name);
    try {
      decode_peer_ticket_capability(c.text);
      // Without this line a text that was wrongly accepted would pass unnoticed, as the only other
      // expectation sits in the catch block.
      ADD_FAILURE() << "accepted";
    } catch (const PeerTicketFailure& failure) {
      EXPECT_EQ(failure.code(), c.error);
    }
  }
  // The shortest text allowed: 128 characters of 6 bits make 96 bytes.
  EXPECT_EQ(decode_peer_ticket_capability(std::string(128, 'A')).size(), 96u);

  std::vector<std::pair<std::string, Ed25519PublicKey>> pairs;
  // One key more than a ring may hold, so the same list serves the accepted case with its first 16
  // and the refused case with all 17.
  for (int i = 0; i < 17; ++i) {
    pairs.emplace_back("key-" + std::to_string(100 + i),
                       base::testing::Ed25519TestKey(h("k" + std::to_string(i))).public_key());
  }
  // True only for a refusal with InvalidSchema; being accepted or failing with another code both
  // give false.
  const auto refused = [](std::vector<std::pair<std::string, Ed25519PublicKey>> keys) {
    try {
      PeerTicketKeyring::create(keys);
      return false;
    } catch (const PeerTicketFailure& failure) {
      return failure.code() == E::InvalidSchema;
    }
  };
  EXPECT_EQ(PeerTicketKeyring::create(std::vector(pairs.begin(), pairs.begin() + 16)).keys().size(),
            16u);
  EXPECT_TRUE(refused(pairs));
  EXPECT_TRUE(refused({}));
  // The same id with a different key is still refused, so a ring can't hold two answers for one
  // id.
  EXPECT_TRUE(refused({pairs[0], {pairs[0].first, pairs[1].second}}));
  EXPECT_TRUE(refused({{"-key", pairs[0].second}}));
  // These bytes encode no point on the curve. The identity point used for the small-order ring
  // does decode, so it gets into a keyring and is stopped only when a signature is checked.
  EXPECT_TRUE(refused({{"key", Ed25519PublicKey{2}}}));
  EXPECT_EQ(std::string(code(E::InvalidTime)), "peer_ticket_invalid_time");
  EXPECT_EQ(std::string(debug_name(E::InvalidTime)), "InvalidTime");
}

}  // namespace
}  // namespace vellox_razod_agent::peer_ticket
