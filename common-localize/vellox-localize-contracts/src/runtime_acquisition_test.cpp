/*
 * Checks grants, runtime bindings, acquisition bindings and receipts against stored vectors, and
 * pins which failure code each defect gives. The grant helpers load the vector grant, edit its
 * claims, derive the id, sign again and return canonical text, so that a case reaches the rule it
 * is meant for. The binding built from that same grant is then what the receipt vector is verified
 * against. Failures are compared as code names, with an empty string for success. The time is
 * passed in as a fixed value, so results do not depend on the clock.
 */
#include "common-localize/vellox-localize-contracts/src/runtime_acquisition.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/sha256.hpp"
#include "common-localize/vellox-localize-contracts/src/testing/fixtures.hpp"

namespace vellox_localize_contracts::runtime_acquisition {
namespace {

using testing::code_of;
using testing::NOW;
using testing::vector_bytes;
using testing::vectors;

// The number 3 picks the test key pair; grant_with signs with the same number, so the two must
// change together or edited grants fail on their signature.
Keyring grant_keyring() { return {{"grant-key", testing::public_key(3)}}; }

// Returns the failure code's name, or an empty string when the grant verifies. The defaults are
// the fixed test time, no revoked keys and a minimum epoch of 1, so a case states just what it
// varies.
std::string grant_code(const std::string& bytes, std::uint64_t now = NOW,
                       const RevokedKeyIds& revoked = {}, std::uint64_t minimum = 1) {
  return code_of([&] {
    verify_localize_runtime_acquisition_grant(bytes, grant_keyring(), revoked, minimum, now);
  });
}

// The Python grant with its claims changed by `edit`, the grant id derived again (unless kept)
// and signed again with its key.
std::string grant_with(const std::function<void(LocalizeRuntimeAcquisitionGrantClaims&)>& edit,
                       bool derive_id = true) {
  // The static check is enough to load the claims, as the edit may make them expired or invalid on
  // purpose.
  SignedLocalizeRuntimeAcquisitionGrant grant =
      verify_localize_runtime_acquisition_grant_static(vector_bytes("grant"), grant_keyring());
  edit(grant.payload);
  // Must come after the edit and before signing. With a stale id, an edited grant would be refused
  // as InvalidSchema for its id, hiding the code the case expects.
  if (derive_id)
    grant.payload.grant_id = derive_localize_runtime_acquisition_grant_id(grant.payload);
  // Signs the canonical unsigned form under the grant's label, last of all, since the signature
  // has to cover both the edited claims and the new id.
  grant.signature = testing::signature(3, "VELLOX-LOCALIZE-RUNTIME-ACQUISITION-GRANT-V1",
                                       canonical_value(grant.unsigned_json()));
  return canonical_document(grant);
}

TEST(RuntimeAcquisitionGrant, PythonGrantVerifiesWithItsDigestsAndWritesBack) {
  const std::string bytes = vector_bytes("grant");
  // The minimum of 2 also shows that the vector's epoch is at least 2, which the epoch cases
  // further down rely on.
  const SignedLocalizeRuntimeAcquisitionGrant grant =
      verify_localize_runtime_acquisition_grant(bytes, grant_keyring(), {}, 2, NOW);
  // Reading and writing back must give the same bytes, so neither side may drop, reorder or
  // reformat a member.
  EXPECT_EQ(canonical_document(grant), bytes);
  EXPECT_EQ(grant.payload.grant_id, vectors().at("grant_id"));
  // The id is derived while the payload still contains it, and it matches all the same, because
  // the derivation leaves that field out.
  EXPECT_EQ(derive_localize_runtime_acquisition_grant_id(grant.payload), vectors().at("grant_id"));
  EXPECT_EQ(derive_localize_runtime_binding_sha256(grant.payload.runtime_binding),
            vectors().at("runtime_binding_sha256"));
  const auto& b = grant.payload.runtime_binding;
  EXPECT_EQ(derive_localize_runtime_cell_sha256(
                b.engine_pack_id, b.model_pack_id, grant.payload.engine_pack_envelope_sha256,
                grant.payload.model_pack_envelope_sha256, grant.payload.pack_trust_sha256),
            vectors().at("runtime_cell_sha256"));
  // Swapping the pack ids changes the cell.
  EXPECT_NE(derive_localize_runtime_cell_sha256(
                b.model_pack_id, b.engine_pack_id, grant.payload.engine_pack_envelope_sha256,
                grant.payload.model_pack_envelope_sha256, grant.payload.pack_trust_sha256),
            vectors().at("runtime_cell_sha256"));
}

TEST(RuntimeAcquisitionGrant, ChecksInTheirOrder) {
  const std::string good = vector_bytes("grant");
  EXPECT_EQ(grant_code(good), "");
  EXPECT_EQ(grant_code(""), "InvalidSchema");
  EXPECT_EQ(grant_code(std::string(DOCUMENT_MAX_BYTES + 1, ' ')), "InvalidSchema");
  // These 65 nested arrays are well-formed JSON, yet the result is InvalidSchema, not InvalidJson.
  EXPECT_EQ(grant_code(std::string(65, '[') + std::string(65, ']') + "\n"), "InvalidSchema");
  EXPECT_EQ(grant_code("nope\n"), "InvalidJson");
  // Without its last byte the text still parses, so the failure is Noncanonical: the final byte
  // belongs to the canonical form.
  EXPECT_EQ(grant_code(good.substr(0, good.size() - 1)), "Noncanonical");
  std::string padded = good;
  // The prefix "signature":" is 13 characters and the signature 86, so the padding lands just
  // before the closing quote.
  padded.insert(padded.find("\"signature\":\"") + 13 + 86, "==");
  EXPECT_EQ(grant_code(padded), "InvalidSchema");
  // An empty code means that the edited grant must verify.
  struct Case {
    const char* name;
    std::function<void(LocalizeRuntimeAcquisitionGrantClaims&)> edit;
    const char* code;
  };
  const Case cases[] = {
      {"a day", [](auto& c) { c.expires_unix = c.issued_unix + 86400; }, ""},
      {"a day and a second", [](auto& c) { c.expires_unix = c.issued_unix + 86401; },
       "InvalidSchema"},
      {"no lifetime", [](auto& c) { c.expires_unix = c.issued_unix; }, "InvalidSchema"},
      {"epoch 0", [](auto& c) { c.revocation_epoch = 0; }, "InvalidSchema"},
      {"epoch below the minimum", [](auto& c) { c.revocation_epoch = 1; }, "Revoked"},
      {"storage with distributed route",
       [](auto& c) { c.policy = LocalizeRuntimeAcquisitionPolicy::StorageAuthorized; },
       "InvalidSchema"},
      {"en-US", [](auto& c) { c.source_language = "en-US"; }, "InvalidSchema"},
      {"same languages", [](auto& c) { c.target_language = "en"; }, "InvalidSchema"},
      {"upper-case digest", [](auto& c) { c.product_job_id[0] = 'A'; }, "InvalidSchema"},
      {"runtime digest stale", [](auto& c) { c.runtime_binding.worker_sha256 = testing::sha("w"); },
       "InvalidSchema"},
      {"issued 120 s ahead",
       [](auto& c) {
         // The expiry is set as well so that the lifetime, 1000 - 120 = 880 seconds, is within a
         // day and the issue time alone decides.
         c.issued_unix = NOW + 120;
         c.expires_unix = NOW + 1000;
       },
       ""},
      {"issued 121 s ahead",
       [](auto& c) {
         // One second beyond the tolerance; the lifetime of 879 seconds is still valid, so Expired
         // comes from the issue time.
         c.issued_unix = NOW + 121;
         c.expires_unix = NOW + 1000;
       },
       "Expired"},
      {"expires now", [](auto& c) { c.expires_unix = NOW; }, "Expired"},
  };
  // The minimum epoch is 2 here, so epoch 1 is Revoked while epoch 0 already fails the claims
  // check as InvalidSchema.
  for (const Case& c : cases)
    EXPECT_EQ(grant_code(grant_with(c.edit), NOW, {}, 2), c.code) << c.name;
  // Keeps the cleared id by skipping the derivation: a missing id is accepted, while the next case
  // shows that a well-formed but different one is not.
  EXPECT_EQ(grant_code(grant_with([](auto& c) { c.grant_id.clear(); }, false)), "");
  EXPECT_EQ(grant_code(grant_with([](auto& c) { c.grant_id = testing::sha("other"); }, false)),
            "InvalidSchema");
  // The document itself is unchanged and valid; listing its key id is enough to refuse it.
  EXPECT_EQ(grant_code(good, NOW, {"grant-key"}), "Revoked");
  // The key is looked up only after the claims: invalid claims under an unknown key are a schema
  // failure.
  EXPECT_EQ(code_of([&] { verify_localize_runtime_acquisition_grant_static(good, {}); }),
            "UnknownKey");
  EXPECT_EQ(code_of([&] {
              verify_localize_runtime_acquisition_grant_static(
                  grant_with([](auto& c) { c.revocation_epoch = 0; }), {});
            }),
            "InvalidSchema");
}

TEST(RuntimeAcquisitionGrant, RenewalKeepsTheScopeAndMovesForward) {
  const SignedLocalizeRuntimeAcquisitionGrant held =
      verify_localize_runtime_acquisition_grant_static(vector_bytes("grant"), grant_keyring());
  // The held grant stays the same throughout, and the time can be moved to test its expiry.
  const auto renew = [&](const std::string& bytes, std::uint64_t now = NOW) {
    return code_of([&] {
      verify_localize_runtime_acquisition_renewal(bytes, grant_keyring(), {}, 1, held, now);
    });
  };
  // Renewing with the very same document succeeds, so repeating a renewal does no harm.
  EXPECT_EQ(renew(vector_bytes("grant")), "");
  const std::string later = grant_with([](auto& c) {
    c.issued_unix += 60;
    c.expires_unix += 60;
  });
  EXPECT_EQ(renew(later), "");
  // The later grant would run for another 60 seconds at this time, so Expired here comes from the
  // held grant, which has just ended.
  EXPECT_EQ(renew(later, held.payload.expires_unix), "Expired");
  // The expiry moves but the issue time does not, which does not count as a newer grant.
  EXPECT_EQ(renew(grant_with([](auto& c) { c.expires_unix += 60; })), "InvalidBinding");
  // Both times move forward as in the accepted case, so the changed job is what breaks the scope.
  EXPECT_EQ(renew(grant_with([](auto& c) {
              c.issued_unix += 60;
              c.expires_unix += 60;
              c.product_job_id = testing::sha("another job");
            })),
            "InvalidBinding");
}

TEST(RuntimeBinding, ShapeAndDigest) {
  SignedLocalizeRuntimeAcquisitionGrant grant =
      verify_localize_runtime_acquisition_grant_static(vector_bytes("grant"), grant_keyring());
  LocalizeProductRuntimeBinding binding = grant.payload.runtime_binding;
  const std::string absent = derive_localize_runtime_binding_sha256(binding);
  // 96 is the longest accepted length; the loop below refuses 97.
  binding.dialect_recipe_id = std::string(96, 'a');
  EXPECT_NE(derive_localize_runtime_binding_sha256(binding), absent);
  binding.dialect_recipe_id = "az09-./:_";
  EXPECT_EQ(code_of([&] { validate_runtime_binding(binding); }), "");
  // One case each for too long, empty, upper case and a space.
  for (const std::string& refused :
       {std::string(97, 'a'), std::string(), std::string("A"), std::string("a b")}) {
    binding.dialect_recipe_id = refused;
    EXPECT_EQ(code_of([&] { validate_runtime_binding(binding); }), "InvalidSchema") << refused;
  }
  binding.dialect_recipe_id.reset();
  // Leaves a digest of 63 characters. The recipe id was reset first so that its last refused value
  // cannot cause the failure.
  binding.worker_sha256.pop_back();
  EXPECT_EQ(code_of([&] { validate_runtime_binding(binding); }), "InvalidSchema");
  // Reading: an absent recipe id is written back as null; a twelfth key is refused.
  base::Json value = grant.payload.runtime_binding.to_json();
  value.as_object().erase("dialect_recipe_id");
  EXPECT_TRUE(
      LocalizeProductRuntimeBinding::from_json(value).to_json().at("dialect_recipe_id").is_null());
  // Since the recipe id was erased above, this brings the value back to eleven members: it is
  // refused for the unknown name, not for the count. The reader throws RecordRefused here, which
  // is why the code helper is not used.
  value["extra"] = "x";
  EXPECT_THROW(LocalizeProductRuntimeBinding::from_json(value), RecordRefused);
}

// Builds the binding as the grant vector implies, field by field, so that the receipt vector can
// be verified against it.
LocalizeRuntimeAcquisitionBinding binding_of_grant() {
  const SignedLocalizeRuntimeAcquisitionGrant grant =
      verify_localize_runtime_acquisition_grant_static(vector_bytes("grant"), grant_keyring());
  LocalizeRuntimeAcquisitionBinding b;
  b.format = std::string(BINDING_FORMAT);
  b.version = 1;
  // Hashes the exact document bytes, not a value written again from the parsed grant.
  b.grant_document_sha256 = base::sha256_hex(base::as_bytes(vector_bytes("grant")));
  b.grant_id = grant.payload.grant_id;
  b.policy = grant.payload.policy;
  b.route = grant.payload.route;
  b.runtime_binding_sha256 = grant.payload.runtime_binding_sha256;
  b.runtime_cell_sha256 = grant.payload.runtime_cell_sha256;
  return b;
}

TEST(AcquisitionBinding, PolicyAndRouteAndDigests) {
  LocalizeRuntimeAcquisitionBinding b = binding_of_grant();
  const auto check = [](const LocalizeRuntimeAcquisitionBinding& v) {
    return code_of([&] { validate_localize_runtime_acquisition_binding(v); });
  };
  EXPECT_EQ(check(b), "");
  // The vector's route is DistributedAccelerated, which StorageAuthorized does not allow;
  // switching to SelfLocal below makes the pair valid again.
  b.policy = LocalizeRuntimeAcquisitionPolicy::StorageAuthorized;
  EXPECT_EQ(check(b), "InvalidSchema");
  b.route = LocalizeRuntimeAcquisitionRoute::SelfLocal;
  EXPECT_EQ(check(b), "");
  b.version = 2;
  EXPECT_EQ(check(b), "InvalidSchema");
  b = binding_of_grant();
  // Keeps the length at 64 characters, so the upper-case letter alone causes the refusal.
  b.runtime_cell_sha256[10] = 'F';
  EXPECT_EQ(check(b), "InvalidSchema");
}

// Receipts use another key id and key pair than grants; the signing tests use the matching seed 4.
Keyring receipt_keyring() { return {{"service-receipt", testing::public_key(4)}}; }

TEST(AcquisitionReceipt, PythonReceiptVerifiesAndSigningAgainGivesTheSameBytes) {
  const std::string bytes = vector_bytes("acquisition_receipt");
  const LocalizeRuntimeAcquisitionBinding binding = binding_of_grant();
  const SignedLocalizeRuntimeAcquisitionReceipt receipt =
      verify_localize_runtime_acquisition_receipt(bytes, receipt_keyring(), binding);
  EXPECT_EQ(canonical_document(receipt), bytes);
  // Ed25519 signatures are deterministic, so the same claims and seed must reproduce the vector
  // exactly. The id is cleared first to show that signing fills it in.
  LocalizeRuntimeAcquisitionReceiptClaims claims = receipt.payload;
  claims.receipt_id.clear();
  EXPECT_EQ(sign_localize_runtime_acquisition_receipt("service-receipt", testing::seed(4), claims),
            bytes);
  // A well-formed but wrong id is replaced by the derived one, so the output does not change.
  claims.receipt_id = testing::sha("some other id");
  EXPECT_EQ(sign_localize_runtime_acquisition_receipt("service-receipt", testing::seed(4), claims),
            bytes);
  claims.receipt_id = "abc";
  EXPECT_EQ(code_of([&] {
              sign_localize_runtime_acquisition_receipt("service-receipt", testing::seed(4),
                                                        claims);
            }),
            "InvalidSchema");

  const auto verify = [&](const std::string& text, const LocalizeRuntimeAcquisitionBinding& b,
                          const Keyring& keys) {
    return code_of([&] { verify_localize_runtime_acquisition_receipt(text, keys, b); });
  };
  // The receipt is intact and properly signed here; one differing field in the binding is enough
  // for InvalidBinding.
  LocalizeRuntimeAcquisitionBinding other_route = binding;
  other_route.route = LocalizeRuntimeAcquisitionRoute::SelfLocal;
  EXPECT_EQ(verify(bytes, other_route, receipt_keyring()), "InvalidBinding");
  LocalizeRuntimeAcquisitionBinding broken = binding;
  broken.version = 2;
  // Both inputs are bad, and the code reported is that of the binding, which shows that it is
  // checked first.
  EXPECT_EQ(verify("not even JSON", broken, receipt_keyring()), "InvalidSchema");
  EXPECT_EQ(verify(bytes, binding, {}), "UnknownKey");
  // The key id is found but belongs to another key pair, so the lookup passes and the signature
  // check fails.
  EXPECT_EQ(verify(bytes, binding, {{"service-receipt", testing::public_key(5)}}),
            "InvalidSignature");
  EXPECT_EQ(verify(bytes.substr(0, bytes.size() - 1), binding, receipt_keyring()), "Noncanonical");
}

TEST(AcquisitionReceipt, PhaseAndPolicyCombinations) {
  const LocalizeRuntimeAcquisitionReceiptClaims prepared =
      verify_localize_runtime_acquisition_receipt(vector_bytes("acquisition_receipt"),
                                                  receipt_keyring(), binding_of_grant())
          .payload;
  // Turns the verified prepared claims into a valid terminal set, the second starting point for
  // the cases below. No signing is needed because the claims are validated directly.
  LocalizeRuntimeAcquisitionReceiptClaims terminal = prepared;
  terminal.phase = LocalizeRuntimeAcquisitionReceiptPhase::Terminal;
  terminal.terminal_outcome = LocalizeRuntimeTerminalOutcome::Timeout;
  terminal.callable_authority = false;
  terminal.cleanup_completed = terminal.process_cleanup_completed = true;
  terminal.minimal_receipt_only = true;
  // Required since the vector's policy is ComputeOnlyEphemeral, under which the runtime must be
  // gone at the end.
  terminal.runtime_root_absent = true;
  terminal.issued_unix = terminal.expires_unix + 10;  // a terminal receipt may come late
  const auto check = [](const LocalizeRuntimeAcquisitionReceiptClaims& c) {
    return code_of([&] { validate_receipt_claims(c); });
  };
  EXPECT_EQ(check(prepared), "");
  EXPECT_EQ(check(terminal), "");
  struct Case {
    const char* name;
    // Points to one of the two valid sets above, so each edit starts from claims known to pass and
    // the refusal comes from the edit.
    const LocalizeRuntimeAcquisitionReceiptClaims* base;
    std::function<void(LocalizeRuntimeAcquisitionReceiptClaims&)> edit;
  };
  const Case refused[] = {
      {"prepared issued at expiry", &prepared, [](auto& c) { c.issued_unix = c.expires_unix; }},
      {"prepared with an outcome", &prepared,
       [](auto& c) { c.terminal_outcome = LocalizeRuntimeTerminalOutcome::Success; }},
      {"terminal without an outcome", &terminal, [](auto& c) { c.terminal_outcome.reset(); }},
      {"ephemeral terminal keeps its runtime", &terminal,
       [](auto& c) { c.runtime_root_absent = false; }},
      {"ephemeral keeps its pack", &terminal,
       [](auto& c) { c.pack_retained_after_terminal = true; }},
      {"no bytes", &prepared, [](auto& c) { c.materialized_bytes = 0; }},
      {"staging left", &terminal, [](auto& c) { c.staging_root_absent = false; }},
      {"storage with distributed route", &prepared,
       [](auto& c) {
         // The route is still DistributedAccelerated from the vector, which StorageAuthorized does
         // not allow.
         c.policy = LocalizeRuntimeAcquisitionPolicy::StorageAuthorized;
         c.pack_retained_after_terminal = true;
       }},
  };
  for (const Case& c : refused) {
    // Edits a copy, because the cases share the two base objects and a change would carry over to
    // later ones.
    LocalizeRuntimeAcquisitionReceiptClaims edited = *c.base;
    c.edit(edited);
    EXPECT_EQ(check(edited), "InvalidSchema") << c.name;
  }
  // The id ignores the receipt id and sees the outcome.
  LocalizeRuntimeAcquisitionReceiptClaims other = terminal;
  other.receipt_id = testing::sha("x");
  EXPECT_EQ(derive_receipt_id(other), derive_receipt_id(terminal));
  // Both ids would be equal if the outcome were left out of the digest, as the receipt id is.
  other.terminal_outcome = LocalizeRuntimeTerminalOutcome::Expiry;
  EXPECT_NE(derive_receipt_id(other), derive_receipt_id(terminal));
  // The terminal claims are valid, so the key id of 129 characters is what signing refuses.
  EXPECT_EQ(code_of([&] {
              sign_localize_runtime_acquisition_receipt(std::string(129, 'a'), testing::seed(4),
                                                        terminal);
            }),
            "InvalidSchema");
}

}  // namespace
}  // namespace vellox_localize_contracts::runtime_acquisition
