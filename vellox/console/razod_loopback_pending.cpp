// PENDING: operations whose documents have not landed yet.
#include <any>
#include <optional>
#include <stdexcept>
#include <string>

#include "vellox/console/razod_client.hpp"
#include "vellox/console/razod_loopback_internal.hpp"

namespace vellox::console::razod {

// Throws before it touches the lock, the registration or the network, as do the other members
// below. The type is plain std::logic_error, which a handler for RazodAgentError does not match,
// so callers need a wider handler to catch it.
Record LoopbackRazodAgentClient::compute_requester_command(const Record&,
                                                           std::optional<std::string>) {
  throw std::logic_error("compute_requester_command is not built yet");
}
// No std::any is produced, not even an empty one, so a caller has nothing to test or cast.
std::any LoopbackRazodAgentClient::inference_authority() {
  throw std::logic_error("inference_authority is not built yet");
}
std::any LoopbackRazodAgentClient::open_native_inference(const std::any&) {
  throw std::logic_error("open_native_inference is not built yet");
}
Record LoopbackRazodAgentClient::resource_preferences() {
  throw std::logic_error("resource_preferences is not built yet");
}
Record LoopbackRazodAgentClient::update_resource_preferences(const Record&) {
  throw std::logic_error("update_resource_preferences is not built yet");
}
Record LoopbackRazodAgentClient::authorize_common_compute() {
  throw std::logic_error("authorize_common_compute is not built yet");
}
// The message starts with the member's name, so what() tells which call was made; keep the two in
// step when renaming.
Record LoopbackRazodAgentClient::status() { throw std::logic_error("status is not built yet"); }
Record LoopbackRazodAgentClient::contribution() {
  throw std::logic_error("contribution is not built yet");
}
Record LoopbackRazodAgentClient::register_compute_provider(const Record&) {
  throw std::logic_error("register_compute_provider is not built yet");
}
Record LoopbackRazodAgentClient::transition_compute_provider(const Record&) {
  throw std::logic_error("transition_compute_provider is not built yet");
}
// The id is not examined, so a malformed one gives the same std::logic_error. In
// compute_substitution_status it gives std::invalid_argument, which derives from std::logic_error,
// so a handler for the base type catches both.
Record LoopbackRazodAgentClient::compute_provider_status(const std::string&) {
  throw std::logic_error("compute_provider_status is not built yet");
}
Record LoopbackRazodAgentClient::downloads() {
  throw std::logic_error("downloads is not built yet");
}
// Neither argument is read, and leaving them unnamed avoids unused-parameter warnings.
Record LoopbackRazodAgentClient::start_download(const Record&, const std::string&) {
  throw std::logic_error("start_download is not built yet");
}
Record LoopbackRazodAgentClient::cancel_download(const std::string&) {
  throw std::logic_error("cancel_download is not built yet");
}
Record LoopbackRazodAgentClient::resume_download(const std::string&) {
  throw std::logic_error("resume_download is not built yet");
}
Record LoopbackRazodAgentClient::discard_download(const std::string&) {
  throw std::logic_error("discard_download is not built yet");
}
Record LoopbackRazodAgentClient::release_product_lease() {
  throw std::logic_error("release_product_lease is not built yet");
}
Record LoopbackRazodAgentClient::preview_smart_offload(const Record&) {
  throw std::logic_error("preview_smart_offload is not built yet");
}
Record LoopbackRazodAgentClient::get_smart_offload_preview(const std::string&) {
  throw std::logic_error("get_smart_offload_preview is not built yet");
}
Record LoopbackRazodAgentClient::authorize_k2k_coverage(const base::Json&, const Record&) {
  throw std::logic_error("authorize_k2k_coverage is not built yet");
}
Record LoopbackRazodAgentClient::commit_k2k_coverage(const std::string&) {
  throw std::logic_error("commit_k2k_coverage is not built yet");
}
Record LoopbackRazodAgentClient::abort_k2k_coverage(const std::string&) {
  throw std::logic_error("abort_k2k_coverage is not built yet");
}
// Separate from request_k2k_object, which takes a byte count and does perform an exchange; this
// member does not call it.
base::Bytes LoopbackRazodAgentClient::rematerialize_k2k_coverage(const base::Json&, const Record&) {
  throw std::logic_error("rematerialize_k2k_coverage is not built yet");
}
Record LoopbackRazodAgentClient::commit_k2k_rematerialization(const std::string&) {
  throw std::logic_error("commit_k2k_rematerialization is not built yet");
}
// Declared to return plain Json, so unlike the Record members its type does not say that a model
// has checked the result.
base::Json LoopbackRazodAgentClient::current_compute_authorization() {
  throw std::logic_error("current_compute_authorization is not built yet");
}
Record LoopbackRazodAgentClient::network() { throw std::logic_error("network is not built yet"); }
Record LoopbackRazodAgentClient::renew_product_lease() {
  throw std::logic_error("renew_product_lease is not built yet");
}

namespace detail {
// A free function, so it has no access to the client's lock or session. Its message names the
// requester commands as a group and not the function, which matters when searching logs for it.
base::model::Record validate_requester_command(const base::Json&) {
  throw std::logic_error("requester commands are not built yet");
}
}  // namespace detail

}  // namespace vellox::console::razod
