/*
 * Checks how a machine's hardware becomes a capability manifest and how that manifest is reduced
 * to a projection. nvidia-smi text is parsed into device entries, discovery joins these with
 * catalog runtimes that fit the host, and the projection condenses the result into counts, sets
 * and limits. Host and GPU probe are usually passed in as lambdas, so one machine can play both
 * Linux and macOS; the tool tests put shell scripts on PATH instead. Refusals are compared by
 * their code alone.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "base/testing/environment.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/network/compute_inference_adapter/compute_inference_adapter.hpp"
#include "vellox/network/testing/compute_inference_documents.hpp"

namespace vellox::compute_inference_adapter {
namespace {

using base::Json;
using testing::hex64;
namespace fs = std::filesystem;

// Turns a refusal into a comparable string: the adapter error's code, or "accepted" when nothing
// was thrown. Other exception types pass through and fail the test, so they cannot be mistaken for
// a refusal.
std::string code_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const ComputeInferenceAdapterError& error) {
    return error.code();
  }
  return "accepted";
}

// One code covers both malformed tool output and a snapshot the projection cannot use; a malformed
// binding or a missing digest gives the schema code instead.
constexpr const char* PROBE = "compute_inference_invalid_capability_probe";

TEST(NvidiaDevices, ReadsEachGpuLineIntoAnEntryNamedOnlyByItsBinding) {
  const Json binding(hex64('b'));
  // The text mixes blank lines, padding, a carriage return, upper-case DISABLED and an empty last
  // field, and must still give exactly two entries.
  const std::vector<Json> devices = parse_nvidia_smi_csv(
      "\n GPU-1, Example GPU, 8192, 4096, Enabled, 8.9 \r\n\nGPU-2,Other,1,1,DISABLED,\n", binding);
  ASSERT_EQ(devices.size(), 2u);
  // Sizes arrive in MiB and leave in bytes: 8192 * 1048576 = 8589934592. The NUL is built with
  // std::string(1, '\0') because a "\0" literal would append nothing. Canonical form has sorted
  // keys and a final newline, so the whole text can be compared.
  EXPECT_EQ(format::canonical_json(devices[0]),
            "{\"backend_class\":\"cuda\",\"class\":\"gpu\",\"compute_capability\":\"8.9\","
            "\"device_ref_sha256\":\"" +
                format::sha256_bytes(hex64('b') + std::string(1, '\0') + "GPU-1") +
                "\",\"display_active\":true,\"memory_free_bytes\":4294967296,"
                "\"memory_total_bytes\":8589934592,\"model\":\"Example GPU\","
                "\"shared_memory\":false}\n");
  EXPECT_EQ(devices[1].at("display_active"), Json(false));
  // Free memory equal to the total is the upper bound and is accepted; 8193 of 8192 is refused
  // below.
  EXPECT_EQ(devices[1].at("memory_free_bytes"), devices[1].at("memory_total_bytes"));
  // The same GPU under two bindings gets two references, so entries cannot be matched across
  // bindings by this digest. The line also shows that zero free memory and a non-numeric compute
  // capability are accepted.
  EXPECT_NE(
      parse_nvidia_smi_csv("GPU-1,A,1,0,enabled,x", Json(hex64('c')))[0].at("device_ref_sha256"),
      parse_nvidia_smi_csv("GPU-1,A,1,0,enabled,x", binding)[0].at("device_ref_sha256"));
  EXPECT_TRUE(parse_nvidia_smi_csv("", binding).empty());
  // The binding is checked even when there is no line to parse, and upper-case hex is not a
  // digest.
  EXPECT_EQ(code_of([] { parse_nvidia_smi_csv("", Json(std::string(64, 'B'))); }),
            "compute_inference_invalid_schema");

  // Each line breaks one rule: a comma inside the name makes seven fields, the display state is
  // neither enabled nor disabled, the UUID or name is empty, or a size is non-numeric, fractional,
  // zero in total, negative or above the total. The last total would pass 64 bits once multiplied
  // by 1048576.
  for (const char* line :
       {"GPU-1,A,B,8192,4096,Enabled,8.9", "GPU-1,A,8192,4096,N/A,8.9", ",A,8192,4096,Enabled,8.9",
        "GPU-1,,8192,4096,Enabled,8.9", "GPU-1,A,[N/A],4096,Enabled,8.9",
        "GPU-1,A,8192.5,4096,Enabled,8.9", "GPU-1,A,0,0,Enabled,8.9", "GPU-1,A,8192,-1,Enabled,8.9",
        "GPU-1,A,8192,8193,Enabled,8.9", "GPU-1,A,99999999999999999,0,Enabled,x"}) {
    EXPECT_EQ(code_of([&] { parse_nvidia_smi_csv(line, binding); }), PROBE) << line;
  }
}

TEST(NvidiaDevices, AMissingSlowOrFailingToolMeansNoGpu) {
  base::testing::TempDir dir;
  const fs::path tool = dir.path() / "nvidia-smi";
  // Each call replaces the script's body, so one path plays several tools in turn; the execute bit
  // is needed to start it.
  const auto install = [&](const std::string& body) {
    base::testing::write_file(tool, "#!/bin/sh\n" + body + "\n");
    ::chmod(tool.c_str(), 0755);
  };
  // PATH holds only the temporary directory, so a real nvidia-smi on the test machine cannot
  // answer.
  base::testing::ScopedEnvironment path({{"PATH", dir.path().string()}});
  const Json binding(hex64('b'));
  // Missing: even a malformed binding gives an empty list, as the tool never answered.
  EXPECT_TRUE(probe_nvidia_devices(Json("not a digest")).empty());
  install("exit 9");
  EXPECT_TRUE(probe_nvidia_devices(binding).empty());
  install("exec sleep 10");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(probe_nvidia_devices(binding).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  // The line is printed only when both arguments match exactly. Otherwise the && chain ends in a
  // nonzero status, the probe returns an empty list and the size assertion fails.
  install(
      "test \"$1\" = --query-gpu=uuid,name,memory.total,memory.free,display_active,compute_cap "
      "&& test \"$2\" = --format=csv,noheader,nounits && echo 'GPU-9, Card, 2048, 1024, "
      "Disabled, 7.5'");
  const std::vector<Json> devices = probe_nvidia_devices(binding);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].at("model"), Json("Card"));
  // A tool that exits with success but prints three fields is an error, not an absent GPU, so the
  // parser's refusal must pass through the probe.
  install("echo 'GPU-9, Card, 2048'");
  EXPECT_EQ(code_of([&] { probe_nvidia_devices(binding); }), PROBE);
}

// Adds a second runtime, copied from the fixture's first so that it keeps the same workloads,
// under its own digest. The platform is a parameter because the match with the host is
// case-sensitive: "darwin" is listed on a Mac, "Darwin" is not.
ApprovedExecutionCatalogV1 catalog_with_metal_runtime(const char* platform) {
  Json catalog = testing::compute_catalog_document();
  Json metal = catalog["runtimes"].as_array()[0];
  metal["runtime_pack_sha256"] = hex64('5');
  metal["platform"] = platform;
  metal["architecture"] = "arm64";
  metal["backend_class"] = "metal";
  catalog["runtimes"].as_array().push_back(metal);
  return ApprovedExecutionCatalogV1::from_dict(catalog);
}

TEST(CapabilityManifest, DescribesTheHostAndCarriesItsOwnDigest) {
  const ApprovedExecutionCatalogV1 catalog = catalog_with_metal_runtime("darwin");
  int probes = 0;
  // Counts its calls, so the tests can tell whether a refusal came before or after the hardware
  // was probed.
  const auto nvidia = [&](const Json& binding) {
    ++probes;
    return parse_nvidia_smi_csv("GPU-1,Card,8192,4096,enabled,8.9", binding);
  };
  const Json linux_manifest =
      discover_inference_capabilities({.device_binding_sha256 = Json(hex64('b')),
                                       .catalog = catalog,
                                       .observed_unix = Json(1900000000),
                                       .nvidia_probe = nvidia,
                                       .host = [] {
                                         return HostPlatform{"linux", "x86_64"};
                                       }});
  EXPECT_EQ(probes, 1);
  EXPECT_EQ(linux_manifest.size(), 15u);
  // The digest cannot cover itself, so it is computed over the manifest without that member.
  EXPECT_EQ(linux_manifest.at("capability_manifest_sha256"),
            Json(detail::canonical_digest_without(linux_manifest, "capability_manifest_sha256")));
  ASSERT_EQ(linux_manifest.at("devices").size(), 1u);
  // Only the runtime built for this host is listed; every model and kernel is.
  ASSERT_EQ(linux_manifest.at("runtimes").size(), 1u);
  // This is the fixture's own runtime; the added metal one has digest '5' and belongs to darwin on
  // arm64.
  EXPECT_EQ(linux_manifest.at("runtimes").at(0).at("runtime_pack_sha256"), Json(hex64('8')));
  EXPECT_EQ(linux_manifest.at("models").size(), 1u);
  // The host lambda replaces only platform and architecture. The thread count still comes from the
  // running machine, so just a lower bound can be tested.
  EXPECT_GE(linux_manifest.at("cpu").at("logical_threads").to_int64().value(), 1);
  EXPECT_EQ(linux_manifest.at("benchmarks"), Json::array());

  const Json mac = discover_inference_capabilities(
      {.device_binding_sha256 = Json(hex64('b')),
       .catalog = catalog,
       .observed_unix = Json(1900000000),
       .nvidia_probe = [](const Json&) { return std::vector<Json>{}; },
       .host =
           [] {
             return HostPlatform{"darwin", "arm64"};
           }});
  ASSERT_EQ(mac.at("devices").size(), 1u);
  const Json& integrated = mac.at("devices").at(0);
  EXPECT_EQ(integrated.at("class"), Json("integrated-gpu"));
  // The integrated GPU has no UUID here, so a fixed text takes its place in the digest, after the
  // same binding and NUL.
  EXPECT_EQ(integrated.at("device_ref_sha256"),
            Json(format::sha256_bytes(hex64('b') + std::string(1, '\0') + "apple-unified-gpu")));
  EXPECT_EQ(integrated.at("shared_memory"), Json(true));
  ASSERT_EQ(mac.at("runtimes").size(), 1u);
  EXPECT_EQ(mac.at("runtimes").at(0).at("backend_class"), Json("metal"));

  // A metal runtime declared for another platform still brings the integrated GPU, not itself.
  const Json capital = discover_inference_capabilities(
      {.device_binding_sha256 = Json(hex64('b')),
       .catalog = catalog_with_metal_runtime("Darwin"),
       .observed_unix = Json(1),
       .nvidia_probe = [](const Json&) { return std::vector<Json>{}; },
       .host =
           [] {
             return HostPlatform{"darwin", "arm64"};
           }});
  EXPECT_EQ(capital.at("devices").size(), 1u);
  EXPECT_EQ(capital.at("runtimes").size(), 0u);

  // Leaves the host unset, so discovery uses the running one. The samples are identical copies,
  // which shows that the limit counts observations rather than distinct configurations.
  const auto refused = [&](Json binding, Json observed, std::size_t observations) {
    std::vector<BenchmarkObservationV1> samples(
        observations, BenchmarkObservationV1{hex64('1'), "inference.text.v1", hex64('2'),
                                             hex64('3'), hex64('4'), hex64('5'), 10, 1, 1, 0, 0});
    return code_of([&] {
      discover_inference_capabilities({.device_binding_sha256 = binding,
                                       .catalog = catalog,
                                       .observed_unix = observed,
                                       .observations = samples,
                                       .nvidia_probe = nvidia});
    });
  };
  probes = 0;
  // A malformed binding is refused before the probe runs, hence the zero count that follows.
  EXPECT_EQ(refused(Json(std::string(64, 'B')), Json(1), 0), "compute_inference_invalid_schema");
  EXPECT_EQ(probes, 0);
  // A JSON true must not pass as the time 1.
  EXPECT_EQ(refused(Json(hex64('b')), Json(true), 0), "compute_inference_invalid_schema");
  EXPECT_EQ(refused(Json(hex64('b')), Json(1), 512), "accepted");
  EXPECT_EQ(refused(Json(hex64('b')), Json(1), 513), "compute_inference_invalid_benchmark");
  // The accepted call probes once, so exactly one of the two refusals around it comes after
  // probing. Moving either check across the probe changes this total.
  EXPECT_EQ(probes, 2);
}

TEST(CapabilityProjection, ReducesTheManifestToCountsSetsAndLimits) {
  const ApprovedExecutionCatalogV1 catalog = catalog_with_metal_runtime("darwin");
  const Json manifest = discover_inference_capabilities(
      {.device_binding_sha256 = Json(hex64('b')),
       .catalog = catalog,
       .observed_unix = Json(1900000000),
       .nvidia_probe =
           [](const Json& binding) {
             return parse_nvidia_smi_csv("GPU-1,A,8192,1,enabled,8.9\nGPU-2,B,1024,1,enabled,8.9",
                                         binding);
           },
       .host =
           [] {
             return HostPlatform{"darwin", "arm64"};
           }});
  const Json projection = discovery_capability_projection(manifest);
  EXPECT_EQ(projection.size(), 18u);
  // Two NVIDIA GPUs plus the integrated one.
  EXPECT_EQ(projection.at("gpu_count"), Json(3));
  // 8192 + 1024 = 9216 MiB: the integrated GPU counts as a device but adds no VRAM, since its
  // memory is shared. The product exceeds 32 bits, hence the 64-bit factor.
  EXPECT_EQ(projection.at("aggregate_vram_bytes"), Json(std::int64_t{9216} * 1048576));
  // A sorted set: two cuda devices give one entry.
  EXPECT_EQ(projection.at("backend_classes"), Json(base::JsonArray{"cuda", "metal"}));
  EXPECT_EQ(projection.at("workloads"),
            Json(base::JsonArray{"inference.embedding.v1", "inference.text.v1"}));
  EXPECT_EQ(projection.at("source_capability_manifest_sha256"),
            manifest.at("capability_manifest_sha256"));
  EXPECT_EQ(projection.at("projection_sha256"),
            Json(detail::canonical_digest_without(projection, "projection_sha256")));
  EXPECT_EQ(projection.at("models").at(0).size(), 3u);

  // Built up member by member to find the least the projection needs: without the manifest digest
  // it is refused, with it the six members suffice.
  Json bare = Json::object();
  bare["format"] = "vellox-compute-inference-capability-v1";
  bare["devices"] = Json::array();
  bare["models"] = Json::array();
  bare["runtimes"] = Json::array();
  bare["benchmarks"] = Json::array();
  EXPECT_EQ(code_of([&] { discovery_capability_projection(bare); }),
            "compute_inference_invalid_schema");
  bare["capability_manifest_sha256"] = hex64('0');
  const Json minimal = discovery_capability_projection(bare);
  // A missing CPU section becomes null instead of a refusal or an invented count.
  EXPECT_TRUE(minimal.at("cpu_logical_threads").is_null());
  EXPECT_EQ(minimal.at("backend_classes"), Json::array());
  // An empty object holds as few items as an empty array, so this refusal must come from the type
  // and not the size.
  Json object_devices = bare;
  object_devices["devices"] = Json::object();
  EXPECT_EQ(code_of([&] { discovery_capability_projection(object_devices); }), PROBE);
  Json other = bare;
  other["format"] = "x";
  EXPECT_EQ(code_of([&] { discovery_capability_projection(other); }), PROBE);
}

// Reads the real machine, so it passes only on Linux with one of the two listed architectures.
TEST(HostFacts, NameTheRunningHost) {
  const HostPlatform host = host_platform();
  EXPECT_EQ(host.system, "linux");
  EXPECT_TRUE(host.architecture == "x86_64" || host.architecture == "arm64") << host.architecture;
  const auto [total, available] = host_memory();
  // A positive total also excludes the (0, 0) pair that stands for unknown memory.
  EXPECT_GT(total, 0);
  EXPECT_LE(available, total);
}

}  // namespace
}  // namespace vellox::compute_inference_adapter
