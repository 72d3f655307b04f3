// The routes that reach the stores start-up attaches, over a real loopback server, with the stores
// (and the stand-ins of this build) attached as start-up attaches them.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/testing/temp_dir.hpp"
#include "vellox-razod-agent/src/control/ipc/ipc.hpp"
#include "vellox-razod-agent/src/control/ipc/testing/raw_client.hpp"
#include "vellox-razod-agent/src/documents/smart_offload/testing/requests.hpp"
#include "vellox-razod-agent/src/documents/work_provenance/testing/observations.hpp"
#include "vellox-razod-agent/src/runtime/network_runtime/network_runtime.hpp"
#include "vellox-razod-agent/src/stores/compute_substitution/testing/documents.hpp"
#include "vellox-razod-agent/src/stores/repository/repository.hpp"
#include "vellox-razod-agent/src/stores/state/testing/signed_resolution.hpp"

namespace vellox_razod_agent::ipc {
namespace {

namespace nr = network_runtime;
namespace cs = compute_substitution;
namespace cpe = compute_provider_enrollment;
using namespace std::chrono_literals;

const std::string TOKEN(64, 'c');

class AttachedRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto downloads = std::make_unique<state::Agent>(state::Agent::with_repository(
        state::testing::test_resolver(), std::make_unique<state::SystemIds>(),
        state::PRODUCT_CACHE_LIMIT_BYTES, state::Mode::Auto,
        repository::SqliteStateRepository::open_selected(dir_.path() / "state" / "agent-state.db",
                                                         std::nullopt)));
    const auto primary = nr::NetworkProductRegistration::primary(nr::NetworkProductNamespace::Quarn,
                                                                 "1.2.3", 7, "linux-x64");
    const auto now =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
    auto previews = smart_offload::SqliteSmartOffloadStore::open_selected(dir_.path() / "state" /
                                                                          "agent-state.db");
    auto ledger = work_provenance::WorkProvenanceStore::open(dir_.path() / "work-provenance");
    nr::SharedNetworkAgent shared =
        nr::SharedNetworkAgent::new_leased(std::move(downloads), primary, now)
            .with_smart_offload_store(nr::attach_smart_offload_store(
                std::get<smart_offload::SqliteSmartOffloadStore>(std::move(previews))))
            .with_work_provenance_store(nr::attach_work_provenance_store(
                std::get<work_provenance::WorkProvenanceStore>(std::move(ledger))))
            .with_compute_substitution_store(std::make_unique<cs::ComputeSubstitutionStore>(
                std::get<cs::ComputeSubstitutionStore>(cs::ComputeSubstitutionStore::open(
                    dir_.path() / "compute-substitution", cs::testing::test_keyring()))))
            .with_compute_provider_enrollment_store(
                std::make_unique<cpe::ComputeProviderEnrollmentStore>(
                    std::get<cpe::ComputeProviderEnrollmentStore>(
                        cpe::ComputeProviderEnrollmentStore::open(dir_.path() /
                                                                  "compute-provider-enrollment"))));
    session_ = *shared.own_member_session();
    server_ = LoopbackIpcServer::bind_shared_on_port(
        std::make_shared<SharedAgent>(std::move(shared)), TOKEN, 0);
  }

  struct Answer {
    int status = 0;
    std::string body;
  };
  Answer post(const std::string& target, const std::string& body, const std::string& extra = "",
              bool json = true) {
    return send("POST", target, body, extra, json);
  }
  Answer send(const std::string& method, const std::string& target, const std::string& body,
              const std::string& extra, bool json) {
    std::string text = method + " " + target +
                       " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_->port()) +
                       "\r\nX-Vellox-Razod-Session: " + TOKEN + "\r\n" + extra;
    if (json) text += "Content-Type: application/json\r\n";
    if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    const int fd = testing::connect_loopback(server_->port());
    testing::send_bytes(fd, text + "\r\n" + body);
    const std::string raw = testing::read_to_end(fd);
    ::close(fd);
    return {testing::status_of(raw), testing::body_of(raw)};
  }
  std::string quarn() const {
    return "X-Vellox-Product: quarn\r\nX-Vellox-Member-Session: " + session_ + "\r\n";
  }
  static std::string error(std::string_view code) {
    return "{\"error\":\"" + std::string(code) + "\"}\n";
  }

  base::testing::TempDir dir_;
  std::string session_;
  std::unique_ptr<LoopbackIpcServer> server_;
};

std::string claim_body(const std::string& binding,
                       const std::string& format = "vellox-ai-content-claim", int version = 1,
                       const std::string& extra = "") {
  return "{\"binding\":" + binding + extra + ",\"format\":\"" + format +
         "\",\"registration\":{\"app_build\":3,\"app_version\":\"2.0.0\",\"format\":"
         "\"vellox-razod-product-registration\",\"lease_seconds\":60,\"platform\":\"linux-x64\","
         "\"product\":\"ai\",\"version\":1},\"version\":" +
         std::to_string(version) + "}\n";
}

TEST_F(AttachedRoutesTest, ContentClaimsAreReadStrictlyThenRefusedByTheUnbuiltAuthority) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    const char* code;
  };
  const std::string big_binding = "{\"p\":\"" + std::string(16400, 'x') + "\"}";
  const std::vector<Case> cases = {
      {"a well-formed claim", claim_body("{\"manifest\":1}"), 503, "content_binding_storage"},
      {"another format", claim_body("{}", "vellox-other"), 400, "invalid_content_claim"},
      {"another version", claim_body("{}", "vellox-ai-content-claim", 2), 400,
       "invalid_content_claim"},
      {"an unknown member", claim_body("{}", "vellox-ai-content-claim", 1, ",\"extra\":1"), 400,
       "invalid_content_claim"},
      {"a binding over 16384 bytes", claim_body(big_binding), 400, "invalid_content_claim"},
      {"white space", "{ \"binding\":{}}\n", 400, "noncanonical_json"},
      {"no line feed", "{}", 400, "noncanonical_json"},
      {"not JSON", "{", 400, "invalid_json"},
      {"over 20480 bytes", claim_body("{\"p\":\"" + std::string(20480, 'x') + "\"}"), 413,
       "request_too_large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = post("/razod/v2/content-bindings", c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, error(c.code));
  }
  EXPECT_EQ(post("/razod/v2/content-bindings", claim_body("{}"), "", false).status, 415);
}

TEST_F(AttachedRoutesTest, StoreRoutesCheckTheCallerAndTheirBodiesThenMeetTheirStores) {
  struct Case {
    const char* method;
    std::string target;
    std::string body;
    std::string extra;
    int status;
    const char* code;
  };
  const std::string preview = "/razod/v2/smart-offload/previews/" + std::string(64, 'a');
  const std::string key = "Idempotency-Key: observation-0001\r\n";
  const std::vector<Case> cases = {
      {"POST", "/razod/v2/work-provenance/observations", "{}\n", quarn(), 400,
       "work_provenance_invalid_idempotency_key"},
      {"POST", "/razod/v2/work-provenance/observations", "{}\n", key, 403,
       "work_provenance_unauthorized"},
      {"POST", "/razod/v2/work-provenance/observations", "{}\n", key + quarn(), 400,
       "work_provenance_invalid_schema"},
      {"POST", "/razod/v2/work-provenance/observations", "{ }", key + quarn(), 400,
       "work_provenance_noncanonical_json"},
      {"GET", preview, "", "", 403, "smart_offload_product_unauthorized"},
      {"GET", preview, "", quarn(), 404, "smart_offload_preview_not_found"},
      {"POST", "/razod/v2/smart-offload/previews", "{}\n", "", 400,
       "smart_offload_invalid_request"},
      {"POST", "/razod/v2/smart-offload/previews", "{}\n", quarn(), 400,
       "smart_offload_invalid_request"},
      {"POST", "/razod/v2/smart-offload/previews", "{ }", quarn(), 400,
       "smart_offload_invalid_request"},
      {"GET", "/razod/v2/community-compute/sessions/s1", "", quarn(), 404,
       "compute_substitution_not_found"},
      {"POST", "/razod/v2/community-compute/sessions", "{", quarn(), 400,
       "compute_substitution_invalid_schema"},
      {"POST", "/razod/v2/community-compute/sessions", "{ }", quarn(), 400,
       "compute_substitution_invalid_schema"},
      {"GET", "/razod/v2/compute-provider/enrollments/e1", "", "", 404,
       "compute_provider_not_found"},
      {"GET", "/razod/v2/compute-provider/enrollments/e1", "", quarn(), 400,
       "compute_provider_invalid_request"},
      {"POST", "/razod/v2/compute-provider/enrollments", "{\"product\":\"ai\"}\n", quarn(), 400,
       "invalid_contract"},
      {"POST", "/razod/v2/compute-provider/enrollments/transitions", "{\"enrollment_id\":\"e1\"}\n",
       "", 400, "invalid_contract"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body);
    const Answer answer =
        send(c.method, c.target, c.body, c.extra, c.method == std::string("POST"));
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, error(c.code));
  }
}

TEST_F(AttachedRoutesTest, PreviewsAndObservationsAreAnsweredFromTheStores) {
  namespace so = smart_offload;
  namespace wp = work_provenance;
  const auto now =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  // A preview is decided once per request id and fetched again by its plan id.
  const std::string body = so::testing::canonical_text(so::testing::k2k_request(now));
  const Answer created = post("/razod/v2/smart-offload/previews", body, quarn());
  ASSERT_EQ(created.status, 200) << created.body;
  const auto decision = so::SmartOffloadPreviewDecision::read(base::parse_json(created.body));
  ASSERT_TRUE(decision);
  EXPECT_EQ(decision->plan_id, so::testing::label_digest(body));
  EXPECT_EQ(decision->eligibility, so::EligibilityClass::FreeRecoverable);
  EXPECT_EQ(post("/razod/v2/smart-offload/previews", body, quarn()).body, created.body);
  const Answer fetched =
      send("GET", "/razod/v2/smart-offload/previews/" + decision->plan_id, "", quarn(), false);
  EXPECT_EQ(fetched.status, 200);
  EXPECT_EQ(fetched.body, created.body);
  // The same request id with other facts; a clock too far from the agent's; another product.
  auto later = so::testing::k2k_request(now);
  later.artifact.logical_bytes += 1;
  EXPECT_EQ(
      post("/razod/v2/smart-offload/previews", so::testing::canonical_text(later), quarn()).body,
      error("smart_offload_idempotency_conflict"));
  EXPECT_EQ(post("/razod/v2/smart-offload/previews",
                 so::testing::canonical_text(so::testing::k2k_request(now - 61, "req-2")), quarn())
                .body,
            error("smart_offload_invalid_request"));
  EXPECT_EQ(post("/razod/v2/smart-offload/previews",
                 so::testing::canonical_text(so::testing::k2k_request(now, "req-3", "ai")), quarn())
                .status,
            403);

  // An observation is answered with its receipt, and again for the same key and bytes.
  const std::string key = "Idempotency-Key: observation-0001\r\n";
  const std::string observation = wp::testing::body_of(wp::testing::archive_observation());
  const Answer recorded =
      post("/razod/v2/work-provenance/observations", observation, key + quarn());
  ASSERT_EQ(recorded.status, 200) << recorded.body;
  const auto receipt = wp::WorkObservationReceipt::read(base::parse_json(recorded.body));
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->sequence, 1u);
  EXPECT_EQ(receipt->previous_event_sha256, std::nullopt);
  EXPECT_EQ(post("/razod/v2/work-provenance/observations", observation, key + quarn()).body,
            recorded.body);
  // Quarn may report only its archive and localization work; the fact is recorded once.
  auto mods = wp::testing::archive_observation("mods");
  mods.profile_namespace = "quarn.mods.profile.v1";
  mods.work_class = "mod-profile-production";
  mods.evidence_kind = "vellox-quarn-k2k-contribution-receipt-v1";
  EXPECT_EQ(post("/razod/v2/work-provenance/observations", wp::testing::body_of(mods),
                 "Idempotency-Key: observation-0002\r\n" + quarn())
                .body,
            error("work_provenance_unauthorized"));
  auto again = wp::testing::archive_observation();
  again.lineage_root_sha256 = wp::testing::label_digest("another lineage");
  EXPECT_EQ(post("/razod/v2/work-provenance/observations", wp::testing::body_of(again),
                 "Idempotency-Key: observation-0003\r\n" + quarn())
                .body,
            error("work_provenance_replay"));
  auto ai = wp::testing::archive_observation("ai");
  ai.product_family = wp::WorkProductFamily::Ai;
  ai.profile_namespace = "ai.archive.compute.v1";
  ai.evidence_kind = "vellox-ai-archive-receipt-v1";
  EXPECT_EQ(post("/razod/v2/work-provenance/observations", wp::testing::body_of(ai),
                 "Idempotency-Key: observation-0004\r\n" + quarn())
                .body,
            error("work_provenance_unauthorized"));
}

TEST_F(AttachedRoutesTest, TheNetworkStatusCarriesTheDisabledReserve) {
  const Answer answer = send("GET", "/razod/v2/network", "", "", false);
  ASSERT_EQ(answer.status, 200);
  const base::Json reserve = *base::parse_json(answer.body).as_object().find("reserve");
  EXPECT_EQ(control_canonical(reserve),
            "{\"counters\":{\"bytes_admitted\":0,\"bytes_evicted\":0,\"bytes_served\":0,"
            "\"placements_accepted\":0,\"placements_rejected\":0},\"enabled\":false,\"format\":"
            "\"vellox-network-reserve-status\",\"maximum_bytes\":104857600,\"object_count\":0,"
            "\"payload_capacity_bytes\":100663296,\"used_bytes\":0,\"version\":1}\n");
}

}  // namespace
}  // namespace vellox_razod_agent::ipc
