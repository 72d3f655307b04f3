// K2K coverage: what the service expects a coverage attestation to cover, and the agent's
// receipts for the local authorization it keeps per attestation and for a rematerialization.
#include "base/json.hpp"
#include "vellox/console/razod/razod.hpp"

namespace vellox::console::razod {

using base::Json;
using base::model::enumeration;
using base::model::integer;
using base::model::literal;
using base::model::Model;
using base::model::text;

namespace {

// Up to this value, 2^53 - 1, a double holds every integer exactly, so a reader that keeps JSON
// numbers as doubles loses nothing.
constexpr std::int64_t MAX_SAFE_INTEGER = 9007199254740991;

// Exactly 64 digits, and uppercase hex fails.
base::model::Field hex64() { return text().pattern("^[0-9a-f]{64}$"); }
// Zero is excluded, while the upper bound itself is accepted.
base::model::Field positive() { return integer().gt(0).le(MAX_SAFE_INTEGER); }

// The three receipts that confirm one step on an attestation: their keys in sorted order.
Model confirmation(std::string name, const char* confirmed_key, const char* format) {
  Model model = detail::private_contract_model(std::move(name));
  // The confirmed key is placed by its text: "aborted" sorts before "attestation_id" and goes
  // first, "committed" sorts after it and goes second. "format" and "version" follow in both
  // cases, which keeps the order only for a confirmed key that sorts before "format".
  if (std::string_view(confirmed_key) < "attestation_id") {
    // Only true is accepted, so a receipt can't state that the step did not happen.
    model.field(confirmed_key, literal({Json(true)})).field("attestation_id", hex64());
  } else {
    model.field("attestation_id", hex64()).field(confirmed_key, literal({Json(true)}));
  }
  model.field("format", enumeration({format})).field("version", literal({Json(1)}));
  return model;
}

}  // namespace

// The model is built on the first call and shared by reference from then on; C++ makes the
// initialization of a function-local static thread-safe. The other models here work the same way.
const Model& k2k_coverage_expectation() {
  static const Model model = detail::private_contract_model("K2kCoverageExpectation")
                                 .field("account_subject", hex64())
                                 .field("asset_id", hex64())
                                 .field("bytes", positive())
                                 .field("minimum_verified_placements", integer().ge(2).le(8))
                                 .field("product_namespace", enumeration({"ai"}))
                                 .field("revision_id", hex64())
                                 .field("sha256", hex64());
  return model;
}

// A refusal has no form in this receipt: the removal flag must be true, and the state is either
// started or resumed.
const Model& k2k_coverage_local_authorization_receipt() {
  static const Model model =
      detail::private_contract_model("K2kCoverageLocalAuthorizationReceipt")
          .field("asset_id", hex64())
          .field("attestation_id", hex64())
          .field("authorizes_local_removal", literal({Json(true)}))
          .field("coverage_generation", positive())
          .field("expires_unix", positive())
          .field("format", enumeration({"vellox-k2k-coverage-local-authorization"}))
          .field("state", enumeration({"started", "resumed"}))
          .field("version", literal({Json(1)}));
  return model;
}

const Model& k2k_coverage_local_commit_receipt() {
  static const Model model = confirmation("K2kCoverageLocalCommitReceipt", "committed",
                                          "vellox-k2k-coverage-local-authorization-commit-receipt");
  return model;
}

const Model& k2k_coverage_local_abort_receipt() {
  static const Model model = confirmation("K2kCoverageLocalAbortReceipt", "aborted",
                                          "vellox-k2k-coverage-local-authorization-abort-receipt");
  return model;
}

const Model& k2k_coverage_restore_commit_receipt() {
  static const Model model = confirmation("K2kCoverageRestoreCommitReceipt", "committed",
                                          "vellox-k2k-coverage-rematerialization-commit-receipt");
  return model;
}

}  // namespace vellox::console::razod
