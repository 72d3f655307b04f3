// The requester's view of its job's result: one value for the plain form (a result assignment)
// and, with the work-child result assignment, the work-child form; the operations that dispatch
// to the right form; and the AI result's opening step by step under a permission control, with
// the requester's acceptance of a verified AI result. Pure apart from the signer, the key
// agreement, the clock and the permission control; plaintext and keys are wiped on every path.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "vellox-razod-agent/src/documents/common_compute_result/acceptance.hpp"
#include "vellox-razod-agent/src/documents/common_compute_result/child_consumer/parse_kind.hpp"
#include "vellox-razod-agent/src/documents/common_compute_result/child_consumer/work_child_result.hpp"

namespace vellox_razod_agent::common_compute_result {

inline constexpr std::size_t MAX_AI_RESULT_OBJECTS = 32;
inline constexpr std::uint64_t MIN_AI_OBJECT_CIPHERTEXT = 17;
inline constexpr std::uint64_t MAX_AI_OBJECT_CIPHERTEXT = 67108864;
inline constexpr std::uint64_t MAX_AI_RESULT_CIPHERTEXT = 134217728;

// Whether the work may go on; asked before every step of an AI opening.
using PermissionControl = std::function<bool()>;

class RequesterAssignment {
 public:
  // Parses the requester's result assignment of its job. A job without a work partition ran as one
  // plain job (the plain parser's kind is returned); a job with one ran as a work child, whose
  // assignment the first of the trusted authorities that accepts it vouches for (none: an
  // InvalidDocument).
  static RequesterAssignment parse(
      std::string_view document, std::uint64_t now_unix,
      const runtime::CommonComputeProviderIdentity& requester,
      const runtime::CommonComputeExecutionSpec& spec,
      std::optional<std::string_view> work_partition_document,
      std::span<const common_compute_work_child::CommonComputeWorkChildAuthority> authorities);

  // The work-child form of a record its parser has checked.
  static RequesterAssignment of_work_child(
      child_consumer::CommonComputeWorkChildResultAssignment record);

  const CommonComputeResultAssignment* plain() const noexcept {
    return std::get_if<CommonComputeResultAssignment>(&form_);
  }
  const child_consumer::CommonComputeWorkChildResultAssignment* work_child() const noexcept {
    return std::get_if<child_consumer::CommonComputeWorkChildResultAssignment>(&form_);
  }

  // open_physical_result over the assignment's window: [completed, expires) for the plain form;
  // for a work child from its completion to its deadline, once it may be read (else Rejected).
  std::vector<CommonComputePlainResultObject> open(
      std::span<const CommonComputeFetchedResultObject> fetched, std::uint64_t now_unix,
      const CommonComputeDeviceSigner& signer,
      const CommonComputeKeyAgreement& key_agreement) const;

  CommonComputeAcceptedResult reopen_observation(std::string_view attestation_document,
                                                 const CommonComputeDeviceSigner& signer,
                                                 std::uint64_t now_unix) const;

  // The AI result opened step by step, the control asked before each. Throws Interrupted when it
  // answers no, InvalidDocument (not an AI result), InvalidInput (the object budget and each
  // object's id, digest and nonce), BindingMismatch (window, identity), the kinds of
  // open_ai_result_key, or DecryptionFailed.
  std::vector<CommonComputePlainResultObject> open_ai_with_control(
      std::span<const CommonComputeFetchedResultObject> fetched, std::uint64_t now_unix,
      const CommonComputeDeviceSigner& signer, const CommonComputeKeyAgreement& key_agreement,
      const PermissionControl& control) const;

  friend bool operator==(const RequesterAssignment&, const RequesterAssignment&) = default;

 private:
  using Form = std::variant<CommonComputeResultAssignment,
                            child_consumer::CommonComputeWorkChildResultAssignment>;
  explicit RequesterAssignment(Form form) : form_(std::move(form)) {}
  Form form_;
};

// The requester envelope's output key under the control. Throws Interrupted, CipherFailed or
// KeyAgreementFailed.
SecretBytes open_ai_result_key(std::span<const CommonComputeResultKeyEnvelope> key_envelopes,
                               const CommonComputeKeyAgreement& key_agreement,
                               const PermissionControl& control);

// An AI result the local verifier has verified, as the requester's acceptance sees it: the
// assignment it verified, and whether it is still held and permitted (asked before each step;
// a refusal revokes it for good on the verifier's side).
class VerifiedAiResultHold {
 public:
  virtual ~VerifiedAiResultHold() = default;
  virtual const RequesterAssignment& assignment() const = 0;
  virtual bool require() const = 0;
};

// Signs the requester's acceptance of a verified AI result and re-verifies it. Throws
// Interrupted, InvalidDocument, BindingMismatch, Rejected (clock), CryptoFailed, or the kinds of
// the re-check.
CommonComputeAcceptedResult attest_verified_ai_result(const VerifiedAiResultHold& verified,
                                                      const CommonComputeDeviceSigner& signer,
                                                      const CommonComputeClock& clock,
                                                      std::uint64_t earliest_unix);

}  // namespace vellox_razod_agent::common_compute_result
