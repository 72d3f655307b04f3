/*
 * Pins the text code of each relay error and the size and permission limits of an admission. A
 * small admission with a switchable flag drives require_object without a real lease or owner.
 */
#include "vellox-razod-agent/src/resources/coverage_relay/coverage_relay.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace vellox_razod_agent::coverage_relay {
namespace {

using E = CoverageRelayError;

TEST(CoverageRelayErrors, EachDisplaysItsCode) {
  // The rows are listed by hand, so a new enumerator goes untested until it gets a row.
  const std::pair<E, std::string_view> table[] = {
      {E::Invalid, "k2k_relay_invalid"},
      {E::UnknownKey, "k2k_relay_unknown_key"},
      {E::Signature, "k2k_relay_signature"},
      {E::Expired, "k2k_relay_expired"},
      {E::Replay, "k2k_relay_replay"},
      {E::CrossIdentity, "k2k_relay_cross_identity"},
      {E::Missing, "k2k_relay_object_missing"},
      {E::SizeMismatch, "k2k_relay_size_mismatch"},
      {E::DigestMismatch, "k2k_relay_digest_mismatch"},
      {E::Storage, "k2k_relay_storage"},
      {E::Unavailable, "k2k_relay_unavailable"},
  };
  for (const auto& [error, text] : table) EXPECT_EQ(code(error), text);
}

// Replaces the lease and custody checks with one flag, which the test flips between calls.
class Permission final : public CoverageRelayAdmission {
 public:
  bool permitted = true;
  bool currently_permitted() const override { return permitted; }
  bool belongs_to_owner(
      const common_compute_resources::CommonComputeResourceOwner&) const override {
    return permitted;
  }
};

TEST(CoverageRelayAdmissions, AnObjectIsOneByteTo64MebibytesWhileTheAdmissionHolds) {
  Permission admission;
  const auto refused = [&](std::uint64_t bytes) {
    return std::holds_alternative<E>(admission.require_object(bytes));
  };
  EXPECT_TRUE(refused(0));
  EXPECT_FALSE(refused(1));
  EXPECT_FALSE(refused(67108864));
  // The limit is inclusive: 64 * 1024 * 1024 = 67108864 is accepted and one byte more is refused.
  EXPECT_TRUE(refused(67108865));
  admission.permitted = false;
  // One byte was accepted above, so this refusal can come only from the withdrawn permission.
  EXPECT_TRUE(refused(1));
}

}  // namespace
}  // namespace vellox_razod_agent::coverage_relay
