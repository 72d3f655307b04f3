// The documents a product adapter exchanges with the agent over the common agent state: its lease,
// authorities and the single operations authorised under them, revocations, and the durable
// mutations it announces before it makes them. Every key is required; keys are declared in byte
// order so that the compact writing is the canonical one. Readers take a parsed value (an object,
// or the positional array of Part-wide record rules) and decide shape only; the store checks
// values against the time and the product's contract.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "vellox-razod-agent/src/resources/physical_resources/physical_resources.hpp"

namespace vellox_razod_agent::platform_contract {

using physical_resources::CommonAgentProduct;

using vellox_common_agent_contract::negotiation::ProductAdapterContract;

// 1 to 96 bytes of ASCII letters, digits, '-', '.', ':' and '_', starting with a letter or digit.
bool valid_identifier(std::string_view text) noexcept;

struct ProductAuthorityBinding {
  std::uint64_t adapter_version = 0;
  std::string audience;
  std::string authority_domain;
  std::string authority_id;
  std::uint64_t expires_unix = 0;
  std::string format;
  std::uint64_t issued_unix = 0;
  CommonAgentProduct product = CommonAgentProduct::Quarn;
  std::string revision_id;
  std::uint64_t version = 0;

  // The format, the product's contract, the identifiers, issued <= now < expires and a lifetime
  // of at most seven days.
  bool validate(std::uint64_t now) const;
  base::Json to_json() const;
  static std::optional<ProductAuthorityBinding> read(const base::Json& value);
};

struct ProductOperationEnvelope {
  std::uint64_t adapter_version = 0;
  std::string audience;
  std::string authority_domain;
  std::string authority_id;
  std::uint64_t expires_unix = 0;
  std::string format;
  std::uint64_t issued_unix = 0;
  std::string nonce;
  std::string operation_schema;
  CommonAgentProduct product = CommonAgentProduct::Quarn;
  std::string revision_id;
  std::uint64_t version = 0;

  base::Json to_json() const;
  static std::optional<ProductOperationEnvelope> read(const base::Json& value);
};

struct ProductOperationAuthorizationRequest {
  ProductAuthorityBinding authority;
  std::string format;
  ProductOperationEnvelope operation;
  std::uint64_t version = 0;

  base::Json to_json() const;
  static std::optional<ProductOperationAuthorizationRequest> read(const base::Json& value);
};

struct ProductOperationAuthorizationReceipt {
  std::uint64_t accepted_unix = 0;
  std::string authority_id;
  std::string nonce;
  CommonAgentProduct product = CommonAgentProduct::Quarn;
  std::string revision_id;
  base::Json to_json() const;
  friend bool operator==(const ProductOperationAuthorizationReceipt&,
                         const ProductOperationAuthorizationReceipt&) = default;
};

struct ProductAuthorityRevocationRequest {
  std::string authority_id;
  std::string format;
  CommonAgentProduct product = CommonAgentProduct::Quarn;
  std::string revision_id;
  std::uint64_t version = 0;

  base::Json to_json() const;
  static std::optional<ProductAuthorityRevocationRequest> read(const base::Json& value);
};

struct ProductAuthorityRevocationReceipt {
  std::string authority_id;
  CommonAgentProduct product = CommonAgentProduct::Quarn;
  std::string revision_id;
  std::uint64_t revoked_unix = 0;
  base::Json to_json() const;
};

struct ProductLeaseSnapshot {
  std::uint64_t adapter_version = 0;
  std::string audience;
  std::string authority_domain;
  std::uint64_t expires_unix = 0;
  std::uint64_t generation = 0;
  CommonAgentProduct product = CommonAgentProduct::Quarn;
  std::string state_prefix;  // "products/ai/v1" or "products/quarn/v1"
  base::Json to_json() const;
  friend bool operator==(const ProductLeaseSnapshot&, const ProductLeaseSnapshot&) = default;
};

enum class DurableMutationLifecycle : std::uint8_t {
  Prepared,
  Committed,
  RecoveryRequired,
  Cancelled
};
std::string_view lifecycle_text(DurableMutationLifecycle lifecycle);
std::optional<DurableMutationLifecycle> mutation_lifecycle_from_text(std::string_view text);
// Whether the transition route may move a mutation between two different states.
bool mutation_transition_allowed(DurableMutationLifecycle from, DurableMutationLifecycle to);

struct DurableMutationPrepareRequest {
  std::string authority_id;
  std::string format;
  std::string mutation_id;
  CommonAgentProduct product = CommonAgentProduct::Quarn;
  std::string value_sha256;
  std::uint64_t version = 0;
  base::Json to_json() const;
  static std::optional<DurableMutationPrepareRequest> read(const base::Json& value);
};

struct DurableMutationTransitionRequest {
  std::string format;
  DurableMutationLifecycle lifecycle = DurableMutationLifecycle::Prepared;
  std::string mutation_id;
  CommonAgentProduct product = CommonAgentProduct::Quarn;
  std::uint64_t version = 0;
  base::Json to_json() const;
  static std::optional<DurableMutationTransitionRequest> read(const base::Json& value);
};

struct DurableMutationRecord {
  std::string authority_id;
  DurableMutationLifecycle lifecycle = DurableMutationLifecycle::Prepared;
  std::string mutation_id;
  CommonAgentProduct product = CommonAgentProduct::Quarn;
  std::uint64_t updated_unix = 0;
  std::string value_sha256;
  base::Json to_json() const;
  friend bool operator==(const DurableMutationRecord&, const DurableMutationRecord&) = default;
};

}  // namespace vellox_razod_agent::platform_contract
