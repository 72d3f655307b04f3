/*
 * Checks the Model Lab at three levels: the history file on disk, the built-in tables with the
 * model and runner records derived from Ollama's list, and the HTTP routes that join them. History
 * tests write raw files into a temporary folder to see how they are read back. Route tests put the
 * console in front of a fake Ollama server, so a run goes from the request through the model check
 * and generation to a stored record. The server's scripted answers decide how a run ends, and the
 * history read afterwards shows what was recorded.
 */
#include "vellox/console/model_lab/model_lab.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/text.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/console/testing/app_route_test_support.hpp"
#include "vellox/tools/testing/fake_ollama_server.hpp"

namespace vellox::console::model_lab {
namespace {

namespace fs = std::filesystem;
using app::testing::AppHarness;
using app::testing::detail;
using app::testing::keys_of;
using base::Json;
using base::JsonArray;
using base::JsonObject;

// Turns a thrown standard exception into its message so that a test can compare the text. An
// action that returns normally yields "(no error)", which matches none of the messages expected
// here, so a missing refusal fails the check as well.
std::string failure_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "(no error)";
}

Json run(const std::string& id) { return Json(JsonObject{{"id", Json(id)}}); }

std::vector<std::string> ids(const JsonArray& runs) {
  std::vector<std::string> out;
  for (const Json& r : runs) out.push_back(r.find("id") ? r.at("id").as_string() : "?");
  return out;
}

TEST(ModelLabHistoryTest, ReadsOnlyItsOwnDocumentAndKeepsTheNewestSixty) {
  base::testing::TempDir dir;
  ModelLabHistory history(dir.path() / "model-lab" / "runs.json");
  // Neither the file nor its parent folder exists yet. Reading gives an empty list, while clear
  // counts 0 removed runs and still has to write the empty document compared below.
  EXPECT_TRUE(history.runs().empty());
  EXPECT_EQ(history.clear(), 0);
  EXPECT_EQ(base::testing::read_file(history.path()),
            R"({"format":"vellox-model-lab-history","runs":[],"version":1})"
            "\n");
  struct stat info {};
  ASSERT_EQ(::stat(history.path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // Each document misses one condition: the format name, the version, an array under runs, a start
  // without a byte order mark, or being JSON at all. Reading treats each of them as empty, and the
  // next append replaces the file, so the foreign run "a" must not show up beside "new".
  for (const char* foreign :
       {R"({"format":"other","runs":[{"id":"a"}],"version":1})",
        R"({"format":"vellox-model-lab-history","runs":[{"id":"a"}],"version":2})",
        R"({"format":"vellox-model-lab-history","runs":{"id":"a"},"version":1})",
        "\xEF\xBB\xBF{\"format\":\"vellox-model-lab-history\",\"runs\":[],\"version\":1}",
        "not json"}) {
    base::testing::write_file(history.path(), foreign);
    EXPECT_TRUE(history.runs().empty()) << foreign;
    EXPECT_EQ(ids(history.append(run("new"))), std::vector<std::string>{"new"}) << foreign;
  }

  JsonArray seventy;
  for (int i = 0; i < 70; ++i) seventy.push_back(run("r" + std::to_string(i)));
  // Adds two values that aren't objects, making 72 entries with 70 runs among them. They have to
  // be left out before the cut to sixty: the last 60 of all 72 would start at r11 and hold 59
  // runs, whereas the last 60 runs are r10 to r69.
  seventy.insert(seventy.begin() + 5, Json(7));
  seventy.push_back(Json(nullptr));
  base::testing::write_file(
      history.path(),
      base::write_json(Json(JsonObject{
          {"format", Json(HISTORY_FORMAT)}, {"version", Json(1)}, {"runs", Json(seventy)}})));
  const JsonArray kept = history.runs();
  ASSERT_EQ(kept.size(), 60u);
  EXPECT_EQ(ids(kept).front(), "r10");
  // Sixty kept runs plus one make 61, so the oldest, r10, falls out and r70 takes the last place.
  const JsonArray appended = history.append(run("r70"));
  ASSERT_EQ(appended.size(), 60u);
  EXPECT_EQ(ids(appended).front(), "r11");
  EXPECT_EQ(ids(appended).back(), "r70");

  // An upsert replaces every earlier record of its id; an append keeps both.
  history.clear();
  history.append(run("a"));
  history.append(run("b"));
  history.append(run("a"));
  // The file holds a, b, a at this point. Both records of a go, and the new one lands at the end
  // instead of in an old one's place, hence b, a.
  EXPECT_EQ(ids(history.upsert(Json(JsonObject{{"id", Json("a")}, {"v", Json(2)}}))),
            (std::vector<std::string>{"b", "a"}));
  // An empty id, a number and a missing id fail with the same message, and the two runs left by
  // the upsert are still there afterwards.
  for (const Json& bad : {Json(JsonObject{{"id", Json("")}}), Json(JsonObject{{"id", Json(3)}}),
                          Json(JsonObject{})}) {
    EXPECT_EQ(failure_of([&] { history.upsert(bad); }), "Model Lab run requires an identity");
  }
  EXPECT_EQ(history.runs().size(), 2u);
}

// Puts a symbolic link first at the file and then at the folder that holds it. The two differ when
// reading, but writing is refused for both, whether it comes through append, clear or upsert.
TEST(ModelLabHistoryTest, LinkedPathsAreReadAsEmptyAndNeverWritten) {
  base::testing::TempDir dir;
  const fs::path real = dir.path() / "real.json";
  base::testing::write_file(real, R"({"format":"vellox-model-lab-history","runs":[{"id":"a"}],)"
                                  R"("version":1})");
  fs::create_directories(dir.path() / "model-lab");
  fs::create_symlink(real, dir.path() / "model-lab" / "runs.json");
  ModelLabHistory linked_file(dir.path() / "model-lab" / "runs.json");
  EXPECT_TRUE(linked_file.runs().empty());
  EXPECT_THAT(failure_of([&] { linked_file.append(run("x")); }),
              ::testing::HasSubstr("unsafe Model Lab history path"));
  EXPECT_THAT(failure_of([&] { linked_file.clear(); }),
              ::testing::HasSubstr("unsafe Model Lab history path"));
  EXPECT_THAT(base::testing::read_file(real), ::testing::HasSubstr(R"("id":"a")"));

  fs::create_directories(dir.path() / "elsewhere");
  fs::copy_file(real, dir.path() / "elsewhere" / "runs.json");
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "linked-lab");
  ModelLabHistory linked_folder(dir.path() / "linked-lab" / "runs.json");
  EXPECT_EQ(linked_folder.runs().size(), 1u);  // reading follows the folder
  EXPECT_THAT(failure_of([&] { linked_folder.upsert(run("x")); }),
              ::testing::HasSubstr("unsafe Model Lab history path"));
}

TEST(ModelLabCatalogTest, PacksCapabilitiesAndTextVersions) {
  ASSERT_EQ(test_packs().size(), 25u);
  ASSERT_EQ(capabilities().size(), 7u);
  // The prompt lengths, in code points, in table order.
  const std::vector<std::size_t> lengths = {34,  352, 438, 325, 358, 407, 305, 241, 208,
                                            248, 254, 287, 248, 400, 356, 225, 256, 355,
                                            425, 245, 335, 246, 232, 263, 346};
  // A prompt whose length has changed fails here with its pack id in the trace. The text is
  // decoded first because a byte count would run higher wherever a prompt has characters outside
  // ASCII, as the one at index 20 does.
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    const Json& pack = test_packs()[i];
    SCOPED_TRACE(pack.at("id").as_string());
    const auto decoded = base::decode_utf8(pack.at("prompt").as_string());
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->size(), lengths[i]);
    EXPECT_EQ(pack.at("criteria").size(), i == 0 ? 1u : 4u);
  }
  EXPECT_EQ(keys_of(test_packs()[8]).back(), "inputs");
  // Nine packs name the text.generate runner, and the ids below are exactly theirs. Each maps to
  // its set of versions, here {1}. The pack at version 2, image-product-editorial, is not a text
  // pack and so doesn't appear.
  const auto versions = text_pack_versions();
  std::vector<std::string> text_ids;
  for (const auto& [id, set] : versions) {
    text_ids.push_back(id);
    EXPECT_EQ(set, std::set<std::int64_t>{1});
  }
  EXPECT_THAT(text_ids, ::testing::UnorderedElementsAre(
                            "conversation-brief", "code-single-file-tool", "code-debug-python",
                            "writing-scene", "writing-constrained-brief", "code-magnetic-particles",
                            "code-rotating-hexagon", "writing-six-word-story", "writing-lipogram"));
}

TEST(ModelLabCatalogTest, OllamaRecordsAndRunnerStates) {
  // Six tags become four models. The second beta repeats a name already taken, and the last tag
  // has a number where its name should be. An empty name falls back to model, which yields gamma,
  // and names that differ just in case stay separate.
  const JsonArray tags = base::parse_json(R"([
    {"name": "beta", "size": -1, "details": []},
    {"name": "Alpha", "digest": 5, "size": 0, "details": {"family": "llama",
     "parameter_size": "7B", "quantization_level": "Q4_0"}},
    {"name": "alpha", "size": 1.5},
    {"name": "", "model": "gamma", "modified_at": "2025-01-01"},
    {"name": "beta", "size": 99},
    {"model": 7}])")
                             .as_array();
  const JsonArray models = ollama_models(tags);
  std::vector<std::string> names;
  for (const Json& m : models) names.push_back(m.at("name").as_string());
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "alpha", "beta", "gamma"}));
  // The id is built from the name alone. The numeric digest and the absent modified_at both become
  // null, while a size of 0 is a valid value and stays 0.
  EXPECT_EQ(
      models[0],
      Json(JsonObject{{"id", Json("ollama:" + format::sha256_bytes(std::string_view("Alpha")))},
                      {"name", Json("Alpha")},
                      {"runner", Json("ollama.generate")},
                      {"role", Json("comparator")},
                      {"digest", Json(nullptr)},
                      {"size_bytes", Json(0)},
                      {"modified_at", Json(nullptr)},
                      {"family", Json("llama")},
                      {"parameter_size", Json("7B")},
                      {"quantization", Json("Q4_0")}}));
  EXPECT_EQ(models[2].at("size_bytes"), Json(nullptr));  // the first "beta" wins
  EXPECT_NE(models[0].at("id"), models[1].at("id"));

  const Json runtime = base::parse_json(
      R"({"id":"vellox.generate","label":"Vellox Runtime","available":false,)"
      R"("state":"unavailable","detail":"Vellox Runtime is not connected in this app session."})");
  // The rows reach each state of the Ollama entry: an error text gives unavailable, an empty list
  // without an error gives empty, and installed models give ready. The text.generate entry follows
  // the model list here because the runtime record passed in is not available.
  struct Case {
    JsonArray models;
    std::optional<std::string> error;
    bool text_available;
    const char* ollama_state;
    std::string ollama_detail;
  };
  const std::vector<Case> cases = {
      {JsonArray{models[0]}, std::nullopt, true, "ready",
       "1 installed model ready for explicit comparison or fallback."},
      {models, std::nullopt, true, "ready",
       "4 installed models ready for explicit comparison or fallback."},
      {{}, std::nullopt, false, "empty", "Ollama is reachable, but it has no installed models."},
      {{},
       std::string("Ollama is unavailable at the configured local endpoint"),
       false,
       "unavailable",
       "Ollama is unavailable at the configured local endpoint"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ollama_detail);
    const JsonArray list = runners(runtime, c.models, c.error);
    std::vector<std::string> order;
    for (const Json& entry : list) order.push_back(entry.at("id").as_string());
    // The order is fixed. The checks below and the route tests pick entries by position: 0 is
    // text.generate, 1 the runtime record as passed in, 2 Ollama.
    EXPECT_EQ(order, (std::vector<std::string>{
                         "text.generate", "vellox.generate", "ollama.generate", "comfyui.generate",
                         "voice.generate", "voice.clone", "music.generate", "video.generate"}));
    EXPECT_EQ(list[0].at("available"), Json(c.text_available));
    EXPECT_EQ(list[0].at("state"), Json(c.text_available ? "ready" : "empty"));
    EXPECT_EQ(list[0].at("detail"), Json("No executable local text model is connected yet."));
    EXPECT_EQ(list[1], runtime);
    EXPECT_EQ(list[2].at("state"), Json(c.ollama_state));
    EXPECT_EQ(list[2].at("detail"), Json(c.ollama_detail));
    EXPECT_EQ(list[2].at("label"), Json("Ollama \u00b7 comparator/fallback"));
  }
}

// The console with Ollama at a fake server on loopback.
class ModelLabRoutes : public ::testing::Test {
 protected:
  // Declared before the harness because members are built in order of declaration, and the harness
  // needs the server's URL while it is being set up. Destruction runs in reverse, so the console
  // goes before the server it talks to.
  vellox::testing::FakeOllamaServer ollama;
  AppHarness harness{[this] {
    app::testing::AppHarnessOptions options;
    options.environment.emplace_back("VELLOX_OLLAMA_URL", ollama.url());
    return options;
  }()};
  std::string model_id = "ollama:" + format::sha256_bytes(std::string_view("tiny:latest"));

  void SetUp() override { ollama.add_model("tiny:latest", JsonObject{}); }
  app::testing::HttpAnswer run_pack(const Json& body) {
    return harness.call("POST", "/api/v1/model-lab/runs", base::write_json(body));
  }
};

TEST_F(ModelLabRoutes, CatalogRunHistoryAndClear) {
  const auto catalog = harness.call("GET", "/api/v1/model-lab/catalog");
  ASSERT_EQ(catalog.status, 200) << catalog.body;
  const Json document = catalog.json();
  EXPECT_EQ(keys_of(document),
            (std::vector<std::string>{"format", "version", "privacy", "capabilities", "packs",
                                      "runners", "models"}));
  EXPECT_EQ(document.at("packs"), Json(test_packs()));
  EXPECT_EQ(document.at("runners").at(2).at("detail"),
            Json("1 installed model ready for explicit comparison or fallback."));
  ASSERT_EQ(document.at("models").size(), 1u);
  EXPECT_EQ(document.at("models").at(0).at("id"), Json(model_id));

  // Scripts the answer to generation requests. An empty optional leaves other requests to the
  // server's usual answers, so the model list still reports tiny:latest and the run gets past its
  // installed check.
  ollama.set_override(
      [](const vellox::testing::LoggedRequest& request) -> std::optional<std::string> {
        if (request.path != "/api/generate") return std::nullopt;
        // The durations are nanoseconds: 1234567 becomes 1.23 ms, and 100 prompt tokens in
        // 2000000000 ns, or 2 s, become 50 tokens per second. A boolean load_duration counts as
        // missing, and an eval_duration of 0 gives a null rate instead of a division by zero.
        return vellox::testing::FakeOllamaServer::reply(
            200, R"({"response": "A rainbow is light split by raindrops.", "done": true,)"
                 R"( "done_reason": "stop", "total_duration": 1234567, "load_duration": true,)"
                 R"( "prompt_eval_count": 100, "prompt_eval_duration": 2000000000,)"
                 R"( "eval_count": 9, "eval_duration": 0})");
      });
  // The outer blanks must survive: the record keeps the prompt as sent, and its hash covers the
  // same bytes.
  const std::string prompt = "  Explain a rainbow in one sentence. ";
  const auto ran = run_pack(Json(JsonObject{{"pack_id", Json("conversation-brief")},
                                            {"model", Json(model_id)},
                                            {"prompt", Json(prompt)}}));
  ASSERT_EQ(ran.status, 201) << ran.body;
  const Json record = ran.json();
  EXPECT_EQ(keys_of(record), (std::vector<std::string>{
                                 "id", "created_at", "pack", "model", "profile", "generation",
                                 "prompt", "prompt_sha256", "output", "metrics", "quality_score"}));
  EXPECT_EQ(record.at("id").as_string().size(), 32u);
  EXPECT_THAT(record.at("created_at").as_string(), ::testing::EndsWith("+00:00"));
  // The request named no profile, so this is the default, with temperature 0 and a fixed seed.
  EXPECT_EQ(record.at("profile"), Json("reproducible"));
  EXPECT_EQ(record.at("generation"),
            base::parse_json(R"({"runner":"ollama.generate","options":)"
                             R"({"temperature":0,"seed":42,"num_predict":1024}})"));
  EXPECT_EQ(record.at("prompt"), Json(prompt));
  EXPECT_EQ(record.at("prompt_sha256"), Json(format::sha256_bytes(std::string_view(prompt))));
  EXPECT_EQ(record.at("output"), base::parse_json(R"({"kind":"text","text":)"
                                                  R"("A rainbow is light split by raindrops.",)"
                                                  R"("truncated":false})"));
  const Json& metrics = record.at("metrics");
  EXPECT_EQ(metrics.at("runtime_total_ms"), Json(1.23));
  EXPECT_EQ(metrics.at("load_time_ms"), Json(nullptr));
  EXPECT_EQ(metrics.at("prompt_tokens"), Json(100));
  EXPECT_EQ(metrics.at("prompt_tokens_per_second"), Json(50.0));
  EXPECT_EQ(metrics.at("output_tokens"), Json(9));
  EXPECT_EQ(metrics.at("output_tokens_per_second"), Json(nullptr));
  EXPECT_TRUE(metrics.at("wall_time_ms").is_float());
  // Has to be read before the next run, which adds its own request to the end of the log.
  const Json sent = base::parse_json(ollama.log().back().body);
  EXPECT_EQ(sent.at("keep_alive"), Json("5m"));
  EXPECT_EQ(sent.at("stream"), Json(false));

  // The answer isn't looked at here; the count of 2 below shows that this run was stored as well.
  run_pack(Json(JsonObject{{"pack_id", Json("writing-lipogram")},
                           {"model", Json(model_id)},
                           {"prompt", Json("x")},
                           {"profile", Json("explore")}}));
  const Json runs = harness.call("GET", "/api/v1/model-lab/runs").json();
  EXPECT_EQ(runs.at("count"), Json(2));
  EXPECT_EQ(runs.at("runs").at(0).at("pack").at("id"), Json("writing-lipogram"));  // newest first
  EXPECT_EQ(runs.at("runs").at(1), record);
  const auto cleared = harness.call("DELETE", "/api/v1/model-lab/runs");
  EXPECT_EQ(cleared.json(),
            base::parse_json(R"({"format":"vellox-model-lab-history",)"
                             R"("version":1,"status":"cleared","cleared_runs":2})"));
  EXPECT_EQ(harness.call("GET", "/api/v1/model-lab/runs").json(),
            base::parse_json(R"({"format":"vellox-model-lab-history","version":1,"count":0,)"
                             R"("runs":[]})"));
  EXPECT_EQ(harness
                .call("POST", "/api/v1/model-lab/runs/vellox/" + std::string(32, 'a'),
                      R"({"pack_id":"conversation-brief","model":"m","prompt":"x"})")
                .status,
            404);  // without a local inference supervisor no runtime job can be recorded
}

TEST_F(ModelLabRoutes, RefusalsOfARun) {
  const auto body = [&](const char* pack, const std::string& model, const char* prompt = "hi") {
    return Json(
        JsonObject{{"pack_id", Json(pack)}, {"model", Json(model)}, {"prompt", Json(prompt)}});
  };
  struct Case {
    Json body;
    long status;
    std::string detail;
  };
  // An unknown pack gives 404. A pack whose runner is comfyui.generate gives 409, and so does a
  // model given by its plain name, since the route expects the id derived from that name.
  const std::vector<Case> cases = {
      {body("no-such-pack", model_id), 404, "model_lab_pack_not_found"},
      {body("image-spatial-brief", model_id), 409, "model_lab_runner_unavailable"},
      {body("conversation-brief", "tiny:latest"), 409, "model_lab_model_not_installed"},
  };
  for (const Case& c : cases) {
    const auto answer = run_pack(c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(detail(answer), c.detail);
  }
  // These fail on the shape of the request. A well-formed but unknown pack id got 404 above,
  // whereas a capital letter or the id "ab" gives 422, as do a blank prompt and the extra
  // temperature key.
  for (const Json& invalid :
       {body("conversation-brief", model_id, " \t\n"), body("conversation-brief", model_id, ""),
        body("Conversation-brief", model_id), body("ab", model_id),
        Json(JsonObject{{"pack_id", Json("conversation-brief")},
                        {"model", Json(model_id)},
                        {"prompt", Json("x")},
                        {"temperature", Json(1)}})}) {
    const auto answer = run_pack(invalid);
    EXPECT_EQ(answer.status, 422) << base::write_json(invalid);
  }
  // A no-break space and an ideographic space count as blank too, so stripping ASCII whitespace
  // alone would let this prompt through.
  EXPECT_THAT(run_pack(body("conversation-brief", model_id, "\u00a0\u3000")).body,
              ::testing::HasSubstr("prompt must contain visible content"));

  // A 200 whose response is a number breaks the expected reply format and gives 502. The error
  // status scripted after it is a failed generation and gives 409. Neither leaves a record, as the
  // count of 0 shows.
  ollama.set_override(
      [](const vellox::testing::LoggedRequest& request) -> std::optional<std::string> {
        if (request.path != "/api/generate") return std::nullopt;
        return vellox::testing::FakeOllamaServer::reply(200, R"({"response": 5, "done": true})");
      });
  EXPECT_EQ(run_pack(body("conversation-brief", model_id)).status, 502);
  ollama.set_override(
      [](const vellox::testing::LoggedRequest& request) -> std::optional<std::string> {
        if (request.path != "/api/generate") return std::nullopt;
        return vellox::testing::FakeOllamaServer::reply(500, R"({"error": "out of memory"})");
      });
  const auto failed = run_pack(body("conversation-brief", model_id));
  EXPECT_EQ(failed.status, 409);
  EXPECT_EQ(detail(failed), "model_lab_generation_failed");
  EXPECT_EQ(harness.call("GET", "/api/v1/model-lab/runs").json().at("count"), Json(0));

  // The console is already running, so this takes effect because the URL is looked up again on
  // later calls. The catalog still answers, with no models and Ollama marked unavailable, while a
  // run is refused.
  base::testing::ScopedEnvironment gone;
  gone.set("VELLOX_OLLAMA_URL", "http://127.0.0.1:1");
  const auto catalog = harness.call("GET", "/api/v1/model-lab/catalog").json();
  EXPECT_EQ(catalog.at("runners").at(2).at("state"), Json("unavailable"));
  EXPECT_EQ(catalog.at("models"), Json(JsonArray{}));
  const auto unavailable = run_pack(body("conversation-brief", model_id));
  EXPECT_EQ(unavailable.status, 409);
  EXPECT_EQ(detail(unavailable), "model_lab_ollama_unavailable");
}

}  // namespace
}  // namespace vellox::console::model_lab
