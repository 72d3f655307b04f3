// The admission routes through the real loopback server and its session layer: the manager over a
// real store file, the admission client over TLS to the fake product service with the device
// signer as a real child process, and the download starter on the loopback agent client against a
// fake agent.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/console/app/app.hpp"
#include "vellox/console/app/internal.hpp"
#include "vellox/console/managed_model_admission/managed_model_admission.hpp"
#include "vellox/console/razod/client.hpp"
#include "vellox/console/testing/app_test_support.hpp"
#include "vellox/console/testing/fake_product_service.hpp"
#include "vellox/console/testing/razod_fake_agent.hpp"
#include "vellox/library/model_residency.hpp"

namespace vellox::console::managed_model_admission {
namespace {

namespace fs = std::filesystem;
using app::testing::AppHarness;
using app::testing::AppHarnessOptions;
using app::testing::HttpAnswer;
using base::Json;

// Both routes share this path: GET lists, POST admits.
const std::string LIST = "/api/v1/network/models/admissions";
const base::http_client::Headers KEY = {{"Idempotency-Key", "admission-key-0001"}};

// The agent's record of a started download, as it answers a pull.
Json download_document(const std::string& id, const Json& command) {
  Json d = base::parse_json(
      R"({"format":"vellox-razod-download","version":2,"resolved_revision":null,)"
      R"("stage":"fetch","logical_bytes":100,)"
      R"("required_transport_bytes":100,"local_reused_bytes":0,"downloaded_bytes":0,)"
      R"("uploaded_bytes":0,"sources":{"peer_bytes":0,"lan_bytes":0,"organization_seed_bytes":0,)"
      R"("managed_seed_bytes":0,"origin_bytes":0,"relay_bytes":0,"discarded_bytes":0},)"
      R"("rates":{"download_bytes_per_second":0,"upload_bytes_per_second":0},)"
      R"("cancel_requested":false,"created_at":"2026-12-28T00:00:00Z","started_at":null,)"
      R"("finished_at":null,"error":null,"status":"queued"})");
  d["id"] = id;
  Json source = command.at("source");
  // The starter omits the path for an automatic selection, while the agent's record carries it as
  // null, so it is filled in here.
  if (!source.at("selection").find("path")) source["selection"]["path"] = nullptr;
  d["source"] = source;
  d["mode"] = command.at("mode");
  d["target"] = command.at("target");
  return d;
}

// Members are destroyed in reverse order, so the harness goes first, while the agent and service
// it talks to and the folder with the signing script still exist. The folder is declared first
// because the service is built from its path.
struct Live {
  base::testing::TempDir dir;
  testing::FakeProductService service{dir.path()};
  // Each pull gets the same id, 32 times the letter d, whatever its key, so tests can compare
  // download_id with a fixed value. Two admissions started in one test therefore share that id.
  razod::testing::FakeAgent agent{[](const razod::testing::SeenRequest& request) {
    return razod::testing::json_reply(
        download_document(std::string(32, 'd'), base::parse_json(request.body)), 201);
  }};
  std::unique_ptr<AppHarness> harness;

  // With false the client pointer stays null, and the app then comes up without an admission
  // manager.
  explicit Live(bool with_client = true) {
    std::shared_ptr<const ManagedModelAdmissionClient> client;
    if (with_client) {
      const auto signer = std::make_shared<planning::ExternalInstallationProofSigner>(
          testing::signing_script(dir.path()));
      client = std::make_shared<ManagedModelAdmissionClient>(
          ManagedModelAdmissionCredential(testing::INSTALLATION_ID, signer),
          service.admission_options());
    }
    harness = std::make_unique<AppHarness>(
        AppHarnessOptions{.razod_client = std::make_shared<razod::LoopbackRazodAgentClient>(
                              agent.endpoint(), razod::testing::TOKEN),
                          .configure = [client](app::CreateAppOptions& options) {
                            // The pointer is captured by value, so the callback does not depend on
                            // this constructor's local variable.
                            options.managed_model_admission_client = client;
                          }});
  }
  // Calls that leave out the key all send the same one; a test that wants a second admission has
  // to pass its own.
  HttpAnswer admit(const std::string& body, const base::http_client::Headers& key = KEY) {
    return harness->call("POST", LIST, body, key);
  }
};

TEST(AdmissionRoutes, WithoutAnAdmissionClient) {
  Live live(false);
  EXPECT_EQ(live.harness->state().managed_model_admissions, nullptr);
  const HttpAnswer list = live.harness->call("GET", LIST);
  EXPECT_EQ(list.status, 200);
  // Compared as text, not as parsed JSON, so this also pins the key order and the compact form of
  // the answer.
  EXPECT_EQ(list.body,
            R"({"admissions":[],"format":"vellox-local-managed-model-admission-list","schema":1})");
  const HttpAnswer refused = live.admit(R"({"repository":"org/model"})");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.json(),
            base::parse_json(R"({"detail":"managed_model_admissions_unavailable"})"));
  // A key the download route would take is too short for an admission.
  EXPECT_EQ(
      live.admit(R"({"repository":"org/model"})", {{"Idempotency-Key", "short-key-15chr"}}).status,
      422);
  // The session check comes before the handler: the same request with a session got 200 above.
  EXPECT_EQ(live.harness->call("GET", LIST, "", {}, /*with_session=*/false).status, 401);
  EXPECT_TRUE(live.service.requests().empty());
}

TEST(AdmissionRoutes, AReadyAdmissionStartsItsDownloadAndIsListed) {
  Live live;
  EXPECT_EQ(live.harness->call("GET", LIST).json().at("admissions"), Json::array());
  // An admission that is ready at once makes enqueue start the download inside the POST itself, so
  // the test needs no poll.
  live.service.initial_state = "ready";
  const HttpAnswer admitted =
      live.admit(R"({"repository":"org/model","revision":"v1","target":"model","residency":"k2k",)"
                 R"("selection_mode":"file","selection_path":"weights/model.gguf"})");
  ASSERT_EQ(admitted.status, 202) << admitted.body;
  const Json record = admitted.json();
  EXPECT_EQ(record.at("state"), Json("ready"));
  // The id in the POST's own answer shows that the agent was asked before the route replied.
  EXPECT_EQ(record.at("download_id"), Json(std::string(32, 'd')));
  EXPECT_EQ(record.at("residency"), Json("k2k"));
  EXPECT_EQ(record.at("acquisition_cancelled"), Json(false));

  // The product service got the signed request; the agent a model pull under the admission key.
  const auto requests = live.service.requests();
  // One request means the admission alone, with no status request after it. The check is fatal
  // because the next lines index the first element.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(*requests[0].header("Idempotency-Key"), "admission-key-0001");
  EXPECT_EQ(*requests[0].header("X-Vellox-Proof-Signature"), testing::SIGNATURE);
  const razod::testing::SeenRequest pull = live.agent.last();
  EXPECT_EQ(pull.target, "/razod/v2/downloads");
  // The agent sees a key derived from the admission's identity, not the console's Idempotency-Key,
  // which went to the product service only.
  EXPECT_EQ(*pull.header("Idempotency-Key"),
            "managed-admission:" + record.at("admission_id").as_string());
  const Json command = base::parse_json(pull.body);
  EXPECT_EQ(command.at("mode"), Json("auto"));
  EXPECT_EQ(command.at("target"), Json("model"));
  EXPECT_EQ(command.at("source").at("requested_revision"), Json("v1"));
  EXPECT_EQ(command.at("source").at("selection"),
            base::parse_json(R"({"mode":"file","path":"weights/model.gguf"})"));
  // The residency is looked up by download id, the one the agent returned, not by admission id.
  EXPECT_EQ(live.harness->context().download_residency->desired(std::string(32, 'd')),
            std::optional<std::string>("k2k"));

  const Json listed = live.harness->call("GET", LIST).json();
  ASSERT_EQ(listed.at("admissions").size(), 1u);
  // The list gives back exactly what the POST answered, download_id included, so the record was
  // stored in its final form before the reply.
  EXPECT_EQ(listed.at("admissions").at(0), record);
  // Only the owner may read or write the store file.
  EXPECT_EQ(base::testing::mode_of(live.harness->state_folder() / "managed-model-admissions.json"),
            0600u);

  // An automatic selection reaches the agent without a path.
  live.admit(R"({"repository":"org/other"})", {{"Idempotency-Key", "admission-key-0002"}});
  // No selection was given in the body, so the mode falls back to auto and the null path is
  // dropped from the command.
  EXPECT_EQ(base::parse_json(live.agent.last().body).at("source").at("selection"),
            base::parse_json(R"({"mode":"auto"})"));
}

TEST(AdmissionRoutes, FailuresOfTheProductServiceAndTheStore) {
  Live live;
  // Every request to the product service now gets a 500, which the client reports as a
  // ManagedModelAdmissionError and the route turns into a 503.
  live.service.override = [](const vellox::testing::FakePlannerRequest&) {
    return std::optional(vellox::testing::FakePlannerReply{
        .status = 500, .content_type = "application/json", .body = "{}"});
  };
  const HttpAnswer refused = live.admit(R"({"repository":"org/model"})");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.json().at("detail"), Json("managed_model_admissions_unavailable"));
  // The client throws before enqueue reaches the store, so no download is started and, as the next
  // check shows, no record is left behind.
  EXPECT_EQ(live.agent.count(), 0u);
  EXPECT_EQ(live.harness->call("GET", LIST).json().at("admissions"), Json::array());

  // Clearing the override brings back the service's normal answers. The next admission reuses the
  // key of the refused one and succeeds.
  live.service.override = {};
  ASSERT_EQ(live.admit(R"({"repository":"org/model"})").status, 202);
  EXPECT_EQ(live.agent.count(), 0u);  // pending: nothing to download yet
  const fs::path file = live.harness->state_folder() / "managed-model-admissions.json";
  // The file is moved and a link to it put in its place, so the content stays valid and the link
  // alone is what the store refuses. The list then answers 503 instead of an empty list, which
  // would look as if nothing had been admitted.
  fs::rename(file, live.harness->scratch() / "moved.json");
  fs::create_symlink(live.harness->scratch() / "moved.json", file);
  const HttpAnswer unsafe = live.harness->call("GET", LIST);
  EXPECT_EQ(unsafe.status, 503);
  EXPECT_EQ(unsafe.json().at("detail"), Json("managed_model_admissions_unavailable"));
}

}  // namespace
}  // namespace vellox::console::managed_model_admission
