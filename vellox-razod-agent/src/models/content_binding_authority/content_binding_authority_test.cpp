/*
 * Exercises binding against real files in a temporary directory. The usual path is to sign a
 * manifest, verify it into a binding, stage the program and any authority document under the root,
 * bind, and then ask what is served. The fixture keeps the unstaged originals beside the root, so
 * a test decides when staging happens. One test goes further and publishes a staged model through
 * the bound service program.
 */
#include "vellox-razod-agent/src/models/content_binding_authority/content_binding_authority.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/sha256.hpp"
#include "base/testing/temp_dir.hpp"
#include "vellox-razod-agent/src/models/catalog_publisher/testing/staged_model.hpp"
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
  // The path is made canonical first, so a temporary directory reached through a symbolic link
  // doesn't give the root two spellings. The root is closed to other users before the common state
  // is activated in it.
  AuthorityBindingTest() : root_(fs::canonical(dir_.path()) / "root") {
    fs::create_directory(root_);
    fs::permissions(root_, fs::perms(0700));
    common_compute_resources::ActivationFailure failure;
    state_ = common_compute_resources::activate_common_state(
        root_, common_compute_resources::testing::fixed_seams(), nullptr, std::string(64, 'b'),
        failure);
    program_ = fs::canonical(dir_.path()) / "publisher";
    // The temporary stream is destroyed at the end of the statement, so the bytes are flushed and
    // the file closed before its mode changes.
    std::ofstream(program_, std::ios::binary) << program_bytes_;
    fs::permissions(program_, fs::perms(0755));
    authority_ = cb::testing::authority_document();
    packaged_ = fs::canonical(dir_.path()) / "inference-authority-v1.json";
    std::ofstream(packaged_, std::ios::binary) << authority_;
  }

  // Without an argument each authority gets a publisher of its own. The root is the same for them
  // all, so what is shared between two of them depends on the publisher passed in.
  std::shared_ptr<ContentBindingAuthority> make(
      std::shared_ptr<catalog_publisher::NamespaceCatalogPublisher> publisher = nullptr) {
    if (!publisher) publisher = std::make_shared<catalog_publisher::NamespaceCatalogPublisher>();
    return std::make_shared<ContentBindingAuthority>(root_, std::move(publisher),
                                                     cb::testing::test_keyring());
  }
  // The digest comes from program_bytes_, not from the file, so the two must agree for staging to
  // accept the program. std::get throws if the manifest is not verified, which fails the test
  // right here.
  VerifiedContentBinding verified(ContentBindingAuthority& authority, bool with_authority) {
    const std::string manifest = cb::testing::signed_manifest(
        sha(program_bytes_), with_authority ? std::optional(sha(authority_)) : std::nullopt);
    return std::get<VerifiedContentBinding>(authority.verify_bytes(manifest));
  }
  // Needs an activated state_, since the optional is dereferenced unchecked.
  cb::InitialAuthorityOwner owner() const {
    return std::get<cb::InitialAuthorityOwner>(cb::from_live_resource_owner(state_->owner));
  }
  // Returns void because GoogleTest's fatal assertions can't be used in a function that returns a
  // value. The authority document is staged just when the binding names its digest, so owner() is
  // not needed for a binding without one.
  void stage(const VerifiedContentBinding& binding) {
    ASSERT_TRUE(
        std::holds_alternative<fs::path>(cb::stage_verified_ai_adapter(root_, program_, binding)));
    if (binding.inference_authority_sha256) {
      ASSERT_TRUE(std::holds_alternative<fs::path>(cb::stage(root_, packaged_, binding, owner())));
    }
  }

  // Declared first because root_ is initialised from it. Members are destroyed in reverse order,
  // so the activated state is released before the directory goes.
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
  // The program check runs before the authority is opened, so a missing program is what gets
  // reported.
  EXPECT_EQ(authority->bind_verified(binding, owner()), E::UnsafeAdapter);  // nothing staged
  EXPECT_FALSE(authority->catalogs_are_bound_for_ai());
  stage(binding);
  // The program now passes, so the failure comes from opening the authority, which this binding
  // names and which needs an owner.
  EXPECT_EQ(authority->bind_verified(binding, std::nullopt), E::Storage);  // no owner
  EXPECT_FALSE(authority->catalogs_are_bound_for_ai());
  ASSERT_EQ(authority->bind_verified(binding, owner()), std::nullopt);
  EXPECT_TRUE(authority->catalogs_are_bound_for_ai());

  auto answer = authority->inference_authority();
  ASSERT_TRUE(
      std::holds_alternative<std::shared_ptr<const cb::VerifiedInferenceAuthority>>(answer));
  // Holds its own share of the authority, so its address stays valid for the comparisons after the
  // second bind.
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
  // Equal addresses show that binding again kept the first object. A replacement would fail here
  // even with the same document, as currency is judged by address.
  EXPECT_EQ(current.get(), served.get());
  VerifiedContentBinding other = binding;
  // Editing the verified binding skips the signature step. No program is staged under this digest,
  // so the bind stops before it reaches the publisher.
  other.publisher_sha256 = sha("another program");
  EXPECT_EQ(authority->bind_verified(other, owner()), E::UnsafeAdapter);
  EXPECT_TRUE(authority->inference_authority_is_current(*current));

  // A staged document touched after the bind is no longer served.
  const fs::path document = std::get<fs::path>(cb::authority_path(root_, binding));
  // The first entry leaves the access time alone and the second sets the modification time to one
  // second after the epoch. The contents don't change, so the refusal comes from the file's
  // metadata and not from its digest.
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
  // No owner is given, yet the bind succeeds, because the binding names no authority. The same
  // call fails with Storage when it does.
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
  // A copy holds the same publisher pointer and root, so it counts as the same registry.
  const ContentBindingAuthority clone = *a;
  EXPECT_TRUE(clone.shares_registry(*a));
}

class StagedSession final : public transport_publication::StagedSessions {
 public:
  explicit StagedSession(fs::path path) : path_(std::move(path)) {}
  // Ignores the download name and the plan, and answers with the directory the test prepared.
  fs::path verified_session_path(std::string_view, const transport::TransportPlan&) const override {
    return path_;
  }

 private:
  fs::path path_;
};

// The built service, staged and bound as the AI product's publisher, receives a staged model into
// the AI catalog (under the home the agent and its child share).
TEST_F(AuthorityBindingTest, TheBoundServicePublishesIntoTheAiCatalogFromItsStagedCopy) {
  const std::string home = (fs::canonical(dir_.path()) / "home").string();
  const char* previous = std::getenv("HOME");
  // Copied before HOME is changed, because setenv may invalidate the string getenv returned.
  // Afterwards previous is tested for null but not read.
  const std::string saved = previous ? previous : "";
  ::setenv("HOME", home.c_str(), 1);
  // Must match the place the publisher derives from HOME, or the manifest read at the end would
  // look in the wrong catalog.
  const fs::path catalog =
      fs::path(home) / "Library" / "Application Support" / "ai.vellox.local" / "catalog";
  // The same 32-character name is the session's directory and the download passed to publish().
  const std::string download(32, 'd');
  const fs::path session = catalog / ".incoming" / download;
  fs::create_directories(session);
  const testing::StagedModel staged = testing::stage_raw_model(
      session, {{"config.json", "{\"layers\":2}\n"}, {"weights.bin", std::string(150000, 'w')}},
      65536);

  program_ = VELLOX_SERVICE_PROGRAM;
  // The built service replaces the small script, so the digest is taken from the file and the
  // manifest is signed directly; verified() would hash the now empty string.
  program_bytes_.clear();
  const auto authority = make();
  const std::string service_sha256 = base::sha256_file_hex(program_);
  const std::string manifest = cb::testing::signed_manifest(service_sha256, sha(authority_));
  const auto binding = std::get<VerifiedContentBinding>(authority->verify_bytes(manifest));
  stage(binding);
  ASSERT_EQ(authority->bind_verified(binding, owner()), std::nullopt);
  std::atomic<bool> cancelled{false};
  const auto published =
      authority->publisher()->publish(download, staged.plan, StagedSession(session), cancelled);
  EXPECT_EQ(published.revision_id, staged.plan.revision_id);
  // Publishing consumes the session directory, so it is gone once the call returns.
  EXPECT_FALSE(fs::exists(session));
  std::ifstream in(catalog / "manifests" / (staged.artifact_id + ".json"), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), staged.manifest);
  // The environment belongs to the whole process, so later tests would see the temporary home. A
  // variable that was unset is removed again instead of being left empty.
  if (previous) {
    ::setenv("HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

}  // namespace
}  // namespace vellox_razod_agent::content_binding_authority
