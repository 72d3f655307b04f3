// The admission client: endpoint rules, the request bytes and headers through the transport
// seam, the signer's failures, and whole exchanges with the fake product service over TLS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/sha256.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/console/managed_model_admission/managed_model_admission.hpp"
#include "vellox/console/testing/fake_product_service.hpp"

namespace vellox::console::managed_model_admission {
namespace {

using base::Json;
using ::testing::ElementsAre;
using ::testing::Pair;
using testing::PRODUCT_HOST;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// 16 characters, the shortest length these tests see accepted; 15 are refused below.
const std::string KEY = "0123456789abcdef";
const std::string ADMISSION_URL =
    std::string("https://") + PRODUCT_HOST + std::string(ADMISSION_PATH);
const std::string STATUS_URL =
    std::string("https://") + PRODUCT_HOST + std::string(ADMISSION_STATUS_PATH);

struct Sent {
  std::string endpoint;
  std::string body;
  HeaderList headers;
};

// A client whose exchanges go to `reply` and are recorded.
struct Seam {
  // Shared with the client's credential, so a test can change the answer or read the calls after
  // the client is built.
  std::shared_ptr<testing::RecordingSigner> signer = std::make_shared<testing::RecordingSigner>();
  std::vector<Sent> sent;
  // Looked up at each exchange rather than copied into the client, so assigning a new function
  // changes what an existing client receives.
  std::function<base::Bytes()> reply = [] {
    const std::string text =
        base::write_json(testing::admission_document(testing::admission_id(1), "importing"));
    return base::Bytes(text.begin(), text.end());
  };
  // The transport captures this, so the Seam must stay in place for as long as the clients it
  // makes are used. Host and transport are overwritten here, whatever options the test passes in.
  ManagedModelAdmissionClient client(ManagedModelAdmissionClientOptions options = {}) {
    options.product_service_host = PRODUCT_HOST;
    options.transport = [this](const std::string& endpoint, const base::Bytes& body,
                               const HeaderList& headers) {
      // Recorded before reply runs, so an exchange whose reply throws is still listed.
      sent.push_back({endpoint, std::string(body.begin(), body.end()), headers});
      return reply();
    };
    return ManagedModelAdmissionClient(
        ManagedModelAdmissionCredential(testing::INSTALLATION_ID, signer), std::move(options));
  }
};

auto invalid(const char* message) { return ThrowsMessage<std::invalid_argument>(StrEq(message)); }

// The rules run in the constructor, so merely building a client is enough to trigger them.
TEST(AdmissionClient, EndpointAndTimeoutRules) {
  Seam seam;
  for (const std::string& endpoint :
       {ADMISSION_URL.substr(0, 8) + PRODUCT_HOST + ":443" + std::string(ADMISSION_PATH),
        ADMISSION_URL + "/", ADMISSION_URL + "?x=1", ADMISSION_URL + "#f",
        "https://user@" + std::string(PRODUCT_HOST) + std::string(ADMISSION_PATH),
        "https://@" + std::string(PRODUCT_HOST) + std::string(ADMISSION_PATH),
        "http://" + std::string(PRODUCT_HOST) + std::string(ADMISSION_PATH),
        "https://other.test" + std::string(ADMISSION_PATH), STATUS_URL,
        "https://" + std::string(PRODUCT_HOST) + ":x" + std::string(ADMISSION_PATH)}) {
    EXPECT_THAT([&] { seam.client({.endpoint = endpoint}); },
                invalid("managed admission endpoint is invalid"))
        << endpoint;
  }
  EXPECT_THAT([&] { seam.client({.status_endpoint = ADMISSION_URL}); },
              invalid("managed admission endpoint is invalid"));
  // Scheme and host compare without regard to case, and a bare ? or # counts as no query or
  // fragment, unlike ?x=1 and #f above.
  for (const std::string& endpoint :
       {std::string("HTTPS://SERVICES.Vellox.TEST") + std::string(ADMISSION_PATH),
        ADMISSION_URL + "?", ADMISSION_URL + "#"}) {
    EXPECT_NO_THROW(seam.client({.endpoint = endpoint})) << endpoint;
  }
  // Below the range, above it, and NaN, which a check written as below 1 or above 60 would let
  // pass.
  for (double seconds : {0.5, 61.0, std::nan("")}) {
    EXPECT_THAT([&] { seam.client({.timeout_seconds = seconds}); },
                invalid("managed admission timeout is invalid"));
  }
  EXPECT_NO_THROW(seam.client({.timeout_seconds = 1}));
  EXPECT_NO_THROW(seam.client({.timeout_seconds = 60}));
  // With only the host and transport set, both URLs are derived from the host and the timeout
  // takes its default of 10 seconds.
  const ManagedModelAdmissionClient defaults = seam.client();
  EXPECT_EQ(defaults.endpoint(), ADMISSION_URL);
  EXPECT_EQ(defaults.status_endpoint(), STATUS_URL);
  EXPECT_EQ(defaults.timeout_seconds(), 10.0);
}

TEST(AdmissionClient, SignsAndSendsTheCanonicalRequests) {
  Seam seam;
  const ManagedModelAdmissionClient client = seam.client();
  // Ends in 999 milliseconds, so rounding would give 1766880001 and show up in the timestamp
  // header.
  const auto now = std::chrono::system_clock::time_point(std::chrono::milliseconds(1766880000999));
  const Json answer = client.enqueue("org/model", "main", KEY, now);
  EXPECT_EQ(answer.at("state"), Json("importing"));
  client.status(testing::admission_id(1), now);

  ASSERT_EQ(seam.sent.size(), 2u);
  const Sent& admit = seam.sent[0];
  EXPECT_EQ(admit.endpoint, ADMISSION_URL);
  // Comparing the whole body pins the canonical form: sorted keys, no spaces and one closing
  // newline. The digest covers these exact bytes, so a change in any of them changes the proof.
  EXPECT_EQ(admit.body,
            R"({"format":"vellox-managed-model-admission-request","installation_id":")" +
                std::string(testing::INSTALLATION_ID) +
                R"(","product_namespace":"ai","provider":"huggingface","repository":"org/model",)"
                R"("requested_revision":"main","schema":1})"
                "\n");
  // Three product headers, four proof headers and the idempotency key; the checks below rely on
  // this order.
  ASSERT_EQ(admit.headers.size(), 8u);
  EXPECT_THAT(std::vector(admit.headers.begin(), admit.headers.begin() + 3),
              ElementsAre(Pair("X-Vellox-Product-Namespace", "ai"),
                          Pair("X-Vellox-Product-Audience", "vellox-ai"),
                          Pair("X-Vellox-Component-Version", "1.0.0")));
  // Hashed again from the recorded body, which ties the digest to the bytes that were sent.
  EXPECT_THAT(admit.headers[3],
              Pair("X-Vellox-Body-SHA256", base::sha256_hex(base::as_bytes(admit.body))));
  EXPECT_EQ(admit.headers[4].first, "X-Vellox-Proof-Nonce");
  EXPECT_EQ(admit.headers[4].second.size(), 43u);
  EXPECT_THAT(admit.headers[5], Pair("X-Vellox-Proof-Signature", testing::SIGNATURE));
  EXPECT_THAT(admit.headers[6],
              Pair("X-Vellox-Proof-Timestamp", "1766880000"));  // cut, not rounded
  EXPECT_THAT(admit.headers[7], Pair("Idempotency-Key", KEY));

  const Sent& status = seam.sent[1];
  EXPECT_EQ(status.endpoint, STATUS_URL);
  EXPECT_EQ(status.body, R"({"admission_id":")" + testing::admission_id(1) +
                             R"(","format":"vellox-managed-model-admission-status-request",)"
                             R"("installation_id":")" +
                             std::string(testing::INSTALLATION_ID) +
                             R"(","product_namespace":"ai","schema":1})"
                             "\n");
  EXPECT_EQ(status.headers.size(), 7u);                          // never an idempotency key
  EXPECT_NE(status.headers[4].second, admit.headers[4].second);  // a fresh nonce

  // The signer signed the path constant, the digest and the proof's own values.
  ASSERT_EQ(seam.signer->calls.size(), 2u);
  // Compared with the headers sent, because a receiver can only check the signature against the
  // values it gets.
  const planning::ProofFields& fields = seam.signer->calls[0];
  EXPECT_EQ(fields.method, "POST");
  EXPECT_EQ(fields.path, ADMISSION_PATH);
  EXPECT_EQ(fields.body_sha256, admit.headers[3].second);
  EXPECT_EQ(fields.nonce, admit.headers[4].second);
  EXPECT_EQ(fields.timestamp, "1766880000");
  EXPECT_EQ(fields.installation_id, testing::INSTALLATION_ID);
  EXPECT_EQ(seam.signer->calls[1].path, ADMISSION_STATUS_PATH);
}

TEST(AdmissionClient, RefusesBadArgumentsBeforeSigning) {
  Seam seam;
  const ManagedModelAdmissionClient client = seam.client();
  // 200 characters, the longest key accepted; one more is refused below.
  const std::string longest = "a" + std::string(199, 'b');
  EXPECT_NO_THROW(client.enqueue("org/model", "main", longest));
  EXPECT_EQ(seam.sent.back().headers.back().second, longest);
  // Taken after the accepted call, so the comparison at the end shows that none of the refused
  // calls reached the signer.
  const std::size_t signed_so_far = seam.signer->count();
  EXPECT_THAT([&] { client.enqueue("org/model", "main", std::string(15, 'a')); },
              invalid("managed admission idempotency key is invalid"));
  // At 21 characters the length is fine, which leaves the leading dash as the reason for the
  // refusal.
  EXPECT_THAT([&] { client.enqueue("org/model", "main", "-" + std::string(20, 'a')); },
              invalid("managed admission idempotency key is invalid"));
  EXPECT_THAT([&] { client.enqueue("org/model", "main", longest + "c"); },
              invalid("managed admission idempotency key is invalid"));
  EXPECT_THAT([&] { client.enqueue("org/model/x", "main", KEY); },
              invalid("managed admission model identity is invalid"));
  EXPECT_THAT([&] { client.enqueue("org/model", "-main", KEY); },
              invalid("managed admission model identity is invalid"));
  EXPECT_THAT([&] { client.status("mma_1"); }, invalid("managed admission identity is invalid"));
  EXPECT_EQ(seam.signer->count(), signed_so_far);
}

TEST(AdmissionClient, SignerAndTransportFailures) {
  Seam seam;
  const ManagedModelAdmissionClient client = seam.client();
  // Two wrong lengths first, then three texts of the right length, 86, that hold padding or the +
  // and / of standard base64.
  for (const std::string& signature :
       {std::string(85, 'S'), std::string(87, 'S'),
        std::string(84, 'S') + "==", std::string(85, 'S') + "+", std::string(85, 'S') + "/"}) {
    seam.signer->answer = signature;
    EXPECT_THAT([&] { client.status(testing::admission_id(1)); },
                ThrowsMessage<ManagedModelAdmissionProtocolError>(
                    StrEq("managed admission device proof is invalid")));
  }
  EXPECT_TRUE(seam.sent.empty());

  // The real signer wrapper on a program that refuses: nothing is sent.
  base::testing::TempDir dir;
  const auto refusing =
      std::make_shared<planning::ExternalInstallationProofSigner>(testing::signer_script(
          dir.path(), "refuse", "echo 'device signer rejected request' >&2; exit 1"));
  // If this transport were reached, its exception would surface as the service being unavailable;
  // the proof message expected below therefore shows that it was not called.
  const ManagedModelAdmissionClient refused(
      ManagedModelAdmissionCredential(testing::INSTALLATION_ID, refusing),
      {.transport = [&](auto&&...) -> base::Bytes { throw std::logic_error("sent"); },
       .product_service_host = PRODUCT_HOST});
  EXPECT_THAT([&] { refused.status(testing::admission_id(1)); },
              ThrowsMessage<ManagedModelAdmissionUnavailableError>(
                  StrEq("managed admission device proof is unavailable")));

  seam.signer->answer = testing::SIGNATURE;
  // An admission error thrown by the transport passes through with its type and message unchanged.
  seam.reply = []() -> base::Bytes {
    throw ManagedModelAdmissionProtocolError("managed admission is not authorized");
  };
  EXPECT_THAT([&] { client.status(testing::admission_id(1)); },
              ThrowsMessage<ManagedModelAdmissionProtocolError>(
                  StrEq("managed admission is not authorized")));
  // Another kind of exception becomes the unavailable error; its own text stays in the nested
  // cause and out of the message.
  seam.reply = []() -> base::Bytes { throw std::runtime_error("socket closed"); };
  EXPECT_THAT([&] { client.status(testing::admission_id(1)); },
              ThrowsMessage<ManagedModelAdmissionUnavailableError>(
                  StrEq("managed admission service is unavailable")));
  // A transport's bytes are read without the built-in transport's size bound.
  seam.reply = [] {
    std::string text =
        base::write_json(testing::admission_document(testing::admission_id(1), "importing"));
    // Trailing spaces leave the JSON valid while taking it past the 16384 bytes that the built-in
    // transport allows.
    text += std::string(20000, ' ');
    return base::Bytes(text.begin(), text.end());
  };
  EXPECT_NO_THROW(client.status(testing::admission_id(1)));
}

// Goes through the built-in transport, so its default headers, TLS context, status rules and size
// bound are exercised here.
TEST(AdmissionClient, ExchangesWithTheProductServiceOverTls) {
  base::testing::TempDir dir;
  testing::FakeProductService service(dir.path());
  const auto signer = std::make_shared<testing::RecordingSigner>();
  // Kept as a variable because the end of the test changes its port; the client built from it
  // holds its own copy.
  ManagedModelAdmissionClientOptions options = service.admission_options();
  const ManagedModelAdmissionClient client(
      ManagedModelAdmissionCredential(testing::INSTALLATION_ID, signer), options);

  const Json admitted = client.enqueue("org/model", "main", KEY);
  EXPECT_EQ(admitted.at("state"), Json("pending_browser_admission"));
  const std::string id = admitted.at("admission_id").as_string();
  service.set_state(id, "ready");
  EXPECT_EQ(client.status(id).at("state"), Json("ready"));
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(*requests[0].header("User-Agent"), "VelloxAI/3");
  EXPECT_EQ(*requests[0].header("Accept"), "application/json");
  EXPECT_EQ(*requests[0].header("Idempotency-Key"), KEY);
  // An absent header is a null pointer, which is why the checks above dereference the result.
  EXPECT_EQ(requests[1].header("Idempotency-Key"), nullptr);

  // Makes the service give one fixed reply from here on. A 302 also carries a Location, so a
  // client that followed redirects would have somewhere to go.
  const auto answer_with = [&](int status, std::string body) {
    // Captures status and body by value because the function outlives this call and answers later
    // requests.
    service.override = [=](const vellox::testing::FakePlannerRequest&) {
      return std::optional(vellox::testing::FakePlannerReply{
          .status = status,
          .content_type = "application/json",
          .body = body,
          .headers =
              status == 302
                  ? std::vector<std::pair<std::string,
                                          std::string>>{{"Location",
                                                         "https://services.vellox.test/elsewhere"}}
                  : std::vector<std::pair<std::string, std::string>>{}});
    };
  };
  // A valid document, so the rows that fail with it fail on status or size and not on parsing.
  const std::string document = base::write_json(testing::admission_document(id, "importing"));
  struct Case {
    int status;
    std::string body;
    const char* message;  // nullptr: accepted
  };
  // The first and third rows pad the document to 16384 and 16385 bytes, the last size accepted and
  // the first refused. 201 and 204 show that other success codes are refused, and 403 has a
  // message of its own.
  const std::vector<Case> cases = {
      {200, document + std::string(16384 - document.size(), ' '), nullptr},
      {202, document, nullptr},
      {200, document + std::string(16385 - document.size(), ' '),
       "managed admission response is invalid"},
      {200, "", "managed admission response is invalid"},
      {201, document, "managed admission service rejected the request"},
      {204, "", "managed admission service rejected the request"},
      {302, document, "managed admission service rejected the request"},
      {404, document, "managed admission service rejected the request"},
      {500, document, "managed admission service rejected the request"},
      {403, document, "managed admission is not authorized"},
  };
  for (const Case& c : cases) {
    answer_with(c.status, c.body);
    // Read again for each row, because the service's list still holds the earlier requests.
    const std::size_t before = service.requests().size();
    if (c.message == nullptr) {
      EXPECT_NO_THROW(client.status(id)) << c.status;
    } else {
      // Matched on the common base type, since the rows yield both protocol and unavailable
      // errors.
      EXPECT_THAT([&] { client.status(id); },
                  ThrowsMessage<ManagedModelAdmissionError>(StrEq(c.message)))
          << c.status << " " << c.body.size();
    }
    EXPECT_EQ(service.requests().size(), before + 1) << "a redirect is never followed";
  }

  // Nothing listens where the host is reached.
  options.connect_to[0].to_port = 1;
  // A new client is needed: options are taken by value at construction, so the changed port does
  // not reach the first one.
  const ManagedModelAdmissionClient unreachable(
      ManagedModelAdmissionCredential(testing::INSTALLATION_ID, signer), options);
  EXPECT_THAT([&] { unreachable.status(id); },
              ThrowsMessage<ManagedModelAdmissionUnavailableError>(
                  StrEq("managed admission service is unavailable")));
}

}  // namespace
}  // namespace vellox::console::managed_model_admission
