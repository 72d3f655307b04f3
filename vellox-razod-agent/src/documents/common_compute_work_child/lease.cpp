/*
 * Turns a signed lease envelope into a ValidatedWorkChildLease, or throws. The caller's inputs are
 * checked first, then the authority's signature, and only then are the payload and its nested
 * assignment read and compared with the partition, the spec and the authority. Fields are reached
 * by their position in the key tables, through small readers that throw Invalid on a wrong type.
 * No state is kept between calls.
 */
#include "vellox-razod-agent/src/documents/common_compute_work_child/lease.hpp"

#include <algorithm>

#include "base/hex.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/internal.hpp"

namespace vellox_razod_agent::common_compute_work_child::lease {

namespace {

namespace ccr = common_compute_runtime;
namespace detail = ccr::detail;
using E = CommonComputeWorkChildError;

// A name's position here is the index parse reads it by, so a reordering or an insertion must be
// matched there: the assignment, for one, is read as lease[6].
constexpr std::string_view LEASE_KEYS[] = {
    "format",        "schema_version",        "financial_scope", "settlement_authorized",
    "parent_job_id", "work_partition_sha256", "assignment"};
// Indexed by position like LEASE_KEYS. For example, 12 and 13 are the window, 18 to 20 the
// provider, 21 the product list and 22 to 24 the verifier.
constexpr std::string_view ASSIGNMENT_KEYS[] = {
    "format",
    "schema_version",
    "authority_deployment_id",
    "authority_epoch",
    "dispatch_authorized",
    "payouts_authorized",
    "product_namespace",
    "workload_kind",
    "job_id",
    "lease_id",
    "lease_generation",
    "lease_token_sha256",
    "issued_unix",
    "expires_unix",
    "execution_spec_sha256",
    "input_root_sha256",
    "output_contract_sha256",
    "runner_revision_sha256",
    "provider_account_ref",
    "provider_device_key_fingerprint",
    "provider_transport_key_fingerprint",
    "provider_contribution_products",
    "verifier_account_ref",
    "verifier_device_key_fingerprint",
    "verifier_transport_key_fingerprint",
};

[[noreturn]] void invalid() { fail(E::Invalid); }

// The readers return a plain value or throw, which lets parse use them directly inside long
// conditions.
std::string text_at(const detail::RecordFields& f, std::size_t i) {
  std::string out;
  if (!detail::read_text(f[i], out)) invalid();
  return out;
}
std::uint64_t u64_at(const detail::RecordFields& f, std::size_t i) {
  std::uint64_t out = 0;
  if (!detail::read_u64(f[i], out)) invalid();
  return out;
}
bool bool_at(const detail::RecordFields& f, std::size_t i) {
  bool out = false;
  if (!detail::read_bool(f[i], out)) invalid();
  return out;
}
// Takes a pointer so that an absent member can be passed straight in and refused here. Every key
// must be present, so callers can index the result without testing for null.
detail::RecordFields object_fields(const base::Json* value,
                                   std::span<const std::string_view> keys) {
  if (value == nullptr || !value->is_object()) invalid();
  const std::optional<detail::RecordFields> f = detail::RecordFields::open(*value, keys);
  if (!f) invalid();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if ((*f)[i] == nullptr) invalid();
  }
  return *f;
}

}  // namespace

// The order of checks decides which error a caller sees: whatever fails before or after
// verify_receipt in this function is Invalid, while a failed signature check surfaces as
// UntrustedAuthority.
ValidatedWorkChildLease parse(std::string_view envelope, std::string_view expected_sha256,
                              const CommonComputeWorkPartition& partition,
                              std::string_view expected_partition_sha256,
                              const ccr::CommonComputeExecutionSpec& spec,
                              const CommonComputeWorkChildAuthority& authority,
                              std::uint64_t now_unix) {
  // The result is not used, so a mismatch can be reported only by an exception, which passes to
  // the caller unchanged.
  partition.bind_spec(spec);
  // A digest that is malformed, upper-case or not that of the envelope is refused here as Invalid,
  // before verify_receipt could report it as UntrustedAuthority.
  if (now_unix < 1 || now_unix > ccr::MAX_CANONICAL_INTEGER || expected_sha256.size() != 64 ||
      now_unix >= spec.expires_unix || !base::is_lower_hex(expected_sha256, 64) ||
      ccr::sha256_hex(envelope) != expected_sha256 ||
      !base::is_lower_hex(expected_partition_sha256, 64)) {
    invalid();
  }
  // The partition is written out again and hashed, which proves that the object passed in is the
  // one the expected digest names. A failure to write it becomes Invalid, so the runtime's own
  // exception type does not leak out.
  std::string partition_text;
  try {
    partition_text = ccr::canonical_json(partition.to_json());
  } catch (const ccr::CommonComputeRuntimeFailure&) {
    invalid();
  }
  if (ccr::sha256_hex(partition_text) != expected_partition_sha256) invalid();

  // No payload member is read before this call returns.
  const base::Json payload =
      authority.verify_receipt(envelope, expected_sha256, CONTROL_LEASE_DOMAIN, now_unix);
  const detail::RecordFields lease = object_fields(&payload, LEASE_KEYS);
  // The lease's schema follows the partition's form: 2 for a current partition, 1 for a legacy
  // one. The nested assignment's own schema is 2 in both cases.
  const std::uint64_t lease_version = partition.current() != nullptr ? 2 : 1;
  if (text_at(lease, 0) != "vellox-common-compute-work-child-lease-authority" ||
      u64_at(lease, 1) != lease_version || text_at(lease, 2) != "parent-only" ||
      bool_at(lease, 3) || text_at(lease, 4) != partition.parent_job_id() ||
      text_at(lease, 5) != expected_partition_sha256) {
    invalid();
  }
  const detail::RecordFields a = object_fields(lease[6], ASSIGNMENT_KEYS);
  ccr::CommonComputeProduct product{};
  ccr::CommonComputeWorkload workload{};
  // The flags have fixed values: dispatch must be true and payouts false, just as settlement must
  // be false above. Deployment and epoch must be those of the verifying authority, which ties the
  // lease to one epoch of it.
  if (text_at(a, 0) != "vellox-common-compute-lease-authority" || u64_at(a, 1) != 2 ||
      text_at(a, 2) != authority.deployment_id() || u64_at(a, 3) != authority.epoch() ||
      !bool_at(a, 4) || bool_at(a, 5) || !detail::read_enum(a[6], product) ||
      product != ccr::CommonComputeProduct::Quarn || !detail::read_enum(a[7], workload) ||
      workload != ccr::CommonComputeWorkload::QuarnLocalization || text_at(a, 8) != spec.job_id ||
      !ccr::valid_uuid(text_at(a, 9)) || u64_at(a, 10) < 1 ||
      u64_at(a, 10) > ccr::MAX_CANONICAL_INTEGER || text_at(a, 11).size() != 64) {
    invalid();
  }
  const std::uint64_t issued = u64_at(a, 12), expires = u64_at(a, 13);
  // When current() is null, legacy() is taken to be set and is dereferenced.
  const std::uint64_t partition_created = partition.current() != nullptr
                                              ? partition.current()->created_unix
                                              : partition.legacy()->created_unix;
  // With now_unix at 1000, an issue time up to 1060 passes, but the expiry must be at least 1001.
  // The expiry may equal that of the spec or the authority, and the length must lie between 120
  // seconds and the spec's maximum runtime. issued >= expires is tested before the subtractions
  // because they are unsigned and would wrap.
  if (!base::is_lower_hex(text_at(a, 11), 64) || issued < partition_created ||
      issued < authority.issued_unix() || issued > now_unix + AUTHORITY_CLOCK_SKEW ||
      now_unix >= expires || issued >= expires || expires > spec.expires_unix ||
      expires > authority.expires_unix() || expires - issued < MIN_LEASE_SECONDS ||
      expires - issued > spec.limits.maximum_runtime_seconds) {
    invalid();
  }
  if (text_at(a, 14) != spec.execution_spec_sha256 || text_at(a, 15) != spec.input_root_sha256 ||
      text_at(a, 16) != spec.output_contract_sha256 ||
      text_at(a, 17) != spec.runner.revision_sha256) {
    invalid();
  }
  // Index 21 is left out because it holds the product list, not a digest.
  for (const std::size_t party : {18u, 19u, 20u, 22u, 23u, 24u}) {
    if (!base::is_lower_hex(text_at(a, party), 64)) invalid();
  }
  const std::string provider_device = text_at(a, 19), verifier_device = text_at(a, 23);
  const std::string provider_transport = text_at(a, 20), verifier_transport = text_at(a, 24);
  // Provider, verifier and requester must be three different parties, by device key and again by
  // transport key, so nobody verifies their own work under the same key.
  if (provider_device == verifier_device ||
      provider_device == spec.requester_device_key_fingerprint ||
      verifier_device == spec.requester_device_key_fingerprint ||
      provider_transport == verifier_transport ||
      provider_transport == spec.requester_transport_key_fingerprint ||
      verifier_transport == spec.requester_transport_key_fingerprint) {
    invalid();
  }
  // Accepts one or two products in the order given. The limit of two is what makes a single
  // comparison enough to find a repeat.
  std::vector<ccr::CommonComputeProduct> products;
  if (!detail::read_list(
          a[21], products,
          [](const base::Json* item, auto& out) { return detail::read_enum(item, out); }) ||
      products.empty() || products.size() > 2 ||
      (products.size() == 2 && products[0] == products[1])) {
    invalid();
  }
  return ValidatedWorkChildLease{.lease_id = text_at(a, 9),
                                 .provider_account_ref = text_at(a, 18),
                                 .provider_device_key_fingerprint = provider_device,
                                 .provider_transport_key_fingerprint = provider_transport,
                                 .verifier_account_ref = text_at(a, 22),
                                 .verifier_device_key_fingerprint = verifier_device,
                                 .verifier_transport_key_fingerprint = verifier_transport,
                                 .provider_contribution_products = std::move(products),
                                 .lease_generation = u64_at(a, 10),
                                 .issued_unix = issued,
                                 .expires_unix = expires};
}

}  // namespace vellox_razod_agent::common_compute_work_child::lease
