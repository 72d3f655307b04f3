/*
 * Exercises version parsing, capability probing, naming, the offline store reader, the live scan
 * and the hashed selection. Plain functions are called directly, while disk tests build a
 * temporary store through a fixture that points the environment variables at it. The live fixture
 * extends that store with a fake server and a client, so a tag's recipe names weights that really
 * exist under an approved root. Results are often compared as complete JSON text, which makes key
 * order part of what is checked.
 */
#include "vellox/tools/ollama_inventory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <map>
#include <set>

#include "base/sha256.hpp"
#include "base/testing/environment.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/tools/testing/fake_ollama_server.hpp"

namespace vellox::ollama_inventory {
namespace {

namespace fs = std::filesystem;
using base::testing::ScopedEnvironment;

TEST(OllamaVersion, ParsesThreeNumbersAndAnOptionalSuffix) {
  using Triple = std::array<std::uint64_t, 3>;
  // Surrounding blanks are trimmed and one lower-case "v" is accepted before the numbers.
  EXPECT_EQ(parse_ollama_version("  v0.1.26 "), (Triple{0, 1, 26}));
  EXPECT_EQ(parse_ollama_version("0.5.0-rc1"), (Triple{0, 5, 0}));
  EXPECT_EQ(parse_ollama_version("0.5.0+local"), (Triple{0, 5, 0}));
  // Leading zeros are allowed and the digits are read as decimal, so "007.01.2" gives 7, 1, 2.
  EXPECT_EQ(parse_ollama_version("007.01.2"), (Triple{7, 1, 2}));
  // The whole text has to match: a fourth number, a capital "V", a blank before the suffix, or a
  // suffix that does not begin with "-" or "+" each give nothing.
  for (const char* bad : {"0.1", "0.1.2.3", "V0.1.2", "0.1.2 -rc", "", "x0.1.2", "0.1.2rc"}) {
    EXPECT_EQ(parse_ollama_version(bad), std::nullopt) << bad;
  }
}

TEST(OllamaCapabilities, FollowTheVersionAndOneBlobProbe) {
  vellox::testing::FakeOllamaServer server;
  const ollama_client::OllamaClient client(server.url());
  // Turns the map into one digit per key in the map's own order, so a flag is identified by its
  // position alone and a reordered map would fail these comparisons.
  auto flags = [](const base::JsonObject& map) {
    std::string out;
    for (const auto& member : map) out += member.value.as_bool() ? '1' : '0';
    return out;
  };
  // Keys: inventory show running_models blob_upload create delete generate chat embed gateway
  // native_remote_tags remote_metadata_experimental.
  EXPECT_EQ(flags(probe_ollama_capabilities(client, "0.6.2")), "111111111101");
  // Compared with 0.6.2, this version loses the ninth digit (embed) and the twelfth
  // (remote_metadata_experimental); the rest stay the same.
  EXPECT_EQ(flags(probe_ollama_capabilities(client, "0.1.25")), "111111110100");
  EXPECT_EQ(server.log().size(), 2u);  // one probe each
  EXPECT_EQ(server.log()[0].path, "/api/blobs/sha256:" + std::string(64, '0'));
  // A version below 0.1.0 and a text that is not a version end alike: only the first three read
  // capabilities stay on.
  EXPECT_EQ(flags(probe_ollama_capabilities(client, "0.0.9")), "111000000000");
  EXPECT_EQ(flags(probe_ollama_capabilities(client, "latest")), "111000000000");
  EXPECT_EQ(server.log().size(), 2u);  // no probe without a documented runtime
  // From here on each request is answered with status 500, so the probe can no longer succeed.
  server.set_override([](const vellox::testing::LoggedRequest&) {
    return std::optional<std::string>(vellox::testing::FakeOllamaServer::reply(500, "", ""));
  });
  // The failed probe clears digits four, five and ten (blob_upload, create, gateway). The other
  // flags rest on the version and keep their values from the first check.
  EXPECT_EQ(flags(probe_ollama_capabilities(client, "0.6.2")), "111001111001");
  const auto keys = probe_ollama_capabilities(client, "0.6.2");
  std::vector<std::string> names;
  for (const auto& member : keys) names.emplace_back(member.key);
  // Pins the names behind the positions; without this, the digit strings above could match while
  // two keys had changed places.
  EXPECT_THAT(names,
              ::testing::ElementsAre("inventory", "show", "running_models", "blob_upload", "create",
                                     "delete", "generate", "chat", "embed", "gateway",
                                     "native_remote_tags", "remote_metadata_experimental"));
}

TEST(OllamaNames, ManifestPathsName) {
  struct Case {
    const char* relative;
    std::optional<std::string> name;
  };
  // The first component is the host and is dropped, the last becomes the tag, and those between
  // are joined with "/", without a leading "library". "host/a/b/c/d" therefore gives "a/b/c:d". A
  // path with only three components yields no name, and neither does one containing "." or "..".
  const Case cases[] = {
      {"registry.ollama.ai/library/llama3/latest", "llama3:latest"},
      {"host/team/coder/7b", "team/coder:7b"},
      {"host/a/b/c/d", "a/b/c:d"},
      {"host/library/latest", std::nullopt},  // the repository is empty once "library" goes
      {"host/llama3/latest", std::nullopt},
      {"host/x/../t", std::nullopt},
      {"host/x/./t", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(manifest_model_name(c.relative), c.name) << c.relative;
  // The name would be "ns/" plus 1020 letters plus ":t", which is 1025 characters, the same length
  // the live scan refuses for a tag.
  EXPECT_EQ(manifest_model_name("h/ns/" + std::string(1020, 'm') + "/t"), std::nullopt);
}

TEST(OllamaNames, LabelsAreUniqueAndBounded) {
  // Shared by the calls below, so their order matters: each label that is handed out changes what
  // the next call can return.
  std::set<std::string> used;
  // The suffix is the first ten hex digits of the hash of the original name, not of the cleaned
  // label, so "a/b" and "a:b" get different suffixes although both clean to "a-b".
  const std::string hash = base::sha256_hex(base::as_bytes("a:b")).substr(0, 10);
  EXPECT_EQ(unique_label("a/b", used), "a-b");
  EXPECT_EQ(unique_label("a:b", used), "a-b-" + hash);
  EXPECT_EQ(unique_label("a:b", used), "a-b-2");  // the hashed form is taken: count on the base
  EXPECT_EQ(unique_label("a:b", used), "a-b-3");
  // Nothing is left once the replaced characters are stripped from the ends, so a fixed word
  // stands in for an empty label.
  EXPECT_EQ(unique_label("///", used), "model");
  // Dashes and underscores go from both ends, while the dots inside are kept.
  EXPECT_EQ(unique_label("--x..y__", used), "x..y");
  const std::string long_name(200, 'q');
  EXPECT_EQ(unique_label(long_name, used), std::string(96, 'q'));
  const std::string second = unique_label(long_name, used);
  EXPECT_EQ(second.size(), 96u);
  // The base is cut to make room for the suffix: 85 letters, one dash and ten digits are exactly
  // the 96 characters allowed.
  EXPECT_EQ(second,
            std::string(85, 'q') + "-" + base::sha256_hex(base::as_bytes(long_name)).substr(0, 10));
  EXPECT_EQ(blob_digest_from_name("/x/sha256-" + std::string(64, 'a')), std::string(64, 'a'));
  // Upper-case hex is refused, and so is the ":" form below, which belongs to digests inside
  // manifests and not to blob file names.
  EXPECT_EQ(blob_digest_from_name("/x/sha256-" + std::string(64, 'A')), std::nullopt);
  EXPECT_EQ(blob_digest_from_name("/x/sha256:" + std::string(64, 'a')), std::nullopt);
  // "recipe" is removed by its exact name and "_source_path" by its leading underscore; "recipes"
  // shows that the first test is not a prefix match.
  const base::JsonObject record{
      {"name", "m"}, {"_source_path", "/x"}, {"recipe", 1}, {"recipes", 2}};
  EXPECT_EQ(base::write_json(base::Json(public_model(record))), "{\"name\":\"m\",\"recipes\":2}");
}

// An Ollama store on disk: manifests/<host>/<namespace>/<model>/<tag> and blobs/sha256-<hex>.
class OllamaStore : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, and root is built from temp and env from root.
  // Moving one of them would read an object that does not exist yet.
  base::testing::TempDir temp;
  fs::path root = temp.path() / "models";
  // OLLAMA_MODELS is left without a value so that the temporary store is the only declared root.
  // As a root is declared, the platform's default stores are not consulted either.
  ScopedEnvironment env{{{"VELLOX_OLLAMA_SOURCE_ROOTS", root.string()},
                         {"OLLAMA_MODELS", std::nullopt},
                         {"VELLOX_OLLAMA_BINARY", std::nullopt}}};

  // The "manifests" folder alone is enough for a scan to return a document, so these tests do not
  // depend on an Ollama executable being installed on the machine.
  void SetUp() override {
    fs::create_directories(root / "manifests");
    fs::create_directories(root / "blobs");
  }

  // Stores the content under its own hash, so equal contents share one file. The file name uses
  // "sha256-", but the returned digest uses "sha256:", the form a manifest carries; callers drop
  // those seven characters to get back to the file name.
  std::string blob(const std::string& content) {
    const std::string hex = base::sha256_hex(base::as_bytes(content));
    base::testing::write_file(root / "blobs" / ("sha256-" + hex), content);
    return "sha256:" + hex;
  }

  // A model with a weights blob of `weights` and a config blob.
  fs::path model(const std::string& relative, const std::string& weights, std::string config = "") {
    // An empty argument means the default config. Its keys come back under other names in a
    // record's details: "model_type" as "parameter_size" and "file_type" as "quantization_level",
    // for example.
    if (config.empty()) {
      config = R"({"model_format":"gguf","model_family":"llama","model_families":["llama"],)"
               R"("model_type":"8B","file_type":"Q4_0"})";
    }
    const std::string weights_digest = blob(weights);
    const std::string config_digest = blob(config);
    // Both sizes are taken from the real contents. The weights size has to agree with the blob's
    // length on disk, or the source is reported as inaccessible; tests rely on this by changing
    // the blob afterwards.
    const std::string manifest =
        R"({"schemaVersion":2,"config":{"digest":")" + config_digest + R"(","size":)" +
        std::to_string(config.size()) +
        R"(},"layers":[{"mediaType":"application/vnd.ollama.image.model","digest":")" +
        weights_digest + R"(","size":)" + std::to_string(weights.size()) + "}]}";
    return manifest_file(relative, manifest);
  }

  // Writes arbitrary text, so a test can store a manifest that is not valid. The relative path is
  // host, namespace, model and tag, and it decides the model's name.
  fs::path manifest_file(const std::string& relative, const std::string& content) {
    const fs::path path = root / "manifests" / relative;
    fs::create_directories(path.parent_path());
    base::testing::write_file(path, content);
    return path;
  }

  base::Json scan(bool families = false) {
    const auto document = scan_local_ollama_installation(
        "http://127.0.0.1:11434",
        {.discover_families = families,
         .family_analysis = [this](const std::vector<FamilyMember>& members) {
           ++analyses;
           base::JsonArray labels;
           for (const FamilyMember& member : members)
             labels.push_back(member.label + "@" + member.paths[0].string());
           return base::Json(base::JsonObject{{"labels", base::Json(std::move(labels))}});
         }});
    // EXPECT_TRUE records a failure without ending the function, so an empty object is returned
    // instead of dereferencing an optional that holds nothing.
    EXPECT_TRUE(document.has_value());
    return base::Json(document ? *document : base::JsonObject{});
  }

  // Flattens each error to "model=reason", or to the bare reason when it names no model, as
  // "ollama_not_running" does.
  std::vector<std::string> reasons(const base::Json& document) {
    std::vector<std::string> out;
    for (const base::Json& error : document.find("errors")->as_array()) {
      const base::Json* model = error.find("model");
      out.push_back((model ? model->as_string() + "=" : std::string()) +
                    error.at("reason").as_string());
    }
    return out;
  }

  int analyses = 0;
};

TEST_F(OllamaStore, ReadsTheStoreAsOllamaLaysItOut) {
  // Four magic bytes and 60 more make the 64 that appear below as size, bytes and source_bytes.
  const std::string weights = "GGUF" + std::string(60, 'w');
  const fs::path manifest = model("registry.ollama.ai/library/llama3/latest", weights);
  // The second entry is the modification time, which the record reports as "modified_at". Fixing
  // it at 1714557600 seconds makes the text predictable: 2024-05-01T10:00:00Z.
  struct timeval times[2] = {{1714557600, 0}, {1714557600, 0}};
  ::utimes(manifest.c_str(), times);
  const base::Json document = scan(true);
  const std::string weights_hex = base::sha256_hex(base::as_bytes(weights));
  // The scan reports resolved paths, and the temporary directory may itself be reached through a
  // link, so the expected path has to be resolved too.
  const std::string blob_path = base::real_path(root).string() + "/blobs/sha256-" + weights_hex;
  // A model's "digest" is the hash of the manifest file's bytes, whereas the source's "sha256"
  // identifies the weights blob.
  const std::string manifest_digest =
      base::sha256_hex(base::as_bytes(base::testing::read_file(manifest)));
  EXPECT_EQ(
      base::write_json(document),
      R"({"format":"vellox-ollama-inventory","version":1,)"
      R"("endpoint":{"base_url":"http://127.0.0.1:11434","state":"installed","version":null,"loopback":true},)"
      R"("capabilities":{"inventory":true,"disk_inventory":true,"show":false,"running_models":false,)"
      R"("blob_upload":false,"create":false,"delete":false,"generate":false,"chat":false,"embed":false,)"
      R"("gateway":false,"native_remote_tags":false,"remote_metadata_experimental":false},)"
      R"("models":[{"name":"llama3:latest","label":"llama3-latest","digest":")" +
          manifest_digest +
          R"(","size":64,"modified_at":"2024-05-01T10:00:00Z",)"
          R"("details":{"format":"gguf","family":"llama","families":["llama"],"parameter_size":"8B","quantization_level":"Q4_0"},)"
          R"("capabilities":[],"state":"installed","classification":"local","eligible":false,)"
          R"("exclusion_reason":"Start Ollama to capture and verify its exact serving recipe",)"
          R"("source":{"accessible":true,"kind":"gguf","bytes":64,"sha256":")" +
          weights_hex +
          R"("}}],)"
          R"("running":[],"family_candidates":{"labels":["llama3-latest@)" +
          blob_path +
          R"("]},)"
          R"("errors":[{"reason":"ollama_not_running"}],)"
          R"("totals":{"models":1,"running":0,"eligible":0,"source_bytes":64}})");
  // 250 microseconds must appear as six digits, ".000250"; a time on a whole second, as above, has
  // no fraction at all.
  struct timeval fraction[2] = {{1714557600, 250}, {1714557600, 250}};
  ::utimes(manifest.c_str(), fraction);
  EXPECT_EQ(scan().at("models").at(0).at("modified_at").as_string(), "2024-05-01T10:00:00.000250Z");
}

TEST_F(OllamaStore, InaccessibleWeightsAreListedButNotSources) {
  model("h/library/ok/1", "GGUF-good");
  model("h/library/short/1", "GGUF-short");
  model("h/library/magic/1", "NOPE-magic");
  model("h/library/missing/1", "GGUF-missing");
  model("h/library/linked/1", "GGUF-linked");
  const fs::path blobs = root / "blobs";
  // Cut one blob short, remove one, and put a link in place of one.
  const std::string short_hex = base::sha256_hex(base::as_bytes("GGUF-short"));
  // The file still begins with "GGUF" but has 9 of the 10 bytes its manifest declares, so only the
  // size check can turn it down.
  base::testing::write_file(blobs / ("sha256-" + short_hex), "GGUF-shor");
  fs::remove(blobs / ("sha256-" + base::sha256_hex(base::as_bytes("GGUF-missing"))));
  const fs::path linked = blobs / ("sha256-" + base::sha256_hex(base::as_bytes("GGUF-linked")));
  // The content moves outside the store unchanged and a link takes its place. Length and magic
  // would still pass, which leaves the link as the only reason to refuse it.
  fs::rename(linked, temp.path() / "outside");
  fs::create_symlink(temp.path() / "outside", linked);

  const base::Json document = scan(true);
  std::map<std::string, std::string> kinds;
  for (const base::Json& record : document.at("models").as_array()) {
    kinds[record.at("name").as_string()] = base::write_json(record.at("source"));
  }
  EXPECT_EQ(kinds.size(), 5u);
  // The first 45 characters end just inside the "sha256" key, so the comparison covers access,
  // kind and the 9 bytes of "GGUF-good" without repeating the hash.
  EXPECT_EQ(kinds["ok:1"].substr(0, 45), R"({"accessible":true,"kind":"gguf","bytes":9,"s)");
  for (const char* name : {"short:1", "magic:1", "missing:1", "linked:1"}) {
    EXPECT_EQ(kinds[name], R"({"accessible":false,"kind":"unknown","bytes":null,"sha256":null})")
        << name;
  }
  // The four inaccessible models stay in the list but add nothing to the total, and they are not
  // passed to the family analysis either.
  EXPECT_EQ(document.at("totals").at("source_bytes").to_int64(), 9);
  EXPECT_EQ(document.at("family_candidates").at("labels").size(), 1u);
}

TEST_F(OllamaStore, BadManifestsBecomeErrorsOrAreSkipped) {
  const std::string good = "GGUF";
  const std::string weights = blob(good);
  // The size is passed as raw JSON text so that a case can put a negative number or a boolean
  // there.
  auto layer = [&](const std::string& digest, const std::string& size) {
    return R"({"mediaType":"application/vnd.ollama.image.model","digest":")" + digest +
           R"(","size":)" + size + "}";
  };
  // A model needs exactly one weights layer: two of them and none at all give the same
  // "unsupported_model_layers".
  manifest_file("h/library/two/1",
                R"({"layers":[)" + layer(weights, "4") + "," + layer(weights, "4") + "]}");
  manifest_file("h/library/none/1", R"({"layers":[]})");
  manifest_file("h/library/upper/1",
                R"({"layers":[)" + layer("sha256:" + std::string(64, 'A'), "4") + "]}");
  manifest_file("h/library/negative/1", R"({"layers":[)" + layer(weights, "-1") + "]}");
  manifest_file("h/library/boolean/1", R"({"layers":[)" + layer(weights, "true") + "]}");
  manifest_file("h/library/broken/1", "{not json");
  manifest_file("h/library/array/1", "[]");
  manifest_file("h/shallow/1", R"({"layers":[)" + layer(weights, "4") + "]}");
  manifest_file("h/library/nonobject/1", R"({"layers":[1]})");
  const std::string big_name = std::string(150, 'b');
  // One byte over the size limit. The 150-letter tag also shows that the name in the error is cut
  // to 128 characters.
  manifest_file("h/library/big/" + big_name, std::string(MAX_MANIFEST_BYTES + 1, ' '));
  std::string exact = R"({"layers":[)" + layer(weights, "4") + "]}";
  // Trailing blanks are valid after a JSON value, so the text is padded to exactly the limit, and
  // this manifest must still be accepted.
  exact += std::string(MAX_MANIFEST_BYTES - exact.size(), ' ');
  manifest_file("h/library/exact/1", exact);
  std::string many = R"({"layers":[)" + layer(weights, "4");
  // With the weights layer in front this makes 10001 layers, one over the limit, while the text
  // stays far below the byte limit.
  for (int i = 0; i < 10000; ++i) many += ",{}";
  manifest_file("h/library/many/1", many + "]}");

  const base::Json document = scan();
  std::vector<std::string> found = reasons(document);
  // Sorting starts after the first entry, which has to remain "ollama_not_running". The others
  // follow the order in which the directory is walked, which is not specified.
  std::sort(found.begin() + 1, found.end());
  // Twelve manifests lead to seven errors and one model, so four leave no entry at all. Errors
  // about a manifest carry the tag's file name, those about its layers the full model name.
  EXPECT_THAT(found,
              ::testing::ElementsAre(
                  "ollama_not_running", "1=malformed_manifest",
                  std::string(128, 'b') + "=malformed_manifest", "boolean:1=malformed_model_layer",
                  "negative:1=malformed_model_layer", "none:1=unsupported_model_layers",
                  "two:1=unsupported_model_layers", "upper:1=malformed_model_layer"));
  ASSERT_EQ(document.at("models").size(), 1u);
  EXPECT_EQ(document.at("models").at(0).at("name").as_string(), "exact:1");
  EXPECT_EQ(base::write_json(document.at("models").at(0).at("details")), "{}");  // no config
}

TEST_F(OllamaStore, PresenceRootsAndLinks) {
  // No executable, no store: nothing to report.
  const ScopedEnvironment none{{{"VELLOX_OLLAMA_SOURCE_ROOTS", (temp.path() / "absent").string()},
                                {"VELLOX_OLLAMA_BINARY", ""}}};
  // An empty VELLOX_OLLAMA_BINARY still counts as set, so the search path is not tried and the
  // result does not depend on the machine.
  EXPECT_FALSE(ollama_installation_present());
  EXPECT_EQ(scan_local_ollama_installation("http://127.0.0.1:11434"), std::nullopt);
  {
    // An executable but no store: an empty document.
    const fs::path binary = temp.path() / "ollama";
    base::testing::write_file(binary, "#!/bin/sh\n", 0755);
    // Only the executable is overridden here; the absent root from the outer scope still applies,
    // so the document can contain no models.
    const ScopedEnvironment with_binary{{{"VELLOX_OLLAMA_BINARY", binary.string()}}};
    EXPECT_TRUE(ollama_installation_present());
    const auto found = scan_local_ollama_installation("http://127.0.0.1:11434");
    ASSERT_TRUE(found);
    const base::Json document(*found);
    EXPECT_EQ(base::write_json(document.at("totals")),
              R"({"models":0,"running":0,"eligible":0,"source_bytes":0})");
    EXPECT_TRUE(document.at("family_candidates").is_null());
    // A link to the same valid executable does not count as an installation.
    fs::create_symlink(binary, temp.path() / "ollama-link");
    const ScopedEnvironment linked{
        {{"VELLOX_OLLAMA_BINARY", (temp.path() / "ollama-link").string()}}};
    EXPECT_FALSE(ollama_installation_present());
  }
  // Declared roots: empty pieces dropped, a linked root dropped, a root under a linked parent kept
  // in resolved form, and no platform defaults once anything is declared.
  fs::create_directories(temp.path() / "real/store");
  fs::create_symlink(temp.path() / "real", temp.path() / "via");
  fs::create_symlink(temp.path() / "real/store", temp.path() / "store-link");
  const fs::path resolved = base::real_path(temp.path());
  const ScopedEnvironment declared{
      {{"VELLOX_OLLAMA_SOURCE_ROOTS",
        "::" + (temp.path() / "via/store").string() + "::" + (temp.path() / "store-link").string()},
       {"OLLAMA_MODELS", (temp.path() / "m").string()}}};
  // The root below "via" is kept, as only its parent is a link, and appears in resolved form;
  // "store-link" is a link itself and is dropped. "m" does not exist yet is still listed, after
  // the roots from the first variable.
  EXPECT_THAT(ollama_source_roots(),
              ::testing::ElementsAre(resolved / "real/store", resolved / "m"));

  // Link-free containment.
  const fs::path r = resolved / "real";
  EXPECT_FALSE(path_has_link(r / "store", r));
  // "via/store" leads into the root, but the path is compared as written, and its components do
  // not begin with those of the root.
  EXPECT_TRUE(path_has_link(resolved / "via/store", r));  // not under the root
  EXPECT_TRUE(path_has_link(resolved / "via/store", resolved));
  EXPECT_TRUE(path_has_link(resolved / "store-link", resolved));
}

TEST_F(OllamaStore, AnEmptyStoreStillMeansOllamaIsInstalledAndRepeatsAreLabelled) {
  {
    // With no executable to find, the empty "manifests" folder is the only sign of an
    // installation.
    const ScopedEnvironment no_binary{{{"VELLOX_OLLAMA_BINARY", ""}}};
    const auto empty = scan_local_ollama_installation("http://x");
    ASSERT_TRUE(empty);
    EXPECT_EQ(base::Json(*empty).at("models").size(), 0u);
  }
  // One root declared twice: the same model twice, with the hashed label the second time.
  model("h/library/twice/1", "GGUF");
  // Duplicate roots are kept, so the same manifest is read twice. Labels are unique across the
  // whole scan, hence the hashed form for the second record.
  const ScopedEnvironment twice{
      {{"VELLOX_OLLAMA_SOURCE_ROOTS", root.string() + ":" + root.string()}}};
  const base::Json document = scan(false);
  ASSERT_EQ(document.at("models").size(), 2u);
  EXPECT_EQ(document.at("models").at(0).at("label").as_string(), "twice-1");
  EXPECT_EQ(document.at("models").at(1).at("label").as_string(),
            "twice-1-" + base::sha256_hex(base::as_bytes("twice:1")).substr(0, 10));
  EXPECT_TRUE(document.at("family_candidates").is_null());
  EXPECT_EQ(analyses, 0);  // no analysis without the flag
}

TEST_F(OllamaStore, ApprovedSourcesStayInsideTheRootsWithoutLinks) {
  const std::string digest = blob("GGUF");
  const fs::path inside = root / "blobs" / ("sha256-" + digest.substr(7));
  EXPECT_EQ(approved_source_path(inside), base::real_path(inside));
  base::testing::write_file(temp.path() / "elsewhere", "GGUF");
  EXPECT_EQ(approved_source_path(temp.path() / "elsewhere"), std::nullopt);
  // The target is an approved blob inside the root, yet its alias is refused because the last step
  // to it is a link.
  fs::create_symlink(inside, root / "blobs" / "alias");
  EXPECT_EQ(approved_source_path(root / "blobs" / "alias"), std::nullopt);
  EXPECT_EQ(approved_source_path(root / "blobs"), std::nullopt);  // not a regular file
  EXPECT_EQ(approved_source_path(root / "blobs" / "gone"), std::nullopt);
  EXPECT_EQ(approved_source_path(std::nullopt), std::nullopt);
}

// A live server whose models sit in an approved store on disk.
class OllamaLive : public OllamaStore {
 protected:
  // The server has to be declared before the client, which takes its address during construction.
  vellox::testing::FakeOllamaServer server;
  ollama_client::OllamaClient client{server.url()};

  fs::path weights(const std::string& content) {
    const std::string digest = blob(content);
    return root / "blobs" / ("sha256-" + digest.substr(7));
  }
  static base::JsonObject show_from(const fs::path& path, std::string extra_lines = "",
                                    base::JsonObject details = {{"format", "gguf"},
                                                                {"family", "llama"}}) {
    // The commented "# FROM" line comes first on purpose: a reader that took it for the directive
    // would look for "x:latest" and not for the weights file.
    return base::JsonObject{
        {"modelfile", "# FROM x:latest\nFROM " + path.string() + "\n" + extra_lines},
        {"template", "{{ .Prompt }}"},
        {"parameters", "stop \"<eot>\""},
        {"capabilities", base::JsonArray{"completion"}},
        {"details", base::Json(std::move(details))}};
  }
  std::map<std::string, base::Json> by_name(const base::JsonObject& document) {
    std::map<std::string, base::Json> out;
    for (const base::Json& record : document.find("models")->as_array())
      out[record.at("name").as_string()] = record;
    return out;
  }
};

TEST_F(OllamaLive, ClassifiesEveryTag) {
  // 17 bytes, the only eligible source below, so this is also the expected "source_bytes" total.
  const fs::path good = weights("GGUF good weights");
  server.add_model("zeta:latest", show_from(good));
  server.add_model("adapted:1",
                   show_from(weights("GGUF adapted"), "ADAPTER ./lora.gguf\nPROJECTOR mm\n"));
  // The weights are valid and lie in the store, so only the two remote fields added below can
  // exclude this tag.
  base::JsonObject remote = show_from(weights("GGUF remote"));
  remote.insert_or_assign("remote_host", "https://ollama.example");
  remote.insert_or_assign("remote_model", "big");
  server.add_model("remote:1", remote);
  // A readable file with the right magic, refused because it lies outside the approved roots.
  base::testing::write_file(temp.path() / "outside.gguf", "GGUF outside");
  server.add_model("outside:1", show_from(temp.path() / "outside.gguf"));
  base::testing::write_file(root / "blobs" / "other.GGUF", "tensors");
  server.add_model("safe:1",
                   show_from(root / "blobs" / "other.GGUF", "", {{"format", "SafeTensors"}}));
  // A tag without a model behind it: the show request fails, but the record stays in the list with
  // the size taken from the tag.
  server.add_tag(base::Json(base::JsonObject{{"name", "vanished:1"}, {"size", 7}}));
  // An empty "name" falls back to "model". The two tags after it have no usable name, one lacking
  // both fields and one being 1025 characters long, so they become errors and not records.
  server.add_tag(base::Json(base::JsonObject{{"name", ""}, {"model", "alpha:2"}}));
  server.add_tag(base::Json(base::JsonObject{{"size", 1}}));
  server.add_tag(base::Json(base::JsonObject{{"name", std::string(1025, 'n')}}));
  server.set_running(base::JsonArray{base::Json(base::JsonObject{{"model", "zeta:latest"}})});

  const base::JsonObject document =
      scan_ollama(client, {.discover_families = true,
                           .include_private = false,
                           .family_analysis = [](const std::vector<FamilyMember>& members) {
                             base::JsonArray labels;
                             for (const auto& member : members) labels.push_back(member.label);
                             return base::Json(base::JsonObject{{"labels", base::Json(labels)}});
                           }});
  std::vector<std::string> order;
  for (const base::Json& record : document.find("models")->as_array())
    order.push_back(record.at("name").as_string());
  // Records are sorted by name, whatever order the server lists them in; "zeta:latest" was added
  // first and comes last.
  EXPECT_THAT(order, ::testing::ElementsAre("adapted:1", "alpha:2", "outside:1", "remote:1",
                                            "safe:1", "vanished:1", "zeta:latest"));
  auto models = by_name(document);
  auto field = [&](const std::string& name, const char* key) {
    return base::write_json(models[name].at(key));
  };
  EXPECT_EQ(field("zeta:latest", "eligible"), "true");
  EXPECT_EQ(field("zeta:latest", "state"), R"("running")");
  EXPECT_EQ(field("zeta:latest", "classification"), R"("local")");
  EXPECT_EQ(base::write_json(models["zeta:latest"].at("source")),
            R"({"accessible":true,"kind":"gguf","bytes":17,"sha256":")" +
                base::sha256_hex(base::as_bytes("GGUF good weights")) + R"("})");
  EXPECT_EQ(models["zeta:latest"].find("recipe"), nullptr);  // public form
  EXPECT_EQ(field("adapted:1", "exclusion_reason"),
            R"("unsupported Ollama recipe directives: adapter, projector")");
  EXPECT_EQ(field("remote:1", "classification"), R"("remote")");
  EXPECT_EQ(field("remote:1", "exclusion_reason"),
            R"("remote proxy tags are not archive sources")");
  EXPECT_EQ(field("outside:1", "classification"), R"("managed-store")");
  EXPECT_EQ(field("outside:1", "exclusion_reason"),
            R"("Ollama did not expose a readable GGUF source")");
  EXPECT_EQ(field("safe:1", "exclusion_reason"), R"("unsupported source format: safetensors")");
  EXPECT_EQ(field("vanished:1", "exclusion_reason"), R"("model metadata is unavailable")");
  EXPECT_EQ(field("vanished:1", "size"), "7");
  EXPECT_EQ(field("alpha:2", "classification"), R"("unknown")");
  // The errors do not follow the order of adding either: "vanished:1" was added before "alpha:2"
  // but is reported after it.
  EXPECT_EQ(
      base::write_json(document.find("errors")->as_array()),
      R"([{"model":"unknown","reason":"malformed_tag"},{"model":"alpha:2","reason":"show_unavailable"},)"
      R"({"model":"unknown","reason":"malformed_tag"},{"model":"vanished:1","reason":"show_unavailable"}])");
  // Only the eligible model reaches the family analysis, although other tags also name GGUF files.
  EXPECT_EQ(base::write_json(*document.find("family_candidates")), R"({"labels":["zeta-latest"]})");
  EXPECT_EQ(base::write_json(*document.find("totals")),
            R"({"models":7,"running":1,"eligible":1,"source_bytes":17})");
  EXPECT_EQ(base::write_json(document.find("endpoint")->as_object().find("state")
                                 ? *document.find("endpoint")
                                 : base::Json()),
            R"({"base_url":")" + client.base_url() +
                R"(","state":"connected","version":"0.6.2","loopback":true})");
}

TEST_F(OllamaLive, SelectionChecksTheFileAgainAndHashesIt) {
  const std::string content = "GGUF selected weights";
  const fs::path path = weights(content);
  server.add_model("pick:1", show_from(path));
  server.add_model("other:1", show_from(temp.path() / "nowhere.gguf"));
  const auto selected = selected_ollama_models(client, {"pick:1"});
  ASSERT_EQ(selected.size(), 1u);
  const base::Json record(selected[0]);
  EXPECT_EQ(record.at("sha256").as_string(), base::sha256_hex(base::as_bytes(content)));
  EXPECT_EQ(record.at("bytes").to_int64(), static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(record.at("path").as_string(), base::real_path(path).string());
  // The file name in the recipe is built from the label, so "pick:1" becomes "pick-1.gguf", and
  // the digest and size are those of the file just hashed.
  EXPECT_EQ(base::write_json(record.at("recipe").at("source")),
            R"({"kind":"gguf","filename":"pick-1.gguf","sha256":")" +
                base::sha256_hex(base::as_bytes(content)) + R"(","bytes":)" +
                std::to_string(content.size()) + "}");
  EXPECT_EQ(record.find("_show"), nullptr);

  // Returns the message of the error, or a fixed text when nothing is thrown, so that a missing
  // failure shows up as a plain mismatch. Exceptions of other types pass through and fail the
  // test.
  auto failure = [&](const std::vector<std::string>& names) {
    try {
      selected_ollama_models(client, names);
    } catch (const errors::VelloxError& error) {
      return std::string(error.what());
    }
    return std::string("(no error)");
  };
  // Counted before the empty and the duplicate selection, so that the comparison below proves
  // neither reached the server.
  const std::size_t requests = server.log().size();
  EXPECT_EQ(failure({}), "Ollama selection requires unique model names");
  EXPECT_EQ(failure({"pick:1", "pick:1"}), "Ollama selection requires unique model names");
  EXPECT_EQ(server.log().size(), requests);  // refused before any request
  EXPECT_EQ(failure({"other:1"}), "Ollama model is not an eligible local GGUF source: other:1");
  // A name the server does not list gets the same message as a listed model whose file cannot be
  // used.
  EXPECT_EQ(failure({"absent:1"}), "Ollama model is not an eligible local GGUF source: absent:1");
  EXPECT_EQ(sha256_file(path), base::sha256_hex(base::as_bytes(content)));
  base::testing::write_file(temp.path() / "empty", "");
  // An empty file is valid input and gives the hash of zero bytes; only a file that cannot be read
  // throws.
  EXPECT_EQ(sha256_file(temp.path() / "empty"), base::sha256_hex(base::as_bytes("")));
  EXPECT_THROW(sha256_file(temp.path() / "missing"), errors::VelloxError);
}

}  // namespace
}  // namespace vellox::ollama_inventory
