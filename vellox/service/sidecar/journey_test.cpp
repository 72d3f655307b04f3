// A person's first session, through the built service and its HTTP API only: the service started
// as the desktop app starts it, under a home folder that holds an LM Studio installation (a GGUF
// family, an MLX folder and the `lms` command line where LM Studio puts it) and a SafeTensors
// folder, with the product service pointed at the tests' loopback planner over TLS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/sha256.hpp"
#include "base/testing/files.hpp"
#include "base/testing/processes.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/console/testing/lmstudio_fixture.hpp"
#include "vellox/creation/build_security.hpp"
#include "vellox/models/testing/mlx_fixtures.hpp"
#include "vellox/testing/fake_planner.hpp"
#include "vellox/tools/testing/fake_lms.hpp"
#include "vellox/tools/testing/fake_lmstudio_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Json;
using base::JsonArray;
using base::JsonObject;

const std::string TOKEN(64, 'd');
const std::string INSTALLATION = "2f1b7c9e-4d3a-4b8e-9c1d-7a6e5f4b3c2d";
const std::string NATIVE_MARKER = "brqfki-kjngcw-p5";
const std::string PLANNER_HOST = "product.vellox.test";
const std::string UNAVAILABLE_AGENT =
    R"({"available":false,"format":"vellox-razod-connection","version":1})";

// What the device signer prints for any request: the planner stand-in does not check it.
const std::string SIGNER_SCRIPT =
    "#!/bin/sh\nprintf '%s\\n' "
    "'{\"format\":\"vellox-installation-signature\",\"schema\":1,\"signature\":\"" +
    std::string(86, 'A') + "\"}'\n";

struct FileFacts {
  std::string sha256;
  std::uint32_t mode = 0;
  friend bool operator==(const FileFacts&, const FileFacts&) = default;
};

// Every regular file below `root` by its relative path.
std::map<std::string, FileFacts> files_of(const fs::path& root) {
  std::map<std::string, FileFacts> files;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    struct stat status {};
    ::stat(entry.path().c_str(), &status);
    files[entry.path().lexically_relative(root).string()] = {
        .sha256 = base::sha256_file_hex(entry.path()), .mode = status.st_mode & 07777};
  }
  return files;
}

class Journey : public ::testing::Test {
 protected:
  base::testing::TempDir dir;
  fs::path work = fs::canonical(dir.path());
  fs::path home = work / "home";
  fs::path models = home / ".lmstudio" / "models";
  fs::path state = work / "state";
  fs::path imported = home / "Downloads" / "tiny-safetensors";
  fs::path mlx = models / "mlx-org" / "Tiny-MLX-4bit";
  fs::path signer = work / "device-signer";
  vellox::console::worker::testing::LMStudioFamily family;
  std::optional<vellox::testing::FakeLms> lms;
  vellox::testing::FakeLMStudioServer lmstudio_server;
  std::optional<vellox::testing::FakePlanner> planner;
  std::optional<base::process::Child> service;
  std::uint16_t port = 0;

  void SetUp() override {
    if (!vellox::build_security::development_planner_trusted()) {
      GTEST_SKIP() << "a release build trusts only the product's planner key";
    }
    fs::create_directories(models);
    fs::create_directories(state);
    family = vellox::console::worker::testing::write_lmstudio_family(models);
    vellox::testing::write_mlx_model(mlx, {.bits = 4, .shards = 1});
    // Modes of their own, which the rollback must give back.
    fs::permissions(family.child, fs::perms(0600));
    fs::permissions(mlx / "config.json", fs::perms(0640));
    fs::create_directories(imported);
    base::testing::write_file(imported / "model.safetensors",
                              vellox::testing::repeating_f32_safetensors(4096, 3), 0640);
    base::testing::write_file(imported / "config.json", R"({"model_type":"tiny"})", 0644);
    base::testing::write_file(signer, SIGNER_SCRIPT, 0755);
    fs::create_directories(work / "ui");
    base::testing::write_file(work / "ui" / "index.html", "<!doctype html>\n");

    fs::create_directories(home / ".lmstudio" / "bin");
    lms.emplace(home / ".lmstudio" / "bin");
    lms->set_config(JsonObject{{"models_root", Json(models.string())}});
    lms->set_server(JsonObject{{"running", Json(true)}, {"port", Json(lmstudio_server.port())}});
    // LM Studio indexes a folder placed in its models root by itself; the stand-in lists the one
    // the cold cycles register the MLX family's member under.
    const std::string registered = "vellox/lmstudio-tiny-tiny-mlx-4bit";
    lms->set_models(JsonArray{JsonObject{{"type", Json("llm")},
                                         {"modelKey", Json(registered)},
                                         {"path", Json(registered)},
                                         {"indexedModelIdentifier", Json(registered)},
                                         {"format", Json("mlx")}}});

    fs::create_directories(work / "planner");
    planner.emplace(work / "planner", PLANNER_HOST);
    planner->signing_key = &vellox::testing::development_planner_key();
    planner->key_id = std::string(vellox::testing::DEVELOPMENT_PLANNER_KEY_ID);
    planner->installation_id_hash = base::sha256_hex(base::as_bytes(INSTALLATION));
  }

  void TearDown() override {
    if (!service) return;
    service->stop();
  }

  void start() {
    const std::map<std::string, std::string> environment = {
        {"HOME", home.string()},
        {"PATH", "/usr/bin:/bin"},
        {"VELLOX_FULL_SCAN_ROOTS", home.string()},
        {"VELLOX_PRODUCT_SERVICE_HOST", PLANNER_HOST},
        {"VELLOX_PRODUCT_SERVICE_CA_FILE", planner->ca_file().string()},
        {"VELLOX_PRODUCT_SERVICE_ADDRESS", "127.0.0.1:" + std::to_string(planner->port())},
    };
    service.emplace(base::process::Child::spawn(
        {.argv = {VELLOX_SERVICE_EXE, "--catalog", (work / "catalog").string(), "--database",
                  (state / "console.db").string(), "--ui-root", (work / "ui").string(),
                  "--installation-id", INSTALLATION, "--device-signer", signer.string()},
         .environment = environment,
         .stdin_spec = {.kind = base::process::Stream::Pipe},
         .stdout_spec = {.kind = base::process::Stream::Pipe},
         .stderr_spec = {.kind = base::process::Stream::Inherit}}));
    base::process::write_to_pipe(service->stdin_pipe().get(),
                                 base::as_bytes(TOKEN + "\n" + UNAVAILABLE_AGENT + "\n"));
    service->stdin_pipe().reset();
    const std::optional<std::string> ready =
        base::testing::read_line(service->stdout_pipe().get(), 120s);
    ASSERT_TRUE(ready.has_value()) << "no ready line";
    port = static_cast<std::uint16_t>(std::stoi(ready->substr(ready->find("\"port\":") + 7)));
  }

  base::http_client::Response call(const std::string& method, const std::string& path,
                                   const std::optional<Json>& body = std::nullopt,
                                   base::http_client::Headers headers = {}) {
    headers.push_back({"X-Vellox-Session", TOKEN});
    if (method == "POST")
      headers.push_back({"Idempotency-Key", method + path + std::to_string(++calls)});
    base::http_client::Request request{.method = method,
                                       .url = "http://127.0.0.1:" + std::to_string(port) + path,
                                       .headers = std::move(headers),
                                       .timeout = 60s};
    if (body) {
      const std::string text = base::write_json(*body);
      request.headers.push_back({"Content-Type", "application/json"});
      request.body = base::Bytes(text.begin(), text.end());
    }
    return base::http_client::perform(request);
  }
  Json json_of(const base::http_client::Response& response) {
    return base::parse_json(std::string(response.body.begin(), response.body.end()));
  }
  Json post(const std::string& path, const Json& body = Json(JsonObject{}),
            base::http_client::Headers headers = {}) {
    const auto response = call("POST", path, body, std::move(headers));
    EXPECT_LT(response.status, 300)
        << path << ": " << std::string(response.body.begin(), response.body.end());
    return json_of(response);
  }
  Json get(const std::string& path) {
    const auto response = call("GET", path);
    EXPECT_EQ(response.status, 200) << path;
    return json_of(response);
  }
  // The job once it has finished.
  Json finished(const Json& queued, std::chrono::seconds bound = 120s) {
    const std::string id = queued.at("id").as_string();
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      Json job = get("/api/v1/jobs/" + id);
      const std::string status = job.at("status").as_string();
      if (status == "completed" || status == "failed" || status == "cancelled") return job;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "job " << id << " did not finish: " << base::write_json(job);
        return job;
      }
      std::this_thread::sleep_for(100ms);
    }
  }
  Json completed(const Json& queued, std::chrono::seconds bound = 120s) {
    Json job = finished(queued, bound);
    EXPECT_EQ(job.at("status"), Json("completed")) << base::write_json(job);
    return job;
  }
  Json result_of(const Json& job) {
    return get("/api/v1/receipts/" + job.at("receipt").at("id").as_string()).at("result");
  }

  // Kills the service with SIGKILL once `condition` holds (looked at about every 200 µs for at
  // most `bound`) and waits for it to end; false when the condition never held.
  bool kill_when(const std::function<bool()>& condition, std::chrono::seconds bound = 240s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline || service->poll()) return false;
      std::this_thread::sleep_for(200us);
    }
    service->send_signal(SIGKILL);
    service->wait();
    service.reset();
    return true;
  }
  // Entries of `folder` whose names start with `prefix` (a hidden staging or restore name).
  static bool holds_entry_starting(const fs::path& folder, const std::string& prefix) {
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      if (it->path().filename().string().starts_with(prefix)) return true;
    }
    return false;
  }
  // Every half-written restore below `root`.
  static std::vector<std::string> materializing_below(const fs::path& root) {
    std::vector<std::string> found;
    if (!fs::exists(root)) return found;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
      if (entry.path().filename().string().ends_with(".materializing")) {
        found.push_back(entry.path().string());
      }
    }
    return found;
  }

  int calls = 0;
};

TEST_F(Journey, DiscoversImportsReclaimsRestoresAndRollsBackThroughTheApi) {
  const std::map<std::string, FileFacts> family_files = files_of(family.parent.parent_path());
  const std::map<std::string, FileFacts> mlx_files = files_of(mlx);
  const std::map<std::string, FileFacts> imported_files = files_of(imported);
  start();
  ASSERT_NE(port, 0);

  // The whole-disk scan, then a discovery that shows it beside both LM Studio models.
  completed(post("/api/v1/local-models/full-scan"));
  Json discovery;
  for (int attempt = 0; attempt < 100; ++attempt) {
    discovery = get("/api/v1/local-models");
    const Json* scan = discovery.find("full_scan");
    if (scan != nullptr && scan->at("status") == Json("completed")) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(discovery.at("full_scan").at("status"), Json("completed"))
      << base::write_json(discovery);
  EXPECT_GE(discovery.at("full_scan").at("candidates").size(), 3u);
  std::vector<std::string> formats;
  for (const Json& record : discovery.at("models").as_array()) {
    formats.push_back(record.at("format").as_string());
  }
  EXPECT_THAT(formats, ::testing::IsSupersetOf({"gguf", "mlx"}));
  std::vector<std::string> family_formats;
  for (const Json& entry : discovery.at("families").as_array()) {
    family_formats.push_back(entry.at("format").as_string());
  }
  EXPECT_THAT(family_formats, ::testing::IsSupersetOf({"gguf", "mlx"}));
  EXPECT_EQ(discovery.at("action").at("can_start"), Json(true));

  // A local import of the SafeTensors folder packs through the planner, then verifies.
  const Json selection =
      post("/api/v1/native/folder-selections", JsonObject{{"path", Json(imported.string())}},
           {{"X-Vellox-Native", NATIVE_MARKER}});
  const Json analysis = completed(post(
      "/api/v1/imports/analyze", JsonObject{{"provider", Json("local")},
                                            {"selection_token", selection.at("selection_token")}}));
  const Json import =
      completed(post("/api/v1/imports", JsonObject{{"analysis_job_id", analysis.at("id")},
                                                   {"name", Json("tiny-safetensors")}}));
  EXPECT_FALSE(planner->requests().empty());
  const std::string artifact = result_of(import).at("artifact_id").as_string();
  completed(post("/api/v1/artifacts/" + artifact + "/verify"));

  // The same content again under a new name: refused, naming the artifact that holds it, and
  // neither the staged catalog copy nor the packed source stays behind.
  const Json again_selection =
      post("/api/v1/native/folder-selections", JsonObject{{"path", Json(imported.string())}},
           {{"X-Vellox-Native", NATIVE_MARKER}});
  const Json again_analysis =
      completed(post("/api/v1/imports/analyze",
                     JsonObject{{"provider", Json("local")},
                                {"selection_token", again_selection.at("selection_token")}}));
  const Json again =
      finished(post("/api/v1/imports", JsonObject{{"analysis_job_id", again_analysis.at("id")},
                                                  {"name", Json("tiny-safetensors-copy")}}));
  ASSERT_EQ(again.at("status"), Json("failed")) << base::write_json(again);
  EXPECT_EQ(again.at("error_detail").at("message"),
            Json("this model is already in the catalog as artifact " + artifact +
                 " named 'tiny-safetensors'"))
      << base::write_json(again);
  const std::string again_id = again.at("id").as_string();
  EXPECT_FALSE(fs::exists(work / "catalog" / ".incoming" / again_id));
  EXPECT_FALSE(fs::exists(state / "jobs" / again_id));
  EXPECT_TRUE(fs::exists(state / "jobs"));  // where the packed source was staged

  // The automatic reclaim: every LM Studio family packed, each member proved by its cold cycles
  // through LM Studio, then the originals retired.
  post("/api/v1/local-models/automation/enable");
  const Json reclaim =
      finished(post("/api/v1/local-models/reclaim", JsonObject{{"automatic", Json(true)}}), 240s);
  ASSERT_EQ(reclaim.at("status"), Json("completed")) << base::write_json(reclaim);
  const Json reclaimed = result_of(reclaim);
  EXPECT_GE(lmstudio_server.bodies().size(), 2u) << base::write_json(reclaimed);
  EXPECT_FALSE(fs::exists(family.parent));
  EXPECT_FALSE(fs::exists(family.child));
  EXPECT_FALSE(fs::exists(mlx));

  // The imported model comes back on demand, byte for byte.
  const Json restore = completed(post("/api/v1/artifacts/" + artifact + "/restore"));
  ASSERT_TRUE(restore.at("restore_destination").is_string()) << base::write_json(restore);
  const fs::path restored(restore.at("restore_destination").as_string());
  std::map<std::string, std::string> restored_digests, imported_digests;
  for (const auto& [path, facts] : files_of(restored)) {
    restored_digests[fs::path(path).filename().string()] = facts.sha256;
  }
  for (const auto& [path, facts] : imported_files) imported_digests[path] = facts.sha256;
  EXPECT_EQ(restored_digests, imported_digests);

  // The rollback returns every original with its modes.
  completed(post("/api/v1/jobs/" + reclaim.at("id").as_string() + "/rollback"), 240s);
  EXPECT_EQ(files_of(family.parent.parent_path()), family_files);
  EXPECT_EQ(files_of(mlx), mlx_files);
}

// The service killed late in a retirement, then again while the automatic rollback of the retry
// (failed by LM Studio) puts the originals back: the next start finishes that rollback by itself,
// and every original is back with its mode, with no half-written restore and no folder of the
// proof's registrations left.
TEST_F(Journey, KillsDuringARetirementAndItsRollbackEndWithEveryOriginalBack) {
  const fs::path family_folder = family.parent.parent_path();
  const std::map<std::string, FileFacts> family_files = files_of(family_folder);
  const std::map<std::string, FileFacts> mlx_files = files_of(mlx);
  start();
  ASSERT_NE(port, 0);
  completed(post("/api/v1/local-models/full-scan"));
  for (int attempt = 0; attempt < 100; ++attempt) {
    const Json discovery = get("/api/v1/local-models");
    const Json* scan = discovery.find("full_scan");
    if (scan != nullptr && scan->at("status") == Json("completed")) break;
    std::this_thread::sleep_for(100ms);
  }
  post("/api/v1/local-models/automation/enable");
  const std::string reclaim =
      post("/api/v1/local-models/reclaim", JsonObject{{"automatic", Json(true)}})
          .at("id")
          .as_string();

  // Killed once the GGUF batch deleted its first original: neither it nor its staged copy is left.
  const std::string staged = "." + family.parent.filename().string() + ".vellox-retiring-";
  ASSERT_TRUE(kill_when([&] {
    return !fs::exists(fs::symlink_status(family.parent)) &&
           !holds_entry_starting(family_folder, staged);
  })) << "the retirement never deleted the original";

  // The retry runs from the retirement's journals, and LM Studio now fails every inference: the
  // reclaim fails and its automatic rollback restores the originals from the archive. Killed
  // again while it writes the first of them.
  lmstudio_server.set_answer([](const Json&) {
    return base::http::Response::json(JsonObject{{"error", Json("model crashed")}}, 500);
  });
  start();
  ASSERT_NE(port, 0);
  std::vector<fs::path> away;
  for (const fs::path& original : {family.parent, family.child}) {
    if (!fs::exists(fs::symlink_status(original))) away.push_back(original);
  }
  ASSERT_TRUE(kill_when([&] {
    for (const fs::path& original : away) {
      if (fs::exists(fs::symlink_status(original)) ||
          holds_entry_starting(family_folder, "." + original.filename().string() + ".")) {
        return true;
      }
    }
    return false;
  })) << "the rollback never began";

  // The next start finishes the rollback with nobody asking; the reclaim stays failed.
  lmstudio_server.set_answer(vellox::testing::FakeLMStudioServer::echo);
  start();
  ASSERT_NE(port, 0);
  Json job;
  for (int attempt = 0; attempt < 1200; ++attempt) {
    job = get("/api/v1/jobs/" + reclaim);
    if (job.at("rolled_back") == Json(true)) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(job.at("rolled_back"), Json(true)) << base::write_json(job);
  EXPECT_EQ(job.at("status"), Json("failed"));
  EXPECT_EQ(files_of(family_folder), family_files);
  EXPECT_EQ(files_of(mlx), mlx_files);
  EXPECT_THAT(materializing_below(models), ::testing::IsEmpty());
  EXPECT_THAT(materializing_below(state), ::testing::IsEmpty());
  EXPECT_FALSE(fs::exists(fs::symlink_status(models / "vellox")));
  const Json health = get("/api/v1/health");
  EXPECT_EQ(health.find("originals_away"), nullptr) << base::write_json(health);
}

}  // namespace
