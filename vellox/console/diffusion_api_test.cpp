// The ComfyUI routes over real loopback HTTP with the real console assembly and job queue.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/testing/files.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/console/testing/app_route_test_support.hpp"
#include "vellox/console/testing/app_test_support.hpp"
#include "vellox/models/testing/mlx_fixtures.hpp"

namespace vellox::console::diffusion_api {
namespace {

namespace fs = std::filesystem;
using app::testing::AppHarness;
using app::testing::detail;
using app::testing::key;
using base::Json;
using base::JsonObject;

// Sixty-four lowercase hex digits, the shape acquire accepts.
const std::string ID = std::string(64, 'a');
// Thirty-two lowercase hex digits, matching the lease pattern of the load and release bodies.
const std::string LEASE = std::string(32, 'b');
const std::string PREFIX = "/api/v1/integrations/comfyui";

// Gives each test a home folder with one checkpoint and a running console. The harness is created
// with start off because the folder and HOME must be in place before the server comes up.
class ComfyUIRoutes : public ::testing::Test {
 protected:
  AppHarness harness{{.environment = {{"VELLOX_COMFYUI_ROOTS", std::nullopt},
                                      {"VELLOX_COMFYUI_EXTRA_MODEL_PATHS", std::nullopt}},
                      .start = false}};
  // Declared after harness because its initializer calls harness.root(), and members are
  // initialized in declaration order.
  fs::path home = harness.root() / "home";
  void SetUp() override {
    base::testing::make_dir(home);
    base::testing::make_dir(home / "ComfyUI");
    base::testing::make_dir(home / "ComfyUI" / "models");
    base::testing::make_dir(home / "ComfyUI" / "models" / "checkpoints");
    // This single file is the one item the inventory test expects to find.
    base::testing::write_file(home / "ComfyUI" / "models" / "checkpoints" / "m.safetensors",
                              vellox::testing::repeating_f32_safetensors(16, 1));
    ::setenv("HOME", home.c_str(), 1);
    harness.start();
  }
  void TearDown() override { ::unsetenv("HOME"); }
  // Sends a job request and returns its parsed answer. The status check is an EXPECT, since an
  // ASSERT cannot be used in a function that returns a value; a mismatch prints the path and body
  // and the test goes on.
  Json post(const std::string& path, const std::string& body, const std::string& idempotency,
            long expected) {
    const auto answer = harness.call("POST", PREFIX + path, body, key(idempotency));
    EXPECT_EQ(answer.status, expected) << path << " " << answer.body;
    return answer.json();
  }
};

TEST_F(ComfyUIRoutes, ReadRoutesAnswerTheInventoryWithTheRegistrations) {
  const auto listed = harness.call("GET", PREFIX);
  ASSERT_EQ(listed.status, 200) << listed.body;
  const Json document = listed.json();
  EXPECT_EQ(document.at("format").as_string(), "vellox-comfyui-inventory");
  EXPECT_EQ(document.at("registrations"), Json(base::JsonArray{}));
  EXPECT_EQ(document.at("items").size(), 1u);
  const auto scanned = harness.call("POST", PREFIX + "/scan");
  EXPECT_EQ(scanned.status, 200);
  // Both routes run the same read, so with nothing changed in between the documents must be equal
  // as a whole.
  EXPECT_EQ(scanned.json(), document);

  // The registry file is written while the server is running, and the next reads must already
  // answer differently, so this also shows that the registrations are not held from the first
  // read.
  base::testing::make_dir(harness.state_folder() / "comfyui");
  base::testing::write_file(
      harness.state_folder() / "comfyui" / "registry.json",
      R"({"format":"vellox-comfyui-runtime-registry","version":2,"registrations":{}})");
  // Both reads must fail with the same code, as neither may fall back to an inventory without
  // registrations.
  for (const auto& answer : {harness.call("GET", PREFIX), harness.call("POST", PREFIX + "/scan")}) {
    EXPECT_EQ(answer.status, 409);
    EXPECT_EQ(detail(answer), "comfyui_inventory_unavailable");
  }
}

TEST_F(ComfyUIRoutes, JobRoutesQueueOneJobEach) {
  const Json acquired = post("/models/" + ID + "/acquire", "", "k-acquire", 202);
  EXPECT_EQ(acquired.at("operation").as_string(), "comfyui_acquire");
  // Recomputes the id from the parameters alone, which pins the hashed content: a further member
  // in the acquire parameters would change it.
  EXPECT_EQ(acquired.at("artifact_id").as_string(),
            "comfyui:" + format::sha256_bytes(format::canonical_json(
                             Json(JsonObject{{"registration_id", Json(ID)}}))));
  // The same key and content answers the same job; other content under it is a conflict.
  EXPECT_EQ(post("/models/" + ID + "/acquire", "", "k-acquire", 202).at("id"), acquired.at("id"));
  // The id here is well formed, so the refusal can come only from reusing the key with other
  // parameters.
  EXPECT_EQ(detail(harness.call("POST", PREFIX + "/models/" + std::string(64, 'c') + "/acquire", "",
                                key("k-acquire"))),
            "idempotency_conflict");
  // One digit short, one too many, and the right length with an uppercase letter. The keys built
  // from them stay far below 200 characters, so the 422 is due to the id.
  for (const std::string& bad :
       {std::string(63, 'a'), std::string(65, 'a'), "A" + std::string(63, 'a')}) {
    const auto answer =
        harness.call("POST", PREFIX + "/models/" + bad + "/acquire", "", key("k-" + bad));
    EXPECT_EQ(answer.status, 422);
    EXPECT_EQ(detail(answer), "invalid_registration");
  }
  // Only acquire looks at the id; the worker refuses the others when they run.
  EXPECT_EQ(post("/models/abc/evict", "", "k-evict", 202).at("operation").as_string(),
            "comfyui_evict");
  EXPECT_EQ(post("/models/abc/release", R"({"lease":")" + LEASE + R"("})", "k-release", 202)
                .at("operation")
                .as_string(),
            "comfyui_release");
  const Json recover = post("/recover", "", "k-recover", 202);
  // Recover hashes the empty object, not an empty string or a missing value.
  EXPECT_EQ(recover.at("artifact_id").as_string(),
            "comfyui:" + format::sha256_bytes(format::canonical_json(Json(JsonObject{}))));
  EXPECT_EQ(harness.call("POST", PREFIX + "/recover").status, 422);  // no Idempotency-Key
  // One character above the 200 that the header parameter allows.
  EXPECT_EQ(harness.call("POST", PREFIX + "/recover", "", key(std::string(201, 'k'))).status, 422);
}

TEST_F(ComfyUIRoutes, LoadBoundsItsWorkflowAndLease) {
  // {"a":"x…x"} written canonically with its newline: nine bytes around the text.
  const auto body = [](std::size_t canonical_bytes, const std::string& lease) {
    return R"({"lease":")" + lease + R"(","workflow":{"a":")" +
           std::string(canonical_bytes - 9, 'x') + R"("}})";
  };
  // Exactly at the limit, with 524279 letters in the text, the workflow is still queued.
  const Json queued = post("/models/" + ID + "/load", body(524288, LEASE), "k-load", 202);
  EXPECT_EQ(queued.at("operation").as_string(), "comfyui_load");
  // One byte more is refused, and the rule's own message must reach the client in the answer.
  const auto refused = harness.call("POST", PREFIX + "/models/" + ID + "/load", body(524289, LEASE),
                                    key("k-load-big"));
  EXPECT_EQ(refused.status, 422);
  EXPECT_THAT(refused.body, ::testing::HasSubstr("ComfyUI workflow exceeds the safety limit"));
  // One digit short, then uppercase. The workflow is only 100 bytes, so the lease is what causes
  // the refusal.
  for (const std::string& lease : {std::string(31, 'b'), std::string(32, 'B')}) {
    EXPECT_EQ(
        harness
            .call("POST", PREFIX + "/models/" + ID + "/load", body(100, lease), key("k-" + lease))
            .status,
        422);
  }
  // Valid JSON with a valid lease, but the workflow is an array where the model asks for an
  // object.
  EXPECT_EQ(harness
                .call("POST", PREFIX + "/models/" + ID + "/load",
                      R"({"lease":")" + LEASE + R"(","workflow":[]})", key("k-list"))
                .status,
            422);
}

}  // namespace
}  // namespace vellox::console::diffusion_api
