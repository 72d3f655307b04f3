/*
 * Checks the authorities file parser and the receipt verification against stored hex vectors. The
 * first test takes the authority from the vector file, verifies two receipts with it, then varies
 * the tag, digest, bytes or clock and looks for UntrustedAuthority or acceptance. The second edits
 * values in a parsed copy of the same file and writes it back as canonical text before parsing, so
 * that a refusal comes from the value and not from the formatting; its byte-level cases edit the
 * text itself. Helpers turn a thrown failure into an optional code, where nullopt means accepted.
 */
#include "vellox-razod-agent/src/documents/common_compute_work_child/authority.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "vellox-razod-agent/src/documents/common_compute_execution/testing/execution.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/records.hpp"

namespace vellox_razod_agent::common_compute_work_child {
namespace {

namespace ccr = common_compute_runtime;
namespace ex = common_compute_execution::testing;
using E = CommonComputeWorkChildError;
using ex::NOW;

// Decodes to raw bytes and keeps them unchanged in a string, because the digests and signatures
// are taken over exactly these bytes.
std::string vector_text(const std::string& name) {
  const base::Bytes bytes = base::hex_decode(ex::python_vectors().at(name));
  return std::string(base::as_chars(bytes));
}

// Catches only the work-child failure: an exception of another type escapes and fails the test
// instead of passing as a refusal.
std::optional<E> kind_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const CommonComputeWorkChildFailure& failure) {
    return failure.kind();
  }
  return std::nullopt;
}

// canonical_json runs inside the try too, so a runtime failure while writing the profile is
// reported in the same way as one from the parser.
std::optional<ccr::CommonComputeRuntimeError> file_error(const base::Json& profile) {
  try {
    installed::parse_profile(ccr::canonical_json(profile));
  } catch (const ccr::CommonComputeRuntimeFailure& failure) {
    return failure.code();
  }
  return std::nullopt;
}

CommonComputeWorkChildAuthority script_authority() {
  return installed::parse_profile(vector_text("authorities_file")).at(0);
}

TEST(WorkChildAuthority, TheScriptsFileFingerprintAndReceiptsVerify) {
  const CommonComputeWorkChildAuthority authority = script_authority();
  EXPECT_EQ(authority.fingerprint(), vector_text("authority_fingerprint"));
  EXPECT_EQ(authority.key_id(), "control:test-1");
  const std::string lease = vector_text("receipt_lease");
  const base::Json payload =
      authority.verify_receipt(lease, ccr::sha256_hex(lease), CONTROL_LEASE_DOMAIN, NOW);
  EXPECT_EQ(payload.as_object().find("note")->as_string_view(), "lease");
  const std::string completion = vector_text("receipt_completion");
  EXPECT_NO_THROW(authority.verify_receipt(completion, ccr::sha256_hex(completion),
                                           WORK_CHILD_COMPLETION_DOMAIN, NOW));

  // Another kind's tag, the tag without its zero byte, bytes other than those committed, an
  // upper-case digest, and times outside the authority's window.
  const auto check = [&](std::string_view envelope, std::string_view digest,
                         std::string_view domain, std::uint64_t now) {
    return kind_of([&] { authority.verify_receipt(envelope, digest, domain, now); });
  };
  const std::string digest = ccr::sha256_hex(lease);
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  std::string changed = lease;
  // Flips one bit near the end, which keeps the length but breaks the digest.
  changed[changed.size() - 3] ^= 1;
  const std::uint64_t issued = authority.issued_unix(), expires = authority.expires_unix();
  // The bytes and digest are right here, so only the tag can cause the refusal: a receipt signed
  // as a lease must not pass as a completion.
  EXPECT_EQ(check(lease, digest, WORK_CHILD_COMPLETION_DOMAIN, NOW), E::UntrustedAuthority);
  EXPECT_EQ(
      check(lease, digest, CONTROL_LEASE_DOMAIN.substr(0, CONTROL_LEASE_DOMAIN.size() - 1), NOW),
      E::UntrustedAuthority);
  EXPECT_EQ(check(changed, digest, CONTROL_LEASE_DOMAIN, NOW), E::UntrustedAuthority);
  // With the digest recomputed, the commitment holds for the changed bytes, so the refusal has to
  // come from a later step than the digest comparison.
  EXPECT_EQ(check(changed, ccr::sha256_hex(changed), CONTROL_LEASE_DOMAIN, NOW),
            E::UntrustedAuthority);
  EXPECT_EQ(check(lease, upper, CONTROL_LEASE_DOMAIN, NOW), E::UntrustedAuthority);
  // The clock may run AUTHORITY_CLOCK_SKEW, 60 seconds, behind the issue time: issued - 60 passes
  // and issued - 61 does not. The expiry gets no such allowance and is exclusive, so expires is
  // refused and expires - 1 passes.
  EXPECT_EQ(check(lease, digest, CONTROL_LEASE_DOMAIN, issued - 60), std::nullopt);
  EXPECT_EQ(check(lease, digest, CONTROL_LEASE_DOMAIN, issued - 61), E::UntrustedAuthority);
  EXPECT_EQ(check(lease, digest, CONTROL_LEASE_DOMAIN, expires), E::UntrustedAuthority);
  EXPECT_EQ(check(lease, digest, CONTROL_LEASE_DOMAIN, expires - 1), std::nullopt);
  // A payload that already ends in a line feed is not canonical once one is added.
  base::Json envelope = base::parse_json(lease);
  envelope.as_object().insert_or_assign(
      "payload", base::base64url_encode(base::as_bytes(std::string_view("{\"a\":1}\n"))));
  // Written canonically and hashed afresh, so neither the envelope's form nor its digest explains
  // the refusal.
  const std::string unsigned_payload = ccr::canonical_json(envelope);
  EXPECT_EQ(check(unsigned_payload, ccr::sha256_hex(unsigned_payload), CONTROL_LEASE_DOMAIN, NOW),
            E::UntrustedAuthority);
}

TEST(WorkChildAuthority, TheFileIsAcceptedWholeOrNotAtAll) {
  const base::Json file = base::parse_json(vector_text("authorities_file"));
  const base::Json entry = file.as_object().find("authorities")->as_array()[0];
  // Works on a copy, so each case starts from the unedited file.
  const auto with_entries = [&](base::JsonArray entries) {
    base::Json changed = file;
    changed.as_object().insert_or_assign("authorities", base::Json(std::move(entries)));
    return changed;
  };
  // insert_or_assign replaces a known member or adds a new one, which lets the same helper build
  // the entry with an unknown member.
  const auto entry_with = [&](std::string_view key, base::Json value) {
    base::Json changed = entry;
    changed.as_object().insert_or_assign(key, std::move(value));
    return changed;
  };
  constexpr auto invalid = ccr::CommonComputeRuntimeError::InvalidRecipientSet;
  EXPECT_EQ(file_error(with_entries(base::JsonArray{})), invalid);
  EXPECT_EQ(file_error(with_entries(base::JsonArray(9, entry))), invalid);
  EXPECT_EQ(file_error(with_entries(base::JsonArray{entry, entry})), invalid)
      << "the same fingerprint twice";
  // Both entries share a key_id but differ in epoch, hence in fingerprint. Uniqueness is judged by
  // fingerprint, so the pair is accepted.
  EXPECT_EQ(file_error(with_entries(base::JsonArray{entry, entry_with("epoch", 4)})), std::nullopt);
  EXPECT_EQ(file_error(with_entries(base::JsonArray{entry_with("key_id", "a:b")})), std::nullopt);
  // Each row spoils one member of a good entry. Among them are a key_id of two characters, where
  // "a:b" above passes with three, one with a leading hyphen, one with a slash, an issue time
  // equal to the expiry, which leaves an empty window, and an upper-case letter in a deployment_id
  // of 64 characters.
  for (const auto& [key, value] : std::vector<std::pair<std::string, base::Json>>{
           {"key_id", "ab"},
           {"key_id", "-abc"},
           {"key_id", "ab/c"},
           {"epoch", 0},
           {"issued_unix", *entry.as_object().find("expires_unix")->to_uint64()},
           {"public_key", base::base64url_encode(base::Bytes(32, 0))},
           {"deployment_id", "A" + std::string(63, 'a')},
           {"extra", 1}}) {
    EXPECT_EQ(file_error(with_entries(base::JsonArray{entry_with(key, value)})), invalid) << key;
  }
  // A 32-byte value that is no point of the curve.
  base::Bytes no_point(32, 0xff);
  // Ed25519 keeps the sign of x in the top bit of the last byte. With that bit clear, the
  // little-endian y is 2^255 - 1, above the field prime 2^255 - 19.
  no_point[31] = 0x7f;
  EXPECT_EQ(file_error(with_entries(
                base::JsonArray{entry_with("public_key", base::base64url_encode(no_point))})),
            invalid);
  const std::string text = vector_text("authorities_file");
  // An expiry of 2^53 has no canonical text, so the file cannot be read.
  std::string beyond = text;
  const std::string expires = std::to_string(NOW + 1000);
  // The digits are replaced in the text because the canonical writer could not produce this
  // number. The vector's expiry must be NOW + 1000, or find returns npos and replace throws.
  beyond.replace(beyond.find(expires), expires.size(), "9007199254740992");
  try {
    installed::parse_profile(beyond);
    ADD_FAILURE() << "an expiry of 2^53 was read";
  } catch (const ccr::CommonComputeRuntimeFailure& failure) {
    EXPECT_EQ(failure.code(), invalid);
  }
  // One text lacks its last byte; the other has a space after its first character, which leaves
  // the JSON value the same but not its canonical bytes.
  for (const std::string& bad :
       {text.substr(0, text.size() - 1), std::string(text).insert(1, " ")}) {
    EXPECT_THROW(installed::parse_profile(bad), ccr::CommonComputeRuntimeFailure);
  }
  // Every member of the authority changes its fingerprint.
  const CommonComputeWorkChildAuthority base_authority = script_authority();
  for (const auto& [key, value] : std::vector<std::pair<std::string, base::Json>>{
           {"epoch", 4}, {"key_id", "control:test-2"}, {"issued_unix", NOW - 99}}) {
    // The edited file must still parse, so these values stay within the rules and differ only from
    // the vector's.
    const auto other = installed::parse_profile(
        ccr::canonical_json(with_entries(base::JsonArray{entry_with(key, value)})));
    EXPECT_NE(other.at(0).fingerprint(), base_authority.fingerprint()) << key;
  }
}

}  // namespace
}  // namespace vellox_razod_agent::common_compute_work_child
