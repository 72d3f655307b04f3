// The content binding authority the shared agent holds: it verifies bindings with the keyring,
// binds a verified publisher program and its inference authority into the namespace catalog
// publisher, and answers for the bound authority. Copies share the publisher, so every copy binds
// into and reads from the same slot.
#pragma once

#include <filesystem>
#include <memory>

#include "vellox-razod-agent/src/models/catalog_publisher/catalog_publisher.hpp"
#include "vellox-razod-agent/src/resources/content_binding/documents.hpp"
#include "vellox-razod-agent/src/resources/content_binding/inference.hpp"

namespace vellox_razod_agent::content_binding_authority {

using content_binding::ContentBindingError;
using content_binding::ContentBindingKeyring;
using content_binding::VerifiedContentBinding;

// The bound inference authority as the catalog publisher sees it.
class PublisherInferenceAuthority final : public catalog_publisher::InferenceAuthority {
 public:
  explicit PublisherInferenceAuthority(
      std::shared_ptr<const content_binding::BoundInferenceAuthority> authority)
      : authority_(std::move(authority)) {}
  bool matches_publisher(const std::filesystem::path& program,
                         std::string_view sha256) const override;
  bool same_document(const catalog_publisher::InferenceAuthority& other) const override;
  bool has_initial_memory_admission() const override { return true; }
  bool memory_currently_permitted() const override { return authority_->memory_permitted(); }
  void revalidate_bound_files() const override;
  const std::shared_ptr<const content_binding::BoundInferenceAuthority>& inner() const {
    return authority_;
  }

 private:
  std::shared_ptr<const content_binding::BoundInferenceAuthority> authority_;
};

class ContentBindingAuthority final : public content_binding::ContentBindingAuthority {
 public:
  ContentBindingAuthority(std::filesystem::path state_root,
                          std::shared_ptr<catalog_publisher::NamespaceCatalogPublisher> publisher,
                          ContentBindingKeyring keyring)
      : state_root_(std::move(state_root)),
        publisher_(std::move(publisher)),
        keyring_(std::move(keyring)) {}

  std::variant<VerifiedContentBinding, ContentBindingError> verify_bytes(
      std::string_view bytes) override {
    return keyring_.verify_bytes(bytes);
  }
  // The staged publisher proven again, its authority opened, then both bound; a failure leaves the
  // publisher's earlier binding in place.
  std::optional<ContentBindingError> bind_verified(
      const VerifiedContentBinding& binding,
      const std::optional<content_binding::InitialAuthorityOwner>& owner) override;
  bool catalogs_are_bound_for_ai() const override { return publisher_->ai_is_bound(); }
  content_binding::InferenceAuthorityAnswer inference_authority() const override;
  bool inference_authority_is_current(
      const content_binding::VerifiedInferenceAuthority& authority) const override;
  coverage_relay::RelayResult<std::string> read_exact_ai_coverage_object(
      const coverage_relay::CoverageRelayObjectRequest& request) override;
  // The same root and the very same publisher instance.
  bool shares_registry(const content_binding::ContentBindingAuthority& other) const override;

  const std::shared_ptr<catalog_publisher::NamespaceCatalogPublisher>& publisher() const {
    return publisher_;
  }

 private:
  std::filesystem::path state_root_;
  std::shared_ptr<catalog_publisher::NamespaceCatalogPublisher> publisher_;
  ContentBindingKeyring keyring_;
};

}  // namespace vellox_razod_agent::content_binding_authority
