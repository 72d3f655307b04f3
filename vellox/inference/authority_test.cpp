/*
 * Exercises loading, producing and reading inference authority documents, mostly by editing a
 * known good JSON document and comparing the refusal text. The usual path is builder, edit,
 * canonical bytes, the digest of those same bytes, then the loader, so a refusal comes from the
 * contents and not from the approval. Loader failures carry one fixed outer message, and the
 * helpers unwrap the nested cause that the expectations name. Edits that change a profile must be
 * followed by rebind, or by digests set by hand, because bindings and calibrations refer to
 * profiles by digest. Pinned sizes and digests tie the builders and the canonical form to values
 * worked out independently.
 */
#include "vellox/inference/authority.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/inference/contracts.hpp"
#include "vellox/inference/testing/authority_documents.hpp"

namespace vellox::inference::authority {
namespace {

using base::Json;
using base::JsonArray;
using contracts::InferenceContractError;
using namespace inference::testing;

// Worked out once with Python: json.dumps(sort_keys=True, separators=(",", ":"),
// ensure_ascii=False) + "\n", encoded as UTF-8, hashed with hashlib.sha256; the recipe and profile
// digests from their documents as the selection records define them.
constexpr const char* DOCUMENT_V1_SHA256 =
    "d51d361520ca58e142b4060269143301b96687e02e75a057f86536aa826ca050";
// Asserted before the digest is used, so a changed test document shows up as a size difference
// first and not just as an unexplained digest mismatch.
constexpr std::size_t DOCUMENT_V1_BYTES = 6314;
// Versions 2 and 3 have their own pinned digests because the extra members change the bytes. Any
// edit to the shared document builders moves these values and they must then be worked out again.
constexpr const char* DOCUMENT_V2_SHA256 =
    "72dc91429bc96b33874cedebc5b7c4edc66cebe0069e48c99e735384d544c1f7";
constexpr const char* DOCUMENT_V3_SHA256 =
    "02448bf688ae880307330017613cc7e469fe00b3efc2893e1e754f340bb7e37f";
constexpr const char* PACK_SHA256 =
    "67d6bbc620b4bdf20a197d1996981d6746b2a1193745db15c07dc7cfc496a295";
constexpr const char* ARTIFACT_ID =
    "1b612912a1e483d46113431c7fa2bc4aa2c03f1ecaffdfe911ea83ea7d5e6880";
// The recipe digest is a field of the profile, and the profile digest is what bindings and
// calibrations name, so a change to the recipe also moves PROFILE_SHA256 and the digests of the
// documents.
constexpr const char* RECIPE_SHA256 =
    "3f4a7aa5abca7ae19a0dbfdd0d2d4a3c82ceb96c1ef48e8df8209549590402a5";
constexpr const char* PROFILE_SHA256 =
    "1eade79cd334ec3eeb2a213a3f793cb43b7acef9117d8afeebe4aa80a87b2afb";
constexpr const char* ENVELOPE_SHA256 =
    "fced1ab10968412d94e518082ae73aabd4f08408e3bc7ae60ede4e29537365f3";
constexpr const char* RESULT_PROFILE_SHA256 =
    "5dc0f3825146b3cdba8ac13f901259d5d0b9768aaad19ab95d91a3769e188e5f";
constexpr const char* TYPED = "invalid typed inference authority";

// std::rethrow_if_nested throws the stored cause when there is one and otherwise simply returns,
// which is how control reaches "no cause". The catch takes std::exception because a cause may come
// from the JSON parser and need not be an InferenceContractError.
std::string nested_message(const InferenceContractError& e) {
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    return inner.what();
  }
  return "no cause";
}

// What loading `raw` under `approved` gives: "ok", or the cause of the one refusal; any other
// outer message is reported as such.
std::string load_cause(std::string_view raw, const std::optional<std::string>& approved) {
  // Just InferenceContractError is caught. An exception of another type escaping the loader breaks
  // its failure rule, so it is left to fail the running test.
  try {
    load_inference_authority(raw, approved);
    return "ok";
  } catch (const InferenceContractError& e) {
    // The prefix keeps a wrong outer message from matching an expected cause by accident.
    if (std::string_view(e.what()) != TYPED) return std::string("outer: ") + e.what();
    return nested_message(e);
  }
}

// The document's canonical bytes loaded under their own digest.
std::string cause_of(const Json& document) {
  // Approving the bytes by their own digest gets them past the approval check, so what comes back
  // is decided by the value rules, the canonical comparison or the assembly.
  const std::string raw = format::canonical_json(document);
  return load_cause(raw, format::sha256_bytes(raw));
}

// For documents expected to load: a refusal propagates and fails the test where cause_of would
// turn it into text.
InferenceAuthorityV1 load(const Json& document) {
  const std::string raw = format::canonical_json(document);
  return load_inference_authority(raw, format::sha256_bytes(raw));
}

TEST(InferenceAuthority, LoadsEachVersionIntoOneTypedRecord) {
  const Json document = authority_document();
  const std::string raw = format::canonical_json(document);
  ASSERT_EQ(raw.size(), DOCUMENT_V1_BYTES);
  EXPECT_NE(raw.find("\"chat_template\":\"{{ messages }} \xe2\x80\x94 caf\xc3\xa9\""),
            std::string::npos);
  const InferenceAuthorityV1 authority = load_inference_authority(raw, DOCUMENT_V1_SHA256);
  EXPECT_EQ(authority.sha256(), DOCUMENT_V1_SHA256);
  EXPECT_EQ(authority.document(), raw);
  EXPECT_EQ(authority.request_version(), std::nullopt);

  // Sizes are asserted, not just expected, wherever an element is indexed next, so a wrong count
  // stops the test before an out-of-range read.
  ASSERT_EQ(authority.selector().profiles().size(), 1u);
  const selection::ExecutionProfileV1& profile = authority.selector().profiles()[0];
  EXPECT_EQ(profile.profile_sha256(), PROFILE_SHA256);
  // The profile, its recipe and its engine pack are checked against separate pinned digests, which
  // shows which link of the chain moved when one of them changes.
  EXPECT_EQ(profile.fields().recipe_sha256, RECIPE_SHA256);
  EXPECT_EQ(profile.fields().runtime_pack_sha256, PACK_SHA256);
  EXPECT_EQ(authority.selector().calibrations().size(), 1u);
  EXPECT_EQ(authority.selector().allowed_licenses(), (std::set<std::string>{"Apache-2.0", "MIT"}));

  ASSERT_EQ(authority.model_bindings().size(), 1u);
  const InferenceModelBindingV1& model = authority.model_bindings()[0];
  EXPECT_EQ(model.artifact_id, ARTIFACT_ID);
  // The binding keeps the artifact as canonical text, so it equals the canonical form of the
  // source object whatever order its members were built in.
  EXPECT_EQ(model.artifact_document, format::canonical_json(authority_model_artifact()));
  EXPECT_EQ(model.repository, "vellox/test-model");
  EXPECT_EQ(model.revision, AUTHORITY_MODEL_REVISION);
  EXPECT_EQ(model.license_spdx, "Apache-2.0");
  EXPECT_EQ(model.chat_template, AUTHORITY_CHAT_TEMPLATE);
  ASSERT_EQ(authority.engine_packs().size(), 1u);
  EXPECT_EQ(authority.engine_packs()[0].sha256(), PACK_SHA256);
  EXPECT_EQ(authority.profile_bindings(),
            (std::vector<InferenceProfileBindingV1>{{PROFILE_SHA256, "reproducible"}}));
  // A version 1 document has no members for these three lists, and they come out empty instead of
  // causing a failure.
  EXPECT_TRUE(authority.codec_programs().empty());
  EXPECT_TRUE(authority.codec_profiles().empty());
  EXPECT_TRUE(authority.compute_result_profiles().empty());

  const InferenceAuthorityV1 v2 = load(authority_document(2));
  EXPECT_EQ(v2.sha256(), DOCUMENT_V2_SHA256);
  ASSERT_EQ(v2.codec_programs().size(), 1u);
  ASSERT_EQ(v2.codec_profiles().size(), 1u);
  EXPECT_EQ(v2.codec_profiles()[0].sha256, ENVELOPE_SHA256);
  // The lists grow with the version: version 2 adds the programs and envelopes, and version 3 adds
  // the result profiles while keeping the programs, as the last check below shows.
  EXPECT_TRUE(v2.compute_result_profiles().empty());
  const InferenceAuthorityV1 v3 = load(authority_document(3));
  EXPECT_EQ(v3.sha256(), DOCUMENT_V3_SHA256);
  ASSERT_EQ(v3.compute_result_profiles().size(), 1u);
  EXPECT_EQ(v3.compute_result_profiles()[0].sha256, RESULT_PROFILE_SHA256);
  EXPECT_EQ(v3.codec_programs().size(), 1u);

  // The request version lives beside the document, never in it.
  const InferenceAuthorityV1 announced = authority.with_request_version(2);
  EXPECT_EQ(announced.request_version(), 2);
  EXPECT_EQ(announced.sha256(), authority.sha256());
  // Comparing addresses, not contents, proves that the copy shares the one immutable body and does
  // not duplicate the document.
  EXPECT_EQ(&announced.document(), &authority.document());
  EXPECT_EQ(authority.request_version(), std::nullopt);
  // Equality covers the request version as well as the document, so the same document announced
  // with 2 and with no version compares unequal.
  EXPECT_FALSE(announced == authority);
}

TEST(InferenceAuthority, PreparesTheBytesTheLoaderAccepts) {
  // Built in insertion order, prepared into the canonical bytes.
  const std::string raw = prepare_inference_authority(authority_document(3));
  // The builder's insertion order does not matter: preparing sorts the members and gives the same
  // digest as the independently computed one.
  EXPECT_EQ(format::sha256_bytes(raw), DOCUMENT_V3_SHA256);
  EXPECT_EQ(raw.back(), '\n');
  EXPECT_EQ(load_inference_authority(raw, format::sha256_bytes(raw)).request_version(),
            std::nullopt);

  // The counterpart of load_cause for the producing side. It checks the outer message as well,
  // since both sides promise the same failure wrapping.
  const auto prepare_cause = [](const Json& payload) {
    try {
      prepare_inference_authority(payload);
      return std::string("ok");
    } catch (const InferenceContractError& e) {
      EXPECT_STREQ(e.what(), TYPED);
      return nested_message(e);
    }
  };
  Json with_float = authority_document();
  // 8.0 has an integral value but is a floating-point JSON number, and the rule judges the kind of
  // number, not whether it happens to be whole.
  with_float["policy"]["limits"]["maximum_cpu_threads"] = 8.0;
  EXPECT_EQ(prepare_cause(with_float), "inference authority requires integer JSON");
  Json huge = authority_document();
  // This string alone has 4194304 bytes, so with the rest of the document around it the total
  // passes the limit. It also exceeds the 524288-byte template limit, and expecting the document's
  // message shows that the total length is tested before the model binding is read.
  huge["model_bindings"].at(0)["chat_template"] = std::string(MAX_DOCUMENT_BYTES, 'x');
  EXPECT_EQ(prepare_cause(huge), "inference authority exceeds its byte limit");
  Json unbound = authority_document();
  // "explore" is a valid setting, so the binding itself reads well. The recipe digest was made for
  // "reproducible", and the refusal shows that preparing runs the cross-checks and does more than
  // serialise.
  unbound["profile_bindings"].at(0)["sampling_profile"] = "explore";
  EXPECT_EQ(prepare_cause(unbound), "inference recipe does not bind its engine and sampler");
}

TEST(InferenceAuthority, HoldsValuesToTheValueRules) {
  // Starts from one empty array and wraps it arrays - 1 times, so nested(25) puts the innermost
  // array at depth 24 when the outermost counts as depth 0.
  const auto nested = [](std::size_t arrays) {
    Json value = Json::array();
    for (std::size_t i = 1; i < arrays; ++i) value = Json(JsonArray{std::move(value)});
    return value;
  };
  // Calls the value rules directly, so the message is that of the thrown error itself, with no
  // outer wrapper to undo.
  const auto rule = [](const Json& value) {
    try {
      detail::bounded_json(value);
      return std::string("ok");
    } catch (const InferenceContractError& e) {
      return std::string(e.what());
    }
  };
  struct Case {
    const char* name;
    Json value;
    const char* expected;
  };
  const char* integer_json = "inference authority requires integer JSON";
  const char* range = "inference authority integer is out of range";
  const char* depth = "inference authority exceeds its depth limit";
  // The integer cases sit on both sides of the limit: 9007199254740991 passes and 9007199254740992
  // fails, with the same pair for negative values. 1e3 is refused for its exponent although it
  // equals 1000. NaN needs the lenient parser to exist as a value at all, and 2^70 is built from
  // text because it does not fit in 64 bits.
  const std::vector<Case> cases = {
      {"1.0", Json(1.0), integer_json},
      {"1e3", base::parse_json("1e3"), integer_json},
      {"NaN", base::parse_json("NaN", base::JsonReadOptions::lenient()), integer_json},
      {"2^53-1", Json(9007199254740991LL), "ok"},
      {"-(2^53-1)", Json(-9007199254740991LL), "ok"},
      {"2^53", Json(9007199254740992LL), range},
      {"-2^53", Json(-9007199254740992LL), range},
      {"2^70", Json::integer_from_text("1180591620717411303424"), range},
      {"25 nested arrays", nested(25), "ok"},
      {"26 nested arrays", nested(26), depth},
      {"a float deep in an object", base::parse_json(R"({"a":[true,null,"x",{"b":[1,2,0.5]}]})"),
       integer_json},
  };
  for (const Case& c : cases) EXPECT_EQ(rule(c.value), c.expected) << c.name;
  Json deep_scalar = Json(1);
  // A scalar counts as a level too. Twenty-five arrays are accepted when the innermost is empty,
  // as above, but the number 1 inside them sits at depth 25 and is refused.
  for (int i = 0; i < 25; ++i) deep_scalar = Json(JsonArray{std::move(deep_scalar)});
  EXPECT_EQ(rule(deep_scalar), depth);

  // Through the loader the first failing rule is the cause.
  Json document = authority_document();
  // The number is whole and well within the integer range, so being written as a floating-point
  // value is its single fault.
  document["task_atlas"]["profiles"].at(0)["resources"]["ram_bytes"] = 8589934592.0;
  EXPECT_EQ(cause_of(document), integer_json);
}

TEST(InferenceAuthority, LoadsOnlyApprovedExactCanonicalBytes) {
  const std::string raw = format::canonical_json(authority_document());
  const std::string digest = format::sha256_bytes(raw);
  // Upper-casing names the same hash value but breaks the required lowercase form, so it is
  // refused for its form and never compared as a digest.
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string other = digest;
  // Changes one character to another valid hex digit. The form therefore still passes, and the
  // mismatch with the bytes is what gets refused.
  other[10] = other[10] == '0' ? '1' : '0';
  // The bytes approve themselves here, which leaves parsing and the canonical comparison as the
  // checks under test.
  const auto own = [](const std::string& bytes) {
    return load_cause(bytes, format::sha256_bytes(bytes));
  };
  const std::string malformed_digest =
      "approved inference authority digest must be a lowercase SHA-256 digest";
  const std::string not_approved = "inference authority bytes are not approved";
  const std::string noncanonical = "inference authority must use exact canonical UTF-8";

  EXPECT_EQ(load_cause(raw, digest), "ok");
  EXPECT_EQ(load_cause(raw, upper), malformed_digest);
  EXPECT_EQ(load_cause(raw, digest.substr(1)), malformed_digest);
  EXPECT_EQ(load_cause(raw, std::nullopt), malformed_digest);
  // The digest's form is judged before the bytes are looked at.
  EXPECT_EQ(load_cause("", std::nullopt), malformed_digest);
  // The digest matches the bytes, so the refusal comes from the minimum length of 1. A length
  // outside the bounds is reported with the same message as a wrong digest.
  EXPECT_EQ(load_cause("", format::sha256_bytes("")), not_approved);
  EXPECT_EQ(load_cause(raw, other), not_approved);
  // Bytes that are not approved are refused as such, before they could fail as JSON.
  EXPECT_EQ(load_cause("{\"a\":", digest), not_approved);
  // One byte over the limit under a matching digest, so again the length decides and not the hash.
  const std::string too_long(MAX_DOCUMENT_BYTES + 1, ' ');
  EXPECT_EQ(load_cause(too_long, format::sha256_bytes(too_long)), not_approved);
  // Exactly the bound passes the length test and fails only later, as JSON.
  std::string at_bound = raw;
  // Pads the front with 4194304 - 6314 = 4187990 spaces. Leading blanks are legal JSON whitespace,
  // so the text parses, and it fails because the canonical form has no such padding.
  at_bound.insert(0, MAX_DOCUMENT_BYTES - raw.size(), ' ');
  EXPECT_EQ(own(at_bound), noncanonical);

  std::string spaced = raw;
  // The 11 characters replaced are the quoted name, the colon and the digit. The added space
  // changes no value, so nothing but the exact byte comparison can notice it.
  spaced.replace(spaced.find("\"version\":1"), 11, "\"version\": 1");
  std::string escaped = raw;
  // The escape stands for the same character as the two raw bytes. The parsed documents are equal
  // and only their spelling differs.
  escaped.replace(escaped.find("caf\xc3\xa9"), 5, "caf\\u00e9");
  // Moves the first member to the end while keeping the JSON valid, so the sorted member order is
  // the one rule broken.
  const std::string reordered = [&] {
    std::string text = raw;
    const std::string first = "{\"allowed_licenses\":[\"Apache-2.0\",\"MIT\"],";
    EXPECT_EQ(text.rfind(first, 0), 0u);
    // Erasing from index 1 keeps the opening brace and takes the member together with its comma.
    text.erase(1, first.size() - 1);
    // The text ends in a closing brace and a newline, so size - 2 is the position just before the
    // brace. The comma that separates the moved member goes in front of it.
    text.insert(text.size() - 2, ",\"allowed_licenses\":[\"Apache-2.0\",\"MIT\"]");
    return text;
  }();
  // Puts a second "format" member in front of the real one. Canonical bytes hold a name once, so
  // the repeat is refused even though the document is otherwise complete.
  const std::string repeated = "{\"format\":\"x\"," + raw.substr(1);
  EXPECT_EQ(own(spaced), noncanonical);
  EXPECT_EQ(own(escaped), noncanonical);
  EXPECT_EQ(own(reordered), noncanonical);
  // The final newline belongs to the canonical bytes: exactly one is required, so both none and
  // two are refused.
  EXPECT_EQ(own(raw.substr(0, raw.size() - 1)), noncanonical);
  EXPECT_EQ(own(raw + "\n"), noncanonical);
  EXPECT_EQ(own(repeated), noncanonical);
  // A byte order mark and invalid UTF-8 are parse failures, reported with the parser's cause.
  EXPECT_NE(own("\xef\xbb\xbf" + raw), "ok");
  EXPECT_NE(own("\xef\xbb\xbf" + raw), noncanonical);
  std::string invalid_utf8 = raw;
  // c3 opens a two-byte sequence and must be followed by a continuation byte, which 28 is not. The
  // replacement keeps the length, so the encoding is the only thing that changes.
  invalid_utf8.replace(invalid_utf8.find("caf\xc3\xa9"), 5, "caf\xc3\x28");
  EXPECT_NE(own(invalid_utf8), "ok");
  EXPECT_NE(own(invalid_utf8), noncanonical);
  // The same truncated text was refused as not approved under another digest; approved by its own
  // digest it gets as far as the parser and fails there.
  EXPECT_NE(own("{\"a\":"), "ok");
}

// Sets the model artifact everywhere the document names it, then rebinds the profiles.
void replace_artifact(Json& document, const Json& artifact) {
  // The artifact's identity appears in the binding, in the catalog and in the profile. All three
  // must change together, or an earlier disagreement would hide the check a case aims at.
  // Rebinding comes last because the profile digest covers the artifact's digest.
  document["model_bindings"].at(0)["artifact"] = artifact;
  document["catalog"]["models"].at(0)["artifact_sha256"] = artifact.at("artifact_id");
  document["task_atlas"]["profiles"].at(0)["model_artifact_sha256"] = artifact.at("artifact_id");
  rebind(document);
}

// A second profile of the same model, pack and kernel with a smaller output reserve, bound and
// calibrated (receipts from 'a' on).
void add_second_profile(Json& document, bool calibrated = true) {
  // Takes a copy, so the edit below leaves the first profile alone and the copy stays valid while
  // the array grows.
  Json profile = document["task_atlas"]["profiles"].at(0);
  // The smaller reserve gives the second profile a digest of its own. Without a difference both
  // profiles would be identical and one digest would name them both.
  profile["output_tokens"] = 512;
  document["task_atlas"]["profiles"].as_array().push_back(profile);
  document["profile_bindings"].as_array().push_back(document["profile_bindings"].at(0));
  if (calibrated) {
    // The profile digest is left empty here and the copied binding above still names the first
    // profile; rebind puts the right digests in. The receipts must be new ones because
    // calibrations may not share them.
    document["task_atlas"]["calibrations"].as_array().push_back(authority_calibration("", 'a'));
  }
  rebind(document);
}

// The test pack with one library whose path makes its canonical form exactly `size` bytes.
Json pack_of_size(std::size_t size) {
  Json pack = authority_engine_pack();
  // Measures the pack with a short path first and then lengthens the path. Each added ASCII letter
  // adds exactly one byte, so size - base letters reach the target. `size` must be at least that
  // first measurement, since the subtraction is unsigned.
  pack["libraries"] =
      JsonArray{Json(base::JsonObject{{"path", Json("lib/x")}, {"sha256", Json(hex64('1'))}})};
  const std::size_t base = format::canonical_json(pack).size();
  pack["libraries"].at(0)["path"] = "lib/x" + std::string(size - base, 'y');
  return pack;
}

TEST(InferenceAuthority, RefusesEachFaultWithTheFirstFailingCheck) {
  using Edit = std::function<void(Json&)>;
  // `version` picks the starting document and `edit` plants the fault. `expected` is the nested
  // cause, or "ok" for edits that must still load.
  struct Case {
    const char* name;
    int version;
    Edit edit;
    std::string expected;
  };
  const std::string fields = "inference authority fields do not match the contract";
  const std::string unsupported = "unsupported inference authority";
  const std::string bounded = "inference authority entries must be bounded and nonempty";
  const std::string component = "invalid inference authority component version";
  const std::string licenses_order = "approved inference licenses must be unique and ordered";
  const std::string model_catalog = "inference model disagrees with the approved catalog";
  const std::string pack_catalog = "engine pack disagrees with the approved catalog";
  const std::string bindings = "inference profile bindings are incomplete or ambiguous";
  const std::string unused = "inference authority has missing or unused bindings";
  const std::string capabilities = "inference profile does not match approved capabilities";
  // Returns a reference into the document, so assigning through it edits the document in place.
  const auto profile = [](Json& d) -> Json& { return d["task_atlas"]["profiles"].at(0); };
  // Adds the second model to the bindings and to the catalog with the same size of 7 bytes, so it
  // passes the catalog comparison. What remains wrong is that no profile uses it.
  const auto second_model = [](Json& d) {
    Json artifact = authority_model_artifact(AUTHORITY_CHAT_TEMPLATE, 7);
    Json binding = d["model_bindings"].at(0);
    binding["artifact"] = artifact;
    d["model_bindings"].as_array().push_back(binding);
    Json model = d["catalog"]["models"].at(0);
    model["artifact_sha256"] = artifact.at("artifact_id");
    model["artifact_bytes"] = 7;
    d["catalog"]["models"].as_array().push_back(model);
  };
  // The cases run roughly in the order of the checks. A claimed version of 2 calls for eleven
  // members, so nine do not match. The unknown version 4 and the value true are held to the nine
  // base members, pass that test and then fail as unsupported. The text "2" is not the number 2,
  // so eleven members are too many for it.
  const std::vector<Case> cases = {
      // The member set follows the version claim, then format and version are judged.
      {"version 2 with the nine base members", 1, [](Json& d) { d["version"] = 2; }, fields},
      {"version 1 with codec programs", 2, [](Json& d) { d["version"] = 1; }, fields},
      {"version 4 with the nine base members", 1, [](Json& d) { d["version"] = 4; }, unsupported},
      {"version \"2\" with eleven members", 2, [](Json& d) { d["version"] = "2"; }, fields},
      {"version true", 1, [](Json& d) { d["version"] = true; }, unsupported},
      {"another format", 1, [](Json& d) { d["format"] = "vellox-task-atlas-v1"; }, unsupported},
      {"a tenth member", 1, [](Json& d) { d["extra"] = Json::array(); }, fields},
      {"no CPU programs", 2, [](Json& d) { d["codec_programs"] = Json::array(); },
       "CPU authority entries exceed their bound"},
      {"a malformed envelope", 3, [](Json& d) { d["codec_profiles"].at(0)["version"] = 2; },
       "unsupported CPU envelope"},
      {"CPU metadata before result profiles", 3,
       [](Json& d) {
         // Two faults at once: both lists are empty, and the CPU message must win because those
         // entries are checked before the result profiles.
         d["codec_programs"] = Json::array();
         d["compute_result_profiles"] = Json::array();
       },
       "CPU authority entries exceed their bound"},
      {"no result profiles", 3, [](Json& d) { d["compute_result_profiles"] = Json::array(); },
       "Compute result profiles must be bounded and nonempty"},
      {"catalog version true", 1, [](Json& d) { d["catalog"]["version"] = true; }, component},
      {"policy without version", 1, [](Json& d) { d["policy"].as_object().erase("version"); },
       component},
      {"atlas not an object", 1, [](Json& d) { d["task_atlas"] = Json::array(); }, component},
      {"atlas version 2", 1, [](Json& d) { d["task_atlas"]["version"] = 2; },
       "unsupported inference authority component version"},
      {"catalog version before licences", 1,
       [](Json& d) {
         // Again two faults: the component versions are judged before the licences are read, so
         // the empty licence list goes unreported.
         d["policy"]["version"] = 2;
         d["allowed_licenses"] = Json::array();
       },
       "unsupported inference authority component version"},
      {"licences out of order", 1,
       [](Json& d) {
         d["allowed_licenses"] = JsonArray{"MIT", "Apache-2.0"};
       },
       licenses_order},
      {"a licence twice", 1,
       [](Json& d) {
         // The order is strictly ascending, so an equal neighbour fails the same test as a
         // misplaced one.
         d["allowed_licenses"] = JsonArray{"Apache-2.0", "MIT", "MIT"};
       },
       licenses_order},
      {"a lower-case licence before upper-case ones", 1,
       [](Json& d) {
         // Ordering goes by character code, not alphabetically without case: 'b' is 0x62 and 'A'
         // is 0x41, so "bsd" belongs after the upper-case names. The next case puts it there and
         // loads.
         d["allowed_licenses"] = JsonArray{"bsd", "Apache-2.0"};
       },
       licenses_order},
      {"a lower-case licence last", 1,
       [](Json& d) {
         d["allowed_licenses"] = JsonArray{"Apache-2.0", "MIT", "bsd"};
       },
       "ok"},
      {"a licence with a space", 1,
       [](Json& d) { d["allowed_licenses"] = JsonArray{"Apache 2.0"}; },
       "invalid approved inference license"},
      {"a licence of 65 characters", 1,
       [](Json& d) { d["allowed_licenses"] = JsonArray{std::string(65, 'A')}; },
       "invalid approved inference license"},
      {"no licences", 1, [](Json& d) { d["allowed_licenses"] = Json::array(); }, bounded},
      {"257 licences", 1,
       [](Json& d) {
         JsonArray many;
         // Produces L1000 to L1256. The equal number of digits keeps them ascending and unique, so
         // their count is the single fault.
         for (int i = 0; i < 257; ++i) many.push_back(Json("L" + std::to_string(1000 + i)));
         d["allowed_licenses"] = Json(many);
       },
       bounded},
      {"a catalog the reader refuses", 1, [](Json& d) { d["catalog"]["kernels"] = 1; },
       "compute_inference_invalid_schema"},
      {"an atlas with a fifth member", 1, [](Json& d) { d["task_atlas"]["extra"] = 1; },
       "unapproved or unsupported task atlas"},
      {"an atlas without calibrations", 1,
       [](Json& d) { d["task_atlas"]["calibrations"] = Json::array(); },
       "inference authority requires profiles and calibration"},
      {"an atlas without profiles", 1, [](Json& d) { d["task_atlas"]["profiles"] = Json::array(); },
       "inference authority requires profiles and calibration"},
      {"no model bindings", 1, [](Json& d) { d["model_bindings"] = Json::array(); }, bounded},
      {"the same model bound twice", 1,
       [](Json& d) { d["model_bindings"].as_array().push_back(d["model_bindings"].at(0)); },
       "duplicate inference model binding"},
      {"artifact size differs from the catalog", 1,
       [](Json& d) { d["catalog"]["models"].at(0)["artifact_bytes"] = 999; }, model_catalog},
      {"a model licence outside the allowed set", 1,
       [](Json& d) { d["model_bindings"].at(0)["license_spdx"] = "BSD-3-Clause"; }, model_catalog},
      {"a model approved for another workload", 1,
       [](Json& d) {
         d["catalog"]["models"].at(0)["workloads"] = JsonArray{"inference.embedding.v1"};
       },
       model_catalog},
      {"a model the catalog lacks", 1,
       [](Json& d) {
         // Changes the binding but not the catalog. The artifact is valid in itself, and the
         // catalog's lookup is what refuses it, with its own message.
         d["model_bindings"].at(0)["artifact"] =
             authority_model_artifact(AUTHORITY_CHAT_TEMPLATE, 7);
       },
       "compute_inference_model_not_approved"},
      {"an engine pack that is not an object", 1,
       [](Json& d) { d["engine_packs"].at(0) = Json("pack"); }, "invalid engine pack version"},
      {"an engine pack version as text", 1,
       [](Json& d) { d["engine_packs"].at(0)["version"] = "0"; }, "invalid engine pack version"},
      {"an engine pack without protocol version", 1,
       [](Json& d) { d["engine_packs"].at(0).as_object().erase("protocol_version"); },
       "invalid engine protocol version"},
      {"an engine pack of another protocol", 1,
       [](Json& d) { d["engine_packs"].at(0)["protocol_version"] = 2; },
       "engine pack does not bind the reviewed source contract"},
      // A manifest of exactly 65536 bytes passes the size test and meets the catalog's lookup.
      {"an engine pack of 65536 bytes", 1,
       [](Json& d) { d["engine_packs"].at(0) = pack_of_size(65536); },
       "compute_inference_runtime_not_approved"},
      {"an engine pack of 65537 bytes", 1,
       [](Json& d) { d["engine_packs"].at(0) = pack_of_size(65537); },
       "engine pack manifest exceeds native bounds"},
      {"an oversized engine pack the reader refuses", 1,
       [](Json& d) {
         // The backend is changed after the pack has been padded. The expected message is the pack
         // reader's, which shows that the manifest is read before its size is judged.
         d["engine_packs"].at(0) = pack_of_size(65537);
         d["engine_packs"].at(0)["backend_class"] = "tpu";
       },
       "backend is not supported by engine-pack v0"},
      {"an engine pack the catalog lacks", 1,
       [](Json& d) { d["engine_packs"].at(0)["worker"]["sha256"] = hex64('0'); },
       "compute_inference_runtime_not_approved"},
      {"an engine pack for another platform", 1,
       [](Json& d) { d["catalog"]["runtimes"].at(0)["platform"] = "darwin"; }, pack_catalog},
      {"a runtime approved for another workload", 1,
       [](Json& d) {
         d["catalog"]["runtimes"].at(0)["workloads"] = JsonArray{"inference.audio.v1"};
       },
       pack_catalog},
      {"the same engine pack twice", 1,
       [](Json& d) { d["engine_packs"].as_array().push_back(d["engine_packs"].at(0)); },
       "duplicate inference engine pack"},
      {"a profile binding with an extra member", 1,
       [](Json& d) { d["profile_bindings"].at(0)["note"] = ""; }, fields},
      {"a profile binding in upper-case hex", 1,
       [](Json& d) { d["profile_bindings"].at(0)["profile_sha256"] = std::string(64, 'A'); },
       "profile_sha256 must be a lowercase SHA-256 digest"},
      {"another sampling profile", 1,
       [](Json& d) { d["profile_bindings"].at(0)["sampling_profile"] = "Explore"; },
       "unsupported inference sampling profile"},
      {"a profile bound twice", 1,
       [](Json& d) { d["profile_bindings"].as_array().push_back(d["profile_bindings"].at(0)); },
       bindings},
      {"a binding for no profile", 1,
       [](Json& d) { d["profile_bindings"].at(0)["profile_sha256"] = hex64('0'); }, bindings},
      {"a profile without binding", 1,
       [](Json& d) {
         // The helper adds a complete profile and then its binding is taken away again, leaving
         // the profile and its calibration behind.
         add_second_profile(d);
         d["profile_bindings"].as_array().pop_back();
       },
       bindings},
      {"an approved model no profile uses", 1, second_model, unused},
      {"an approved kernel no profile uses", 1,
       [](Json& d) {
         Json kernel = d["catalog"]["kernels"].at(0);
         // A new digest makes the copy a distinct approved kernel. The catalog itself stays
         // readable, and the refusal is for approving something that no profile needs.
         kernel["kernel_sha256"] = hex64('8');
         d["catalog"]["kernels"].as_array().push_back(kernel);
       },
       unused},
      {"an approved runtime no pack provides", 1,
       [](Json& d) {
         Json runtime = d["catalog"]["runtimes"].at(0);
         runtime["runtime_pack_sha256"] = hex64('8');
         d["catalog"]["runtimes"].as_array().push_back(runtime);
       },
       unused},
      {"a profile of another model revision", 1,
       [&](Json& d) {
         // Rebinding after the change keeps the profile's digest consistent, so the fault found is
         // that no model binding has this revision, not a stale digest.
         profile(d)["model_revision"] = std::string(40, 'e');
         rebind(d);
       },
       unused},
      {"a context beyond the model's training context", 1,
       [](Json& d) {
         Json artifact = authority_model_artifact();
         // The artifact reader compares the identity with the content, so after changing the
         // training context the digest over files, gguf and dialogue has to be recomputed.
         // Otherwise the artifact would be refused before the context is compared.
         artifact["gguf"]["training_context"] = 2048;
         artifact["artifact_id"] =
             canonical_sha256(base::Json(base::JsonObject{{"files", artifact["files"]},
                                                          {"gguf", artifact["gguf"]},
                                                          {"dialogue", artifact["dialogue"]}}));
         replace_artifact(d, artifact);
       },
       capabilities},
      {"a profile the selector does not approve", 1,
       [](Json& d) { d["catalog"]["models"].at(0)["maximum_context_tokens"] = 2048; },
       capabilities},
      {"a profile licence other than its model's", 1,
       [&](Json& d) {
         // MIT is in the approved set, so the profile's licence is acceptable by itself and fails
         // only for differing from the Apache-2.0 of its model.
         profile(d)["license_spdx"] = "MIT";
         rebind(d);
       },
       capabilities},
      {"a kernel of another revision", 1,
       [](Json& d) { d["catalog"]["kernels"].at(0)["kernel_revision"] = "r2"; }, capabilities},
      {"an output beyond the workload's maximum", 1,
       [](Json& d) { d["policy"]["workloads"].at(0)["maximum_output_tokens"] = 512; },
       capabilities},
      {"a model approved for no input", 1,
       [](Json& d) { d["catalog"]["models"].at(0)["maximum_input_tokens"] = 0; }, capabilities},
      {"a recipe made with the other sampler", 1,
       [](Json& d) { d["profile_bindings"].at(0)["sampling_profile"] = "explore"; },
       "inference recipe does not bind its engine and sampler"},
      {"a recipe of another worker", 1,
       [&](Json& d) {
         // Builds the recipe from a pack with a different worker digest. The profile digest is
         // computed after this assignment, because it covers the recipe, and is then copied to the
         // calibration and the binding so that every reference still matches and the recipe is the
         // one thing wrong.
         profile(d)["recipe_sha256"] =
             authority_recipe_sha256(profile(d), authority_engine_pack(hex64('0')), "reproducible");
         const std::string digest = authority_profile_sha256(profile(d));
         d["task_atlas"]["calibrations"].at(0)["profile_sha256"] = digest;
         d["profile_bindings"].at(0)["profile_sha256"] = digest;
       },
       "inference recipe does not bind its engine and sampler"},
      {"a calibration for a language its profile lacks", 1,
       [](Json& d) { d["task_atlas"]["calibrations"].at(0)["language"] = "fr"; },
       "inference calibration has no matching profile coverage"},
      {"a calibration for a family its profile lacks", 1,
       [](Json& d) { d["task_atlas"]["calibrations"].at(0)["family"] = "code"; },
       "inference calibration has no matching profile coverage"},
      {"a calibration of no profile", 1,
       [](Json& d) {
         d["task_atlas"]["calibrations"].as_array().push_back(
             authority_calibration(hex64('0'), 'a'));
       },
       "inference calibration has no matching profile coverage"},
      {"one receipt in two calibrations", 1,
       [](Json& d) {
         // The copy differs in language and in its first two receipts. The receipts of its
         // remaining samples are still those of the first calibration, and one shared receipt is
         // enough for a refusal.
         Json second = d["task_atlas"]["calibrations"].at(0);
         second["language"] = "de";
         second["samples"].at(0)["receipt_sha256"] = hex64('a');
         second["samples"].at(1)["receipt_sha256"] = hex64('b');
         d["task_atlas"]["calibrations"].as_array().push_back(second);
       },
       "inference calibration reuses a measurement receipt"},
      {"a profile without calibration", 1, [](Json& d) { add_second_profile(d, false); },
       "inference authority has an uncalibrated profile"},
      {"two calibrated profiles", 1, [](Json& d) { add_second_profile(d); }, "ok"},
  };
  for (const Case& c : cases) {
    // Every case starts from a fresh document, so edits cannot add up. The name is printed on
    // failure because all cases share this one expectation.
    Json document = authority_document(c.version);
    c.edit(document);
    EXPECT_EQ(cause_of(document), c.expected) << c.name;
  }
}

TEST(InferenceAuthority, BindsOneArtifactAtTwoRevisionsOnlyWithAProfileForEach) {
  Json document = authority_document();
  Json binding = document["model_bindings"].at(0);
  // Same artifact, other revision: this is not a duplicate binding, since the refusal below is
  // about use and not about repetition.
  binding["revision"] = std::string(40, 'e');
  document["model_bindings"].as_array().push_back(binding);
  // Distinct bindings, but the second revision serves no profile.
  EXPECT_EQ(cause_of(document), "inference authority has missing or unused bindings");

  add_second_profile(document);
  // The helper copied the first profile's revision and has already bound it. Changing the revision
  // moves the profile digest, so the document has to be rebound a second time.
  document["task_atlas"]["profiles"].at(1)["model_revision"] = std::string(40, 'e');
  rebind(document);
  const InferenceAuthorityV1 authority = load(document);
  ASSERT_EQ(authority.model_bindings().size(), 2u);
  EXPECT_EQ(authority.model_bindings()[1].revision, std::string(40, 'e'));
  EXPECT_EQ(authority.profile_bindings().size(), 2u);
}

TEST(InferenceAuthority, ReadsModelBindingsStrictly) {
  using Edit = std::function<void(Json&)>;
  struct Case {
    const char* name;
    Edit edit;
    std::string expected;
  };
  const std::string invalid = "inference model source or template binding is invalid";
  // Builds the artifact for the same text, so the template and the artifact agree and the limits
  // on the template alone decide. The artifact is made first because the text is moved away
  // afterwards.
  const auto with_template = [](Json& binding, std::string text) {
    binding["artifact"] = authority_model_artifact(text);
    binding["chat_template"] = std::move(text);
  };
  // These bindings are read on their own, without a catalog, so an artifact that no catalog
  // approves can still give "ok". The boundary pairs are 96 and 97 characters for a repository
  // part and 524288 and 524289 bytes for a template. The NUL case passes an explicit length of 3,
  // without which the string would end after "a".
  const std::vector<Case> cases = {
      {"not an object", [](Json& b) { b = Json::array(); },
       "inference authority fields do not match the contract"},
      {"an extra member", [](Json& b) { b["extra"] = 1; },
       "inference authority fields do not match the contract"},
      {"an artifact the artifact reader refuses",
       [](Json& b) { b["artifact"]["artifact_id"] = hex64('0'); },
       "model artifact identity does not match content"},
      {"a repository without a slash", [](Json& b) { b["repository"] = "vellox"; }, invalid},
      {"a repository part starting with a dot", [](Json& b) { b["repository"] = ".vellox/m"; },
       invalid},
      {"a repository part starting with an underscore",
       [](Json& b) { b["repository"] = "vellox/_m"; }, invalid},
      {"a repository part starting with a hyphen", [](Json& b) { b["repository"] = "-v/m"; },
       invalid},
      {"a repository part of 97 characters",
       [](Json& b) { b["repository"] = "v/" + std::string(97, 'm'); }, invalid},
      {"two slashes", [](Json& b) { b["repository"] = "a/b/c"; }, invalid},
      {"a repository of 96 + 96 characters",
       [](Json& b) { b["repository"] = std::string(96, 'o') + "/" + std::string(96, 'n'); }, "ok"},
      {"an upper-case revision", [](Json& b) { b["revision"] = std::string(40, 'F'); }, invalid},
      {"a revision of 64 digits", [](Json& b) { b["revision"] = hex64('f'); }, invalid},
      {"a licence of 65 characters", [](Json& b) { b["license_spdx"] = std::string(65, 'A'); },
       invalid},
      {"a template that is not text", [](Json& b) { b["chat_template"] = 1; }, invalid},
      {"an empty template", [&](Json& b) { with_template(b, ""); }, invalid},
      {"a template with NUL", [&](Json& b) { with_template(b, std::string("a\0b", 3)); }, invalid},
      {"a template of 524288 bytes",
       [&](Json& b) { with_template(b, std::string(MAX_TEMPLATE_BYTES, 'x')); }, "ok"},
      {"a template of 262144 two-byte characters",
       [&](Json& b) {
         std::string text;
         // 262144 characters of two bytes each make exactly 524288 bytes, the largest size
         // allowed.
         for (std::size_t i = 0; i < MAX_TEMPLATE_BYTES / 2; ++i) text += "\xc3\xa9";
         with_template(b, text);
       },
       "ok"},
      {"a template of 524289 bytes",
       [&](Json& b) { with_template(b, std::string(MAX_TEMPLATE_BYTES + 1, 'x')); }, invalid},
      {"a template other than the artifact expects",
       [](Json& b) { b["chat_template"] = "{{ other }}"; }, invalid},
      {"another dialogue profile",
       [](Json& b) {
         Json artifact = b["artifact"];
         artifact["dialogue"]["profile"] = "chatml-v0";
         // Recomputing the identity lets the artifact reader accept the changed dialogue profile,
         // so the refusal comes from the binding's own rules.
         artifact["artifact_id"] =
             canonical_sha256(base::Json(base::JsonObject{{"files", artifact["files"]},
                                                          {"gguf", artifact["gguf"]},
                                                          {"dialogue", artifact["dialogue"]}}));
         b["artifact"] = artifact;
       },
       invalid},
  };
  for (const Case& c : cases) {
    // Copies the binding out of a temporary document, which is gone after this statement; a
    // reference would be left dangling.
    Json binding = authority_document()["model_bindings"].at(0);
    c.edit(binding);
    std::string outcome = "ok";
    try {
      // The reader is called directly, so messages arrive without the loader's wrapper and are
      // compared as they are.
      detail::model_binding(binding);
    } catch (const InferenceContractError& e) {
      outcome = e.what();
    }
    EXPECT_EQ(outcome, c.expected) << c.name;
  }
}

TEST(InferenceAuthority, SharesTheSmallReaders) {
  const auto message = [](const std::function<void()>& call) {
    try {
      call();
      return std::string("ok");
    } catch (const InferenceContractError& e) {
      return std::string(e.what());
    }
  };
  const Json object = base::parse_json(R"({"a":1,"b":2})");
  EXPECT_EQ(message([&] { detail::object(object, {"a", "b"}); }), "ok");
  EXPECT_EQ(message([&] { detail::object(object, {"a"}); }),
            "inference authority fields do not match the contract");
  // The number of members is right and one name is wrong, so comparing counts alone would not be
  // enough.
  EXPECT_EQ(message([&] {
              detail::object(object, {"a", "c"});
            }),
            "inference authority fields do not match the contract");
  // An array has no member names to conflict with the empty set, so this shows that the kind of
  // value is tested as well.
  EXPECT_EQ(message([&] { detail::object(Json::array(), {}); }),
            "inference authority fields do not match the contract");
  const Json list = base::parse_json("[1,2,3]");
  // The maximum is inclusive: three elements pass with a limit of 3.
  EXPECT_EQ(message([&] { detail::bounded_list(list, 3); }), "ok");
  // One value for each way to fail a limit of 2: no elements, three elements, and an object, whose
  // two members would fit the limit but which is not an array.
  for (const Json& refused : {Json::array(), list, object}) {
    EXPECT_EQ(message([&] { detail::bounded_list(refused, 2); }),
              "inference authority entries must be bounded and nonempty");
  }
}

}  // namespace
}  // namespace vellox::inference::authority
