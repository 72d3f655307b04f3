// The product's registration with the agent under a lease, the member session the agent hands
// out, the release, and the network status all three carry.
#include "base/json.hpp"
#include "vellox/console/razod/razod.hpp"

namespace vellox::console::razod {

using base::Json;
using base::model::boolean;
using base::model::enumeration;
using base::model::integer;
using base::model::list;
using base::model::literal;
using base::model::Model;
using base::model::nested;
using base::model::text;

namespace {

// Shared by the registration, the status entry and both receipts, so a new product has to be added
// here once. The limit of two entries in the network status is separate.
base::model::Field product() { return enumeration({"ai", "quarn"}); }
base::model::Field app_version() {
  return text().max_length(48).pattern("^[0-9]+\\.[0-9]+\\.[0-9]+$");
}
base::model::Field app_build() { return integer().ge(1).le(1000000000); }
base::model::Field platform() { return enumeration({"macos-arm64", "windows-x64", "linux-x64"}); }
// Has no upper bound of its own; a field with a ceiling, such as used_bytes, declares its range
// itself.
base::model::Field count() { return integer().ge(0); }
// Carries no default. The registration adds one, while the documents that come back must state
// their version.
base::model::Field version_1() { return literal({Json(1)}); }

}  // namespace

// Format, version and lease may be left out and are filled in, so four members are enough:
// product, app_version, app_build and platform. The model is built on the first call and lives
// until the program ends, which is why a reference can be returned.
const Model& razod_product_registration() {
  static const Model model =
      detail::private_contract_model("RazodProductRegistration")
          .field("format", enumeration({"vellox-razod-product-registration"})
                               .default_value("vellox-razod-product-registration"))
          .field("version", version_1().default_value(1))
          .field("product", product())
          .field("app_version", app_version())
          .field("app_build", app_build())
          .field("platform", platform())
          .field("lease_seconds", integer().ge(30).le(900).default_value(60));
  return model;
}

// Reuses the registration's field builders, so an accepted product, version, build or platform
// fits here too. The lease is not part of it, and an entry with lease_seconds is refused.
const Model& razod_product_status() {
  static const Model model = detail::private_contract_model("RazodProductStatus")
                                 .field("product", product())
                                 .field("app_version", app_version())
                                 .field("app_build", app_build())
                                 .field("platform", platform());
  return model;
}

const Model& razod_reserve_counters() {
  static const Model model = detail::private_contract_model("RazodReserveCounters")
                                 .field("placements_accepted", count())
                                 .field("placements_rejected", count())
                                 .field("bytes_admitted", count())
                                 .field("bytes_evicted", count())
                                 .field("bytes_served", count());
  return model;
}

// Both sizes are literals, so a document with another value is refused, not adjusted. Of 104857600
// bytes (100 MiB), 100663296 (96 MiB) may hold payload, and used_bytes is bounded by the smaller
// number. That number appears twice and has to change in both places.
const Model& razod_reserve_status() {
  static const Model model = detail::private_contract_model("RazodReserveStatus")
                                 .field("format", enumeration({"vellox-network-reserve-status"}))
                                 .field("version", version_1())
                                 .field("enabled", boolean())
                                 .field("maximum_bytes", literal({Json(104857600)}))
                                 .field("payload_capacity_bytes", literal({Json(100663296)}))
                                 .field("used_bytes", integer().ge(0).le(100663296))
                                 .field("object_count", count())
                                 .field("counters", nested(razod_reserve_counters()));
  return model;
}

// An empty list is valid, and the limit of 2 counts entries, not distinct products: two entries
// for "ai" pass. Nesting through a function call makes sure that the inner model is built before
// this one uses it.
const Model& razod_network_status() {
  static const Model model =
      detail::private_contract_model("RazodNetworkStatus")
          .field("format", enumeration({"vellox-razod-network-status"}))
          .field("version", version_1())
          .field("products", list(nested(razod_product_status())).max_items(2))
          .field("reserve", nested(razod_reserve_status()));
  return model;
}

// The session is exactly 64 lowercase hex digits. The format tag has no "-receipt" ending, unlike
// the release receipt's, and the longer spelling is refused.
const Model& razod_member_session_receipt() {
  static const Model model = detail::private_contract_model("RazodMemberSessionReceipt")
                                 .field("expires_unix", count())
                                 .field("format", enumeration({"vellox-razod-member-session"}))
                                 .field("member_session", text().pattern("^[0-9a-f]{64}$"))
                                 .field("network", nested(razod_network_status()))
                                 .field("product", product())
                                 .field("version", version_1());
  return model;
}

// Released can hold nothing but true, so a release that did not happen has no form in this
// document.
const Model& razod_product_release_receipt() {
  static const Model model =
      detail::private_contract_model("RazodProductReleaseReceipt")
          .field("format", enumeration({"vellox-razod-product-release-receipt"}))
          .field("network", nested(razod_network_status()))
          .field("product", product())
          .field("released", literal({Json(true)}))
          .field("version", version_1());
  return model;
}

}  // namespace vellox::console::razod
