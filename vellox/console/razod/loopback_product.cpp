// The loopback client's product side: the registration, member session and content binding the
// service received at start, the product lease, the common-compute authorization sent with it,
// and the agent's common resource preferences.
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/json.hpp"
#include "base/model.hpp"
#include "vellox/console/razod/client.hpp"
#include "vellox/console/razod/internal.hpp"
#include "vellox/console/razod/razod.hpp"

namespace vellox::console::razod {
namespace {

constexpr const char* AUTHORIZATIONS_PATH = "/razod/v2/compute/product-authorizations";
constexpr const char* PREFERENCES_PATH = "/razod/v2/resources/preferences";

// The document that takes contribution back: no availability, version 2, contribution off.
base::Json withdrawal(base::Json authorization) {
  authorization.as_object().erase("availability");
  authorization["version"] = 2;
  authorization["contribution_enabled"] = false;
  return authorization;
}

base::Json version_two(base::Json body, bool contribution_enabled) {
  body.as_object().erase("availability");
  body["version"] = 2;
  body["contribution_enabled"] = contribution_enabled;
  return body;
}

}  // namespace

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
  common_compute_authorization_.reset();
  common_compute_contribution_reader_ = nullptr;
}

Record LoopbackRazodAgentClient::network() {
  return validate(razod_network_status(), request("GET", "/razod/v2/network"));
}

Record LoopbackRazodAgentClient::renew_product_lease() {
  std::lock_guard lock(request_lock_);
  if (!product_registration_) {
    throw RazodAgentProtocolError("Razod product registration is unavailable");
  }
  const Record registration = *product_registration_;
  bool combined = common_compute_authorization_.has_value() && member_session_.has_value();
  std::optional<base::Json> sent_authorization;
  base::Json body = registration.raw();
  if (combined) {
    sent_authorization = current_compute_authorization();
    body = base::Json(base::JsonObject{{"format", "vellox-razod-product-renewal"},
                                       {"version", 1},
                                       {"registration", registration.raw()},
                                       {"authorization", *sent_authorization}});
  }
  base::Json reply;
  try {
    reply = request("POST", combined ? "/razod/v2/products/renew" : "/razod/v2/products",
                    {.body = body});
  } catch (const RazodAgentAuthorizationError&) {
    if (registration.text("product") != "ai" || !content_binding_) throw;
    // The agent no longer knows the member session: claim the AI content binding afresh.
    const base::Json claim(base::JsonObject{{"format", "vellox-ai-content-claim"},
                                            {"version", 1},
                                            {"registration", registration.raw()},
                                            {"binding", *content_binding_}});
    reply = request("POST", "/razod/v2/content-bindings",
                    {.body = claim, .include_member_session = false});
    combined = false;
  } catch (const RazodAgentError&) {
    if (combined) {
      try {
        request("POST", AUTHORIZATIONS_PATH, {.body = withdrawal(*sent_authorization)});
      } catch (const RazodAgentError&) {
        // The renewal's own failure is the one to report.
      }
    }
    throw;
  }
  const Record receipt = validate(razod_member_session_receipt(), reply);
  if (receipt.text("product") != registration.text("product")) {
    throw RazodAgentProtocolError("Razod member session namespace is invalid");
  }
  const Record network = receipt.nested("network");
  bool acknowledged = false;
  for (const base::Json& entry : network.list("products")) {
    if (entry.at("product") == registration.get("product") &&
        entry.at("app_version") == registration.get("app_version") &&
        entry.at("app_build") == registration.get("app_build") &&
        entry.at("platform") == registration.get("platform")) {
      acknowledged = true;
      break;
    }
  }
  if (!acknowledged) {
    throw RazodAgentProtocolError("Razod product registration was not acknowledged");
  }
  member_session_ = receipt.text("member_session");
  if (common_compute_authorization_ && !combined) authorize_common_compute();
  return network;
}

Record LoopbackRazodAgentClient::release_product_lease() {
  std::lock_guard lock(request_lock_);
  if (!product_registration_ || !member_session_) {
    throw RazodAgentProtocolError("Razod product registration is unavailable");
  }
  const std::string product = product_registration_->text("product");
  const base::Json body(base::JsonObject{
      {"format", "vellox-razod-product-release"}, {"version", 1}, {"product", product}});
  const Record receipt = validate(razod_product_release_receipt(),
                                  request("POST", "/razod/v2/products/release", {.body = body}));
  if (receipt.text("product") != product || !receipt.boolean("released")) {
    throw RazodAgentProtocolError("Razod product release was not acknowledged");
  }
  member_session_.reset();
  product_registration_.reset();
  content_binding_.reset();
  common_compute_authorization_.reset();
  common_compute_contribution_reader_ = nullptr;
  return receipt.nested("network");
}

void LoopbackRazodAgentClient::configure_common_compute_authorization(const Record& authorization) {
  std::lock_guard lock(request_lock_);
  if (!product_registration_ ||
      product_registration_->text("product") != authorization.text("product")) {
    throw std::invalid_argument("Common Compute authorization namespace is invalid");
  }
  common_compute_authorization_ = authorization;
}

void LoopbackRazodAgentClient::configure_common_compute_contribution_reader(
    ContributionReader reader) {
  if (!reader) throw std::invalid_argument("Common Compute contribution reader must be callable");
  std::lock_guard lock(request_lock_);
  common_compute_contribution_reader_ = std::move(reader);
}

base::Json LoopbackRazodAgentClient::current_compute_authorization() {
  std::lock_guard lock(request_lock_);
  if (!common_compute_authorization_ || !product_registration_ || !member_session_ ||
      common_compute_authorization_->text("product") != product_registration_->text("product")) {
    throw RazodAgentProtocolError("Common Compute product authorization is unavailable");
  }
  base::Json body = common_compute_authorization_->to_json();
  if (native_requester_only_) return version_two(std::move(body), false);
  if (!common_compute_contribution_reader_) return body;
  try {
    const base::Json snapshot = common_compute_contribution_reader_();
    if (!snapshot.is_object()) {
      return version_two(std::move(body), snapshot.is_bool() && snapshot.as_bool());
    }
    if (snapshot.size() != 2 || !snapshot.find("contribution_enabled") ||
        !snapshot.find("availability")) {
      throw std::invalid_argument("Common Compute contribution snapshot is invalid");
    }
    base::Json merged = body;
    merged["contribution_enabled"] = snapshot.at("contribution_enabled");
    merged["availability"] = snapshot.at("availability");
    merged["version"] = 3;
    return common_compute_product_authorization().validate(merged).to_json();
  } catch (const std::exception&) {
    // Whatever the preferences say cannot be read counts as contribution off.
    return version_two(std::move(body), false);
  }
}

Record LoopbackRazodAgentClient::authorize_common_compute() {
  std::lock_guard lock(request_lock_);
  const base::Json body = current_compute_authorization();
  const std::string product = product_registration_->text("product");
  try {
    const Record receipt = validate(common_compute_product_authorization_receipt(),
                                    request("POST", AUTHORIZATIONS_PATH, {.body = body}));
    if (receipt.text("product") != product || !receipt.boolean("accepted") ||
        receipt.get("version") != body.at("version")) {
      throw RazodAgentProtocolError("Common Compute product authorization was not acknowledged");
    }
    return receipt;
  } catch (const RazodAgentError&) {
    if (body.at("version") == base::Json(3)) {
      try {
        request("POST", AUTHORIZATIONS_PATH, {.body = withdrawal(body)});
      } catch (const RazodAgentError&) {
        // The first failure is the one to report.
      }
    }
    throw;
  }
}

Record LoopbackRazodAgentClient::resource_preferences() {
  std::lock_guard lock(request_lock_);
  if (!product_registration_ || !member_session_) {
    throw RazodAgentAuthorizationError("Common member session is unavailable");
  }
  return validate(common_resource_preferences(),
                  request("GET", PREFERENCES_PATH, {.canonical_response = true}));
}

Record LoopbackRazodAgentClient::update_resource_preferences(const Record& update) {
  std::lock_guard lock(request_lock_);
  if (!product_registration_ || !member_session_) {
    throw RazodAgentAuthorizationError("Common member session is unavailable");
  }
  const Record fresh = common_resource_preferences_update().validate(update.raw());
  const Record saved = validate(
      common_resource_preferences(),
      request("POST", PREFERENCES_PATH, {.body = fresh.raw(), .canonical_response = true}));
  const std::int64_t expected = fresh.integer("expected_generation");
  const std::int64_t generation = saved.integer("generation");
  if (saved.get("limits") != fresh.get("limits") ||
      (generation != expected && generation != expected + 1)) {
    throw RazodAgentProtocolError("Common resource preference update was not acknowledged");
  }
  return saved;
}

}  // namespace vellox::console::razod
