// The OpenCode routes: discovery and activation over real loopback HTTP, and the activation's
// checks and queued job against a real job queue with a managed family archive's detail.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/http_server.hpp"
#include "base/json.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/catalog/catalog/catalog.hpp"
#include "vellox/console/app/network_families.hpp"
#include "vellox/console/app/storage.hpp"
#include "vellox/console/database.hpp"
#include "vellox/console/jobs/jobs.hpp"
#include "vellox/console/testing/app_test_support.hpp"
#include "vellox/testing/archive_builder.hpp"
#include "vellox/testing/network_models.hpp"
#include "vellox/tools/opencode_integration/opencode_integration.hpp"

namespace vellox::console::app {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonArray;
using base::JsonObject;
using testing::AppHarness;
using testing::HttpAnswer;

// Ids must be 64 lower-case characters to get past the request's validation; the 422 cases below
// break this form by case and by length.
const std::string FAMILY = std::string(64, 'f');
const std::string VERSION = std::string(64, 'e');

// The comment and the trailing commas are deliberate: they are not plain JSON, and discovery must
// still report this configuration as ready.
constexpr const char* CONFIG = R"({
  // one LM Studio provider and one Ollama provider
  "provider": {
    "studio": {"options": {"baseURL": "http://127.0.0.1:1234/v1"}, "models": {"m": {}}},
    "llama": {"options": {"baseURL": "http://localhost:11434"}},
  },
})";

// An OpenCode configuration and executable of its own for each test.
struct OpenCodeFolder {
  // The folder has to be declared first, because the two paths below are built from it during
  // initialization. It is also destroyed last.
  base::testing::TempDir dir;
  fs::path config = dir / "opencode.jsonc";
  fs::path binary = dir / "opencode";
  OpenCodeFolder() {
    base::testing::write_file(config, CONFIG);
    // The mode sets the execute bits, and the discovery test expects this file to be reported as
    // an available executable.
    base::testing::write_file(binary, "#!/bin/sh\n", 0755);
  }
  // These settings point discovery at the files of this folder. The folder must outlive the
  // harness that uses them, so the tests declare it first.
  std::vector<std::pair<std::string, std::optional<std::string>>> environment() const {
    return {{"VELLOX_OPENCODE_CONFIG", config.string()},
            {"VELLOX_OPENCODE_BINARY", binary.string()}};
  }
};

// Gives an empty string when the detail is not text, so a comparison with an error code fails
// plainly instead of reading the wrong type. The body must have a detail member.
std::string detail_of(const HttpAnswer& answer) {
  const Json body = answer.json();
  return body.at("detail").is_string() ? body.at("detail").as_string() : "";
}

std::string activation(const std::string& family, const std::string& version,
                       const std::string& provider) {
  // Exactly the three members the request accepts; one more is refused, as the extra field case
  // shows.
  return base::write_json(
      Json(JsonObject{{"family_id", family}, {"version_id", version}, {"provider_id", provider}}));
}

TEST(OpenCodeRoutes, DiscoveryAnswersTheDiscoveryDocumentUnchanged) {
  OpenCodeFolder folder;
  AppHarness harness({.environment = folder.environment()});
  const HttpAnswer answer = harness.call("GET", "/api/v1/integrations/opencode");
  ASSERT_EQ(answer.status, 200) << answer.body;
  // The route must add and remove nothing, so its answer is compared with a direct call made under
  // the same environment.
  EXPECT_EQ(answer.json(), opencode_integration::discover_opencode());
  EXPECT_EQ(answer.json().at("state"), Json("ready"));
  EXPECT_EQ(answer.json().at("executable").at("available"), Json(true));

  // A broken configuration is a state of the document, not a failure.
  base::testing::write_file(folder.config, "{ broken");
  // The harness is still running when the file changes, so the new state also shows that discovery
  // runs again for each request instead of answering from an earlier result.
  const HttpAnswer broken = harness.call("GET", "/api/v1/integrations/opencode");
  EXPECT_EQ(broken.status, 200);
  EXPECT_EQ(broken.json().at("state"), Json("invalid_config"));
  // The same call with its last argument false is answered 401, so the route is not open to
  // unauthenticated callers.
  EXPECT_EQ(harness.call("GET", "/api/v1/integrations/opencode", "", {}, false).status, 401);
}

TEST(OpenCodeRoutes, ActivationRefusesFamiliesThatAreNoRuntimeArchives) {
  OpenCodeFolder folder;
  AppHarness harness({.environment = folder.environment()});
  // A catalog family and a network-downloaded model are both listed, and neither qualifies.
  vellox::testing::ArchiveBuilder builder({.kind = "checkpoint"});
  // The archive is added to the catalog for real, so its family id is one the console could know
  // and not just an unknown value.
  builder.add_file("w.bin", base::Bytes(1000, 7));
  builder.write(harness.scratch() / "a.vellox");
  const std::string catalog_family =
      catalog::catalog_add(harness.catalog(), harness.scratch() / "a.vellox", {.name = "base"})
          .at("artifact_id")
          .as_string();
  vellox::testing::write_network_model(harness.state().managed_network_models,
                                       vellox::testing::network_plan_id(1),
                                       {{.path = "model.gguf", .content = "gguf"}});
  // The id is taken from the listing itself, which proves that the model is listed before the
  // activation turns it down.
  const std::string network_family =
      network_model_families(harness.state().managed_network_models).at(0).at("id").as_string();
  // All three requests can share this key, because a refused activation queues no job that would
  // claim it.
  const base::http_client::Headers key = {{"Idempotency-Key", "activate-1"}};
  // FAMILY stands for an id that exists nowhere. VERSION matches nothing either, yet the answer is
  // 404 and not 409, since the family is checked before the version.
  for (const std::string& family : {catalog_family, network_family, FAMILY}) {
    SCOPED_TRACE(family);
    const HttpAnswer answer = harness.call("POST", "/api/v1/integrations/opencode/activate",
                                           activation(family, VERSION, "studio"), key);
    EXPECT_EQ(answer.status, 404) << answer.body;
    EXPECT_EQ(detail_of(answer), "family_not_found");
  }

  struct Case {
    std::string name;
    std::string body;
    base::http_client::Headers headers;
  };
  // No managed family exists here, so a request that reached the handler would get 404. The 422
  // shows that the header and the body are validated first.
  for (const Case& c : std::vector<Case>{
           {"no key", activation(FAMILY, VERSION, "studio"), {}},
           {"long key",
            activation(FAMILY, VERSION, "studio"),
            {{"Idempotency-Key", std::string(201, 'k')}}},
           {"upper-case id", activation(std::string(64, 'F'), VERSION, "studio"), key},
           {"short version", activation(FAMILY, VERSION.substr(1), "studio"), key},
           {"provider starting with a dot", activation(FAMILY, VERSION, ".studio"), key},
           {"provider too long", activation(FAMILY, VERSION, std::string(97, 'p')), key},
           {"extra field",
            R"({"family_id": ")" + FAMILY + R"(", "version_id": ")" + VERSION +
                R"(", "provider_id": "studio", "label": "x"})",
            key},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        harness.call("POST", "/api/v1/integrations/opencode/activate", c.body, c.headers).status,
        422);
  }
  // Neither the 404 nor the 422 answers may leave a job behind.
  EXPECT_TRUE(harness.state().jobs->list().empty());
}

TEST(OpenCodeActivation, LabelSegments) {
  struct Case {
    std::string label;
    std::string segment;
  };
  // In the first label each space becomes "-", the space and bracket before the Q form one run and
  // give a single "-", and the "-" from the closing bracket is stripped at the end. In "a - b" the
  // hyphen is a kept character that ends the run, so the space after it adds another one. The two
  // bytes of an accented letter form one run: the first letter of the French label vanishes in the
  // strip, and the one inside the word becomes "-".
  for (const Case& c : std::vector<Case>{
           {"Tiny Coder 7B (Q4_K_M)", "tiny-coder-7b-q4_k_m"},
           {"--Model.v2__", "model.v2"},
           {"a - b", "a---b"},  // a kept "-" between replaced runs stays
           {"a-!b", "a--b"},
           {"\xC3\x89toile Mod\xC3\xA8le", "toile-mod-le"},
           {"\xE6\xA8\xA1\xE5\x9E\x8B", ""},  // no ASCII letter or digit
           {"-._", ""},
           {std::string(100, 'A'), std::string(72, 'a')},
           {std::string(71, 'a') + " b", std::string(71, 'a') + "-"},  // cut after the strip
       }) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(opencode_label_segment(c.label), c.segment);
  }
}

// A managed family archive's detail with one GGUF version, as the family inventory describes it.
Json runtime_archive_detail(const Json& version_name = "Tiny Coder 7B (Q4_K_M)",
                            const Json& actions_supported = true) {
  // Both arguments are Json and not text and bool, so a case can pass a value of the wrong type,
  // such as the text "true". The managed record appears twice, on the family and on the version,
  // and the activation needs both.
  return Json(JsonObject{
      {"id", FAMILY},
      {"name", "coder"},
      {"management", "runtime_archive"},
      {"artifacts", JsonArray{Json(JsonObject{
                        {"id", VERSION},
                        {"name", version_name},
                        {"logical_bytes", 4096},
                        {"managed", JsonObject{{"kind", "runtime_archive_version"},
                                               {"actions_supported", actions_supported}}}})}},
      {"edges", JsonArray{}},
      {"managed", JsonObject{{"kind", "runtime_archive"},
                             {"archive", "coder"},
                             {"format", "gguf"},
                             {"codec", "zediduradi-v1"}}},
  });
}

// The defaults pass every discovery check: the executable is available, and the provider has the
// requested id, the lmstudio backend and enabled set to true. A case replaces just the part it
// wants refused.
Json discovery(const Json& available = true,
               const Json& providers = JsonArray{Json(JsonObject{{"id", "studio"},
                                                                 {"name", "LM Studio"},
                                                                 {"backend", "lmstudio"},
                                                                 {"enabled", true},
                                                                 {"models", JsonArray{}}})}) {
  // The activation does not look at the state member; it decides from the executable and the
  // providers.
  return Json(JsonObject{{"state", "ready"},
                         {"executable", JsonObject{{"available", available}}},
                         {"providers", providers}});
}

// A real job queue on a database file of its own, so tests share no jobs and no idempotency keys.
struct Queue {
  base::testing::TempDir dir;
  database::Database database{dir / "console.db"};
  // Optional so that its construction can wait until the constructor has migrated the database.
  // Being the last member, it is destroyed before the database it works on, and the folder goes
  // last.
  std::optional<jobs::JobRepository> jobs;
  Queue() {
    database.migrate();
    jobs.emplace(database);
  }
};

// The defaults fit runtime_archive_detail and discovery, so together they make an activation that
// is accepted. Reusing the default key in one queue means repeating the same request.
OpenCodeActivation request(std::string key = "activate-1", std::string provider = "studio") {
  return {.family_id = FAMILY,
          .version_id = VERSION,
          .provider_id = std::move(provider),
          .idempotency_key = std::move(key)};
}

TEST(OpenCodeActivation, QueuesTheJobWithItsParameters) {
  Queue queue;
  const Json job = queue_opencode_activation(
      *queue.jobs, runtime_archive_detail(), [] { return discovery(); }, request());
  EXPECT_EQ(job.at("operation"), Json("opencode_activate"));
  // The artifact id names both the family and the version, so activations of two versions of one
  // family are told apart.
  EXPECT_EQ(job.at("artifact_id"), Json("opencode:" + FAMILY + ":" + VERSION));
  // The total is the version's logical_bytes, not a size of the family.
  EXPECT_EQ(job.at("total_bytes"), Json(4096));
  // The label keeps the name as written, while user_repo carries the segment made from it.
  // Archive, format and codec come from the family's managed record, and the ids come from the
  // request.
  EXPECT_EQ(job.at("parameters"), Json(JsonObject{{"archive", "coder"},
                                                  {"label", "Tiny Coder 7B (Q4_K_M)"},
                                                  {"format", "gguf"},
                                                  {"codec", "zediduradi-v1"},
                                                  {"user_repo", "vellox/tiny-coder-7b-q4_k_m"},
                                                  {"provider_id", "studio"},
                                                  {"family_id", FAMILY},
                                                  {"version_id", VERSION}}));

  // The same request under the same key answers the first job; another request is a conflict.
  EXPECT_EQ(queue_opencode_activation(
                *queue.jobs, runtime_archive_detail(), [] { return discovery(); }, request())
                .at("id"),
            job.at("id"));
  // The key is still activate-1, but another version name changes the label and user_repo, so the
  // parameters no longer match the first job's.
  try {
    queue_opencode_activation(
        *queue.jobs, runtime_archive_detail("other"), [] { return discovery(); }, request());
    // Reached only if nothing was thrown. ADD_FAILURE records the failure without throwing, so the
    // handler below does not see it.
    ADD_FAILURE() << "a reused key was accepted";
  } catch (const base::http::HttpError& error) {
    EXPECT_EQ(error.status(), 409);
    EXPECT_EQ(error.detail(), Json("idempotency_conflict"));
  }
  // Neither the repeated request nor the conflicting one added a job.
  EXPECT_EQ(queue.jobs->list().size(), 1u);

  // The name is a single character of three bytes outside ASCII. It becomes one "-", the strip
  // removes that, and the empty segment is replaced by "model". A new key is needed because the
  // parameters differ from the first job's.
  const Json unnamed = queue_opencode_activation(
      *queue.jobs, runtime_archive_detail("\xE2\x9C\xA8"), [] { return discovery(); },
      request("other"));
  EXPECT_EQ(unnamed.at("parameters").at("user_repo"), Json("vellox/model"));
}

TEST(OpenCodeActivation, RefusesWhatCannotBeActivated) {
  // A provider that would be accepted; the cases below spoil one member at a time, so the refusal
  // can be traced to that member.
  const Json provider = JsonObject{
      {"id", "studio"}, {"backend", "lmstudio"}, {"enabled", true}, {"models", JsonArray{}}};
  // Works on a copy, so the base provider stays intact for the next case, and wraps the result in
  // the array that discovery expects.
  auto with = [&](const char* key, Json value) {
    Json changed = provider;
    changed[key] = std::move(value);
    return Json(JsonArray{changed});
  };
  // Only the family's record is removed; the version keeps its own, which shows that one of the
  // two is not enough.
  Json no_managed = runtime_archive_detail();
  no_managed.as_object().erase("managed");
  Json network = runtime_archive_detail();
  network["management"] = "network_model";
  struct Case {
    std::string name;
    std::optional<Json> detail;
    Json discovery;
    std::string provider;
    int status;
    std::string code;
    // Tells whether the request gets as far as discovery before it is refused.
    bool discovers;
  };
  // The rows follow the order of the checks: family, version, executable, provider. The flags must
  // be the boolean true, so the text "true" and the number 1 are refused like false. Missing
  // members of the discovery document lead to the same refusals as unsuitable ones, not to another
  // error.
  const std::vector<Case> cases = {
      {"no family", std::nullopt, discovery(), "studio", 404, "family_not_found", false},
      {"network model", network, discovery(), "studio", 404, "family_not_found", false},
      {"unknown version", runtime_archive_detail(), discovery(), "studio", 409,
       "version_runtime_action_unavailable", false},
      {"actions as text", runtime_archive_detail("v", "true"), discovery(), "studio", 409,
       "version_runtime_action_unavailable", false},
      {"actions as number", runtime_archive_detail("v", 1), discovery(), "studio", 409,
       "version_runtime_action_unavailable", false},
      {"family without managed record", no_managed, discovery(), "studio", 409,
       "version_runtime_action_unavailable", false},
      {"no executable", runtime_archive_detail(), discovery(false), "studio", 409,
       "opencode_executable_unavailable", true},
      {"executable as text", runtime_archive_detail(), discovery("true"), "studio", 409,
       "opencode_executable_unavailable", true},
      {"no executable member", runtime_archive_detail(), Json(JsonObject{}), "studio", 409,
       "opencode_executable_unavailable", true},
      {"unknown provider", runtime_archive_detail(), discovery(), "other", 409,
       "opencode_provider_unavailable", true},
      {"ollama provider", runtime_archive_detail(), discovery(true, with("backend", "ollama")),
       "studio", 409, "opencode_provider_unavailable", true},
      {"enabled as text", runtime_archive_detail(), discovery(true, with("enabled", "true")),
       "studio", 409, "opencode_provider_unavailable", true},
      {"enabled as number", runtime_archive_detail(), discovery(true, with("enabled", 1)), "studio",
       409, "opencode_provider_unavailable", true},
      {"providers absent", runtime_archive_detail(),
       Json(JsonObject{{"executable", JsonObject{{"available", true}}}}), "studio", 409,
       "opencode_provider_unavailable", true},
  };
  Queue queue;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one queue, and a key of its own for each keeps them independent even if one
    // were wrongly accepted.
    OpenCodeActivation wanted = request("key-" + c.name, c.provider);
    // This row passes a valid detail, so its fault has to be put into the request: an id in the
    // right form that matches no artifact.
    if (c.name == "unknown version") wanted.version_id = std::string(64, '1');
    bool discovered = false;
    try {
      queue_opencode_activation(
          *queue.jobs, c.detail,
          [&] {
            // Set only when the activation really calls for discovery, which makes the order of
            // the checks visible from outside.
            discovered = true;
            return c.discovery;
          },
          wanted);
      ADD_FAILURE() << "accepted";
    } catch (const base::http::HttpError& error) {
      EXPECT_EQ(error.status(), c.status);
      EXPECT_EQ(error.detail(), Json(c.code));
    }
    // A family or version that cannot be activated must be refused before discovery runs; a
    // missing executable or provider can be noticed only after it.
    EXPECT_EQ(discovered, c.discovers);
  }
  // Checked once for all cases together: no refusal, early or late, may have queued a job.
  EXPECT_TRUE(queue.jobs->list().empty());
}

}  // namespace
}  // namespace vellox::console::app
