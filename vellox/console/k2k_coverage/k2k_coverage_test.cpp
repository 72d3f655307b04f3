// The K2K coverage client: its argument and endpoint rules, the signed request through the
// transport seam, the check of the attestation, and whole exchanges over TLS with the fake
// product service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/sha256.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/console/k2k_coverage/k2k_coverage.hpp"
#include "vellox/console/testing/fake_product_service.hpp"

namespace vellox::console::k2k_coverage {
namespace {

using base::Json;
using testing::PRODUCT_HOST;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using Edit = std::function<void(Json&)>;

// Asks for the smallest permitted minimum, 2, while attestation() states 5, so tests can tell the
// requested number from the attested one.
const CoverageRequest REQUEST{.asset_id = std::string(64, 'a'),
                              .revision_id = std::string(64, 'b'),
                              .sha256 = std::string(64, 'c'),
                              .bytes_count = 4096,
                              .minimum_verified_placements = 2};
// Unix seconds. The baseline attestation expires one second later, the earliest expiry that still
// passes at this instant.
constexpr std::int64_t NOW = 1766880000;

// A valid answer to REQUEST at NOW, which the tests then spoil one field at a time. The payload
// also carries fields that don't enter the expectation, such as attestation_id.
Json attestation() {
  return Json(base::JsonObject{
      {"algorithm", Json("ed25519")},
      {"format", Json("vellox-k2k-coverage-attestation")},
      {"key_id", Json("k2k-1")},
      {"payload", Json(base::JsonObject{{"account_subject", Json(std::string(64, 'e'))},
                                        {"asset_id", Json(REQUEST.asset_id)},
                                        {"attestation_id", Json("att-1")},
                                        {"authorizes_local_removal", Json(true)},
                                        {"bytes", Json(REQUEST.bytes_count)},
                                        {"expires_unix", Json(NOW + 1)},
                                        {"minimum_verified_placements", Json(5)},
                                        {"product_namespace", Json("ai")},
                                        {"revision_id", Json(REQUEST.revision_id)},
                                        {"sha256", Json(REQUEST.sha256)}})},
      {"schema", Json(1)},
      {"signature", Json("c2ln")}});
}

// Calls the parser directly with a fixed time, so neither client, signer nor clock plays a part.
K2kCoverageEvidence check(const std::string& text) {
  return parse_coverage_attestation(base::as_bytes(text), REQUEST, NOW);
}

// Matches type and full message; the messages are what tell the stages of the check apart.
auto protocol(const char* message) {
  return ThrowsMessage<K2kCoverageProtocolError>(StrEq(message));
}

TEST(CoverageAttestation, BindsTheAnswerToTheRequest) {
  const std::string canonical = format::canonical_json(attestation());
  const K2kCoverageEvidence evidence = check(canonical);
  EXPECT_EQ(evidence.attestation, attestation());  // extra payload fields stay
  // The expectation takes the requested minimum, 2, although the payload says 5. The remaining
  // values agree with the payload.
  EXPECT_EQ(base::write_json(evidence.expectation),
            R"({"account_subject":")" + std::string(64, 'e') + R"(","asset_id":")" +
                REQUEST.asset_id +
                R"(","bytes":4096,"minimum_verified_placements":2,)"
                R"("product_namespace":"ai","revision_id":")" +
                REQUEST.revision_id + R"(","sha256":")" + REQUEST.sha256 + R"("})");

  // Puts one space after the first colon that stands between two strings. The JSON value is
  // unchanged but the bytes aren't, so only the byte comparison can catch it.
  std::string spaced = canonical;
  spaced.replace(spaced.find("\":\""), 3, "\": \"");
  // Position 1 is just after the opening brace, so the object names "algorithm" twice, a form
  // canonical output doesn't have.
  std::string duplicated = canonical;
  duplicated.insert(1, R"("algorithm":"x",)");
  // Canonical text ends in a newline, so cutting the last character removes just that. Padding to
  // 32768 bytes passes the size check and fails on form, while 32769 fails on size. A lone 0xFF
  // byte and a document cut at 40 characters get the "invalid" message instead, as neither is
  // readable JSON.
  const std::vector<std::pair<std::string, const char*>> forms = {
      {"", "K2K coverage response size is invalid"},
      {canonical + std::string(32768 - canonical.size(), ' '),
       "K2K coverage response is not canonical"},
      {canonical + std::string(32769 - canonical.size(), ' '),
       "K2K coverage response size is invalid"},
      {canonical.substr(0, canonical.size() - 1), "K2K coverage response is not canonical"},
      {spaced, "K2K coverage response is not canonical"},
      {duplicated, "K2K coverage response is not canonical"},
      {"[1]\n", "K2K coverage response is not canonical"},
      {"5\n", "K2K coverage response is not canonical"},
      {"\xFF", "K2K coverage response is invalid"},
      {canonical.substr(0, 40), "K2K coverage response is invalid"},
  };
  // The size cases run to some 32 KB, so a failure prints just the first 60 characters.
  for (const auto& [text, message] : forms) {
    EXPECT_THAT([&] { check(text); }, protocol(message)) << text.substr(0, 60);
  }

  // The inner lambda copies key and value because it is stored in the tables below and runs after
  // this call has returned; references would dangle.
  const auto payload = [](const char* key, Json value) -> Edit {
    return [=](Json& a) { a["payload"][key] = value; };
  };
  // The envelope must have exactly its six keys. One too many or one too few fails before the
  // binding is looked at, hence the different message.
  const std::vector<std::pair<const char*, Edit>> shapes = {
      {"seventh key", [](Json& a) { a["extra"] = 1; }},
      {"no signature", [](Json& a) { a.as_object().erase("signature"); }},
  };
  for (const auto& [name, edit] : shapes) {
    Json a = attestation();
    edit(a);
    EXPECT_THAT([&] { check(format::canonical_json(a)); },
                protocol("K2K coverage response is invalid"))
        << name;
  }
  // These have the right envelope keys but a wrong value. The near misses matter most: the number
  // 1 isn't accepted for true, an expiry equal to NOW is already too late, NOW + 1 written as text
  // isn't a number, and an attested minimum of 1 falls below the requested 2, whereas the
  // baseline's 5 passes.
  const std::vector<std::pair<const char*, Edit>> unbound = {
      {"algorithm", [](Json& a) { a["algorithm"] = "Ed25519"; }},
      {"format", [](Json& a) { a["format"] = "other"; }},
      {"schema", [](Json& a) { a["schema"] = 2; }},
      {"payload list", [](Json& a) { a["payload"] = Json::array(); }},
      {"namespace", payload("product_namespace", Json("quarn"))},
      {"asset", payload("asset_id", Json(std::string(64, 'f')))},
      {"revision", payload("revision_id", Json(std::string(64, 'f')))},
      {"digest", payload("sha256", Json(std::string(64, 'f')))},
      {"bytes", payload("bytes", Json(4097))},
      {"removal false", payload("authorizes_local_removal", Json(false))},
      {"removal 1", payload("authorizes_local_removal", Json(1))},
      {"removal missing",
       [](Json& a) { a["payload"].as_object().erase("authorizes_local_removal"); }},
      {"expires now", payload("expires_unix", Json(NOW))},
      {"expires text", payload("expires_unix", Json("1766880001"))},
      {"subject upper", payload("account_subject", Json(std::string(64, 'E')))},
      {"subject short", payload("account_subject", Json(std::string(63, 'e')))},
      {"placements 1", payload("minimum_verified_placements", Json(1))},
  };
  // Each edit starts from a fresh valid attestation, so a failure points to that one field.
  for (const auto& [name, edit] : unbound) {
    Json a = attestation();
    edit(a);
    EXPECT_THAT([&] { check(format::canonical_json(a)); },
                protocol("K2K coverage response binding is invalid"))
        << name;
  }
  // Signature and key are the network agent's to verify.
  Json other = attestation();
  // Not even the types of these two are checked here: a number and an empty list both pass,
  // provided the keys are present.
  other["signature"] = 5;
  other["key_id"] = Json::array();
  EXPECT_NO_THROW(check(format::canonical_json(other)));
}

// Clients made here call back into this object through their transport, so the Seam must outlive
// them and must not be moved or copied from under them. Since reply is looked up at each call, a
// test can change the answer of a client that already exists.
struct Seam {
  // Shared with the clients, so a test can read the recorded calls and change the answer after
  // construction.
  std::shared_ptr<testing::RecordingSigner> signer = std::make_shared<testing::RecordingSigner>();
  std::vector<std::pair<std::string, HeaderList>> sent;
  std::function<base::Bytes()> reply = [] {
    const std::string text = format::canonical_json(attestation());
    return base::Bytes(text.begin(), text.end());
  };
  // Overrides host and transport and leaves the other options as given, which lets the
  // construction tests vary endpoint and timeout alone.
  K2kCoverageClient client(K2kCoverageClientOptions options = {}) {
    options.product_service_host = PRODUCT_HOST;
    options.transport = [this](const base::Bytes& body, const HeaderList& headers) {
      sent.emplace_back(std::string(body.begin(), body.end()), headers);
      return reply();
    };
    return K2kCoverageClient(K2kCoverageCredential(testing::INSTALLATION_ID, signer),
                             std::move(options));
  }
};

TEST(CoverageClient, ConstructionAndArgumentRules) {
  Seam seam;
  const std::string url = std::string("https://") + PRODUCT_HOST + std::string(COVERAGE_PATH);
  // Near misses of the right URL: plain http, the default port written out, another host, a
  // trailing slash, a query and user information. Even the harmless-looking :443 is refused, so
  // the endpoint is held to one spelling.
  for (const std::string& endpoint :
       {"http://" + std::string(PRODUCT_HOST) + std::string(COVERAGE_PATH),
        "https://" + std::string(PRODUCT_HOST) + ":443" + std::string(COVERAGE_PATH),
        "https://other.test" + std::string(COVERAGE_PATH), url + "/", url + "?a",
        "https://u:p@" + std::string(PRODUCT_HOST) + std::string(COVERAGE_PATH)}) {
    EXPECT_THAT([&] { seam.client({.endpoint = endpoint}); },
                ThrowsMessage<std::invalid_argument>(StrEq("K2K coverage endpoint is invalid")))
        << endpoint;
  }
  EXPECT_EQ(seam.client().endpoint(), url);
  // Half a second outside either bound; the two calls after this loop show that 1 and 60
  // themselves are accepted.
  for (double seconds : {0.5, 60.5}) {
    EXPECT_THAT([&] { seam.client({.timeout_seconds = seconds}); },
                ThrowsMessage<std::invalid_argument>(StrEq("K2K coverage timeout is invalid")));
  }
  EXPECT_NO_THROW(seam.client({.timeout_seconds = 1}));
  EXPECT_NO_THROW(seam.client({.timeout_seconds = 60}));

  // Surrounding spaces and upper case are normalized before the identity is checked.
  const K2kCoverageCredential credential(" 0F8FAD5B-D9CB-469F-A165-70867728950E ", seam.signer);
  EXPECT_EQ(credential.installation_id, testing::INSTALLATION_ID);
  // Differs from the accepted identity in one digit: the third group starts with 6 instead of 4,
  // the place of the version number in a UUID.
  EXPECT_THAT(
      [&] { K2kCoverageCredential("0f8fad5b-d9cb-669f-a165-70867728950e", seam.signer); },
      ThrowsMessage<std::invalid_argument>(StrEq("K2K coverage installation identity is invalid")));
  EXPECT_THAT(
      [&] { K2kCoverageCredential(testing::INSTALLATION_ID, nullptr); },
      ThrowsMessage<std::invalid_argument>(StrEq("K2K coverage device proof signer is invalid")));

  const K2kCoverageClient client = seam.client();
  // Each entry breaks one field of a valid request, mostly by a single step past a limit, such as
  // 2^53 bytes or 9 placements.
  const std::vector<std::pair<const char*, std::function<void(CoverageRequest&)>>> refused = {
      {"bytes 0", [](CoverageRequest& r) { r.bytes_count = 0; }},
      {"bytes 2^53", [](CoverageRequest& r) { r.bytes_count = MAX_SAFE_INTEGER + 1; }},
      {"upper digest", [](CoverageRequest& r) { r.sha256 = std::string(64, 'C'); }},
      {"short asset", [](CoverageRequest& r) { r.asset_id = std::string(63, 'a'); }},
      {"placements 1", [](CoverageRequest& r) { r.minimum_verified_placements = 1; }},
      {"placements 9", [](CoverageRequest& r) { r.minimum_verified_placements = 9; }},
  };
  for (const auto& [name, edit] : refused) {
    CoverageRequest request = REQUEST;
    edit(request);
    EXPECT_THAT([&] { client.request(request); },
                ThrowsMessage<std::invalid_argument>(StrEq("K2K coverage request is invalid")))
        << name;
  }
  // Shows that the refusals above came before signing, not merely before sending.
  EXPECT_EQ(seam.signer->count(), 0u);
  // The upper limits themselves are accepted: 2^53 - 1 bytes and 8 placements.
  CoverageRequest widest = REQUEST;
  widest.bytes_count = MAX_SAFE_INTEGER;
  widest.minimum_verified_placements = 8;
  // The answer has to repeat the new byte count and reach the new minimum, as 4096 and 5 would no
  // longer satisfy the binding. The expiry lies far ahead because this request passes no time and
  // so isn't tied to NOW.
  seam.reply = [&] {
    Json a = attestation();
    a["payload"]["bytes"] = MAX_SAFE_INTEGER;
    a["payload"]["minimum_verified_placements"] = 8;
    a["payload"]["expires_unix"] = std::int64_t{4102444800};
    const std::string text = format::canonical_json(a);
    return base::Bytes(text.begin(), text.end());
  };
  EXPECT_NO_THROW(client.request(widest));
}

TEST(CoverageClient, SignsTheCanonicalRequestAndMapsFailures) {
  Seam seam;
  const K2kCoverageClient client = seam.client();
  // The extra 999 ms check that the time stamp is cut to whole seconds: rounding would give
  // 1766880001 instead of NOW.
  const auto now =
      std::chrono::system_clock::time_point(std::chrono::milliseconds(NOW * 1000 + 999));
  // Sent twice with equal arguments so that the two proofs can be compared below.
  client.request(REQUEST, now);
  client.request(REQUEST, now);
  ASSERT_EQ(seam.sent.size(), 2u);
  // These refer into seam.sent. A further request may reallocate that vector, so they must not be
  // used after the next call.
  const auto& [body, headers] = seam.sent[0];
  EXPECT_EQ(body,
            R"({"asset_id":")" + REQUEST.asset_id +
                R"(","bytes":4096,"format":"vellox-ai-k2k-coverage-request","installation_id":")" +
                std::string(testing::INSTALLATION_ID) +
                R"(","minimum_verified_placements":2,"revision_id":")" + REQUEST.revision_id +
                R"(","schema":1,"sha256":")" + REQUEST.sha256 + "\"}\n");
  std::vector<std::string> names;
  for (const auto& [name, value] : headers) names.push_back(name);
  // Fixes the order as well as the names, and the indexes 3, 4 and 5 below rely on it. Accept,
  // Content-Type and User-Agent are absent because post() adds them and the transport replaces
  // post().
  EXPECT_EQ(names,
            (std::vector<std::string>{"X-Vellox-Product-Namespace", "X-Vellox-Product-Audience",
                                      "X-Vellox-Component-Version", "X-Vellox-Body-SHA256",
                                      "X-Vellox-Proof-Timestamp", "X-Vellox-Proof-Nonce",
                                      "X-Vellox-Proof-Signature"}));
  // The digest covers the whole body, its final newline included.
  EXPECT_EQ(headers[3].second, base::sha256_hex(base::as_bytes(body)));
  EXPECT_EQ(headers[4].second, std::to_string(NOW));
  // Same arguments and time: same body, digest and time stamp, another nonce.
  EXPECT_EQ(seam.sent[1].first, body);
  EXPECT_EQ(seam.sent[1].second[4].second, headers[4].second);
  EXPECT_NE(seam.sent[1].second[5].second, headers[5].second);
  EXPECT_EQ(seam.signer->calls[0].path, COVERAGE_PATH);

  // The attestation must outlive the signed instant, not the wall clock.
  seam.reply = [] {
    Json a = attestation();
    a["payload"]["expires_unix"] = NOW;
    const std::string text = format::canonical_json(a);
    return base::Bytes(text.begin(), text.end());
  };
  // Passes the same instant as before, so the signed second equals the expiry, and an expiry has
  // to be strictly later.
  EXPECT_THAT([&] { client.request(REQUEST, now); },
              protocol("K2K coverage response binding is invalid"));

  // The first two miss the length of 86 by one. The third has the right length but ends in "+",
  // which belongs to plain base64 and not to the URL alphabet.
  for (const std::string& signature :
       {std::string(85, 'S'), std::string(87, 'S'), std::string(85, 'S') + "+"}) {
    seam.signer->answer = signature;
    EXPECT_THAT([&] { client.request(REQUEST); }, protocol("K2K coverage device proof is invalid"));
  }
  // Restores a well-formed signature; without it the next requests would stop at the proof and
  // never reach the transport.
  seam.signer->answer = testing::SIGNATURE;
  // A coverage error from the transport arrives with its own type and message, whereas the
  // runtime_error after it is turned into the general unavailable error.
  seam.reply = []() -> base::Bytes { throw K2kCoverageProtocolError("mine"); };
  EXPECT_THAT([&] { client.request(REQUEST); }, protocol("mine"));
  seam.reply = []() -> base::Bytes { throw std::runtime_error("reset"); };
  EXPECT_THAT([&] { client.request(REQUEST); },
              ThrowsMessage<K2kCoverageUnavailableError>(StrEq("K2K coverage is unavailable")));

  base::testing::TempDir dir;
  // Uses the external signer with a script that exits with 1. If the transport were reached
  // despite that, its logic_error would surface as "K2K coverage is unavailable", so the message
  // expected below also proves that nothing was sent.
  const K2kCoverageClient failing(
      K2kCoverageCredential(testing::INSTALLATION_ID,
                            std::make_shared<planning::ExternalInstallationProofSigner>(
                                testing::signer_script(dir.path(), "refuse", "exit 1"))),
      {.transport = [](auto&&...) -> base::Bytes { throw std::logic_error("sent"); },
       .product_service_host = PRODUCT_HOST});
  EXPECT_THAT([&] { failing.request(REQUEST); }, ThrowsMessage<K2kCoverageUnavailableError>(StrEq(
                                                     "K2K coverage device proof is unavailable")));
}

TEST(CoverageClient, ExchangesWithTheProductServiceOverTls) {
  // Declared before the service and client that use its path, so it is destroyed after them.
  base::testing::TempDir dir;
  testing::FakeProductService service(dir.path());
  // No transport is set by the test itself; the checks of Accept and User-Agent below hold because
  // the request goes through post().
  const K2kCoverageClient client(
      K2kCoverageCredential(testing::INSTALLATION_ID, std::make_shared<testing::RecordingSigner>()),
      service.coverage_options());
  // Passes no time, so the fake's default answer has to be valid at the current clock, unlike the
  // baseline attestation with its fixed expiry.
  const K2kCoverageEvidence evidence = client.request(REQUEST);
  EXPECT_EQ(evidence.attestation.at("payload").at("attestation_id"), Json("att-1"));
  const auto seen = service.requests().at(0);
  EXPECT_EQ(*seen.header("Accept"), COVERAGE_ATTESTATION_MEDIA_TYPE);
  EXPECT_EQ(*seen.header("User-Agent"), "VelloxAI/3");

  const std::string media(COVERAGE_ATTESTATION_MEDIA_TYPE);
  const std::string good = format::canonical_json(attestation());
  struct Case {
    int status;
    std::optional<std::string> type;
    std::string body;
    const char* message;
  };
  // The order of the checks decides the message. Statuses outside 2xx are rejected first, and 302
  // among them shows that a redirect isn't followed. Then come 2xx statuses other than 200 and
  // wrong media types, so the empty 204 fails on status and not on size. With both in order, size
  // is next: 32769 bytes are too many, while 32768 spaces pass that check and fail as JSON.
  const std::vector<Case> cases = {
      {404, media, good, "K2K coverage was rejected"},
      {500, media, good, "K2K coverage was rejected"},
      {302, media, good, "K2K coverage was rejected"},
      {201, media, good, "K2K coverage is unavailable"},
      {204, media, "", "K2K coverage is unavailable"},
      {200, "application/json", good, "K2K coverage is unavailable"},
      {200, media + "; charset=utf-8", good, "K2K coverage is unavailable"},
      {200, std::nullopt, good, "K2K coverage is unavailable"},
      {200, media, "", "K2K coverage response size is invalid"},
      {200, media, std::string(32769, ' '), "K2K coverage response size is invalid"},
      {200, media, std::string(32768, ' '), "K2K coverage response is invalid"},
  };
  for (const Case& c : cases) {
    // Replaced for each case before its request is sent; it reads the case by reference, so it
    // must be used within the same iteration.
    service.override = [&](const vellox::testing::FakePlannerRequest&) {
      return std::optional(vellox::testing::FakePlannerReply{
          .status = c.status, .content_type = c.type, .body = c.body});
    };
    // The base class is expected because the table mixes unavailable and protocol errors; the
    // exact message tells them apart.
    EXPECT_THAT([&] { client.request(REQUEST); }, ThrowsMessage<K2kCoverageError>(StrEq(c.message)))
        << c.status << " " << c.type.value_or("-") << " " << c.body.size();
  }
}

}  // namespace
}  // namespace vellox::console::k2k_coverage
