// The smaller documents: the validated audio unit and its paths, the runner resource profile, the
// client documents, and the two preparations with their frames.
#include <gtest/gtest.h>

#include <functional>

#include "common-localize/vellox-localize-contracts/src/audio_delivery.hpp"
#include "common-localize/vellox-localize-contracts/src/client_config.hpp"
#include "common-localize/vellox-localize-contracts/src/original_preparation.hpp"
#include "common-localize/vellox-localize-contracts/src/physical_resources.hpp"
#include "common-localize/vellox-localize-contracts/src/private_scene_preparation.hpp"
#include "common-localize/vellox-localize-contracts/src/testing/fixtures.hpp"

namespace vellox_localize_contracts {
namespace {

using base::Json;
using base::JsonObject;
using testing::code_of;
using testing::NOW;
using testing::sha;

// Builds a unit that meets the validation rules, with some members right at a limit: ordinal 1023
// is the last one under cardinality 1024, and 7999 is already too low a sample rate. The sizes
// depend on each other, since 2 x 1000 frames + 44 = 2044 bytes, so changing frames or
// audio_object_bytes alone makes the unit invalid.
audio_delivery::LocalizeValidatedAudioUnit unit() {
  audio_delivery::LocalizeValidatedAudioUnit u;
  u.format = std::string(audio_delivery::AUDIO_UNIT_FORMAT);
  u.version = 1;
  u.adapter_kind = std::string(audio_delivery::AUDIO_ADAPTER_KIND);
  u.input_carrier_sha256 = u.output_carrier_sha256 = u.exact_build_sha256 =
      u.placement_plan_sha256 = u.policy_sha256 = u.original_job_set_sha256 = u.segment_id =
          u.source_audio_sha256 = u.output_binding_sha256 = u.audio_object_sha256 = sha("d");
  u.original_cardinality = 1024;
  u.original_ordinal = 1023;
  u.audio_object_bytes = 2044;
  u.audio_relative_path = "voice/scene 1/line.wav";
  u.frames = 1000;
  u.sample_rate = 8000;
  return u;
}

TEST(AudioUnit, RulesInOrderAndRoundTrip) {
  // Turns the outcome into a string that can be compared: the refusal code, or an empty string
  // when validation throws nothing.
  const auto check = [](const audio_delivery::LocalizeValidatedAudioUnit& u) {
    return code_of([&] { audio_delivery::validate_audio_unit(u); });
  };
  EXPECT_EQ(check(unit()), "");
  EXPECT_EQ(audio_delivery::LocalizeValidatedAudioUnit::from_json(unit().to_json()), unit());
  // Each edit starts from the valid unit and breaks a rule at its edge where there is one, such as
  // cardinality 1025 against the accepted 1024, or an ordinal equal to the cardinality, because
  // ordinals count from zero.
  const std::vector<std::function<void(audio_delivery::LocalizeValidatedAudioUnit&)>> refused = {
      [](auto& u) { u.original_cardinality = 1025; },
      [](auto& u) { u.original_cardinality = 0; },
      [](auto& u) { u.original_ordinal = u.original_cardinality; },
      [](auto& u) { u.sample_rate = 7999; },
      [](auto& u) { u.sample_rate = 192001; },
      [](auto& u) { u.frames = 0; },
      [](auto& u) { u.audio_object_bytes = 2043; },
      [](auto& u) { u.audio_object_bytes = 67108849; },
      [](auto& u) {
        // Doubling UINT64_MAX / 2 gives 2^64 - 2, and adding 44 wraps to 42 in 64 bits, so the
        // frame count has to be refused without relying on a wrapped sum.
        u.frames = UINT64_MAX / 2;  // 2 x frames + 44 overflows
        u.audio_object_bytes = 67108848;
      },
      [](auto& u) { u.segment_id[5] = 'A'; },
      [](auto& u) { u.audio_relative_path = "con.wav"; },
  };
  for (std::size_t i = 0; i < refused.size(); ++i) {
    // A fresh unit for each edit keeps an earlier breakage from causing a later refusal.
    auto edited = unit();
    refused[i](edited);
    // All the edits share one code, so the printed index is what tells which of them was let
    // through.
    EXPECT_EQ(check(edited), "localize_pipeline_invalid_binding") << i;
  }
  // An unknown key is refused while reading, with RecordRefused, before validate_audio_unit has a
  // record to look at.
  Json extra = unit().to_json();
  extra["x"] = 1;
  EXPECT_THROW(audio_delivery::LocalizeValidatedAudioUnit::from_json(extra), RecordRefused);
}

TEST(AudioUnit, PortablePaths) {
  // These sit just outside the refused forms: a space inside a name, a leading dot, names that
  // merely resemble devices (COM0, COM10, CONSOLE), non-ASCII UTF-8, and a length of exactly 4096
  // bytes.
  for (const std::string& path :
       std::vector<std::string>{"a/b c/d.wav", ".hidden", "COM0.wav", "CONSOLE/x", "COM10",
                                "é/ü.wav", std::string(4096, 'a')}) {
    EXPECT_TRUE(audio_delivery::portable_path(path)) << path;
  }
  // Refused are empty, overlong and absolute paths, empty or dot components, components ending in
  // a dot or space, colons, backslashes, control characters (U+0085 included), invalid UTF-8, and
  // Windows device names in either case with or without extensions. The U+0085 literal is split
  // because a hex escape would otherwise take the following b as another digit.
  for (const std::string& path :
       std::vector<std::string>{"", std::string(4097, 'a'), "/a", "a/", "a//b", "./a", "a/../b",
                                "a./b", "a /b", "a:b", "a\\b", "a\tb",
                                "a\xc2\x85"
                                "b",
                                "aux.wav", "AUX", "x/prn.tar.gz", "Com7.wav", "lpt3.txt", "\xff"}) {
    EXPECT_FALSE(audio_delivery::portable_path(path)) << path;
  }
}

TEST(CudaResourceProfile, ValidAndReader) {
  // Both memory sizes are at an edge: 1 byte of RAM is enough while 0 is refused below, and 2^53 -
  // 1 bytes of VRAM is accepted while 2^53 is not.
  physical_resources::LocalizeCudaResourceProfile p{
      "vellox-common-compute-runner-resources", 2, "cuda", 1, 1, (std::uint64_t{1} << 53) - 1};
  EXPECT_TRUE(physical_resources::valid(p));
  // The backend must match exactly, so other case or a trailing space fails, and version 2 is
  // accepted while its neighbours 1 and 3 are not.
  const std::vector<std::function<void(physical_resources::LocalizeCudaResourceProfile&)>> invalid =
      {[](auto& v) { v.version = 1; },
       [](auto& v) { v.version = 3; },
       [](auto& v) { v.backend = "CUDA"; },
       [](auto& v) { v.backend = "cuda "; },
       [](auto& v) { v.cpu_threads = 0; },
       [](auto& v) { v.cpu_threads = 4097; },
       [](auto& v) { v.runner_ram_bytes = 0; },
       [](auto& v) { v.runner_vram_bytes = std::uint64_t{1} << 53; }};
  for (const auto& edit : invalid) {
    auto edited = p;
    edit(edited);
    EXPECT_FALSE(physical_resources::valid(edited));
  }
  // The top of the thread range, one below the refused 4097; p keeps this value for the round trip
  // that follows.
  p.cpu_threads = 4096;
  EXPECT_TRUE(physical_resources::valid(p));
  EXPECT_EQ(physical_resources::LocalizeCudaResourceProfile::from_json(p.to_json()), p);
  Json value = p.to_json();
  // 2^32 would become 0 if cut to 32 bits. The reader has to throw here instead of handing on a
  // changed number.
  value["cpu_threads"] = std::uint64_t{1} << 32;
  EXPECT_THROW(physical_resources::LocalizeCudaResourceProfile::from_json(value), RecordRefused);
  // Starting again from p removes the bad thread count, so the extra key is the sole reason for
  // the next refusal.
  value = p.to_json();
  value["seventh"] = 1;
  EXPECT_THROW(physical_resources::LocalizeCudaResourceProfile::from_json(value), RecordRefused);
}

TEST(ClientDocuments, RoundTripByteForByteAndRefuseAnExtraKey) {
  client_config::LocalizeClientPipelineProfile profile;
  profile.descriptor_documents_base64url = {"ZGVzYw"};
  profile.minimum_coverage_bps = 10000;
  // Six different numbers, so a member read from the wrong key shows up in the equality check.
  profile.pipeline_budget = {1, 2, 3, 4, 5, 6};
  pipeline::LocalizeStageBinding stage;
  stage.abi_sha256 = stage.runtime_descriptor_sha256 = stage.kernel_descriptor_sha256 =
      stage.model_descriptor_sha256 = stage.recipe_descriptor_sha256 = sha("s");
  profile.stages = {stage};
  client_config::LocalizeProductClientConfig config;
  config.enabled = true;
  config.format = std::string(client_config::CLIENT_CONFIG_FORMAT);
  config.version = 1;
  config.common_helper_path = "/h";
  config.common_helper_sha256 = sha("h");
  config.common_service_config_path = "/c";
  config.common_service_config_sha256 = sha("c");
  config.pipeline_request_key_id = "p";
  config.pipeline_request_signing_key_path = "/p";
  config.product_request_key_id = "q";
  config.product_request_signing_key_path = "/q";
  // The receipt key is the public text for test key 7, paired here with the key id r.
  config.receipt_keys = {{"r", testing::public_key_text(7)}};
  config.revocation_epoch = 4;
  config.audio_dub = profile;
  config.text_localization = profile;
  config.pins = product_service::builtin_pin_sets()[0];
  // The round trip is checked twice: the record read back must equal the original, and writing it
  // again must give the same bytes, which matters for documents that are hashed or signed as text.
  const std::string bytes = product_service::canonical_document(config);
  const auto read = product_service::parse_canonical<client_config::LocalizeProductClientConfig>(
      bytes, client_config::DOCUMENT_MAX_BYTES);
  EXPECT_EQ(read, config);
  EXPECT_EQ(product_service::canonical_document(read), bytes);
  // The configuration has sixteen members. The extended value is written in canonical form again,
  // so the refusal comes from the unknown key and not from the way the text is laid out.
  Json seventeen = config.to_json();
  seventeen["seventeenth"] = true;
  EXPECT_EQ(code_of([&] {
              product_service::parse_canonical<client_config::LocalizeProductClientConfig>(
                  product_service::canonical_value(seventeen), client_config::DOCUMENT_MAX_BYTES);
            }),
            "localize_product_service_invalid_schema");

  // Key ids and signing key paths stay empty and the epoch stays 0, yet the document reads back,
  // so parsing alone does not prove that these members were filled in.
  client_config::LocalizeClientProvisioning provisioning;
  provisioning.format = std::string(client_config::PROVISIONING_FORMAT);
  provisioning.version = 1;
  provisioning.common_service_config_sha256 = sha("c");
  provisioning.audio_dub = profile;
  provisioning.text_localization = profile;
  const std::string provisioning_bytes = product_service::canonical_document(provisioning);
  EXPECT_EQ(product_service::canonical_document(
                product_service::parse_canonical<client_config::LocalizeClientProvisioning>(
                    provisioning_bytes, client_config::DOCUMENT_MAX_BYTES)),
            provisioning_bytes);
  // Profiles differ when one stage's budget does.
  client_config::LocalizeClientPipelineProfile other = profile;
  other.stages[0].budget.max_operations = 9;
  EXPECT_NE(other, profile);
}

// ---- Preparations ------------------------------------------------------------------------------

product_service::LocalizeProductServiceRequestClaims generate_claims() {
  // Claims for a Generate request that both preparation signers accept. The pipeline member keeps
  // its default, which the original preparation accepts.
  product_service::LocalizeProductServiceRequestClaims c;
  c.format = std::string(product_service::REQUEST_FORMAT);
  c.version = 1;
  c.operation = product_service::LocalizeProductServiceOperation::Generate;
  c.nonce = c.account_subject = c.product_job_id = c.installation_identity_sha256 =
      c.game_build_sha256 = c.carrier_id = c.capsule_sha256 = c.pipeline_request_id =
          c.pipeline_request_sha256 = c.descriptor_manifest_sha256 = c.driver_sha256 =
              c.sandbox_profile_sha256 = sha("c");
  c.game_id = "game";
  c.source_language = "en";
  c.target_language = "es";
  c.input_sha256 = sha("input");
  c.input_bytes = 5;
  c.descriptor_count = 4;
  c.authority_sha256 = sha("authority");
  c.driver_id = "driver";
  runtime_acquisition::LocalizeProductRuntimeBinding b;
  b.admission_sha256 = b.dialect_recipes_sha256 = b.kernel_manifest_sha256 = b.model_pack_id =
      b.source_manifest_sha256 = b.target_manifest_sha256 = b.worker_abi_sha256 = b.worker_sha256 =
          sha("b");
  // The claims and the runtime binding carry two values in common: the authority digest, and the
  // engine pack id that the claims hold as runtime_profile_sha256. A test that changes one side
  // has to change the other to keep them in step.
  b.authority_sha256 = c.authority_sha256;
  b.engine_pack_id = sha("engine");
  c.runtime_profile_sha256 = b.engine_pack_id;
  c.runtime_binding = b;
  c.runtime_acquisition = runtime_acquisition::LocalizeRuntimeAcquisitionBinding{
      std::string(runtime_acquisition::BINDING_FORMAT),
      sha("g"),
      sha("i"),
      runtime_acquisition::LocalizeRuntimeAcquisitionPolicy::StorageAuthorized,
      runtime_acquisition::LocalizeRuntimeAcquisitionRoute::SelfLocal,
      sha("r"),
      sha("cell"),
      1};
  c.revocation_epoch = 1;
  c.issued_unix = testing::ISSUED;
  c.expires_unix = testing::EXPIRES;
  // The id is derived from the claims, so it must come after the other assignments. Tests that
  // edit the claims later derive it again, or the id would belong to the old contents.
  c.request_id = product_service::derive_localize_product_service_request_id(c);
  return c;
}

TEST(OriginalPreparation, SignsWithinBoundsAndScope) {
  const auto claims = generate_claims();
  const std::string document = sha("request document");
  // Fixes the seed, receipt text and time, so that each case below varies just the claims, the
  // preparation, the document digest or the key id.
  const auto sign = [&](const product_service::LocalizeProductServiceRequestClaims& c,
                        std::string_view preparation, std::string_view digest,
                        std::string_view key_id = "receipt") {
    return original_preparation::sign_original_preparation_response(
        key_id, testing::seed(7), c, digest, preparation, "acquisition receipt", NOW);
  };
  const std::string response = sign(claims, "prepared text", document);
  const Json value = product_service::parse_canonical_value(response, 1 << 22);
  // The response carries the receipt as base64url text, and the decoded bytes are a canonical JSON
  // document of their own.
  const std::string receipt_bytes =
      product_service::decode_exact(value.at("receipt_base64url").as_string());
  const Json receipt = product_service::parse_canonical_value(receipt_bytes, 1 << 22);
  // The receipt is issued at the time given to the signer, but it expires with the request, so
  // signing late does not extend the request's lifetime.
  EXPECT_EQ(receipt.at("payload").at("issued_unix"), Json(NOW));
  EXPECT_EQ(receipt.at("payload").at("expires_unix"), Json(testing::EXPIRES));
  EXPECT_EQ(receipt.at("payload").at("request"), claims.to_json());
  Json unsigned_receipt = receipt;
  // The signature covers the canonical receipt without its signature member. Removing that member
  // and writing the rest again gives the signed bytes, which are checked under the receipt's own
  // tag with the public half of seed 7.
  unsigned_receipt.as_object().erase("signature");
  EXPECT_EQ(code_of([&] {
              product_service::verify_signature(testing::public_key(7),
                                                "VELLOX-LOCALIZE-ORIGINAL-PREPARATION-RECEIPT-V1",
                                                product_service::canonical_value(unsigned_receipt),
                                                receipt.at("signature").as_string());
            }),
            "");
  // The preparation may hold up to 2 MiB, 2097152 bytes, inclusive; one byte more, or no bytes at
  // all, is a binding failure.
  EXPECT_EQ(code_of([&] { sign(claims, std::string(2097152, 'p'), document); }), "");
  const std::string binding = "localize_product_service_invalid_binding";
  EXPECT_EQ(code_of([&] { sign(claims, std::string(2097153, 'p'), document); }), binding);
  EXPECT_EQ(code_of([&] { sign(claims, "", document); }), binding);
  std::string upper = document;
  // Digests are accepted in lowercase hex only, so one capital letter is enough for a refusal.
  upper[0] = 'A';
  EXPECT_EQ(code_of([&] { sign(claims, "p", upper); }), binding);
  EXPECT_EQ(code_of([&] { sign(claims, "p", document, std::string(129, 'k')); }), binding);
  auto text = claims;
  // Deriving the id again after the edit leaves the pipeline kind as the reason for the refusal,
  // not a stale id. The case without a runtime acquisition does the same.
  text.pipeline = pipeline::LocalizePipelineKind::TextLocalization;
  text.request_id = product_service::derive_localize_product_service_request_id(text);
  EXPECT_EQ(code_of([&] { sign(text, "p", document); }), binding);
  auto no_acquisition = claims;
  no_acquisition.runtime_acquisition.reset();
  no_acquisition.request_id =
      product_service::derive_localize_product_service_request_id(no_acquisition);
  EXPECT_EQ(code_of([&] { sign(no_acquisition, "p", document); }), binding);
}

void put32(std::string& out, std::uint32_t v) {
  // Least significant byte first, whatever the host's byte order: 300 is written as 2C 01 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

std::string frame(std::string_view magic, const Json& header, std::string_view primary,
                  const std::vector<std::string>& sections) {
  // The layout is an 8-byte magic, then three 32-bit numbers (header length, primary length,
  // section count), then the header, the primary and the sections. The fixed part is therefore 20
  // bytes, and the tests below compute offsets from that.
  const std::string header_bytes = base::write_json(header);
  std::string out(magic);
  put32(out, static_cast<std::uint32_t>(header_bytes.size()));
  put32(out, static_cast<std::uint32_t>(primary.size()));
  put32(out, static_cast<std::uint32_t>(sections.size()));
  out += header_bytes;
  out += primary;
  for (const std::string& s : sections) {
    // Each section has its own length in front, so a 46-byte section takes 50 bytes of the frame.
    put32(out, static_cast<std::uint32_t>(s.size()));
    out += s;
  }
  return out;
}

// Two frames that belong together: the response header names the request by its digest, so
// changing the request afterwards breaks the pair.
struct Exchange {
  std::string request;
  std::string response;
};

Exchange exchange(std::size_t takes = 2) {
  // The number of takes sets three things that are kept equal: the entries in the recipe, the
  // sections in both frames, and the adaptations in the response.
  const std::string wav(46, 'w');
  Json recipe = JsonObject{{"takes", base::JsonArray(takes, Json("t"))}, {"mood", "calm"}};
  const std::vector<std::string> sections(takes, std::string(46, 's'));
  Exchange e;
  e.request = frame("VXQDSPQ1",
                    JsonObject{{"format", "vellox-quarn-private-scene-dsp-v1-request"},
                               {"schema", 1},
                               {"original_wav_sha256", product_service::sha256_hex(wav)},
                               {"recipe", recipe}},
                    wav, sections);
  // The request digest covers the whole request frame, magic and lengths included, so the request
  // has to be finished first. The recipe digest is taken over the recipe's canonical text, not
  // over its bytes inside the request header.
  e.response = frame(
      "VXQDSPR1",
      JsonObject{
          {"format", "vellox-quarn-private-scene-dsp-v1-response"},
          {"schema", 1},
          {"request_sha256", product_service::sha256_hex(e.request)},
          {"recipe_sha256", product_service::sha256_hex(product_service::canonical_value(recipe))},
          {"generation_authority", false},
          {"cu_authority", false},
          {"adaptations", base::JsonArray(takes, Json(1))},
          {"separation", nullptr}},
      "prim", sections);
  return e;
}

TEST(PrivateScene, FramesAndExchange) {
  const Exchange e = exchange();
  EXPECT_EQ(code_of([&] { private_scene_preparation::verify_dsp_exchange(e.request, e.response); }),
            "");
  const auto request_code = [](const std::string& f) {
    // The flag chooses which kind of frame is expected: false for a request, true for a response.
    return code_of([&] { private_scene_preparation::validate_dsp_frame(f, false); });
  };
  const std::string binding = "localize_product_service_invalid_binding";
  const std::string schema = "localize_product_service_invalid_schema";
  // 19 bytes is one short of the fixed part, and the next case has one byte left over after the
  // last section; both are binding failures.
  EXPECT_EQ(request_code(e.request.substr(0, 19)), binding);
  EXPECT_EQ(request_code(e.request + "x"), binding);
  EXPECT_EQ(code_of([&] { private_scene_preparation::validate_dsp_frame(e.request, true); }),
            binding);
  // A repeated key or a fifth member in the header is a schema failure.
  std::string repeated = e.request;
  const std::size_t at = repeated.find("\"schema\":1");
  repeated.replace(at, 10, "\"schema\":1,\"schema\":1");
  // Keep the framing right: the header grew by 11 bytes.
  std::string fixed = repeated.substr(0, 8);
  // The old header length is the whole frame less 20 fixed bytes, 46 bytes of primary and two
  // sections of 50. With a wrong length the refusal could come from the framing instead of the
  // repeated key.
  put32(fixed, static_cast<std::uint32_t>(e.request.size() - 20 - 46 - 2 * 50 + 11));
  fixed += repeated.substr(12);
  EXPECT_EQ(request_code(fixed), schema);
  // The preparse hook sees the header and can refuse.
  EXPECT_EQ(code_of([&] {
              // The header is not empty, so this hook returns false, and that answer is reported
              // as too large.
              private_scene_preparation::validate_dsp_frame_with_preparse(
                  e.request, false, [](std::string_view header) { return header.empty(); });
            }),
            "localize_product_service_too_large");
  // Another original audio digest is an integrity failure.
  std::string other_wav = e.request;
  // Two sections of 50 bytes end the frame, so this index is the last byte of the primary. No
  // length changes, which leaves the digest in the header as the check that fails.
  other_wav[other_wav.size() - 2 * 50 - 1] = 'x';
  EXPECT_EQ(request_code(other_wav), "localize_product_service_integrity");
  // A response that answers another request.
  const Exchange three = exchange(3);
  EXPECT_EQ(
      code_of([&] { private_scene_preparation::verify_dsp_exchange(three.request, e.response); }),
      binding);
}

TEST(PrivateScene, SignedResponseDescribesTheResponseFrame) {
  const Exchange e = exchange();
  auto claims = generate_claims();
  claims.target_language = "fr";  // languages are not constrained here
  // For this preparation the claimed input is the request frame itself, so its digest and length
  // must both be that frame's.
  claims.input_sha256 = product_service::sha256_hex(e.request);
  claims.input_bytes = e.request.size();
  claims.request_id = product_service::derive_localize_product_service_request_id(claims);
  const std::string response = private_scene_preparation::sign_private_scene_preparation_response(
      "receipt", testing::seed(7), claims, sha("doc"), e.request, e.response, "acq", NOW);
  const Json value = product_service::parse_canonical_value(response, 1 << 22);
  const Json receipt = product_service::parse_canonical_value(
      product_service::decode_exact(value.at("receipt_base64url").as_string()), 1 << 22);
  // The signed size is that of the raw response frame, not of the request or of any base64 text.
  EXPECT_EQ(receipt.at("payload").at("preparation_bytes"), Json(std::uint64_t{e.response.size()}));
  EXPECT_EQ(receipt.at("payload").at("private_original_not_public"), Json(true));
  // One byte too many in the claimed length breaks the tie to the request frame even though the
  // digest still matches; the id is derived again so that it is not the cause.
  claims.input_bytes += 1;
  claims.request_id = product_service::derive_localize_product_service_request_id(claims);
  EXPECT_EQ(code_of([&] {
              private_scene_preparation::sign_private_scene_preparation_response(
                  "receipt", testing::seed(7), claims, sha("doc"), e.request, e.response, "acq",
                  NOW);
            }),
            "localize_product_service_invalid_binding");
}

}  // namespace
}  // namespace vellox_localize_contracts
