/*
 * Pins down how one profile is read from parsed JSON into a record, and how a list of profiles is
 * judged as a whole. A builder makes a valid profile, and the tests edit a fresh copy of it, then
 * either compare the resulting record or turn the thrown contract error into its message. Digests
 * are compared with values computed outside the C++ code, so a change in the canonical form shows
 * up as a mismatch. Several limits are tried from both sides: the largest accepted values in one
 * test, and values just past them in the fault table.
 */
#include "vellox/inference/compute_result_profile.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/inference/contracts.hpp"

namespace vellox::inference::compute_result_profile {
namespace {

using base::Json;
using base::parse_json;

// Digests computed once with Python's json.dumps(sort_keys=True, separators=(",", ":"),
// ensure_ascii=False) + "\n" and hashlib.sha256.
constexpr const char* PROFILE_SHA256 =
    "133f590a9fd7f5cd628e8615065bcee17827db78e252d8df8fada944cae03883";
constexpr const char* INVENTORY_SHA256 =
    "184b4f86c3265e9fc10a06a53b33638f2afb3b081ddba5838171743e475875a6";
// Digests of the same profile with its two outputs swapped. They differ from the pair above
// because the listed order goes into both the document and the inventory.
constexpr const char* REVERSED_PROFILE_SHA256 =
    "f629e08e333b72ff88973c5ba97b73c7e3bb39f086eb85e9f19a7d423e50459f";
constexpr const char* REVERSED_INVENTORY_SHA256 =
    "99734927692393883c0a41ed8832134cb484d66cbbda580762a18e0d2fe5add9";

// The digest is one character repeated 64 times, so a lowercase hex character gives a well-formed
// value that is easy to recognise in a failure. Nothing is checked here, which lets the fault
// table build bad roles and media types with it.
Json output(const char* role, const std::string& media_type, char digit, std::int64_t bytes) {
  return Json(base::JsonObject{{"role", Json(role)},
                               {"media_type", Json(media_type)},
                               {"plaintext_sha256", Json(std::string(64, digit))},
                               {"plaintext_bytes", Json(bytes)}});
}

// Returns a new value on every call, so an edit made by one case cannot leak into the next.
Json profile() {
  Json value = parse_json(R"({"format":"vellox-ai-compute-exact-result-profile","version":1,
    "product_namespace":"ai","workload_kind":"inference.text",
    "algorithm":"sha256-ordered-object-set-v1","producer_platform":"linux-x86_64",
    "requester_platform":"macos-aarch64",
    "consumer_resources":{"format":"vellox-common-compute-runner-resources","version":1,
      "backend":"cpu","cpu_threads":1,"runner_ram_bytes":1073741824}})");
  const char* digests[] = {"producer_runner_revision_sha256", "model_profile_sha256",
                           "target_pack_manifest_sha256", "consumer_revision_sha256",
                           "input_root_sha256"};
  char digit = '1';
  // The fields get '1' to '5' in the order of the array, so input_root_sha256, the last, is 64
  // fives. The first test relies on that.
  for (const char* name : digests) value[name] = Json(std::string(64, digit++));
  value["expected_outputs"] =
      Json(base::JsonArray{output("inference.output", "text/plain", 'a', 42),
                           output("result.metadata", "application/vnd.vellox+json", 'b', 7)});
  return value;
}

// Gives "ok" when nothing is thrown, so a fault that is wrongly accepted fails the comparison with
// its expected message. Another exception type is not caught and fails the test by itself.
std::string refusal(const std::function<void()>& call) {
  try {
    call();
    return "ok";
  } catch (const contracts::InferenceContractError& e) {
    return e.what();
  }
}

TEST(ComputeResultProfile, KeepsItsCanonicalDocumentAndOrderedInventory) {
  const AiComputeExactResultProfileV1 record = AiComputeExactResultProfileV1::from_dict(profile());
  EXPECT_EQ(record.document, format::canonical_json(profile()));
  EXPECT_EQ(record.sha256, PROFILE_SHA256);
  EXPECT_EQ(record.expected_output_inventory_sha256, INVENTORY_SHA256);
  // The sum of the two plaintext sizes, 42 + 7.
  EXPECT_EQ(record.expected_output_bytes, 49);
  EXPECT_EQ(record.consumer_ram_bytes, 1073741824);
  EXPECT_EQ(record.workload_kind, "inference.text");
  EXPECT_EQ(record.producer_platform, "linux-x86_64");
  EXPECT_EQ(record.requester_platform, "macos-aarch64");
  EXPECT_EQ(record.input_root_sha256, std::string(64, '5'));

  // The order of the outputs is part of what the profile binds.
  Json reversed = profile();
  // Swaps the outputs in place through the reference that as_array returns; the rest of the
  // profile stays as it was.
  std::reverse(reversed["expected_outputs"].as_array().begin(),
               reversed["expected_outputs"].as_array().end());
  // Both go into one list, which also shows that a different output order makes a distinct profile
  // and not a duplicate.
  const auto both = validate_compute_result_profiles(Json(base::JsonArray{profile(), reversed}));
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[1].sha256, REVERSED_PROFILE_SHA256);
  EXPECT_EQ(both[1].expected_output_inventory_sha256, REVERSED_INVENTORY_SHA256);
}

TEST(ComputeResultProfile, RefusesEachFaultWithItsMessageFirstCheckFirst) {
  using Edit = std::function<void(Json&)>;
  // Returns a reference into the profile being edited, so the cases can clear, resize or replace
  // the real array.
  const auto outputs = [](Json& p) -> base::JsonArray& { return p["expected_outputs"].as_array(); };
  struct Case {
    const char* name;
    Edit edit;
    const char* expected;
  };
  const char* fields = "exact Compute result profile fields are invalid";
  const char* header = "unsupported exact Compute result profile";
  const char* digest = "exact Compute result profile digest is invalid";
  const char* consumer = "exact Compute consumer requires its native single CPU thread";
  const char* integer = "exact Compute result profile integer is invalid";
  const char* media = "exact Compute output media type is invalid";
  // Apart from the role and media case, each row breaks a single thing. That row breaks two and
  // expects the role message, which fixes the order of those checks.
  const std::vector<Case> cases = {
      {"not an object", [](Json& p) { p = Json::array(); }, fields},
      {"extra member", [](Json& p) { p["extra"] = 1; }, fields},
      {"missing member", [](Json& p) { p.as_object().erase("algorithm"); }, fields},
      {"version true", [](Json& p) { p["version"] = true; }, header},
      {"version 1.0", [](Json& p) { p["version"] = 1.0; }, header},
      {"namespace", [](Json& p) { p["product_namespace"] = "quarn"; }, header},
      {"workload kind", [](Json& p) { p["workload_kind"] = "inference.video"; }, header},
      {"platform", [](Json& p) { p["requester_platform"] = "linux-x64"; }, header},
      {"upper-case digest", [](Json& p) { p["model_profile_sha256"] = std::string(64, 'A'); },
       digest},
      {"63 digits", [](Json& p) { p["input_root_sha256"] = std::string(63, '0'); }, digest},
      {"65 digits", [](Json& p) { p["input_root_sha256"] = std::string(65, '0'); }, digest},
      {"resources extra", [](Json& p) { p["consumer_resources"]["gpu"] = 0; }, fields},
      {"two threads", [](Json& p) { p["consumer_resources"]["cpu_threads"] = 2; }, consumer},
      {"metal backend", [](Json& p) { p["consumer_resources"]["backend"] = "metal"; }, consumer},
      {"resources version 2", [](Json& p) { p["consumer_resources"]["version"] = 2; }, consumer},
      {"ram 0", [](Json& p) { p["consumer_resources"]["runner_ram_bytes"] = 0; }, integer},
      {"ram 2^53",
       [](Json& p) { p["consumer_resources"]["runner_ram_bytes"] = 9007199254740992LL; }, integer},
      {"ram true", [](Json& p) { p["consumer_resources"]["runner_ram_bytes"] = true; }, integer},
      {"no outputs", [&](Json& p) { outputs(p).clear(); },
       "exact Compute output inventory is invalid"},
      {"33 outputs",
       [&](Json& p) { outputs(p).resize(33, output("inference.output", "text/plain", 'c', 1)); },
       "exact Compute output inventory is invalid"},
      {"output not an object", [&](Json& p) { outputs(p)[1] = Json("x"); }, fields},
      {"output extra", [&](Json& p) { outputs(p)[0]["note"] = ""; }, fields},
      {"role and media both wrong",
       [&](Json& p) { outputs(p)[0] = output("inference.input", "text", 'a', 1); },
       "exact Compute output role is invalid"},
      {"media parameter",
       [&](Json& p) { outputs(p)[0]["media_type"] = "text/plain;charset=utf-8"; }, media},
      {"media without slash", [&](Json& p) { outputs(p)[0]["media_type"] = "text"; }, media},
      {"media with two slashes", [&](Json& p) { outputs(p)[0]["media_type"] = "a/b/c"; }, media},
      {"media of 129 characters",
       [&](Json& p) { outputs(p)[0]["media_type"] = "a/" + std::string(127, 'b'); }, media},
      {"output digest", [&](Json& p) { outputs(p)[0]["plaintext_sha256"] = "x"; }, digest},
      {"output of 0 bytes", [&](Json& p) { outputs(p)[0]["plaintext_bytes"] = 0; }, integer},
      {"output of 67108849 bytes", [&](Json& p) { outputs(p)[0]["plaintext_bytes"] = 67108849; },
       integer},
      {"total over 128 MiB",
       [&](Json& p) {
         // Each size is within the limit for one output, so only the sum can fail: 67108848 +
         // 67108848 + 33 = 134217729, one byte over 134217728.
         outputs(p) = {output("inference.output", "text/plain", 'a', 67108848),
                       output("inference.output", "text/plain", 'a', 67108848),
                       output("result.metadata", "text/plain", 'a', 33)};
       },
       "exact Compute output inventory exceeds its byte limit"},
      {"metadata only", [&](Json& p) { outputs(p)[0]["role"] = "result.metadata"; },
       "exact Compute output inventory lacks inference.output"},
  };
  for (const Case& c : cases) {
    Json value = profile();
    c.edit(value);
    EXPECT_EQ(refusal([&] { AiComputeExactResultProfileV1::from_dict(value); }), c.expected)
        << c.name;
  }
}

TEST(ComputeResultProfile, AcceptsTheLimitsThemselves) {
  Json value = profile();
  value["consumer_resources"]["runner_ram_bytes"] = 9007199254740991LL;
  // The sizes add up to exactly 134217728, since 2 * 67108848 = 134217696 and 32 remain. The last
  // media type has 2 + 126 = 128 characters, one fewer than the refused one in the fault table.
  // Two outputs may share a role and a digest.
  value["expected_outputs"] =
      Json(base::JsonArray{output("inference.output", "text/plain", 'a', 67108848),
                           output("inference.output", "application/ld+json.v2", 'a', 67108848),
                           output("result.metadata", "a/" + std::string(126, 'b'), 'a', 32)});
  const auto record = AiComputeExactResultProfileV1::from_dict(value);
  EXPECT_EQ(record.expected_output_bytes, 134217728);
  EXPECT_EQ(record.consumer_ram_bytes, 9007199254740991LL);
}

TEST(ComputeResultProfile, ChecksTheListWholeBeforeAndAfterItsEntries) {
  const char* bounded = "Compute result profiles must be bounded and nonempty";
  Json broken = profile();
  // With version 2 an entry fails its own header check. If the 129-entry list were read before
  // being counted, that message would appear instead of the bound.
  broken["version"] = 2;
  // The bound is judged before any entry is read.
  EXPECT_EQ(refusal([&] { validate_compute_result_profiles(Json::array()); }), bounded);
  // A single profile that is not wrapped in an array gets the same message as an empty list.
  EXPECT_EQ(refusal([&] { validate_compute_result_profiles(profile()); }), bounded);
  EXPECT_EQ(refusal([&] { validate_compute_result_profiles(Json(base::JsonArray(129, broken))); }),
            bounded);
  // The first entry is valid, so this shows that one bad entry later in the list refuses the whole
  // list.
  EXPECT_EQ(refusal([&] {
              validate_compute_result_profiles(Json(base::JsonArray{profile(), broken}));
            }),
            "unsupported exact Compute result profile");
  EXPECT_EQ(refusal([&] {
              validate_compute_result_profiles(Json(base::JsonArray{profile(), profile()}));
            }),
            "duplicate Compute result verification profile");

  base::JsonArray many;
  for (int i = 0; i < 128; ++i) {
    Json distinct = profile();
    // RAM sizes from 1000 to 1127 make the 128 documents differ, so the full list is not refused
    // for duplicates.
    distinct["consumer_resources"]["runner_ram_bytes"] = 1000 + i;
    many.push_back(std::move(distinct));
  }
  EXPECT_EQ(validate_compute_result_profiles(Json(std::move(many))).size(), 128u);
}

}  // namespace
}  // namespace vellox::inference::compute_result_profile
