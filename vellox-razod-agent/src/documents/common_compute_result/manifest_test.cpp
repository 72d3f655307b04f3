/*
 * Checks which result manifests parse_result_manifest accepts and which error kind it gives for
 * the rest. A ResultFixture supplies a valid manifest, its parsed spec and the envelope context; a
 * test edits the manifest tree, seals it again where needed, and parses the text made from it.
 * parse_original builds the expectation from that same fixture, so a refusal comes from the edit
 * or from the reading time. The kind is read through kind_of, which yields no value when nothing
 * was thrown.
 */
#include <gtest/gtest.h>

#include "vellox-razod-agent/src/documents/common_compute_result/manifest.hpp"
#include "vellox-razod-agent/src/documents/common_compute_result/testing/results.hpp"

namespace vellox_razod_agent::common_compute_result {
namespace {

using base::Json;
using base::JsonArray;
using testing::kind_of;
using testing::ResultFixture;
using Spec = runtime::testing::Job;
using E = CommonComputeExecutionError;

// Takes every expected value but the measurement, the lease constants and the time from the
// fixture's parsed spec. Edits to f.manifest therefore do not move the expectation along with
// them. The measurement 1, 2, 3, 4 has to match what the fixture's manifest carries.
ResultManifestDocument parse_original(const ResultFixture& f, std::uint64_t now = testing::NOW) {
  const runtime::OutputKeyEnvelopeContext context = f.context();
  return parse_result_manifest(
      f.manifest_text(),
      ResultManifestExpectation{
          .output_context = context,
          .lease_id = testing::LEASE_ID,
          .spec = f.parsed,
          .expires_unix = f.parsed.expires_unix,
          .lease_generation = testing::LEASE_GENERATION,
          .scope = OriginalResultScope{runtime::CommonComputeMeasurement{1, 2, 3, 4}},
          .now_unix = now});
}

TEST(ResultManifest, AValidManifestReadsWithItsObjectsAndEnvelopesInOrder) {
  const ResultFixture f(runtime::testing::spec_json(Spec::Inference));
  const ResultManifestDocument m = parse_original(f);
  // The size is asserted, not just expected, because the next line indexes both objects.
  ASSERT_EQ(m.output_manifest.objects.size(), 2u);
  // Strictly less, so the order also rules out two objects with the same id.
  EXPECT_LT(m.output_manifest.objects[0].object_id, m.output_manifest.objects[1].object_id);
  EXPECT_EQ(m.output_key_envelopes.size(), 2u);
  EXPECT_EQ(m.output_key_envelopes[0].role, runtime::CommonComputeRecipientRole::Requester);
  // Written back, the manifest is the same text.
  EXPECT_EQ(runtime::canonical_json(m.to_json()), f.manifest_text());
}

// Runs a table of single edits, each on a fresh manifest, and compares the error kind. Broken
// envelopes give CipherFailed, measurement faults give ValueMismatch, and the remaining rules give
// InvalidResult.
TEST(ResultManifest, EachBrokenRuleIsRefusedWithItsKind) {
  struct Case {
    const char* name;
    std::function<void(ResultFixture&)> edit;
    E kind;
    // Sealing again keeps a stale digest from being the cause of the refusal, so the edited rule
    // itself is tested. Cases where the seal is the thing under test, such as a wrong root or a
    // wrong aad digest, pass false, since sealing would overwrite the edit.
    bool reseal = true;  // re-derive roots and envelope digests after the edit
  };
  // The explicit reference return type matters: a deduced one would return a copy, and the edits
  // would never reach the manifest.
  const auto obj = [](ResultFixture& f, std::size_t i) -> Json& {
    return f.manifest["output_manifest"]["objects"].as_array()[i];
  };
  const auto env = [](ResultFixture& f, std::size_t i) -> Json& {
    return f.manifest["output_key_envelopes"].as_array()[i];
  };
  const std::vector<Case> cases = {
      {"parent member, even null", [](ResultFixture& f) { f.manifest["parent_job_id"] = nullptr; },
       E::InvalidResult},
      {"unknown member", [](ResultFixture& f) { f.manifest["extra"] = 1; }, E::InvalidResult},
      {"measurement over 30 days",
       [](ResultFixture& f) {
         // One over the limit: 30 days are 30 * 86400 * 1000 = 2592000000 ms.
         f.manifest["accepted_measurement"]["media_duration_ms"] = 2592000001;
       },
       E::ValueMismatch},
      {"measurement differs",
       [](ResultFixture& f) { f.manifest["accepted_measurement"]["source_bytes"] = 5; },
       E::ValueMismatch},
      {"no measurement",
       [](ResultFixture& f) { f.manifest.as_object().erase("accepted_measurement"); },
       E::ValueMismatch},
      {"outcome on a kind-1 result", [](ResultFixture& f) { f.manifest["outcome"] = "SUCCESS"; },
       E::InvalidResult},
      {"schema 2 for kind 1", [](ResultFixture& f) { f.manifest["schema_version"] = 2; },
       E::InvalidResult},
      {"work-child format",
       [](ResultFixture& f) {
         f.manifest["format"] = "vellox-common-compute-work-child-result-manifest";
       },
       E::InvalidResult},
      {"another lease", [](ResultFixture& f) { f.manifest["lease_generation"] = 8; },
       E::InvalidResult},
      {"another provider device",
       [](ResultFixture& f) {
         // A well-formed digest, so the refusal is about whose device it names and not about its
         // form.
         f.manifest["provider_device_key_fingerprint"] = testing::digest("x");
       },
       E::InvalidResult},
      {"started before the spec",
       [](ResultFixture& f) { f.manifest["started_unix"] = runtime::testing::CREATED - 1; },
       E::InvalidResult},
      {"ran longer than allowed",
       [](ResultFixture& f) {
         // Both ends are set, which fixes the run at exactly 3601 seconds whatever times the
         // fixture started with.
         f.manifest["started_unix"] = runtime::testing::CREATED;
         f.manifest["completed_unix"] = runtime::testing::CREATED + 3601;
       },
       E::InvalidResult},
      {"completed 61 s ahead",
       [](ResultFixture& f) { f.manifest["completed_unix"] = testing::NOW + 61; },
       E::InvalidResult},
      {"another expiry", [](ResultFixture& f) { f.manifest["expires_unix"] = testing::NOW + 1; },
       E::InvalidResult},
      {"upper-case object id",
       [=](ResultFixture& f) {
         std::string id = obj(f, 0).at("object_id").as_string();
         // The cast to unsigned char is needed because toupper is undefined for negative char
         // values.
         for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         obj(f, 0)["object_id"] = id;
       },
       E::InvalidResult},
      {"objects out of order", [=](ResultFixture& f) { std::swap(obj(f, 0), obj(f, 1)); },
       E::InvalidResult, false},
      {"repeated nonce", [=](ResultFixture& f) { obj(f, 1)["nonce"] = obj(f, 0).at("nonce"); },
       E::InvalidResult},
      {"all-zero nonce", [=](ResultFixture& f) { obj(f, 0)["nonce"] = "AAAAAAAAAAAAAAAA"; },
       E::InvalidResult},
      {"ciphertext not plaintext + 16",
       [=](ResultFixture& f) { obj(f, 0)["ciphertext_bytes"] = 65; }, E::InvalidResult},
      {"empty plaintext",
       [=](ResultFixture& f) {
         // The sizes 0 and 16 still differ by the 16-byte tag, so only the emptiness of the
         // plaintext is wrong.
         obj(f, 0)["plaintext_bytes"] = 0;
         obj(f, 0)["ciphertext_bytes"] = 16;
       },
       E::InvalidResult},
      {"a required role missing",
       [=](ResultFixture& f) {
         // Both objects get the metadata role, so no object is left to fill the required one.
         obj(f, 0)["role"] = "result.metadata";
         obj(f, 1)["role"] = "result.metadata";
       },
       E::InvalidResult},
      {"quarn role for ai", [=](ResultFixture& f) { obj(f, 1)["role"] = "localization.index"; },
       E::InvalidResult},
      {"another recipient set",
       [=](ResultFixture& f) { obj(f, 0)["recipient_set_sha256"] = testing::digest("other"); },
       E::InvalidResult},
      {"bad media type", [=](ResultFixture& f) { obj(f, 0)["media_type"] = "Text/Plain"; },
       E::InvalidResult},
      {"more than allowed output",
       [=](ResultFixture& f) {
         // 1048545 and 1048561 keep the difference of 16, so the tag rule is not what refuses
         // them. Each is still below 1048576 by itself.
         obj(f, 0)["plaintext_bytes"] = (1u << 20) - 31;
         obj(f, 0)["ciphertext_bytes"] = (1u << 20) - 15;
       },
       E::InvalidResult},
      {"root of another list",
       [](ResultFixture& f) {
         // Not sealed again, since that would replace this digest with the right root.
         f.manifest["output_manifest"]["root_sha256"] = testing::digest("root");
       },
       E::InvalidResult, false},
      {"three envelopes",
       [=](ResultFixture& f) {
         // The third envelope is a copy of the first, so its fields are well formed and the count
         // is what breaks the rule.
         f.manifest["output_key_envelopes"].as_array().push_back(env(f, 0));
       },
       E::CipherFailed},
      {"envelopes swapped", [=](ResultFixture& f) { std::swap(env(f, 0), env(f, 1)); },
       E::CipherFailed},
      {"another algorithm",
       [=](ResultFixture& f) { env(f, 0)["algorithm"] = "x25519-hkdf-sha256-aes-128-gcm"; },
       E::CipherFailed},
      {"shared nonce", [=](ResultFixture& f) { env(f, 1)["nonce"] = env(f, 0).at("nonce"); },
       E::CipherFailed},
      {"shared ephemeral key",
       [=](ResultFixture& f) {
         // Each envelope needs its own ephemeral key; here the second borrows that of the first.
         env(f, 1)["ephemeral_public_key"] = env(f, 0).at("ephemeral_public_key");
       },
       E::CipherFailed},
      {"sealed key of 47 bytes",
       [=](ResultFixture& f) { env(f, 0)["sealed_key"] = testing::counting_key(3, 47); },
       E::CipherFailed},
      {"sealed key with padding",
       [=](ResultFixture& f) {
         // 48 bytes encode to exactly 64 base64url characters, so there is no place for padding.
         env(f, 0)["sealed_key"] = env(f, 0).at("sealed_key").as_string() + "=";
       },
       E::CipherFailed},
      {"aad of another root",
       [=](ResultFixture& f) { env(f, 0)["aad_sha256"] = testing::digest("aad"); }, E::CipherFailed,
       false},
      {"upper-case aad",
       [=](ResultFixture& f) {
         // Upper-case hex names the same 32 bytes, so this refusal concerns the text form alone.
         // Sealing is off, as it would write the digest anew.
         std::string aad = env(f, 0).at("aad_sha256").as_string();
         for (char& c : aad) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         env(f, 0)["aad_sha256"] = aad;
       },
       E::CipherFailed, false},
  };
  for (const Case& c : cases) {
    // A new fixture for each case keeps one edit from leaking into the next.
    ResultFixture f(runtime::testing::spec_json(Spec::Inference));
    c.edit(f);
    if (c.reseal) {
      // Objects go first: the envelope digests depend on the output root, so they must be derived
      // after it is final.
      testing::seal_objects(f.manifest);
      testing::seal_envelopes(f.manifest, f.parsed, f.context());
    }
    // If the edited manifest were accepted, kind_of would be empty and the comparison would fail,
    // so a case cannot pass unnoticed.
    EXPECT_EQ(kind_of([&] { parse_original(f); }), c.kind) << c.name;
  }
}

TEST(ResultManifest, TimesAtTheirBoundsAndTextFormsDecideAcceptance) {
  ResultFixture f(runtime::testing::spec_json(Spec::Inference));
  // Completed exactly 60 s ahead of the reader passes; the expiry equal to now does not.
  f.manifest["completed_unix"] = testing::NOW + 60;
  // The start moves along with the completion, giving a run of zero seconds and keeping the start
  // from falling out of line with the new completion time.
  f.manifest["started_unix"] = testing::NOW + 60;
  // Only the envelopes are sealed again, as the objects and their root have not changed.
  testing::seal_envelopes(f.manifest, f.parsed, f.context());
  EXPECT_FALSE(kind_of([&] { parse_original(f); }));
  // The same manifest is read at the very second of its expiry, which shows that the upper bound
  // is exclusive.
  EXPECT_EQ(kind_of([&] { parse_original(f, f.parsed.expires_unix); }), E::InvalidResult);

  const std::string text = f.manifest_text();
  const runtime::OutputKeyEnvelopeContext context = f.context();
  // Parses given bytes in place of the fixture's own text, with the expectation otherwise
  // unchanged.
  const auto parse = [&](std::string_view bytes) {
    parse_result_manifest(bytes,
                          ResultManifestExpectation{.output_context = context,
                                                    .lease_id = testing::LEASE_ID,
                                                    .spec = f.parsed,
                                                    .expires_unix = f.parsed.expires_unix,
                                                    .lease_generation = testing::LEASE_GENERATION,
                                                    .scope = OriginalResultScope{{1, 2, 3, 4}},
                                                    .now_unix = testing::NOW});
  };
  // Cutting the last character leaves the JSON unclosed.
  EXPECT_EQ(kind_of([&] { parse(text.substr(0, text.size() - 1)); }), E::InvalidResult);
  // A leading space is legal JSON, but the manifest must be in its exact canonical text.
  EXPECT_EQ(kind_of([&] { parse(" " + text); }), E::InvalidResult);
  // A whole manifest as an array of its member values is not a manifest: its digest names the
  // object form only.
  JsonArray positional;
  for (const auto& member : f.manifest.as_object()) positional.push_back(member.value);
  // The array is written canonically too, so its shape is the only reason left to refuse it.
  EXPECT_EQ(kind_of([&] { parse(runtime::canonical_json(Json(std::move(positional)))); }),
            E::InvalidResult);

  // Nested records may come in their positional form, and the null workload binding digest is
  // none.
  ResultFixture g(runtime::testing::spec_json(Spec::Inference));
  // A reference into the manifest, so the assignment below replaces the object in place.
  Json& first = g.manifest["output_manifest"]["objects"].as_array()[0];
  JsonArray values;
  // Values are copied out before the object is overwritten, because the assignment would destroy
  // the members being read.
  for (const auto& member : first.as_object()) values.push_back(member.value);
  first = Json(std::move(values));
  g.manifest["workload_binding_sha256"] = nullptr;
  // Nothing was sealed again after these edits, so acceptance also shows that neither the
  // positional form nor the null changes what the digests cover.
  EXPECT_FALSE(kind_of([&] { parse_original(g); }));
}

// Leaves the manifest valid and changes only the expected spec, to show that the scope and spec
// are checked against each other as well as against the manifest.
TEST(ResultManifest, AnOriginalScopeRefusesAKindThreeSpecWhateverTheManifestHolds) {
  ResultFixture f(runtime::testing::spec_json(Spec::Inference));
  runtime::CommonComputeExecutionSpec original = f.parsed;
  // Parsed only to obtain a real workload binding from a dub spec.
  const runtime::CommonComputeExecutionSpec dub = runtime::parse_execution_spec_kind(
      runtime::canonical_json(runtime::testing::spec_json(Spec::OriginalDub)), testing::NOW, true);
  // The binding is the one field moved over; the rest stays the inference spec that the manifest
  // was made for.
  original.workload_binding = dub.workload_binding;
  const runtime::OutputKeyEnvelopeContext context = f.context();
  EXPECT_EQ(kind_of([&] {
              parse_result_manifest(
                  f.manifest_text(),
                  ResultManifestExpectation{.output_context = context,
                                            .lease_id = testing::LEASE_ID,
                                            .spec = original,
                                            .expires_unix = original.expires_unix,
                                            .lease_generation = testing::LEASE_GENERATION,
                                            .scope = OriginalResultScope{{1, 2, 3, 4}},
                                            .now_unix = testing::NOW});
            }),
            E::InvalidResult);
}

}  // namespace
}  // namespace vellox_razod_agent::common_compute_result
