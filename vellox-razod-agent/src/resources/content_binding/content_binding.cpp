#include "vellox-razod-agent/src/resources/content_binding/content_binding.hpp"

namespace vellox_razod_agent::content_binding {
namespace {

class UnavailableAuthority final : public ContentBindingAuthority {
 public:
  std::variant<VerifiedContentBinding, ContentBindingError> verify_bytes(
      std::string_view) override {
    return ContentBindingError::Storage;
  }
  std::optional<ContentBindingError> bind_verified(
      const VerifiedContentBinding&, const std::optional<InitialAuthorityOwner>&) override {
    return ContentBindingError::Storage;
  }
  bool catalogs_are_bound_for_ai() const override { return false; }
  InferenceAuthorityAnswer inference_authority() const override { return NoInferenceAuthority{}; }
  coverage_relay::RelayResult<std::string> read_exact_ai_coverage_object(
      const coverage_relay::CoverageRelayObjectRequest&) override {
    return coverage_relay::CoverageRelayError::Unavailable;
  }
  bool shares_registry(const ContentBindingAuthority& other) const override {
    return &other == this;
  }
};

}  // namespace

std::string_view code(ContentBindingError error) noexcept {
  switch (error) {
    case ContentBindingError::Invalid:
      return "content_binding_invalid";
    case ContentBindingError::InactiveNamespace:
      return "content_binding_inactive_namespace";
    case ContentBindingError::UnknownKey:
      return "content_binding_unknown_key";
    case ContentBindingError::Signature:
      return "content_binding_signature";
    case ContentBindingError::UnsafeAdapter:
      return "content_binding_unsafe_adapter";
    case ContentBindingError::Storage:
      return "content_binding_storage";
  }
  return "content_binding_storage";
}

int http_status(ContentBindingError error) noexcept {
  switch (error) {
    case ContentBindingError::Invalid:
      return 400;
    case ContentBindingError::Storage:
      return 503;
    default:
      return 403;
  }
}

std::shared_ptr<ContentBindingAuthority> unavailable_content_binding_authority() {
  return std::make_shared<UnavailableAuthority>();
}

}  // namespace vellox_razod_agent::content_binding
