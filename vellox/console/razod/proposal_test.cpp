/*
 * Runs the proposal, input and sealed-spec models against tables of documents, each row pairing a
 * label and a JSON value with the expected outcome. Most rows take a valid document and change one
 * thing, so the expected text shows which check refused it. Outcomes are "ok" or a path and a
 * reason: a dash for a rule on the whole record, a member path for a field or nested part. Rows
 * that break two things at once pin down the order of the checks, with fields and nested parts
 * ahead of the enclosing record's rule.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "vellox/archive/format.hpp"
#include "vellox/console/razod/razod.hpp"
#include "vellox/console/testing/razod_test_support.hpp"

namespace vellox::console::razod {
namespace {

using base::Json;
using base::parse_json;
using namespace testing;

// The base proposal is created at 1000, as the zero-lifetime row shows, so the latest expiry
// accepted is 87400. The schema_version rows show that true, 1.0 and "1" are refused by type and
// never coerced to 1.
TEST(RazodProposal, ProposalLimitsRolesAndLifetime) {
  // The dash stands for the record itself, since this rule compares several members and belongs to
  // no single one.
  constexpr const char* coherence = "-: requester proposal identity or lifetime differs";
  constexpr const char* roles =
      "output_contract: requester output roles must be unique and ordered";
  // The inner lambda keeps the bare pointer, which stays valid because the callers pass string
  // literals.
  const auto roles_of = [](const char* list) {
    return [list](Json& p) { p["output_contract"]["required_roles"] = parse_json(list); };
  };
  check(
      common_requester_proposal(),
      {
          {"valid", proposal(), "ok"},
          {"one role", edited(proposal(), roles_of(R"(["result.metadata"])")), "ok"},
          {"roles reversed",
           edited(proposal(), roles_of(R"(["result.metadata","inference.output"])")), roles},
          {"roles repeated",
           edited(proposal(), roles_of(R"(["inference.output","inference.output"])")), roles},
          {"no role", edited(proposal(), roles_of("[]")),
           "output_contract.required_roles: <too_short>"},
          {"lifetime 86401", edited(proposal(), [](Json& p) { p["expires_unix"] = 87401; }),
           coherence},
          {"lifetime 0", edited(proposal(), [](Json& p) { p["expires_unix"] = 1000; }), coherence},
          {"negative lifetime", edited(proposal(), [](Json& p) { p["expires_unix"] = 999; }),
           coherence},
          {"runner of another workload",
           edited(proposal(), [](Json& p) { p["runner"]["id"] = "inference.text.v1"; }), coherence},
          {"schema_version 2", edited(proposal(), [](Json& p) { p["schema_version"] = 2; }),
           "schema_version: <less_than_equal>"},
          {"schema_version true", edited(proposal(), [](Json& p) { p["schema_version"] = true; }),
           "schema_version: <int_type>"},
          {"schema_version 1.0", edited(proposal(), [](Json& p) { p["schema_version"] = 1.0; }),
           "schema_version: <int_type>"},
          {"schema_version \"1\"", edited(proposal(), [](Json& p) { p["schema_version"] = "1"; }),
           "schema_version: <int_type>"},
          {"output bound",
           edited(proposal(),
                  [](Json& p) { p["limits"]["maximum_output_bytes"] = 274877906945LL; }),
           "limits.maximum_output_bytes: <less_than_equal>"},
          {"created beyond 2^53 - 1",
           edited(proposal(), [](Json& p) { p["created_unix"] = 9007199254740992LL; }),
           "created_unix: <less_than_equal>"},
          {"extra key", edited(proposal(), [](Json& p) { p["input_manifest"] = 1; }),
           "input_manifest: <extra_forbidden>"},
      });
}

// Pins down which members go into an object ID: media type, plaintext digest and role do, the size
// does not.
TEST(RazodProposal, InputDeclarationIsIdentifiedByMediaDigestAndRole) {
  Json good =
      parse_json(R"({"media_type":"text/plain","plaintext_bytes":5,"role":"inference.input"})");
  good["plaintext_sha256"] = sha('a');
  // The ID has to be computed from the same three values as the members above, or the base
  // document would itself fail.
  good["object_id"] = object_id("text/plain", sha('a'), "inference.input");
  Json with_size = good;
  // A well-formed digest, but taken over four members with the size among them. It passes the
  // field check and is refused by the rule that recomputes the ID.
  with_size["object_id"] = format::sha256_bytes(format::canonical_json(
      parse_json(R"({"media_type":"text/plain","plaintext_bytes":5,"plaintext_sha256":")" +
                 sha('a') + R"(","role":"inference.input"})")));
  constexpr const char* differs = "-: requester input ID differs from its declaration";
  // The size bound is 67108864 - 16 = 67108848, which leaves room for the tag within a 64 MiB
  // ciphertext. An allowed role with the old ID reaches the rule, whereas an unknown role already
  // stops at the enumeration.
  check(common_requester_input_declaration(),
        {
            {"valid", good, "ok"},
            {"other size, same identity",
             edited(good, [](Json& d) { d["plaintext_bytes"] = 67108848; }), "ok"},
            {"size over the object bound",
             edited(good, [](Json& d) { d["plaintext_bytes"] = 67108849; }),
             "plaintext_bytes: <less_than_equal>"},
            {"identity including the size", with_size, differs},
            {"other role", edited(good, [](Json& d) { d["role"] = "context.metadata"; }), differs},
            {"unknown role", edited(good, [](Json& d) { d["role"] = "inference.output"; }),
             "role: <enum>"},
        });
}

// Covers the tag length from both sides, then the nonce by alphabet and by length.
TEST(RazodProposal, EncryptedInputsBindSizesAndNonce) {
  // The largest plaintext, whose ciphertext of 67108864 bytes sits exactly on the field's upper
  // bound.
  const Json good = entry(sha('a'), "AAAAAAAAAAAAAAAA", 67108848);
  constexpr const char* binding = "-: requester encrypted input binding differs";
  // The 17-byte tag row uses a 10-byte plaintext, giving 27, because one more byte on the largest
  // object would break the field bound first and report another error. The nonces with + and =
  // keep 16 characters, so they pass the length check and reach the decoder.
  check(common_requester_encrypted_input(),
        {
            {"largest object", good, "ok"},
            {"tag 15", edited(good, [](Json& e) { e["ciphertext_bytes"] = 67108863; }), binding},
            {"tag 17",
             edited(entry(sha('a'), "AAAAAAAAAAAAAAAA", 10),
                    [](Json& e) { e["ciphertext_bytes"] = 27; }),
             binding},
            {"nonce with +", edited(good, [](Json& e) { e["nonce"] = "AAAAAAAAAAAAAAA+"; }),
             "-: requester chunk encoding is invalid"},
            {"nonce with =", edited(good, [](Json& e) { e["nonce"] = "AAAAAAAAAAAAAAA="; }),
             "-: requester chunk encoding is invalid"},
            {"nonce of 15", edited(good, [](Json& e) { e["nonce"] = "AAAAAAAAAAAAAAA"; }),
             "nonce: <string_too_short>"},
            {"nonce of 17", edited(good, [](Json& e) { e["nonce"] = "AAAAAAAAAAAAAAAAA"; }),
             "nonce: <string_too_long>"},
            {"other cipher", edited(good, [](Json& e) { e["cipher"] = "chacha20-poly1305"; }),
             "cipher: <enum>"},
        });
}

// Covers the digest input byte for byte, then each inventory condition: order, distinct IDs,
// distinct nonces, an inference input and the total size.
TEST(RazodProposal, ManifestInventoryAndRoot) {
  constexpr const char* differs = "-: requester input manifest root or inventory differs";
  const Json a = entry(sha('a'), "AAAAAAAAAAAAAAAA", 10);
  // Its ID sorts after the first entry's, so listing a then b is the accepted order. It carries
  // the metadata role, which leaves a as the one inference input of the pair.
  const Json b = entry(sha('b'), "AAAAAAAAAAAAAAAB", 20, "context.metadata");
  // Two entries whose ciphertexts total exactly the 128 MiB bound, then one byte more.
  const Json full_a = entry(sha('a'), "AAAAAAAAAAAAAAAA", 67108848);
  // Each ciphertext is 67108848 + 16 = 67108864 bytes, so the pair comes to 134217728. The rule
  // refuses totals above the bound, so this one passes.
  const Json full_b = entry(sha('b'), "AAAAAAAAAAAAAAAB", 67108848);
  Json over_b = entry(sha('b'), "AAAAAAAAAAAAAAAB", 67108848);
  Json small_c = entry(sha('c'), "AAAAAAAAAAAAAAAC", 1);
  const auto root_of = [](const std::string& text) { return format::sha256_bytes(text); };
  // Built from literal text instead of through requester_input_manifest_root, so a change to the
  // domain string or the member names there makes the test fail.
  const std::string canonical_root = format::canonical_json(
      parse_json(R"({"domain":"vellox-common-compute-input-root-v1","objects":)" +
                 base::write_json(Json(base::JsonArray{a, b})) + "}"));
  // Replaces the root and leaves the entries alone, so a refusal can come from the root comparison
  // alone.
  const auto with_root = [&](const std::string& root) {
    return edited(two_entry_manifest(), [&](Json& m) { m["root_sha256"] = root; });
  };
  // The canonical text ends in a newline that is part of the digest input; dropping that one byte
  // gives a different root.
  std::string no_newline = canonical_root.substr(0, canonical_root.size() - 1);
  // Same members and same key order, with spaces added. The row appends the newline again, so
  // spacing is the one difference from the canonical text.
  std::string spaced = base::write_json(parse_json(canonical_root),
                                        base::JsonWriteOptions{.sort_keys = true, .spaced = true});
  check(common_requester_input_manifest(),
        {
            {"valid", two_entry_manifest(), "ok"},
            {"root over the canonical text", with_root(root_of(canonical_root)), "ok"},
            {"root without the final newline", with_root(root_of(no_newline)), differs},
            {"root with spaces", with_root(root_of(spaced + "\n")), differs},
            {"root over entries in another order", with_root(requester_input_manifest_root({b, a})),
             differs},
            {"descending ids",
             edited(manifest({b, a}),
                    [](Json& m) {
                      // The root is recomputed over the reversed list, so it matches and the order
                      // is the one thing left to refuse.
                      m["root_sha256"] = requester_input_manifest_root(m["objects"].as_array());
                    }),
             differs},
            {"repeated id", manifest({a, a}), differs},
            {"shared nonce",
             manifest({a, edited(b, [](Json& e) { e["nonce"] = "AAAAAAAAAAAAAAAA"; })}), differs},
            {"no inference input",
             manifest({edited(a, [](Json& e) { e["role"] = "context.metadata"; }), b}), differs},
            {"ciphertexts total exactly 128 MiB", manifest({full_a, full_b}), "ok"},
            {"one byte over 128 MiB", manifest({full_a, full_b, small_c}), differs},
            {"an entry failing its own binding stops there",
             edited(manifest({a, b}),
                    [](Json& m) {
                      // The second entry has a 20-byte plaintext and so needs 36 here; 99 breaks
                      // the entry's own rule.
                      m["objects"].as_array()[1]["ciphertext_bytes"] = 99;
                      // The root is wrong as well, yet the expected error names objects.1, which
                      // shows that the manifest's rule is not reached.
                      m["root_sha256"] = sha('0');
                    }),
             "objects.1: requester encrypted input binding differs"},
            {"no entry", manifest({}), "objects: <too_short>"},
        });
}

// The fingerprint covers the decoded key, and each key has one accepted spelling.
TEST(RazodProposal, TransportKeyFingerprintIsOverTheRawKey) {
  // Of the 258 bits in 43 characters, the last two are spare and must be zero. A final B sets the
  // lowest one, so it is refused as noncanonical although its length and alphabet are right. The
  // 42 and 44 character rows stop at the length bounds before decoding.
  check(common_requester_transport(),
        {
            {"valid", transport(), "ok"},
            {"spare bits set",
             edited(transport(), [](Json& t) { t["public_key"] = std::string(42, 'A') + "B"; }),
             "-: requester chunk encoding is noncanonical"},
            {"fingerprint of the text",
             edited(transport(),
                    [](Json& t) {
                      // A digest of the encoded characters has the right form, so it passes the
                      // field check and fails in the rule.
                      t["key_fingerprint"] = format::sha256_bytes(std::string(43, 'A'));
                    }),
             "-: requester transport fingerprint differs"},
            {"42 characters",
             edited(transport(), [](Json& t) { t["public_key"] = std::string(42, 'A'); }),
             "public_key: <string_too_short>"},
            {"44 characters",
             edited(transport(), [](Json& t) { t["public_key"] = std::string(44, 'A'); }),
             "public_key: <string_too_long>"},
        });
}

// Shows that the sealed spec keeps the proposal's fields, rule and refusal of extra members.
TEST(RazodProposal, SealedSpecIsTheProposalFollowedByItsSealedParts) {
  check(common_requester_sealed_spec(),
        {
            {"valid", sealed(), "ok"},
            {"extra key", edited(sealed(), [](Json& s) { s["grants"] = Json(base::JsonArray{}); }),
             "grants: <extra_forbidden>"},
            {"proposal member missing",
             edited(sealed(), [](Json& s) { s.as_object().erase("job_id"); }), "job_id: <missing>"},
            {"lifetime 86401", edited(sealed(), [](Json& s) { s["expires_unix"] = 87401; }),
             "-: requester proposal identity or lifetime differs"},
            {"bad transport and bad lifetime: the part fails first",
             edited(sealed(),
                    [](Json& s) {
                      // Breaks the proposal's rule as well as the nested transport. The expected
                      // error comes from the transport, because nested parts are validated before
                      // the record's own rule.
                      s["expires_unix"] = 87401;
                      s["requester_transport"]["key_fingerprint"] = sha('0');
                    }),
             "requester_transport: requester transport fingerprint differs"},
        });
  // The proposal's fields come first, in their order, then the three sealed ones.
  std::vector<std::string> names;
  for (const auto& m : common_requester_sealed_spec().fields()) names.push_back(m.name);
  // An assertion that ends the test, since the lookups below would read past the end of a shorter
  // list. The count is 15 proposal fields plus 3 sealed ones.
  ASSERT_EQ(names.size(), 18u);
  EXPECT_EQ(names[0], "artifact_ref_sha256");
  // Index 14 is the last proposal field, so the sealed fields take 15 to 17.
  EXPECT_EQ(names[14], "workload_kind");
  EXPECT_EQ(names[17], "requester_transport");
}

}  // namespace
}  // namespace vellox::console::razod
