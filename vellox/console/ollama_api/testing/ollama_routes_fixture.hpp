// The harness of the Ollama route tests: the console application served on a loopback port, a
// fake Ollama server that VELLOX_OLLAMA_URL names, an Ollama model store on disk that the fake's
// models point into, and the gateway helper's control as the test chooses it (none, the managed
// client launching the real stand-in helper program, one without a helper program, or a loopback
// client of a helper that is gone).
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/sha256.hpp"
#include "base/testing/files.hpp"
#include "base/testing/loopback_http.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/console/testing/app_route_test_support.hpp"
#include "vellox/console/testing/app_test_support.hpp"
#include "vellox/testing/fixtures.hpp"
#include "vellox/tools/ollama_control.hpp"
#include "vellox/tools/ollama_helper.hpp"
#include "vellox/tools/ollama_recipe.hpp"
#include "vellox/tools/ollama_repository.hpp"
#include "vellox/tools/testing/fake_ollama_server.hpp"

namespace vellox::console::ollama_api::testing {

namespace fs = std::filesystem;
using app::testing::AppHarness;
using app::testing::AppHarnessOptions;
using app::testing::HttpAnswer;

enum class Helper {
  none,             // the application's default: the unavailable client
  managed,          // the managed client over the stand-in helper program
  without_program,  // the managed client with no helper program to launch
  gone,             // a loopback client of a helper that no longer answers
};

struct RoutesOptions {
  Helper helper = Helper::none;
  bool ollama_running = true;  // false: VELLOX_OLLAMA_URL names a port nobody serves
};

// A loopback port that nothing listens on (bound, read back, closed).
using base::testing::unused_port;

class OllamaRoutes {
 public:
  explicit OllamaRoutes(RoutesOptions options = {}) : options_(options) {
    fs::create_directories(store() / "blobs");
    fs::create_directories(install_);
    if (options_.helper == Helper::managed) {
      fs::copy_file(VELLOX_FAKE_OLLAMA_GATEWAY, install_ / "vellox-ollama-gateway");
    }
    const std::string url = options_.ollama_running
                                ? ollama.url()
                                : "http://127.0.0.1:" + std::to_string(unused_port());
    AppHarnessOptions harness = app::testing::plain_options();
    harness.start = false;
    harness.environment.push_back({"VELLOX_OLLAMA_URL", url});
    harness.environment.push_back({"VELLOX_OLLAMA_SOURCE_ROOTS", store().string()});
    harness.environment.push_back({"OLLAMA_MODELS", std::nullopt});
    harness.environment.push_back({"VELLOX_OLLAMA_BINARY", (temp_.path() / "no-ollama").string()});
    harness.configure = [this](app::CreateAppOptions& options) {
      options.ollama_control = control;
    };
    app.emplace(std::move(harness));
    switch (options_.helper) {
      case Helper::none:
        break;
      case Helper::managed:
      case Helper::without_program:
        control = std::make_shared<ollama_helper::ManagedOllamaControlClient>(app->state_folder(),
                                                                              install_);
        break;
      case Helper::gone:
        control = std::make_shared<ollama_control::LoopbackOllamaControlClient>(
            "http://127.0.0.1:" + std::to_string(unused_port()), std::string(64, 'a'));
        break;
    }
    app->start();
  }
  ~OllamaRoutes() {
    app->stop();
    // Every helper the stand-in launched left a note named after its process id.
    const fs::path runtime = app->state_folder() / "ollama";
    if (!fs::exists(runtime)) return;
    for (const auto& entry : fs::directory_iterator(runtime)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("launch.")) ::kill(std::stoi(name.substr(7)), SIGKILL);
    }
  }
  OllamaRoutes(const OllamaRoutes&) = delete;
  OllamaRoutes& operator=(const OllamaRoutes&) = delete;

  fs::path store() const { return temp_.path() / "ollama-models"; }
  fs::path runtime() const { return app->state_folder() / "ollama"; }
  fs::path families() const { return app->state().managed_model_roots.families; }
  ollama_repository::OllamaRepository repository() const {
    return ollama_repository::OllamaRepository(*app->state().ollama_database);
  }
  void set_mode(const std::string& mode) const { repository().set_policy_mode(mode); }
  // What the stand-in helper reports as its state from now on.
  void set_helper_state(const std::string& state) const {
    fs::create_directories(runtime());
    base::testing::write_file(runtime() / "fake-gateway.status", state);
  }

  // One request under the router's prefix.
  HttpAnswer call(const std::string& method, const std::string& path, const std::string& body = "",
                  const std::optional<std::string>& key = {}) const {
    base::http_client::Headers headers;
    if (key.has_value()) headers.emplace_back("Idempotency-Key", *key);
    return app->call(method, "/api/v1/integrations/ollama" + path, body, headers);
  }

  // An eligible Ollama model: GGUF weights of `tensor_bytes` in the store, served by the fake.
  std::uint64_t add_model(const std::string& name, std::size_t tensor_bytes = 32) {
    const base::Bytes weights =
        vellox::testing::gguf_file({{"w", 0, tensor_bytes / 4, base::Bytes(tensor_bytes, 7)}});
    const std::string hex = base::sha256_hex(weights);
    const fs::path path = store() / "blobs" / ("sha256-" + hex);
    base::testing::write_file(path, std::string(weights.begin(), weights.end()));
    ollama.add_model(name, base::JsonObject{{"modelfile", "FROM " + path.string() + "\n"},
                                            {"template", "{{ .Prompt }}"},
                                            {"capabilities", base::JsonArray{"completion"}},
                                            {"details", base::JsonObject{{"format", "gguf"}}}});
    return weights.size();
  }

  // A registration on the fake's endpoint whose recipe records a source of `source_bytes`.
  base::JsonObject add_registration(const std::string& public_name,
                                    std::optional<std::int64_t> source_bytes = 1000,
                                    std::optional<std::string> tag_digest = "sha256:tag") const {
    const auto repo = repository();
    const std::string endpoint =
        repo.observe_endpoint(ollama.url(), "0.6.2", {}).find("id")->as_string();
    return repo.register_member(
        {.endpoint_id = endpoint,
         .archive_path = "/archives/family.gguffamily.vellox",
         .archive_sha256 = std::string(64, 'a'),
         .family_name = "family",
         .member_label = "q4",
         .member_sha256 = std::string(64, 'b'),
         .recipe = ollama_recipe::recipe_from_show(
             public_name, {}, "0.6.2", {.bytes = source_bytes, .filename = "model.gguf"}),
         .public_name = public_name,
         .original_tag_digest = std::move(tag_digest)});
  }
  void add_hydration(const std::string& registration_id) const {
    repository().upsert_hydration({.registration_id = registration_id,
                                   .internal_name = "vellox-cache/" + registration_id + ":abc",
                                   .model_digest = "sha256:model",
                                   .weight_digests = {"sha256:weights"},
                                   .bytes_count = 64});
  }

  // The jobs in the console's queue, newest first.
  std::vector<base::Json> jobs() const {
    std::vector<base::Json> out;
    for (const base::Json& job :
         app->state().jobs->list({.limit = 100, .artifact_id = std::nullopt, .active_only = false}))
      out.push_back(job);
    return out;
  }

  vellox::testing::FakeOllamaServer ollama;
  std::shared_ptr<ollama_control::OllamaControlClient> control;
  mutable std::optional<AppHarness> app;

 private:
  RoutesOptions options_;
  base::testing::TempDir temp_;
  fs::path install_ = temp_.path() / "install";
};

}  // namespace vellox::console::ollama_api::testing
