/*
 * Google Tests for the vocabulary, measurements, recipients and encrypted inputs that make up
 * common compute documents. Reading and judging are separate steps here: a read function accepts a
 * value by its shape, and functions such as recipient_valid and validate_inputs then judge the
 * contents. Tests start from a valid value made by the testing helpers, change a copy of it and
 * check the result, or the failure code that error_of returns. Two digests are also compared with
 * vectors from a text file, so a change to the hashed bytes is noticed even if the code still
 * agrees with itself.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "vellox-razod-agent/src/documents/common_compute_runtime/records.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/testing/documents.hpp"

namespace vellox_razod_agent::common_compute_runtime {
namespace {

using base::Json;
using base::JsonArray;
using base::JsonObject;
using testing::digest;
using testing::error_of;
using Role = CommonComputeRecipientRole;

// Scans whitespace-separated name and value pairs until the name matches, so neither part may
// contain a space. A missing name, or a file that does not open, records a failure without
// stopping the test, and the empty string returned then fails the caller's comparison too.
std::string python_vector(const std::string& wanted) {
  // The path starts at the source directory, which keeps the lookup independent of the directory
  // the test runs in.
  std::ifstream in(VELLOX_SOURCE_DIR
                   "/vellox-razod-agent/src/documents/common_compute_runtime/testdata/vectors.txt");
  std::string name, value;
  while (in >> name >> value) {
    if (name == wanted) return value;
  }
  ADD_FAILURE() << "no vector " << wanted;
  return {};
}

Json parsed(std::string_view text) { return base::parse_json(text); }

TEST(Vocabulary, WireValuesAreExactAndRanksOrderThem) {
  EXPECT_EQ(read_wire_value<CommonComputeWorkload>(Json("inference.text")),
            CommonComputeWorkload::InferenceText);
  // Matching is exact: a change of case, a leading space or a version suffix is enough to refuse a
  // string. Values that are not strings are refused rather than converted, and so is an array
  // holding a good string.
  for (const Json& bad :
       {Json("AI"), Json("Quarn"), Json(" ai"), Json("inference.text.v1"), Json(""), Json(0),
        Json(nullptr), Json(true), Json(JsonArray{Json("ai")})}) {
    EXPECT_FALSE(read_wire_value<CommonComputeProduct>(bad)) << base::write_json(bad);
    EXPECT_FALSE(read_wire_value<CommonComputeWorkload>(bad)) << base::write_json(bad);
  }
  // A string that belongs to one vocabulary must not be read as a member of another, even where
  // the two share a prefix.
  EXPECT_FALSE(read_wire_value<CommonComputeWorkload>(Json("source.text.segment")));
  EXPECT_FALSE(read_wire_value<CommonComputeInputRole>(Json("inference.text")));
  EXPECT_FALSE(read_wire_value<CommonComputeRecipientRole>(Json("provider")));
  EXPECT_FALSE(read_wire_value<CommonComputeRecipientRole>(Json("Requester")));

  using W = CommonComputeWorkload;
  // Sorting follows the rank of the enum values, not their spelling: alphabetically
  // "inference.audio" would come before "quarn.localization", but the expected list has it second.
  const std::vector<W> sorted =
      value_set<W>({W::InferenceText, W::QuarnLocalization, W::InferenceAudio});
  EXPECT_EQ(base::write_json(workloads_json(sorted)),
            R"(["quarn.localization","inference.audio","inference.text"])");
  // Building a set also drops duplicates: Quarn, Ai, Quarn becomes Ai, Quarn.
  EXPECT_EQ(value_set<CommonComputeProduct>({CommonComputeProduct::Quarn, CommonComputeProduct::Ai,
                                             CommonComputeProduct::Quarn}),
            (std::vector{CommonComputeProduct::Ai, CommonComputeProduct::Quarn}));
  using O = CommonComputeOutputRole;
  const O backwards[] = {O::ResultMetadata, O::InferenceOutput};
  const O forwards[] = {O::InferenceOutput, O::ResultMetadata};
  const O repeated[] = {O::InferenceOutput, O::InferenceOutput};
  // The check is strict, so a list with equal neighbours fails just as a descending one does. That
  // lets one pass establish both order and uniqueness.
  EXPECT_FALSE(strictly_increasing<O>(backwards));
  EXPECT_TRUE(strictly_increasing<O>(forwards));
  EXPECT_FALSE(strictly_increasing<O>(repeated));

  // The runner id is derived from the workload, for example "inference.text" gives
  // "inference.text.v1". Runner registration compares against this same derivation.
  for (const W w :
       {W::QuarnLocalization, W::InferenceAudio, W::InferenceEmbedding, W::InferenceText})
    EXPECT_EQ(runner_id(w), std::string(wire_value(w)) + ".v1");
  EXPECT_EQ(product_of(W::QuarnLocalization), CommonComputeProduct::Quarn);
  EXPECT_EQ(product_of(W::InferenceEmbedding), CommonComputeProduct::Ai);
  using I = CommonComputeInputRole;
  // Each product has input roles of its own that the other refuses, while context metadata is
  // admitted for both.
  EXPECT_FALSE(input_role_admitted(CommonComputeProduct::Quarn, I::InferenceInput));
  EXPECT_FALSE(input_role_admitted(CommonComputeProduct::Ai, I::SourceTextSegment));
  EXPECT_TRUE(input_role_admitted(CommonComputeProduct::Ai, I::ContextMetadata));
  EXPECT_TRUE(input_role_admitted(CommonComputeProduct::Quarn, I::ContextMetadata));
  EXPECT_TRUE(output_role_admitted(CommonComputeProduct::Ai, O::ResultMetadata));
  EXPECT_TRUE(output_role_admitted(CommonComputeProduct::Quarn, O::ResultMetadata));
  EXPECT_FALSE(output_role_admitted(CommonComputeProduct::Ai, O::LocalizationIndex));
}

TEST(Measurement, ReadsBothFormsAndBoundsItsValues) {
  // The array form carries no names, so position alone decides which field a number fills.
  const auto m = CommonComputeMeasurement::read(parsed("[1,2,3,4]"));
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (CommonComputeMeasurement{1, 2, 3, 4}));
  EXPECT_EQ(CommonComputeMeasurement::read(m->to_json()), m);
  // The array needs exactly four entries and the object exactly its four keys, so a missing or an
  // extra one is refused. Fractions, negative numbers, numeric strings and null are not coerced.
  for (const char* bad :
       {"[1,2,3]", "[1,2,3,4,5]", R"({"input_units":1,"media_duration_ms":2,"output_units":3})",
        R"({"input_units":1,"media_duration_ms":2,"output_units":3,"source_bytes":4,"extra":0})",
        R"({"input_units":1,"media_duration_ms":1.5,"output_units":3,"source_bytes":4})",
        R"({"input_units":-1,"media_duration_ms":2,"output_units":3,"source_bytes":4})",
        R"({"input_units":"1","media_duration_ms":2,"output_units":3,"source_bytes":4})",
        R"({"input_units":null,"media_duration_ms":2,"output_units":3,"source_bytes":4})"})
    EXPECT_FALSE(CommonComputeMeasurement::read(parsed(bad))) << bad;

  struct Case {
    CommonComputeMeasurement m;
    bool admissible;
  };
  // The limits are inclusive: all four fields at their maximum pass together, and each fails when
  // it is one higher with the others at zero. A measurement of all zeros is refused, yet a single
  // 1 in any one field, here the last, is enough to leave that case.
  for (const Case& c : std::vector<Case>{
           {{0, 0, 0, 0}, false},
           {{0, 0, 0, 1}, true},
           {{1000000000000, 2592000000, 1000000000000, 17592186044416}, true},
           {{1000000000001, 0, 0, 0}, false},
           {{0, 2592000001, 0, 0}, false},
           {{0, 0, 1000000000001, 0}, false},
           {{0, 0, 0, 17592186044417}, false},
       })
    EXPECT_EQ(c.m.admissible(), c.admissible) << c.m.input_units << " " << c.m.media_duration_ms
                                              << " " << c.m.output_units << " " << c.m.source_bytes;
}

TEST(SharedRecords, ReadShapeOnlyInObjectOrArrayForm) {
  const CommonComputeRecipient requester = testing::recipient(Role::Requester);
  EXPECT_EQ(CommonComputeRecipient::read(requester.to_json()), requester);
  // The array form lists the fields in alphabetical order of their object keys, which is why the
  // role stands between the two fingerprints.
  Json as_array = JsonArray{requester.account_ref, requester.device_key_fingerprint, "requester",
                            requester.transport_key_fingerprint, requester.transport_public_key};
  EXPECT_EQ(CommonComputeRecipient::read(as_array), requester);
  as_array.as_array().pop_back();
  EXPECT_FALSE(CommonComputeRecipient::read(as_array));
  Json wrong_role = requester.to_json();
  wrong_role["role"] = "Requester";
  EXPECT_FALSE(CommonComputeRecipient::read(wrong_role));

  Json input = testing::input_json(digest("o"), 10, CommonComputeInputRole::ContextMetadata, 1);
  input["nonce"] = "";  // a later check decides
  EXPECT_TRUE(CommonComputeEncryptedInput::read(input));
  // Sizes must be non-negative integers already at the reading step, unlike the empty nonce above,
  // which read lets through.
  for (const Json& bad_size : {Json(-1), Json(1.5), Json("10")}) {
    Json edited = input;
    edited["ciphertext_bytes"] = bad_size;
    EXPECT_FALSE(CommonComputeEncryptedInput::read(edited));
  }

  // Empty strings and an empty recipient list pass, because read looks at the kind of each value
  // and leaves its contents to later checks.
  Json context = JsonObject{
      {"execution_spec_sha256", ""},  {"format", ""},
      {"input_root_sha256", ""},      {"job_id", ""},
      {"lease_generation", 1},        {"lease_id", ""},
      {"output_contract_sha256", ""}, {"provider", testing::provider_identity().to_json()},
      {"recipient_set_sha256", ""},   {"recipients", Json::array()},
      {"schema_version", 1}};
  EXPECT_TRUE(OutputKeyEnvelopeContext::read(context));
  context["recipients"] = Json::object();
  EXPECT_FALSE(OutputKeyEnvelopeContext::read(context));
  // The list is put back first, so that the null generation is the only fault left for read to
  // refuse.
  context["recipients"] = Json::array();
  context["lease_generation"] = nullptr;
  EXPECT_FALSE(OutputKeyEnvelopeContext::read(context));
}

TEST(Recipients, ValidOnlyWithExactDigestsAndTheKeyTheyName) {
  const CommonComputeRecipient good = testing::recipient(Role::Requester);
  EXPECT_TRUE(recipient_valid(good));
  CommonComputeRecipient verifier = good;
  // Only the role changes here. A verifier holding the requester's account and keys is still
  // valid, since validity looks at one recipient alone and does not compare parties.
  verifier.role = Role::Verifier;
  EXPECT_TRUE(recipient_valid(verifier));

  struct Case {
    const char* name;
    std::function<void(CommonComputeRecipient&)> edit;
  };
  const Case cases[] = {
      {"upper-case account", [](auto& r) { r.account_ref[0] = 'A'; }},
      {"upper-case device fingerprint",
       [](auto& r) { r.device_key_fingerprint = std::string(64, 'F'); }},
      {"fingerprint of another key",
       [](auto& r) {
         // This fingerprint is well formed but belongs to the key counting from 2, while the
         // recipient holds the one counting from 1. It is refused because the fingerprint must be
         // that of the key beside it.
         r.transport_key_fingerprint = testing::key_fingerprint(testing::counting_key(2));
       }},
      {"padded key", [](auto& r) { r.transport_public_key += "="; }},
      {"31-byte key", [](auto& r) { r.transport_public_key = testing::counting_key(1, 31); }},
      {"33-byte key", [](auto& r) { r.transport_public_key = testing::counting_key(1, 33); }},
  };
  // Every case edits a fresh copy, so faults do not add up from one row to the next.
  for (const Case& c : cases) {
    CommonComputeRecipient edited = good;
    c.edit(edited);
    EXPECT_FALSE(recipient_valid(edited)) << c.name;
  }
}

TEST(Recipients, SetDigestBindsThePartiesByPosition) {
  const auto provider = testing::provider_identity();
  const auto requester = testing::recipient(Role::Requester);
  const auto verifier = testing::recipient(Role::Verifier);
  const auto digest_of = [&](const CommonComputeProviderIdentity& p,
                             const CommonComputeRecipient& r, const CommonComputeRecipient& v,
                             std::uint64_t generation = 7) {
    // The roles come from the argument order: provider, requester, then verifier. Passing the two
    // recipients the other way round therefore gives a different digest.
    return recipient_set_sha256(testing::JOB_ID, testing::LEASE_ID, generation, p, r, v);
  };
  const std::string base = digest_of(provider, requester, verifier);
  EXPECT_EQ(base, python_vector("recipient_set"));
  EXPECT_NE(digest_of(provider, verifier, requester), base);
  auto changed_provider = provider;
  changed_provider.account_ref = digest("another account");
  EXPECT_NE(digest_of(changed_provider, requester, verifier), base);
  EXPECT_NE(digest_of(provider, requester, verifier, 8), base);
  // Neither the transport keys nor the stored roles enter the digest.
  auto other_key = requester;
  // The fingerprint is left alone, so this key no longer matches it and recipient_valid would
  // refuse the record. The digest is still computed, which means callers must check recipients
  // separately.
  other_key.transport_public_key = testing::counting_key(50);
  other_key.role = Role::Verifier;
  EXPECT_EQ(digest_of(provider, other_key, verifier), base);

  const auto refused = [&](std::string_view job, std::string_view lease, std::uint64_t generation,
                           const CommonComputeProviderIdentity& p) {
    return error_of([&] { recipient_set_sha256(job, lease, generation, p, requester, verifier); });
  };
  constexpr auto invalid = CommonComputeRuntimeError::InvalidRecipientSet;
  // The ids must be lower-case, hyphenated version 4 UUIDs. This one differs from JOB_ID only in
  // its version digit, 6 instead of 4; the next two break the case and the hyphens.
  EXPECT_EQ(refused("3f1c2a4e-8b7d-6c6e-9a5f-1e2d3c4b5a69", testing::LEASE_ID, 7, provider),
            invalid);
  EXPECT_EQ(refused(testing::JOB_ID, "7A6B5C4D-3E2F-4A1B-8C9D-0E1F2A3B4C5D", 7, provider), invalid);
  EXPECT_EQ(refused(testing::JOB_ID, "7a6b5c4d3e2f4a1b8c9d0e1f2a3b4c5d", 7, provider), invalid);
  EXPECT_EQ(refused(testing::JOB_ID, testing::LEASE_ID, 0, provider), invalid);
  auto bad_provider = provider;
  bad_provider.transport_key_fingerprint = "";
  EXPECT_EQ(refused(testing::JOB_ID, testing::LEASE_ID, 7, bad_provider), invalid);
  // 9007199254740992 is 2^53, just past the range in which JSON numbers are exact everywhere. It
  // is a usable generation otherwise, so the failure comes from the canonical encoding and has a
  // different code.
  EXPECT_EQ(refused(testing::JOB_ID, testing::LEASE_ID, 9007199254740992ull, provider),
            CommonComputeRuntimeError::InvalidCanonicalJson);
}

std::vector<CommonComputeEncryptedInput> two_inputs() {
  // The objects arrive sorted by id, because spec_json seals its manifest. An index in the tests
  // below therefore means a position in id order, not the order in which the objects were created.
  return testing::read_inputs(
      testing::spec_json(testing::Job::Inference).at("input_manifest").at("objects").as_array());
}

TEST(InputSet, RootMatchesPythonAndFollowsEveryField) {
  const std::vector<CommonComputeEncryptedInput> inputs = two_inputs();
  const std::string root = input_root(inputs);
  EXPECT_EQ(root, python_vector("input_root"));
  // The root depends on order, and input_root does not insist on ascending ids: a reversed list
  // gets a root of its own. Refusing that order is left to validate_inputs.
  const std::vector<CommonComputeEncryptedInput> reversed(inputs.rbegin(), inputs.rend());
  EXPECT_NE(input_root(reversed), root);
  auto changed = inputs;
  changed[1].media_type = "text/plain";
  EXPECT_NE(input_root(changed), root);
  changed = inputs;
  changed[0].ciphertext_bytes = MAX_CANONICAL_INTEGER + 1;
  EXPECT_EQ(error_of([&] { input_root(changed); }),
            CommonComputeRuntimeError::InvalidCanonicalJson);
}

TEST(InputSet, ValidationRefusesEachBrokenRule) {
  const std::vector<CommonComputeEncryptedInput> good = two_inputs();
  // The unedited inputs must pass first, otherwise the refusals below would prove nothing about
  // the edits.
  EXPECT_FALSE(error_of([&] { validate_inputs(CommonComputeProduct::Ai, good); }));
  struct Case {
    const char* name;
    std::function<void(std::vector<CommonComputeEncryptedInput>&)> edit;
    // Only the last row overrides the product. It leaves the inputs untouched, so the fault there
    // is a role that the other product does not admit.
    CommonComputeProduct product = CommonComputeProduct::Ai;
  };
  // The two plaintext size rows keep ciphertext equal to plaintext plus 16, so that the size
  // itself is the fault: 67108849 + 16 = 67108865, one byte over 2^26. The "tag missing" row
  // breaks that relation instead.
  const Case cases[] = {
      {"empty", [](auto& in) { in.clear(); }},
      {"equal ids", [](auto& in) { in[1].object_id = in[0].object_id; }},
      {"descending ids", [](auto& in) { std::swap(in[0], in[1]); }},
      {"repeated nonce", [](auto& in) { in[1].nonce = in[0].nonce; }},
      {"no plaintext", [](auto& in) { in[0].plaintext_bytes = 0, in[0].ciphertext_bytes = 16; }},
      {"plaintext too large",
       [](auto& in) { in[0].plaintext_bytes = 67108849, in[0].ciphertext_bytes = 67108865; }},
      {"tag missing", [](auto& in) { in[0].ciphertext_bytes = in[0].plaintext_bytes; }},
      {"cipher case", [](auto& in) { in[0].cipher = "AES-256-GCM"; }},
      {"upper-case id", [](auto& in) { in[1].object_id = "F" + in[1].object_id.substr(1); }},
      {"media type", [](auto& in) { in[0].media_type = "Text/plain"; }},
      {"nonce of 11 bytes", [](auto& in) { in[0].nonce = testing::counting_key(40, 11); }},
      {"quarn role in ai",
       [](auto& in) { in[1].role = CommonComputeInputRole::SourceTextSegment; }},
      {"inference input in quarn", [](auto&) {}, CommonComputeProduct::Quarn},
  };
  for (const Case& c : cases) {
    auto inputs = good;
    c.edit(inputs);
    EXPECT_EQ(error_of([&] { validate_inputs(c.product, inputs); }),
              CommonComputeRuntimeError::InvalidInputManifest)
        << c.name;
  }
}

TEST(InputSet, CountAndTotalsAreBoundedInclusively) {
  const auto make = [](std::size_t count, std::uint64_t plaintext_each) {
    std::vector<CommonComputeEncryptedInput> inputs;
    for (std::size_t i = 0; i < count; ++i) {
      // Room for 64 hex digits and the terminator. Zero padding gives each id the form of a digest
      // and makes text order equal numeric order, so the ids ascend strictly.
      char id[65];
      std::snprintf(id, sizeof id, "%064zx", i);
      inputs.push_back(*CommonComputeEncryptedInput::read(
          testing::input_json(id, plaintext_each, CommonComputeInputRole::ContextMetadata, 0)));
      // input_json would give every object the same nonce, and repeats are refused. Two bytes of
      // the index keep all 4097 apart, for example 256 becomes 1, 0.
      inputs.back().nonce = base::base64url_encode(base::Bytes{1, 2, 3, 4, 5, 6, 7, 8,
                                                               static_cast<std::uint8_t>(i >> 8),
                                                               static_cast<std::uint8_t>(i), 0, 1});
    }
    return inputs;
  };
  const auto error = [](const std::vector<CommonComputeEncryptedInput>& inputs) {
    return error_of([&] { validate_inputs(CommonComputeProduct::Quarn, inputs); });
  };
  EXPECT_FALSE(error(make(4096, 1)));
  EXPECT_EQ(error(make(4097, 1)), CommonComputeRuntimeError::InvalidInputManifest);
  // 4096 objects of the largest size hold exactly 256 GiB of ciphertext: the bound itself.
  EXPECT_FALSE(error(make(4096, MAX_INPUT_PLAINTEXT_BYTES)));
}

}  // namespace
}  // namespace vellox_razod_agent::common_compute_runtime
