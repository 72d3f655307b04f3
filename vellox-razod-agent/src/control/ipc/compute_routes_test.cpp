// The compute substitution and compute-provider enrollment routes over a real loopback server,
// with the real stores attached: typed bodies in, typed documents or the stores' codes out, and
// nothing stored for a refused request.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/json.hpp"
#include "base/sha256.hpp"
#include "base/sqlite.hpp"
#include "vellox-razod-agent/src/control/ipc/testing/ai_control_server.hpp"
#include "vellox-razod-agent/src/stores/compute_substitution/testing/documents.hpp"

namespace vellox_razod_agent::ipc {
namespace {

namespace cs = compute_substitution;
namespace cpe = compute_provider_enrollment;
using testing::error_body;

// Puts both real stores into the agent of a running control server, on files in that server's
// directory. Each test starts with empty stores, so counts and receipts are its own.
class ComputeRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Held until SetUp returns, because the agent is moved out, given its stores and moved back in
    // place. Nobody taking the lock can see it half way.
    auto guard = server_.agent_->lock();
    // Each open gives either a store or an error. The std::get calls below throw on an error, so a
    // store that can't be opened fails the test here instead of at its first request.
    auto substitution = cs::ComputeSubstitutionStore::open(
        server_.dir_.path() / "compute-substitution", cs::testing::test_keyring());
    auto enrollment = cpe::ComputeProviderEnrollmentStore::open(server_.dir_.path() /
                                                                "compute-provider-enrollment");
    **guard = std::move(**guard)
                  .with_compute_substitution_store(std::make_unique<cs::ComputeSubstitutionStore>(
                      std::get<cs::ComputeSubstitutionStore>(std::move(substitution))))
                  .with_compute_provider_enrollment_store(
                      std::make_unique<cpe::ComputeProviderEnrollmentStore>(
                          std::get<cpe::ComputeProviderEnrollmentStore>(std::move(enrollment))));
  }
  // Reads the file through its own read-only connection, so it sees only what the store has
  // committed. The statement must yield a row whose first column is an integer.
  std::int64_t count(std::string_view sql) {
    auto connection = base::sqlite::Connection::open(
        server_.dir_.path() / "compute-substitution" / "compute-substitution.sqlite3",
        {.read_only = true});
    return connection.query_one(sql).value()[0].integer();
  }
  // Sends the server's valid member session whichever product is named, so asking as "quarn"
  // changes the product alone. The last CRLF pair ends the header block.
  testing::RawReply get(std::string_view target, std::string_view product = "ai") {
    return server_.send(server_.head("GET", target,
                                     "X-Vellox-Product: " + std::string(product) +
                                         "\r\nX-Vellox-Member-Session: " + server_.member_ +
                                         "\r\n\r\n"));
  }
  // The indentation is deliberate: the session route takes JSON in any layout, while the
  // enrollment route below refuses all but the canonical text.
  static std::string body_of(const cs::AuthorizedComputeSessionRequest& request) {
    return base::write_json(request.to_json(), {.indent = 2});  // any layout is read
  }

  testing::AiControlServer server_;
};

TEST_F(ComputeRoutesTest, ASessionReservesSignedDemandAndIsReadBack) {
  // Two shards of 6 and 4 units, both still valid, so the receipt must show 10 units required and
  // 10 reserved.
  const auto request =
      cs::testing::session_request({cs::testing::demand("a", 6, server_.now_ + 600),
                                    cs::testing::demand("b", 4, server_.now_ + 900)});
  const auto started =
      server_.send(server_.post("/razod/v2/community-compute/sessions", body_of(request)));
  ASSERT_EQ(started.status, 201) << started.body;
  const base::Json status = base::parse_json(started.body);
  EXPECT_EQ(status.at("reserved_units").to_uint64(), 10u);
  EXPECT_EQ(status.at("required_units").to_uint64(), 10u);
  EXPECT_EQ(status.at("state").as_string(), "returning_compute");
  EXPECT_EQ(status.at("format").as_string(), "vellox-compute-substitution-session-receipt-v1");
  EXPECT_EQ(status.at("normalized_units").as_string(), "vx-normalized-compute-v1");
  // Repeated: the same session, nothing new recorded.
  const std::int64_t events = count("SELECT COUNT(*) FROM compute_event");
  // The request has no separate key, yet sending it again gives the first receipt back, session id
  // included. The event count shows that the demand wasn't reserved a second time.
  EXPECT_EQ(
      server_.send(server_.post("/razod/v2/community-compute/sessions", body_of(request))).body,
      started.body);
  EXPECT_EQ(count("SELECT COUNT(*) FROM compute_event"), events);
  const std::string id = status.at("session_id").as_string();
  const auto read = get("/razod/v2/community-compute/sessions/" + id);
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.body, started.body);
  // Another product gets the answer for a session that doesn't exist, so it can't learn that this
  // one does.
  EXPECT_EQ(get("/razod/v2/community-compute/sessions/" + id, "quarn").body,
            error_body("compute_substitution_not_found"));
  // An empty id is a malformed request, not a session that wasn't found.
  EXPECT_EQ(get("/razod/v2/community-compute/sessions/").body,
            error_body("compute_substitution_invalid_schema"));
}

TEST_F(ComputeRoutesTest, RefusedSessionRequestsAnswerTheirCodeAndStoreNothing) {
  // Family and namespace both say quarn, so the binding agrees with itself and isn't refused for a
  // mismatch between the two.
  auto quarn_binding =
      cs::testing::session_request({cs::testing::demand("a", 6, server_.now_ + 60)});
  quarn_binding.binding.product_family = cs::WorkProductFamily::Quarn;
  quarn_binding.binding.profile_namespace = "quarn.archive.compute.v1";
  auto tampered = cs::testing::session_request({cs::testing::demand("a", 6, server_.now_ + 60)});
  // Changed from 6 to 60 after the shard was signed, so the signature no longer matches the
  // payload.
  tampered.demand_shards[0].payload.normalized_units = 60;
  // Properly signed but over since one second ago. It passes the signature check, and its 409 sets
  // it apart from the malformed requests' 400.
  auto expired = cs::testing::session_request({cs::testing::demand("a", 6, server_.now_ - 1)});
  struct Case {
    const char* name;
    std::string body;
    int status;
    const char* code;
  } cases[] = {
      {"not JSON", "{", 400, "compute_substitution_invalid_schema"},
      {"an extra member", "{\"x\":1}", 400, "compute_substitution_invalid_schema"},
      {"a quarn binding", body_of(quarn_binding), 400, "compute_substitution_invalid_schema"},
      {"a bad signature", body_of(tampered), 400, "compute_substitution_invalid_signature"},
      {"an expired shard", body_of(expired), 409, "compute_substitution_expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = server_.send(server_.post("/razod/v2/community-compute/sessions", c.body));
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, error_body(c.code));
    // The database is new for this test and no case may record an event, so the count stays 0
    // throughout, not just unchanged.
    EXPECT_EQ(count("SELECT COUNT(*) FROM compute_event"), 0);
  }
  // The session of 64 'e's isn't the server's member. The answer is the one for an unknown compute
  // session, not a code of its own.
  const auto stranger = server_.send(server_.post("/razod/v2/community-compute/sessions",
                                                  body_of(cs::testing::session_request({})), "",
                                                  std::string(64, 'e')));
  EXPECT_EQ(stranger.status, 404);
  EXPECT_EQ(stranger.body, error_body("compute_substitution_not_found"));
}

// Gives each field a well-formed digest that is the same on every run and differs from label to
// label.
std::string digest(std::string_view label) { return base::sha256_hex(base::as_bytes(label)); }

std::string canonical(const base::Json& value) { return control_canonical(value); }

// Takes one enrollment from registered to preparing, sending repeats, malformed texts and a
// foreign product on the way. Each accepted step answers a receipt, and reading the enrollment
// answers the latest.
TEST_F(ComputeRoutesTest, AnEnrollmentRegistersMovesAndIsReadByItsOwnProductOnly) {
  cpe::ComputeProviderEnrollmentRequest request{
      .adapter_namespace = "ai.personal.compute.capture.v1",
      .capability_manifest_sha256 = digest("capability"),
      .consent_generation = 1,
      .consent_receipt_sha256 = digest("consent"),
      .device_id_sha256 = digest("device"),
      .format = std::string(cpe::REQUEST_FORMAT),
      .idempotency_key_sha256 = digest("key"),
      .installation_id_sha256 = digest("installation"),
      .opt_in = true,
      .product = cpe::ComputeProviderProduct::Ai,
      .version = 1};
  const std::string body = canonical(request.to_json());
  const auto registered =
      server_.send(server_.post("/razod/v2/compute-provider/enrollments", body));
  ASSERT_EQ(registered.status, 201) << registered.body;
  const auto receipt = cpe::parse_receipt(registered.body);
  EXPECT_EQ(receipt.state, cpe::ComputeProviderEnrollmentState::Registered);
  // The same idempotency key with the same content answers the first receipt, byte for byte, and
  // makes no second enrollment.
  EXPECT_EQ(server_.send(server_.post("/razod/v2/compute-provider/enrollments", body)).body,
            registered.body);
  // Only the canonical text of the typed document is read.
  EXPECT_EQ(server_.send(server_.post("/razod/v2/compute-provider/enrollments", " " + body)).body,
            error_body("noncanonical_json"));
  base::Json extra = request.to_json();
  // Written canonically again below, so the text itself passes and the extra member is what is
  // refused: invalid_contract, not noncanonical_json.
  extra.as_object().insert_or_assign("extra", 1);
  EXPECT_EQ(
      server_.send(server_.post("/razod/v2/compute-provider/enrollments", canonical(extra))).body,
      error_body("invalid_contract"));
  // Product and adapter namespace change together, so the document is consistent; it is refused
  // because it doesn't fit the member sending it.
  cpe::ComputeProviderEnrollmentRequest other_product = request;
  other_product.product = cpe::ComputeProviderProduct::Quarn;
  other_product.adapter_namespace = "quarn.localize.compute.capture.v1";
  const auto refused = server_.send(
      server_.post("/razod/v2/compute-provider/enrollments", canonical(other_product.to_json())));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, error_body("compute_provider_unauthorized_adapter"));

  const cpe::ComputeProviderEnrollmentTransitionRequest step{
      .enrollment_id = receipt.enrollment_id,
      .evidence_kind = cpe::ComputeProviderEvidenceKind::InventoryAndRuntime,
      .evidence_receipt_sha256 = digest("inventory"),
      .format = std::string(cpe::TRANSITION_FORMAT),
      .idempotency_key_sha256 = digest("step"),
      .target_state = cpe::ComputeProviderEnrollmentState::Preparing,
      .version = 1};
  const auto moved = server_.send(server_.post("/razod/v2/compute-provider/enrollments/transitions",
                                               canonical(step.to_json())));
  ASSERT_EQ(moved.status, 200) << moved.body;
  // Receipts form a chain: the new one names the registration's receipt as the one before it.
  EXPECT_EQ(cpe::parse_receipt(moved.body).previous_receipt_id, receipt.receipt_id);
  const auto status = get("/razod/v2/compute-provider/enrollments/" + receipt.enrollment_id);
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body, moved.body);
  EXPECT_EQ(get("/razod/v2/compute-provider/enrollments/" + receipt.enrollment_id, "quarn").body,
            error_body("compute_provider_not_found"));
  // Needs a key of its own, or it could be taken for a repeat of `step`. The evidence kind changes
  // along with the target, which leaves the jump from Preparing straight to Eligible as what is
  // wrong.
  auto skip = step;
  skip.idempotency_key_sha256 = digest("skip");
  skip.target_state = cpe::ComputeProviderEnrollmentState::Eligible;
  skip.evidence_kind = cpe::ComputeProviderEvidenceKind::EligibilityPolicy;
  const auto invalid = server_.send(server_.post(
      "/razod/v2/compute-provider/enrollments/transitions", canonical(skip.to_json())));
  EXPECT_EQ(invalid.status, 409);
  EXPECT_EQ(invalid.body, error_body("compute_provider_invalid_transition"));
  // The refused jump left no receipt: the enrollment still reads as Preparing.
  EXPECT_EQ(get("/razod/v2/compute-provider/enrollments/" + receipt.enrollment_id).body,
            moved.body);
}

// Replaces both stores with ones that refuse everything for a data fault, and checks that each
// route passes on its store's own code.
TEST_F(ComputeRoutesTest, RefusingStoresAnswerTheirCorruptCode) {
  {
    // The lock belongs to this block, so it is released before the requests below.
    auto guard = server_.agent_->lock();
    **guard = std::move(**guard)
                  .with_compute_substitution_store(std::make_unique<cs::ComputeSubstitutionStore>(
                      cs::ComputeSubstitutionStore::refusing(
                          *cs::data_fault(cs::ComputeSubstitutionError::Corrupt))))
                  .with_compute_provider_enrollment_store(
                      std::make_unique<cpe::ComputeProviderEnrollmentStore>(
                          cpe::ComputeProviderEnrollmentStore::refusing(
                              *cpe::data_fault(cpe::ComputeProviderEnrollmentError::Corrupt))));
  }
  // No session has this id, yet the answer is 503 and not a not-found: a store that can't be read
  // must not claim that something is absent.
  const auto session = get("/razod/v2/community-compute/sessions/" + digest("s"));
  EXPECT_EQ(session.status, 503);
  EXPECT_EQ(session.body, error_body("compute_substitution_corrupt"));
  const auto enrollment = get("/razod/v2/compute-provider/enrollments/" + digest("e"));
  EXPECT_EQ(enrollment.status, 503);
  EXPECT_EQ(enrollment.body, error_body("compute_provider_corrupt_state"));
}

}  // namespace
}  // namespace vellox_razod_agent::ipc
