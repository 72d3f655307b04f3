// The client that stands in while no agent is connected.
#include <any>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "vellox/console/razod/client.hpp"
#include "vellox/console/razod/razod.hpp"

namespace vellox::console::razod {
namespace {

// The message for operations that have no more specific text of their own.
constexpr const char* UNAVAILABLE = "Zirad Arado is unavailable";

// [[noreturn]] lets the methods below, which promise a value, end in this call without a return
// statement. The type thrown derives from RazodAgentError, so a handler for the whole family
// catches it too.
[[noreturn]] void unavailable(const char* message) { throw RazodAgentUnavailableError(message); }

}  // namespace

// The record is made straight from the JSON object with no contract model named, so nothing here
// checks the fields: a change to the status contract has to be carried over by hand.
Record unavailable_status() {
  base::JsonObject status;
  status.insert_or_assign("format", "vellox-razod-agent-status");
  status.insert_or_assign("version", 2);
  // Follows the shared IPC constant, while the document version above is a literal of its own; the
  // two are both 2 but change separately.
  status.insert_or_assign("protocol", RAZOD_LOCAL_IPC_PROTOCOL);
  status.insert_or_assign("available", false);
  status.insert_or_assign("state", "unavailable");
  status.insert_or_assign("mode", "auto");
  status.insert_or_assign("peer_listener", false);
  status.insert_or_assign("active_downloads", 0);
  // The nested objects are present with zeros, so a reader can take rates and cache sizes without
  // first testing "available".
  status.insert_or_assign(
      "rates", base::JsonObject{{"download_bytes_per_second", 0}, {"upload_bytes_per_second", 0}});
  status.insert_or_assign("cache", base::JsonObject{{"verified_bytes", 0}, {"limit_bytes", 0}});
  return Record(base::Json(std::move(status)));
}

// The parameters are unnamed because nothing reads them: a malformed command gets the same error
// as a valid one.
Record UnavailableRazodAgentClient::compute_requester_command(const Record&,
                                                              std::optional<std::string>) {
  unavailable("Common requester is unavailable");
}
Record UnavailableRazodAgentClient::compute_requester_profile(const Record&) {
  unavailable("Common requester profile is unavailable");
}
// Throws rather than returning an empty std::any, so a caller never has to test the result for a
// missing authority.
std::any UnavailableRazodAgentClient::inference_authority() { unavailable(UNAVAILABLE); }
std::any UnavailableRazodAgentClient::open_native_inference(const std::any&) {
  unavailable("Common native inference is unavailable");
}
// Reading and updating share one message, so the text does not tell which of the two failed.
Record UnavailableRazodAgentClient::resource_preferences() {
  unavailable("Common resource preferences are unavailable");
}
Record UnavailableRazodAgentClient::update_resource_preferences(const Record&) {
  unavailable("Common resource preferences are unavailable");
}
Record UnavailableRazodAgentClient::authorize_common_compute() {
  unavailable("Common Compute product authorization is unavailable");
}
// Answers where contribution() below throws, so code that polls both must handle the exception for
// the second.
Record UnavailableRazodAgentClient::status() { return unavailable_status(); }
Record UnavailableRazodAgentClient::contribution() { unavailable(UNAVAILABLE); }
Record UnavailableRazodAgentClient::start_authorized_compute_session(const Record&) {
  unavailable(UNAVAILABLE);
}
Record UnavailableRazodAgentClient::compute_substitution_status(const std::string&) {
  unavailable(UNAVAILABLE);
}
Record UnavailableRazodAgentClient::register_compute_provider(const Record&) {
  unavailable(UNAVAILABLE);
}
Record UnavailableRazodAgentClient::transition_compute_provider(const Record&) {
  unavailable(UNAVAILABLE);
}
Record UnavailableRazodAgentClient::compute_provider_status(const std::string&) {
  unavailable(UNAVAILABLE);
}
// An empty list carries no availability flag: a caller that must tell an absent agent from an idle
// one has to ask status().
Record UnavailableRazodAgentClient::downloads() {
  return Record(base::Json(base::JsonObject{
      {"format", "vellox-razod-download-list"}, {"version", 2}, {"downloads", base::JsonArray{}}}));
}
Record UnavailableRazodAgentClient::start_download(const Record&, const std::string&) {
  unavailable(UNAVAILABLE);
}
// Cancelling, resuming and discarding throw for any id, which agrees with the empty list above:
// there is no download they could act on.
Record UnavailableRazodAgentClient::cancel_download(const std::string&) {
  unavailable(UNAVAILABLE);
}
Record UnavailableRazodAgentClient::resume_download(const std::string&) {
  unavailable(UNAVAILABLE);
}
Record UnavailableRazodAgentClient::discard_download(const std::string&) {
  unavailable(UNAVAILABLE);
}
// Throws as well, so a shutdown path that releases the lease must catch the error if it is to go
// on.
Record UnavailableRazodAgentClient::release_product_lease() { unavailable(UNAVAILABLE); }
Record UnavailableRazodAgentClient::preview_smart_offload(const Record&) {
  unavailable(UNAVAILABLE);
}
Record UnavailableRazodAgentClient::get_smart_offload_preview(const std::string&) {
  unavailable(UNAVAILABLE);
}
Record UnavailableRazodAgentClient::authorize_k2k_coverage(const base::Json&, const Record&) {
  unavailable(UNAVAILABLE);
}
Record UnavailableRazodAgentClient::commit_k2k_coverage(const std::string&) {
  unavailable(UNAVAILABLE);
}
Record UnavailableRazodAgentClient::abort_k2k_coverage(const std::string&) {
  unavailable(UNAVAILABLE);
}
// Throws instead of returning empty bytes, so an absent agent cannot be mistaken for an object
// without content.
base::Bytes UnavailableRazodAgentClient::rematerialize_k2k_coverage(const base::Json&,
                                                                    const Record&) {
  unavailable(UNAVAILABLE);
}
Record UnavailableRazodAgentClient::commit_k2k_rematerialization(const std::string&) {
  unavailable(UNAVAILABLE);
}

}  // namespace vellox::console::razod
