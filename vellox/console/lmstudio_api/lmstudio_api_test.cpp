/*
 * Exercises the LM Studio routes through a running console harness, and calls the two helpers
 * source_bytes and managed_registration_roots directly. The fixture lays out a temporary models
 * root, writes a small GGUF family into it and points the harness at it and at a fake command line
 * through environment settings. Route tests then post JSON with an idempotency key, read the
 * status and the queued job from the answer, and compare its parameters, byte totals and artifact
 * id with values worked out from the files. Most stop at the queue; the load test also drives a
 * worker so that the jobs reach the fake command line. Files, links and settings a test adds must
 * be in place before the request that reads them.
 */
#include "vellox/console/lmstudio_api/lmstudio_api.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/console/testing/app_route_test_support.hpp"
#include "vellox/console/testing/lmstudio_fixture.hpp"
#include "vellox/console/testing/managed_family_fixture.hpp"
#include "vellox/console/worker/worker.hpp"
#include "vellox/library/lmstudio_service/lmstudio_service.hpp"
#include "vellox/tools/testing/fake_lms.hpp"

namespace vellox::console::lmstudio_api {
namespace {

namespace fs = std::filesystem;
using app::testing::AppHarness;
using app::testing::detail;
using app::testing::HttpAnswer;
using app::testing::key;
using app::testing::keys_of;
using base::Json;
using base::JsonArray;
using base::JsonObject;

// Held as a std::string so that the tests can append a route's path with +.
const std::string ROUTES = PREFIX;

// The console over a models root of LM Studio's layout holding a small GGUF family, with the
// fake `lms` as LM Studio's command line.
class LMStudioRoutes : public ::testing::Test {
 protected:
  // The members below depend on one another and are initialised in declaration order: the folder,
  // the models path, the fake command line, the family files, then the harness. Moving one above
  // something it reads would use an object that is not built yet.
  base::testing::TempDir outside;
  // Canonical, because the routes queue resolved paths and the tests compare them as text. If the
  // temporary folder were itself reached through a link, an unresolved path here would differ from
  // the answers.
  fs::path models = fs::canonical(outside.path()) / "models";
  vellox::testing::FakeLms lms{fs::canonical(outside.path())};
  // The models folder has to exist before the family is written into it, so both steps share one
  // initialiser.
  worker::testing::LMStudioFamily family = [this] {
    fs::create_directories(models);
    return worker::testing::write_lmstudio_family(models);
  }();
  // Built last, since its options carry the models path and the fake binary's path as environment
  // settings. The cache budget is passed without a value here; the first test sets a bad one
  // itself.
  AppHarness harness{[this] {
    app::testing::AppHarnessOptions options = app::testing::plain_options();
    options.environment.emplace_back("VELLOX_LMSTUDIO_MODELS", models.string());
    options.environment.emplace_back("VELLOX_LMS_BINARY", lms.binary().string());
    options.environment.emplace_back("VELLOX_MODEL_CACHE_BUDGET", std::nullopt);
    return options;
  }()};

  // Worked out by the same function the routes call, from the same state folder, so an archive a
  // test places under roots().families is where the handlers look for it.
  lmstudio_service::LMStudioRoots roots() const {
    return lmstudio_service::lmstudio_roots(harness.state_folder());
  }
  // The key matters as much as the body: reusing one within a test means a replay or a conflict,
  // so each independent request needs a key of its own.
  HttpAnswer post(const std::string& path, const Json& body, const std::string& idempotency) {
    return harness.call("POST", ROUTES + path, base::write_json(body), key(idempotency));
  }
  // Builds the shape that both a request and the queued parameters use, so one helper serves for
  // input and for the expected value.
  Json member(const std::string& label, const std::vector<fs::path>& paths) {
    JsonArray texts;
    for (const fs::path& path : paths) texts.emplace_back(path.string());
    return JsonObject{{"label", Json(label)}, {"paths", Json(std::move(texts))}};
  }
};

// Covers the three routes that answer directly with 200 and take no idempotency key. The key lists
// are compared in order, so moving a field in the document fails the test as surely as dropping
// one.
TEST_F(LMStudioRoutes, IntegrationScanAndCacheDocuments) {
  const HttpAnswer integration = harness.call("GET", ROUTES);
  ASSERT_EQ(integration.status, 200) << integration.body;
  const std::vector<std::string> inventory_keys = {"integration",
                                                   "read_only",
                                                   "cli",
                                                   "models_root",
                                                   "models",
                                                   "loaded",
                                                   "gguf_files",
                                                   "gguf_bundles",
                                                   "mlx_bundles",
                                                   "model_bundles",
                                                   "family_candidates",
                                                   "family_candidates_by_format",
                                                   "mlx_family_candidates",
                                                   "totals"};
  // The full document is the scan's inventory with three keys appended at the end, which is the
  // order in which current_inventory adds them.
  std::vector<std::string> with_cache = inventory_keys;
  with_cache.insert(with_cache.end(), {"cache", "materializations", "protected_families"});
  const Json document = integration.json();
  EXPECT_EQ(keys_of(document), with_cache);
  EXPECT_EQ(document.at("models_root").as_string(), models.string());
  EXPECT_EQ(document.at("gguf_files").size(), 2u);
  EXPECT_EQ(keys_of(document.at("protected_families")),
            (std::vector<std::string>{"families", "rejected"}));

  const HttpAnswer scan = harness.call("POST", ROUTES + "/scan");
  ASSERT_EQ(scan.status, 200) << scan.body;
  EXPECT_EQ(keys_of(scan.json()), inventory_keys);

  const HttpAnswer cache = harness.call("GET", ROUTES + "/cache");
  ASSERT_EQ(cache.status, 200) << cache.body;
  const Json status = cache.json();
  EXPECT_EQ(keys_of(status), (std::vector<std::string>{"root", "entries", "budget"}));
  EXPECT_EQ(status.at("entries"), Json(JsonArray{}));
  // With no entries nothing is used, so the available bytes must equal the whole budget, whatever
  // its size is.
  const Json& budget = status.at("budget");
  EXPECT_EQ(budget.at("used_bytes"), Json(0));
  EXPECT_EQ(budget.at("available_bytes"), budget.at("bytes"));
  EXPECT_EQ(budget.at("over_budget"), Json(false));
  EXPECT_EQ(budget.at("policy"), Json("warn"));
  EXPECT_TRUE(harness.state().jobs->list({}).empty());  // reads queue nothing

  // The scan opens the cache too, so a bad budget setting refuses all three.
  base::testing::ScopedEnvironment budget_setting;
  // Set after the harness is already up, so the refusals also show that the budget is read for
  // each request and not once at start.
  budget_setting.set("VELLOX_MODEL_CACHE_BUDGET", "lots");
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", ""}, {"POST", "/scan"}, {"GET", "/cache"}}) {
    const HttpAnswer refused = harness.call(method, ROUTES + path);
    EXPECT_EQ(refused.status, 409) << path;
    EXPECT_EQ(detail(refused), "materialization cache budget must be an integer") << path;
  }
}

// Every request here but the last must be stopped by the request model or the header rule, before
// a handler runs. The job count at the end confirms that none of the refused ones left a job
// behind.
TEST_F(LMStudioRoutes, RequestValidationRefusesWith422) {
  const Json one = member("q8_0", {family.parent});
  const Json two = member("q5_0", {family.child});
  // Fills in the fields a case does not care about, so that only the rule under test can refuse.
  // The parent defaults to q8_0, which is why a body holding only the q5_0 member breaks the
  // parent rule.
  const auto protect = [&](JsonObject body) {
    body.insert_or_assign("name", Json("tiny"));
    if (!body.contains("parent")) body.insert_or_assign("parent", Json("q8_0"));
    return Json(std::move(body));
  };
  struct Case {
    std::string path;
    Json body;
    const char* message;  // of the cross-field rule, when one refuses
  };
  // The bodies leave out format, so it is gguf: that alone breaks both MLX codecs, even with the
  // right number of members. The cases with no message fail a single field: a label starting with
  // an underscore, a label of 129 characters where 128 is the limit, token counts of 0 and 129
  // around the range 1 to 128, a context length of 0, an empty identifier, and a null codec, which
  // activate does not accept although protect does.
  const std::vector<Case> cases = {
      {"/protect", protect({{"members", JsonArray{one, one}}}),
       "members must have unique labels and include the parent"},
      {"/protect", protect({{"members", JsonArray{two}}}),
       "members must have unique labels and include the parent"},
      {"/protect", protect({{"members", JsonArray{one, two}}, {"codec", Json("cross-quant-v2")}}),
       "cross-quant-v2 requires exactly two MLX members"},
      {"/protect",
       protect({{"members", JsonArray{member("q8_0", {family.parent, family.child})}},
                {"codec", Json("zediduradi-v1")}}),
       "zediduradi-v1 requires exactly one GGUF file"},
      {"/protect", protect({{"members", JsonArray{one}}, {"codec", Json("zediduradi-mlx-v1")}}),
       "zediduradi-mlx-v1 requires exactly one MLX directory"},
      {"/protect", protect({{"members", JsonArray{member("_q8", {family.parent})}}}), nullptr},
      {"/analyze", JsonObject{{"members", JsonArray{member(std::string(129, 'a'), {"x"})}}},
       nullptr},
      {"/verify-inference", JsonObject{{"model_key", Json("m")}, {"max_output_tokens", Json(0)}},
       nullptr},
      {"/verify-inference", JsonObject{{"model_key", Json("m")}, {"max_output_tokens", Json(129)}},
       nullptr},
      {"/load", JsonObject{{"model_key", Json("m")}, {"context_length", Json(0)}}, nullptr},
      {"/unload", JsonObject{{"identifier", Json("")}}, nullptr},
      {"/models/q8_0/activate", JsonObject{{"archive", Json("tiny")}, {"codec", Json(nullptr)}},
       nullptr},
  };
  // All cases can share one key, because a refused request never gets as far as the queue.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + base::write_json(c.body));
    const HttpAnswer answer = post(c.path, c.body, "k");
    EXPECT_EQ(answer.status, 422) << answer.body;
    if (c.message != nullptr) {
      EXPECT_THAT(answer.body, ::testing::HasSubstr(c.message));
    }
  }
  // The confirmation is a literal, compared exactly: a capital D is enough to refuse.
  const HttpAnswer wrong_phrase =
      harness.call("DELETE", ROUTES + "/models/q8_0",
                   R"({"archive": "tiny", "confirmation": "Delete model"})", key("k"));
  EXPECT_EQ(wrong_phrase.status, 422);
  const std::string body = R"({"identifier": "x"})";
  // The header may hold 1 to 200 characters: 201 is refused, a missing header is refused, and
  // exactly 200 is accepted with the same body.
  EXPECT_EQ(harness.call("POST", ROUTES + "/unload", body, key(std::string(201, 'k'))).status, 422);
  EXPECT_EQ(harness.call("POST", ROUTES + "/unload", body).status, 422);
  EXPECT_EQ(harness.call("POST", ROUTES + "/unload", body, key(std::string(200, 'k'))).status, 202);
  // The one job belongs to the request with the 200-character key.
  EXPECT_EQ(harness.state().jobs->list({}).size(), 1u);
}

// Follows protect from the choice of codec through replay and conflict to its refusals. No worker
// runs, so the archives for these jobs are never written, and later requests may reuse the name
// tiny until a test file or link takes its path.
TEST_F(LMStudioRoutes, ProtectChoosesTheCodecAndQueuesTheApprovedMembers) {
  // Asks for no fallback but names no codec. The handler then takes both the codec and the
  // fallback from the preferred choice for a single GGUF file, so the queued value is true
  // although the request said false.
  const HttpAnswer single =
      post("/protect",
           JsonObject{{"name", Json("tiny")},
                      {"parent", Json("q8_0")},
                      {"allow_codec_fallback", Json(false)},
                      {"members", JsonArray{member("q8_0", {family.parent})}}},
           "single");
  ASSERT_EQ(single.status, 202) << single.body;
  const Json job = single.json();
  EXPECT_EQ(job.at("operation"), Json("lmstudio_protect"));
  EXPECT_EQ(job.at("parameters"),
            Json(JsonObject{{"allow_codec_fallback", Json(true)},
                            {"codec", Json("zediduradi-v1")},
                            {"format", Json("gguf")},
                            {"members", JsonArray{member("q8_0", {family.parent})}},
                            {"name", Json("tiny")},
                            {"parent", Json("q8_0")}}));
  EXPECT_EQ(job.at("total_bytes"), Json(static_cast<std::int64_t>(fs::file_size(family.parent))));
  // The artifact id is a hash over the canonical parameters, so it can be recomputed from the
  // job's own answer.
  EXPECT_EQ(job.at("artifact_id").as_string(),
            "lmstudio:" + format::sha256_bytes(format::canonical_json(job.at("parameters"))));

  // A declared path through "~" and "..": the queued paths hold the resolved form; the parent is
  // not moved to the front; both files count.
  base::testing::ScopedEnvironment home;
  // Makes the tilde stand for the models root, so the expanded path still lies inside the approved
  // folder.
  home.set("HOME", models.string());
  // Two members with one file each give path counts of 1 and 1, for which the preferred codec is
  // generic-v1 without a fallback.
  const Json pair_body =
      JsonObject{{"name", Json("tiny")},
                 {"parent", Json("q8_0")},
                 {"members", JsonArray{member("q5_0", {"~/tiny-org/../tiny-org/tiny-GGUF/" +
                                                       family.child.filename().string()}),
                                       member("q8_0", {family.parent})}}};
  const HttpAnswer pair = post("/protect", pair_body, "pair");
  ASSERT_EQ(pair.status, 202) << pair.body;
  EXPECT_EQ(pair.json().at("parameters").at("codec"), Json("generic-v1"));
  EXPECT_EQ(pair.json().at("parameters").at("allow_codec_fallback"), Json(false));
  EXPECT_EQ(pair.json().at("parameters").at("members"),
            Json(JsonArray{member("q5_0", {family.child}), member("q8_0", {family.parent})}));
  EXPECT_EQ(
      pair.json().at("total_bytes"),
      Json(static_cast<std::int64_t>(fs::file_size(family.parent) + fs::file_size(family.child))));
  // A replay answers the same job; the same key with another body is a conflict.
  EXPECT_EQ(post("/protect", pair_body, "pair").json().at("id"), pair.json().at("id"));
  // Only the order of the members differs from the first request. They are queued as an ordered
  // list, so this counts as another body under the same key.
  const HttpAnswer conflict = post(
      "/protect",
      JsonObject{
          {"name", Json("tiny")},
          {"parent", Json("q8_0")},
          {"members", JsonArray{member("q8_0", {family.parent}), member("q5_0", {family.child})}}},
      "pair");
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(detail(conflict), "idempotency_conflict");

  // Refusals in the approval's and the route's own words.
  fs::create_symlink(family.parent, models / "link.gguf");
  // Has a GGUF name but lies beside the models root, not in it, so only its location can refuse
  // it.
  base::testing::write_file(outside.path() / "stray.gguf", "GGUF");
  // Lies inside the root but is no GGUF file; the approval answers it with the same words as a
  // path outside.
  base::testing::write_file(models / "notes.txt", "x");
  struct Case {
    fs::path path;
    std::string detail;
  };
  const std::vector<Case> refusals = {
      {models / "link.gguf", "GGUF analysis does not follow symbolic links"},
      {models / "missing.gguf",
       "GGUF source is unavailable: " + (models / "missing.gguf").string()},
      {fs::canonical(outside.path()) / "stray.gguf",
       "model source is outside the configured LM Studio models root"},
      {models / "notes.txt", "model source is outside the configured LM Studio models root"},
  };
  for (const Case& c : refusals) {
    // Both routes approve the member paths first, so they must refuse in the same words. Analyze
    // ignores the name and parent fields it does not declare, which lets one body serve both.
    for (const char* route : {"/protect", "/analyze"}) {
      const HttpAnswer answer = post(route,
                                     JsonObject{{"name", Json("other")},
                                                {"parent", Json("m")},
                                                {"members", JsonArray{member("m", {c.path})}}},
                                     std::string("refused") + route + c.path.string());
      EXPECT_EQ(answer.status, 409) << route << " " << c.path;
      EXPECT_EQ(detail(answer), c.detail) << route;
    }
  }
  // A link at an archive path: out of the family root it escapes, a dangling one inside is taken.
  const fs::path intramodel =
      lmstudio_service::managed_archive_path("tiny", roots().families, "gguf", "zediduradi-v1");
  struct Linked {
    fs::path target;
    std::string detail;
  };
  for (const Linked& linked :
       {Linked{outside.path() / "elsewhere", "LM Studio family archive escapes managed storage"},
        Linked{roots().families / "gone", "model_family_already_exists"}}) {
    // The first target makes the path computation itself fail. The second does not exist, yet the
    // route looks at the link and not at its target, so the name counts as taken.
    fs::create_symlink(linked.target, intramodel);
    const HttpAnswer answer =
        post("/protect",
             JsonObject{{"name", Json("tiny")},
                        {"parent", Json("q8_0")},
                        {"members", JsonArray{member("q8_0", {family.parent})}}},
             "linked" + linked.target.string());
    EXPECT_EQ(answer.status, 409);
    EXPECT_EQ(detail(answer), linked.detail);
    // The next round creates a link at the same path, and the requests after the loop need that
    // path free.
    fs::remove(intramodel);
  }
  const fs::path generic =
      lmstudio_service::managed_archive_path("tiny", roots().families, "gguf", "generic-v1");
  // Occupies only the fallback's archive. The next request names no codec, so zediduradi-v1 with
  // fallback is chosen, both paths are tested and the second one refuses.
  base::testing::write_file(generic, "taken");
  const HttpAnswer taken = post("/protect",
                                JsonObject{{"name", Json("tiny")},
                                           {"parent", Json("q8_0")},
                                           {"members", JsonArray{member("q8_0", {family.parent})}}},
                                "taken");
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(detail(taken), "model_family_already_exists");
  // Without the fallback only the intramodel archive path is tested.
  EXPECT_EQ(post("/protect",
                 JsonObject{{"name", Json("tiny")},
                            {"parent", Json("q8_0")},
                            {"codec", Json("zediduradi-v1")},
                            {"members", JsonArray{member("q8_0", {family.parent})}}},
                 "no-fallback")
                .status,
            202);
}

// One member may hold several files: both paths stay under the one label, in request order, and
// the total is the sum of both sizes. The hash_tensors value comes from the model's default, as
// the request leaves it out.
TEST_F(LMStudioRoutes, AnalyzeQueuesTheMembersWithTheirBytes) {
  const HttpAnswer answer = post(
      "/analyze", JsonObject{{"members", JsonArray{member("q8_0", {family.parent, family.child})}}},
      "analyze");
  ASSERT_EQ(answer.status, 202) << answer.body;
  EXPECT_EQ(
      answer.json().at("parameters"),
      Json(JsonObject{{"format", Json("gguf")},
                      {"hash_tensors", Json(true)},
                      {"members", JsonArray{member("q8_0", {family.parent, family.child})}}}));
  EXPECT_EQ(
      answer.json().at("total_bytes"),
      Json(static_cast<std::int64_t>(fs::file_size(family.parent) + fs::file_size(family.child))));
}

// Takes jobs past the queue: the worker runs them in the order they were posted, and the fake
// command line's record of calls shows what reached it.
TEST_F(LMStudioRoutes, LoadAndUnloadReachTheCommandLineThroughTheWorker) {
  const std::string model_key = "tiny-org/tiny-GGUF";
  // Lets the fake list the model under the key that the load request names.
  lms.set_models(
      JsonArray{JsonObject{{"modelKey", Json(model_key)}, {"path", Json(family.parent.string())}}});
  // The gpu is sent as null and the optional fields are left out; none of them shows up in the
  // queued parameters, whereas the defaults false and 16 do.
  const HttpAnswer load =
      post("/load", JsonObject{{"model_key", Json(model_key)}, {"gpu", Json(nullptr)}}, "load");
  ASSERT_EQ(load.status, 202) << load.body;
  EXPECT_EQ(load.json().at("parameters"),
            Json(JsonObject{{"estimate_only", Json(false)}, {"model_key", Json(model_key)}}));
  const HttpAnswer verify =
      post("/verify-inference", JsonObject{{"model_key", Json(model_key)}}, "verify");
  EXPECT_EQ(verify.json().at("parameters"),
            Json(JsonObject{{"max_output_tokens", Json(16)}, {"model_key", Json(model_key)}}));

  // Works on the harness's own database, so it picks up the jobs queued through the routes.
  worker::JobWorker worker(harness.state().database, harness.catalog());
  // Collects the first argument of each recorded call, which is the subcommand; a call without
  // arguments gives an empty text instead of reading past its end.
  const auto commands = [&] {
    std::vector<std::string> seen;
    for (const auto& call : lms.calls()) seen.push_back(call.empty() ? "" : call.front());
    return seen;
  };
  ASSERT_TRUE(worker.run_one());
  const Json loaded_job = *harness.state().jobs->get(load.json().at("id").as_string());
  EXPECT_EQ(loaded_job.at("status"), Json("completed")) << base::write_json(loaded_job);
  EXPECT_THAT(commands(), ::testing::Contains("load"));
  const Json loaded = lms.loaded();
  ASSERT_EQ(loaded.size(), 1u);
  // The load request gave no identifier, so the one to unload has to be read back from the fake.
  const std::string identifier = loaded.at(0).at("identifier").as_string();

  const HttpAnswer unload = post("/unload", JsonObject{{"identifier", Json(identifier)}}, "unload");
  ASSERT_EQ(unload.status, 202) << unload.body;
  EXPECT_EQ(unload.json().at("parameters"), Json(JsonObject{{"identifier", Json(identifier)}}));
  ASSERT_TRUE(worker.run_one());  // the inference check, which has no server to reach
  // The unload was queued after the inference check, so it is reached only by this second run.
  ASSERT_TRUE(worker.run_one());
  EXPECT_EQ(harness.state().jobs->get(unload.json().at("id").as_string())->at("status"),
            Json("completed"));
  // Looks for the subcommand together with the identifier, since an unload of something else would
  // not prove that the job's parameter was passed on.
  bool unloaded = false;
  for (const auto& call : lms.calls()) {
    unloaded = unloaded || (call.size() >= 2 && call[0] == "unload" && call[1] == identifier);
  }
  EXPECT_TRUE(unloaded);
  EXPECT_EQ(lms.loaded().size(), 0u);
}

// Packs a real family of three members under the managed root, then checks what activate and
// delete look up before they queue anything.
TEST_F(LMStudioRoutes, ActivateAndDeleteCheckTheManagedFamily) {
  const app::testing::PackedFamily packed =
      app::testing::pack_managed_gguf_family(outside.path() / "work", roots().families, "tiny");
  const HttpAnswer activate =
      post("/models/q5_0/activate", JsonObject{{"archive", Json("tiny")}}, "activate");
  ASSERT_EQ(activate.status, 202) << activate.body;
  // The request names no user_repo, so that key must be missing altogether. The job answers its
  // keys sorted, not in the order in which the handler fills them.
  EXPECT_EQ(keys_of(activate.json().at("parameters")),
            (std::vector<std::string>{"archive", "codec", "format", "label"}));
  EXPECT_GT(*activate.json().at("total_bytes").to_int64(), 0);

  struct Refusal {
    std::string path;
    Json body;
    long status;
    std::string detail;
  };
  // Each case stops at a later check: the codec does not fit a GGUF archive path, the archive file
  // is missing, the family has no such label, and the cache holds no such entry. An absent family
  // is a 409, while an absent member or entry is a 404.
  const std::vector<Refusal> refusals = {
      {"/models/q5_0/activate",
       JsonObject{{"archive", Json("tiny")}, {"codec", Json("cross-quant-v2")}}, 409,
       "unsupported LM Studio family format"},
      {"/models/q5_0/activate", JsonObject{{"archive", Json("absent")}}, 409,
       "model_family_not_found"},
      {"/models/q9/activate", JsonObject{{"archive", Json("tiny")}}, 404,
       "model_family_member_not_found"},
      {"/models/0000/register", JsonObject{{"user_repo", Json("a/b")}}, 404,
       "materialization_not_found"},
      {"/models/0000/evict", Json(), 404, "materialization_not_found"},
  };
  // A null body marks the evict case, whose route declares no body model; it is sent with empty
  // text. The key includes the body because two cases share a path.
  for (const Refusal& r : refusals) {
    const HttpAnswer answer = r.body.is_null()
                                  ? harness.call("POST", ROUTES + r.path, "", key("r" + r.path))
                                  : post(r.path, r.body, "r" + r.path + base::write_json(r.body));
    EXPECT_EQ(answer.status, r.status) << r.path << " " << answer.body;
    EXPECT_EQ(detail(answer), r.detail) << r.path;
  }

  const auto remove = [&](const std::string& label, const std::string& idempotency) {
    return harness.call("DELETE", ROUTES + "/models/" + label,
                        R"({"archive": "tiny", "confirmation": "delete model"})", key(idempotency));
  };
  const HttpAnswer deletion = remove("q5_1", "delete");
  ASSERT_EQ(deletion.status, 202) << deletion.body;
  const Json parameters = deletion.json().at("parameters");
  // The delete job records the family as it stood when queued: three members, and the archive's
  // size and modification time, all compared with the packed file.
  EXPECT_EQ(parameters.at("expected_active_members"), Json(3));
  EXPECT_EQ(parameters.at("reclaimable_bytes"), Json(0));  // the archive stays for the others
  EXPECT_EQ(parameters.at("expected_archive_bytes"),
            Json(static_cast<std::int64_t>(packed.archive_bytes)));
  EXPECT_EQ(parameters.at("expected_archive_mtime_ns"),
            Json(base::lstat_path(packed.archive)->modification_ns));
  const HttpAnswer unknown = remove("q9", "unknown");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(detail(unknown), "model_family_member_not_found");
}

TEST_F(LMStudioRoutes, RetireChecksTheOriginalAndRecoverQueuesAlways) {
  app::testing::pack_managed_gguf_family(outside.path() / "work", roots().families, "tiny");
  fs::create_symlink(family.parent, models / "link.gguf");
  base::testing::write_file(outside.path() / "stray.gguf", "GGUF");
  // Has the form of a SHA-256 digest but is not the hash of the source. The route checks only the
  // form and passes both values on, so the accepted request below still gets its 202.
  const std::string digest(64, 'a');
  // Source, format and archive together form the key, so no case replays another.
  const auto retire = [&](const std::string& source, const std::string& format,
                          const std::string& archive) {
    return post("/models/q8_0/retire-original",
                JsonObject{{"format", Json(format)},
                           {"archive", Json(archive)},
                           {"source", Json(source)},
                           {"expected_sha256", Json(digest)},
                           {"confirmation_sha256", Json(digest)},
                           {"model_key", Json("tiny-org/tiny-GGUF")}},
                source + format + archive);
  };
  struct Case {
    std::string source;
    std::string format;
    std::string archive;
    std::string detail;
  };
  // The first two have answers of their own; the other four share one. In turn they are a file
  // where MLX needs a directory, a file outside the models root, the models root itself, which is
  // not strictly inside itself, and an archive that does not exist. The link is refused even
  // though its target would be a valid source.
  const std::vector<Case> refusals = {
      {(models / "link.gguf").string(), "gguf", "tiny", "original_is_symlink"},
      {(models / "gone.gguf").string(), "gguf", "tiny", "original_not_found"},
      {family.parent.string(), "mlx", "tiny", "retirement_preflight_failed"},
      {(outside.path() / "stray.gguf").string(), "gguf", "tiny", "retirement_preflight_failed"},
      {models.string(), "mlx", "tiny", "retirement_preflight_failed"},
      {family.parent.string(), "gguf", "absent", "retirement_preflight_failed"},
  };
  for (const Case& c : refusals) {
    const HttpAnswer answer = retire(c.source, c.format, c.archive);
    EXPECT_EQ(answer.status, 409) << c.source;
    EXPECT_EQ(detail(answer), c.detail) << c.source;
  }
  // A source reached through ".." queues its resolved form.
  const std::string indirect =
      (models / "tiny-org" / ".." / "tiny-org" / "tiny-GGUF" / family.parent.filename()).string();
  const HttpAnswer accepted = retire(indirect, "gguf", "tiny");
  ASSERT_EQ(accepted.status, 202) << accepted.body;
  EXPECT_EQ(accepted.json().at("parameters").at("source"), Json(family.parent.string()));
  EXPECT_EQ(accepted.json().at("total_bytes"),
            Json(static_cast<std::int64_t>(fs::file_size(family.parent))));

  // The route takes no parameters, so both requests hash the same empty object and share an
  // artifact id. Their keys differ, and so do the jobs: recovery can be queued again at will.
  const HttpAnswer first = harness.call("POST", ROUTES + "/recover-retirements", "", key("r1"));
  const HttpAnswer second = harness.call("POST", ROUTES + "/recover-retirements", "", key("r2"));
  ASSERT_EQ(first.status, 202) << first.body;
  EXPECT_EQ(first.json().at("artifact_id").as_string(),
            "lmstudio:" + format::sha256_bytes(std::string_view("{}\n")));
  EXPECT_EQ(second.json().at("artifact_id"), first.json().at("artifact_id"));
  EXPECT_NE(second.json().at("id"), first.json().at("id"));
}

// The tree holds 100 and 7 bytes in regular files, one of them hidden, hence 107. The file link
// would add 1000 if it were followed, and the folder link leads back to a parent of the tree, so
// following it would never end.
TEST(LMStudioSourceBytes, CountsRegularFilesWithoutFollowingLinks) {
  base::testing::TempDir dir;
  const fs::path root = dir.path() / "model";
  fs::create_directories(root / "sub");
  base::testing::write_file(root / "weights", std::string(100, 'w'));
  base::testing::write_file(root / "sub" / ".hidden", std::string(7, 'h'));
  base::testing::write_file(dir.path() / "outside", std::string(1000, 'o'));
  fs::create_symlink(dir.path() / "outside", root / "file-link");
  fs::create_symlink(dir.path(), root / "folder-link");
  EXPECT_EQ(source_bytes(root), 107);
  EXPECT_EQ(source_bytes(root / "file-link"), 1000);  // a link to a file counts as the file
  EXPECT_EQ(source_bytes(dir.path() / "missing"), 0);
}

// Each rejected entry breaks one condition and keeps the others valid, so a dropped check shows up
// as an extra path in the result.
TEST(LMStudioRegistrations, OnlyVerifiedRegistrationsInsideTheRootAreExcluded) {
  base::testing::TempDir dir;
  // Canonical, because the function compares each registered root in resolved form with the root
  // it is given.
  const fs::path models = fs::canonical(dir.path());
  const auto entry = [&](Json mapping_verified, Json user_repo, Json root,
                         Json format = Json("gguf")) {
    return Json(
        JsonObject{{"model_format", std::move(format)},
                   {"lmstudio", JsonObject{{"mapping_verified", std::move(mapping_verified)},
                                           {"user_repo", std::move(user_repo)},
                                           {"models_root", std::move(root)}}}});
  };
  const Json root(models.string());
  // In order after the first: a text instead of a boolean, another root, no slash, two slashes, a
  // backslash, a name that climbs out of the root, and an unsupported format. The last repeats the
  // first under mlx and is accepted, so the same folder is expected twice: duplicates are kept.
  // None of the folders exist, which does not matter for the result.
  const JsonArray entries = {
      entry(Json(true), Json("org/kept"), root),
      entry(Json("true"), Json("org/a"), root),
      entry(Json(true), Json("org/b"), Json((models / "other").string())),
      entry(Json(true), Json("one"), root),
      entry(Json(true), Json("a/b/c"), root),
      entry(Json(true), Json("a\\b/c"), root),
      entry(Json(true), Json("../x"), root),
      entry(Json(true), Json("org/c"), root, Json("safetensors")),
      entry(Json(true), Json("org/kept"), root, Json("mlx")),
  };
  EXPECT_EQ(managed_registration_roots(entries, models),
            (std::vector<fs::path>{models / "org" / "kept", models / "org" / "kept"}));
}

}  // namespace
}  // namespace vellox::console::lmstudio_api
