/*
 * Checks hardware probing, the per-variant arithmetic, the ranked recommendations and the HTTP
 * route against fixed expected values. Most tests build a fake Linux machine from a meminfo text
 * and a folder of shell scripts, probe it with probe_hardware, and feed the resulting document to
 * variant_configuration or recommend_models. The cache test and the route test use the real host
 * through detect_hardware, so they assert only what holds on whatever machine runs them. The
 * expected rows follow from the catalogue figures, the speed factors and the memory budget
 * together, so a change to one of these moves numbers in several tests.
 */
#include "vellox/console/model_discovery/model_discovery.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/console/testing/app_route_test_support.hpp"

namespace vellox::console::model_discovery {
namespace {

using base::Json;
namespace fs = std::filesystem;

// A machine described by a meminfo file and a folder of tools that stands in for its PATH.
struct Machine {
  // Both probe paths point into this directory, so the Machine has to stay alive until
  // probe_hardware has returned.
  base::testing::TempDir dir;
  HardwareProbes probes;

  // Starts with an empty bin folder as the whole search path, so a tool installed on the real host
  // is not picked up; a test adds just the tools it wants found.
  explicit Machine(const std::string& meminfo) {
    fs::create_directories(dir.path() / "bin");
    base::testing::write_file(dir.path() / "meminfo", meminfo);
    probes.meminfo = dir.path() / "meminfo";
    probes.search_path = (dir.path() / "bin").string();
  }
  // Mode 0755 matters: the probe has to be able to execute the script. The body needs no other
  // program on the path, since echo, printf and exit are built into the shell.
  void tool(const std::string& name, const std::string& script) {
    base::testing::write_file(dir.path() / "bin" / name, "#!/bin/sh\n" + script + "\n", 0755);
  }
};

// MemFree is far from MemAvailable, so reading the wrong line would show up in the test, and the
// HugePages line has no unit, as in a real meminfo.
constexpr const char* MEMINFO_32G =
    "MemTotal:       32780000 kB\n"
    "MemFree:         1000 kB\n"
    "MemAvailable:   20000000 kB\n"
    "HugePages_Total:       0\n";
// The total is 16384000 x 1024 = 16777216000 bytes, from which the budgets of the machine without
// a GPU follow.
constexpr const char* MEMINFO_16G = "MemTotal:       16384000 kB\nMemAvailable:   8000000 kB\n";

// The two machines of the recommendation tests: an NVIDIA GPU that `nvidia-smi` lists, and none.
Json gpu_machine() {
  // Two cards are listed, and the expected document describes the first one alone: memory is
  // neither summed nor taken from the second.
  Machine machine(MEMINFO_32G);
  machine.tool("nvidia-smi",
               "echo 'NVIDIA GeForce RTX 4090, 24564'\necho 'NVIDIA GeForce RTX 3060, 12288'");
  Json hardware = probe_hardware(machine.probes);
  // Overwrites the host's real core count, so that the document does not vary with the machine the
  // tests run on.
  hardware["logical_cores"] = Json(8);
  return hardware;
}

Json cpu_machine() {
  Machine machine(MEMINFO_16G);
  Json hardware = probe_hardware(machine.probes);
  // Essential here: without a GPU the speed factors come from the core count, and 8 / 64 = 0.125
  // is the scale behind the expected speeds.
  hardware["logical_cores"] = Json(8);
  return hardware;
}

TEST(HardwareTest, NvidiaGpuAndMeminfoGiveTheDocument) {
  const Json hardware = gpu_machine();
  // Compared as a vector, so the order of the keys is checked as well as their names.
  const auto& keys = app::testing::keys_of(hardware);
  EXPECT_EQ(keys, (std::vector<std::string>{"os", "architecture", "chip", "logical_cores",
                                            "memory_bytes", "available_memory_bytes", "accelerator",
                                            "inference_budget_bytes"}));
  EXPECT_EQ(hardware.at("os").as_string(), "linux");
  // meminfo counts in units of 1024 bytes, hence the factor.
  EXPECT_EQ(hardware.at("memory_bytes"), Json(std::int64_t{32780000} * 1024));
  EXPECT_EQ(hardware.at("available_memory_bytes"), Json(std::int64_t{20000000} * 1024));
  EXPECT_EQ(hardware.at("accelerator"),
            base::parse_json(R"({"name":"NVIDIA GeForce RTX 4090","backend":"CUDA","cores":null,)"
                             R"("memory_bytes":25757220864,"unified_memory":false})"));
  // 24564 MiB x 0.88, truncated, whatever the total memory.
  EXPECT_EQ(hardware.at("inference_budget_bytes"), Json(std::int64_t{22666354360}));
}

TEST(HardwareTest, AcceleratorFromWhatTheToolsAnswer) {
  const std::int64_t total = std::int64_t{16384000} * 1024;
  // The budget when the accelerator's memory is unknown: 55% of total memory, here 9227468800
  // bytes. It is the expected budget in each case below.
  const auto plain_budget = static_cast<std::int64_t>(static_cast<double>(total) * 0.55);
  struct Case {
    const char* name;
    const char* nvidia;  // the script's body, or none for no such tool
    bool rocm;
    Json accelerator_name;
    const char* backend;
    Json memory;
    std::int64_t budget;
  };
  // The third case prints a well-formed line but exits with 3, so its output must be ignored. The
  // rocm-smi beside it exits with 1 and still gives "AMD GPU": there the tool's presence is
  // enough.
  const std::vector<Case> cases = {
      {"line without a comma", "echo '  NVIDIA Tesla T4  '", false, Json("NVIDIA Tesla T4"), "CUDA",
       Json(nullptr), plain_budget},
      {"memory that is no number", "echo 'NVIDIA A10, [N/A]'", false, Json("NVIDIA A10"), "CUDA",
       Json(nullptr), plain_budget},
      {"failing nvidia-smi beside rocm-smi", "echo 'NVIDIA A10, 1024'; exit 3", true,
       Json("AMD GPU"), "ROCm", Json(nullptr), plain_budget},
      {"only white space", "printf '  \\n\\n'", false, Json(nullptr), "CPU", Json(nullptr),
       plain_budget},
      {"no tool at all", nullptr, false, Json(nullptr), "CPU", Json(nullptr), plain_budget},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine machine(MEMINFO_16G);
    // A null script means the tool is not created at all, which differs from a tool that runs and
    // prints nothing useful.
    if (c.nvidia != nullptr) machine.tool("nvidia-smi", c.nvidia);
    if (c.rocm) machine.tool("rocm-smi", "exit 1");
    const Json hardware = probe_hardware(machine.probes);
    const Json& accelerator = hardware.at("accelerator");
    EXPECT_EQ(accelerator.at("name"), c.accelerator_name);
    EXPECT_EQ(accelerator.at("backend").as_string(), c.backend);
    EXPECT_EQ(accelerator.at("memory_bytes"), c.memory);
    EXPECT_EQ(accelerator.at("cores"), Json(nullptr));
    EXPECT_EQ(accelerator.at("unified_memory"), Json(false));
    EXPECT_EQ(hardware.at("inference_budget_bytes"), Json(c.budget));
  }
}

TEST(HardwareTest, MeminfoLinesAndFallbacks) {
  {
    // Lines without the kB unit, or with anything around them, are not read.
    Machine machine(
        "MemTotal: 1000 kB\nMemTotal:\t2000 kB\nMemAvailable: 77\n Active: 5 kB\nMemFree: 9 kB "
        "x\n");
    // Of the two well-formed MemTotal lines the second, after a tab, is the one expected: 2000 x
    // 1024 = 2048000 bytes.
    const Json hardware = probe_hardware(machine.probes);
    EXPECT_EQ(hardware.at("memory_bytes"), Json(2000 * 1024));
    EXPECT_EQ(hardware.at("available_memory_bytes"), Json(nullptr));
    EXPECT_EQ(hardware.at("inference_budget_bytes"),
              Json(static_cast<std::int64_t>(2000 * 1024 * 0.55)));
  }
  {
    // No meminfo: total memory from the system configuration, available memory unknown.
    Machine machine("");
    // The constructor has already written an empty file, so it is removed to test a missing path,
    // not an empty one.
    fs::remove(machine.probes.meminfo);
    const Json hardware = probe_hardware(machine.probes);
    // The value belongs to the real host, so being positive is all that can be asserted.
    EXPECT_GT(*hardware.at("memory_bytes").to_int64(), 0);
    EXPECT_EQ(hardware.at("available_memory_bytes"), Json(nullptr));
  }
}

TEST(HardwareTest, DetectionIsCachedForTheProcess) {
  const Json& first = detect_hardware();
  // Compares addresses, not contents: a second probe with equal results would still fail.
  EXPECT_EQ(&first, &detect_hardware());
  EXPECT_GE(*first.at("logical_cores").to_int64(), 1);
}

// One expected configuration. low and high are tokens per second after scaling, while speed,
// headroom and context are radar scores from 0 to 100.
struct Row {
  const char* id;
  const char* fit;
  std::int64_t runtime_bytes;
  int low, high, speed, headroom, context;
};

// Builds the configuration of every catalogue variant and looks the rows up by id, so a test lists
// only the variants it cares about.
void expect_rows(const Json& hardware, const std::vector<Row>& rows) {
  std::vector<Json> configurations;
  for (const CatalogModel& model : catalog()) {
    for (const Variant& variant : model.variants) {
      configurations.push_back(variant_configuration(model, variant, hardware));
    }
  }
  // The number of variants in the whole catalogue; adding or dropping one has to be reflected
  // here.
  ASSERT_EQ(configurations.size(), 17u);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    const Json* found = nullptr;
    for (const Json& configuration : configurations) {
      if (configuration.at("id").as_string() == row.id) found = &configuration;
    }
    // A fatal assertion leaves only this helper; the calling test goes on with its own checks.
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->at("fit").as_string(), row.fit);
    EXPECT_EQ(found->at("variant").at("estimated_runtime_bytes"), Json(row.runtime_bytes));
    EXPECT_EQ(found->at("variant").at("estimated_package_bytes"), Json(row.runtime_bytes));
    EXPECT_EQ(found->at("estimated_tok_s").at("low"), Json(row.low));
    EXPECT_EQ(found->at("estimated_tok_s").at("high"), Json(row.high));
    EXPECT_EQ(found->at("radar").at("speed"), Json(row.speed));
    EXPECT_EQ(found->at("radar").at("memory_headroom"), Json(row.headroom));
    EXPECT_EQ(found->at("radar").at("context"), Json(row.context));
    EXPECT_EQ(found->at("performance").at("value").as_string(),
              "~" + std::to_string(row.low) + "\u2013" + std::to_string(row.high) + " tok/s");
  }
}

// With inner given, the id is read from that member of each entry, as recommendations wrap their
// configuration; models and categories carry the id directly.
std::vector<std::string> ids_of(const Json& list, const char* inner = nullptr) {
  std::vector<std::string> ids;
  for (const Json& entry : list.as_array()) {
    ids.push_back((inner != nullptr ? entry.at(inner) : entry).at("id").as_string());
  }
  return ids;
}

TEST(RecommendationsTest, GpuMachine) {
  const Json hardware = gpu_machine();
  // First row traced: 98 x 0.55 = 53.9 gives 54, 118 x 1.35 = 159.3 gives 159, the speed score 159
  // / 1.15 is capped at 100, and 3 GiB leaves 86% of the 22666354360-byte budget.
  expect_rows(hardware, {
                            {"lfm2.5-2.6b:q4", "comfortable", 3221225472, 54, 159, 100, 86, 50},
                            {"qwen3.5-4b:q6", "comfortable", 5798205850, 32, 103, 90, 74, 50},
                            {"gemma-4-26b-a4b:q4-qat", "fits", 20508468838, 37, 120, 100, 10, 100},
                            {"qwen3.6-35b-a3b:q4", "tight", 29635274342, 33, 103, 90, 0, 100},
                            {"qwen3.8-27b:q8", "too_large", 60988535603, 4, 15, 13, 0, 100},
                            {"laguna-s-2.1:q4", "too_large", 77309411328, 13, 46, 40, 0, 100},
                        });
  const Json document = recommend_models(hardware);
  EXPECT_EQ(ids_of(document.at("recommendations"), "configuration"),
            (std::vector<std::string>{"lfm2.5-2.6b:q8", "gemma-4-26b-a4b:q4-qat", "qwen3.5-4b:q4",
                                      "qwen3.5-9b:q4"}));
  // The last three models have no variant within the budget. qwen3.6-35b-a3b therefore shows its
  // Q8, which is too large, although its Q4 is merely tight.
  EXPECT_EQ(ids_of(document.at("models")),
            (std::vector<std::string>{"gemma-4-26b-a4b:q4-qat", "qwen3.5-9b:q8",
                                      "gemma-4-12b:q4-qat", "qwen3.5-4b:q8", "lfm2.5-2.6b:q8",
                                      "qwen3.8-27b:q8", "laguna-s-2.1:q6", "qwen3.6-35b-a3b:q8"}));
  EXPECT_EQ(document.at("recommendations")
                .at(0)
                .at("configuration")
                .at("estimated_tok_s")
                .at("confidence"),
            Json("low"));
}

TEST(RecommendationsTest, MachineWithoutGpu) {
  const Json hardware = cpu_machine();
  EXPECT_EQ(hardware.at("inference_budget_bytes"), Json(std::int64_t{9227468800}));
  // 8 cores: factors 0.0875 and 0.14375.
  expect_rows(hardware, {
                            {"lfm2.5-2.6b:q4", "comfortable", 3221225472, 9, 17, 15, 65, 50},
                            {"lfm2.5-2.6b:q8", "comfortable", 4617089843, 7, 13, 11, 50, 50},
                            {"qwen3.5-4b:q8", "fits", 6979321856, 4, 9, 8, 24, 50},
                            {"qwen3.5-9b:q6", "tight", 10200547328, 3, 6, 5, 0, 50},
                            {"gemma-4-26b-a4b:q4-qat", "too_large", 20508468838, 6, 13, 11, 0, 100},
                            {"qwen3.8-27b:q6", "too_large", 44882408243, 1, 2, 2, 0, 100},
                        });
  const Json document = recommend_models(hardware);
  // Just three models have a variant within this budget, so the fourth profile, lightweight, has
  // to repeat one and takes its own best score, the Q4 of the smallest model.
  EXPECT_EQ(ids_of(document.at("recommendations"), "configuration"),
            (std::vector<std::string>{"lfm2.5-2.6b:q8", "qwen3.5-4b:q8", "qwen3.5-9b:q4",
                                      "lfm2.5-2.6b:q4"}));
  // A model none of whose variants fits shows its highest-fidelity one.
  EXPECT_EQ(ids_of(document.at("models")),
            (std::vector<std::string>{"qwen3.5-9b:q4", "qwen3.5-4b:q8", "lfm2.5-2.6b:q8",
                                      "gemma-4-12b:q4-qat", "qwen3.8-27b:q8", "laguna-s-2.1:q6",
                                      "qwen3.6-35b-a3b:q8", "gemma-4-26b-a4b:q4-qat"}));
}

TEST(RecommendationsTest, ConfigurationTextsAndDocumentShape) {
  const Json hardware = cpu_machine();
  const CatalogModel& laguna = catalog().back();
  // The last variant is the 101 GiB one, which does not fit this machine: a configuration is still
  // complete when its fit is too_large.
  const Json moe = variant_configuration(laguna, laguna.variants.back(), hardware);
  EXPECT_EQ(app::testing::keys_of(moe).size(), 26u);
  EXPECT_EQ(
      moe.at("facts"),
      base::parse_json(
          R"([{"label":"Runtime memory","value":"~101 GiB","note":"Q6 · GGUF"},)"
          R"({"label":"Architecture","value":"Mixture of experts","note":"117.6B / 8.5B active"},)"
          R"({"label":"Context","value":"100,000 tokens","note":"Text"}])"));
  EXPECT_EQ(moe.at("capabilities"),
            base::parse_json(R"(["Text generation","Text only","Tool use"])"));
  EXPECT_EQ(moe.at("performance").at("note").as_string(),
            "low confidence \u00b7 16K working context");
  // Chosen by position, so reordering the catalogue breaks this test; the id check below would
  // show it.
  const CatalogModel& gemma = catalog()[3];
  const Json dense = variant_configuration(gemma, gemma.variants.front(), hardware);
  EXPECT_EQ(dense.at("id").as_string(), "gemma-4-12b:q4-qat");
  EXPECT_EQ(dense.at("active_parameters_billions"), Json(nullptr));
  EXPECT_TRUE(dense.at("parameters_billions").is_float());  // 12.0 stays a real
  EXPECT_EQ(dense.at("facts").at(0).at("note").as_string(), "Q4 QAT \u00b7 GGUF");
  EXPECT_EQ(dense.at("facts").at(1).at("note").as_string(), "12B parameters");

  const Json document = recommend_models(hardware);
  EXPECT_EQ(app::testing::keys_of(document),
            (std::vector<std::string>{"format", "version", "read_only", "hardware", "estimate",
                                      "recommendations", "models", "categories"}));
  EXPECT_EQ(document.at("hardware"), hardware);
  const Json& categories = document.at("categories");
  std::vector<std::string> category_ids = ids_of(categories);
  EXPECT_EQ(category_ids,
            (std::vector<std::string>{"text", "image", "video", "voice", "music", "audio"}));
  // The text category must repeat the top-level lists exactly.
  EXPECT_EQ(categories.at(0).at("recommendations"), document.at("recommendations"));
  EXPECT_EQ(categories.at(0).at("models"), document.at("models"));
  EXPECT_EQ(categories.at(0).at("estimate_notice"), document.at("estimate").at("notice"));
}

TEST(ModelDiscoveryRouteTest, AnswersTheDocumentBehindTheSession) {
  app::testing::AppHarness harness;
  const auto answer = harness.call("GET", "/api/v1/model-discovery");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const Json document = answer.json();
  EXPECT_EQ(document.at("format").as_string(), "vellox-model-discovery");
  EXPECT_EQ(document.at("version"), Json(2));
  // Equal only because the handler and the test share the one cached document; a fresh probe could
  // report different available memory.
  EXPECT_EQ(document.at("hardware"), detect_hardware());
  // One recommendation per ranking profile and one model per catalogue entry, whatever the host's
  // hardware.
  EXPECT_EQ(document.at("recommendations").size(), 4u);
  EXPECT_EQ(document.at("models").size(), 8u);
  // The same request with the last argument false must be refused before any document is returned.
  EXPECT_EQ(harness.call("GET", "/api/v1/model-discovery", "", {}, false).status, 401);
}

}  // namespace
}  // namespace vellox::console::model_discovery
