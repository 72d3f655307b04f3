// The seed verification receipt: the node's signed statement that it holds exactly the object a
// seed job placed with it, with the restore probe that names the verified bytes.
#pragma once

#include <cstdint>
#include <string>

#include "base/bytes.hpp"
#include "vellox-razod-agent/src/documents/coverage/attestation.hpp"

namespace vellox_razod_agent::coverage {

inline constexpr std::string_view SEED_VERIFICATION_DOMAIN = "VELLOX-K2K-SEED-VERIFICATION-V1";

struct SeedVerificationInput {
  std::string product_namespace;
  std::string placement_id;
  std::string account_subject;
  std::string asset_id;
  std::string revision_id;
  std::string sha256;
  std::string installation_subject;
  std::string lease_id;
  std::uint64_t bytes = 0;
  std::uint64_t coverage_generation = 0;
  std::uint64_t issued_unix = 0;
  std::uint64_t expires_unix = 0;
  std::uint64_t verified_unix = 0;
};

// The receipt's canonical text, signed with the node key whose 32-byte seed is given; the input
// rules are InvalidSchema, then the data's length (SizeMismatch) and digest (DigestMismatch).
CoverageResult<std::string> build_seed_verification_receipt(base::ByteView node_seed,
                                                            const SeedVerificationInput& input,
                                                            std::string_view data);

}  // namespace vellox_razod_agent::coverage
