// The native inference exchange of the loopback client, and the client as the network inference
// path sees it.
#include "vellox/console/razod/native.hpp"

#include <any>
#include <mutex>
#include <string>
#include <utility>

#include "vellox/console/razod/razod.hpp"
#include "vellox/inference/contracts.hpp"

namespace vellox::console::razod {
namespace {

using inference::common_native::NativeInferenceCall;
using inference::common_native::NativeInferenceStream;

// The loopback client's address, session, lock and product state, as the opener reads them.
class LoopbackAdmission final : public inference::common_native::NativeAdmissionClient {
 public:
  // Keeps a plain reference, so sharing ownership of this object does not extend the client's
  // life: the client must outlive every holder.
  explicit LoopbackAdmission(LoopbackRazodAgentClient& client) : client_(client) {}
  const std::string& host() const override { return client_.host(); }
  std::uint16_t port() const override { return client_.port(); }
  const std::string& session_token() const override { return client_.session_token(); }
  std::recursive_mutex& request_lock() const override { return client_.request_lock(); }
  std::optional<std::string> ai_member_session() const override {
    std::lock_guard lock(client_.request_lock());
    const auto& registration = client_.product_registration();
    // No registration and a product other than "ai" give the same empty answer, so a client
    // registered as "quarn" offers no member session here even when it was configured with one.
    if (!registration || registration->text("product") != "ai") return std::nullopt;
    return client_.member_session();
  }
  base::Json native_cancel_request(const base::Json& body) override {
    return client_.request(
        "POST", "/razod/v2/inference/cancel",
        {.body = body, .canonical_response = true, .native_inference_control_response = true});
  }

 private:
  LoopbackRazodAgentClient& client_;
};

}  // namespace

std::any LoopbackRazodAgentClient::open_native_inference(const std::any& call) {
  // The pointer form of any_cast yields null for an empty value or another type instead of
  // throwing, so every mismatch ends in the contract error below, before the opener is reached.
  const auto* native = std::any_cast<NativeInferenceCall>(&call);
  if (native == nullptr) {
    throw inference::contracts::InferenceContractError(
        "native execution requires an internal approved call");
  }
  return inference::common_native::open_native_inference(std::make_shared<LoopbackAdmission>(*this),
                                                         *native);
}

RazodNativeAgent::RazodNativeAgent(std::shared_ptr<RazodAgentClient> client)
    : client_(std::move(client)) {}

// An answer that is empty or of another type counts as no authority, while an exception from the
// client passes through to the caller.
std::optional<inference::authority::InferenceAuthorityV1> RazodNativeAgent::inference_authority() {
  const std::any answer = client_->inference_authority();
  if (const auto* authority = std::any_cast<inference::authority::InferenceAuthorityV1>(&answer)) {
    return *authority;
  }
  return std::nullopt;
}

base::Json RazodNativeAgent::downloads() { return client_->downloads().raw(); }

std::shared_ptr<NativeInferenceStream> RazodNativeAgent::open_native_inference(
    const NativeInferenceCall& call) {
  std::any stream = client_->open_native_inference(std::any(call));
  auto* opened = std::any_cast<std::shared_ptr<NativeInferenceStream>>(&stream);
  // Two failures share one error: the client returned some other type, or the right type holding a
  // null pointer. The type test must come first, since the second test dereferences its result.
  if (opened == nullptr || !*opened) {
    throw RazodAgentProtocolError("Common native response is malformed");
  }
  // Copies the shared pointer out, so the stream survives the local value that held it.
  return *opened;
}

}  // namespace vellox::console::razod
