// A valid inference authority document for tests, built from its parts: one CPU engine pack, one
// model artifact with its chat template, one execution profile whose recipe digest binds them, one
// calibration, the catalog and policy that approve them, and for versions 2 and 3 one MLX CPU
// program with an envelope and one exact compute-result profile. Each test changes a part and
// expects the first check that fails; `rebind` keeps the digests that name a changed profile
// consistent where a test wants to reach a later check.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/inference/engine_pack.hpp"
#include "vellox/network/testing/compute_inference_documents.hpp"

namespace vellox::inference::testing {

using vellox::testing::hex64;

// The text ends in characters outside ASCII, so a digest of it depends on exact bytes and not just
// on visible letters. The model artifact stores its digest and the model binding stores the text
// itself; both must come from this one constant to agree.
inline constexpr std::string_view AUTHORITY_CHAT_TEMPLATE = "{{ messages }} \u2014 caf\u00e9";
// Written into both the execution profile and the model binding, so a test that changes the
// revision in one place makes the two disagree.
inline constexpr std::string_view AUTHORITY_MODEL_REVISION =
    "ffffffffffffffffffffffffffffffffffffffff";

// The digest of this whole object is the pack's identity, which the profile, its recipe and the
// catalog all repeat. Passing another worker_sha256 therefore yields a pack with a different
// identity, and a document using it needs those three references built from the same pack.
inline base::Json authority_engine_pack(const std::string& worker_sha256 = hex64('e')) {
  return base::Json(base::JsonObject{
      {"format", "vellox-engine-pack"},
      {"version", 0},
      {"adapter_version", base::Json(engine_pack::ADAPTER_VERSION)},
      {"protocol_version", 1},
      {"upstream_revision", base::Json(engine_pack::LLAMA_UPSTREAM_REVISION)},
      {"source_archive_sha256", base::Json(engine_pack::LLAMA_SOURCE_ARCHIVE_SHA256)},
      {"platform", "linux"},
      {"architecture", "x86_64"},
      {"backend_class", "cpu"},
      {"worker", base::Json(base::JsonObject{{"path", "bin/vellox-worker"},
                                             {"sha256", base::Json(worker_sha256)}})},
      {"libraries", base::Json::array()}});
}

// Hashes the canonical JSON text of the complete value, so any added or changed field gives a new
// digest. A digest that is stored inside the object it describes has to be computed before it is
// inserted, or over a selection of fields.
inline std::string canonical_sha256(const base::Json& value) {
  return format::sha256_bytes(format::canonical_json(value));
}

// The artifact of `files`, its identity computed over files, gguf and dialogue.
inline base::Json authority_model_artifact(std::string_view chat_template = AUTHORITY_CHAT_TEMPLATE,
                                           std::int64_t bytes = 1000000000) {
  base::Json artifact = base::parse_json(R"({"format":"vellox-inference-model-artifact",
    "version":1,"identity_strength":"content_sha256",
    "gguf":{"architecture":"llama","quantization":"Q4_K_M","training_context":8192}})");
  artifact["capsule_id"] = hex64('c');
  // The default size of 1000000000 equals the artifact_bytes literal in authority_catalog. Another
  // size changes the artifact's identity but not that catalog entry, so the two sizes then differ.
  artifact["files"] = base::JsonArray{base::Json(
      base::JsonObject{{"ordinal", 0}, {"bytes", bytes}, {"sha256", base::Json(hex64('a'))}})};
  artifact["gguf"]["tensor_schema_sha256"] = hex64('b');
  // The template digest is taken over the raw template bytes, not over their JSON-quoted form as
  // canonical_sha256 would do.
  artifact["dialogue"] = base::Json(
      base::JsonObject{{"profile", "stock-gguf-v0"},
                       {"template_sha256", base::Json(format::sha256_bytes(chat_template))}});
  // Computed last, because it reads the finished files, gguf and dialogue members. The capsule_id,
  // format, version and identity_strength stay outside the hash, so changing one of them leaves
  // artifact_id as it was.
  artifact["artifact_id"] =
      canonical_sha256(base::Json(base::JsonObject{{"files", artifact["files"]},
                                                   {"gguf", artifact["gguf"]},
                                                   {"dialogue", artifact["dialogue"]}}));
  return artifact;
}

// The recipe digest worked out from its document, independently of the selection module.
inline std::string authority_recipe_sha256(const base::Json& profile, const base::Json& pack,
                                           std::string_view sampler) {
  // The value is dereferenced without a test, so the profile must already hold output_tokens as an
  // integer.
  const std::int64_t output_tokens = *profile.at("output_tokens").to_int64();
  std::string band;
  for (const auto& [name, tokens] : {std::pair<const char*, std::int64_t>{"instant-short-v0", 64},
                                     {"interactive-medium-v0", 256},
                                     {"deliberate-long-v0", 512},
                                     {"deep-reasoning-v0", 1024},
                                     {"extended-text-2k-v1", 2048},
                                     {"extended-text-4k-v1", 4096}}) {
    // Only an exact match selects a band: 1024 gives deep-reasoning-v0, while 1000 matches no
    // entry and leaves the band empty. The digest is still produced in that case, so a test can
    // carry an unlisted token count as far as the code it exercises.
    if (tokens == output_tokens) band = name;
  }
  // The worker digest enters twice, once directly and once through the digest of the whole pack.
  // Licence, languages, families, kernel and model revision are not part of the recipe, so
  // changing them alters the profile's digest but leaves its recipe digest valid.
  return canonical_sha256(base::Json(base::JsonObject{
      {"model_artifact", profile.at("model_artifact_sha256")},
      {"runtime",
       base::Json(base::JsonObject{{"adapter_id", pack.at("adapter_version")},
                                   {"worker_sha256", pack.at("worker").at("sha256")},
                                   {"engine_pack_sha256", base::Json(canonical_sha256(pack))},
                                   {"upstream_revision", pack.at("upstream_revision")}})},
      {"plan",
       base::Json(base::JsonObject{{"profile", "auto-text-v0"},
                                   {"context_tokens", profile.at("resources").at("context_tokens")},
                                   {"output_tokens", output_tokens},
                                   {"output_reserve_band", base::Json(band)},
                                   {"placement_profile", profile.at("placement_profile")}})},
      {"sampler", base::Json(base::JsonObject{{"profile", base::Json(sampler)}})}}));
}

// A profile's identity: the digest of all its fields, the optional baseline flag included.
inline std::string authority_profile_sha256(const base::Json& profile) {
  // Works on a copy, so filling in the default below never adds a field to the caller's profile.
  base::Json fields = profile;
  // A missing flag is hashed as false, which gives a profile without the flag and one that states
  // false the same identity. A profile that states true gets a different one.
  if (fields.find("conservative_baseline") == nullptr) fields["conservative_baseline"] = false;
  return canonical_sha256(fields);
}

inline base::Json authority_profile(const base::Json& artifact, const base::Json& pack,
                                    std::string_view sampler = "reproducible") {
  base::Json profile = base::Json::object();
  profile["model_artifact_sha256"] = artifact.at("artifact_id");
  profile["runtime_pack_sha256"] = canonical_sha256(pack);
  // Must be the same digest that authority_catalog gives its single kernel, since that is how the
  // profile refers to an approved kernel.
  profile["kernel_sha256"] = hex64('9');
  profile["model_revision"] = AUTHORITY_MODEL_REVISION;
  profile["license_spdx"] = "Apache-2.0";
  // The lists include "en" and "writing", the language and family that authority_calibration uses
  // by default.
  profile["languages"] = base::JsonArray{"en", "de"};
  profile["families"] = base::JsonArray{"writing", "conversation"};
  profile["placement_profile"] = "cpu-v0";
  profile["output_tokens"] = 1024;
  profile["resources"] = vellox::testing::resource_vector_document();
  // Has to follow the assignments of the artifact digest, output_tokens, resources and
  // placement_profile, because the recipe reads them from this profile. The sampler is not stored
  // here; it only shows through this digest, so the profile binding must name the same one.
  profile["recipe_sha256"] = authority_recipe_sha256(profile, pack, sampler);
  return profile;
}

// Every sample shares one case digest, and the receipt is what tells the samples of a calibration
// apart.
inline base::Json authority_sample(char receipt, const char* cache_state, std::int64_t millis) {
  return base::Json(base::JsonObject{{"case_sha256", base::Json(hex64('4'))},
                                     {"receipt_sha256", base::Json(hex64(receipt))},
                                     {"accepted", true},
                                     {"cache_state", cache_state},
                                     {"wall_millis", millis}});
}

// The three receipts use consecutive characters from first_receipt, so '5' gives 5, 6 and 7. A
// start of '8' would run on to ':', which is not a hexadecimal digit; a second calibration that
// needs receipts of its own can start at 'a'.
inline base::Json authority_calibration(const std::string& profile_sha256, char first_receipt = '5',
                                        const char* language = "en") {
  return base::Json(base::JsonObject{
      {"profile_sha256", base::Json(profile_sha256)},
      {"machine_dna_sha256", base::Json(hex64('1'))},
      {"suite_sha256", base::Json(hex64('2'))},
      {"provenance_sha256", base::Json(hex64('3'))},
      {"family", "writing"},
      {"language", language},
      {"samples", base::JsonArray{authority_sample(first_receipt, "cold", 120),
                                  authority_sample(char(first_receipt + 1), "warm", 100),
                                  authority_sample(char(first_receipt + 2), "warm", 100)}}});
}

inline base::Json authority_catalog(const base::Json& artifact, const base::Json& pack) {
  // The profile's 1024 output tokens lie within the 4096 allowed here. The embedding and audio
  // limits are zero because the model entry lists only the text workload.
  base::Json catalog = base::parse_json(R"({"format":"vellox-compute-inference-approved-catalog-v1",
    "version":1,
    "models":[{"workloads":["inference.text.v1"],"maximum_context_tokens":8192,
      "maximum_input_tokens":2048,"maximum_output_tokens":4096,"maximum_embedding_dimensions":0,
      "maximum_audio_duration_millis":0,"artifact_bytes":1000000000}],
    "runtimes":[{"workloads":["inference.text.v1"],"platform":"linux","architecture":"x86_64",
      "backend_class":"cpu"}],
    "kernels":[{"kernel_id":"text-kernel","kernel_revision":"r1",
      "workload_id":"inference.text.v1"}]})");
  // The references are filled in from the same artifact and pack objects that the document embeds,
  // so they match by construction instead of through copied digests.
  catalog["models"].at(0)["artifact_sha256"] = artifact.at("artifact_id");
  catalog["runtimes"].at(0)["runtime_pack_sha256"] = canonical_sha256(pack);
  catalog["kernels"].at(0)["kernel_sha256"] = hex64('9');
  return catalog;
}

inline base::Json authority_cpu_program() {
  base::Json program = base::parse_json(R"({"format":"vellox-mlx-cpu-program","version":1,
    "platform":"linux-x64","backend":"cpu","protocol":"VXMC1",
    "helper_argument":"--common-managed-cpu","max_batches":64,"max_payload_bytes":67108864,
    "cargo_features":["mlx-gpu","mlx-resource-plan"],
    "helper":{"path":"vellox-mlx-compute-helper","bytes":1048576},
    "libraries":[{"path":"lib/libmlx.so","bytes":4096}]})");
  // These digests are part of the program's own identity, so all of them must be set before the
  // caller hashes the program for its envelope.
  program["helper"]["sha256"] = hex64('c');
  program["libraries"].at(0)["sha256"] = hex64('d');
  program["build_source_binding_sha256"] = hex64('e');
  program["managed_cpu_source_sha256"] = hex64('f');
  return program;
}

inline base::Json authority_cpu_envelope(const std::string& program_sha256) {
  // The measured peaks stay below the limits they support: 1.5 GiB against 2 GiB for the helper,
  // and 512 MiB against 1 GiB outside it. The thread count is 4 in both places.
  base::Json envelope = base::parse_json(R"({"format":"vellox-mlx-cpu-envelope","version":1,
    "cpu_threads":4,"helper_ram_bytes":2147483648,"external_ram_bytes":1073741824,
    "calibration":{"cpu_threads":4,"accepted":true,
      "peak_helper_ram_bytes":1610612736,"peak_external_ram_bytes":536870912}})");
  envelope["program_sha256"] = program_sha256;
  envelope["machine_dna_sha256"] = hex64('9');
  // The calibration repeats the program and machine digests of the envelope around it. A test can
  // change one copy alone to make the two disagree.
  envelope["calibration"]["program_sha256"] = program_sha256;
  envelope["calibration"]["machine_dna_sha256"] = hex64('9');
  envelope["calibration"]["provenance_sha256"] = hex64('8');
  return envelope;
}

inline base::Json authority_result_profile() {
  base::Json profile = base::parse_json(R"({"format":"vellox-ai-compute-exact-result-profile",
    "version":1,"product_namespace":"ai","workload_kind":"inference.text",
    "algorithm":"sha256-ordered-object-set-v1","producer_platform":"linux-x86_64",
    "requester_platform":"macos-aarch64",
    "consumer_resources":{"format":"vellox-common-compute-runner-resources","version":1,
      "backend":"cpu","cpu_threads":1,"runner_ram_bytes":1073741824},
    "expected_outputs":[{"role":"inference.output","media_type":"text/plain",
      "plaintext_bytes":42}]})");
  // The five digests are numbered '1' to '5' in list order, so each field holds a different value
  // and two swapped fields can be noticed.
  char digit = '1';
  for (const char* name :
       {"producer_runner_revision_sha256", "model_profile_sha256", "target_pack_manifest_sha256",
        "consumer_revision_sha256", "input_root_sha256"}) {
    profile[name] = hex64(digit++);
  }
  profile["expected_outputs"].at(0)["plaintext_sha256"] = hex64('a');
  return profile;
}

// The whole document of `version` (1, 2 or 3).
inline base::Json authority_document(int version = 1) {
  const base::Json pack = authority_engine_pack();
  const base::Json artifact = authority_model_artifact();
  const base::Json profile = authority_profile(artifact, pack);
  // Taken once the profile is complete, recipe included, and then shared by the calibration and
  // the profile binding. Editing the profile afterwards makes both references stale until rebind
  // runs.
  const std::string profile_sha256 = authority_profile_sha256(profile);
  base::Json document = base::Json::object();
  document["format"] = "vellox-inference-authority";
  document["version"] = version;
  document["catalog"] = authority_catalog(artifact, pack);
  document["policy"] = vellox::testing::compute_policy_document();
  document["task_atlas"] = base::Json(
      base::JsonObject{{"format", "vellox-task-atlas-v1"},
                       {"version", 1},
                       {"profiles", base::JsonArray{profile}},
                       {"calibrations", base::JsonArray{authority_calibration(profile_sha256)}}});
  document["allowed_licenses"] = base::JsonArray{"Apache-2.0", "MIT"};
  document["model_bindings"] = base::JsonArray{
      base::Json(base::JsonObject{{"repository", "vellox/test-model"},
                                  {"revision", base::Json(AUTHORITY_MODEL_REVISION)},
                                  {"license_spdx", "Apache-2.0"},
                                  {"artifact", artifact},
                                  {"chat_template", base::Json(AUTHORITY_CHAT_TEMPLATE)}})};
  document["engine_packs"] = base::JsonArray{pack};
  // The sampler named here equals the default that authority_profile hashed into the recipe;
  // changing it alone makes the recipe digest disagree.
  document["profile_bindings"] = base::JsonArray{base::Json(base::JsonObject{
      {"profile_sha256", base::Json(profile_sha256)}, {"sampling_profile", "reproducible"}})};
  // The sections are cumulative: version 2 adds the program and its envelope, and version 3 has
  // these as well as the result profile. Any higher number gives the version 3 content under that
  // number.
  if (version >= 2) {
    const base::Json program = authority_cpu_program();
    document["codec_programs"] = base::JsonArray{program};
    document["codec_profiles"] = base::JsonArray{authority_cpu_envelope(canonical_sha256(program))};
  }
  if (version >= 3)
    document["compute_result_profiles"] = base::JsonArray{authority_result_profile()};
  return document;
}

// After a test changed atlas profiles: each profile's recipe is worked out again from its engine
// pack and its binding's sampler, and the calibration and the profile binding at its position
// name its new digest.
inline void rebind(base::Json& document) {
  // These are references into the document, so the edits below take effect in place. The loop
  // changes values only and leaves the length of each array alone.
  base::JsonArray& profiles = document["task_atlas"]["profiles"].as_array();
  base::JsonArray& calibrations = document["task_atlas"]["calibrations"].as_array();
  base::JsonArray& bindings = document["profile_bindings"].as_array();
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    for (const base::Json& pack : document["engine_packs"].as_array()) {
      // The pack is found by its current digest. A test that edited a pack must first put the new
      // digest into runtime_pack_sha256; without a match the old recipe stays, though the
      // profile's own digest is still refreshed below. The catalog is not updated here either.
      if (base::Json(canonical_sha256(pack)) != profiles[i]["runtime_pack_sha256"]) continue;
      // A profile with no binding at its position, or whose binding names no sampler, falls back
      // to "reproducible", the default of authority_profile.
      const base::Json* sampler =
          i < bindings.size() ? bindings[i].find("sampling_profile") : nullptr;
      profiles[i]["recipe_sha256"] = authority_recipe_sha256(
          profiles[i], pack, sampler != nullptr ? sampler->as_string_view() : "reproducible");
    }
    // Must come after the recipe update, because the recipe digest is one of the fields hashed
    // here.
    const std::string digest = authority_profile_sha256(profiles[i]);
    // Pairing is by position, so profile 0 updates calibration 0. A shorter list is tolerated, and
    // calibrations beyond the number of profiles keep the digest they had.
    if (i < calibrations.size()) calibrations[i]["profile_sha256"] = digest;
    if (i < bindings.size()) bindings[i]["profile_sha256"] = digest;
  }
}

}  // namespace vellox::inference::testing
