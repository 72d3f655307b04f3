/*
 * Checks the planner key compiled into the build by taking it through lookup, base64 decoding and
 * key parsing, where each step asserts what the next one relies on. A second test pins the package
 * version.
 */
#include "vellox/creation/build_security.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

namespace vellox::build_security {
namespace {

TEST(BuildSecurity, PlannerKeyIsAStrictBase64Rsa3072KeyFoundByExactId) {
  const auto& keys = PLANNER_PUBLIC_KEYS();
  ASSERT_EQ(keys.size(), development_planner_trusted() ? 2u : 1u);
  // The upper-case id and the id short of its last digit must both miss, which shows that the
  // lookup neither folds case nor matches prefixes.
  EXPECT_EQ(keys.count("VX-PLANNER-PROD-RSA-2026-07"), 0u);
  EXPECT_EQ(keys.count("vx-planner-prod-rsa-2026-0"), 0u);
  const auto found = keys.find("vx-planner-prod-rsa-2026-07");
  ASSERT_NE(found, keys.end());
  const std::string& text = found->second;
  ASSERT_EQ(text.size() % 4, 0u);
  ASSERT_EQ(
      text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
      std::string::npos);
  std::vector<unsigned char> der(text.size());
  const int decoded =
      EVP_DecodeBlock(der.data(), reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size()));
  ASSERT_GT(decoded, 0);
  // EVP_DecodeBlock counts padding as zero bytes: "QQ==" decodes to 3, and taking off its two
  // signs leaves the 1 real byte.
  const std::size_t padding = std::count(text.end() - 2, text.end(), '=');
  const unsigned char* cursor = der.data();
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      d2i_PUBKEY(nullptr, &cursor, decoded - static_cast<long>(padding)), EVP_PKEY_free);
  ASSERT_TRUE(key);
  // d2i_PUBKEY moves the cursor past what it parsed, so the distance from the start is the key's
  // own length.
  EXPECT_EQ(static_cast<std::size_t>(cursor - der.data()), decoded - padding);  // nothing after it
  EXPECT_EQ(EVP_PKEY_base_id(key.get()), EVP_PKEY_RSA);
  EXPECT_GE(EVP_PKEY_get_bits(key.get()), 3072);
}

TEST(BuildSecurity, PackageVersion) { EXPECT_EQ(VERSION, "0.1.0"); }

}  // namespace
}  // namespace vellox::build_security
