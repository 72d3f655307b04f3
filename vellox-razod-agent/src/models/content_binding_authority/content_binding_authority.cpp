/*
 * Joins the content binding interfaces to the catalog publisher, which holds the one record of
 * what is bound. On the way in, a verified binding has its staged program checked and its
 * authority opened, and the result is wrapped and handed to the publisher. On the way out, the
 * wrapper is fetched from the publisher, recognised by its type and opened again. Exceptions from
 * the publisher's bind, authority and coverage calls become error values or a plain false here.
 */
#include "vellox-razod-agent/src/models/content_binding_authority/content_binding_authority.hpp"

namespace vellox_razod_agent::content_binding_authority {
namespace {

namespace cb = content_binding;
namespace cp = catalog_publisher;

}  // namespace

bool PublisherInferenceAuthority::matches_publisher(const std::filesystem::path& program,
                                                    std::string_view sha256) const {
  return authority_->matches_publisher(program, sha256);
}

// The pointer form of dynamic_cast gives null for an authority of some other type, so that counts
// as a different document instead of throwing std::bad_cast.
bool PublisherInferenceAuthority::same_document(const cp::InferenceAuthority& other) const {
  const auto* bound = dynamic_cast<const PublisherInferenceAuthority*>(&other);
  return bound != nullptr && authority_->same_document(*bound->authority_);
}

// An empty check result means the files still stand. An error is thrown as ContentBindingFailure
// because inference_authority() catches that type and passes its code on as the refusal.
void PublisherInferenceAuthority::revalidate_bound_files() const {
  if (const cb::Check error = authority_->check()) {
    throw cp::ContentBindingFailure(std::string(cb::code(*error)));
  }
}

// Both error returns come before the publisher is touched, which is what keeps an earlier binding
// intact when the program or its authority is rejected.
std::optional<ContentBindingError> ContentBindingAuthority::bind_verified(
    const VerifiedContentBinding& binding, const std::optional<cb::InitialAuthorityOwner>& owner) {
  const std::filesystem::path program = cb::adapter_path(state_root_, binding.publisher_sha256);
  if (const cb::Check error = cb::validate_staged_adapter(program, binding.publisher_sha256)) {
    return error;
  }
  auto opened = cb::BoundInferenceAuthority::open(state_root_, binding, owner);
  if (const auto* error = std::get_if<ContentBindingError>(&opened)) return *error;
  const auto& authority = std::get<std::shared_ptr<const cb::BoundInferenceAuthority>>(opened);
  std::shared_ptr<const cp::InferenceAuthority> bound;
  // A successful open may still hold a null pointer, when there is no authority to bind. The
  // wrapper is then skipped and the publisher receives the program with a null authority, which
  // inference_authority() later reports as NoInferenceAuthority.
  if (authority) bound = std::make_shared<PublisherInferenceAuthority>(authority);
  try {
    publisher_->bind_allowlisted_ai(program, binding.publisher_sha256, std::move(bound));
  } catch (const std::exception&) {
    // A publisher that throws gives the same code as a staged program that fails its check, so
    // callers can't tell the two apart.
    return ContentBindingError::UnsafeAdapter;
  }
  return std::nullopt;
}

cb::InferenceAuthorityAnswer ContentBindingAuthority::inference_authority() const {
  std::shared_ptr<const cp::InferenceAuthority> bound;
  try {
    bound = publisher_->inference_authority();
  } catch (const cp::ContentBindingFailure& failure) {
    return cb::InferenceAuthorityRefused{failure.code()};
  }
  if (!bound) return cb::NoInferenceAuthority{};
  // An authority of a foreign type is refused as a storage failure, not reported as absent, since
  // something is bound but can't be served from here.
  const auto* ours = dynamic_cast<const PublisherInferenceAuthority*>(bound.get());
  if (ours == nullptr)
    return cb::InferenceAuthorityRefused{std::string(cp::CONTENT_BINDING_STORAGE)};
  // The result shares ownership with the wrapper, so a caller may keep it after the publisher's
  // binding changes.
  return std::shared_ptr<const cb::VerifiedInferenceAuthority>(ours->inner());
}

bool ContentBindingAuthority::inference_authority_is_current(
    const cb::VerifiedInferenceAuthority& authority) const {
  std::shared_ptr<const cp::InferenceAuthority> bound;
  try {
    bound = publisher_->inference_authority();
  } catch (const cp::ContentBindingFailure&) {
    return false;
  }
  // A null bound passes through dynamic_cast as null and ends in false. Identity is by address:
  // another object holding an equal document is not current.
  const auto* ours = dynamic_cast<const PublisherInferenceAuthority*>(bound.get());
  return ours != nullptr && ours->inner().get() == &authority &&
         publisher_->inference_authority_is_current(bound);
}

coverage_relay::RelayResult<std::string> ContentBindingAuthority::read_exact_ai_coverage_object(
    const coverage_relay::CoverageRelayObjectRequest& request) {
  using coverage_relay::CoverageRelayError;
  // The relay's transport_id travels as the publisher's lease_id; the other fields keep their
  // names.
  const cp::RelayObjectReference reference{.product_namespace = request.product_namespace,
                                           .asset_id = request.asset_id,
                                           .revision_id = request.revision_id,
                                           .sha256 = request.sha256,
                                           .placement_id = request.placement_id,
                                           .lease_id = request.transport_id,
                                           .bytes = request.bytes};
  try {
    const base::Bytes bytes = publisher_->read_exact_ai_coverage_object(reference);
    return std::string(bytes.begin(), bytes.end());
  } catch (const cp::CoverageRelayFailure& failure) {
    switch (failure.code()) {
      case cp::CoverageRelayError::Invalid:
        return CoverageRelayError::Invalid;
      case cp::CoverageRelayError::CrossIdentity:
        return CoverageRelayError::CrossIdentity;
      case cp::CoverageRelayError::SizeMismatch:
      // The relay answer folds a wrong size into DigestMismatch.
      case cp::CoverageRelayError::DigestMismatch:
        return CoverageRelayError::DigestMismatch;
      case cp::CoverageRelayError::Unavailable:
        // Leaves the switch for the shared Unavailable return below, which also covers a code that
        // matches no case.
        break;
    }
    return CoverageRelayError::Unavailable;
  } catch (const std::exception&) {
    return CoverageRelayError::Unavailable;
  }
}

// Keyrings are not compared. Roots are compared as text after normalising, so "/a/./b" equals
// "/a/b", but symbolic links are not resolved and "/a/b/" differs from "/a/b".
bool ContentBindingAuthority::shares_registry(const cb::ContentBindingAuthority& other) const {
  const auto* peer = dynamic_cast<const ContentBindingAuthority*>(&other);
  return peer != nullptr && peer->publisher_ == publisher_ &&
         state_root_.lexically_normal() == peer->state_root_.lexically_normal();
}

}  // namespace vellox_razod_agent::content_binding_authority
