// A two-sample embedding profile whose digests and metric values were computed independently
// (Python's json and hashlib, exact fractions), with the objects and selection that fit it.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/inference/norm_consumer.hpp"

namespace vellox::inference::testing {

// Stretches one character to the 64 places of a SHA-256 in hex, so '3' gives sixty-four 3s; a
// different digit per field shows up a swapped field.
inline std::string repeat_digit(char digit) { return std::string(64, digit); }

// Packs the values end to end with no count or header, so three values give 24 bytes. The pinned
// digests rest on this layout.
inline std::string doubles(std::initializer_list<double> values) {
  std::string out;
  for (double value : values) {
    unsigned char bytes[8];
    std::memcpy(bytes, &value, 8);  // little-endian host
    out.append(reinterpret_cast<const char*>(bytes), 8);
  }
  return out;
}

// The parts lean on each other: a changed input, vector or id means new pinned digests and peaks,
// and objects() must still match profile().
struct NormFixture {
  std::string input1 = "input-one";
  std::string input2 = "input-two!";
  std::string reference1 = doubles({1.0, 2.0, 3.0});
  std::string reference2 = doubles({0.5, -1.0, 4.0});
  // Differs from reference1 only in the third value, by 0.5; this one gap produces both peaks
  // below.
  std::string output1 = doubles({1.0, 2.0, 3.5});
  // Equal to reference2, so the second sample adds no error to either metric.
  std::string output2 = doubles({0.5, -1.0, 4.0});
  std::string output_id1 = repeat_digit('f');
  // 63 zeros and a 1 make 64 characters, and sort before output_id1, the reverse of the sample
  // order.
  std::string output_id2 = std::string(63, '0') + "1";

  // Independent values for the document below.
  static constexpr const char* SHA256 =
      "1793be260d8725a661f823d05c51f66a4ab060ca28813d16c7cf5d101da8236d";
  static constexpr const char* SAMPLE_COVERAGE =
      "e223aca1df2c1bd707478288cbe6d6c1f5ea0c27bff147c136ab0a122dfbacc9";
  static constexpr const char* REFERENCE_INVENTORY =
      "ae03a46945dd1a91d81db98f377ab29b5ea8c36015f41a30d6695b91aa01c390";
  static constexpr const char* OUTPUT_INVENTORY =
      "83d02b85ed39210c8663526f9aee8d6fc1f155bb2b393716f271defc09a3e924";
  // From sample one: dot product 15.5, squared lengths 14 and 17.25, so the cosine is about
  // 0.997409; half its distance from 1 is 1295.7 ppm, rounded up to 1296.
  static constexpr std::int64_t COSINE_PEAK = 1296;
  // The gap of 0.5 over the scale 1/1, in millionths.
  static constexpr std::int64_t ABSOLUTE_PEAK = 500000;

  // Sizes and digests are taken from the strings passed in, so they follow the bytes; input1, for
  // example, gives 9 bytes.
  base::Json sample(char id, char input_id, const std::string& input, char reference_id,
                    const std::string& reference) const {
    base::Json out = base::Json::object();
    out["sample_id"] = repeat_digit(id);
    out["input_object_id"] = repeat_digit(input_id);
    out["input_plaintext_bytes"] = static_cast<std::int64_t>(input.size());
    out["input_plaintext_sha256"] = format::sha256_bytes(input);
    out["reference_object_id"] = repeat_digit(reference_id);
    out["reference_plaintext_bytes"] = static_cast<std::int64_t>(reference.size());
    out["reference_plaintext_sha256"] = format::sha256_bytes(reference);
    // Leaves room above the 24 bytes of each three-value output.
    out["maximum_output_bytes"] = 64;
    return out;
  }

  base::Json profile() const {
    base::Json p = base::Json::object();
    p["format"] = "vellox-ai-proposed-norm-profile";
    p["version"] = 1;
    p["product_namespace"] = "ai";
    p["workload_kind"] = "inference.embedding";
    p["producer_platform"] = "linux-x86_64";
    p["requester_platform"] = "macos-aarch64";
    p["producer_runner_revision_sha256"] = repeat_digit('3');
    p["consumer_revision_sha256"] = repeat_digit('4');
    p["model_profile_sha256"] = repeat_digit('5');
    p["target_pack_manifest_sha256"] = repeat_digit('6');
    p["input_root_sha256"] = repeat_digit('7');
    p["task_binding_sha256"] = repeat_digit('8');
    p["reference_authority_sha256"] = repeat_digit('9');
    p["reference_programme_sha256"] = repeat_digit('e');
    // Written as an explicit null: leaving the key out would give other JSON text and so another
    // digest.
    p["preprocessor_revision_sha256"] = nullptr;
    // Equal to the number of samples listed, so a test that drops one falls below the minimum.
    p["minimum_samples"] = 2;
    p["work_bounds"]["maximum_token_items"] = 1024;
    p["work_bounds"]["maximum_vector_items"] = 1024;
    p["work_bounds"]["maximum_cell_updates"] = 1000000;
    // Used only until the next key is added to `p`, so the reference need not survive a change of
    // the outer object.
    base::Json& resources = p["consumer_resources"];
    resources["format"] = "vellox-common-compute-runner-resources";
    resources["version"] = 1;
    resources["backend"] = "cpu";
    resources["cpu_threads"] = 1;
    resources["runner_ram_bytes"] = 1073741824;
    base::Json cosine = base::Json::object();
    cosine["name"] = "vector_cosine_distance_ppm";
    cosine["algorithm"] = "ai-vector-cosine-half-distance-ceil-ppm-v1";
    // Both limits lie above the fixture's peaks: 1296 against 100000 here, 500000 against 1000000
    // below.
    cosine["maximum_error_ppm"] = 100000;
    base::Json absolute = base::Json::object();
    absolute["name"] = "vector_max_abs_error_ppm";
    absolute["algorithm"] = "ai-vector-max-absolute-scale-ceil-ppm-v1";
    absolute["maximum_error_ppm"] = 1000000;
    absolute["scale"]["numerator"] = 1;
    absolute["scale"]["denominator"] = 1;
    p["metrics"] = base::JsonArray{cosine, absolute};
    p["samples"] = base::JsonArray{sample('1', 'a', input1, 'b', reference1),
                                   sample('2', 'c', input2, 'd', reference2)};
    return p;
  }

  // The fields are positional, and their digits repeat those of profile(): 7 input root, 5 model,
  // 6 target pack, 3 producer, 4 consumer. The caller passes the profile digest, so it can also
  // pass one that does not fit.
  norm_consumer::NormComparisonSelection selection(const std::string& profile_sha256) const {
    return {"0123abcd-0000-4000-8000-00000000beef",
            repeat_digit('0'),
            profile_sha256,
            repeat_digit('7'),
            repeat_digit('5'),
            repeat_digit('6'),
            repeat_digit('3'),
            repeat_digit('4'),
            "linux-x86_64",
            "macos-aarch64"};
  }

  // Each entry gives the sample, input, reference and output ids, then the three plaintexts in
  // that order; the first three ids repeat the digits given to sample().
  std::vector<norm_consumer::NormOriginalObjects> objects() const {
    return {{repeat_digit('1'), repeat_digit('a'), repeat_digit('b'), output_id1, input1,
             reference1, output1},
            {repeat_digit('2'), repeat_digit('c'), repeat_digit('d'), output_id2, input2,
             reference2, output2}};
  }
};

}  // namespace vellox::inference::testing
