// The agent's exact reading and canonical writing of common compute documents, in MB/s of
// document bytes, each against the plain work it cannot avoid measured in the same run: reading a
// provider assignment (generic exact reader, then the full typed parse with its embedded spec,
// grants and context) against base::parse_json of the same bytes; the canonical writer against the
// compact writer with sorted keys; the input root of the spec's inputs against SHA-256 of the
// root document alone. The assignment carries a spec of --inputs=N encrypted inputs (default
// 2000, about 1.8 MB). Each figure is the best of several interleaved rounds.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/sha256.hpp"
#include "bench/smoke.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/common_compute_runtime.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/testing/documents.hpp"

namespace {

namespace ccr = vellox_razod_agent::common_compute_runtime;
namespace docs = ccr::testing;
using Clock = std::chrono::steady_clock;

const int ROUNDS = bench::sized(7, 1);

struct Variant {
  const char* name;
  std::size_t bytes;  // document bytes handled by one call
  std::function<void()> run;
  double best_mbps = 0;
};

void measure(std::vector<Variant>& variants, int calls) {
  for (int round = 0; round < ROUNDS; ++round) {
    for (Variant& v : variants) {
      const auto start = Clock::now();
      for (int i = 0; i < calls; ++i) v.run();
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      v.best_mbps = std::max(v.best_mbps, static_cast<double>(v.bytes) * calls / seconds / 1e6);
    }
  }
}

std::size_t inputs_requested(int argc, char** argv) {
  std::size_t inputs = 2000;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--inputs=")) inputs = std::strtoull(argv[i] + 9, nullptr, 10);
  }
  return std::clamp<std::size_t>(inputs, 1, ccr::MAX_INPUT_OBJECTS);
}

// A text-inference spec over `count` inputs of 1 MiB each.
base::Json large_spec(std::size_t count) {
  base::Json spec = docs::spec_json(docs::Job::Inference);
  base::JsonArray objects;
  for (std::size_t i = 0; i < count; ++i) {
    base::Json object = docs::input_json(docs::digest("object " + std::to_string(i)), 1 << 20,
                                         ccr::CommonComputeInputRole::InferenceInput, 0);
    object["nonce"] = base::base64url_encode(base::Bytes{9, 8, 7, 6, 5, 4, 3, 2, 1,
                                                         static_cast<std::uint8_t>(i >> 8),
                                                         static_cast<std::uint8_t>(i), 1});
    objects.push_back(std::move(object));
  }
  spec["input_manifest"]["objects"] = base::Json(std::move(objects));
  spec["limits"]["maximum_workspace_bytes"] = std::uint64_t{1} << 38;
  docs::seal_manifest(spec);
  return spec;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t count = inputs_requested(argc, argv);
  const base::Json spec = large_spec(count);
  const base::Json assignment = docs::assignment_json(spec);
  const std::string bytes = ccr::canonical_json(assignment);
  const auto provider = docs::provider_identity();
  const std::vector<ccr::CommonComputeEncryptedInput> inputs =
      docs::read_inputs(spec.at("input_manifest").at("objects").as_array());
  base::JsonArray root_objects;
  for (const auto& input : inputs) root_objects.push_back(input.to_json());
  const std::string root_document = ccr::canonical_json(base::JsonObject{
      {"domain", "vellox-common-compute-input-root-v1"}, {"objects", base::Json(root_objects)}});
  std::printf("assignment of %zu inputs: %zu bytes; input-root document: %zu bytes\n", count,
              bytes.size(), root_document.size());

  volatile std::size_t sink = 0;
  std::vector<Variant> reads = {
      {"base::parse_json (baseline)", bytes.size(),
       [&] { sink = sink + base::parse_json(bytes).size(); }},
      {"exact canonical read", bytes.size(),
       [&] {
         sink = sink + ccr::parse_canonical<base::Json>(bytes, ccr::MAX_ASSIGNMENT_BYTES).size();
       }},
      {"provider assignment parse", bytes.size(),
       [&] {
         sink = sink + ccr::CommonComputeProviderAssignment::parse(bytes, docs::NOW, provider)
                           .spec.inputs.size();
       }},
  };
  std::vector<Variant> writes = {
      {"base::write_json sorted (baseline)", bytes.size(),
       [&] { sink = sink + base::write_json(assignment, {.sort_keys = true}).size(); }},
      {"canonical_json", bytes.size(),
       [&] { sink = sink + ccr::canonical_json(assignment).size(); }},
  };
  std::vector<Variant> roots = {
      {"sha256 of the root document (baseline)", root_document.size(),
       [&] {
         sink =
             sink + base::sha256_hex(
                        base::ByteView(reinterpret_cast<const std::uint8_t*>(root_document.data()),
                                       root_document.size()))
                        .size();
       }},
      {"input_root", root_document.size(), [&] { sink = sink + ccr::input_root(inputs).size(); }},
  };
  const int calls = bench::sized(static_cast<int>(std::max<std::size_t>(1, 20000 / count)), 1);
  for (std::vector<Variant>* group : {&reads, &writes, &roots}) {
    measure(*group, calls);
    const double baseline = group->front().best_mbps;
    for (const Variant& v : *group)
      std::printf("%-42s %9.1f MB/s  %5.2f x baseline\n", v.name, v.best_mbps,
                  v.best_mbps / baseline);
  }
  return 0;
}
