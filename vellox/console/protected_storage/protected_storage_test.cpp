/*
 * Checks a client that puts payloads into remote custody, fetches them back and releases them. One
 * group of tests swaps the network for a lambda that records each request and plays back a chosen
 * answer, which pins exact bytes, header order and the order of checks. Another runs the same
 * client against a fake service over loopback HTTPS, where prepare, upload, commit, restore,
 * download and release must follow one another. The last tests cover the account kept on disk and
 * a catalog object that goes out to custody and returns. Failures are compared as message text, so
 * wording is part of what is checked.
 */
#include "vellox/console/protected_storage/protected_storage.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/sha256.hpp"
#include "base/testing/environment.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/catalog/catalog/catalog.hpp"
#include "vellox/catalog/catalog/internal.hpp"
#include "vellox/catalog/smart_offload_catalog.hpp"
#include "vellox/console/testing/fake_custody_service.hpp"
#include "vellox/console/testing/fake_product_service.hpp"
#include "vellox/testing/archive_builder.hpp"

namespace {

using base::Json;
using base::JsonObject;
namespace fs = std::filesystem;
namespace ps = vellox::console::protected_storage;
namespace t = vellox::console::testing;
using namespace std::chrono_literals;

// Runs the work and turns its outcome into a string, so one EXPECT_EQ checks both the error type
// and its text. An exception of type Error, or derived from it, gives its bare message. Another
// std::exception gets the prefix "wrong error: ", so a right message on a wrong type still fails
// the comparison. Work that does not throw gives "no error", which some case tables use as the
// expected value.
template <class Error = ps::ProtectedStorageError>
std::string message_of(const std::function<void()>& work) {
  try {
    work();
  } catch (const Error& error) {
    return error.what();
  } catch (const std::exception& error) {
    return std::string("wrong error: ") + error.what();
  }
  return "no error";
}

// Well-formed inputs shared by the tests, so that a case can spoil one argument and leave the rest
// valid. The digest is 64 lower-case characters and the reservation is a lower-case version 4
// UUID. The key and audience have 43 characters, the length of 32 bytes in unpadded base64url,
// which lies inside the 32 to 128 range that the audience tests below accept.
const std::string ARTIFACT(64, 'a');
const std::string RESERVATION = "6ba7b811-9dad-41d1-80b4-00c04fd430c8";
const std::string KEY(43, 'k');
const std::string AUDIENCE(43, 'q');

ps::Instant instant(std::chrono::sys_days day) { return day; }
// Midnight UTC on 1 June 2026, or 1780272000 in Unix seconds. Tests that pass it as the current
// time do not depend on the machine's clock, and the expiry strings further down are chosen to
// fall exactly on it or just after it.
const ps::Instant NOW = instant(std::chrono::year(2026) / 6 / 1);

// ---- Construction -------------------------------------------------------------------------------

TEST(CustodyClient, CredentialAndClientCheckWhatTheyAreGiven) {
  const auto signer = std::make_shared<t::RecordingSigner>();
  // The identity is trimmed and lower-cased before it is checked, so pasted text with spaces, a
  // newline and capitals is accepted and stored in one canonical form.
  const ps::ProtectedStorageCredential credential("  0F8FAD5B-D9CB-469F-A165-70867728950E \n",
                                                  signer);
  EXPECT_EQ(credential.installation_id, "0f8fad5b-d9cb-469f-a165-70867728950e");
  // The first two differ from the accepted identity in a single digit. The third group starts with
  // 6, a UUID version that is refused, and then the fourth group starts with c, which is outside
  // the 8, 9, a, b variant.
  for (const char* bad : {"0f8fad5b-d9cb-669f-a165-70867728950e",
                          "0f8fad5b-d9cb-469f-c165-70867728950e", "", "not-a-uuid"}) {
    EXPECT_EQ(
        message_of<std::invalid_argument>([&] { ps::ProtectedStorageCredential(bad, signer); }),
        "Rerorizor Avirire installation identity is invalid");
  }
  EXPECT_EQ(message_of<std::invalid_argument>(
                [] { ps::ProtectedStorageCredential(t::INSTALLATION_ID, nullptr); }),
            "Rerorizor Avirire device proof signer is invalid");

  const ps::ProtectedStorageStatusClient plain(credential);
  EXPECT_EQ(plain.timeout_seconds(), 10.0);
  EXPECT_TRUE(plain.public_keys().empty());
  // Both ends of the range are allowed: 1 and 60 seconds pass, while 0.5 and 60.5 do not.
  for (double ok : {1.0, 60.0}) {
    EXPECT_NO_THROW(ps::ProtectedStorageStatusClient(credential, {.timeout_seconds = ok}));
  }
  // NaN needs its own case because every ordered comparison with it is false. A check that merely
  // rejected values below 1 or above 60 would let it through.
  for (double bad : {0.5, 60.5, std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_EQ(message_of<std::invalid_argument>(
                  [&] { ps::ProtectedStorageStatusClient(credential, {.timeout_seconds = bad}); }),
              "Rerorizor Avirire timeout is invalid");
  }
  // The client keeps its own copy of the keys.
  ps::PublicKeyMap keys = {{"key-one", ps::PublicKeyValue(std::string("AAAA"))}};
  const ps::ProtectedStorageStatusClient keyed(credential, {.public_keys = keys});
  keys.clear();
  EXPECT_EQ(keyed.public_keys().size(), 1u);
}

// ---- The signed exchange, through the transport seam -------------------------------------------

struct Sent {
  // One request as the client handed it to the transport. The headers stay a list rather than a
  // map because the tests compare their order.
  std::string method, path;
  std::string body;
  ps::HeaderList headers;
};

// Fixture for exchanges without a network. A test sets the reply, calls the client, then looks at
// what was recorded in sent. An empty sent after a failure proves that the input was refused
// before the transport was reached.
class CustodyExchange : public ::testing::Test {
 protected:
  std::shared_ptr<t::RecordingSigner> signer = std::make_shared<t::RecordingSigner>();
  std::vector<Sent> sent;
  // Until a test replaces it, the service answers with an empty JSON object, which is enough for
  // the calls that ask for no particular fields.
  std::function<ps::CustodyResponse(const Sent&)> reply = [](const Sent&) {
    return ps::CustodyResponse{
        .status = 200, .content_type = "application/json", .body = base::to_bytes("{}")};
  };

  // Builds a new client on each call, yet all of them share the fixture's signer, request log and
  // reply. A test can therefore change signer->answer or reply between calls and the next client
  // picks it up. The transport captures this, so a client must not outlive the fixture.
  ps::ProtectedStorageStatusClient client() {
    return ps::ProtectedStorageStatusClient(
        ps::ProtectedStorageCredential(t::INSTALLATION_ID, signer),
        {.public_keys = {{t::CUSTODY_KEY_ID,
                          ps::PublicKeyValue(t::custody_test_key().public_key_base64())}},
         .custody_transport = [this](const std::string& method, const std::string& path,
                                     const base::Bytes& body, const ps::HeaderList& headers) {
           // The request is recorded before the reply runs. The reply therefore works on the
           // stored entry, and whatever it does to files on disk cannot alter the body already
           // copied here.
           sent.push_back({method, path, base::to_string(body), headers});
           return reply(sent.back());
         }});
  }
  void answer(long status, std::string content_type, std::string body) {
    // Captures by value because the arguments are gone by the time the client asks for its answer.
    // The same answer then serves every later request until reply is replaced.
    reply = [=](const Sent&) {
      return ps::CustodyResponse{
          .status = status, .content_type = content_type, .body = base::to_bytes(body)};
    };
  }
  static std::vector<std::string> names(const ps::HeaderList& headers) {
    std::vector<std::string> out;
    for (const auto& [name, value] : headers) out.push_back(name);
    return out;
  }
};

TEST_F(CustodyExchange, ARequestIsCompactAsciiJsonWithItsProofAndProductHeadersInOrder) {
  const Json value(JsonObject{{"z", Json("caf\xC3\xA9 \xF0\x9F\x98\x80")}, {"a", Json(1)}});
  (void)client().signed_custody_json("/v1/protected-storage/custody/restore", value, NOW);
  (void)client().signed_custody_json("/v1/protected-storage/custody/restore", value, NOW);
  ASSERT_EQ(sent.size(), 2u);
  const Sent& first = sent[0];
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.body, R"({"z":"caf\u00e9 \ud83d\ude00","a":1})");
  EXPECT_EQ(names(first.headers),
            (std::vector<std::string>{"Content-Type", "X-Vellox-Body-SHA256",
                                      "X-Vellox-Proof-Timestamp", "X-Vellox-Proof-Nonce",
                                      "X-Vellox-Proof-Signature", "X-Vellox-Product-Namespace",
                                      "X-Vellox-Product-Audience", "X-Vellox-Component-Version"}));
  // The digest is taken over the exact bytes sent, so serialising the value again with other
  // spacing or escapes would break the match. The signer must receive this same digest, which the
  // last check confirms.
  EXPECT_EQ(first.headers[1].second, base::sha256_hex(base::as_bytes(first.body)));
  EXPECT_EQ(first.headers[2].second, "1780272000");
  EXPECT_EQ(first.headers[4].second, t::SIGNATURE);
  EXPECT_NE(first.headers[3].second, sent[1].headers[3].second);  // a fresh nonce each time
  ASSERT_EQ(signer->count(), 2u);
  EXPECT_EQ(signer->calls[0].path, "/v1/protected-storage/custody/restore");
  EXPECT_EQ(signer->calls[0].installation_id, t::INSTALLATION_ID);
  EXPECT_EQ(signer->calls[0].body_sha256, first.headers[1].second);
}

TEST_F(CustodyExchange, ABadProofIsRefusedBeforeAnythingIsSent) {
  struct Case {
    std::string signature;
    bool throws;
    std::string message;
  };
  // An accepted signature has 86 characters, as 64 bytes do in unpadded base64url. Lengths 85 and
  // 87 miss it on either side. The last three have the right length but end in a character outside
  // that alphabet: the padding sign, or the plus and slash of ordinary base64.
  const std::vector<Case> cases = {
      {"", true, "Rerorizor Avirire device proof is unavailable"},
      {std::string(85, 'S'), false, "Rerorizor Avirire device proof is invalid"},
      {std::string(87, 'S'), false, "Rerorizor Avirire device proof is invalid"},
      {std::string(85, 'S') + "=", false, "Rerorizor Avirire device proof is invalid"},
      {std::string(85, 'S') + "+", false, "Rerorizor Avirire device proof is invalid"},
      {std::string(85, 'S') + "/", false, "Rerorizor Avirire device proof is invalid"},
  };
  for (const Case& c : cases) {
    if (c.throws) {
      // A signer that fails with an unrelated exception type. The client has to translate it into
      // its own unavailable error, whereas a signature that arrives but is malformed counts as a
      // protocol error.
      struct Failing : vellox::planning::InstallationProofSigner {
        std::string sign(const vellox::planning::ProofFields&) const override {
          throw std::logic_error("any failure at all");
        }
      };
      const ps::ProtectedStorageStatusClient failing(
          ps::ProtectedStorageCredential(t::INSTALLATION_ID, std::make_shared<Failing>()),
          {.custody_transport = [this](auto&&...) {
            // Reaching the transport leaves an empty entry behind, so the check after the loop
            // also covers this separately built client.
            sent.push_back({});
            return ps::CustodyResponse{};
          }});
      EXPECT_EQ(message_of<ps::ProtectedStorageUnavailableError>([&] {
                  (void)failing.signed_custody_json("/p", Json(JsonObject{}), std::nullopt);
                }),
                c.message);
    } else {
      signer->answer = c.signature;
      EXPECT_EQ(message_of<ps::ProtectedStorageProtocolError>([&] {
                  (void)client().signed_custody_json("/p", Json(JsonObject{}), std::nullopt);
                }),
                c.message);
    }
  }
  EXPECT_TRUE(sent.empty());
}

TEST_F(CustodyExchange, StatusSizeAndMediaTypeAreJudgedInThatOrder) {
  struct Case {
    long status;
    std::string content_type;
    std::string body;
    std::string message;
  };
  // The frame around the x characters takes 8 bytes, 6 before and 2 after, so the document is
  // exactly 65536 bytes. That is the largest body accepted, and one more space makes it too long.
  const std::string big = "{\"a\":\"" + std::string(65536 - 8, 'x') + "\"}";
  ASSERT_EQ(big.size(), 65536u);
  // Several rows are wrong in two ways, and the message shows which check came first. Status 500
  // with 70000 bytes reports the rejection, so status precedes size. A text/plain answer of 65537
  // bytes reports the size, so size precedes media type. Other 2xx codes such as 201 and 204 are
  // refused as well. The media type is compared without regard to case, outer spaces or
  // parameters.
  const std::vector<Case> cases = {
      {201, "application/json", "{}", "Rerorizor Avirire custody request was rejected"},
      {204, "application/json", "{}", "Rerorizor Avirire custody request was rejected"},
      {302, "application/json", "{}", "Rerorizor Avirire custody request was rejected"},
      {500, "application/json", std::string(70000, 'x'),
       "Rerorizor Avirire custody request was rejected"},
      {200, "application/json", "", "Rerorizor Avirire custody response size is invalid"},
      {200, "text/plain", big + " ", "Rerorizor Avirire custody response size is invalid"},
      {200, "text/plain", "{}", "Rerorizor Avirire custody request was rejected"},
      {200, "", "{}", "Rerorizor Avirire custody request was rejected"},
      {200, " Application/JSON ; charset=utf-8", "{}", "no error"},
      {200, "application/json", big, "no error"},
      {200, "application/json", R"({"a":1,"a":2})",
       "Rerorizor Avirire custody response repeats a field"},
      {200, "application/json", "[]", "Rerorizor Avirire custody response must be an object"},
  };
  for (const Case& c : cases) {
    answer(c.status, c.content_type, c.body);
    EXPECT_EQ(
        message_of([&] { (void)client().signed_custody_json("/p", Json(JsonObject{}), NOW); }),
        c.message)
        << c.status << " " << c.content_type;
  }
  // The caller names the media type it expects. A plain JSON answer that passes above is refused
  // here because a receipt was asked for.
  answer(200, "application/json", "{}");
  EXPECT_EQ(message_of([&] {
              (void)client().signed_custody_request("/p", Json(JsonObject{}), NOW,
                                                    ps::CUSTODY_RECEIPT_MEDIA_TYPE);
            }),
            "Rerorizor Avirire custody request was rejected");
  // The check of an answer received elsewhere judges status and media type before the size.
  EXPECT_EQ(message_of([] {
              (void)ps::ProtectedStorageStatusClient::checked_custody_response(200, "text/plain",
                                                                               {});
            }),
            "Rerorizor Avirire custody request was rejected");
}

// ---- Capabilities and results, through the transport seam --------------------------------------

Json upload_capability(const std::string& expires = "2026-06-01T00:00:01Z") {
  // A valid capability from which the tests derive broken ones. By default it expires one second
  // after NOW. Its upload identity is a version 1 UUID, so the identity check has to accept more
  // than version 4.
  return Json(JsonObject{{"format", Json("vellox-protected-storage-upload")},
                         {"schema", Json(1)},
                         {"upload_id", Json("6ba7b810-9dad-11d1-80b4-00c04fd430c8")},
                         {"upload_token", Json(std::string(32, 't'))},
                         {"upload_path", Json("/v1/protected-storage/custody/upload")},
                         {"expires_at", Json(expires)}});
}

TEST_F(CustodyExchange, PrepareChecksItsIntentThenTheCapability) {
  const std::string sha(64, 'b');
  const auto prepare = [&](std::string_view account, std::string_view reservation,
                           std::string_view sha256, std::int64_t bytes, std::string_view key) {
    return client().prepare_upload(account, reservation, ARTIFACT, sha256, bytes, key, NOW);
  };
  const std::string intent = "Rerorizor Avirire upload intent is invalid";
  // Each entry spoils one argument: an empty account, a reservation in capitals, a version 6
  // reservation, a digest in capitals, zero bytes, a size of 2^53, and keys of 31 and 129
  // characters. Unlike the installation identity, a reservation in capitals is not normalised but
  // refused.
  const std::vector<std::function<void()>> refused = {
      [&] { prepare("", RESERVATION, sha, 1, KEY); },
      [&] { prepare(t::STORAGE_ACCOUNT, "6BA7B811-9DAD-41D1-80B4-00C04FD430C8", sha, 1, KEY); },
      [&] { prepare(t::STORAGE_ACCOUNT, "6ba7b811-9dad-61d1-80b4-00c04fd430c8", sha, 1, KEY); },
      [&] { prepare(t::STORAGE_ACCOUNT, RESERVATION, std::string(64, 'B'), 1, KEY); },
      [&] { prepare(t::STORAGE_ACCOUNT, RESERVATION, sha, 0, KEY); },
      [&] { prepare(t::STORAGE_ACCOUNT, RESERVATION, sha, 9007199254740992, KEY); },
      [&] { prepare(t::STORAGE_ACCOUNT, RESERVATION, sha, 1, std::string(31, 'k')); },
      [&] { prepare(t::STORAGE_ACCOUNT, RESERVATION, sha, 1, std::string(129, 'k')); },
  };
  for (const auto& work : refused) EXPECT_EQ(message_of(work), intent);
  // The whole intent is checked locally, so none of the refused calls above may have produced a
  // request.
  EXPECT_TRUE(sent.empty());

  answer(200, "application/json", base::write_json(upload_capability()));
  // Takes the upper limits together: 9007199254740991 is 2^53 - 1, the end of the range in which a
  // double holds every integer exactly, and the key has 128 characters. The result is a variant,
  // and std::get throws if the client returned a receipt instead of a capability.
  const auto capability = std::get<ps::ProtectedStorageUpload>(
      prepare(t::STORAGE_ACCOUNT, RESERVATION, sha, 9007199254740991, std::string(128, 'k')));
  EXPECT_EQ(capability.upload_token, std::string(32, 't'));
  EXPECT_EQ(capability.expires_at, NOW + 1s);
  EXPECT_EQ(sent.back().path, "/v1/protected-storage/custody/prepare");
  // The body is compared as text, so field order matters here: the names run alphabetically. The
  // installation identity comes from the credential and the recovery class is fixed by the client,
  // as the caller passes neither of them.
  EXPECT_EQ(sent.back().body, R"({"artifact_ref_hash":")" + ARTIFACT +
                                  R"(","expected_bytes":9007199254740991,"idempotency_key":")" +
                                  std::string(128, 'k') + R"(","installation_id":")" +
                                  t::INSTALLATION_ID + R"(","object_sha256":")" + sha +
                                  R"(","recovery_class":"protected-required","reservation_id":")" +
                                  RESERVATION + R"(","storage_account_id":")" + t::STORAGE_ACCOUNT +
                                  R"("})");

  struct Case {
    std::function<void(JsonObject&)> change;
    std::string message;
  };
  const std::string invalid = "Rerorizor Avirire upload capability is invalid";
  // The capability must match exactly: an additional field or a trailing slash on the path is
  // enough to refuse it. An expiry equal to NOW already counts as expired, so the time has to be
  // strictly later.
  const std::vector<Case> cases = {
      {[](JsonObject& c) { c["extra"] = Json(1); }, invalid},
      {[](JsonObject& c) { c["upload_path"] = Json("/v1/protected-storage/custody/upload/"); },
       invalid},
      {[](JsonObject& c) { c["format"] = Json("vellox-protected-storage-restore"); }, invalid},
      {[](JsonObject& c) { c["expires_at"] = Json("2026-06-01T00:00:00Z"); }, invalid},
      {[](JsonObject& c) {
         // Two faults at once, to fix the order of checks. The time lacks its Z and the identity
         // is a number, and the timestamp message wins, so the expiry is parsed before the
         // identity is judged.
         c["expires_at"] = Json("2026-06-01T00:00:01");
         c["upload_id"] = Json(7);
       },
       "Rerorizor Avirire timestamp is invalid"},
      {[](JsonObject& c) { c["upload_id"] = Json("6ba7b810-9dad-61d1-80b4-00c04fd430c8"); },
       invalid},
      {[](JsonObject& c) { c["upload_token"] = Json(std::string(31, 't')); }, invalid},
  };
  for (const Case& c : cases) {
    // Starts from a fresh valid document in every round, so a change made for one case does not
    // leak into the next.
    Json document = upload_capability();
    c.change(document.as_object());
    answer(200, "application/json", base::write_json(document));
    EXPECT_EQ(message_of([&] { prepare(t::STORAGE_ACCOUNT, RESERVATION, sha, 1, KEY); }),
              c.message);
  }
  answer(200, "application/xml", base::write_json(upload_capability()));
  EXPECT_EQ(message_of<ps::ProtectedStorageUnavailableError>(
                [&] { prepare(t::STORAGE_ACCOUNT, RESERVATION, sha, 1, KEY); }),
            "Rerorizor Avirire custody request was rejected");
}

TEST_F(CustodyExchange, PrepareReturnsARecoveredReceiptOnlyWhenItBindsTheRequest) {
  const std::string sha(64, 'b');
  // Builds a receipt whose claims are changed before they are signed. The signature is therefore
  // valid for the changed claims, and a refusal can come only from comparing them with the
  // request.
  const auto receipt_with = [&](const std::function<void(JsonObject&)>& change) {
    JsonObject claims{{"format", Json("vellox-protected-storage-custody-claims")},
                      {"schema", Json(1)},
                      {"storage_account_id", Json(t::STORAGE_ACCOUNT)},
                      {"upload_id", Json("6ba7b810-9dad-11d1-80b4-00c04fd430c8")},
                      {"reservation_id", Json(RESERVATION)},
                      {"artifact_ref_hash", Json(ARTIFACT)},
                      {"object_sha256", Json(sha)},
                      {"logical_bytes", Json(4096)},
                      {"generation", Json(1)},
                      {"verified_at", Json("2026-06-01T00:00:00Z")}};
    change(claims);
    return t::custody_receipt_document(Json(std::move(claims)), t::custody_test_key());
  };
  const std::string type = "application/vnd.vellox.protected-storage-custody-receipt+json";
  // The media type of the answer tells the client to read a receipt rather than an upload
  // capability. That is how a prepare for a reservation already in custody finishes without an
  // upload.
  answer(200, type, receipt_with([](JsonObject&) {}));
  const auto recovered =
      client().prepare_upload(t::STORAGE_ACCOUNT, RESERVATION, ARTIFACT, sha, 4096, KEY, NOW);
  ASSERT_TRUE(std::holds_alternative<ps::ProtectedStorageCustodyReceipt>(recovered));
  EXPECT_EQ(std::get<ps::ProtectedStorageCustodyReceipt>(recovered).upload_id,
            "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  // The signed receipt still says 4096 bytes while the request now asks for 4095. A genuine
  // receipt is not enough, because it has to describe the same object as the request.
  EXPECT_EQ(message_of([&] {
              client().prepare_upload(t::STORAGE_ACCOUNT, RESERVATION, ARTIFACT, sha, 4095, KEY,
                                      NOW);
            }),
            "Rerorizor Avirire recovered receipt binding is invalid");
  // Each round swaps one identity for another well-formed UUID, so the failure is due to the
  // mismatch and not to the format.
  for (const char* field : {"storage_account_id", "reservation_id"}) {
    answer(200, type, receipt_with([&](JsonObject& c) {
             c[field] = Json("6ba7b812-9dad-41d1-80b4-00c04fd430c8");
           }));
    EXPECT_EQ(message_of([&] {
                client().prepare_upload(t::STORAGE_ACCOUNT, RESERVATION, ARTIFACT, sha, 4096, KEY,
                                        NOW);
              }),
              "Rerorizor Avirire recovered receipt binding is invalid");
  }
}

Json restore_capability(const std::function<void(JsonObject&)>& change = {}) {
  // A valid restore capability that lives one microsecond beyond NOW, which shows that fractions
  // of a second are kept. Cut to whole seconds, it would equal NOW and be refused as expired.
  JsonObject c{{"format", Json("vellox-protected-storage-restore")},
               {"schema", Json(1)},
               {"restore_token", Json(std::string(32, 'r'))},
               {"restore_path", Json("/v1/protected-storage/custody/restore")},
               {"expected_bytes", Json(5)},
               {"expires_at", Json("2026-06-01T00:00:00.000001Z")}};
  // The default argument is an empty std::function, and calling one throws std::bad_function_call,
  // hence the test before the call.
  if (change) change(c);
  return Json(std::move(c));
}

TEST_F(CustodyExchange, RestoreAndReleaseAnswersAreCheckedField_By_Field) {
  const std::string sha(64, 'b');
  const auto restore = [&](std::string_view audience) {
    return client().request_restore(t::STORAGE_ACCOUNT, ARTIFACT, sha, audience, NOW);
  };
  // The audience must have 32 to 128 characters. This one has 31 and is refused before a request
  // is made, while the two calls below take both ends of the range.
  EXPECT_EQ(message_of([&] { restore(std::string(31, 'q')); }),
            "Rerorizor Avirire restore intent is invalid");
  EXPECT_TRUE(sent.empty());
  answer(200, "application/json", base::write_json(restore_capability()));
  EXPECT_EQ(restore(std::string(32, 'q')).expected_bytes, 5);
  EXPECT_EQ(restore(std::string(128, 'q')).restore_token, std::string(32, 'r'));
  EXPECT_EQ(sent.back().body, R"({"artifact_ref_hash":")" + ARTIFACT + R"(","audience":")" +
                                  std::string(128, 'q') + R"(","installation_id":")" +
                                  t::INSTALLATION_ID + R"(","object_sha256":")" + sha +
                                  R"(","storage_account_id":")" + t::STORAGE_ACCOUNT + R"("})");
  const std::string invalid = "Rerorizor Avirire restore capability is invalid";
  // A JSON true is not accepted as a byte count, and a size of zero is refused too. The path must
  // be the restore path, not another known one. An expiry equal to NOW gets its own message here,
  // where the upload capability reports its general one.
  const std::vector<std::pair<std::function<void(JsonObject&)>, std::string>> cases = {
      {[](JsonObject& c) { c["expected_bytes"] = Json(0); }, invalid},
      {[](JsonObject& c) { c["expected_bytes"] = Json(true); }, invalid},
      {[](JsonObject& c) { c["restore_path"] = Json("/v1/protected-storage/custody/upload"); },
       invalid},
      {[](JsonObject& c) { c["restore_token"] = Json(std::string(129, 'r')); }, invalid},
      {[](JsonObject& c) { c["expires_at"] = Json("2026-06-01T00:00:00Z"); },
       "Rerorizor Avirire restore capability is expired"},
  };
  for (const auto& [change, message] : cases) {
    answer(200, "application/json", base::write_json(restore_capability(change)));
    EXPECT_EQ(message_of([&] { restore(AUDIENCE); }), message);
  }

  // Takes both values as raw JSON text, so a case can change the type of a field and not just its
  // value. The client hands back the generation from the answer.
  const auto release_answer = [&](const char* idempotent, const char* generation) {
    answer(200, "application/json",
           std::string(R"({"format":"vellox-protected-storage-release-result","schema":1,)") +
               R"("status":"released","generation":)" + generation + R"(,"idempotent":)" +
               idempotent + "}");
    return client().release_object(t::STORAGE_ACCOUNT, ARTIFACT, sha, NOW);
  };
  EXPECT_EQ(release_answer("false", "7"), 7);
  EXPECT_EQ(sent.back().body, R"({"artifact_ref_hash":")" + ARTIFACT + R"(","installation_id":")" +
                                  t::INSTALLATION_ID + R"(","object_sha256":")" + sha +
                                  R"(","storage_account_id":")" + t::STORAGE_ACCOUNT + R"("})");
  // The first pair sends the number 1 where a boolean is required, and the second sends generation
  // 0, although generations start at 1.
  for (const auto& [idempotent, generation] :
       std::vector<std::pair<const char*, const char*>>{{"1", "7"}, {"true", "0"}}) {
    EXPECT_EQ(message_of([&] { release_answer(idempotent, generation); }),
              "Rerorizor Avirire release result is invalid");
  }
}

// ---- Files -------------------------------------------------------------------------------------

TEST_F(CustodyExchange, UploadSourcesAndRestoreDestinationsMustBeSafe) {
  base::testing::TempDir dir;
  base::testing::write_file(dir / "payload", "bytes");
  base::testing::write_file(dir / "empty", "");
  base::testing::make_symlink(dir / "payload", dir / "link");
  // A link to nothing is a special case for the destination check. A test that follows links, as
  // fs::exists does, reports that nothing is there, although the name is taken and opening it for
  // writing could create the link's target elsewhere.
  base::testing::make_symlink(dir / "nowhere", dir / "dangling");
  base::testing::make_dir(dir / "folder");
  base::testing::make_symlink(dir / "folder", dir / "folder-link");
  const ps::ProtectedStorageUpload capability{.upload_id = "6ba7b810-9dad-11d1-80b4-00c04fd430c8",
                                              .upload_token = std::string(32, 't')};
  // The source must be a regular file with content, named directly. The link is refused even
  // though it leads to a valid payload.
  for (const char* name : {"link", "empty", "folder", "missing"}) {
    EXPECT_EQ(message_of([&] { client().upload(capability, dir / name); }),
              "Rerorizor Avirire upload source is unsafe")
        << name;
  }
  const ps::ProtectedStorageRestore restore{.restore_token = std::string(32, 'r'),
                                            .expected_bytes = 5};
  const std::string sha = base::sha256_hex(base::as_bytes("bytes"));
  // A destination must be a new name in an existing folder that is not itself reached through a
  // link. An existing file is refused even when empty, so a restore does not overwrite anything.
  // The last pair has a good destination but an audience of 31 characters, which is reported with
  // the same message.
  const std::vector<std::pair<fs::path, std::string>> destinations = {
      {dir / "payload", AUDIENCE},           {dir / "empty", AUDIENCE},
      {dir / "dangling", AUDIENCE},          {dir / "missing-folder" / "x", AUDIENCE},
      {dir / "folder-link" / "x", AUDIENCE}, {dir / "fresh", std::string(31, 'q')}};
  for (const auto& [destination, audience] : destinations) {
    EXPECT_EQ(message_of([&] { client().download_restore(restore, audience, sha, destination); }),
              "Rerorizor Avirire restore destination is unsafe")
        << destination;
  }
  EXPECT_TRUE(sent.empty());
  EXPECT_FALSE(fs::exists(dir / "fresh"));

  // A payload appended to while it is sent is refused even when the service confirmed it.
  reply = [&](const Sent& request) {
    base::testing::write_file(dir / "payload", "bytes and more");
    return ps::CustodyResponse{
        .status = 200,
        .content_type = "application/json",
        .body = base::to_bytes(R"({"format":"vellox-protected-storage-upload-result","schema":1,)"
                               R"("status":"uploaded","upload_id":")" +
                               capability.upload_id + "\"}")};
    (void)request;
  };
  EXPECT_EQ(message_of([&] { client().upload(capability, dir / "payload"); }),
            "Rerorizor Avirire upload source changed");
  // The body was copied before the reply rewrote the file, so it holds the original five bytes.
  // The error therefore comes from looking at the source again after sending, not from what was
  // sent.
  EXPECT_EQ(sent.back().body, "bytes");
  EXPECT_EQ(names(sent.back().headers),
            (std::vector<std::string>{"X-Vellox-Product-Namespace", "X-Vellox-Product-Audience",
                                      "X-Vellox-Component-Version", "Authorization",
                                      "Content-Length", "Content-Type", "X-Vellox-Upload-ID"}));

  // The download carries the product headers first, then the capability's token and audience.
  answer(200, "application/octet-stream", "bytes");
  client().download_restore(restore, AUDIENCE, sha, dir / "fresh");
  EXPECT_EQ(sent.back().method, "GET");
  EXPECT_EQ(sent.back().path, "/v1/protected-storage/custody/restore");
  EXPECT_EQ(names(sent.back().headers),
            (std::vector<std::string>{"X-Vellox-Product-Namespace", "X-Vellox-Product-Audience",
                                      "X-Vellox-Component-Version", "Authorization",
                                      "X-Vellox-Restore-Audience"}));
  // Position 3 follows from the order checked just above, where three product headers come before
  // Authorization.
  EXPECT_EQ(sent.back().headers[3].second, "Bearer " + std::string(32, 'r'));
  EXPECT_EQ(base::testing::read_file(dir / "fresh"), "bytes");
  // The mask leaves the permission bits alone. A restored payload may be read and written by its
  // owner and by nobody else.
  EXPECT_EQ(base::testing::mode_of(dir / "fresh") & 0777, 0600u);
}

// ---- Over real HTTPS on loopback
// -----------------------------------------------------------------

class CustodyService : public ::testing::Test {
 protected:
  // The order of these members matters, because they are built from top to bottom. The service
  // needs the folder, and the client needs the signer as well as the service's keys and address.
  // Destruction runs the other way, so the client goes before the service and the folder goes
  // last.
  base::testing::TempDir dir;
  t::FakeCustodyService service{dir / "service"};
  std::shared_ptr<t::RecordingSigner> signer = std::make_shared<t::RecordingSigner>();
  // No transport is given here, so requests take the real HTTPS path. The reach setting leads the
  // client to the loopback service and supplies the root certificates with which to verify it.
  ps::ProtectedStorageStatusClient client{
      ps::ProtectedStorageCredential(t::INSTALLATION_ID, signer),
      {.public_keys = service.keys(), .timeout_seconds = 5, .reach = service.reach()}};

  // A payload of `size` bytes in the folder, and its digest.
  std::pair<fs::path, std::string> payload(std::size_t size, const std::string& name = "payload") {
    std::string bytes(size, '\0');
    // The i / 7 term shifts the pattern as it goes: byte 0 is 0, byte 256 is 36. With i * 131
    // alone the content would repeat every 256 bytes, and pieces joined in the wrong order could
    // go unnoticed.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    base::testing::write_file(dir / name, bytes);
    return {dir / name, base::sha256_hex(base::as_bytes(bytes))};
  }

  // Takes one file through prepare, upload and commit and returns the signed receipt. If prepare
  // already yields a receipt, the reservation is in custody and the other two steps are skipped.
  // The reservation and key are the same each time, so calling it twice is a genuine repeat.
  ps::ProtectedStorageCustodyReceipt protect(const fs::path& file, const std::string& sha,
                                             std::int64_t size) {
    auto prepared =
        client.prepare_upload(t::STORAGE_ACCOUNT, RESERVATION, ARTIFACT, sha, size, KEY);
    if (auto* done = std::get_if<ps::ProtectedStorageCustodyReceipt>(&prepared)) return *done;
    const auto& capability = std::get<ps::ProtectedStorageUpload>(prepared);
    client.upload(capability, file);
    return client.commit_upload(t::STORAGE_ACCOUNT, capability);
  }
};

TEST_F(CustodyService, APayloadGoesIntoCustodyAndComesBackByteForByte) {
  // Three and a half pieces, so that both directions stream several of them.
  const std::int64_t size = 3 * 1048576 + 524288;
  const auto [file, sha] = payload(static_cast<std::size_t>(size));
  const ps::ProtectedStorageCustodyReceipt receipt = protect(file, sha, size);
  EXPECT_EQ(receipt.storage_account_id, t::STORAGE_ACCOUNT);
  EXPECT_EQ(receipt.reservation_id, RESERVATION);
  EXPECT_EQ(receipt.object_sha256, sha);
  EXPECT_EQ(receipt.logical_bytes, size);
  EXPECT_EQ(service.held(), 1u);
  // A repeated prepare of the same reservation returns the kept receipt without an upload.
  EXPECT_EQ(protect(file, sha, size), receipt);
  // The count stays at one after two calls of protect, which shows that the second took the early
  // return.
  EXPECT_EQ(service.count("PUT", ps::PROTECTED_STORAGE_CUSTODY_UPLOAD_PATH), 1u);

  const auto capability = client.request_restore(t::STORAGE_ACCOUNT, ARTIFACT, sha, AUDIENCE);
  EXPECT_EQ(capability.expected_bytes, size);
  client.download_restore(capability, AUDIENCE, sha, dir / "restored");
  EXPECT_EQ(base::testing::read_file(dir / "restored"), base::testing::read_file(file));
  EXPECT_EQ(base::testing::mode_of(dir / "restored") & 0777, 0600u);
  EXPECT_GE(client.release_object(t::STORAGE_ACCOUNT, ARTIFACT, sha), 1);
  // Release removes the object from the service, so it must come after the download has been
  // checked.
  EXPECT_EQ(service.held(), 0u);

  // What went over the wire: the upload and the download carry no proof, the others do.
  for (const auto& request : service.requests()) {
    // The JSON calls are all POST, while the payload itself travels by PUT and GET. Those two are
    // authorised by the token from the capability, which is why a proof signature must be missing
    // there and present elsewhere.
    const bool streamed = request.method != "POST";
    EXPECT_EQ(request.header("X-Vellox-Proof-Signature") == nullptr, streamed) << request.path;
    EXPECT_EQ(*request.header("X-Vellox-Product-Namespace"), "ai");
    // Many HTTP libraries add these two headers by themselves. The client has to suppress them, so
    // that nothing beyond its own headers identifies it.
    EXPECT_EQ(request.header("User-Agent"), nullptr);
    EXPECT_EQ(request.header("Accept"), nullptr);
  }
}

TEST_F(CustodyService, ReceiptsThatDoNotVerifyOrBindAreRefused) {
  const auto [file, sha] = payload(4096);
  // A second RSA key that the client has not been told about. It is static so that it is generated
  // once and outlives the service, which holds a bare pointer to it.
  static const vellox::testing::TestRsaKey stranger(3072);
  service.signing_key = &stranger;
  EXPECT_EQ(message_of<ps::ProtectedStorageProtocolError>([&] { protect(file, sha, 4096); }),
            "Rerorizor Avirire custody signature is invalid");
  service.signing_key = nullptr;
  // With the pointer cleared, the service signs with its own key again. The claims are altered
  // before signing, since the expected error concerns the binding and not the signature.
  service.tamper_claims = [](JsonObject& claims) {
    claims["storage_account_id"] = Json("6ba7b812-9dad-41d1-80b4-00c04fd430c8");
  };
  // A new reservation makes the service hand out an upload capability again, which the std::get
  // below requires. Repeating the earlier one could be answered with a kept receipt.
  const std::string other = "6ba7b813-9dad-41d1-80b4-00c04fd430c8";
  auto prepared = client.prepare_upload(t::STORAGE_ACCOUNT, other, ARTIFACT, sha, 4096, KEY);
  client.upload(std::get<ps::ProtectedStorageUpload>(prepared), file);
  EXPECT_EQ(message_of<ps::ProtectedStorageProtocolError>([&] {
              client.commit_upload(t::STORAGE_ACCOUNT,
                                   std::get<ps::ProtectedStorageUpload>(prepared));
            }),
            "Rerorizor Avirire receipt binding is invalid");
  // An answer beyond the bound shows as too long over the wire too.
  service.override = [](const t::FakeCustodyService::Request& request)
      -> std::optional<t::FakeCustodyService::Reply> {
    // Returning nullopt leaves a request to the service's normal handling, so just the release
    // call gets the made-up answer. Its 70000 spaces exceed the limit of 65536 and are not valid
    // JSON either, so the size must be judged before parsing.
    if (request.path != ps::PROTECTED_STORAGE_CUSTODY_RELEASE_PATH) return std::nullopt;
    return t::FakeCustodyService::Reply{
        .status = 200, .content_type = "application/json", .body = std::string(70000, ' ')};
  };
  EXPECT_EQ(message_of<ps::ProtectedStorageProtocolError>(
                [&] { client.release_object(t::STORAGE_ACCOUNT, ARTIFACT, sha); }),
            "Rerorizor Avirire custody response size is invalid");
}

TEST_F(CustodyService, ADownloadOfTheWrongSizeOrTypeLeavesNoFile) {
  const auto [file, sha] = payload(70000);
  protect(file, sha, 70000);
  struct Case {
    std::function<std::string(std::string)> tamper;
    std::optional<std::string> content_type;
    std::string message;
  };
  // One added byte makes 70001 and is reported as oversized. A body that is one byte short gives
  // the checksum message, as does one of the right length with a flipped bit. In the last two rows
  // the bytes are correct and just the media type varies, first wrong and then right in unusual
  // case with a parameter.
  const std::vector<Case> cases = {
      {[](std::string b) { return b + "x"; }, std::nullopt,
       "Rerorizor Avirire restore is oversized"},
      {[](std::string b) { return b.substr(1); }, std::nullopt,
       "Rerorizor Avirire restore checksum is invalid"},
      {[](std::string b) {
         b[100] ^= 1;
         return b;
       },
       std::nullopt, "Rerorizor Avirire restore checksum is invalid"},
      {nullptr, "application/json", "Rerorizor Avirire restore was rejected"},
      {nullptr, "Application/Octet-Stream; x=1", "no error"},
  };
  for (const Case& c : cases) {
    // A null function switches tampering off, so the setting from the previous round does not
    // carry over.
    service.tamper_download = c.tamper;
    service.override = [&](const t::FakeCustodyService::Request& request)
        -> std::optional<t::FakeCustodyService::Reply> {
      // Steps in for the download alone, and then only in rows that name a media type. The request
      // for the capability still goes to the service as usual.
      if (!c.content_type || request.method != "GET") return std::nullopt;
      return t::FakeCustodyService::Reply{
          .status = 200, .content_type = c.content_type, .body = base::testing::read_file(file)};
    };
    const auto capability = client.request_restore(t::STORAGE_ACCOUNT, ARTIFACT, sha, AUDIENCE);
    // The destination must not exist when a download starts. Removing a missing file is not an
    // error, so the first round needs no special handling.
    fs::remove(dir / "restored");
    EXPECT_EQ(
        message_of([&] { client.download_restore(capability, AUDIENCE, sha, dir / "restored"); }),
        c.message);
    // After a failure no partial or unverified file may remain under the final name, and after
    // success the file must be there.
    EXPECT_EQ(fs::exists(dir / "restored"), c.message == "no error") << c.message;
  }
}

TEST_F(CustodyService, AnUnreachableServiceIsUnavailable) {
  // Keeps the host name and root certificates of the working setup but sends the connection to
  // port 1 on loopback, where no listener is expected. The failure therefore lies in connecting,
  // and it must surface as the unavailable error rather than as a protocol error.
  const ps::ProtectedStorageStatusClient nowhere(
      ps::ProtectedStorageCredential(t::INSTALLATION_ID, signer),
      {.timeout_seconds = 1,
       .reach = {
           .host = t::CUSTODY_HOST,
           .root_bundle = service.reach().root_bundle,
           .connect_to = {
               {.host = t::CUSTODY_HOST, .port = 443, .to_host = "127.0.0.1", .to_port = 1}}}});
  EXPECT_EQ(message_of<ps::ProtectedStorageUnavailableError>([&] {
              nowhere.release_object(t::STORAGE_ACCOUNT, ARTIFACT, std::string(64, 'b'));
            }),
            "Rerorizor Avirire custody request is unavailable");
}

// ---- The installation's account
// ------------------------------------------------------------------

TEST(CustodyAccount, TheFirstConfiguredAccountIsKeptAndOutlivesTheSetting) {
  base::testing::TempDir dir;
  // With neither a setting nor a kept file there is no account. The lookup must not leave a file
  // behind, because the first account written is the one that stays.
  EXPECT_EQ(ps::installation_storage_account(dir.path(), std::nullopt), std::nullopt);
  EXPECT_FALSE(fs::exists(dir / "protected-storage-account.json"));
  EXPECT_EQ(message_of<std::invalid_argument>(
                [&] { ps::installation_storage_account(dir.path(), std::string("account-7")); }),
            "Rerorizor Avirire storage account is invalid");
  // This setting is accepted after the malformed one failed, so a refused value has not been kept.
  // It is trimmed and lower-cased first, and the file below holds the canonical form.
  EXPECT_EQ(ps::installation_storage_account(dir.path(), " 7D444840-9DC0-11D1-B245-5FFDCE74FAD2 "),
            t::STORAGE_ACCOUNT);
  EXPECT_EQ(base::testing::read_file(dir / "protected-storage-account.json"),
            R"({"format":"vellox-protected-storage-account","version":1,"storage_account_id":")" +
                std::string(t::STORAGE_ACCOUNT) + "\"}\n");
  // A later, different setting cannot strand what is in custody under the kept account.
  EXPECT_EQ(ps::installation_storage_account(dir.path(), "6ba7b812-9dad-41d1-80b4-00c04fd430c8"),
            t::STORAGE_ACCOUNT);
  EXPECT_EQ(ps::installation_storage_account(dir.path(), std::nullopt), t::STORAGE_ACCOUNT);
  // A damaged file is an error, not the same as having no account. Treating it as absent would let
  // a later setting take the place of the account under which objects are already held.
  base::testing::write_file(dir / "protected-storage-account.json", "{}");
  EXPECT_EQ(message_of<std::invalid_argument>(
                [&] { ps::installation_storage_account(dir.path(), std::nullopt); }),
            "Rerorizor Avirire storage account is invalid");
}

TEST(CustodyAccount, AKeptDocumentNamesItsAccountOrFailsItsIntegrity) {
  JsonObject claims{{"format", Json("vellox-protected-storage-custody-claims")},
                    {"schema", Json(1)},
                    {"storage_account_id", Json(t::STORAGE_ACCOUNT)},
                    {"upload_id", Json("6ba7b810-9dad-11d1-80b4-00c04fd430c8")},
                    {"reservation_id", Json(RESERVATION)},
                    {"artifact_ref_hash", Json(ARTIFACT)},
                    {"object_sha256", Json(std::string(64, 'b'))},
                    {"logical_bytes", Json(1)},
                    {"generation", Json(1)},
                    {"verified_at", Json("2026-06-01T00:00:00Z")}};
  const std::string document =
      t::custody_receipt_document(Json(std::move(claims)), t::custody_test_key());
  const ps::PublicKeyMap keys = {
      {t::CUSTODY_KEY_ID, ps::PublicKeyValue(t::custody_test_key().public_key_base64())}};
  // The document is verified with the given keys and its account compared with the expected one. A
  // mismatch is raised as the archive's integrity error, not as one of the client's own errors, so
  // it can be handled like other damaged catalog data.
  EXPECT_EQ(ps::custody_document_account(document, keys, t::STORAGE_ACCOUNT), t::STORAGE_ACCOUNT);
  EXPECT_EQ(message_of<vellox::errors::IntegrityError>([&] {
              ps::custody_document_account(document, keys, "6ba7b812-9dad-41d1-80b4-00c04fd430c8");
            }),
            "custody copy belongs to another storage account");
}

// ---- Through the catalog's custody seams
// ---------------------------------------------------------

TEST_F(CustodyService, ACatalogPayloadOffloadedIntoCustodyIsRestoredByteForByte) {
  namespace offload = vellox::smart_offload_catalog;
  namespace catalog = vellox::catalog;
  const fs::path root = catalog::catalog_root(dir / "catalog", {.create = true});
  vellox::testing::ArchiveBuilder builder;
  builder.add_directory("model");
  std::string digest;
  base::Bytes bytes(60000);
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 3);
  // The archive holds a single chunk, and its digest is also the name under which the catalog
  // stores the object. That gives the path of the payload below and explains why the later counts
  // are one.
  digest = builder.add_chunk(bytes);
  builder.add_file_from_chunks("model/weights.bin", {digest});
  builder.write(dir / "model.vxa");
  const std::string artifact = catalog::catalog_add(root, dir / "model.vxa", {.name = "model"})
                                   .find("artifact_id")
                                   ->as_string();
  const fs::path payload = catalog::detail::object_dir(root, digest) / "payload";
  // Read before the offload, because the offload deletes the local payload. The copy is taken as
  // stored on disk, so the comparison at the end covers the stored form itself.
  const std::string stored = base::testing::read_file(payload);

  const ps::PublicKeyMap keys = service.keys();
  // Connects the catalog to the client: the catalog passes an object and an operation identity and
  // gets back the signed receipt as a JSON string. The operation identity serves as the
  // reservation, so it has to be a UUID that prepare accepts.
  const offload::ProtectedStorageProtector protector =
      [&](std::string_view artifact_ref_hash, std::string_view object_sha256, const fs::path& file,
          std::int64_t size, std::string_view operation_id) {
        // Derived from the operation identity, so a retry of the same operation sends the same
        // key. The hex digest has 64 characters, within the 32 to 128 that prepare allows.
        const std::string key = base::sha256_hex(base::as_bytes(operation_id));
        auto prepared = client.prepare_upload(t::STORAGE_ACCOUNT, operation_id, artifact_ref_hash,
                                              object_sha256, size, key);
        if (auto* done = std::get_if<ps::ProtectedStorageCustodyReceipt>(&prepared)) {
          return Json(base::to_string(done->document));
        }
        const auto& capability = std::get<ps::ProtectedStorageUpload>(prepared);
        client.upload(capability, file);
        return Json(base::to_string(client.commit_upload(t::STORAGE_ACCOUNT, capability).document));
      };
  const Json result = offload::catalog_protected_storage_offload(root, artifact, protector);
  EXPECT_EQ(*result.find("removed_objects"), Json(1));
  // The local copy is gone while the service holds one object, so from here on the content can
  // come back only through custody.
  EXPECT_FALSE(fs::exists(payload));
  EXPECT_EQ(service.held(), 1u);

  const offload::ProtectedStorageRestorer restorer = [&](const Json& receipt,
                                                         const fs::path& destination) {
    // The account is read from the kept receipt once its signature has been verified, so the
    // restore asks for the account under which the object was really stored.
    const std::string account = ps::custody_document_account(
        receipt.find("custody_document")->as_string(), keys, t::STORAGE_ACCOUNT);
    // A fresh random audience for each restore, 43 characters long without padding. The same
    // string must go into the request and the download, since the capability is asked for on
    // behalf of that audience.
    const std::string audience = base::base64url_encode(base::crypto::random_bytes(32));
    const std::string sha = receipt.find("object_sha256")->as_string();
    const auto capability = client.request_restore(
        account, receipt.find("artifact_ref_hash")->as_string(), sha, audience);
    client.download_restore(capability, audience, sha, destination);
  };
  const offload::ProtectedStorageReleaser releaser = [&](const Json& receipt) {
    (void)client.release_object(t::STORAGE_ACCOUNT, receipt.find("artifact_ref_hash")->as_string(),
                                receipt.find("object_sha256")->as_string());
  };
  // Restoring uses both callbacks: one brings the payload back and the other gives up the remote
  // copy. Afterwards the payload matches, the offload receipt is gone and the service holds
  // nothing, so the catalog is as it was before the offload.
  const Json back = offload::catalog_protected_storage_restore(root, artifact, restorer, releaser);
  EXPECT_EQ(*back.find("restored_objects"), Json(1));
  EXPECT_EQ(*back.find("remote_references_released"), Json(1));
  EXPECT_EQ(base::testing::read_file(payload), stored);
  EXPECT_FALSE(fs::exists(offload::catalog_offload_receipt_path(root, digest)));
  EXPECT_EQ(service.held(), 0u);
  EXPECT_NO_THROW(catalog::catalog_verify(root, artifact));
}

}  // namespace
