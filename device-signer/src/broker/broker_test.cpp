/*
 * Runs the broker's command-line methods end to end against a keychain held in a temporary
 * directory and checks the exact bytes and exit status that a caller would get. The fixture hands
 * arguments and input to run and returns the status with the text of both streams; refusals are
 * compared whole, while answers are decoded and checked with cryptography done on the test's side.
 * Keys build up in order: a test adds the installation key, an identity call then creates the
 * signing and transport keys, and signing or key agreement succeeds after that. Counting the
 * stored item files shows whether a call created anything.
 */
#include "device-signer/src/broker/broker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/sha256.hpp"
#include "base/testing/temp_dir.hpp"
#include "device-signer/src/broker/messages.hpp"
#include "device-signer/src/testing/p256.hpp"

namespace device_signer::broker {
namespace {

using platform::keychain::Keychain;
using platform::keychain::Store;

// Lower case, with version digit 4 and variant digit a, so valid_uuid takes it. The malformed ids
// further down change one property of it at a time.
const std::string INSTALLATION_ID = "0f8fad5b-d9cb-469f-a165-70867728950e";

base::Bytes bytes_of(std::string_view text) { return base::Bytes(text.begin(), text.end()); }

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

class Broker : public ::testing::Test {
 protected:
  // Declaration order matters: keychain takes its root from dir, and backend is built on keychain.
  // Members are constructed downwards and destroyed upwards, so each one outlives those that
  // depend on it.
  base::testing::TempDir dir;
  Keychain keychain{dir.path() / "keychain"};
  std::unique_ptr<Backend> backend = keychain_backend(INSTALLATION_TAG_PREFIX, keychain);

  // The streams are new for each call but the keychain lasts for the whole test, so a key made by
  // one call is found by the next.
  Outcome call(std::vector<std::string> arguments, std::string input = {}) {
    std::istringstream in(input);
    std::ostringstream out;
    std::ostringstream err;
    const int status = run(arguments, in, out, err, *backend);
    return {status, out.str(), err.str()};
  }
  // Output written before a failure would fail this check too. The error line is the same for
  // every cause, so it shows that a call was refused, not why.
  static void expect_rejected(const Outcome& outcome) {
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, REJECTION_LINE);
  }
  // The broker looks this key up but does not create it, so the test has to. The tag is the prefix
  // followed directly by the id, just as installation_key joins them, and the file-based store is
  // the second place its look-up tries.
  void make_installation_key() {
    ASSERT_TRUE(keychain.create_random_key(
        {.application_tag = bytes_of(std::string(INSTALLATION_TAG_PREFIX) + INSTALLATION_ID),
         .label = "Vellox installation key",
         .store = Store::file_based}));
  }
  Outcome identity() {
    return call({"common-compute-identity", "--installation-id", INSTALLATION_ID});
  }
  // Counts entries directly under the root whose extension is .item; each comparison adds 0 or 1.
  std::size_t stored_items() const {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(keychain.root())) {
      count += entry.path().extension() == ".item";
    }
    return count;
  }
};

TEST_F(Broker, RefusesMalformedCommandLines) {
  // With this key in place a well-formed identity call would succeed, so a refused identity row is
  // refused for its arguments and not for a missing key.
  make_installation_key();
  // Three ids fail valid_uuid in different places: capitals, a 6 where the version digit ends at
  // 5, and a c where the variant digit must be 8, 9, a or b. The other rows get the shape wrong:
  // an option missing, empty, repeated or belonging to another method, or no known method in first
  // place.
  const std::vector<std::vector<std::string>> cases{
      {},
      {"common-compute-identity"},
      {"common-compute-identity", "--installation-id"},
      {"common-compute-identity", "--installation-id", INSTALLATION_ID, "--installation-id",
       INSTALLATION_ID},
      {"common-compute-identity", "--installation-id", ""},
      {"common-compute-identity", "installation-id", INSTALLATION_ID},
      {"common-compute-identity", "--installation-id", INSTALLATION_ID, "--peer-public-key",
       std::string(43, 'A')},
      {"common-compute-identity", "--installation-id", "0F8FAD5B-D9CB-469F-A165-70867728950E"},
      {"common-compute-identity", "--installation-id", "0f8fad5b-d9cb-669f-a165-70867728950e"},
      {"common-compute-identity", "--installation-id", "0f8fad5b-d9cb-469f-c165-70867728950e"},
      {"common-compute-sign", "--installation-id", INSTALLATION_ID},
      {"common-compute-x25519-shared-secret"},
      {"common-compute-unknown"},
      {"--installation-id", INSTALLATION_ID},
  };
  for (const auto& arguments : cases) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    expect_rejected(call(arguments));
  }
  EXPECT_EQ(stored_items(), 1u);  // nothing created by refused calls
}

TEST_F(Broker, IdentityNeedsTheInstallationKeyAndThenCreatesTheOthersOnce) {
  // The installation key has to be looked up before the look-ups that may create keys; in the
  // other order a refused call would leave new keys behind.
  expect_rejected(identity());
  EXPECT_EQ(stored_items(), 0u);  // neither signing nor transport key was made

  make_installation_key();
  const Outcome first = identity();
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  // Newly made keys would change the public keys and fingerprints, so an equal answer shows that
  // the stored ones were reused.
  const Outcome second = identity();
  EXPECT_EQ(second.out, first.out);  // byte for byte
  EXPECT_EQ(stored_items(), 3u);

  // One canonical line: its own canonical writing, keys in byte order, one final line feed.
  ASSERT_TRUE(first.out.ends_with("}\n"));
  EXPECT_EQ(first.out.find(' '), std::string::npos);
  const std::optional<base::Json> answer =
      canonical_json_object(bytes_of(first.out), MAX_INPUT_CHUNK);
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(first.out.starts_with("{\"common_signing_key\":{\"assurance\":\"keychain\","));
  const base::JsonObject& object = answer->as_object();
  std::vector<std::string> keys;
  for (const base::JsonMember& member : object.members()) keys.emplace_back(member.key);
  EXPECT_THAT(
      keys, ::testing::ElementsAre("common_signing_key", "format", "installation_id",
                                   "installation_signing_key", "schema_version", "transport_key"));
  EXPECT_EQ(object.find("format")->as_string(), "vellox-common-compute-native-identity");
  EXPECT_EQ(object.find("installation_id")->as_string(), INSTALLATION_ID);
  EXPECT_EQ(object.find("schema_version")->to_int64(), 1);

  const base::JsonObject& signing = object.find("common_signing_key")->as_object();
  const base::Bytes point = base::base64_decode(
      base::base64_encode(*decode_base64url(signing.find("public_key")->as_string(), 65, true)));
  // An uncompressed P-256 point is one leading byte and two coordinates of 32 bytes: 1 + 32 + 32 =
  // 65.
  ASSERT_EQ(point.size(), 65u);
  EXPECT_TRUE(base::crypto::p256_public_point_valid(point));
  // The fingerprint is taken over the decoded point, not over its base64url text.
  EXPECT_EQ(signing.find("fingerprint")->as_string(), base::sha256_hex(point));
  // The installation key's identity, as the keychain holds it.
  const base::JsonObject& installation = object.find("installation_signing_key")->as_object();
  EXPECT_EQ(installation.find("assurance")->as_string(), "keychain");
  const base::Bytes installation_point = base::base64_decode(base::base64_encode(
      *decode_base64url(installation.find("public_key")->as_string(), 65, true)));
  EXPECT_EQ(installation.find("fingerprint")->as_string(), base::sha256_hex(installation_point));
  EXPECT_TRUE(base::crypto::p256_public_point_valid(installation_point));
  EXPECT_NE(installation_point, point);
  const base::JsonObject& transport = object.find("transport_key")->as_object();
  const std::optional<base::Bytes> transport_public =
      decode_base64url(transport.find("public_key")->as_string(), 32, true);
  ASSERT_TRUE(transport_public && transport_public->size() == 32);
  EXPECT_EQ(transport.find("fingerprint")->as_string(), base::sha256_hex(*transport_public));
  // Just the public key and its fingerprint: unlike the two signing entries, this one has no
  // assurance member.
  EXPECT_EQ(transport.size(), 2u);
}

// A device proof of a heartbeat for the key the identity answer names.
base::Bytes heartbeat_message(const Outcome& identity) {
  // The proof names the key from the identity answer, which is the key that will sign it.
  const base::Json answer = base::parse_json(identity.out);
  const base::JsonObject& signing = answer.find("common_signing_key")->as_object();
  const std::string payload = *canonical_json_bytes(
      base::Json(base::JsonObject{{"format", "vellox-common-compute-provider-heartbeat"}}), 1024);
  const base::Json proof(
      base::JsonObject{{"algorithm", "ecdsa-p256-sha256"},
                       {"device_key_fingerprint", signing.find("fingerprint")->as_string()},
                       {"format", "vellox-common-compute-device-proof"},
                       {"payload", base::base64url_encode(bytes_of(payload))},
                       {"public_key", signing.find("public_key")->as_string()},
                       {"schema_version", 1}});
  std::string text = "VELLOX-COMMON-COMPUTE-PROVIDER-HEARTBEAT-V2";
  // Added on its own because a literal with a zero byte inside would be cut off there when turned
  // into a std::string.
  text.push_back('\0');
  // canonical_json_bytes writes no line feed, so the message adds its own.
  text += *canonical_json_bytes(proof, 1 << 20) + "\n";
  return bytes_of(text);
}

TEST_F(Broker, SignsAcceptedMessagesOverTheWholeMessage) {
  make_installation_key();
  // No key before the first identity call, and signing never makes one.
  expect_rejected(call({"common-compute-sign"}, "x"));
  EXPECT_EQ(stored_items(), 1u);

  const Outcome id = identity();
  ASSERT_EQ(id.status, 0);
  const base::Bytes message = heartbeat_message(id);
  // Built from a range because the message holds a zero byte, at which a C string would end.
  const Outcome signed_ =
      call({"common-compute-sign"}, std::string(message.begin(), message.end()));
  ASSERT_EQ(signed_.status, 0);
  const std::string prefix =
      "{\"format\":\"vellox-common-compute-native-signature\",\"schema_version\":1,\"signature\":"
      "\"";
  ASSERT_TRUE(signed_.out.starts_with(prefix));
  // 64 bytes make 86 characters without padding: 21 groups of 3 bytes give 84 and the last byte
  // gives 2. The other 3 are the closing quote, the brace and the line feed.
  ASSERT_EQ(signed_.out.size(), prefix.size() + 86 + 3);
  EXPECT_TRUE(signed_.out.ends_with("\"}\n"));
  const std::optional<base::Bytes> signature =
      decode_base64url(signed_.out.substr(prefix.size(), 86), 64, false);
  ASSERT_TRUE(signature && signature->size() == 64);
  const base::Json answer = base::parse_json(id.out);
  const base::Bytes point = *decode_base64url(
      answer.find("common_signing_key")->find("public_key")->as_string(), 65, true);
  // Verified over the message exactly as sent, with tag, zero byte and line feed; a signature over
  // the JSON part alone would fail here.
  EXPECT_TRUE(device_signer::testing::verify_p256(
      point, std::string_view(reinterpret_cast<const char*>(message.data()), message.size()),
      *signature));

  // Refused: a message for another key, empty input, input over the bound.
  base::Bytes other = message;
  other[5] = 'x';  // the tag no longer matches
  expect_rejected(call({"common-compute-sign"}, std::string(other.begin(), other.end())));
  expect_rejected(call({"common-compute-sign"}, ""));
  expect_rejected(call({"common-compute-sign"}, std::string(MAX_MESSAGE_BYTES + 1, 'V')));
}

TEST_F(Broker, ReadsInputUpToItsBoundExactly) {
  // The bound itself is accepted and one byte more is refused, which pins the comparison from both
  // sides.
  std::istringstream exact(std::string(MAX_MESSAGE_BYTES, 'a'));
  EXPECT_EQ(read_standard_input(exact, MAX_MESSAGE_BYTES).size(), MAX_MESSAGE_BYTES);
  std::istringstream over(std::string(MAX_MESSAGE_BYTES + 1, 'a'));
  EXPECT_THROW(read_standard_input(over, MAX_MESSAGE_BYTES), CommonComputeBrokerError);
  std::istringstream empty;
  EXPECT_THROW(read_standard_input(empty, 10), CommonComputeBrokerError);
  std::istringstream some("abc");
  // Input is waiting here, so it is the bound of 0 that causes the refusal.
  EXPECT_THROW(read_standard_input(some, 0), CommonComputeBrokerError);
}

TEST_F(Broker, SharedSecretIsTheAgreementOfTheTransportKeyAndThePeer) {
  const base::Bytes peer_private = base::crypto::x25519_generate_private();
  const auto peer_public = *base::crypto::x25519_public_key(peer_private);
  const std::string peer_text = base::base64url_encode(peer_public);
  const std::vector<std::string> arguments{"common-compute-x25519-shared-secret",
                                           "--peer-public-key", peer_text};
  expect_rejected(call(arguments));  // no transport key yet, and none is made
  EXPECT_EQ(stored_items(), 0u);

  make_installation_key();
  const Outcome id = identity();
  ASSERT_EQ(id.status, 0);
  const Outcome shared = call(arguments);
  ASSERT_EQ(shared.status, 0);
  const std::string prefix =
      "{\"format\":\"vellox-common-compute-shared-secret\",\"schema_version\":1,\"shared_secret\":"
      "\"";
  ASSERT_TRUE(shared.out.starts_with(prefix));
  // 32 bytes make 43 characters: 10 groups of 3 bytes give 40 and the last 2 bytes give 3.
  ASSERT_EQ(shared.out.size(), prefix.size() + 43 + 3);
  EXPECT_TRUE(shared.out.ends_with("\"}\n"));
  const base::Bytes transport_public = *decode_base64url(
      base::parse_json(id.out).find("transport_key")->find("public_key")->as_string(), 32, true);
  // The peer's private key with the transport public key must give what the broker got from the
  // opposite halves, so the test needs no access to the transport private key.
  EXPECT_EQ(decode_base64url(shared.out.substr(prefix.size(), 43), 32, true),
            base::crypto::x25519_shared_secret(peer_private, transport_public));

  std::string loose = peer_text;
  // 43 characters carry 258 bits for 256 bits of key, so the last character's two low bits must be
  // zero. The next letter sets one of them: E, value 4, becomes F, value 5.
  loose.back() = loose.back() == 'A' ? 'B' : static_cast<char>(loose.back() + 1);
  std::string plus = peer_text;
  // Plus belongs to the ordinary base64 alphabet; base64url has a hyphen in its place.
  plus[0] = '+';
  for (const std::string& bad : {base::base64url_encode(base::Bytes(32, 0)), plus, loose,
                                 peer_text.substr(0, 42), peer_text + "A"}) {
    SCOPED_TRACE(bad);
    expect_rejected(call({"common-compute-x25519-shared-secret", "--peer-public-key", bad}));
  }
  // A low-order point gives an all-zero secret, which is never answered.
  base::Bytes low_order(32, 0);
  // This is the number 1 in little-endian form. Being nonzero, it gets past the check that stops
  // 32 zero bytes, so the refusal has to come from the agreement.
  low_order[0] = 1;
  expect_rejected(call({"common-compute-x25519-shared-secret", "--peer-public-key",
                        base::base64url_encode(low_order)}));
}

}  // namespace
}  // namespace device_signer::broker
