/*
 * Checks signed localize pipeline requests and receipts, their stage budgets and graph, native
 * generation observations, driver identities and relative paths, mostly by the error code that
 * each refusal carries. Requests and receipts start from the Python vectors; a test edits one
 * thing, signs again where the signature must still hold, and compares the code, with an empty
 * string meaning that nothing was thrown. The helpers `trust`, `resigned`, `parse_code`, `binding`
 * and `observation` build inputs that pass their checks, so a single edit accounts for the
 * refusal. Exact codes matter throughout, because they also show which check ran first.
 */
#include "common-localize/vellox-localize-contracts/src/pipeline.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common-localize/vellox-localize-contracts/src/documents.hpp"
#include "common-localize/vellox-localize-contracts/src/testing/fixtures.hpp"

namespace vellox_localize_contracts::pipeline {
namespace {

using base::JsonObject;
using testing::code_of;
using testing::NOW;
using testing::vector_bytes;
using testing::vectors;

// The trust that the request vector passes under: its signing key under its own id, and a minimum
// revocation epoch of 3, which is why the case with epoch 2 is refused. Tests that need another
// policy edit their own copy.
LocalizePipelineTrust trust() {
  LocalizePipelineTrust t;
  t.request_keyring["request-key.1"] = testing::public_key(1);
  t.minimum_revocation_epoch = 3;
  return t;
}

// The Python vector's request value, changed by `edit` and signed again with its key.
std::string resigned(const std::function<void(Json&)>& edit, bool fix_request_id = true) {
  // The vector is parsed anew on each call, so edits never leak from one case to the next.
  Json document = parse_canonical_value(vector_bytes("pipeline_request"), REQUEST_MAX_BYTES);
  edit(document);
  Json& payload = document["payload"];
  if (fix_request_id && payload.is_object()) {
    // The id is a digest of the payload without the id itself, so it is erased from a copy first.
    // `payload` refers into `document`, so the new id lands there before the signature below is
    // made; the reverse order would sign the old id. Callers pass false for `fix_request_id` when
    // a wrong id or a payload that is no object is the point of the case.
    Json reduced = payload;
    reduced.as_object().erase("request_id");
    payload["request_id"] =
        detail::tagged_sha256("VELLOX-LOCALIZE-PIPELINE-REQUEST-ID-V1", canonical_value(reduced));
  }
  // The signature covers the whole envelope except its own member, key id included, so a changed
  // `key_id` is signed correctly too and fails only because no such key is trusted.
  Json unsigned_document = document;
  unsigned_document.as_object().erase("signature");
  document["signature"] = testing::signature(1, "VELLOX-LOCALIZE-PIPELINE-REQUEST-V1",
                                             canonical_value(unsigned_document));
  return canonical_value(document);
}

// Returns the refusal code for `bytes` under the default trust, or an empty string when the
// request is accepted. `now` defaults to the fixture time, so results don't depend on the clock.
std::string parse_code(const std::string& bytes, std::uint64_t now = NOW) {
  return code_of([&] { parse_request(bytes, trust(), now); });
}

TEST(PipelineRequest, PythonSignedRequestVerifiesAndWritesBackByteForByte) {
  const std::string bytes = vector_bytes("pipeline_request");
  const SignedLocalizePipelineRequest request = parse_request(bytes, trust(), NOW);
  EXPECT_EQ(request.payload.request_id, vectors().at("pipeline_request_id"));
  // The payload passed here still carries its `request_id`; the derivation has to leave that
  // member out to arrive at the same value.
  EXPECT_EQ(derive_localize_pipeline_request_id(request.payload), request.payload.request_id);
  // Writing back must give the same bytes, because signatures are made over canonical text: a
  // member written in another order or form would no longer verify.
  EXPECT_EQ(canonical_document(request), bytes);
  EXPECT_EQ(descriptor_set_sha256(request.payload.stages[0]), vectors().at("descriptor_set_0"));
  EXPECT_EQ(request.payload.semantic_authority_sha256, std::nullopt);
  // A signature whose scalar is not reduced is refused, as Python's strict verifier refuses it.
  EXPECT_EQ(parse_code(vector_bytes("pipeline_request_malleated")),
            "localize_pipeline_invalid_signature");
  // Passes by not throwing; an exception here would fail the test.
  validate_dag(request.payload);
}

TEST(PipelineRequest, FirstFailureFollowsTheFixedOrder) {
  const std::string good = vector_bytes("pipeline_request");
  std::string spaced = good;
  spaced.insert(1, " ");
  std::string padded_signature = good;
  // The opening text `"signature":"` is 13 characters long, so `sig` is the first character of the
  // value and the next quote closes it. The padding goes just before that quote, leaving the JSON
  // canonical and only the signature's encoding wrong.
  const std::size_t sig = padded_signature.find("\"signature\":\"") + 13;
  padded_signature.insert(padded_signature.find('"', sig), "==");

  // The key is both in the keyring and revoked, and the signature is good. Revocation wins over
  // the keyring and is reported with its own code, not as an unknown key.
  LocalizePipelineTrust revoked_and_listed = trust();
  revoked_and_listed.revoked_key_ids.insert("request-key.1");
  EXPECT_EQ(code_of([&] { parse_request(good, revoked_and_listed, NOW); }),
            "localize_pipeline_revoked");

  struct Case {
    const char* name;
    std::string bytes;
    std::string code;
  };
  // Cases run roughly from the outermost check to the innermost: size and depth, JSON, canonical
  // text, schema, key, signature, then the claims against each other. Later cases are mostly
  // signed again after the edit, otherwise they would stop at the signature and never reach the
  // check they name. Empty input shares the code of oversized input, and so does nesting that is
  // too deep.
  const Case cases[] = {
      {"empty", "", "localize_pipeline_too_large"},
      {"over the bound", std::string(REQUEST_MAX_BYTES + 1, ' '), "localize_pipeline_too_large"},
      {"65 levels", std::string(65, '[') + std::string(65, ']') + "\n",
       "localize_pipeline_too_large"},
      {"not JSON", "{\"a\":}\n", "localize_pipeline_invalid_json"},
      {"a space", spaced, "localize_pipeline_noncanonical"},
      {"no final line feed", good.substr(0, good.size() - 1), "localize_pipeline_noncanonical"},
      {"a repeated key", "{\"a\":1,\"a\":1}\n", "localize_pipeline_noncanonical"},
      // A whole document has one text: its positional form is refused wherever it is read.
      {"top-level array",
       [&] {
         // The array is written in canonical form, so it gets past the text checks and is refused
         // for its shape alone.
         const Json d = parse_canonical_value(good, REQUEST_MAX_BYTES);
         return canonical_value(base::JsonArray{d.at("algorithm"), d.at("format"), d.at("version"),
                                                d.at("key_id"), d.at("payload"),
                                                d.at("signature")});
       }(),
       "localize_pipeline_invalid_schema"},
      {"extra claim", resigned([](Json& d) { d["payload"]["operation"] = "generate"; }),
       "localize_pipeline_invalid_schema"},
      {"payload as text", resigned([](Json& d) { d["payload"] = "e30"; }, false),
       "localize_pipeline_invalid_schema"},
      {"key id with a slash", resigned([](Json& d) { d["key_id"] = "request/key"; }),
       "localize_pipeline_invalid_schema"},
      {"unknown key", resigned([](Json& d) { d["key_id"] = "other-key"; }),
       "localize_pipeline_unknown_key"},
      {"padded signature", padded_signature, "localize_pipeline_invalid_signature"},
      {"signature over other claims",
       [&] {
         // `other` is canonical and its request id matches its changed claims. Putting the
         // vector's signature in place of its own, at the same length, leaves the signature as the
         // only thing wrong.
         std::string other = resigned([](Json& d) { d["payload"]["input_bytes"] = 999; });
         const std::size_t at = other.find("\"signature\":\"") + 13;
         const std::size_t good_at = good.find("\"signature\":\"") + 13;
         other.replace(at, 86, good.substr(good_at, 86));
         return other;
       }(),
       "localize_pipeline_invalid_signature"},
      {"request id not derived",
       resigned([](Json& d) { d["payload"]["request_id"] = testing::sha("other"); }, false),
       "localize_pipeline_invalid_schema"},
      {"same languages", resigned([](Json& d) { d["payload"]["target_language"] = "en"; }),
       "localize_pipeline_invalid_schema"},
      {"coverage 0", resigned([](Json& d) { d["payload"]["minimum_coverage_bps"] = 0; }),
       "localize_pipeline_invalid_schema"},
      {"coverage 65536 on reading",
       resigned([](Json& d) { d["payload"]["minimum_coverage_bps"] = 65536; }),
       "localize_pipeline_invalid_schema"},
      {"epoch below the minimum", resigned([](Json& d) { d["payload"]["revocation_epoch"] = 2; }),
       "localize_pipeline_invalid_schema"},
      {"semantic authority without a real driver",
       resigned([](Json& d) { d["payload"]["semantic_authority_sha256"] = testing::sha("a"); }),
       "localize_pipeline_invalid_schema"},
      {"input past the first stage", resigned([](Json& d) { d["payload"]["input_bytes"] = 4097; }),
       "localize_pipeline_invalid_binding"},
      {"stage budget past the pipeline's", resigned([](Json& d) {
         // This is 2097153 bytes. The number is well formed by itself and conflicts only with the
         // pipeline's own budget, hence an invalid binding and not an invalid schema.
         d["payload"]["stages"].at(1)["budget"]["max_memory_bytes"] = (1u << 21) + 1;
       }),
       "localize_pipeline_invalid_binding"},
      {"eight stages", resigned([](Json& d) {
         Json& stages = d["payload"]["stages"];
         while (stages.size() < 8) stages.as_array().push_back(stages.at(0));
       }),
       "localize_pipeline_invalid_schema"},
  };
  // The case name is printed on a mismatch, since the failing line is the same for every row.
  for (const Case& c : cases) EXPECT_EQ(parse_code(c.bytes), c.code) << c.name;

  // A nested record may be positional: the same binding as an array of its nine values. The
  // signature and the request id cover the object form, which the reader rebuilds.
  Json document = parse_canonical_value(good, REQUEST_MAX_BYTES);
  Json& stage = document["payload"]["stages"].at(0);
  // `stage` refers into `document`, so the array on the right is built completely from the old
  // object before the assignment replaces it. The values must stand in the record's member order,
  // as a positional reader has no names to go by.
  stage = base::JsonArray{stage["ordinal"],
                          stage["stage"],
                          stage["workload_class"],
                          stage["abi_sha256"],
                          stage["runtime_descriptor_sha256"],
                          stage["kernel_descriptor_sha256"],
                          stage["model_descriptor_sha256"],
                          stage["recipe_descriptor_sha256"],
                          stage["budget"]};
  const std::string positional = canonical_value(document);
  // Nothing is signed again here: the bytes differ from what was signed, yet the request is
  // accepted.
  EXPECT_EQ(parse_code(positional), "");
  // This one is signed correctly, so the refusal comes from the array holding one value where the
  // record needs nine.
  EXPECT_EQ(
      parse_code(resigned([](Json& d) { d["payload"]["stages"].at(0) = base::JsonArray{1}; })),
      "localize_pipeline_invalid_schema");
}

TEST(PipelineRequest, ValidityWindowAndLifetime) {
  // Builds a correctly signed request with the given validity window, so only the time checks can
  // refuse it.
  const auto window = [](std::uint64_t issued, std::uint64_t expires) {
    return resigned([=](Json& d) {
      d["payload"]["issued_unix"] = issued;
      d["payload"]["expires_unix"] = expires;
    });
  };
  // 87400 - 1000 is 86400 seconds, exactly the longest lifetime allowed. The start has a tolerance
  // of 120 seconds: 880 is accepted and 879 is not. The end has none and is exclusive: 87399 is
  // accepted, 87400 is expired.
  const std::string request = window(1000, 87400);
  EXPECT_EQ(parse_code(request, 880), "");
  EXPECT_EQ(parse_code(request, 87399), "");
  EXPECT_EQ(parse_code(request, 879), "localize_pipeline_expired");
  EXPECT_EQ(parse_code(request, 87400), "localize_pipeline_expired");
  // One second longer, 86401, is refused as a schema error although 2000 lies well inside the
  // window: the lifetime is a rule about the claims, not about the current time.
  EXPECT_EQ(parse_code(window(1000, 87401), 2000), "localize_pipeline_invalid_schema");
  // Near the end of time the window's sum saturates instead of wrapping.
  const std::uint64_t last = UINT64_MAX;
  // With `now` at `last - 1`, adding the 120 seconds of tolerance in wrapping arithmetic would
  // give 118, far below the issue time, and a valid request would look as if it came from the
  // future.
  EXPECT_EQ(parse_code(window(last - 100, last), last - 1), "");
}

TEST(PipelineEnumerations, ReadNamesOrOneMemberObjectsOnly) {
  EXPECT_EQ(read_stage_kind(Json("asr")), LocalizeStageKind::Asr);
  EXPECT_EQ(read_stage_kind(Json(JsonObject{{"tts", nullptr}})), LocalizeStageKind::Tts);
  EXPECT_EQ(read_workload_class(Json("localize.asr")), LocalizeWorkloadClass::Asr);
  // The object form needs exactly one member whose value is null. Names are matched exactly, with
  // no trimming and no change of case.
  for (const Json& refused :
       {Json("ASR"), Json(" asr"), Json("asr "), Json(JsonObject{{"tts", 1}}), Json(JsonObject{}),
        Json(JsonObject{{"tts", nullptr}, {"mix", nullptr}}), Json(1), Json(nullptr),
        Json(base::JsonArray{Json("asr")})}) {
    EXPECT_THROW(read_stage_kind(refused), RecordRefused) << base::write_json(refused);
  }
  // Workload class names have a dot where this has an underscore.
  EXPECT_THROW(read_workload_class(Json("localize_asr")), RecordRefused);
  EXPECT_THROW(read_platform(Json(0)), RecordRefused);
  // Written back always as the plain name.
  LocalizeStageBinding binding;
  binding.stage = read_stage_kind(Json(JsonObject{{"tts", nullptr}}));
  EXPECT_EQ(binding.to_json().at("stage"), Json("tts"));
}

// A valid stage for the budget and graph tests. The ordinal goes into every digest except the
// ABI's, so stages with different ordinals share no descriptors; two stages with the same model
// would be refused as a collision. The workload class is derived from the stage because the two
// must agree, and a budget of ones fits under the ceilings used below.
LocalizeStageBinding binding(std::uint8_t ordinal, LocalizeStageKind stage) {
  LocalizeStageBinding b;
  b.ordinal = ordinal;
  b.stage = stage;
  b.workload_class = workload_class_of(stage);
  b.abi_sha256 = testing::sha("abi");
  b.runtime_descriptor_sha256 = testing::sha("runtime " + std::to_string(ordinal));
  b.kernel_descriptor_sha256 = testing::sha("kernel " + std::to_string(ordinal));
  b.model_descriptor_sha256 = testing::sha("model " + std::to_string(ordinal));
  b.recipe_descriptor_sha256 = testing::sha("recipe " + std::to_string(ordinal));
  b.budget = {1, 1, 1, 1, 1, 1, 1};
  return b;
}

TEST(PipelineStages, BudgetAndGraphChecks) {
  using S = LocalizeStageKind;
  // These limits are all accepted together. The duration is 86400000 milliseconds, or 24 hours,
  // and one millisecond more is refused below.
  const LocalizePipelineBudget ceiling = {8589934592,   137438953472, 274877906944,
                                          100000000000, 86400000,     3600000000};
  std::vector<LocalizeStageBinding> dub;
  for (const S s : {S::Asr, S::Translate, S::Tts, S::DurationFit, S::Mix}) {
    // The size before the push is the stage's position, so the ordinals run from 0 to 4 in list
    // order, as the budget check requires.
    dub.push_back(binding(static_cast<std::uint8_t>(dub.size()), s));
  }
  const auto budget_code = [&](std::vector<LocalizeStageBinding> stages, LocalizePipelineBudget p) {
    return code_of([&] { validate_stage_budgets(stages, p); });
  };
  EXPECT_EQ(budget_code(dub, ceiling), "");
  LocalizePipelineBudget over = ceiling;
  over.max_duration_millis = 86400001;
  EXPECT_EQ(budget_code(dub, over), "localize_pipeline_invalid_schema");
  auto edited = dub;
  edited[4].workload_class = LocalizeWorkloadClass::Tts;  // "mix" runs under separation
  EXPECT_EQ(budget_code(edited, ceiling), "localize_pipeline_invalid_schema");
  edited = dub;
  // The stages stay in place while ordinals 1 and 2 trade, so the list reads 0, 2, 1, 3, 4. In a
  // request this is a schema error; the same swap in a receipt is an invalid binding.
  std::swap(edited[1].ordinal, edited[2].ordinal);
  EXPECT_EQ(budget_code(edited, ceiling), "localize_pipeline_invalid_schema");
  edited = dub;
  // Digests must be lower-case hex, so one capital letter is enough for a refusal.
  edited[0].abi_sha256[3] = 'A';
  EXPECT_EQ(budget_code(edited, ceiling), "localize_pipeline_invalid_schema");
  edited = dub;
  // Stage 2 asks for 5 and the other four for 1 each, 9 in total, yet a pipeline limit of 5 is
  // enough: each stage is compared with the limit by itself, not the sum. With a limit of 4, stage
  // 2 alone exceeds it.
  edited[2].budget.max_memory_bytes = 5;
  LocalizePipelineBudget tight = ceiling;
  tight.max_memory_bytes = 5;
  EXPECT_EQ(budget_code(edited, tight), "");
  tight.max_memory_bytes = 4;
  EXPECT_EQ(budget_code(edited, tight), "localize_pipeline_invalid_binding");
  edited = dub;
  // One above the pipeline ceiling as well, but the answer is an invalid schema, not an invalid
  // binding: the fixed limit for a stage is tested before the comparison with the pipeline.
  edited[0].budget.max_energy_millijoules = 3600000001;
  EXPECT_EQ(budget_code(edited, ceiling), "localize_pipeline_invalid_schema");

  const auto dag = [](LocalizePipelineKind kind, std::vector<LocalizeStageBinding> stages) {
    return code_of([&] { validate_stage_dag(kind, stages); });
  };
  EXPECT_EQ(dag(LocalizePipelineKind::AudioDub, dub), "");
  auto full = dub;
  // Separation is an optional first stage of a dub. Ordinal 9 at the front is accepted, so the
  // graph check goes by list order and leaves ordinals to the budget check; here the 9 only keeps
  // the digests distinct from the others.
  full.insert(full.begin(), binding(9, S::Separation));
  EXPECT_EQ(dag(LocalizePipelineKind::AudioDub, full), "");
  auto reversed = full;
  // Speech recognition now comes before separation. All the required stages are present, so only
  // their order is refused.
  std::swap(reversed[0], reversed[1]);
  EXPECT_EQ(dag(LocalizePipelineKind::AudioDub, reversed), "localize_pipeline_invalid_dag");
  EXPECT_EQ(dag(LocalizePipelineKind::AudioDub, {dub.begin(), dub.end() - 1}),
            "localize_pipeline_invalid_dag");
  EXPECT_EQ(dag(LocalizePipelineKind::TextLocalization, dub), "localize_pipeline_invalid_dag");
  EXPECT_EQ(dag(LocalizePipelineKind::AudioDub, {}), "localize_pipeline_invalid_dag");
  auto shared_model = dub;
  // The order of stages is still valid. Translation and duration fitting now name the same model,
  // which has its own code, a collision.
  shared_model[3].model_descriptor_sha256 = shared_model[1].model_descriptor_sha256;
  EXPECT_EQ(dag(LocalizePipelineKind::AudioDub, shared_model), "localize_pipeline_collision");
}

// A valid observation whose numbers agree: the stages' 600000 and 400000 nanoseconds plus 500000
// unattributed make the elapsed 1500000, and 1.5 milliseconds rounds up to 2. A change to one of
// these numbers needs the others changed with it. The optional isolation startup time is left
// unset.
LocalizeNativeGenerationObservation observation() {
  LocalizeNativeGenerationObservation o;
  o.format = std::string(OBSERVATION_FORMAT);
  o.version = 1;
  o.gpu_uuid_sha256 = o.kernel_manifest_sha256 = o.engine_pack_id = o.model_pack_id =
      o.semantic_worker_sha256 = o.input_sha256 = testing::sha("x");
  o.input_kind = "quarn_natural_carrier_v4";
  o.timing.format = std::string(TIMING_FORMAT);
  o.timing.schema = 1;
  o.timing.elapsed_nanos = 1'500'000;
  o.timing.elapsed_millis = 2;
  o.timing.unattributed_nanos = 500'000;
  o.timing.stages = {{"asr", 1, 0, 0, 600'000}, {"translate", 1, 0, 0, 400'000}};
  return o;
}

TEST(NativeGenerationObservation, ReadsPositionallyAndValidatesInOrder) {
  const LocalizeNativeGenerationObservation o = observation();
  const auto check = [](const LocalizeNativeGenerationObservation& value) {
    return code_of([&] { validate_native_generation_observation(value); });
  };
  EXPECT_EQ(check(o), "");
  // Round trip, with and without the optional last member, in both forms.
  EXPECT_EQ(LocalizeNativeGenerationObservation::from_json(o.to_json()), o);
  // Ten values in the record's member order. The optional isolation startup time would come last
  // and may simply be left off, giving a shorter array.
  Json array = base::JsonArray{};
  for (const auto* name :
       {"format", "version", "gpu_uuid_sha256", "kernel_manifest_sha256", "engine_pack_id",
        "model_pack_id", "semantic_worker_sha256", "input_sha256", "timing", "input_kind"}) {
    array.as_array().push_back(o.to_json().at(name));
  }
  EXPECT_EQ(LocalizeNativeGenerationObservation::from_json(array), o);
  // Unknown members are refused at depth too, here inside one stage of the timing record.
  Json extra_stage_key = o.to_json();
  extra_stage_key["timing"]["stages"].at(0)["gpu"] = 1;
  EXPECT_THROW(LocalizeNativeGenerationObservation::from_json(extra_stage_key), RecordRefused);

  struct Case {
    const char* name;
    std::function<void(LocalizeNativeGenerationObservation&)> edit;
    const char* code;
  };
  // Each edit breaks one rule. Stage names must ascend, so "translate" before "asr" fails. With
  // 400000 unattributed the parts add up to 1400000 against an elapsed 1500000; that is a conflict
  // between valid fields, so it is the one row with an invalid binding.
  const Case cases[] = {
      {"isolation 0", [](auto& v) { v.isolation_startup_nanos = 0; },
       "localize_pipeline_invalid_schema"},
      {"millis not rounded up", [](auto& v) { v.timing.elapsed_millis = 1; },
       "localize_pipeline_invalid_schema"},
      {"descending stages", [](auto& v) { std::swap(v.timing.stages[0], v.timing.stages[1]); },
       "localize_pipeline_invalid_schema"},
      {"v3 with asr", [](auto& v) { v.input_kind = "quarn_natural_carrier_v3"; },
       "localize_pipeline_invalid_schema"},
      {"upper-case digest", [](auto& v) { v.engine_pack_id[0] = 'A'; },
       "localize_pipeline_invalid_schema"},
      {"total not the sum", [](auto& v) { v.timing.unattributed_nanos = 400'000; },
       "localize_pipeline_invalid_binding"},
  };
  for (const Case& c : cases) {
    LocalizeNativeGenerationObservation edited = o;
    c.edit(edited);
    EXPECT_EQ(check(edited), c.code) << c.name;
  }
  // An exact multiple is not rounded further: 600000 + 400000 + 1000000 is 2000000 nanoseconds,
  // which must be reported as 2 milliseconds, and 3 is refused.
  LocalizeNativeGenerationObservation exact = o;
  exact.timing.elapsed_nanos = 2'000'000;
  exact.timing.unattributed_nanos = 1'000'000;
  EXPECT_EQ(check(exact), "");
  exact.timing.elapsed_millis = 3;
  EXPECT_EQ(check(exact), "localize_pipeline_invalid_schema");
}

// Receipts are signed with key 2 while requests use key 1, so neither keyring accepts the other's
// signatures.
Keyring receipt_keyring() { return {{"receipt-key", testing::public_key(2)}}; }

TEST(PipelineReceipt, PythonReceiptVerifiesAndSigningAgainGivesTheSameBytes) {
  const std::string bytes = vector_bytes("pipeline_receipt");
  const std::string request_id = vectors().at("pipeline_request_id");
  const SignedLocalizePipelineReceipt receipt =
      verify_localize_pipeline_receipt(bytes, receipt_keyring(), request_id, NOW);
  EXPECT_EQ(canonical_document(receipt), bytes);
  LocalizePipelineReceiptClaims claims = receipt.payload;
  // Signing fills in the receipt id, so the claims go in without one. Getting the vector's bytes
  // back shows that both the derived id and the signature are deterministic.
  claims.receipt_id.clear();
  EXPECT_EQ(sign_localize_pipeline_receipt("receipt-key", testing::seed(2), claims), bytes);

  const auto verify_code = [&](const std::string& text, std::string_view id, std::uint64_t now) {
    return code_of([&] { verify_localize_pipeline_receipt(text, receipt_keyring(), id, now); });
  };
  // The request id and the time are supplied by the caller, and a mismatch in either is an invalid
  // binding. Expiry is exclusive here as well, but unlike a request, an expired receipt doesn't
  // get the expired code.
  EXPECT_EQ(verify_code(bytes, testing::sha("other"), NOW), "localize_pipeline_invalid_binding");
  EXPECT_EQ(verify_code(bytes, request_id, testing::EXPIRES), "localize_pipeline_invalid_binding");
  EXPECT_EQ(code_of([&] { verify_localize_pipeline_receipt(bytes, {}, request_id, NOW); }),
            "localize_pipeline_unknown_key");
  // The key id is known but maps to another public key, so the lookup succeeds and the signature
  // check fails.
  EXPECT_EQ(code_of([&] {
              verify_localize_pipeline_receipt(bytes, {{"receipt-key", testing::public_key(3)}},
                                               request_id, NOW);
            }),
            "localize_pipeline_invalid_signature");
}

TEST(PipelineReceipt, ShapeCheckRefusesBrokenStagesAndAuthority) {
  // Parsing takes no keyring, so the claims can be edited and passed to the shape check directly,
  // without signing them again.
  const LocalizePipelineReceiptClaims good =
      parse_canonical_receipt(vector_bytes("pipeline_receipt")).payload;
  const auto shape = [](const LocalizePipelineReceiptClaims& c) {
    return code_of([&] { validate_receipt_shape(c); });
  };
  // An assertion that stops the test: if the unedited claims failed, the refusals below would say
  // nothing about the edits.
  ASSERT_EQ(shape(good), "");
  struct Case {
    const char* name;
    std::function<void(LocalizePipelineReceiptClaims&)> edit;
    const char* code;
  };
  const Case cases[] = {
      {"receipt id of three characters", [](auto& c) { c.receipt_id = "abc"; },
       "localize_pipeline_invalid_schema"},
      {"universal translation", [](auto& c) { c.universal_translation_implemented = true; },
       "localize_pipeline_invalid_schema"},
      {"probe with stages",
       [](auto& c) {
         // The stages of the vector are kept, and a probe may not carry any.
         c.operation = LocalizePipelineOperation::Probe;
         c.status = LocalizePipelineReceiptStatus::Verified;
       },
       "localize_pipeline_invalid_schema"},
      {"semantic evidence from a conformance driver",
       [](auto& c) { c.stages[1].semantic_evidence_sha256 = testing::sha("e"); },
       "localize_pipeline_invalid_binding"},
      {"ordinals swapped", [](auto& c) { std::swap(c.stages[0].ordinal, c.stages[1].ordinal); },
       "localize_pipeline_invalid_binding"},
      {"extract in the target language", [](auto& c) { c.stages[0].language = "es-419"; },
       "localize_pipeline_invalid_binding"},
      {"coverage 0", [](auto& c) { c.stages[2].coverage_bps = 0; },
       "localize_pipeline_invalid_binding"},
      {"coverage 10001", [](auto& c) { c.stages[2].coverage_bps = 10001; },
       "localize_pipeline_invalid_binding"},
      {"chain broken", [](auto& c) { c.stages[1].input_sha256 = testing::sha("other"); },
       "localize_pipeline_invalid_binding"},
      {"total operations", [](auto& c) { c.total_operations += 1; },
       "localize_pipeline_invalid_binding"},
      {"sum past 64 bits",
       [](auto& c) {
         // The stated total is also set to the maximum, so a sum that merely stopped at
         // `UINT64_MAX` would match it. The refusal shows that overflow counts as an error in
         // itself.
         c.stages[0].energy_millijoules = UINT64_MAX;
         c.total_energy_millijoules = UINT64_MAX;
       },
       "localize_pipeline_invalid_binding"},
      {"output not the last stage's", [](auto& c) { c.output_sha256 = c.stages[0].output_sha256; },
       "localize_pipeline_invalid_binding"},
      {"observation on a conformance receipt",
       [](auto& c) { c.native_generation_observation = observation(); },
       "localize_pipeline_invalid_binding"},
  };
  for (const Case& c : cases) {
    LocalizePipelineReceiptClaims edited = good;
    c.edit(edited);
    EXPECT_EQ(shape(edited), c.code) << c.name;
  }
  // Any reported duration is accepted.
  LocalizePipelineReceiptClaims any_duration = good;
  // Durations are not added up the way energy is: the maximum in one stage overflows no total.
  any_duration.stages[1].duration_millis = UINT64_MAX;
  EXPECT_EQ(shape(any_duration), "");
}

TEST(PipelineReceipt, ReadingRules) {
  const Json good = parse_canonical_receipt(vector_bytes("pipeline_receipt")).payload.to_json();
  // Positional claims read as the object form; 43 or 45 values are refused.
  base::JsonArray positional;
  // Relies on `to_json` writing members in the record's positional order.
  for (const base::JsonMember& member : good.as_object()) positional.push_back(member.value);
  // The two optional members are left out of the object form when unset, but a positional record
  // can't skip them. Nulls at indexes 40 and 41 hold their places and bring the array to the
  // required 44 values.
  positional.insert(positional.begin() + 40, 2, Json(nullptr));  // no observation, no audio unit
  EXPECT_EQ(LocalizePipelineReceiptClaims::from_json(Json(positional)),
            LocalizePipelineReceiptClaims::from_json(good));
  base::JsonArray shorter(positional.begin(), positional.end() - 1);
  EXPECT_THROW(LocalizePipelineReceiptClaims::from_json(Json(shorter)), RecordRefused);
  // From here on `positional` has 45 values; the nested payload further down drops the last one to
  // get back to 44.
  positional.push_back(Json(1));
  EXPECT_THROW(LocalizePipelineReceiptClaims::from_json(Json(positional)), RecordRefused);

  struct Case {
    const char* member;
    Json value;
    bool reads;
  };
  // Reading checks types, not meaning: `UINT64_MAX` reads as a version, while 1.0 and -1 do not,
  // since a version must be an unsigned integer. Null stands for an unset optional member.
  const Case cases[] = {
      {"capable", Json(nullptr), true},
      {"capable", Json(1), false},
      {"status", Json(JsonObject{{"verified", nullptr}}), true},
      {"status", Json("Verified"), false},
      {"version", Json(1.0), false},
      {"version", Json(-1), false},
      {"version", Json(UINT64_MAX), true},
      {"output_sha256", Json(nullptr), true},
      {"payload_extra", Json(1), false},
      {"native_generation_observation", Json(nullptr), true},
  };
  for (const Case& c : cases) {
    Json edited = good;
    // Replaces the member, or adds it when the claims lack it, as with `payload_extra`.
    edited[c.member] = c.value;
    bool reads = true;
    try {
      const LocalizePipelineReceiptClaims claims = LocalizePipelineReceiptClaims::from_json(edited);
      // Two kinds of optional member are written back differently: an unset observation is left
      // out, an unset output digest is written as null. Mixing them up would change the canonical
      // text and with it the signed bytes.
      if (std::string_view(c.member) == "native_generation_observation") {
        EXPECT_EQ(claims.to_json().find("native_generation_observation"), nullptr);
      }
      if (std::string_view(c.member) == "output_sha256") {
        EXPECT_TRUE(claims.to_json().at("output_sha256").is_null());
      }
    } catch (const RecordRefused&) {
      reads = false;
    }
    EXPECT_EQ(reads, c.reads) << c.member << " " << base::write_json(c.value);
  }
  // A whole receipt is read only as an object, whatever form its claims take.
  const Json envelope = parse_canonical_value(vector_bytes("pipeline_receipt"), RECEIPT_MAX_BYTES);
  Json nested = envelope;
  nested["payload"] = Json(base::JsonArray(positional.begin(), positional.end() - 1));
  EXPECT_EQ(code_of([&] { parse_canonical_receipt(canonical_value(nested)); }), "");
  const Json whole =
      base::JsonArray{envelope.at("algorithm"), envelope.at("format"), envelope.at("version"),
                      envelope.at("key_id"),    nested.at("payload"),  envelope.at("signature")};
  EXPECT_EQ(code_of([&] { parse_canonical_receipt(canonical_value(whole)); }),
            "localize_pipeline_invalid_schema");
  // The stage receipt: ordinal and coverage bounds on reading.
  Json stage = good.at("stages").at(0);
  // The ordinal must fit in 8 bits, so 255 is the largest that reads.
  stage["ordinal"] = 255;
  EXPECT_NO_THROW(LocalizeStageReceipt::from_json(stage));
  stage["ordinal"] = 256;
  EXPECT_THROW(LocalizeStageReceipt::from_json(stage), RecordRefused);
  // The ordinal is made valid again so that the next refusal can come only from the coverage.
  // Reading refuses what doesn't fit in 16 bits; the narrower range, which shuts out 0 and 10001,
  // belongs to the shape check.
  stage["ordinal"] = 0;
  stage["coverage_bps"] = 65536;
  EXPECT_THROW(LocalizeStageReceipt::from_json(stage), RecordRefused);
  EXPECT_THROW(read_stage_receipts(Json(JsonObject{})), RecordRefused);
  EXPECT_THROW(read_stage_receipts(Json(base::JsonArray{Json("x")})), RecordRefused);
}

TEST(PipelineErrors, CodesInDeclarationOrder) {
  // The position in this table is the enumerator's numeric value: index 8, for example, must be
  // the expired code. Reordering the enum or inserting into it breaks the test. The loop covers
  // only what is listed, so a new code needs a line here as well.
  const char* expected[] = {"localize_pipeline_too_large",
                            "localize_pipeline_invalid_json",
                            "localize_pipeline_noncanonical",
                            "localize_pipeline_invalid_schema",
                            "localize_pipeline_unknown_key",
                            "localize_pipeline_invalid_signature",
                            "localize_pipeline_invalid_binding",
                            "localize_pipeline_invalid_dag",
                            "localize_pipeline_expired",
                            "localize_pipeline_revoked",
                            "localize_pipeline_acquisition_unavailable",
                            "localize_pipeline_unsafe_path",
                            "localize_pipeline_integrity",
                            "localize_pipeline_unapproved_class",
                            "localize_pipeline_unapproved_driver",
                            "localize_pipeline_semantic_authority_required",
                            "localize_pipeline_capacity",
                            "localize_pipeline_budget",
                            "localize_pipeline_replay",
                            "localize_pipeline_collision",
                            "localize_pipeline_store_already_open",
                            "localize_pipeline_driver_failure",
                            "localize_pipeline_storage",
                            "localize_pipeline_corrupt"};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(code(static_cast<LocalizePipelineError>(i)), expected[i]);
  }
}

}  // namespace
}  // namespace vellox_localize_contracts::pipeline

namespace vellox_localize_contracts::pipeline {
namespace {

TEST(PipelineTrust, DriverIdentitiesAndRelativePaths) {
  // The driver's authority and its semantic authority digest go together: an installed real model
  // must have the digest and a conformance driver must not. Both mismatches are tested below, each
  // beside the corrected form.
  LocalizeDriverIdentity identity{"Driver.One:2", testing::sha("d"), testing::sha("s"),
                                  testing::sha("a"), LocalizeDriverAuthority::RealModelInstalled};
  const auto shape = [](const LocalizeDriverIdentity& i) {
    return code_of([&] { validate_driver_identity_shape(i); });
  };
  EXPECT_EQ(shape(identity), "");
  LocalizeDriverIdentity conformance = identity;
  conformance.driver_authority = LocalizeDriverAuthority::ConformanceOnlyDeterministic;
  EXPECT_EQ(shape(conformance), "localize_pipeline_unapproved_driver");
  conformance.semantic_authority_sha256.reset();
  EXPECT_EQ(shape(conformance), "");
  identity.semantic_authority_sha256.reset();
  EXPECT_EQ(shape(identity), "localize_pipeline_unapproved_driver");
  // The conformance identity was valid just before this line, so the length of 129 characters is
  // the sole reason for refusal.
  conformance.driver_id = std::string(129, 'd');
  EXPECT_EQ(shape(conformance), "localize_pipeline_unapproved_driver");

  for (const char* path : {"a", "a/b.c", "A b/C"}) EXPECT_TRUE(safe_relative_path(path)) << path;
  // Strings and not literals, because two of the paths are generated. The path of 129 characters
  // is far shorter than the one of 513, so it fails on the length of a single segment. `\xc2\x80`
  // is the UTF-8 form of U+0080, a control character outside ASCII.
  for (const std::string& path :
       std::vector<std::string>{"", "/a", "a\\b", "a//b", "a/./b", "../a", "a/", "a\tb", "a\x7f",
                                "a\xc2\x80", std::string(513, 'a'), std::string(129, 'a')}) {
    EXPECT_FALSE(safe_relative_path(path)) << path;
  }
}

}  // namespace
}  // namespace vellox_localize_contracts::pipeline
