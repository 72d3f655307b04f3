// The loopback client's product state: the registration, member session and content binding the
// service received at start.
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/json.hpp"
#include "vellox/console/razod_client.hpp"
#include "vellox/console/razod_loopback_internal.hpp"

namespace vellox::console::razod {

// Both checks run before the first assignment, so a rejected registration or session leaves the
// previous state whole. All fields change under request_lock_.
void LoopbackRazodAgentClient::configure_product_registration(
    const Record& registration, const std::string& member_session,
    std::optional<base::Json> content_binding) {
  std::lock_guard lock(request_lock_);
  if (native_requester_only_ && registration.text("product") != "ai") {
    throw std::invalid_argument("Native requester transport requires the AI namespace");
  }
  if (!detail::full_match_hex(member_session, 64)) {
    throw std::invalid_argument("Razod member session must contain 64 lowercase hex characters");
  }
  product_registration_ = registration;
  member_session_ = member_session;
  content_binding_ = std::move(content_binding);
  // A new registration drops the authorization and reader set under the old one, so both must be
  // configured again after each call, even when the product stays the same.
  common_compute_authorization_.reset();
  common_compute_contribution_reader_ = nullptr;
}

void LoopbackRazodAgentClient::configure_common_compute_authorization(const Record& authorization) {
  std::lock_guard lock(request_lock_);
  // Needs an earlier configure_product_registration. With no registration, or with a different
  // product text, it throws and keeps the authorization already held.
  if (!product_registration_ ||
      product_registration_->text("product") != authorization.text("product")) {
    throw std::invalid_argument("Common Compute authorization namespace is invalid");
  }
  common_compute_authorization_ = authorization;
}

void LoopbackRazodAgentClient::configure_common_compute_contribution_reader(
    ContributionReader reader) {
  // An empty function is refused here, so this setter cannot clear a reader; only a new
  // registration does that.
  if (!reader) throw std::invalid_argument("Common Compute contribution reader must be callable");
  std::lock_guard lock(request_lock_);
  common_compute_contribution_reader_ = std::move(reader);
}

}  // namespace vellox::console::razod
