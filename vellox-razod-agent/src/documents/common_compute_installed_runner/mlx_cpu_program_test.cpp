#include "vellox-razod-agent/src/documents/common_compute_installed_runner/mlx_cpu_program.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/sha256.hpp"
#include "vellox-razod-agent/src/documents/common_compute_installed_runner/ai_consumer.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/records.hpp"

namespace vellox_razod_agent::common_compute_installed_runner::mlx_cpu_program {
namespace {

using base::Json;
using base::JsonArray;
using base::JsonObject;

std::string h(std::string_view text) { return base::sha256_hex(base::as_bytes(text)); }

Json file(std::string path, std::uint64_t bytes = 100) {
  return JsonObject{{"path", std::move(path)}, {"sha256", h("file")}, {"bytes", bytes}};
}

Json program(std::string platform, JsonArray libraries = {file("lib/a.so"), file("lib/b.so")}) {
  const bool windows = platform == "windows-x64";
  JsonArray features{"mlx-gpu", "mlx-resource-plan"};
  if (windows) features.emplace_back("windows-source-nasm");
  return JsonObject{
      {"format", "vellox-mlx-cpu-program"},
      {"version", 1},
      {"platform", platform},
      {"backend", "cpu"},
      {"protocol", "VXMC1"},
      {"helper_argument", "--common-managed-cpu"},
      {"helper",
       file(windows ? "vellox-mlx-compute-helper.exe" : "vellox-mlx-compute-helper", 4096)},
      {"libraries", std::move(libraries)},
      {"cargo_features", std::move(features)},
      {"build_source_binding_sha256", h("build")},
      {"managed_cpu_source_sha256", h("managed")},
      {"max_batches", 64},
      {"max_payload_bytes", 67108864},
  };
}

std::string digest_of(const Json& value) {
  return common_compute_runtime::sha256_hex(common_compute_runtime::canonical_json(value));
}

Json envelope(const Json& of_program, std::uint64_t threads = 4) {
  const std::string digest = digest_of(of_program);
  return JsonObject{{"format", "vellox-mlx-cpu-envelope"},
                    {"version", 1},
                    {"program_sha256", digest},
                    {"machine_dna_sha256", h("machine")},
                    {"cpu_threads", threads},
                    {"helper_ram_bytes", 1000},
                    {"external_ram_bytes", 500},
                    {"calibration", JsonObject{{"program_sha256", digest},
                                               {"machine_dna_sha256", h("machine")},
                                               {"cpu_threads", threads},
                                               {"peak_helper_ram_bytes", 1000},
                                               {"peak_external_ram_bytes", 1},
                                               {"provenance_sha256", h("run")},
                                               {"accepted", true}}}};
}

Json document(JsonArray programs, JsonArray envelopes) {
  return JsonObject{{"codec_programs", std::move(programs)},
                    {"codec_profiles", std::move(envelopes)}};
}

bool valid(const Json& value) { return !validate_authority_metadata(value); }

TEST(MlxCpuProgramMetadata, EveryRecordAndCrossReferenceIsChecked) {
  const Json linux = program("linux-x64");
  EXPECT_TRUE(valid(document({linux}, {envelope(linux)})));
  EXPECT_TRUE(valid(document({linux}, {})));
  EXPECT_TRUE(
      valid(document({program("windows-x64", {file("a.dll"), file("auxiliary.dll")})}, {})));

  using Change = std::function<void(Json&)>;
  const auto changed_program = [&](Change change) {
    Json p = linux;
    change(p);
    return document({p}, {});
  };
  const auto changed_envelope = [&](Change change) {
    Json e = envelope(linux);
    change(e);
    return document({linux}, {e});
  };
  const auto calibration = [](Json& e) -> Json& { return e.as_object().find("calibration")[0]; };
  struct Case {
    std::string name;
    Json value;
  };
  const std::vector<Case> refused = {
      {"no programs", document({}, {})},
      {"129 programs", document(JsonArray(129, linux), {})},
      {"profiles not an array",
       Json(JsonObject{{"codec_programs", JsonArray{linux}}, {"codec_profiles", JsonObject{}}})},
      {"the same program twice", document({linux, linux}, {})},
      {"an extra key", changed_program([](Json& p) { p["extra"] = (1); })},
      {"an unknown platform", changed_program([](Json& p) { p["platform"] = ("linux-arm64"); })},
      {"libraries descending", document({program("linux-x64", {file("b"), file("a")})}, {})},
      {"a library twice", document({program("linux-x64", {file("a"), file("a")})}, {})},
      {"a case-only twin on windows",
       document({program("windows-x64", {file("A.dll"), file("a.dll")})}, {})},
      {"aux.dll on windows", document({program("windows-x64", {file("aux.dll")})}, {})},
      {"COM3.txt on windows", document({program("windows-x64", {file("lib/COM3.txt")})}, {})},
      {"features reordered", changed_program([](Json& p) {
         p["cargo_features"] = (JsonArray{"mlx-resource-plan", "mlx-gpu"});
       })},
      {"another helper", changed_program([](Json& p) { p["helper"] = (file("helper")); })},
      {"an empty library", document({program("linux-x64", {file("a", 0)})}, {})},
      {"33 libraries", document({program("linux-x64",
                                         [] {
                                           JsonArray many;
                                           for (int i = 10; i < 43; ++i)
                                             many.push_back(file("l" + std::to_string(i)));
                                           return many;
                                         }())},
                                {})},
      {"calibration not accepted",
       changed_envelope([&](Json& e) { calibration(e)["accepted"] = (false); })},
      {"a peak above the envelope",
       changed_envelope([&](Json& e) { calibration(e)["peak_helper_ram_bytes"] = (1001); })},
      {"other threads in the calibration",
       changed_envelope([&](Json& e) { calibration(e)["cpu_threads"] = (5); })},
      {"an unknown program", changed_envelope([](Json& e) {
         e["program_sha256"] = (h("nothing"));
         e.as_object().find("calibration")[0]["program_sha256"] = (h("nothing"));
       })},
      {"the same envelope twice", document({linux}, {envelope(linux), envelope(linux)})},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(validate_authority_metadata(c.value), BridgeError::InvalidManifest) << c.name;
  }
  EXPECT_TRUE(valid(document({program("macos-arm64", {file("A.dylib"), file("a.dylib")})}, {})));
}

TEST(MlxCpuProgramMetadata, NormalPathsAreRelativePlainPieces) {
  for (const std::string_view good : {"a", "lib/libmlx.so", "A-b_c.9"}) {
    EXPECT_TRUE(path_is_normal(good)) << good;
  }
  for (const std::string_view bad :
       {"", "/a", "a/", "a//b", "./a", "a/../b", "a.", "a b", "a\\b"}) {
    EXPECT_FALSE(path_is_normal(bad)) << bad;
  }
  EXPECT_TRUE(path_is_normal(std::string(4096, 'a')));
  EXPECT_FALSE(path_is_normal(std::string(4097, 'a')));
}

TEST(AuthorityProfiles, TwelveMembersVersionThreeAndDistinctProfiles) {
  using ai_consumer::validate_authority_profiles;
  JsonObject base;
  for (const char* name :
       {"catalog", "policy", "task_atlas", "allowed_licenses", "model_bindings", "engine_packs",
        "profile_bindings", "codec_programs", "codec_profiles"}) {
    base.insert_or_assign(name, JsonArray{});
  }
  base.insert_or_assign("format", "vellox-inference-authority");
  base.insert_or_assign("version", 3);
  const Json profile = JsonObject{{"format", "p"}, {"n", 1}};
  const auto with = [&](std::string_view name, Json value) {
    Json document(base);
    document[name] = std::move(value);
    return document;
  };
  EXPECT_FALSE(validate_authority_profiles(with("compute_result_profiles", JsonArray{profile})));
  EXPECT_EQ(
      validate_authority_profiles(with("compute_result_profiles", JsonArray{profile, profile})),
      BridgeError::DuplicateRunner);
  EXPECT_EQ(validate_authority_profiles(with("compute_result_profiles", JsonArray{})),
            BridgeError::InvalidManifest);
  EXPECT_EQ(validate_authority_profiles(Json(base)), BridgeError::InvalidManifest);
  Json v2 = with("compute_result_profiles", JsonArray{profile});
  v2["version"] = (2);
  EXPECT_EQ(validate_authority_profiles(v2), BridgeError::InvalidManifest);
  Json thirteen = with("compute_result_profiles", JsonArray{profile});
  thirteen["extra"] = (1);
  EXPECT_EQ(validate_authority_profiles(thirteen), BridgeError::InvalidManifest);
}

}  // namespace
}  // namespace vellox_razod_agent::common_compute_installed_runner::mlx_cpu_program
