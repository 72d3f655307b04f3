#include "vellox-razod-agent/src/compute/network_runtime/product_authorization.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vellox-razod-agent/src/compute/network_runtime/testing/authorizations.hpp"

namespace vellox_razod_agent::network_runtime {
namespace {

using E = CommonComputeProductError;
using testing::authorization;
using testing::substituted;
using testing::unix_now;

constexpr std::uint64_t YEAR = 31536000;

TEST(ProductAuthorization, ValidationTakesTheFirstFailedRule) {
  struct Case {
    const char* name;
    std::function<void(CommonComputeProductAuthorization&)> edit;
    std::optional<E> error;
  };
  const auto broker = [](std::string path) {
    return [path](CommonComputeProductAuthorization& a) { a.broker_executable = path; };
  };
  const auto version3 = [](CommonComputeProductAuthorization& a) {
    a.version = 3;
    a.availability = common_compute_availability::CommonComputeAvailabilityPolicy{};
  };
  const std::vector<Case> cases = {
      {"version 2", [](auto&) {}, std::nullopt},
      {"version 3 with its policy", version3, std::nullopt},
      {"fennet before a bad format",
       [](auto& a) {
         a.product = NetworkProductNamespace::Fennet;
         a.format = "x";
         a.version = 9;
       },
       E::ProductInactive},
      {"format", [](auto& a) { a.format = "vellox-common-compute-product-authorisation"; },
       E::AuthorizationInvalid},
      {"version 2 with a policy",
       [](auto& a) {
         a.availability = common_compute_availability::CommonComputeAvailabilityPolicy{};
       },
       E::AuthorizationInvalid},
      {"version 3 without a policy", [](auto& a) { a.version = 3; }, E::AuthorizationInvalid},
      {"version 3 with an invalid policy",
       [&](auto& a) {
         version3(a);
         a.availability->idle_after_seconds = 5;
       },
       E::AuthorizationInvalid},
      {"version 4 for ai",
       [](auto& a) {
         a = substituted(1, 2);
         a.product = NetworkProductNamespace::Ai;
       },
       E::AuthorizationInvalid},
      {"version 4 for quarn", [](auto& a) { a = substituted(1, 2); }, std::nullopt},
      {"version 5", [](auto& a) { a.version = 5; }, E::AuthorizationInvalid},
      {"upper-case uuid",
       [](auto& a) { a.installation_id = "3F1C2D4E-5A6B-4C7D-8E9F-0A1B2C3D4E5F"; },
       E::AuthorizationInvalid},
      {"uuid version 6",
       [](auto& a) { a.installation_id = "3f1c2d4e-5a6b-6c7d-8e9f-0a1b2c3d4e5f"; },
       E::AuthorizationInvalid},
      {"broker of 4096 bytes", broker("/" + std::string(4095, 'a')), std::nullopt},
      {"broker of 4097 bytes", broker("/" + std::string(4096, 'a')), E::AuthorizationInvalid},
      {"root alone", broker("/"), E::AuthorizationInvalid},
      {"dot segments only", broker("/./."), E::AuthorizationInvalid},
      {"parent segment", broker("/opt/../bin/signer"), E::AuthorizationInvalid},
      {"trailing parent", broker("/opt/.."), E::AuthorizationInvalid},
      {"relative", broker("opt/signer"), E::AuthorizationInvalid},
      {"tab", broker("/opt/sig\tner"), E::AuthorizationInvalid},
      {"delete byte", broker("/opt/sig\x7fner"), E::AuthorizationInvalid},
      {"dot segment and trailing slash", broker("/opt/./signer/"), std::nullopt},
      {"repeated separators", broker("//opt//signer"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommonComputeProductAuthorization a = authorization(NetworkProductNamespace::Quarn);
    c.edit(a);
    EXPECT_EQ(a.validate(), c.error);
  }
}

TEST(ProductAuthorization, SubstitutionWindows) {
  const std::uint64_t now = unix_now();
  // Consent off: only an active window of at most a year enables contribution.
  EXPECT_TRUE(substituted(now - 10, now - 10 + YEAR).contribution_enabled_now());
  EXPECT_FALSE(substituted(now - 10, now - 10 + YEAR + 1).contribution_enabled_now());
  EXPECT_FALSE(substituted(now + 100, now + 200).contribution_enabled_now());
  EXPECT_TRUE(authorization(NetworkProductNamespace::Quarn, true).contribution_enabled_now());
  EXPECT_FALSE(authorization(NetworkProductNamespace::Quarn, false).contribution_enabled_now());

  const CommonComputeProductAuthorization window = substituted(1000, 2000);
  EXPECT_FALSE(window.substitution_active(999));
  EXPECT_TRUE(window.substitution_active(1000));  // start inclusive
  EXPECT_TRUE(window.substitution_active(1999));
  EXPECT_FALSE(window.substitution_active(2000));  // end exclusive
  CommonComputeProductAuthorization upper = window;
  upper.translation_substitution->source_sha256 = std::string(64, 'A');
  EXPECT_FALSE(upper.substitution_active(1500));
  EXPECT_EQ(upper.validate(), E::AuthorizationInvalid);
  EXPECT_FALSE(substituted(0, 2000).substitution_active(1500));
}

TEST(ProductAuthorization, ReadsStrictlyAndAnswersWithItsVersion) {
  const CommonComputeProductAuthorization v4 = substituted(1000, 2000);
  base::Json json = v4.to_json();
  EXPECT_EQ(CommonComputeProductAuthorization::read(json), v4);
  base::Json nulls = authorization(NetworkProductNamespace::Ai).to_json();
  nulls["availability"] = nullptr;
  nulls["translation_substitution"] = nullptr;
  EXPECT_EQ(CommonComputeProductAuthorization::read(nulls),
            authorization(NetworkProductNamespace::Ai));
  for (const char* key : {"broker_executable", "contribution_enabled", "format", "installation_id",
                          "product", "version"}) {
    SCOPED_TRACE(key);
    base::Json missing = json;
    missing.as_object().erase(key);
    EXPECT_FALSE(CommonComputeProductAuthorization::read(missing));
  }
  base::Json unknown = json;
  unknown["extra"] = true;
  EXPECT_FALSE(CommonComputeProductAuthorization::read(unknown));
  base::Json text_flag = json;
  text_flag["contribution_enabled"] = "true";
  EXPECT_FALSE(CommonComputeProductAuthorization::read(text_flag));

  CommonComputeProductAuthorization v3 = authorization(NetworkProductNamespace::Quarn);
  v3.version = 3;
  v3.availability = common_compute_availability::CommonComputeAvailabilityPolicy{};
  EXPECT_EQ(base::write_json(authorization_receipt(v3)),
            R"({"accepted":true,"format":"vellox-common-compute-product-authorization-receipt",)"
            R"("product":"quarn","version":3})");
  // The digest is of the canonical bytes: member order does not change it.
  EXPECT_EQ(authorization_sha256(v4)->size(), 64u);
  CommonComputeProductAuthorization other = v4;
  other.contribution_enabled = true;
  EXPECT_NE(authorization_sha256(v4), authorization_sha256(other));
}

}  // namespace
}  // namespace vellox_razod_agent::network_runtime
