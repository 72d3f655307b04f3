// Work-child authorities: the Ed25519 keys of the maker's compute control service that the
// installed authorities file lists, their fingerprints, and the check of a receipt one of them
// signed (a child lease, a work-child completion or acceptance). The agent only verifies.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "vellox-razod-agent/src/documents/common_compute_execution/domain_tag.hpp"
#include "vellox-razod-agent/src/documents/common_compute_work_child/work_child_error.hpp"

namespace vellox_razod_agent::common_compute_work_child {

inline constexpr std::string_view AUTHORITIES_FILE_NAME =
    "common-compute-work-child-authorities-v1.json";
inline constexpr std::size_t MAX_AUTHORITY_DOCUMENT_BYTES = 65536;
inline constexpr std::uint64_t AUTHORITY_CLOCK_SKEW = 60;

// The receipt kinds' domain tags, each with its zero byte.
inline constexpr std::string_view CONTROL_LEASE_DOMAIN =
    common_compute_execution::domain_tag("VELLOX-QUARN-COMPUTE-CONTROL-LEASE-V1");
inline constexpr std::string_view WORK_CHILD_COMPLETION_DOMAIN =
    common_compute_execution::domain_tag("VELLOX-QUARN-COMPUTE-CONTROL-WORK-CHILD-COMPLETION-V1");
inline constexpr std::string_view WORK_CHILD_ACCEPTANCE_DOMAIN =
    common_compute_execution::domain_tag("VELLOX-QUARN-COMPUTE-CONTROL-WORK-CHILD-ACCEPTANCE-V1");

class CommonComputeWorkChildAuthority {
 public:
  // The one constructor: nothing when a rule is broken.
  static std::optional<CommonComputeWorkChildAuthority> create(
      std::string key_id, const std::array<std::uint8_t, 32>& public_key, std::string deployment_id,
      std::uint64_t epoch, std::uint64_t issued_unix, std::uint64_t expires_unix);

  // SHA-256 of the canonical fingerprint document.
  std::string fingerprint() const;

  // The payload document of a receipt whose envelope is exactly the committed bytes, signed by
  // this authority under `domain` (the tag with its zero byte), checked at `now_unix`. Throws
  // UntrustedAuthority.
  base::Json verify_receipt(std::string_view envelope, std::string_view expected_sha256,
                            std::string_view domain, std::uint64_t now_unix) const;

  const std::string& key_id() const noexcept { return key_id_; }
  const std::string& deployment_id() const noexcept { return deployment_id_; }
  const std::array<std::uint8_t, 32>& public_key() const noexcept { return public_key_; }
  std::uint64_t epoch() const noexcept { return epoch_; }
  std::uint64_t issued_unix() const noexcept { return issued_unix_; }
  std::uint64_t expires_unix() const noexcept { return expires_unix_; }
  friend bool operator==(const CommonComputeWorkChildAuthority&,
                         const CommonComputeWorkChildAuthority&) = default;

 private:
  CommonComputeWorkChildAuthority() = default;
  std::string key_id_;
  std::string deployment_id_;
  std::array<std::uint8_t, 32> public_key_{};
  std::uint64_t epoch_ = 0;
  std::uint64_t issued_unix_ = 0;
  std::uint64_t expires_unix_ = 0;
};

namespace installed {

// The authorities of an installed authorities file's bytes, in file order: all of them or none.
// Throws CommonComputeRuntimeFailure(InvalidRecipientSet).
std::vector<CommonComputeWorkChildAuthority> parse_profile(std::string_view bytes);

}  // namespace installed

}  // namespace vellox_razod_agent::common_compute_work_child
