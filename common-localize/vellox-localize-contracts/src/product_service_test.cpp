/*
 * Exercises the product service's canonical JSON reader, base64url and label checks, keyrings,
 * configuration rules, signed requests and signed receipts, mostly by comparing stable error
 * codes. Failing calls run inside a lambda given to code_of, and an empty string means the call
 * raised no error. The later tests share a chain of builders: a pipeline request is edited and
 * signed first, its id, digest and bytes are then embedded in a product request, and that request
 * is signed last. Receipt claims are in turn copied from those request claims. Fixed byte vectors
 * tie the output to the Python writer, while table-driven cases each edit a copy of a valid value.
 */
#include "common-localize/vellox-localize-contracts/src/product_service.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/base64.hpp"
#include "common-localize/vellox-localize-contracts/src/testing/fixtures.hpp"

namespace vellox_localize_contracts::product_service {
namespace {

using base::JsonObject;
using testing::code_of;
using testing::NOW;
using testing::sha;
using testing::vector_bytes;
using testing::vectors;

// The table is positional: index i is cast to the error kind, so inserting or reordering
// enumerators breaks this test even when the code strings stay the same. Index 4, for example,
// must yield the noncanonical code.
TEST(ProductServiceErrors, EveryCodeAndBothConversions) {
  const char* codes[] = {"localize_product_service_disabled",
                         "localize_product_service_invalid_arguments",
                         "localize_product_service_too_large",
                         "localize_product_service_invalid_json",
                         "localize_product_service_noncanonical",
                         "localize_product_service_invalid_schema",
                         "localize_product_service_unknown_key",
                         "localize_product_service_invalid_signature",
                         "localize_product_service_invalid_binding",
                         "localize_product_service_expired",
                         "localize_product_service_revoked",
                         "localize_product_service_replay",
                         "localize_product_service_collision",
                         "localize_product_service_already_open",
                         "localize_product_service_unsafe_path",
                         "localize_product_service_integrity",
                         "localize_product_service_unsupported_platform",
                         "localize_product_service_acquisition_unavailable",
                         "localize_product_service_cleanup_failed",
                         nullptr,
                         "localize_product_service_storage",
                         "localize_product_service_internal"};
  for (std::size_t i = 0; i < std::size(codes); ++i) {
    // Index 19 has no fixed string to compare, so it is skipped, yet it must keep its slot:
    // without the null entry, storage would be checked against kind 19 instead of 20.
    if (codes[i] == nullptr) continue;
    EXPECT_EQ(LocalizeProductServiceError(static_cast<LocalizeProductServiceErrorKind>(i)).code(),
              codes[i]);
  }
  using P = pipeline::LocalizePipelineError;
  // These two pipeline errors keep their own localize_pipeline_ code through the conversion, while
  // the errors in the table below are renamed to a product service code. Callers that match on
  // codes therefore have to expect both prefixes.
  EXPECT_EQ(from_pipeline(P::TooLarge).code(), "localize_pipeline_too_large");
  EXPECT_EQ(from_pipeline(P::Capacity).code(), "localize_pipeline_capacity");
  const std::pair<P, const char*> mapped[] = {
      {P::Expired, "localize_product_service_expired"},
      {P::Revoked, "localize_product_service_revoked"},
      {P::UnsafePath, "localize_product_service_unsafe_path"},
      {P::Integrity, "localize_product_service_integrity"},
      {P::Replay, "localize_product_service_replay"},
      {P::Collision, "localize_product_service_collision"},
      {P::StoreAlreadyOpen, "localize_product_service_already_open"}};
  for (const auto& [error, code] : mapped) EXPECT_EQ(from_pipeline(error).code(), code);
  // Also positional, indexed by the raw acquisition error number from 0 to 13. Numbers 9, 10, 11
  // and 13 share the acquisition_unavailable code, so the conversion cannot be reversed.
  const char* acquisition[] = {"localize_product_service_invalid_json",
                               "localize_product_service_noncanonical",
                               "localize_product_service_invalid_schema",
                               "localize_product_service_unknown_key",
                               "localize_product_service_invalid_signature",
                               "localize_product_service_invalid_binding",
                               "localize_product_service_expired",
                               "localize_product_service_revoked",
                               "localize_product_service_unsafe_path",
                               "localize_product_service_acquisition_unavailable",
                               "localize_product_service_acquisition_unavailable",
                               "localize_product_service_acquisition_unavailable",
                               "localize_product_service_cleanup_failed",
                               "localize_product_service_acquisition_unavailable"};
  for (std::uint8_t v = 0; v < std::size(acquisition); ++v) {
    // The cast to int matters for the failure message: a std::uint8_t is streamed as a character,
    // which would be unprintable for these small values.
    EXPECT_EQ(from_acquisition(v).code(), acquisition[v]) << int(v);
  }
}

TEST(ProductServicePrimitives, ExactReaderRefusesEveryOtherSpelling) {
  // The limit of 1 << 20 is 1,048,576 bytes, far above any text in the table, so a too_large
  // result there comes from another bound than the byte limit.
  const auto read = [](std::string_view text) {
    return code_of([&] { parse_canonical_value(text, 1 << 20); });
  };
  EXPECT_EQ(read("{}\n"), "");
  struct Case {
    std::string text;
    const char* code;
  };
  // Three kinds of refusal are told apart. Empty text and 65 nested arrays are too_large, so that
  // code also covers emptiness and depth. A lone blank or a raw tab inside a string is
  // invalid_json. Text that differs from the one accepted spelling is noncanonical: unsorted or
  // repeated keys, a missing, doubled or CRLF line end, needless escapes, upper-case hex, -0 and
  // exponents. The last row shows that an escaped tab and the extreme unsigned and signed 64-bit
  // integers are accepted.
  const Case cases[] = {
      {"", "localize_product_service_too_large"},
      {" \n", "localize_product_service_invalid_json"},
      {"\"a\tb\"\n", "localize_product_service_invalid_json"},
      {"{\"b\":1,\"a\":2}\n", "localize_product_service_noncanonical"},
      {"{}", "localize_product_service_noncanonical"},
      {"{}\r\n", "localize_product_service_noncanonical"},
      {"{}\n\n", "localize_product_service_noncanonical"},
      {"{\"a\":1,\"a\":1}\n", "localize_product_service_noncanonical"},
      {"\"\\u00e9\"\n", "localize_product_service_noncanonical"},
      {"\"\\/\"\n", "localize_product_service_noncanonical"},
      {"\"\\u001F\"\n", "localize_product_service_noncanonical"},
      {"-0\n", "localize_product_service_noncanonical"},
      {"1e2\n", "localize_product_service_noncanonical"},
      // Beyond both 64-bit ranges an integer is a double in the localize value model, whose text
      // is never digits alone.
      {"18446744073709551616\n", "localize_product_service_noncanonical"},
      {std::string(65, '[') + std::string(65, ']') + "\n", "localize_product_service_too_large"},
      {"[\"\\t\",18446744073709551615,-9223372036854775808,1.5]\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(read(c.text), c.code) << c.text;
  // The closing newline counts towards the limit: the braces alone would fit in 2 bytes, but the
  // document has 3.
  EXPECT_EQ(code_of([] { parse_canonical_value("{}\n", 2); }),
            "localize_product_service_too_large");
  // The Python writer's bytes.
  EXPECT_EQ(canonical_value(parse_canonical_value(vector_bytes("canonical_tricky"), 1 << 20)),
            vector_bytes("canonical_tricky"));
}

TEST(ProductServicePrimitives, Base64LabelsLanguagesAndSorting) {
  // Lengths 0 to 5 meet each remainder modulo 3 twice, and so each padding length. The bytes start
  // at 0xfb because they produce the two characters in which the alphabets differ: fb fc fd is
  // "+/z9" in standard base64 and "-_z9" in base64url.
  for (int n = 0; n < 6; ++n) {
    base::Bytes data;
    for (int i = 0; i < n; ++i) data.push_back(static_cast<std::uint8_t>(0xfb + i));
    const std::string url = vector_bytes("base64url_" + std::to_string(n));
    EXPECT_EQ(base::base64_encode(data), vector_bytes("base64_padded_" + std::to_string(n)));
    EXPECT_EQ(exact_base64url(base::to_string(data)), url);
    EXPECT_EQ(decode_exact(url), base::to_string(data));
    // The padded and standard-alphabet spellings of the same bytes are refused.
    const std::string padded = vector_bytes("base64_padded_" + std::to_string(n));
    // The two spellings agree only for zero bytes. Length 3 needs no padding but still differs
    // through its alphabet, so it reaches the refusal check too.
    if (padded != url) {
      EXPECT_EQ(code_of([&] { decode_exact(padded); }), "localize_product_service_invalid_schema")
          << padded;
    }
  }
  // Two characters carry 12 bits, of which 8 form the byte and 4 must be zero. Here x is 49,
  // binary 110001, so a stray low bit is set; the exact spelling of the byte 0xfb is "-w".
  // Accepting both would give one byte two encodings.
  EXPECT_EQ(code_of([] { decode_exact("-x"); }), "localize_product_service_invalid_schema");
  // A single character carries 6 bits, too few for a byte, so no input encodes to this length.
  EXPECT_EQ(code_of([] { decode_exact("a"); }), "localize_product_service_invalid_schema");
  for (const char* tag : {"en", "es-419", "zh-x-yue", "a1-b2-c3"}) EXPECT_TRUE(valid_language(tag));
  // Covers upper case, a one-letter tag, a hyphen at either end or doubled, an underscore, and a
  // tag of 36 characters.
  for (const std::string& tag :
       std::vector<std::string>{"EN", "e", "-en", "en-", "en--gb", std::string(36, 'a'), "en_gb"}) {
    EXPECT_FALSE(valid_language(tag)) << tag;
  }
  // The second argument is the longest length allowed: 129 characters fail against 128. Labels
  // also refuse upper case, which is why key ids and game ids in this suite are written in lower
  // case.
  EXPECT_TRUE(valid_label("key-1.a/b:c_d", 128));
  EXPECT_FALSE(valid_label("Key", 128));
  EXPECT_FALSE(valid_label(std::string(129, 'a'), 128));
  // An empty list counts as sorted, so callers that need at least one entry must check for that
  // separately. A prefix sorts before the longer string, and equal neighbours fail because the
  // order is strict.
  EXPECT_TRUE(strict_sorted_unique({}));
  EXPECT_TRUE(strict_sorted_unique({"ab", "abc"}));
  EXPECT_FALSE(strict_sorted_unique({"b", "a"}));
  EXPECT_FALSE(strict_sorted_unique({"a", "a"}));
}

TEST(ProductServicePrimitives, KeyringsAndSignatures) {
  const LocalizeProductServicePublicKey key{"k1", testing::public_key_text(1)};
  EXPECT_EQ(build_verifying_keyring({key}).at("k1"), testing::public_key(1));
  // The entries go in as k2, k1 and the first one out is k1, so the keyring is ordered by key id
  // and not by position in the configuration.
  EXPECT_EQ(build_keyring({{"k2", testing::public_key_text(2)}, key}).front().first, "k1");
  // A keyring must have at least one entry and no repeated id, each id must be a valid label, and
  // each key must decode to exactly 32 bytes, the size of an Ed25519 public key. The 31 and 33
  // byte keys sit on either side of that size.
  const std::vector<std::vector<LocalizeProductServicePublicKey>> refused = {
      {},
      {key, key},
      {{std::string(129, 'a'), key.public_key_base64url}},
      {{"K1", key.public_key_base64url}},
      {{"k1", base::base64url_encode(base::Bytes(31, 1))}},
      {{"k1", base::base64url_encode(base::Bytes(33, 1))}},
  };
  for (const auto& entries : refused) {
    EXPECT_EQ(code_of([&] { build_verifying_keyring(entries); }),
              "localize_product_service_invalid_schema");
  }
  // The tag is signed along with the document, which keeps a signature made for one kind of
  // document from being valid for another. Verification therefore needs the same tag as signing.
  const std::string signature = testing::signature(1, "TAG", "doc");
  EXPECT_EQ(code_of([&] { verify_signature(testing::public_key(1), "TAG", "doc", signature); }),
            "");
  EXPECT_EQ(code_of([&] { verify_signature(testing::public_key(1), "TAG", "dog", signature); }),
            "localize_product_service_invalid_signature");
  // A well-formed base64url text of the wrong length is a signature failure; Ed25519 signatures
  // have 64 bytes and this one has 63. The padded text in the next check fails earlier, while
  // decoding, and so gives invalid_schema instead.
  EXPECT_EQ(code_of([&] {
              verify_signature(testing::public_key(1), "TAG", "doc",
                               base::base64url_encode(base::Bytes(63, 0)));
            }),
            "localize_product_service_invalid_signature");
  EXPECT_EQ(
      code_of([&] { verify_signature(testing::public_key(1), "TAG", "doc", signature + "="); }),
      "localize_product_service_invalid_schema");
}

// Builds a configuration that passes the shape check without a universal runtime. In that form the
// pins have to be one of the built-in sets, here the one at index 1. The test key numbers match
// the signers used further down: 1 signs pipeline requests, 5 product requests and 7 receipts.
LocalizeProductServiceConfig config() {
  LocalizeProductServiceConfig c;
  c.enabled = true;
  c.format = std::string(CONFIG_FORMAT);
  c.version = 1;
  c.private_runtime_root = "/srv/runtime";
  c.artifact_root = "/srv/artifacts";
  c.state_root = "/srv/state";
  c.receipt_signing_key_path = "/srv/receipt.seed";
  c.receipt_key_id = "receipt";
  c.receipt_public_key_base64url = testing::public_key_text(7);
  c.descriptor_keys = {{"descriptor", testing::public_key_text(8)}};
  c.pipeline_request_keys = {{"request-key.1", testing::public_key_text(1)}};
  c.product_request_keys = {{"product", testing::public_key_text(5)}};
  c.minimum_revocation_epoch = 1;
  c.max_frame_bytes = 1 << 20;
  c.pins = builtin_pin_sets()[1];
  return c;
}

TEST(ProductServiceConfig, ShapeRulesAndRoundTrip) {
  const LocalizeProductServiceConfig good = config();
  const std::string bytes = canonical_document(good);
  EXPECT_EQ(parse_canonical<LocalizeProductServiceConfig>(bytes, CONFIG_MAX_BYTES), good);
  // Runs only the shape check, which passes although no test here creates the directories or the
  // seed file that the configuration names.
  const auto shape = [](const LocalizeProductServiceConfig& c) {
    return code_of([&] { validate_config_shape(c); });
  };
  EXPECT_EQ(shape(good), "");
  LocalizeProductServiceConfig universal = good;
  // With a universal runtime present, the pins may name a driver and digests outside the built-in
  // sets. It is also the precondition for runtime_acquisition, as the case that copies the
  // acquisition into the plain configuration shows.
  universal.pins = {sha("a"), "universal-driver", sha("d"), sha("r"), sha("s")};
  universal.universal_runtime = LocalizeProductServiceUniversalRuntime{
      {{"admission", testing::public_key_text(9)}}, "/srv/target-admission.json"};
  universal.runtime_acquisition = runtime_acquisition::LocalizeRuntimeAcquisitionConfig{
      "/srv/acquisitions",
      std::string(runtime_acquisition::CONFIG_FORMAT),
      {{"grant-key", testing::public_key_text(3)}},
      "/srv/acquisitions/staging/x/grant.json",
      1};
  EXPECT_EQ(shape(universal), "");
  EXPECT_EQ(parse_canonical<LocalizeProductServiceConfig>(canonical_document(universal),
                                                          CONFIG_MAX_BYTES),
            universal);
  struct Case {
    const char* name;
    const LocalizeProductServiceConfig* base;
    std::function<void(LocalizeProductServiceConfig&)> edit;
    bool accepted;
  };
  // Each row applies one edit to one of the two valid configurations. The frame limit is inclusive
  // at 268,435,456 bytes, which is 256 * 1024 * 1024. The 32-key row holds copies of a single key
  // and still passes, so the shape check bounds the count, while repeated ids are refused when
  // build_verifying_keyring runs. Revoked ids must be strictly ascending labels and must not name
  // the receipt key, a grant key or an admission key of the same configuration.
  const Case cases[] = {
      {"frame 256 MiB", &good, [](auto& c) { c.max_frame_bytes = 268435456; }, true},
      {"frame 256 MiB and a byte", &good, [](auto& c) { c.max_frame_bytes = 268435457; }, false},
      {"frame 0", &good, [](auto& c) { c.max_frame_bytes = 0; }, false},
      {"epoch 0", &good, [](auto& c) { c.minimum_revocation_epoch = 0; }, false},
      {"other edition's digests", &good,
       [](auto& c) { c.pins.driver_sha256 = builtin_pin_sets()[0].driver_sha256; }, false},
      {"acquisition without universal runtime", &good,
       [&](auto& c) { c.runtime_acquisition = universal.runtime_acquisition; }, false},
      {"32 keys", &good, [](auto& c) { c.descriptor_keys.assign(32, c.descriptor_keys.front()); },
       true},
      {"33 keys", &good, [](auto& c) { c.descriptor_keys.assign(33, c.descriptor_keys.front()); },
       false},
      {"no keys", &good, [](auto& c) { c.product_request_keys.clear(); }, false},
      {"revoked descending", &good,
       [](auto& c) {
         c.revoked_key_ids = {"b", "a"};
       },
       false},
      {"revoked repeated", &good,
       [](auto& c) {
         c.revoked_key_ids = {"a", "a"};
       },
       false},
      {"revoked receipt key", &good, [](auto& c) { c.revoked_key_ids = {"receipt"}; }, false},
      {"revoked upper case", &good, [](auto& c) { c.revoked_key_ids = {"A"}; }, false},
      {"padded receipt key", &good, [](auto& c) { c.receipt_public_key_base64url += "="; }, false},
      {"upper-case pin", &universal, [](auto& c) { c.pins.authority_sha256[0] = 'A'; }, false},
      {"revoked grant key", &universal, [](auto& c) { c.revoked_key_ids = {"grant-key"}; }, false},
      {"revoked admission key", &universal, [](auto& c) { c.revoked_key_ids = {"admission"}; },
       false},
  };
  for (const Case& c : cases) {
    // The edit works on a copy because rows share their base through a pointer; editing in place
    // would carry one row's change into the next.
    LocalizeProductServiceConfig edited = *c.base;
    c.edit(edited);
    EXPECT_EQ(shape(edited), c.accepted ? "" : "localize_product_service_invalid_schema") << c.name;
  }
  // The reader refuses an unknown member; a null universal runtime reads as none.
  Json value = good.to_json();
  // The null member stays in the value for the next check as well. Since it is accepted here, the
  // later refusal can only come from the added member.
  value["universal_runtime"] = nullptr;
  EXPECT_EQ(parse_canonical<LocalizeProductServiceConfig>(canonical_value(value), CONFIG_MAX_BYTES),
            good);
  value["extra"] = 1;
  EXPECT_EQ(code_of([&] {
              parse_canonical<LocalizeProductServiceConfig>(canonical_value(value),
                                                            CONFIG_MAX_BYTES);
            }),
            "localize_product_service_invalid_schema");
}

TEST(ProductServiceResponses, RejectionAndDescriptorManifestMatchPython) {
  EXPECT_EQ(canonical_error_response(LocalizeProductServiceErrorKind::UnknownKey),
            vector_bytes("rejection_unknown_key"));
  // The manifest depends on the order of the descriptors and not just on the set: swapping the two
  // documents must change the digest. A request therefore has to list its descriptors in the same
  // order that the manifest was derived from.
  EXPECT_EQ(derive_localize_product_service_descriptor_manifest(
                {"first descriptor", "second descriptor"}),
            vectors().at("descriptor_manifest"));
  EXPECT_NE(derive_localize_product_service_descriptor_manifest(
                {"second descriptor", "first descriptor"}),
            vectors().at("descriptor_manifest"));
}

// ---- A request that prepares -------------------------------------------------------------------

struct RequestParts {
  pipeline::SignedLocalizePipelineRequest pipeline;
  // The signed canonical form of the pipeline member. It does not follow later edits: after a
  // change to pipeline, sign_pipeline has to run again and the result be stored here, because the
  // product request's digest and embedded content are taken from these bytes.
  std::string pipeline_bytes;
  std::vector<std::string> descriptors;
  std::string input = std::string(1000, 'i');
  SignedLocalizeProductServiceRequest request;
};

// Changes its argument as well as returning the bytes. The id is derived before signing because
// the signed JSON contains the payload, id included; the other order would leave a signature over
// the old id.
std::string sign_pipeline(pipeline::SignedLocalizePipelineRequest& r) {
  r.payload.request_id = pipeline::derive_localize_pipeline_request_id(r.payload);
  r.signature = testing::signature(1, "VELLOX-LOCALIZE-PIPELINE-REQUEST-V1",
                                   pipeline::canonical_value(r.unsigned_json()));
  return pipeline::canonical_document(r);
}

// Signs with test key 5, again after setting the id. Passing false for derive_id keeps the id
// already in the payload, which gives a request with a valid signature and a wrong id, so the id
// check itself can be tested.
std::string sign_request(SignedLocalizeProductServiceRequest& r, bool derive_id = true) {
  if (derive_id) r.payload.request_id = derive_localize_product_service_request_id(r.payload);
  r.signature = testing::signature(5, "VELLOX-LOCALIZE-PRODUCT-SERVICE-REQUEST-V1",
                                   canonical_value(r.unsigned_json()));
  return canonical_document(r);
}

// Builds the pipeline request first and then a product request whose claims repeat its values. The
// result is not finished: the product request is unsigned, and its game id is set separately
// instead of being copied from the pipeline request. lower_case_parts brings the two into line,
// and callers then use sign_request.
RequestParts request_parts() {
  RequestParts parts;
  parts.pipeline = pipeline::parse_canonical_request(vector_bytes("pipeline_request"));
  // A reference into parts.pipeline, so the request id that sign_pipeline writes below is visible
  // through p when the product claims copy it. Copying it before signing would pick up the
  // fixture's old id.
  pipeline::LocalizePipelineRequestClaims& p = parts.pipeline.payload;
  p.driver_authority = pipeline::LocalizeDriverAuthority::RealModelInstalled;
  p.semantic_authority_sha256 = sha("authority");
  p.purpose = pipeline::LocalizeRequestPurpose::ProductSemanticGeneration;
  // The fixture was made for other input, so both digest and length must be replaced with those of
  // the 1000-byte input before signing.
  p.input_sha256 = sha256_hex(parts.input);
  p.input_bytes = parts.input.size();
  parts.pipeline_bytes = sign_pipeline(parts.pipeline);
  for (int i = 0; i < 12; ++i) parts.descriptors.push_back("descriptor " + std::to_string(i));

  runtime_acquisition::LocalizeProductRuntimeBinding binding;
  binding.admission_sha256 = sha("admission");
  // The same authority digest has to appear in three places: this binding, the product claims and
  // the semantic authority of the pipeline request.
  binding.authority_sha256 = sha("authority");
  binding.dialect_recipes_sha256 = sha("recipes");
  binding.engine_pack_id = sha("engine pack");
  binding.kernel_manifest_sha256 = sha("kernel");
  binding.model_pack_id = sha("model pack");
  binding.source_manifest_sha256 = sha("source");
  binding.target_manifest_sha256 = sha("target");
  binding.worker_abi_sha256 = sha("abi");
  binding.worker_sha256 = sha("worker");
  runtime_acquisition::LocalizeRuntimeAcquisitionBinding acquisition{
      std::string(runtime_acquisition::BINDING_FORMAT),
      sha("grant document"),
      sha("grant"),
      runtime_acquisition::LocalizeRuntimeAcquisitionPolicy::ComputeOnlyEphemeral,
      runtime_acquisition::LocalizeRuntimeAcquisitionRoute::SelfLocal,
      sha("binding"),
      sha("cell"),
      1};

  SignedLocalizeProductServiceRequest& r = parts.request;
  r.algorithm = "ed25519";
  r.format = std::string(REQUEST_FORMAT);
  r.version = 1;
  r.key_id = "product";
  LocalizeProductServiceRequestClaims& c = r.payload;
  c.format = std::string(REQUEST_FORMAT);
  c.version = 1;
  c.operation = LocalizeProductServiceOperation::Generate;
  c.nonce = p.nonce;
  c.account_subject = p.account_subject;
  c.product_job_id = sha("job");
  c.installation_identity_sha256 = sha("installation");
  c.game_id = "game.one:2";
  c.game_build_sha256 = p.game_build_sha256;
  c.carrier_id = p.carrier_id;
  c.capsule_sha256 = sha("capsule");
  c.platform = p.platform;
  c.pipeline = p.pipeline;
  c.source_language = p.source_language;
  c.target_language = p.target_language;
  c.input_sha256 = p.input_sha256;
  c.input_bytes = p.input_bytes;
  // This id and the digest on the next line depend on the finished pipeline request, so they must
  // be taken after sign_pipeline has run.
  c.pipeline_request_id = p.request_id;
  c.pipeline_request_sha256 = sha256_hex(parts.pipeline_bytes);
  c.descriptor_manifest_sha256 =
      derive_localize_product_service_descriptor_manifest(parts.descriptors);
  c.descriptor_count = parts.descriptors.size();
  c.authority_sha256 = sha("authority");
  c.driver_id = p.driver_id;
  c.driver_sha256 = p.driver_sha256;
  // With a runtime binding, the runtime profile is the binding's engine pack id. The compatibility
  // test, which has no binding, takes it from a built-in pin set instead.
  c.runtime_profile_sha256 = binding.engine_pack_id;
  c.sandbox_profile_sha256 = p.sandbox_profile_sha256;
  c.runtime_binding = binding;
  c.runtime_acquisition = acquisition;
  c.revocation_epoch = p.revocation_epoch;
  c.issued_unix = p.issued_unix;
  c.expires_unix = p.expires_unix;
  r.content.pipeline_request_base64url = exact_base64url(parts.pipeline_bytes);
  // Keeps the order used for the manifest digest above; the test that swaps the first two
  // documents shows that another order is refused.
  for (const std::string& d : parts.descriptors) {
    r.content.descriptor_documents_base64url.push_back(exact_base64url(d));
  }
  r.content.input_base64url = exact_base64url(parts.input);
  return parts;
}

// Game ids of product requests are lower-case labels; the pipeline request carries the same.
RequestParts lower_case_parts() {
  RequestParts parts = request_parts();
  parts.pipeline.payload.game_id = "game.one:2";
  parts.pipeline_bytes = sign_pipeline(parts.pipeline);
  auto& c = parts.request.payload;
  // A new game id changes the pipeline request's id and bytes, so the id, the digest and the
  // embedded content must be refreshed together. Leaving one of them stale would make the product
  // request disagree with the document it carries.
  c.pipeline_request_id = parts.pipeline.payload.request_id;
  c.pipeline_request_sha256 = sha256_hex(parts.pipeline_bytes);
  parts.request.content.pipeline_request_base64url = exact_base64url(parts.pipeline_bytes);
  return parts;
}

// Prepares a request against a keyring that holds just the product key and returns the error code,
// or an empty string on success. The defaults stand for the ordinary case: the fixed test time, no
// revoked keys and an empty hook, which is accepted.
std::string prepare_code(const std::string& bytes, std::uint64_t now = NOW,
                         const std::set<std::string, std::less<>>& revoked = {},
                         const PreparseHook& hook = {}) {
  const Keyring keyring = {{"product", testing::public_key(5)}};
  return code_of(
      [&] { prepare_service_request_with_preparse(bytes, keyring, revoked, 3, now, hook); });
}

TEST(ProductServiceRequest, PreparesAndBindsTheEmbeddedPipelineRequest) {
  RequestParts parts = lower_case_parts();
  const std::string bytes = sign_request(parts.request);
  const Keyring keyring = {{"product", testing::public_key(5)}};
  std::vector<std::string> hooked;
  const PreparedServiceRequest prepared = prepare_service_request_with_preparse(
      bytes, keyring, {}, 3, NOW, [&](std::string_view document) {
        // Copies the view into an owned string, so the documents can be compared after the call
        // has returned.
        hooked.emplace_back(document);
        // An empty optional lets preparation continue. An error returned instead becomes the
        // result of the whole call, as the last check in this test shows with too_large.
        return std::optional<LocalizeProductServiceError>();
      });
  EXPECT_EQ(prepared.request_document_sha256, sha256_hex(bytes));
  EXPECT_EQ(prepared.pipeline_request, parts.pipeline_bytes);
  EXPECT_EQ(prepared.descriptor_documents, parts.descriptors);
  EXPECT_EQ(prepared.input, parts.input);
  EXPECT_EQ(canonical_document(prepared.request), bytes);
  // An assertion that stops the test is needed here, since the next line indexes the second
  // element.
  ASSERT_EQ(hooked.size(), 2u);  // the request, then the embedded pipeline request
  EXPECT_EQ(hooked[1], parts.pipeline_bytes);
  EXPECT_EQ(prepare_code(bytes, NOW, {},
                         [](std::string_view) {
                           return std::optional<LocalizeProductServiceError>(
                               LocalizeProductServiceErrorKind::TooLarge);
                         }),
            "localize_product_service_too_large");
}

TEST(ProductServiceRequest, FirstFailureFollowsTheFixedOrder) {
  const RequestParts base_parts = lower_case_parts();
  // Edits a copy and signs it afterwards, so the signature is valid for the edited claims and the
  // code reported belongs to the edit. Signing before the edit would end these cases at the
  // signature check.
  const auto with = [&](const std::function<void(RequestParts&)>& edit, bool derive_id = true) {
    RequestParts parts = base_parts;
    edit(parts);
    return sign_request(parts.request, derive_id);
  };
  const std::string good = with([](auto&) {});
  EXPECT_EQ(prepare_code(good), "");
  EXPECT_EQ(prepare_code(good, NOW, {"product"}), "localize_product_service_revoked");
  // The key "gone" is both revoked and absent from the keyring, and revoked is reported.
  // Revocation is thus checked before the key lookup, and a withdrawn key can be dropped from the
  // keyring without changing the answer.
  EXPECT_EQ(prepare_code(with([](auto& p) { p.request.key_id = "gone"; }), NOW, {"gone"}),
            "localize_product_service_revoked");
  struct Case {
    const char* name;
    std::string bytes;
    const char* code;
  };
  // Where a request has more than one defect, the expected code shows which check comes first. A
  // descriptor count of 29 also disagrees with the 12 documents carried, but the schema failure
  // wins over the binding failure. The recipe row depends on the target language being es-419,
  // which has no zh-x- prefix.
  const Case cases[] = {
      {"empty", "", "localize_product_service_too_large"},
      {"noncanonical", good.substr(0, good.size() - 1), "localize_product_service_noncanonical"},
      {"unknown key", with([](auto& p) { p.request.key_id = "other"; }),
       "localize_product_service_unknown_key"},
      {"quest",
       with([](auto& p) { p.request.payload.platform = pipeline::LocalizePlatform::Quest; }),
       "localize_product_service_invalid_schema"},
      {"lifetime 86,521 s and expired", with([](auto& p) {
         // The lifetime is 86522 - 1 = 86,521 seconds and the expiry is long past at the test
         // time. The answer is invalid_schema, so the lifetime is judged before the clock.
         p.request.payload.issued_unix = 1;
         p.request.payload.expires_unix = 86522;
       }),
       "localize_product_service_invalid_schema"},
      {"issued 121 s ahead", with([](auto& p) {
         // Expiry stays 1000 - 121 = 879 seconds after issue, a short lifetime, which leaves the
         // issue time in the future as the reason for refusal.
         p.request.payload.issued_unix = NOW + 121;
         p.request.payload.expires_unix = NOW + 1000;
       }),
       "localize_product_service_expired"},
      {"acquisition without a runtime binding",
       with([](auto& p) { p.request.payload.runtime_binding.reset(); }),
       "localize_product_service_invalid_binding"},
      {"dialect recipe without a zh-x- target",
       with([](auto& p) { p.request.payload.runtime_binding->dialect_recipe_id = "recipe"; }),
       "localize_product_service_invalid_binding"},
      {"descriptor count 29", with([](auto& p) { p.request.payload.descriptor_count = 29; }),
       "localize_product_service_invalid_schema"},
      {"descriptors reordered", with([](auto& p) {
         auto& list = p.request.content.descriptor_documents_base64url;
         std::swap(list[0], list[1]);
       }),
       "localize_product_service_invalid_binding"},
      {"request id not derived",
       with([](auto& p) { p.request.payload.request_id = sha("x"); }, false),
       "localize_product_service_invalid_binding"},
      {"input bytes",
       with([](auto& p) { p.request.content.input_base64url = exact_base64url("x"); }),
       "localize_product_service_invalid_binding"},
      {"pipeline request not base64url",
       with([](auto& p) { p.request.content.pipeline_request_base64url += "="; }),
       "localize_product_service_invalid_schema"},
      {"pipeline request noncanonical", with([](auto& p) {
         // The added newline makes the embedded document noncanonical. Its digest in the claims is
         // updated too, since otherwise the request could fail on the digest mismatch before the
         // embedded document is parsed.
         std::string bytes = p.pipeline_bytes + "\n";
         p.request.content.pipeline_request_base64url = exact_base64url(bytes);
         p.request.payload.pipeline_request_sha256 = sha256_hex(bytes);
       }),
       "localize_product_service_noncanonical"},
      {"other nonce", with([](auto& p) { p.request.payload.nonce = sha("other nonce"); }),
       "localize_product_service_invalid_binding"},
      {"other authority", with([](auto& p) {
         // Claims and binding are changed alike, so they still agree with each other; what remains
         // is the disagreement with the authority in the embedded pipeline request.
         p.request.payload.authority_sha256 = sha("other");
         p.request.payload.runtime_binding->authority_sha256 = sha("other");
       }),
       "localize_product_service_invalid_binding"},
  };
  for (const Case& c : cases) EXPECT_EQ(prepare_code(c.bytes), c.code) << c.name;
}

TEST(ProductServiceRequest, CompatibilityIdentityWithoutBindings) {
  LocalizeProductServiceRequestClaims c = lower_case_parts().request.payload;
  // Both members are removed together because an acquisition without a runtime binding is itself
  // refused.
  c.runtime_binding.reset();
  c.runtime_acquisition.reset();
  const LocalizeProductServicePins& pins = builtin_pin_sets()[2];
  // The identity fields are all taken from one built-in set. Without a runtime binding these pins
  // are what identifies the driver and its profiles, so values from different sets must not be
  // mixed.
  c.authority_sha256 = pins.authority_sha256;
  c.driver_id = pins.driver_id;
  c.driver_sha256 = pins.driver_sha256;
  c.runtime_profile_sha256 = pins.runtime_profile_sha256;
  c.sandbox_profile_sha256 = pins.sandbox_profile_sha256;
  c.source_language = "en";
  c.target_language = "es";
  // Derived after the edits above, because the id covers the claims and the one copied from the
  // builder no longer fits.
  c.request_id = derive_localize_product_service_request_id(c);
  EXPECT_EQ(code_of([&] { validate_request_claims(c, 3, NOW); }), "");
  c.target_language = "fr";
  EXPECT_EQ(code_of([&] { validate_request_claims(c, 3, NOW); }),
            "localize_product_service_invalid_binding");
  c.target_language = "es";
  // The 3 passed to validate_request_claims is the lowest revocation epoch accepted, so 2 is too
  // old. This is reported as a schema failure and not as a revoked key.
  c.revocation_epoch = 2;
  EXPECT_EQ(code_of([&] { validate_request_claims(c, 3, NOW); }),
            "localize_product_service_invalid_schema");
}

// ---- Service receipt ---------------------------------------------------------------------------

LocalizeProductServiceReceiptClaims success_receipt() {
  // Builds claims for a successful generation that pass the state check. Job, game, language,
  // input and runtime values come from the request claims, while the request id and document
  // digest are independent samples. receipt_id is left unset, because signing derives it.
  const LocalizeProductServiceRequestClaims q = lower_case_parts().request.payload;
  LocalizeProductServiceReceiptClaims c;
  c.format = std::string(RECEIPT_FORMAT);
  c.version = 1;
  c.request_id = sha("request");
  c.request_document_sha256 = sha("document");
  c.operation = LocalizeProductServiceOperation::Generate;
  c.status = LocalizeProductServiceStatus::SemanticGenerated;
  // Progress is in basis points, so 10000 is 100 percent. A generated result needs exactly this
  // value: 9999 is refused below although it lies within the range.
  c.progress_bps = 10000;
  c.pipeline_state = "succeeded";
  c.account_subject = q.account_subject;
  c.product_job_id = q.product_job_id;
  c.installation_identity_sha256 = q.installation_identity_sha256;
  c.game_id = q.game_id;
  c.game_build_sha256 = q.game_build_sha256;
  c.carrier_id = q.carrier_id;
  c.capsule_sha256 = q.capsule_sha256;
  c.pipeline = q.pipeline;
  c.source_language = q.source_language;
  c.target_language = q.target_language;
  c.input_sha256 = q.input_sha256;
  c.input_bytes = q.input_bytes;
  c.pipeline_request_id = q.pipeline_request_id;
  c.pipeline_request_sha256 = q.pipeline_request_sha256;
  c.descriptor_manifest_sha256 = q.descriptor_manifest_sha256;
  c.authority_sha256 = q.authority_sha256;
  c.driver_id = q.driver_id;
  c.driver_sha256 = q.driver_sha256;
  c.runtime_profile_sha256 = q.runtime_profile_sha256;
  c.sandbox_profile_sha256 = q.sandbox_profile_sha256;
  c.runtime_binding = q.runtime_binding;
  c.runtime_acquisition = q.runtime_acquisition;
  // Needed because the claims carry a runtime acquisition; dropping it makes the receipt fail as a
  // binding error.
  c.acquisition_preparation_receipt_base64url = exact_base64url("prepared receipt");
  c.pipeline_receipt_id = sha("pipeline receipt");
  c.pipeline_receipt_sha256 = sha("pipeline receipt document");
  c.output_sha256 = sha("output");
  c.output_bytes = 10;
  c.capable = true;
  c.semantic_translation_authority = true;
  c.installed_en_es_pipeline_proven = false;  // es-419 is not "es"
  c.installed_en_es_pipeline_callable = false;
  c.installed_pair_proven = true;
  c.installed_pair_callable = true;
  c.detected_source_language = "en";
  c.issued_unix = NOW;
  c.expires_unix = q.expires_unix;
  return c;
}

TEST(ProductServiceReceipt, SignsValidClaimsAndRefusesInconsistentOnes) {
  const LocalizeProductServiceReceiptClaims good = success_receipt();
  const std::string signed_bytes =
      sign_localize_product_service_receipt("receipt", testing::seed(7), good);
  const Json document = parse_canonical_value(signed_bytes, 1 << 20);
  const std::string id = document.at("payload").at("receipt_id").as_string();
  EXPECT_EQ(id, derive_service_receipt_id(good));
  // Setting a receipt_id does not change the derived id, so the derivation leaves that field out.
  // Without this the id would depend on itself and could not be checked from a finished receipt.
  LocalizeProductServiceReceiptClaims other_id = good;
  other_id.receipt_id = sha("ignored");
  EXPECT_EQ(derive_service_receipt_id(other_id), id);
  // The signature covers the unsigned receipt with its id.
  Json unsigned_document = document;
  // Removing the signature member restores the document that was signed. The rest, including the
  // derived id, has to stay untouched, since one changed byte would make verification fail.
  unsigned_document.as_object().erase("signature");
  EXPECT_EQ(code_of([&] {
              verify_signature(testing::public_key(7), "VELLOX-LOCALIZE-PRODUCT-SERVICE-RECEIPT-V1",
                               canonical_value(unsigned_document),
                               document.at("signature").as_string());
            }),
            "");

  const auto state = [](const LocalizeProductServiceReceiptClaims& c) {
    return code_of([&] { validate_receipt_state(c); });
  };
  // Turns the successful claims into a consistent failure. Several fields must change together: an
  // error code appears, pipeline receipt and output disappear, and the terminal acquisition
  // receipt is added beside the preparation receipt. The pair remains proven but is no longer
  // callable.
  LocalizeProductServiceReceiptClaims failed = good;
  failed.status = LocalizeProductServiceStatus::Failed;
  failed.progress_bps = 0;
  failed.error_code = "localize_pipeline_driver_failure";
  failed.pipeline_state = "failed";
  failed.pipeline_receipt_id.reset();
  failed.pipeline_receipt_sha256.reset();
  failed.output_sha256.reset();
  failed.output_bytes = 0;
  failed.semantic_translation_authority = false;
  failed.installed_pair_callable = false;
  failed.detected_source_language.reset();
  failed.acquisition_terminal_receipt_base64url = exact_base64url("terminal receipt");
  EXPECT_EQ(state(failed), "");
  struct Case {
    const char* name;
    const LocalizeProductServiceReceiptClaims* base;
    std::function<void(LocalizeProductServiceReceiptClaims&)> edit;
    const char* code;
  };
  // Rows start from the success or the failure claims, since some rules hold for just one status.
  // A value missing or present against the status is a schema failure, while a missing acquisition
  // receipt is a binding failure. The lifetime row uses 86,401 seconds, one more than a day. The
  // pipeline digest added to the failure is a well-formed 64-character value, so its presence is
  // refused and not its spelling.
  const Case cases[] = {
      {"rejected", &good, [](auto& c) { c.status = LocalizeProductServiceStatus::Rejected; },
       "localize_product_service_invalid_schema"},
      {"progress 10001", &good, [](auto& c) { c.progress_bps = 10001; },
       "localize_product_service_invalid_schema"},
      {"progress 9999", &good, [](auto& c) { c.progress_bps = 9999; },
       "localize_product_service_invalid_schema"},
      {"a day and a second", &good, [](auto& c) { c.expires_unix = c.issued_unix + 86401; },
       "localize_product_service_invalid_schema"},
      {"generation without a detected language", &good,
       [](auto& c) { c.detected_source_language.reset(); },
       "localize_product_service_invalid_schema"},
      {"no preparation receipt", &good,
       [](auto& c) { c.acquisition_preparation_receipt_base64url.reset(); },
       "localize_product_service_invalid_binding"},
      {"failed without its code", &failed, [](auto& c) { c.error_code.reset(); },
       "localize_product_service_invalid_schema"},
      {"failed with a pipeline receipt", &failed,
       [](auto& c) { c.pipeline_receipt_sha256 = std::string(64, 'a'); },
       "localize_product_service_invalid_schema"},
      {"failed without a terminal receipt", &failed,
       [](auto& c) { c.acquisition_terminal_receipt_base64url.reset(); },
       "localize_product_service_invalid_binding"},
      {"detected language without a binding", &good,
       [](auto& c) {
         // All three are cleared so that no acquisition is left without its binding and no
         // preparation receipt without its acquisition. The detected language then stands without
         // the runtime binding it requires.
         c.runtime_binding.reset();
         c.runtime_acquisition.reset();
         c.acquisition_preparation_receipt_base64url.reset();
       },
       "localize_product_service_invalid_binding"},
      {"storage acquisition over a distributed route", &good,
       [](auto& c) {
         // Dereferencing is valid because the success claims always carry an acquisition. Policy
         // and route are both replaced, since it is the combination of the two that is refused.
         c.runtime_acquisition->policy =
             runtime_acquisition::LocalizeRuntimeAcquisitionPolicy::StorageAuthorized;
         c.runtime_acquisition->route =
             runtime_acquisition::LocalizeRuntimeAcquisitionRoute::DistributedAccelerated;
       },
       "localize_product_service_invalid_schema"},
  };
  for (const Case& c : cases) {
    LocalizeProductServiceReceiptClaims edited = *c.base;
    c.edit(edited);
    EXPECT_EQ(state(edited), c.code) << c.name;
  }
}

TEST(ProductServiceReceipt, PipelineReceiptBindsToItsRequest) {
  const LocalizeProductServiceRequestClaims q = lower_case_parts().request.payload;
  // The fixture receipt belongs to the unedited pipeline request, so the fields that the builders
  // changed are overwritten from the product claims. The fields left alone, such as the expiry,
  // must already agree with the request, or the first check would fail.
  pipeline::LocalizePipelineReceiptClaims r =
      pipeline::parse_canonical_receipt(vector_bytes("pipeline_receipt")).payload;
  r.operation = pipeline::LocalizePipelineOperation::Generate;
  r.request_id = q.pipeline_request_id;
  r.nonce = q.nonce;
  r.game_id = q.game_id;
  r.purpose = pipeline::LocalizeRequestPurpose::ProductSemanticGeneration;
  r.input_sha256 = q.input_sha256;
  r.input_bytes = q.input_bytes;
  r.driver_authority = pipeline::LocalizeDriverAuthority::RealModelInstalled;
  r.semantic_authority_sha256 = q.authority_sha256;
  const auto bind = [&](const pipeline::LocalizePipelineReceiptClaims& receipt) {
    return code_of([&] { validate_pipeline_receipt_binding(receipt, q); });
  };
  EXPECT_EQ(bind(r), "");
  // Each edit breaks one link and must be refused by itself. The replaced id and nonce are still
  // 64 hex characters, so the mismatch is what counts, and moving the expiry by a single second is
  // enough, which means it must equal the request's expiry.
  for (const auto& edit :
       std::vector<std::function<void(pipeline::LocalizePipelineReceiptClaims&)>>{
           [](auto& c) { c.request_id = std::string(64, '0'); },
           [](auto& c) { c.nonce = std::string(64, '0'); },
           [](auto& c) { c.expires_unix += 1; },
           [](auto& c) { c.operation = pipeline::LocalizePipelineOperation::Probe; },
           [](auto& c) { c.purpose = pipeline::LocalizeRequestPurpose::ProtocolConformance; },
       }) {
    pipeline::LocalizePipelineReceiptClaims edited = r;
    edit(edited);
    EXPECT_EQ(bind(edited), "localize_product_service_invalid_binding");
  }
}

}  // namespace
}  // namespace vellox_localize_contracts::product_service
