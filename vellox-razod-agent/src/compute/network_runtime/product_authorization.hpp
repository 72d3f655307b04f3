// A registered product's standing word on shared compute: whether, when and through which broker
// program its share may be used. The agent keeps at most one accepted authorization per product
// and answers each with a receipt; the compute services ask it the two time questions below.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "vellox-razod-agent/src/compute/common_compute_availability/common_compute_availability.hpp"

namespace vellox_razod_agent::network_runtime {

inline constexpr std::uint64_t MAX_UNIX = 9007199254740991;  // 2^53 - 1

// Compared and iterated in this order.
enum class NetworkProductNamespace : std::uint8_t { Ai, Quarn, Fennet };
std::string_view name(NetworkProductNamespace product) noexcept;
std::optional<NetworkProductNamespace> read_namespace(std::string_view text) noexcept;

enum class CommonComputeProductError : std::uint8_t {
  AuthorizationInvalid,  // 400 "common_compute_product_authorization_invalid"
  ProductInactive,       // 409 "common_compute_product_inactive"
  ProductUnauthorized,   // 403 "common_compute_product_unauthorized"
};
std::string_view code(CommonComputeProductError error) noexcept;
int http_status(CommonComputeProductError error) noexcept;

class CommonComputeProductFailure : public std::runtime_error {
 public:
  explicit CommonComputeProductFailure(CommonComputeProductError error);
  CommonComputeProductError error() const noexcept { return error_; }

 private:
  CommonComputeProductError error_;
};

inline constexpr std::string_view PRODUCT_AUTHORIZATION_FORMAT =
    "vellox-common-compute-product-authorization";

struct CommonComputeProductAuthorization {
  std::optional<common_compute_availability::CommonComputeAvailabilityPolicy> availability;
  std::string broker_executable;
  bool contribution_enabled = false;
  std::string format;
  std::string installation_id;
  NetworkProductNamespace product = NetworkProductNamespace::Quarn;
  std::optional<common_compute_availability::CommonComputeTranslationSubstitution>
      translation_substitution;
  std::uint64_t version = 0;

  // Strict reading: an unknown, missing or mistyped member gives nothing; the two optional
  // records may be absent or null.
  static std::optional<CommonComputeProductAuthorization> read(const base::Json& value);
  // The optional records are left out when absent.
  base::Json to_json() const;
  // The first failed rule decides: "fennet" before anything else, then the format, the version
  // with its records, the installation id and the broker path (judged as text).
  std::optional<CommonComputeProductError> validate() const;
  // The user's own consent, or an active substitution window at the system clock's now.
  bool contribution_enabled_now() const;
  // A valid version 4 authorization whose substitution window holds `now_unix` (start
  // inclusive, end exclusive).
  bool substitution_active(std::uint64_t now_unix) const;
  friend bool operator==(const CommonComputeProductAuthorization&,
                         const CommonComputeProductAuthorization&) = default;
};

// Lower-case hex SHA-256 of the authorization's canonical bytes; nothing when they cannot be
// written.
std::optional<std::string> authorization_sha256(const CommonComputeProductAuthorization& value);

// The "vellox-common-compute-product-authorization-receipt" of an accepted authorization.
base::Json authorization_receipt(const CommonComputeProductAuthorization& accepted);

}  // namespace vellox_razod_agent::network_runtime
