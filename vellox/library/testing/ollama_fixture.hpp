// An Ollama installation for the hydration and compaction tests: the fake server keeping its
// blobs on disk in a store folder the scan trusts, a small GGUF family pulled into it as three
// tags with a serving recipe each, the runtime database, and the family packed into a managed
// archive whose members are registered as virtual models under the tags' own names.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/sha256.hpp"
#include "base/testing/environment.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/creation/gguf_family/gguf_family.hpp"
#include "vellox/creation/testing/gguf_family_fixture.hpp"
#include "vellox/tools/ollama_client.hpp"
#include "vellox/tools/ollama_inventory.hpp"
#include "vellox/tools/ollama_repository.hpp"
#include "vellox/tools/ollama_runtime_database.hpp"
#include "vellox/tools/testing/fake_ollama_server.hpp"

namespace vellox::testing {

inline base::JsonObject ollama_show() {
  return base::JsonObject{{"template", "{{ .System }} {{ .Prompt }}"},
                          {"system", "Answer briefly."},
                          {"parameters", "temperature 0.2\nstop \"<|end|>\""},
                          {"capabilities", base::JsonArray{base::Json("completion")}}};
}

struct OllamaStage {
  base::testing::TempDir temp;
  std::filesystem::path root = std::filesystem::canonical(temp.path());
  std::filesystem::path store = root / "ollama-models";
  std::filesystem::path state = root / "state";
  std::filesystem::path families = state / "gguf-families";
  std::filesystem::path archive = families / "tiny.gguffamily.vellox";
  base::testing::ScopedEnvironment env{{{"VELLOX_OLLAMA_SOURCE_ROOTS", store.string()},
                                        {"OLLAMA_MODELS", std::nullopt},
                                        {"VELLOX_OLLAMA_CACHE_BUDGET", std::nullopt},
                                        {"VELLOX_GGUF_FAMILY_ROOT", std::nullopt},
                                        {"VELLOX_MODEL_CACHE", std::nullopt},
                                        {"VELLOX_RETIREMENT_RECEIPTS", std::nullopt}}};
  FakeOllamaServer server;
  ollama_runtime_database::OllamaRuntimeDatabase database{state / "ollama" / "runtime.db"};
  // Tag name -> SHA-256 of its weights blob, in pull order.
  std::vector<std::string> names = {"tiny:q8", "tiny:q5_0", "tiny:q5_1"};
  std::map<std::string, std::string> weights;

  OllamaStage() {
    server.set_store_root(store);
    std::filesystem::create_directories(families);
    std::filesystem::create_directories(root / "sources");
    const SmallFamily family = write_small_family(root / "sources");
    const std::filesystem::path files[] = {family.parent, family.q5_0, family.q5_1};
    for (std::size_t i = 0; i < names.size(); ++i) {
      const std::string bytes = base::testing::read_file(files[i]);
      server.add_disk_model(names[i], bytes, ollama_show());
      weights[names[i]] = base::sha256_hex(base::as_bytes(bytes));
    }
    ollama_repository::OllamaRepository(database, true);
  }

  ollama_repository::OllamaRepository repository() const {
    return ollama_repository::OllamaRepository(database);
  }
  ollama_client::OllamaClient client() const { return ollama_client::OllamaClient(server.url()); }

  // Packs the pulled tags into the managed archive (the first the parent) and registers every
  // one under its own name; returns the registration ids in tag order.
  std::vector<std::string> protect_and_register() {
    const ollama_client::OllamaClient ollama = client();
    const std::vector<base::JsonObject> selected =
        ollama_inventory::selected_ollama_models(ollama, names);
    std::vector<std::pair<std::string, std::filesystem::path>> members;
    for (const base::JsonObject& model : selected) {
      members.emplace_back(model.find("label")->as_string(), model.find("path")->as_string());
    }
    gguf_family::pack_gguf_family(members, archive, members.front().first);
    const ollama_repository::OllamaRepository repo = repository();
    const base::JsonObject endpoint =
        repo.observe_endpoint(ollama.base_url(), ollama.version(),
                              base::JsonObject{{"inventory", true}, {"blob_upload", true}});
    std::vector<std::string> ids;
    for (const base::JsonObject& model : selected) {
      const base::JsonObject registration =
          repo.register_member({.endpoint_id = endpoint.find("id")->as_string(),
                                .archive_path = archive.string(),
                                .archive_sha256 = base::sha256_file_hex(archive),
                                .family_name = "tiny",
                                .member_label = model.find("label")->as_string(),
                                .member_sha256 = model.find("sha256")->as_string(),
                                .recipe = model.find("recipe")->as_object(),
                                .public_name = model.find("name")->as_string(),
                                .original_tag_digest = model.find("digest")->as_string()});
      ids.push_back(registration.find("id")->as_string());
    }
    return ids;
  }

  // Whether Ollama serves `name` from a weights blob on disk with exactly these bytes.
  bool serves(const std::string& name) const {
    const std::optional<std::string> blob = server.blob("sha256:" + weights.at(name));
    const std::filesystem::path file = server.blob_path("sha256:" + weights.at(name));
    return server.tag_digest(name).has_value() && blob.has_value() &&
           std::filesystem::exists(file) && base::sha256_file_hex(file) == weights.at(name);
  }
};

}  // namespace vellox::testing
