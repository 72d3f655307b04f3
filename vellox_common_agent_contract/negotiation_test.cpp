/*
 * Checks the negotiation, the JSON form of requests and receipts, and the fixed product contracts.
 * Most cases start from offer(), which builds a request that is accepted as it stands, and then
 * spoil one or more members, so the outcome can be put down to that change. Expected values are
 * largely written as literals, so a changed constant in the header shows up as a failing test.
 */
#include "vellox_common_agent_contract/negotiation.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace vellox_common_agent_contract::negotiation {
namespace {

using E = CommonAgentContractError;

// The ranges hold exactly the agent's protocol 2 and schema 6. Any name but "ai" takes the quarn
// contract, while the product member keeps the name as passed.
IpcNegotiationRequest offer(std::string product = "quarn") {
  const ProductAdapterContract contract = ProductAdapterContract::canonical(
      product == "ai" ? CommonAgentProduct::Ai : CommonAgentProduct::Quarn);
  return {.adapter_version = 1,
          .audience = contract.audience,
          .authority_domain = contract.authority_domain,
          .format = "vellox-common-agent-ipc-negotiation",
          .maximum_protocol = 2,
          .maximum_state_schema = 6,
          .minimum_protocol = 2,
          .minimum_state_schema = 6,
          .product = product,
          .version = 1};
}

// Several cases break more than one rule on purpose, and the expected error then fixes the order
// of the checks in negotiate_ipc.
TEST(Negotiation, TheFirstFailingCheckDecides) {
  struct Case {
    const char* name;
    std::function<void(IpcNegotiationRequest&)> change;
    std::optional<E> error;  // none: a receipt
  } cases[] = {
      {"the agent's own ranges", [](auto&) {}, std::nullopt},
      {"a range around the protocol",
       [](auto& r) {
         // 1 to 3 contains 2, so a receipt is due, and it must still say protocol 2.
         r.minimum_protocol = 1;
         r.maximum_protocol = 3;
       },
       std::nullopt},
      {"protocols 3 to 4", [](auto& r) { r.minimum_protocol = 3, r.maximum_protocol = 4; },
       E::IncompatibleProtocol},
      {"protocol 1 only", [](auto& r) { r.minimum_protocol = 1, r.maximum_protocol = 1; },
       E::IncompatibleProtocol},
      {"protocols from 0", [](auto& r) { r.minimum_protocol = 0; }, E::InvalidNegotiation},
      {"protocols 3 to 2", [](auto& r) { r.minimum_protocol = 3; }, E::InvalidNegotiation},
      {"schemas 7 to 9", [](auto& r) { r.minimum_state_schema = 7, r.maximum_state_schema = 9; },
       E::IncompatibleStateSchema},
      {"schemas 5 to 4", [](auto& r) { r.minimum_state_schema = 5, r.maximum_state_schema = 4; },
       E::InvalidNegotiation},
      {"version 2", [](auto& r) { r.version = 2; }, E::InvalidNegotiation},
      {"another format", [](auto& r) { r.format = "vellox-common-agent-ipc"; },
       E::InvalidNegotiation},
      // A reserved name is refused as reserved however wrong its adapter and ranges are.
      {"fennet with a wrong adapter",
       [](auto& r) {
         // 3 to 4 is in order, so it gets past the first check and would fail only at the later
         // compatibility check. A reversed range would be refused as InvalidNegotiation before the
         // product name is read.
         r.product = "fennet";
         r.adapter_version = 9;
         r.audience = "x";
         r.minimum_protocol = 3;
         r.maximum_protocol = 4;
       },
       E::ReservedProduct},
      {"product4", [](auto& r) { r.product = "product4"; }, E::ReservedProduct},
      {"product-4", [](auto& r) { r.product = "product-4"; }, E::ReservedProduct},
      {"AI in capitals", [](auto& r) { r.product = "AI"; }, E::UnknownProduct},
      {"a wrong adapter version", [](auto& r) { r.adapter_version = 2; }, E::InvalidAdapter},
      {"another audience", [](auto& r) { r.audience = "vellox-ai"; }, E::InvalidAdapter},
      // The adapter is checked before the ranges.
      {"a wrong adapter and protocol",
       [](auto& r) {
         // 3 to 3 is well formed but misses protocol 2, so both the adapter check and the protocol
         // check would refuse this offer, and the error shows which one runs first.
         r.authority_domain = "vellox-ai-adapter-authority-v1";
         r.minimum_protocol = 3;
         r.maximum_protocol = 3;
       },
       E::InvalidAdapter},
  };
  for (const Case& c : cases) {
    // A fresh offer for each case keeps one change from leaking into the next.
    IpcNegotiationRequest request = offer();
    c.change(request);
    const auto result = negotiate_ipc(request);
    if (c.error) {
      // The assertion ends the test when the variant holds the other alternative, since std::get
      // would throw on it.
      ASSERT_TRUE(std::holds_alternative<E>(result)) << c.name;
      // Comparing the names instead of the enumerators makes a failure readable.
      EXPECT_EQ(debug_name(std::get<E>(result)), debug_name(*c.error)) << c.name;
    } else {
      ASSERT_TRUE(std::holds_alternative<IpcNegotiationReceipt>(result)) << c.name;
      EXPECT_EQ(std::get<IpcNegotiationReceipt>(result).protocol, 2u) << c.name;
    }
  }
  // The AI product with the quarn product's authority domain.
  IpcNegotiationRequest crossed = offer("ai");
  crossed.authority_domain = "vellox-quarn-adapter-authority-v1";
  EXPECT_EQ(std::get<E>(negotiate_ipc(crossed)), E::InvalidAdapter);
}

TEST(Negotiation, TheReceiptIsTheAgentsConstantsInKeyOrder) {
  const auto receipt = std::get<IpcNegotiationReceipt>(negotiate_ipc(offer("ai")));
  // Comparing the whole text pins the member order and the spelling as well as the values.
  EXPECT_EQ(base::write_json(receipt.to_json()),
            R"({"adapter_version":1,"component_version":"1.1.0",)"
            R"("format":"vellox-common-agent-ipc-negotiation-receipt","product":"ai","protocol":2,)"
            R"("rollback_protocol_floor":2,"state_schema":6,"version":1})");
}

TEST(Negotiation, TheRequestReaderTakesExactlyItsTenMembers) {
  const base::Json good = offer().to_json();
  ASSERT_TRUE(IpcNegotiationRequest::read(good));
  // Writing back what was read must give an equal value, so no member is lost or swapped on the
  // way.
  EXPECT_EQ(IpcNegotiationRequest::read(good)->to_json(), good);
  // Edits one key in a copy of the good request: a value replaces or adds the member, and nullopt
  // removes it.
  const auto changed = [&](std::string_view key, std::optional<base::Json> value) {
    base::JsonObject object = good.as_object();
    if (value) {
      object.insert_or_assign(std::string(key), std::move(*value));
    } else {
      object.erase(key);
    }
    return IpcNegotiationRequest::read(base::Json(std::move(object)));
  };
  // Removing a member leaves nine and adding one makes eleven, so these two fail on the count. The
  // four after them keep the ten right keys and fail on a member's type or sign.
  EXPECT_FALSE(changed("version", std::nullopt));
  EXPECT_FALSE(changed("extra", base::Json(1)));
  EXPECT_FALSE(changed("minimum_protocol", base::Json(-1)));
  EXPECT_FALSE(changed("minimum_protocol", base::Json(1.5)));
  EXPECT_FALSE(changed("product", base::Json(1)));
  EXPECT_FALSE(changed("audience", base::Json()));
  EXPECT_FALSE(IpcNegotiationRequest::read(base::Json(base::JsonArray{})));
}

TEST(ProductAdapterContract, EachProductHasItsFixedContract) {
  const auto ai = ProductAdapterContract::canonical(CommonAgentProduct::Ai);
  const auto quarn = ProductAdapterContract::canonical(CommonAgentProduct::Quarn);
  EXPECT_EQ(ai.authority_domain, "vellox-ai-adapter-authority-v1");
  EXPECT_EQ(ai.state_namespace, "products/ai/v1");
  EXPECT_EQ(ai.product_namespace, "ai");
  EXPECT_EQ(quarn.adapter_kind, "vellox-common-agent-adapter");
  EXPECT_EQ(
      quarn.capabilities,
      (std::vector<std::string>{"quarn.content.restore.v1", "quarn.localize.pipeline.v1",
                                "quarn.smart-offload.preview.v1", "common.reserve.placement.v1"}));
  // This capability is in both products' lists, while the next one belongs to the other product
  // only.
  EXPECT_TRUE(quarn.permits("common.reserve.placement.v1"));
  EXPECT_FALSE(quarn.permits("ai.content.binding.v1"));
  EXPECT_FALSE(quarn.permits(""));
  EXPECT_TRUE(ai.permits("ai.compute.session.v1"));
  EXPECT_EQ(read_product("quarn"), CommonAgentProduct::Quarn);
  EXPECT_FALSE(read_product("Quarn"));
  // A reserved name is no product to read_product; the distinction exists only in negotiate_ipc.
  EXPECT_FALSE(read_product("fennet"));
}

}  // namespace
}  // namespace vellox_common_agent_contract::negotiation
