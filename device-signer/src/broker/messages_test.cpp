/*
 * Checks the codecs first and then the signing rules built on them, mostly by starting from an
 * input that is accepted and changing one thing. The helpers turn JSON objects into the bytes of a
 * signed message: the payload is written canonically, encoded into a proof, and the proof is
 * placed behind its tag. Two outcomes are kept apart throughout: input that is JSON but breaks a
 * rule gives false or nullopt, while input that is not JSON throws. The work-child tests use a
 * matching attestation and manifest, and the manifest takes effect only once it has been written
 * into the attestation.
 */
#include "device-signer/src/broker/messages.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "base/base64.hpp"
#include "base/sha256.hpp"

namespace device_signer::broker {
namespace {

// Must be 64 lower-case hexadecimal characters, because the work-child rules check its form as
// well as its equality.
const std::string FINGERPRINT(64, 'a');
// Only compared as text, so it need not encode a real point on the curve.
const std::string PUBLIC_KEY = "BPublicKeyTextOfTheSigningKey";
// The three identifiers are all version 4 and cover the variant digits a, 9 and 8. They differ
// from each other, so a check that mixed up two members would show.
const std::string UUID_A = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string UUID_B = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const std::string UUID_C = "16fd2706-8baf-433b-82eb-8c7fada847da";

base::Bytes bytes_of(std::string_view text) { return base::Bytes(text.begin(), text.end()); }

std::optional<base::Json> canonical(std::string_view text) {
  return canonical_json_object(bytes_of(text), MAX_MESSAGE_BYTES);
}

// Dereferences without a check, so it may only be given values that canonical JSON can hold,
// within 16777216 bytes. It adds no line feed; callers append one where the format needs it.
std::string write(const base::Json& value) { return *canonical_json_bytes(value, 1 << 24); }

// The payload is encoded without a line feed, because the validator appends one after decoding.
base::JsonObject proof_for(const base::Json& payload) {
  return {{"algorithm", "ecdsa-p256-sha256"},
          {"device_key_fingerprint", FINGERPRINT},
          {"format", "vellox-common-compute-device-proof"},
          {"payload", base::base64url_encode(bytes_of(write(payload)))},
          {"public_key", PUBLIC_KEY},
          {"schema_version", 1}};
}

// The zero byte is pushed as a character because appending the literal "\0" would add nothing. It
// survives the conversion, since bytes_of copies by iterator and does not stop at a zero.
base::Bytes message(std::string_view tag, const base::JsonObject& proof) {
  std::string text(tag);
  text.push_back('\0');
  text += write(base::Json(proof));
  text.push_back('\n');
  return bytes_of(text);
}

bool valid(const base::Bytes& bytes) {
  return valid_common_signing_message(bytes, FINGERPRINT, PUBLIC_KEY);
}

TEST(CanonicalJson, AcceptsOnlyItsOwnCanonicalWriting) {
  struct Case {
    const char* text;
    bool canonical;
  };
  for (const Case& c : std::vector<Case>{
           {"{\"a\":1,\"b\":2}\n", true},
           {"{\"b\":2,\"a\":1}\n", false},
           {"{\"a\":1,\"a_b\":2}\n", true},
           {"{\"B\":1,\"a\":2}\n", true},
           {"{\"a\":1,\"a\":1}\n", false},  // a repeated key is not canonical
           {"{\"a\": 1}\n", false},
           {"{\"a\":1}", false},
           {"{\"a\":1}\n\n", false},
           {" {\"a\":1}\n", false},
           {"\"\\u001f\"\n", true},
           {"\"\\u001F\"\n", false},
           {"\"\\/\"\n", false},
           {"\"/\"\n", true},
           {"\"\\u00e9\"\n", false},
           {"\"\xc3\xa9\"\n", true},
           {"\"\\b\\t\\n\\f\\r\\\"\\\\\"\n", true},
           {"\"\\u0008\"\n", false},
           {"9007199254740991\n", true},
           {"9007199254740992\n", false},
           {"1.0\n", false},
           {"1e2\n", false},
           {"-1\n", false},
           {"[null,true,false,[],{}]\n", true},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(canonical(c.text).has_value(), c.canonical);
  }
  // Text that is not JSON at all is an error, not a refusal.
  for (const char* text : {"{not json}\n", "01\n", "\"\x1f\"\n"}) {
    // The JSON grammar itself forbids a leading zero and a raw control byte inside a string, so
    // these fail in the parser before the canonical comparison.
    EXPECT_THROW(canonical(text), base::JsonParseError) << text;
  }
  // Empty input is a refusal, not an exception. A message that ends right after its tag and zero
  // byte reaches this case.
  EXPECT_FALSE(canonical("").has_value());
  // The bound counts the line feed: the object takes 7 bytes and the feed makes 8.
  EXPECT_FALSE(canonical_json_object(bytes_of("{\"a\":1}\n"), 7).has_value());
  EXPECT_TRUE(canonical_json_object(bytes_of("{\"a\":1}\n"), 8).has_value());
}

TEST(CanonicalJson, WriterEscapesControlBytesOnlyAndStopsAtItsBound) {
  // Bytes below 0x20 are escaped with lower-case digits, and so are the quote and the backslash.
  // The slash, 0x7f and the two UTF-8 bytes pass through unchanged.
  EXPECT_EQ(write(base::Json(std::string("a/\x01\x1f\x7f\xc3\xa9\"\\"))),
            "\"a/\\u0001\\u001f\x7f\xc3\xa9\\\"\\\\\"");
  // The quotes count towards the bound: three letters and two quotes make 5 bytes, so a bound of 4
  // is one short.
  EXPECT_EQ(canonical_json_bytes(base::Json("abc"), 5), "\"abc\"");
  EXPECT_FALSE(canonical_json_bytes(base::Json("abc"), 4).has_value());
  EXPECT_FALSE(canonical_json_bytes(base::Json(1.5), 100).has_value());
  EXPECT_FALSE(canonical_json_bytes(base::Json(-1), 100).has_value());
  // The number is whole but held as floating point, and it sits inside an array, so the check must
  // look into nested values and go by type.
  EXPECT_FALSE(valid_canonical_json_value(base::Json(base::JsonArray{base::Json(2.0)})));
}

TEST(CanonicalJson, UnsignedIntegerRule) {
  EXPECT_EQ(canonical_unsigned_integer(nullptr), std::nullopt);
  const base::Json max = base::parse_json("9007199254740991");
  const base::Json over = base::parse_json("9007199254740992");
  // Ten times 2^64, so it fits no 64-bit integer; it must come back as nullopt and not as a
  // wrapped value.
  const base::Json huge = base::parse_json("184467440737095516160");
  const base::Json one_float = base::parse_json("1.0");
  // A true value must not pass for the number 1, or it would satisfy a check such as
  // schema_version == 1.
  const base::Json boolean(true);
  EXPECT_EQ(canonical_unsigned_integer(&max), MAX_CANONICAL_INTEGER);
  EXPECT_EQ(canonical_unsigned_integer(&over), std::nullopt);
  EXPECT_EQ(canonical_unsigned_integer(&huge), std::nullopt);
  EXPECT_EQ(canonical_unsigned_integer(&one_float), std::nullopt);
  EXPECT_EQ(canonical_unsigned_integer(&boolean), std::nullopt);
}

TEST(Base64Url, DecodesOnlyTheCanonicalUnpaddedForm) {
  const base::Bytes thirty_two(32, 0x41);
  const std::string text = base::base64url_encode(thirty_two);
  // Ten groups of 3 bytes give 40 characters and the remaining 2 bytes give 3 more, so unpadded
  // text for 32 bytes has 43.
  ASSERT_EQ(text.size(), 43u);
  EXPECT_EQ(decode_base64url(text, 32, true), thirty_two);
  // One byte over the bound, in an otherwise correct encoding.
  EXPECT_EQ(decode_base64url(base::base64url_encode(base::Bytes(33, 1)), 32, false), std::nullopt);
  EXPECT_EQ(decode_base64url(std::string(45, 'A'), 32, false), std::nullopt);
  // The bound is 40 bytes here so that size is not the reason for refusal: 41 characters would
  // fit, but one leftover character carries only 6 bits and cannot form a byte.
  EXPECT_EQ(decode_base64url(std::string(41, 'A'), 40, false), std::nullopt);  // length % 4 == 1
  EXPECT_EQ(decode_base64url(text + "=", 32, false), std::nullopt);
  std::string plus = text;
  // The plus sign belongs to the standard base64 alphabet; the URL form uses a minus sign in its
  // place.
  plus[0] = '+';
  EXPECT_EQ(decode_base64url(plus, 32, false), std::nullopt);
  // Non-zero unused bits in the last character: decodes, but is not the canonical encoding.
  std::string loose = text;
  // The text ends in "E" (000100), whose last two bits are unused. "F" (000101) sets one of them
  // and would decode to the same 32 bytes, giving one value two spellings.
  loose.back() = static_cast<char>(loose.back() + 1);
  EXPECT_EQ(decode_base64url(loose, 32, false), std::nullopt);
  const std::string zeros = base::base64url_encode(base::Bytes(32, 0));
  EXPECT_EQ(decode_base64url(zeros, 32, true), std::nullopt);
  EXPECT_EQ(decode_base64url(zeros, 32, false), base::Bytes(32, 0));
  EXPECT_EQ(decode_base64url("", 32, false), std::nullopt);
}

TEST(Uuid, LowerCaseVersionOneToFiveVariantEightToB) {
  EXPECT_TRUE(valid_uuid(UUID_A));
  // In order: upper case, version 6, variant c, braces, and one digit short. The form in braces
  // has been shortened to 36 characters, so it has the right length and only its characters and
  // dash positions are wrong.
  for (const char* bad :
       {"0F8FAD5B-D9CB-469F-A165-70867728950E", "0f8fad5b-d9cb-669f-a165-70867728950e",
        "0f8fad5b-d9cb-469f-c165-70867728950e", "{0f8fad5b-d9cb-469f-a165-7086772895}",
        "0f8fad5b-d9cb-469f-a165-70867728950"}) {
    EXPECT_FALSE(valid_uuid(bad)) << bad;
  }
}

// Holds a member besides `format`, which the signing rules accept for this kind without examining
// it.
base::JsonObject heartbeat() {
  return {{"format", "vellox-common-compute-provider-heartbeat"}, {"sequence", 7}};
}

TEST(SigningMessage, AcceptsEachKindWithItsOwnPayloadFormat) {
  // Starts at 1 because row 0 has further rules, and a payload with only a `format` would be
  // refused there.
  for (std::size_t i = 1; i < COMMON_SIGNING_DOMAINS.size(); ++i) {
    const SigningDomain& domain = COMMON_SIGNING_DOMAINS[i];
    SCOPED_TRACE(domain.tag);
    const base::JsonObject payload{{"format", domain.payload_format}};
    EXPECT_TRUE(valid(message(domain.tag, proof_for(base::Json(payload)))));
    // Another row's payload under this tag.
    const SigningDomain& other = COMMON_SIGNING_DOMAINS[i == 1 ? 2 : 1];
    EXPECT_FALSE(valid(message(
        domain.tag, proof_for(base::Json(base::JsonObject{{"format", other.payload_format}})))));
  }
}

TEST(SigningMessage, RefusesMalformedMessages) {
  const std::string tag = "VELLOX-COMMON-COMPUTE-PROVIDER-HEARTBEAT-V2";
  const base::Bytes good = message(tag, proof_for(base::Json(heartbeat())));
  // Proves the unchanged message passes, so a refusal below can be put down to the change the case
  // makes.
  ASSERT_TRUE(valid(good));
  const std::string good_text(good.begin(), good.end());

  struct Case {
    std::string name;
    // The message is built when the case runs, inside its trace, not while the list is being set
    // up.
    std::function<base::Bytes()> make;
  };
  auto with_proof = [&](const std::function<void(base::JsonObject&)>& change) {
    // `change` is copied because the returned function outlives this call, and a reference to the
    // parameter would dangle. The tag is a local of the test and lives long enough to be used by
    // reference.
    return [&, change] {
      base::JsonObject proof = proof_for(base::Json(heartbeat()));
      change(proof);
      return message(tag, proof);
    };
  };
  // Takes raw text instead of a JSON value, so it can produce payloads that the canonical writer
  // would never emit, such as keys out of order.
  auto with_payload_text = [&](std::string payload_text) {
    return with_proof([payload_text](base::JsonObject& proof) {
      proof.insert_or_assign("payload", base::Json(base::base64url_encode(bytes_of(payload_text))));
    });
  };
  const std::vector<Case> cases{
      {"no separator", [&] { return bytes_of(tag + good_text.substr(tag.size() + 1)); }},
      {"lower-case tag",
       [&] {
         // The tag is compared byte by byte, so case matters.
         return message("vellox-common-compute-provider-heartbeat-v2", proof_for(heartbeat()));
       }},
      {"unknown version",
       [&] {
         // The table lists the heartbeat only as V2, so the same name with another version matches
         // no row.
         return message("VELLOX-COMMON-COMPUTE-PROVIDER-HEARTBEAT-V1", proof_for(heartbeat()));
       }},
      {"no final line feed", [&] { return bytes_of(good_text.substr(0, good_text.size() - 1)); }},
      {"two line feeds", [&] { return bytes_of(good_text + "\n"); }},
      {"seventh member",
       with_proof([](base::JsonObject& p) { p.insert_or_assign("extra", base::Json(1)); })},
      {"missing member", with_proof([](base::JsonObject& p) { p.erase("algorithm"); })},
      {"schema_version 2", with_proof([](base::JsonObject& p) {
         p.insert_or_assign("schema_version", base::Json(2));
       })},
      {"schema_version as text", with_proof([](base::JsonObject& p) {
         // The text "1" is not the number 1; the integer rule looks at the type as well.
         p.insert_or_assign("schema_version", base::Json("1"));
       })},
      {"other algorithm", with_proof([](base::JsonObject& p) {
         p.insert_or_assign("algorithm", base::Json("ed25519"));
       })},
      {"other proof format",
       with_proof([](base::JsonObject& p) { p.insert_or_assign("format", base::Json("x")); })},
      {"another key's fingerprint", with_proof([](base::JsonObject& p) {
         p.insert_or_assign("device_key_fingerprint", base::Json(std::string(64, 'b')));
       })},
      {"another key's public key", with_proof([](base::JsonObject& p) {
         p.insert_or_assign("public_key", base::Json("BOther"));
       })},
      {"payload not a string",
       with_proof([](base::JsonObject& p) { p.insert_or_assign("payload", base::Json(1)); })},
      {"payload with padding", with_proof([](base::JsonObject& p) {
         p.insert_or_assign("payload", base::Json(p.find("payload")->as_string() + "="));
       })},
      {"payload with its own line feed", with_payload_text(write(base::Json(heartbeat())) + "\n")},
      {"payload keys out of order",
       with_payload_text(
           "{\"sequence\":7,\"format\":\"vellox-common-compute-provider-heartbeat\"}")},
      {"payload not an object", with_payload_text("[1]")},
      {"payload without format", with_payload_text("{\"sequence\":7}")},
      {"payload of another kind",
       with_payload_text("{\"format\":\"vellox-common-compute-work-poll\"}")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(valid(c.make()));
  }
  // A proof or payload that is not JSON at all is an error, not a refusal.
  std::string broken = tag;
  broken.push_back('\0');
  broken += "{oops}\n";
  EXPECT_THROW(valid(bytes_of(broken)), base::JsonParseError);
  // The second pair of parentheses runs the builder. The proof around this payload is well formed,
  // so the exception comes from parsing the decoded payload.
  EXPECT_THROW(valid(with_payload_text("{oops")()), base::JsonParseError);
}

// Starts in the verifier form, with a null document and a digest that no check compares with
// anything. The manifest beside it agrees with the attestation in its identifiers, partition,
// generation and time, but has no influence until as_provider writes it in.
struct WorkChild {
  base::JsonObject attestation{
      {"account_ref", std::string(64, '1')},
      {"device_key_fingerprint", FINGERPRINT},
      {"financial_scope", "parent-only"},
      {"format", "vellox-common-compute-work-child-result-attestation"},
      {"issued_unix", 1700000000},
      {"job_id", UUID_A},
      {"lease_generation", 3},
      {"lease_id", UUID_B},
      {"parent_job_id", UUID_C},
      {"result_manifest_document", nullptr},
      {"result_sha256", std::string(64, '2')},
      {"role", "verifier"},
      {"schema_version", 1},
      {"work_partition_sha256", std::string(64, '3')},
  };
  // Satisfies the time rules with room on both sides: started 1699999000, completed 1700000000 as
  // in the attestation, expires 1700000600.
  base::JsonObject manifest{
      {"completed_unix", 1700000000},
      {"execution_spec_sha256", std::string(64, '4')},
      {"expires_unix", 1700000600},
      {"financial_scope", "parent-only"},
      {"format", "vellox-common-compute-work-child-result-manifest"},
      {"input_root_sha256", std::string(64, '5')},
      {"input_workload_binding_sha256", std::string(64, '6')},
      {"job_id", UUID_A},
      {"lease_generation", 3},
      {"lease_id", UUID_B},
      {"outcome", "SUCCESS"},
      {"output_binding_sha256", std::string(64, '7')},
      {"output_contract_sha256", std::string(64, '8')},
      {"output_key_envelopes", base::JsonArray{}},
      {"output_manifest", base::JsonObject{}},
      {"parent_job_id", UUID_C},
      {"pipeline_revision_sha256", std::string(64, '9')},
      {"provider_device_key_fingerprint", FINGERPRINT},
      {"runner_revision_sha256", std::string(64, 'c')},
      {"schema_version", 1},
      {"started_unix", 1699999000},
      {"work_partition_sha256", std::string(64, '3')},
  };

  // The provider form: the manifest's text with its line feed, and its digest.
  void as_provider(std::string manifest_text) {
    attestation.insert_or_assign("role", base::Json("provider"));
    // The digest has to be taken before the text is moved into the document member below.
    attestation.insert_or_assign("result_sha256",
                                 base::Json(base::sha256_hex(bytes_of(manifest_text))));
    attestation.insert_or_assign("result_manifest_document", base::Json(std::move(manifest_text)));
  }
  // Takes a snapshot of the manifest, so it must be called again after a later change; otherwise
  // the attestation keeps the old text.
  void as_provider() { as_provider(write(base::Json(manifest)) + "\n"); }
  // The default length lies under both proof limits, so tests that pass none are not decided by
  // size.
  bool valid(std::size_t proof_bytes = 1000) const {
    return valid_work_child_attestation(base::Json(attestation), proof_bytes, FINGERPRINT);
  }
};

// Both proof limits are inclusive: 16384 and 3145728 bytes pass, and one byte more is refused.
TEST(WorkChildAttestation, RequesterVerifierAndProviderForms) {
  WorkChild verifier;
  EXPECT_TRUE(verifier.valid());
  EXPECT_TRUE(verifier.valid(MAX_REQUESTER_PROOF_BYTES));
  EXPECT_FALSE(verifier.valid(MAX_REQUESTER_PROOF_BYTES + 1));
  // A verifier may not carry a manifest text, whatever the text says.
  verifier.attestation.insert_or_assign("result_manifest_document", base::Json("x"));
  EXPECT_FALSE(verifier.valid());

  WorkChild provider;
  provider.as_provider();
  EXPECT_TRUE(provider.valid());
  EXPECT_TRUE(provider.valid(MAX_PROVIDER_PROOF_BYTES));
  EXPECT_FALSE(provider.valid(MAX_PROVIDER_PROOF_BYTES + 1));

  // The whole path through a signed message.
  const base::Bytes bytes =
      message(COMMON_SIGNING_DOMAINS[0].tag, proof_for(base::Json(provider.attestation)));
  EXPECT_TRUE(valid(bytes));
}

// Each case breaks one rule in an otherwise valid pair, so that a check that went missing would
// let its case through.
TEST(WorkChildAttestation, RefusesBrokenAttestationsAndManifests) {
  struct Case {
    std::string name;
    std::function<void(WorkChild&)> change;
  };
  auto attestation = [](std::string key, base::Json value) {
    // Key and value are copied, since the parameters are gone by the time the case runs. The
    // listed cases change the verifier form, where no manifest is read that could cause the
    // refusal.
    return [key, value](WorkChild& w) {
      w.attestation.insert_or_assign(key, value);
      if (w.attestation.find("role")->as_string_view() == "provider") w.as_provider();
    };
  };
  auto manifest = [](std::string key, base::Json value) {
    return [key, value](WorkChild& w) {
      w.manifest.insert_or_assign(key, value);
      // Rewriting the document also renews its digest, so the refusal comes from the changed
      // member and not from a digest mismatch.
      w.as_provider();
    };
  };
  const std::vector<Case> cases{
      {"extra member", [](WorkChild& w) { w.attestation.insert_or_assign("x", base::Json(1)); }},
      {"missing member", [](WorkChild& w) { w.attestation.erase("account_ref"); }},
      {"schema 2", attestation("schema_version", base::Json(2))},
      {"scope", attestation("financial_scope", base::Json("whole"))},
      {"other fingerprint",
       attestation("device_key_fingerprint", base::Json(std::string(64, 'b')))},
      {"account_ref upper", attestation("account_ref", base::Json(std::string(64, 'A')))},
      {"job_id upper", attestation("job_id", base::Json("0F8FAD5B-D9CB-469F-A165-70867728950E"))},
      {"job_id version 6",
       attestation("job_id", base::Json("0f8fad5b-d9cb-669f-a165-70867728950e"))},
      {"issued 0", attestation("issued_unix", base::Json(0))},
      {"generation float", attestation("lease_generation", base::Json(3.0))},
      {"unknown role", attestation("role", base::Json("auditor"))},
      {"provider without text",
       [](WorkChild& w) {
         w.as_provider();
         // Has to follow as_provider, which would otherwise put the manifest text back.
         w.attestation.insert_or_assign("result_manifest_document", base::Json(nullptr));
       }},
      {"digest mismatch",
       [](WorkChild& w) {
         w.as_provider();
         // Set after as_provider for the same reason. The value is a well-formed digest, so only
         // the comparison with the manifest's hash can refuse it.
         w.attestation.insert_or_assign("result_sha256", base::Json(std::string(64, 'e')));
       }},
      {"manifest without line feed",
       [](WorkChild& w) { w.as_provider(write(base::Json(w.manifest))); }},
      {"manifest extra member", manifest("extra", base::Json(1))},
      {"manifest format", manifest("format", base::Json("x"))},
      {"manifest provider fingerprint",
       manifest("provider_device_key_fingerprint", base::Json(std::string(64, 'b')))},
      {"manifest lease differs", manifest("lease_id", base::Json(UUID_A))},
      {"manifest generation differs", manifest("lease_generation", base::Json(4))},
      {"completed differs", manifest("completed_unix", base::Json(1700000001))},
      {"expires equals completed", manifest("expires_unix", base::Json(1700000000))},
      {"started after completed", manifest("started_unix", base::Json(1700000001))},
      {"started 0", manifest("started_unix", base::Json(0))},
      {"runner digest upper", manifest("runner_revision_sha256", base::Json(std::string(64, 'C')))},
      {"outcome", manifest("outcome", base::Json("FAILED"))},
      {"output manifest array", manifest("output_manifest", base::Json(base::JsonArray{}))},
      {"envelopes object", manifest("output_key_envelopes", base::Json(base::JsonObject{}))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh pair for every case keeps one change from leaking into the next.
    WorkChild w;
    c.change(w);
    EXPECT_FALSE(w.valid());
  }
  WorkChild same_start;
  // The accepted edge beside the "started after completed" case: starting in the very second of
  // completion passes, one second later does not.
  same_start.manifest.insert_or_assign("started_unix", base::Json(1700000000));
  same_start.as_provider();
  EXPECT_TRUE(same_start.valid());
}

}  // namespace
}  // namespace device_signer::broker
