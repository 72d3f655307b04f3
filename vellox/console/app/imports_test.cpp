// The import, sample and unarchive-all routes over real loopback HTTP, on a real catalog, a real
// console database and real selection and policy files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/http_client.hpp"
#include "base/json.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/catalog/catalog/catalog.hpp"
#include "vellox/console/app/app.hpp"
#include "vellox/console/app/internal.hpp"
#include "vellox/console/jobs/jobs.hpp"
#include "vellox/console/public_demo.hpp"
#include "vellox/console/sample.hpp"
#include "vellox/console/selections.hpp"
#include "vellox/console/testing/app_test_support.hpp"
#include "vellox/library/local_model_policy.hpp"
#include "vellox/testing/archive_builder.hpp"

namespace base {
// GoogleTest finds this through the namespace of its argument, so it has to be in "base". Failed
// comparisons then print JSON text.
inline void PrintTo(const Json& value, std::ostream* out) { *out << write_json(value); }
}  // namespace base

namespace vellox::console::app {
namespace {

using base::Json;
using base::JsonArray;
using base::JsonObject;
using base::parse_json;
namespace fs = std::filesystem;

// An HTTP answer with its body already parsed. The body is null when the answer had none.
struct Answer {
  long status = 0;
  Json body;
};

// The digest the analysis route puts after "source:" in a job's subject, computed here from
// parameters the test writes out itself.
std::string digest_of(const Json& value) {
  return format::sha256_bytes(format::canonical_json(value));
}

testing::AppHarnessOptions unstarted() {
  testing::AppHarnessOptions options;
  options.start = false;  // the catalog is filled first
  return options;
}

// The console application over a catalog of three artifacts: the root checkpoint "Model-7B", a
// checkpoint "Derived" built on it, and a generic "Loose".
class ImportRoutes : public ::testing::Test {
 protected:
  // Declared before the ids because the constructor adds the artifacts to this harness's catalog.
  testing::AppHarness harness{unstarted()};
  std::string base_id, derived_id, loose_id;

  // "Model-7B" must be added first, since "Derived" names it as its base. The three cover the base
  // checks of a commit: a usable base, a checkpoint that is itself derived, and an artifact of
  // another kind.
  ImportRoutes() {
    base_id = add_artifact("Model-7B", "checkpoint", std::nullopt, 1);
    derived_id = add_artifact("Derived", "checkpoint", "Model-7B", 2);
    loose_id = add_artifact("Loose", "generic", std::nullopt, 3);
    harness.start();  // indexes the catalog
  }

  // Builds an archive with one weight file, adds it to the catalog and returns the id the catalog
  // gave it.
  std::string add_artifact(const std::string& name, const std::string& kind,
                           const std::optional<std::string>& base, unsigned seed) {
    vellox::testing::ArchiveBuilder builder({.kind = kind});
    base::Bytes payload(4096);
    for (std::size_t i = 0; i < payload.size(); ++i) {
      // The seed makes each payload different: seed 1 gives 1, 2, 3 and seed 2 gives 2, 4, 6,
      // wrapping at 256. Equal payloads would risk equal artifacts.
      payload[i] = static_cast<std::uint8_t>(i * seed + seed);
    }
    builder.add_file("weights.bin", payload);
    const fs::path archive = harness.scratch() / (name + ".vellox");
    builder.write(archive);
    return catalog::catalog_add(harness.catalog(), archive, {.name = name, .base = base})
        .at("artifact_id")
        .as_string();
  }

  jobs::JobRepository& jobs() { return *harness.state().jobs; }
  selections::NativeSelectionStore& selections() { return *harness.state().selections; }

  // A missing key sends no header at all, while an empty text sends the header with an empty
  // value. The validation cases need both. A missing body is sent as an empty one.
  Answer call(const std::string& method, const std::string& path,
              const std::optional<std::string>& key, const std::optional<Json>& body) {
    base::http_client::Headers headers;
    if (key) headers.emplace_back("Idempotency-Key", *key);
    const testing::HttpAnswer answer =
        harness.call(method, path, body ? base::write_json(*body) : std::string(), headers);
    return {answer.status, answer.body.empty() ? Json() : answer.json()};
  }
  Answer post(const std::string& path, const std::optional<std::string>& key,
              const std::optional<Json>& body = std::nullopt) {
    return call("POST", path, key, body);
  }
  Answer get(const std::string& path) { return call("GET", path, std::nullopt, std::nullopt); }

  // Counts jobs in any state and for any subject, up to the limit of 200. The tests compare it
  // before and after a refusal.
  std::int64_t job_count() {
    return static_cast<std::int64_t>(
        jobs().list({.limit = 200, .artifact_id = std::nullopt, .active_only = false}).size());
  }

  // A finished analysis job, queued the way the analysis route queues it.
  std::string analysis(const std::string& provider, const Json& result,
                       const std::string& status = "completed") {
    // Goes straight to the repository instead of the route, so a test can give the job any result,
    // including malformed ones. A status other than the three handled below leaves the job queued.
    jobs::EnqueueRequest request;
    request.operation = "analyze_import";
    JsonObject parameters{{"provider", Json(provider)}};
    if (provider == "huggingface") {
      parameters.insert_or_assign("repository", Json("org/Adapter"));
    } else {
      // This token was never registered. The commit route does not look the selection up, so a
      // well-formed text is enough.
      parameters.insert_or_assign("selection_token", Json(std::string(64, 'a')));
      parameters.insert_or_assign("source_label", Json("models"));
    }
    request.artifact_id = "source:" + digest_of(Json(parameters));
    // The counter gives "analysis-1", "analysis-2" and so on, so that analyses with equal
    // parameters are still separate jobs.
    request.idempotency_key = "analysis-" + std::to_string(++analyses_);
    request.parameters = parameters;
    const std::string id = jobs().enqueue(request).job.at("id").as_string();
    if (status == "completed") {
      // Completing the job stores the result in a receipt, which is where the commit route reads
      // it from.
      jobs().complete(id, result, {.progress_bytes = 0});
    } else if (status == "failed") {
      jobs().fail(id);
    } else if (status == "analyzing") {
      jobs().advance(id, "analyzing");
    }
    return id;
  }

 private:
  int analyses_ = 0;
};

// The whole body of a refusal: one "detail" member with the code.
Json detail(const char* code) { return Json(JsonObject{{"detail", Json(code)}}); }

// ---- Analysis ---------------------------------------------------------------------------------

TEST_F(ImportRoutes, AnalysisOfAHubRepositoryIsOneJobPerKeyWithADigestSubject) {
  // The "ignored" member must vanish: the expected parameters below lack it, and so does the
  // digest made from them.
  const Json body = parse_json(R"({"provider":"huggingface","repository":"org/Model-7B",)"
                               R"("revision":"main","ignored":1})");
  const Answer first = post("/api/v1/imports/analyze", "k1", body);
  ASSERT_EQ(first.status, 202) << base::write_json(first.body);
  const Json parameters =
      parse_json(R"({"provider":"huggingface","repository":"org/Model-7B","revision":"main"})");
  EXPECT_EQ(first.body.at("operation"), Json("analyze_import"));
  EXPECT_EQ(first.body.at("artifact_id"), Json("source:" + digest_of(parameters)));
  EXPECT_EQ(first.body.at("parameters"), parameters);
  EXPECT_EQ(first.body.at("status"), Json("queued"));
  EXPECT_EQ(first.body.at("total_bytes"), Json(0));
  // Pins the number of members in a job record, so a field added or dropped shows up here.
  EXPECT_EQ(first.body.size(), 27u);

  // The same request and key: the first job again; another key: a second job, same subject.
  const Answer again = post("/api/v1/imports/analyze", "k1", body);
  EXPECT_EQ(again.status, 202);
  EXPECT_EQ(again.body.at("id"), first.body.at("id"));
  const Answer second = post("/api/v1/imports/analyze", "k2", body);
  EXPECT_EQ(second.status, 202);
  EXPECT_NE(second.body.at("id"), first.body.at("id"));
  EXPECT_EQ(second.body.at("artifact_id"), first.body.at("artifact_id"));

  // Without a revision (absent or null): no "revision" parameter, and another subject.
  for (const char* text : {R"({"provider":"huggingface","repository":"org/Model-7B"})",
                           R"({"provider":"huggingface","repository":"org/Model-7B",)"
                           R"("revision":null,"selection_token":null})"}) {
    // Both forms use the key "k3". The second one is only accepted because it yields the same
    // parameters as the first, so an explicit null and an absent field are proved equal.
    SCOPED_TRACE(text);
    const Answer bare = post("/api/v1/imports/analyze", "k3", parse_json(text));
    ASSERT_EQ(bare.status, 202);
    const Json expected = parse_json(R"({"provider":"huggingface","repository":"org/Model-7B"})");
    EXPECT_EQ(bare.body.at("parameters"), expected);
    EXPECT_EQ(bare.body.at("artifact_id"), Json("source:" + digest_of(expected)));
  }
  // One job each for "k1", "k2" and "k3"; the repeats added none.
  EXPECT_EQ(job_count(), 3);

  // A used key with another request conflicts and queues nothing.
  const Answer conflict = post("/api/v1/imports/analyze", "k1",
                               parse_json(R"({"provider":"huggingface","repository":"org/x"})"));
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(conflict.body, detail("idempotency_conflict"));
  EXPECT_EQ(job_count(), 3);
}

TEST_F(ImportRoutes, RequestValidationRefusesBeforeAnythingIsQueued) {
  const Json hub = parse_json(R"({"provider":"huggingface","repository":"org/Model-7B"})");
  const std::string token(64, 'b');
  // One request that must be refused with 422, whatever the reason.
  struct Case {
    const char* name;
    std::string path;
    std::optional<std::string> key;
    std::optional<Json> body;
  };
  // The cases cover the key, the body, the fields that fit only one provider, and the formats of a
  // repository and a job id. A key of 201 characters is just over the limit, and the 200 tried
  // after the loop is just at it.
  for (const Case& c : std::vector<Case>{
           {"no key", "/api/v1/imports/analyze", std::nullopt, hub},
           {"empty key", "/api/v1/imports/analyze", "", hub},
           {"key of 201 characters", "/api/v1/imports/analyze", std::string(201, 'k'), hub},
           {"no body", "/api/v1/imports/analyze", "k", std::nullopt},
           {"hub with a token", "/api/v1/imports/analyze", "k",
            parse_json(R"({"provider":"huggingface","repository":"org/m","selection_token":")" +
                       token + "\"}")},
           {"local with a repository", "/api/v1/imports/analyze", "k",
            parse_json(R"({"provider":"local","repository":"org/m","selection_token":")" + token +
                       "\"}")},
           {"local without a token", "/api/v1/imports/analyze", "k",
            parse_json(R"({"provider":"local"})")},
           {"bad repository", "/api/v1/imports/analyze", "k",
            parse_json(R"({"provider":"huggingface","repository":".org/m"})")},
           {"commit without a name", "/api/v1/imports", "k",
            parse_json(R"({"analysis_job_id":")" + std::string(32, 'a') + "\"}")},
           {"commit with an upper-case job id", "/api/v1/imports", "k",
            parse_json(R"({"analysis_job_id":")" + std::string(32, 'A') + R"(","name":"m"})")},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(post(c.path, c.key, c.body).status, 422);
  }
  // A key of exactly 200 characters is accepted.
  EXPECT_EQ(post("/api/v1/imports/analyze", std::string(200, 'k'), hub).status, 202);
  // The single job is the one accepted above, so no refused case queued anything.
  EXPECT_EQ(job_count(), 1);
}

TEST_F(ImportRoutes, LocalAnalysisNamesTheSelectedFolderWithoutClaimingIt) {
  fs::create_directories(harness.scratch() / "picked" / "My Models");
  const fs::path folder = harness.scratch() / "picked" / "My Models";
  // The folder is registered twice on purpose: each registration gives its own token, and the
  // tokens are told apart below.
  const std::string first =
      selections().register_folder(folder.string()).at("selection_token").as_string();
  const std::string second =
      selections().register_folder(folder.string()).at("selection_token").as_string();

  const Answer a = post("/api/v1/imports/analyze", "a",
                        parse_json(R"({"provider":"local","selection_token":")" + first + "\"}"));
  ASSERT_EQ(a.status, 202) << base::write_json(a.body);
  // The label is only the last part of the folder's path, and it is included in the digest that
  // forms the subject.
  const Json parameters = Json(JsonObject{{"provider", Json("local")},
                                          {"selection_token", Json(first)},
                                          {"source_label", Json("My Models")}});
  EXPECT_EQ(a.body.at("parameters"), parameters);
  EXPECT_EQ(a.body.at("artifact_id"), Json("source:" + digest_of(parameters)));

  // The token is part of the subject: the same folder picked twice is two sources.
  const Answer b = post("/api/v1/imports/analyze", "b",
                        parse_json(R"({"provider":"local","selection_token":")" + second + "\"}"));
  ASSERT_EQ(b.status, 202);
  EXPECT_NE(b.body.at("artifact_id"), a.body.at("artifact_id"));

  // Not claimed: the analysis job can still bind it when it runs.
  EXPECT_EQ(selections().claim(first, a.body.at("id").as_string()), fs::canonical(folder));

  // An unknown or revoked token: 409, nothing queued.
  selections().revoke(second);
  // One token was never issued and the other was valid until it was revoked. Both get the same
  // answer, so a client cannot tell the two apart.
  for (const std::string& token : {std::string(64, 'c'), second}) {
    const Answer refused =
        post("/api/v1/imports/analyze", "c",
             parse_json(R"({"provider":"local","selection_token":")" + token + "\"}"));
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.body, detail("native_selection_unavailable"));
  }
  // Only the jobs queued under "a" and "b".
  EXPECT_EQ(job_count(), 2);
}

// ---- Commit -----------------------------------------------------------------------------------

Json adapter_result(const Json& declared, const char* provider = "Hugging Face") {
  // An adapter analysis with a declared base of the caller's choice; null stands for an adapter
  // that declares none. The source has a repository but no "selection_name", so committing it as a
  // local import gives a null label.
  return Json(JsonObject{
      {"format", Json("vellox-import-analysis")},
      {"detection",
       Json(JsonObject{{"probable_kind", Json("adapter")},
                       {"relationship", Json(JsonObject{{"type", Json("adapter_of")},
                                                        {"declared_base", declared},
                                                        {"status", Json("declared")}})}})},
      {"source", Json(JsonObject{{"provider", Json(provider)}, {"repository", Json("org/A")}})},
      {"inventory", Json(JsonObject{{"logical_bytes", Json(4096)}})},
  });
}

// An analysis of the given kind and provider. It carries both a "selection_name" and a
// "repository", so the label of the queued job shows which one the route picked. It has no
// inventory, so the job's total is 0.
Json kind_result(const char* kind, const char* provider) {
  return parse_json(std::string(R"({"detection":{"probable_kind":")") + kind +
                    R"("},"source":{"provider":")" + provider +
                    R"(","selection_name":"models","repository":"org/A"}})");
}

// The optional fields are only sent when they are set, so the unconfirmed cases also cover an
// absent flag.
Json commit_body(const std::string& analysis_id, std::optional<std::string> base = std::nullopt,
                 bool confirm = false) {
  JsonObject body{{"analysis_job_id", Json(analysis_id)}, {"name", Json("my-model")}};
  if (base) body.insert_or_assign("base_artifact_id", Json(*base));
  if (confirm) body.insert_or_assign("confirm_base_mismatch", Json(true));
  return Json(std::move(body));
}

TEST_F(ImportRoutes, CommitRefusesAnalysesThatCannotBeImported) {
  // Shaped like an artifact id but not in the catalog, so it passes the request model and fails
  // the lookup.
  const std::string unknown(64, 'e');
  struct Case {
    const char* name;
    // A function, because making the analysis queues a job. It runs inside the loop, case by case,
    // before the jobs are counted.
    std::function<std::string()> analysis;  // the analysis job's id
    std::optional<std::string> base;
    bool confirm;
    int status;
    const char* code;
  };
  // A real job of another operation. It shows that finding a job by its id is not enough.
  const std::string sample_job =
      post("/api/v1/samples/model-family", "sample", std::nullopt).body.at("id").as_string();
  // The generic and the derived base are tried with the confirmation set, which proves that the
  // flag does not lift those refusals. The adapters with another or no declared base leave it
  // unset and fail on the name alone.
  const std::vector<Case> cases = {
      {"no such job", [] { return std::string(32, 'f'); }, {}, false, 409, "analysis_not_ready"},
      {"not an analysis", [&] { return sample_job; }, {}, false, 409, "analysis_not_ready"},
      {"still queued",
       [&] { return analysis("huggingface", Json(), "queued"); },
       {},
       false,
       409,
       "analysis_not_ready"},
      {"still analyzing",
       [&] { return analysis("huggingface", Json(), "analyzing"); },
       {},
       false,
       409,
       "analysis_not_ready"},
      {"failed",
       [&] { return analysis("huggingface", Json(), "failed"); },
       {},
       false,
       409,
       "analysis_not_ready"},
      {"result not an object",
       [&] { return analysis("huggingface", parse_json("[1]")); },
       {},
       false,
       409,
       "analysis_not_committable"},
      {"source of another provider",
       [&] { return analysis("huggingface", kind_result("checkpoint", "Local folder")); },
       {},
       false,
       409,
       "analysis_not_committable"},
      {"generic from the hub",
       [&] { return analysis("huggingface", kind_result("generic", "Hugging Face")); },
       {},
       false,
       409,
       "analysis_not_committable"},
      {"activations from the hub",
       [&] { return analysis("huggingface", kind_result("activations", "Hugging Face")); },
       {},
       false,
       409,
       "analysis_not_committable"},
      {"no kind",
       [&] { return analysis("local", parse_json(R"({"source":{"provider":"Local folder"}})")); },
       {},
       false,
       409,
       "analysis_not_committable"},
      {"adapter without a base",
       [&] { return analysis("huggingface", adapter_result(Json("Model-7B"))); },
       {},
       false,
       409,
       "adapter_base_required"},
      {"adapter on an unknown base",
       [&] { return analysis("huggingface", adapter_result(Json("Model-7B"))); }, unknown, false,
       409, "invalid_adapter_base"},
      {"adapter on a generic artifact",
       [&] { return analysis("huggingface", adapter_result(Json("Loose"))); }, loose_id, true, 409,
       "invalid_adapter_base"},
      {"adapter on a derived checkpoint",
       [&] { return analysis("huggingface", adapter_result(Json("Derived"))); }, derived_id, true,
       409, "invalid_adapter_base"},
      {"adapter declaring another base",
       [&] { return analysis("huggingface", adapter_result(Json("org/Other-13B"))); }, base_id,
       false, 409, "declared_base_mismatch"},
      {"adapter declaring no base", [&] { return analysis("huggingface", adapter_result(Json())); },
       base_id, false, 409, "declared_base_mismatch"},
      {"checkpoint with a base",
       [&] { return analysis("local", kind_result("checkpoint", "Local folder")); }, base_id, false,
       409, "non_adapter_cannot_have_base"},
      {"byte count not a number",
       [&] {
         // No source is given, so the provider check passes, and "generic" is admitted for a local
         // folder. Only the byte count is left to fail.
         return analysis("local", parse_json(R"({"detection":{"probable_kind":"generic"},)"
                                             R"("inventory":{"logical_bytes":"many"}})"));
       },
       {},
       false,
       422,
       "invalid_job"},
      {"inventory not an object",
       [&] {
         // The inventory is a list where an object is expected, so it is refused as malformed
         // rather than counted as 0.
         return analysis("local", parse_json(R"({"detection":{"probable_kind":"generic"},)"
                                             R"("inventory":[4096]})"));
       },
       {},
       false,
       422,
       "invalid_job"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The id has to be made before the count is taken, as making it may itself add a job.
    const std::string id = c.analysis();
    const std::int64_t before = job_count();
    // Every case sends the same key. That works because a refusal comes before the enqueue and
    // leaves the key unused.
    const Answer answer = post("/api/v1/imports", "commit", commit_body(id, c.base, c.confirm));
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, detail(c.code));
    EXPECT_EQ(job_count(), before);  // a refusal queues nothing
  }
}

TEST_F(ImportRoutes, CommitQueuesTheImportOfItsProvider) {
  // An analysis that can be committed, with what the queued import must look like.
  struct Case {
    const char* name;
    const char* provider;
    Json result;
    std::optional<std::string> base;
    bool confirm;
    const char* operation;
    // Merged over the two parameters common to all cases, so the comparison below is exact and an
    // unexpected extra parameter fails it.
    Json parameters_beyond;  // besides "analysis_job_id" and "name"
    std::int64_t total_bytes;
  };
  // Together these cover both providers, the admitted kinds, a missing source, and a base that
  // matches by name or by confirmation. Where the result has no inventory the total is 0;
  // otherwise it is the "logical_bytes" given, such as 1234.
  const std::vector<Case> cases = {
      {"hub checkpoint",
       "huggingface",
       kind_result("checkpoint", "Hugging Face"),
       {},
       false,
       "import_huggingface",
       parse_json(R"({"source_label":"org/A"})"),
       0},
      {"local generic",
       "local",
       kind_result("generic", "Local folder"),
       {},
       false,
       "import_local",
       parse_json(R"({"source_label":"models"})"),
       0},
      {"local activations",
       "local",
       kind_result("activations", "Local folder"),
       {},
       false,
       "import_local",
       parse_json(R"({"source_label":"models"})"),
       0},
      {"no source",
       "local",
       parse_json(R"({"detection":{"probable_kind":"checkpoint"},)"
                  R"("inventory":{"logical_bytes":1234}})"),
       {},
       false,
       "import_local",
       parse_json(R"({"source_label":null})"),
       1234},
      {"adapter naming its base by repository", "huggingface",
       adapter_result(Json("  owner/MODEL-7b/ ")), base_id, false, "import_huggingface",
       Json(JsonObject{{"source_label", Json("org/A")},
                       {"base_artifact_id", Json(base_id)},
                       {"confirm_base_mismatch", Json(false)}}),
       4096},
      {"adapter with a confirmed mismatch", "huggingface", adapter_result(Json()), base_id, true,
       "import_huggingface",
       Json(JsonObject{{"source_label", Json("org/A")},
                       {"base_artifact_id", Json(base_id)},
                       {"confirm_base_mismatch", Json(true)}}),
       4096},
      {"local adapter", "local", adapter_result(Json("Model-7B"), "Local folder"), base_id, false,
       "import_local",
       Json(JsonObject{{"source_label", Json()},
                       {"base_artifact_id", Json(base_id)},
                       {"confirm_base_mismatch", Json(false)}}),
       4096},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = analysis(c.provider, c.result);
    // Each case needs its own key here, because the commits succeed and a used key with another
    // request would conflict.
    const Answer answer = post("/api/v1/imports", "commit-" + std::to_string(++n),
                               commit_body(id, c.base, c.confirm));
    ASSERT_EQ(answer.status, 202) << base::write_json(answer.body);
    JsonObject parameters{{"analysis_job_id", Json(id)}, {"name", Json("my-model")}};
    for (const auto& m : c.parameters_beyond.as_object()) {
      parameters.insert_or_assign(m.key, m.value);
    }
    EXPECT_EQ(answer.body.at("operation"), Json(c.operation));
    // The import must carry the same subject as its analysis.
    EXPECT_EQ(answer.body.at("artifact_id"), jobs().get(id)->at("artifact_id"));
    EXPECT_EQ(answer.body.at("parameters"), Json(std::move(parameters)));
    EXPECT_EQ(answer.body.at("total_bytes"), Json(c.total_bytes));
    EXPECT_EQ(answer.body.at("status"), Json("queued"));
  }
}

TEST_F(ImportRoutes, CommitIsIdempotentPerKeyAndSeesClearedAnalyses) {
  const std::string id = analysis("local", kind_result("checkpoint", "Local folder"));
  // An analysis hidden from the activity list (as clearing hides the jobs it keeps) stays
  // committable.
  harness.context().database.session([&](base::sqlite::Connection& c) {
    // Hides the job directly in the database, without going through a clearing route.
    c.execute("UPDATE job SET activity_visible = 0, activity_cleared_at = created_at WHERE id = ?",
              {id});
  });
  // The premise of the test: the default view no longer finds the job, and only a lookup that
  // includes cleared jobs does.
  ASSERT_FALSE(jobs().get(id, false));
  ASSERT_TRUE(jobs().get(id, true));

  const Answer first = post("/api/v1/imports", "c1", commit_body(id));
  ASSERT_EQ(first.status, 202) << base::write_json(first.body);
  const Answer again = post("/api/v1/imports", "c1", commit_body(id));
  EXPECT_EQ(again.status, 202);
  EXPECT_EQ(again.body.at("id"), first.body.at("id"));
  // A second key commits the same analysis once more, as an analysis is not used up by its first
  // commit.
  const Answer second = post("/api/v1/imports", "c2", commit_body(id));
  EXPECT_EQ(second.status, 202);
  EXPECT_NE(second.body.at("id"), first.body.at("id"));

  // Only the name differs, and under a used key that is already another request.
  Json renamed = commit_body(id);
  renamed["name"] = Json("other-name");
  const Answer conflict = post("/api/v1/imports", "c1", renamed);
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(conflict.body, detail("idempotency_conflict"));
  // The two commits. The analysis has the same subject but is hidden, so the list leaves it out.
  EXPECT_EQ(jobs()
                .list({.limit = 50,
                       .artifact_id = first.body.at("artifact_id").as_string(),
                       .active_only = false})
                .size(),
            2u);
}

// ---- Samples ----------------------------------------------------------------------------------

TEST_F(ImportRoutes, SampleRoutesQueueTheirFixedJobs) {
  struct Case {
    std::string path;
    const char* operation;
    std::string subject;
    Json parameters;
    std::int64_t total_bytes;
  };
  // The first subject is recomputed from its parts, which pins the constant: changing the sample's
  // name or version would show here. The sizes are the estimates given to the jobs as their
  // totals.
  const std::vector<Case> cases = {
      {"/api/v1/samples/model-family", "import_sample",
       "sample:" + digest_of(parse_json(R"({"format":"vellox-local-sample","version":1,)"
                                        R"("base":"Vellox-Quickstart"})")),
       parse_json(R"({"sample_version":1})"), 8781824},
      {"/api/v1/samples/public-model-family", "import_public_demo",
       public_demo::PUBLIC_DEMO_SUBJECT_ID,
       parse_json(R"({"public_sources":4,"sample_version":1})"), 79691776},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The path is part of the key, so the two routes do not collide inside the loop.
    const Answer first = post(c.path, "s1-" + c.path);
    ASSERT_EQ(first.status, 202) << base::write_json(first.body);
    EXPECT_EQ(first.body.at("operation"), Json(c.operation));
    EXPECT_EQ(first.body.at("artifact_id"), Json(c.subject));
    EXPECT_EQ(first.body.at("parameters"), c.parameters);
    // Compared as text too, because equality alone may not notice another member order.
    // "public_sources" comes first here although the handler names it second.
    EXPECT_EQ(base::write_json(first.body.at("parameters")), base::write_json(c.parameters));
    EXPECT_EQ(first.body.at("total_bytes"), Json(c.total_bytes));

    const Answer again = post(c.path, "s1-" + c.path);
    EXPECT_EQ(again.status, 202);
    EXPECT_EQ(again.body.at("id"), first.body.at("id"));
    const Answer fresh = post(c.path, "s2-" + c.path);
    EXPECT_EQ(fresh.status, 202);
    EXPECT_NE(fresh.body.at("id"), first.body.at("id"));
    EXPECT_EQ(fresh.body.at("artifact_id"), first.body.at("artifact_id"));
    EXPECT_EQ(post(c.path, std::nullopt).status, 422);
    EXPECT_EQ(post(c.path, std::string(201, 'k')).status, 422);
  }
  EXPECT_EQ(sample::SAMPLE_SUBJECT_ID, cases[0].subject);

  // A key of one route sent to the other is a conflict.
  const Answer conflict =
      post("/api/v1/samples/public-model-family", "s1-/api/v1/samples/model-family");
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(conflict.body, detail("idempotency_conflict"));
  // Two jobs for each of the two routes. The repeats, the invalid keys and the conflict added
  // none.
  EXPECT_EQ(job_count(), 4);
}

// ---- Unarchive all ----------------------------------------------------------------------------

class UnarchiveAll : public ImportRoutes {
 protected:
  // A reclaim job with `actions` rollback actions in its checkpoint.
  std::string reclaim(const std::string& key, int actions, std::int64_t total_bytes) {
    // The job stays queued; a test moves it on if it needs another state. The totals and the
    // number of actions are what the unarchive-all route sums up.
    jobs::EnqueueRequest request;
    request.operation = "local_models_reclaim";
    request.artifact_id = "local-models";
    request.idempotency_key = key;
    request.total_bytes = total_bytes;
    const std::string id = jobs().enqueue(request).job.at("id").as_string();
    for (int i = 0; i < actions; ++i) {
      // Each action is an object with its own id, such as "done-0" and "done-1". Only the number
      // of them matters to the route.
      jobs().append_rollback_action(id, Json(JsonObject{{"id", Json(key + "-" + std::to_string(i))},
                                                        {"type", Json("restore_file")}}));
    }
    return id;
  }

  Json status() { return get("/api/v1/local-models/unarchive-all").body; }

  // A store of the test's own on the same folder the route uses, so it sees what the route has
  // written.
  local_model_policy::LocalModelPolicyStore policy() {
    return local_model_policy::LocalModelPolicyStore(harness.state_folder());
  }
};

TEST_F(UnarchiveAll, NothingToRollBackLeavesEverythingAlone) {
  reclaim("empty", 0, 10);  // no rollback actions: nothing to undo
  const Answer answer = get("/api/v1/local-models/unarchive-all");
  EXPECT_EQ(answer.status, 200);
  // Compared as text, which also fixes the order of the members.
  EXPECT_EQ(base::write_json(answer.body),
            R"({"available":false,"in_progress":false,"active_jobs":0,"source_jobs":0,)"
            R"("restore_actions":0,"total_bytes":0})");
  const Answer refused = post("/api/v1/local-models/unarchive-all", "u");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, detail("no_archived_models"));
  EXPECT_FALSE(fs::exists(policy().path()));  // the policy store was never touched
  // Only the empty reclaim itself.
  EXPECT_EQ(job_count(), 1);
  EXPECT_EQ(post("/api/v1/local-models/unarchive-all", std::nullopt).status, 422);
}

TEST_F(UnarchiveAll, QueuesOneRollbackPerReclaimAndReplaysItsBatch) {
  // Switched on first, so that finding it off later proves the route did it.
  policy().set_automatic_protection(Json(true));
  // One reclaim for each state the route must handle: completed, waiting and running. The fourth
  // has no actions and must not be counted, even though its 999 bytes would stand out.
  const std::string done = reclaim("done", 2, 100);
  const std::string queued = reclaim("queued", 1, 50);
  const std::string running = reclaim("running", 3, 7);
  reclaim("nothing", 0, 999);
  jobs().complete(done, Json::object(), {.progress_bytes = 100});
  // The worker is packing `running`; `queued` still waits.
  jobs().advance(running, "packing");

  // Three sources with 2 + 1 + 3 = 6 actions and 100 + 50 + 7 = 157 bytes.
  EXPECT_EQ(base::write_json(status()),
            R"({"available":true,"in_progress":false,"active_jobs":0,"source_jobs":3,)"
            R"("restore_actions":6,"total_bytes":157})");

  // A long client key still gives usable per-source keys.
  const std::string key(200, 'k');
  // The route derives the batch id from the client key in the same way, so the test can tell what
  // each job must carry.
  const std::string batch = format::sha256_bytes(key);
  const Answer started = post("/api/v1/local-models/unarchive-all", key);
  ASSERT_EQ(started.status, 202) << base::write_json(started.body);
  EXPECT_EQ(started.body.at("status"), Json("queued"));
  EXPECT_EQ(started.body.at("source_jobs"), Json(3));
  EXPECT_EQ(started.body.at("restore_actions"), Json(6));
  EXPECT_EQ(started.body.at("total_bytes"), Json(157));
  // A reference into the first answer, which stays in scope and is compared with the replay
  // further down.
  const JsonArray& queued_jobs = started.body.at("jobs").as_array();
  ASSERT_EQ(queued_jobs.size(), 3u);
  // The rollbacks are expected in the order in which the reclaims were created.
  const std::vector<std::pair<std::string, std::int64_t>> sources = {
      {done, 100}, {queued, 50}, {running, 7}};
  for (std::size_t i = 0; i < sources.size(); ++i) {
    SCOPED_TRACE(i);
    const Json& job = queued_jobs[i];
    EXPECT_EQ(job.at("operation"), Json("local_models_rollback"));
    EXPECT_EQ(job.at("artifact_id"), Json("rollback:" + sources[i].first));
    EXPECT_EQ(job.at("parameters"), Json(JsonObject{{"bulk_request_id", Json(batch)},
                                                    {"source_job_id", Json(sources[i].first)}}));
    EXPECT_EQ(job.at("total_bytes"), Json(sources[i].second));
  }
  // Protection is off; the unfinished reclaims were stopped: the queued one at once, the running
  // one asked to.
  EXPECT_FALSE(policy().status().at("automatic_protection").as_bool());
  EXPECT_EQ(jobs().get(queued)->at("status"), Json("cancelled"));
  EXPECT_EQ(jobs().get(running)->at("cancel_requested"), Json(true));
  EXPECT_EQ(jobs().get(done)->at("status"), Json("completed"));

  // While the rollbacks are active nothing is left to roll back.
  EXPECT_EQ(base::write_json(status()),
            R"({"available":false,"in_progress":true,"active_jobs":3,"source_jobs":0,)"
            R"("restore_actions":0,"total_bytes":0})");
  // A new key finds no earlier batch, so it reaches the check for reclaims and is refused. This is
  // the answer a replay must not get.
  const Answer fresh = post("/api/v1/local-models/unarchive-all", "another key");
  EXPECT_EQ(fresh.status, 409);
  EXPECT_EQ(fresh.body, detail("no_archived_models"));

  // The same key answers the same batch and queues nothing, also once the rollbacks finished.
  const std::int64_t count = job_count();
  // Ends the rollbacks, so the replay below has to find the batch by its key and not by active
  // jobs.
  for (const Json& job : queued_jobs) {
    jobs().complete(job.at("id").as_string(), Json::object(), {.progress_bytes = 0});
  }
  const Answer replay = post("/api/v1/local-models/unarchive-all", key);
  EXPECT_EQ(replay.status, 202);
  EXPECT_EQ(replay.body.at("source_jobs"), Json(3));
  EXPECT_EQ(replay.body.at("restore_actions"), Json(6));
  // The totals are counted anew from the source jobs and their checkpoints, and must equal those
  // of the first answer.
  EXPECT_EQ(replay.body.at("total_bytes"), Json(157));
  ASSERT_EQ(replay.body.at("jobs").size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(replay.body.at("jobs").at(i).at("id"), queued_jobs[i].at("id"));
    // The listed records are current ones: they read "completed" although they were "queued" in
    // the first answer.
    EXPECT_EQ(replay.body.at("jobs").at(i).at("status"), Json("completed"));
  }
  EXPECT_EQ(job_count(), count);

  // A source that left the queue drops out of the counts; its rollback job stays listed.
  harness.context().database.session([&](base::sqlite::Connection& c) {
    // The events go first, so that no event is left naming a job that no longer exists.
    c.execute("DELETE FROM job_event WHERE job_id = ?", {done});
    c.execute("DELETE FROM job WHERE id = ?", {done});
  });
  const Answer without = post("/api/v1/local-models/unarchive-all", key);
  EXPECT_EQ(without.status, 202);
  // Without "done" the counts fall from 3 to 2 sources, from 6 to 4 actions and from 157 to 57
  // bytes.
  EXPECT_EQ(without.body.at("source_jobs"), Json(2));
  EXPECT_EQ(without.body.at("restore_actions"), Json(4));
  EXPECT_EQ(without.body.at("total_bytes"), Json(57));
  EXPECT_EQ(without.body.at("jobs").size(), 3u);
}

TEST_F(UnarchiveAll, AConflictingPerSourceKeyStopsTheBatchWhereItIs) {
  const std::string first = reclaim("first", 1, 1);
  const std::string second = reclaim("second", 1, 2);
  // Both reclaims have ended, so the route has nothing to cancel and the conflict is the only
  // thing under test.
  jobs().complete(first, Json::object(), {.progress_bytes = 0});
  jobs().complete(second, Json::object(), {.progress_bytes = 0});
  // Something else already holds the key the second rollback would take.
  jobs::EnqueueRequest squatter;
  squatter.operation = "verify";
  squatter.artifact_id = "x";
  // Built exactly as the route builds it, from the client key "u", a colon and the source's id. If
  // that formula changes, this job no longer gets in the way and the test fails.
  squatter.idempotency_key = format::sha256_bytes("u:" + second);
  jobs().enqueue(squatter);

  const Answer answer = post("/api/v1/local-models/unarchive-all", "u");
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(answer.body, detail("idempotency_conflict"));
  // The first rollback stays queued.
  const std::vector<Json> batch = jobs().rollback_jobs_for_batch(format::sha256_bytes("u"));
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].at("artifact_id"), Json("rollback:" + first));
}

}  // namespace
}  // namespace vellox::console::app
