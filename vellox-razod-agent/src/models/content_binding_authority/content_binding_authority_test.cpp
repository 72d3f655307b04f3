#include "vellox-razod-agent/src/models/content_binding_authority/content_binding_authority.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/sha256.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox-razod-agent/src/resources/common_compute_resources/common_state_activation.hpp"
#include "vellox-razod-agent/src/resources/common_compute_resources/testing/owner_child.hpp"
#include "vellox-razod-agent/src/resources/content_binding/testing/binding.hpp"

namespace vellox_razod_agent::content_binding_authority {
namespace {

namespace cb = content_binding;
namespace fs = std::filesystem;
using E = ContentBindingError;

std::string sha(std::string_view text) { return base::sha256_hex(base::as_bytes(text)); }

class AuthorityBindingTest : public ::testing::Test {
 protected:
  AuthorityBindingTest() : root_(fs::canonical(dir_.path()) / "root") {
    fs::create_directory(root_);
    fs::permissions(root_, fs::perms(0700));
    common_compute_resources::ActivationFailure failure;
    state_ = common_compute_resources::activate_common_state(
        root_, common_compute_resources::testing::fixed_seams(), nullptr, std::string(64, 'b'),
        failure);
    program_ = fs::canonical(dir_.path()) / "publisher";
    std::ofstream(program_, std::ios::binary) << program_bytes_;
    fs::permissions(program_, fs::perms(0755));
    authority_ = cb::testing::authority_document();
    packaged_ = fs::canonical(dir_.path()) / "inference-authority-v1.json";
    std::ofstream(packaged_, std::ios::binary) << authority_;
  }

  std::shared_ptr<ContentBindingAuthority> make(
      std::shared_ptr<catalog_publisher::NamespaceCatalogPublisher> publisher = nullptr) {
    if (!publisher) publisher = std::make_shared<catalog_publisher::NamespaceCatalogPublisher>();
    return std::make_shared<ContentBindingAuthority>(root_, std::move(publisher),
                                                     cb::testing::test_keyring());
  }
  VerifiedContentBinding verified(ContentBindingAuthority& authority, bool with_authority) {
    const std::string manifest = cb::testing::signed_manifest(
        sha(program_bytes_), with_authority ? std::optional(sha(authority_)) : std::nullopt);
    return std::get<VerifiedContentBinding>(authority.verify_bytes(manifest));
  }
  cb::InitialAuthorityOwner owner() const {
    return std::get<cb::InitialAuthorityOwner>(cb::from_live_resource_owner(state_->owner));
  }
  void stage(const VerifiedContentBinding& binding) {
    ASSERT_TRUE(
        std::holds_alternative<fs::path>(cb::stage_verified_ai_adapter(root_, program_, binding)));
    if (binding.inference_authority_sha256) {
      ASSERT_TRUE(std::holds_alternative<fs::path>(cb::stage(root_, packaged_, binding, owner())));
    }
  }

  base::testing::TempDir dir_;
  fs::path root_;
  std::optional<common_compute_resources::ActivatedCommonState> state_;
  fs::path program_;
  std::string program_bytes_ = "#!/bin/sh\nexit 0\n";
  std::string authority_;
  fs::path packaged_;
};

TEST_F(AuthorityBindingTest, AStagedBindingIsBoundAndItsAuthorityServedWhileItsFilesStand) {
  ASSERT_TRUE(state_);
  const auto authority = make();
  const VerifiedContentBinding binding = verified(*authority, true);
  EXPECT_EQ(authority->bind_verified(binding, owner()), E::UnsafeAdapter);  // nothing staged
  EXPECT_FALSE(authority->catalogs_are_bound_for_ai());
  stage(binding);
  EXPECT_EQ(authority->bind_verified(binding, std::nullopt), E::Storage);  // no owner
  EXPECT_FALSE(authority->catalogs_are_bound_for_ai());
  ASSERT_EQ(authority->bind_verified(binding, owner()), std::nullopt);
  EXPECT_TRUE(authority->catalogs_are_bound_for_ai());

  auto answer = authority->inference_authority();
  ASSERT_TRUE(
      std::holds_alternative<std::shared_ptr<const cb::VerifiedInferenceAuthority>>(answer));
  const auto served = std::get<std::shared_ptr<const cb::VerifiedInferenceAuthority>>(answer);
  EXPECT_EQ(served->document(), authority_);
  EXPECT_EQ(served->sha256(), sha(authority_));
  EXPECT_TRUE(authority->inference_authority_is_current(*served));

  // The same binding again is confirmed (the bound authority stays the current one); a failed one
  // leaves the bound one in place.
  ASSERT_EQ(authority->bind_verified(binding, owner()), std::nullopt);
  EXPECT_TRUE(authority->inference_authority_is_current(*served));
  const auto current = std::get<std::shared_ptr<const cb::VerifiedInferenceAuthority>>(
      authority->inference_authority());
  EXPECT_EQ(current.get(), served.get());
  VerifiedContentBinding other = binding;
  other.publisher_sha256 = sha("another program");
  EXPECT_EQ(authority->bind_verified(other, owner()), E::UnsafeAdapter);
  EXPECT_TRUE(authority->inference_authority_is_current(*current));

  // A staged document touched after the bind is no longer served.
  const fs::path document = std::get<fs::path>(cb::authority_path(root_, binding));
  const struct timespec times[2] = {{0, UTIME_OMIT}, {1, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, document.c_str(), times, 0), 0);
  EXPECT_TRUE(
      std::holds_alternative<cb::InferenceAuthorityRefused>(authority->inference_authority()));
  EXPECT_FALSE(authority->inference_authority_is_current(*current));
}

TEST_F(AuthorityBindingTest, AVersionOneBindingBindsThePublisherAlone) {
  const auto authority = make();
  const VerifiedContentBinding binding = verified(*authority, false);
  stage(binding);
  ASSERT_EQ(authority->bind_verified(binding, std::nullopt), std::nullopt);
  EXPECT_TRUE(authority->catalogs_are_bound_for_ai());
  EXPECT_TRUE(std::holds_alternative<cb::NoInferenceAuthority>(authority->inference_authority()));
  // Coverage reads of another namespace never reach the publisher.
  coverage_relay::CoverageRelayObjectRequest quarn;
  quarn.product_namespace = "quarn";
  EXPECT_EQ(
      std::get<coverage_relay::CoverageRelayError>(authority->read_exact_ai_coverage_object(quarn)),
      coverage_relay::CoverageRelayError::CrossIdentity);
}

TEST_F(AuthorityBindingTest, RegistriesAreSharedOnlyThroughTheVeryPublisherInstance) {
  const auto publisher = std::make_shared<catalog_publisher::NamespaceCatalogPublisher>();
  const auto a = make(publisher);
  const auto b = make(publisher);
  const auto c = make();
  EXPECT_TRUE(a->shares_registry(*a));
  EXPECT_TRUE(a->shares_registry(*b));
  EXPECT_FALSE(a->shares_registry(*c));
  const ContentBindingAuthority clone = *a;
  EXPECT_TRUE(clone.shares_registry(*a));
}

}  // namespace
}  // namespace vellox_razod_agent::content_binding_authority
