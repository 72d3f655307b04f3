/*
 * Tests the snapshot reader from one valid sample. The first test writes the sample, reads it back
 * and checks member order and equality; the second makes one altered document per case and
 * compares the error code, or its absence, with the expected one. Edits are made either to the
 * structure, which is then written canonically, or to the text itself when the byte form is what
 * is being tested. Some cases break two rules at once to pin down which check comes first.
 */
#include "vellox-razod-agent/src/documents/discovery/discovery.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/sha256.hpp"

namespace vellox_razod_agent::discovery {
namespace {

using E = DiscoveryError;

const std::string REVISION = base::sha256_hex(base::as_bytes(std::string_view("revision")));
// A fixed time passed in as now, so the results do not depend on the clock.
constexpr std::uint64_t ISSUED = 1800000000;

std::string certificate_b64() {
  base::Bytes der(301);  // not a multiple of three, so that the text is padded
  // The cast keeps the low eight bits: i = 37 gives 259, stored as 3. The bytes need not form a
  // real certificate, since the reader checks just their size, encoding and digest.
  for (std::size_t i = 0; i < der.size(); ++i) der[i] = static_cast<std::uint8_t>(i * 7);
  return base::base64_encode(der);
}

// Holds one candidate of each transport kind: index 0 is plain HTTP on loopback, index 1 is HTTPS
// with a certificate. The cases below pick their target by these indexes.
DiscoverySnapshot sample_snapshot() {
  DiscoverySnapshot snapshot;
  snapshot.format = DISCOVERY_SNAPSHOT_FORMAT;
  snapshot.version = 1;
  snapshot.revision_id = REVISION;
  snapshot.issued_unix = ISSUED;
  // Exactly the longest lifetime allowed, so adding one second is enough to make the snapshot
  // invalid.
  snapshot.expires_unix = ISSUED + 600;
  DiscoveryCandidate loopback;
  loopback.source_id = "lan-peer";
  loopback.source_class = state::SourceClass::Lan;
  loopback.endpoint = "http://127.0.0.1:9000";
  loopback.capability = std::string(64, 'c');
  DiscoveryCandidate tls;
  tls.source_id = "peer:b";
  tls.source_class = state::SourceClass::Peer;
  tls.endpoint = "https://192.0.2.7:8443";
  tls.capability = std::string(64, 'd');
  const std::string der_b64 = certificate_b64();
  // The digest is computed from the decoded bytes, as the reader does it.
  tls.tls = DiscoveryTls{der_b64, base::sha256_hex(base::base64_decode(der_b64))};
  snapshot.candidates = {loopback, tls};
  return snapshot;
}

// An empty result means the bytes were accepted. An exception other than DiscoveryFailure is not
// caught and fails the test.
std::optional<E> parse_error(std::string_view bytes, std::uint64_t now = ISSUED,
                             std::string_view revision = REVISION) {
  try {
    parse_discovery_snapshot(bytes, revision, now);
    return std::nullopt;
  } catch (const DiscoveryFailure& failure) {
    return failure.code();
  }
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  // Without this check a pattern that no longer occurs would leave the text unedited, and the case
  // would test the good document by mistake.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(DiscoverySnapshot, ReadsTheCanonicalSnapshotInDocumentOrder) {
  const DiscoverySnapshot snapshot = sample_snapshot();
  const std::string bytes = snapshot.canonical_bytes();
  EXPECT_TRUE(bytes.starts_with("{\"candidates\":[{\"capability\":\"cccc"));
  EXPECT_NE(bytes.find("\"source_id\":\"peer:b\",\"tls\":{\"certificate_der_b64\":"),
            std::string::npos);
  EXPECT_TRUE(bytes.ends_with("\"version\":1}\n"));
  // The last second inside the window, as the sample expires at ISSUED + 600.
  const DiscoverySnapshot read = parse_discovery_snapshot(bytes, REVISION, ISSUED + 599);
  EXPECT_EQ(read, snapshot);
  EXPECT_EQ(read.candidates[0].source_id, "lan-peer");

  // A snapshot without candidates is valid; there is an upper bound on their number but no lower
  // one.
  DiscoverySnapshot empty = snapshot;
  empty.candidates.clear();
  EXPECT_EQ(parse_error(empty.canonical_bytes()), std::nullopt);
}

TEST(DiscoverySnapshot, RefusesInFirstFailingCheckOrder) {
  const DiscoverySnapshot snapshot = sample_snapshot();
  const std::string good = snapshot.canonical_bytes();
  // The edited copy is written canonically again, so a refusal comes from the rule on the edited
  // field and not from the byte comparison.
  const auto edited = [&](const std::function<void(DiscoverySnapshot&)>& edit) {
    DiscoverySnapshot copy = snapshot;
    edit(copy);
    return copy.canonical_bytes();
  };
  const std::string other_revision = std::string(64, 'e');
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<E> error;
    // Cases that leave out the time are read at the issue second, where the sample is valid.
    std::uint64_t now = ISSUED;
  };
  const std::vector<Case> cases = {
      {"more than 1 MiB", std::string(MAX_DISCOVERY_SNAPSHOT_BYTES + 1, '\n'), E::Invalid},
      {"no final newline", good.substr(0, good.size() - 1), E::Invalid},
      {"a space after a colon", replaced(good, "\"version\":1", "\"version\": 1"), E::Invalid},
      {"declaration order", base::write_json(snapshot.to_json()) + "\n", E::Invalid},
      {"tls as null",
       replaced(good, "\"source_id\":\"lan-peer\"", "\"source_id\":\"lan-peer\",\"tls\":null"),
       E::Invalid},
      {"600 seconds", good, std::nullopt},
      {"601 seconds", edited([](DiscoverySnapshot& s) { s.expires_unix += 1; }), E::Invalid},
      {"no time at all", edited([](DiscoverySnapshot& s) { s.expires_unix = s.issued_unix; }),
       E::Invalid},
      {"another revision, expired as well",
       edited([&](DiscoverySnapshot& s) { s.revision_id = other_revision; }), E::RevisionMismatch,
       ISSUED + 600},
      {"65 candidates for another revision", edited([&](DiscoverySnapshot& s) {
         // Breaks two rules at once, the other revision and 65 candidates where 64 are allowed.
         // Invalid is expected because the count is checked before the revision is compared.
         s.revision_id = other_revision;
         s.candidates.resize(65, s.candidates[0]);
       }),
       E::Invalid},
      {"now at the issue time", good, std::nullopt, ISSUED},
      {"now before the issue time", good, E::Expired, ISSUED - 1},
      {"now at the expiry", good, E::Expired, ISSUED + 600},
      {"an origin candidate", edited([](DiscoverySnapshot& s) {
         // Origin is a known source class, so it is read without error and refused later by the
         // candidate check.
         s.candidates[0].source_class = state::SourceClass::Origin;
       }),
       E::Invalid},
      {"the loopback host by name",
       edited([](DiscoverySnapshot& s) { s.candidates[0].endpoint = "http://localhost:9000"; }),
       E::Invalid},
      {"https without a certificate",
       edited([](DiscoverySnapshot& s) { s.candidates[0].endpoint = "https://127.0.0.1:9000"; }),
       E::Invalid},
      {"plain http with a certificate",
       edited([](DiscoverySnapshot& s) { s.candidates[1].endpoint = "http://192.0.2.7:8443"; }),
       E::Invalid},
      {"unpadded base64", edited([](DiscoverySnapshot& s) {
         // 301 bytes are 100 groups of three and one byte over, so the text ends in two padding
         // signs for the loop to remove.
         std::string& text = s.candidates[1].tls->certificate_der_b64;
         while (text.back() == '=') text.pop_back();
       }),
       E::Invalid},
      {"an upper-case certificate digest", edited([](DiscoverySnapshot& s) {
         // The digest keeps its value and changes only in letter case, which shows that the
         // lower-case form is required.
         std::string& digest = s.candidates[1].tls->certificate_sha256;
         for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       }),
       E::Invalid},
      {"one endpoint twice", edited([](DiscoverySnapshot& s) {
         // The copy gets a new source id so that the endpoint is the one value repeated.
         s.candidates[1] = s.candidates[0];
         s.candidates[1].source_id = "x";
       }),
       E::Invalid},
      {"a capability with an upper-case digit",
       edited([](DiscoverySnapshot& s) { s.candidates[0].capability[5] = 'C'; }), E::Invalid},
      {"a source id of 201 bytes",
       edited([](DiscoverySnapshot& s) { s.candidates[0].source_id = std::string(201, 's'); }),
       E::Invalid},
      {"a source id of 200 bytes", edited([](DiscoverySnapshot& s) {
         // Five punctuation and letter bytes plus 195 make exactly 200, the longest id allowed,
         // and cover each permitted punctuation mark.
         s.candidates[0].source_id = "a-.:_" + std::string(195, 'Z');
       }),
       std::nullopt},
      {"a source id holding a solidus",
       edited([](DiscoverySnapshot& s) { s.candidates[0].source_id = "a/b"; }), E::Invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_error(c.bytes, c.now), c.error);
  }
  // Here the caller's expected revision is malformed, not the document: the capital E makes it
  // Invalid before the two revisions are compared.
  EXPECT_EQ(parse_error(good, ISSUED, "E" + REVISION.substr(1)), E::Invalid);
  EXPECT_EQ(std::string(code(E::Source)), "discovery_source_invalid");
}

}  // namespace
}  // namespace vellox_razod_agent::discovery
