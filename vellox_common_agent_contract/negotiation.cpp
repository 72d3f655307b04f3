/*
 * Turns a parsed JSON value into a typed request, holds it against the built-in contract and
 * constants, and yields a receipt or a single error. IpcNegotiationRequest::read judges shape and
 * types only, so a request it returns can still be refused by negotiate_ipc, which judges the
 * values. The reader refuses with an empty optional and no reason, while the negotiation names the
 * check that failed. The receipt's to_json then gives the reply to send.
 */
#include "vellox_common_agent_contract/negotiation.hpp"

#include <algorithm>
#include <array>

namespace vellox_common_agent_contract::negotiation {
namespace {

using E = CommonAgentContractError;

// The reader compares both the member count and every key with this array, so a new request field
// has to be added here, in read() and in to_json() together.
constexpr std::array<std::string_view, 10> REQUEST_KEYS = {
    "adapter_version",  "audience",
    "authority_domain", "format",
    "maximum_protocol", "maximum_state_schema",
    "minimum_protocol", "minimum_state_schema",
    "product",          "version"};

// A missing member, a non-integer such as 1.5 and a negative number all end as the same empty
// result.
std::optional<std::uint64_t> unsigned_member(const base::JsonObject& object, std::string_view key) {
  const base::Json* value = object.find(key);
  if (!value || !value->is_integer()) return std::nullopt;
  return value->to_uint64();
}

// An empty string counts as present here; only absence or another JSON type gives nothing.
std::optional<std::string> text_member(const base::JsonObject& object, std::string_view key) {
  const base::Json* value = object.find(key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->as_string();
}

}  // namespace

std::string_view common_agent_product_name(CommonAgentProduct product) noexcept {
  // Every value but Ai is named "quarn", so a further enumerator would need its own branch.
  return product == CommonAgentProduct::Ai ? "ai" : "quarn";
}

// Reserved names give nothing here either; negotiate_ipc is what tells them from unknown ones.
std::optional<CommonAgentProduct> read_product(std::string_view text) noexcept {
  if (text == "ai") return CommonAgentProduct::Ai;
  if (text == "quarn") return CommonAgentProduct::Quarn;
  return std::nullopt;
}

// negotiate_ipc compares only adapter_version, audience and authority_domain. The product is set
// explicitly because the member's default is Quarn, which would mislabel the Ai contract.
ProductAdapterContract ProductAdapterContract::canonical(CommonAgentProduct product) {
  if (product == CommonAgentProduct::Ai) {
    return {.adapter_version = 1,
            .audience = "vellox-ai",
            .authority_domain = "vellox-ai-adapter-authority-v1",
            .product_namespace = "ai",
            .adapter_kind = "vellox-common-agent-adapter",
            .state_namespace = "products/ai/v1",
            .capabilities = {"ai.content.binding.v1", "ai.coverage.authorization.v1",
                             "ai.compute.session.v1", "common.reserve.placement.v1"},
            .product = CommonAgentProduct::Ai};
  }
  return {.adapter_version = 1,
          .audience = "vellox-quarn",
          .authority_domain = "vellox-quarn-adapter-authority-v1",
          .product_namespace = "quarn",
          .adapter_kind = "vellox-common-agent-adapter",
          .state_namespace = "products/quarn/v1",
          .capabilities = {"quarn.content.restore.v1", "quarn.localize.pipeline.v1",
                           "quarn.smart-offload.preview.v1", "common.reserve.placement.v1"},
          .product = CommonAgentProduct::Quarn};
}

bool ProductAdapterContract::permits(std::string_view capability) const {
  // An empty name is refused before the search, whatever the list holds.
  return !capability.empty() &&
         std::find(capabilities.begin(), capabilities.end(), capability) != capabilities.end();
}

std::string_view debug_name(CommonAgentContractError error) noexcept {
  switch (error) {
    case E::UnknownProduct:
      return "UnknownProduct";
    case E::ReservedProduct:
      return "ReservedProduct";
    case E::InvalidAdapter:
      return "InvalidAdapter";
    case E::InvalidNegotiation:
      return "InvalidNegotiation";
    case E::IncompatibleProtocol:
      return "IncompatibleProtocol";
    case E::IncompatibleStateSchema:
      return "IncompatibleStateSchema";
    case E::InvalidAuthority:
      return "InvalidAuthority";
    case E::InvalidOperation:
      return "InvalidOperation";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers can
  // warn when a new enumerator lacks a case.
  return "InvalidOperation";
}

std::optional<IpcNegotiationRequest> IpcNegotiationRequest::read(const base::Json& value) {
  if (!value.is_object()) return std::nullopt;
  const base::JsonObject& object = value.as_object();
  // The count alone would let a foreign key replace a required one: with "version" swapped for
  // "extra" there are still ten members, and the loop below refuses "extra".
  if (object.size() != REQUEST_KEYS.size()) return std::nullopt;
  for (const auto& member : object.members()) {
    if (std::find(REQUEST_KEYS.begin(), REQUEST_KEYS.end(), member.key) == REQUEST_KEYS.end()) {
      return std::nullopt;
    }
  }
  const auto adapter_version = unsigned_member(object, "adapter_version");
  const auto audience = text_member(object, "audience");
  const auto authority_domain = text_member(object, "authority_domain");
  const auto format = text_member(object, "format");
  const auto maximum_protocol = unsigned_member(object, "maximum_protocol");
  const auto maximum_state_schema = unsigned_member(object, "maximum_state_schema");
  const auto minimum_protocol = unsigned_member(object, "minimum_protocol");
  const auto minimum_state_schema = unsigned_member(object, "minimum_state_schema");
  const auto product = text_member(object, "product");
  const auto version = unsigned_member(object, "version");
  // These test presence, not value: a 0 or an empty string passes and is left for negotiate_ipc to
  // judge.
  if (!adapter_version || !audience || !authority_domain || !format || !maximum_protocol ||
      !maximum_state_schema || !minimum_protocol || !minimum_state_schema || !product || !version) {
    return std::nullopt;
  }
  return IpcNegotiationRequest{.adapter_version = *adapter_version,
                               .audience = *audience,
                               .authority_domain = *authority_domain,
                               .format = *format,
                               .maximum_protocol = *maximum_protocol,
                               .maximum_state_schema = *maximum_state_schema,
                               .minimum_protocol = *minimum_protocol,
                               .minimum_state_schema = *minimum_state_schema,
                               .product = *product,
                               .version = *version};
}

// The keys must stay equal to REQUEST_KEYS, or read() would refuse what this writes.
base::Json IpcNegotiationRequest::to_json() const {
  return base::Json(base::JsonObject{{"adapter_version", adapter_version},
                                     {"audience", audience},
                                     {"authority_domain", authority_domain},
                                     {"format", format},
                                     {"maximum_protocol", maximum_protocol},
                                     {"maximum_state_schema", maximum_state_schema},
                                     {"minimum_protocol", minimum_protocol},
                                     {"minimum_state_schema", minimum_state_schema},
                                     {"product", product},
                                     {"version", version}});
}

base::Json IpcNegotiationReceipt::to_json() const {
  return base::Json(base::JsonObject{{"adapter_version", adapter_version},
                                     {"component_version", component_version},
                                     {"format", format},
                                     {"product", std::string(common_agent_product_name(product))},
                                     {"protocol", protocol},
                                     {"rollback_protocol_floor", rollback_protocol_floor},
                                     {"state_schema", state_schema},
                                     {"version", version}});
}

std::variant<IpcNegotiationReceipt, CommonAgentContractError> negotiate_ipc(
    const IpcNegotiationRequest& request) {
  // Malformed offers are refused before the product is looked at. A minimum of at least 1 that
  // does not exceed the maximum also rules out a maximum of 0. Protocols 3 to 2 therefore end here
  // as InvalidNegotiation, not as IncompatibleProtocol.
  if (request.format != NEGOTIATION_FORMAT || request.version != NEGOTIATION_VERSION ||
      request.minimum_protocol == 0 || request.minimum_protocol > request.maximum_protocol ||
      request.minimum_state_schema == 0 ||
      request.minimum_state_schema > request.maximum_state_schema) {
    return E::InvalidNegotiation;
  }
  const std::optional<CommonAgentProduct> product = read_product(request.product);
  if (!product) {
    // The reserved list only selects which error is returned; neither kind of name gets any
    // further.
    const bool reserved = std::find(std::begin(RESERVED_PRODUCTS), std::end(RESERVED_PRODUCTS),
                                    request.product) != std::end(RESERVED_PRODUCTS);
    return reserved ? E::ReservedProduct : E::UnknownProduct;
  }
  const ProductAdapterContract contract = ProductAdapterContract::canonical(*product);
  // The contract follows from the product the request names, so the other product's audience or
  // authority domain fails here although it is a valid value in itself.
  if (request.adapter_version != contract.adapter_version ||
      request.audience != contract.audience ||
      request.authority_domain != contract.authority_domain) {
    return E::InvalidAdapter;
  }
  // The offered range must contain IPC_PROTOCOL, which is 2: 1 to 3 passes, 3 to 4 fails on its
  // minimum and 1 to 1 on its maximum.
  if (request.minimum_protocol > IPC_PROTOCOL || request.maximum_protocol < IPC_PROTOCOL) {
    return E::IncompatibleProtocol;
  }
  // The same containment test for schema 6. It runs second, so an offer that misses both is
  // reported as a protocol mismatch.
  if (request.minimum_state_schema > STATE_SCHEMA || request.maximum_state_schema < STATE_SCHEMA) {
    return E::IncompatibleStateSchema;
  }
  // All other members keep their defaults, so the receipt states the agent's own numbers and not
  // the offered bounds: an offer of protocols 1 to 3 is answered with 2.
  return IpcNegotiationReceipt{.product = *product};
}

}  // namespace vellox_common_agent_contract::negotiation
