// The `lms` command-line client.
#include <stdexcept>

#include "vellox/tools/lmstudio/lmstudio.hpp"

namespace vellox::lmstudio {

namespace {
[[noreturn]] void pending() { throw std::logic_error("not implemented"); }
}  // namespace

std::optional<std::filesystem::path> find_lms_binary(const std::optional<std::filesystem::path>&) {
  pending();
}
base::JsonObject reject_repeated_json_keys(JsonPairs) { pending(); }
base::Json parse_lmstudio_json(std::string_view) { pending(); }
LMSClient::LMSClient(const std::optional<std::filesystem::path>&, double) { pending(); }
std::string LMSClient::run(const std::vector<std::string>&, std::optional<double>) const {
  pending();
}
base::Json LMSClient::json_list(const std::vector<std::string>&) const { pending(); }
base::Json LMSClient::json_object(const std::vector<std::string>&) const { pending(); }
std::string LMSClient::version() { pending(); }
base::Json LMSClient::models() { pending(); }
base::Json LMSClient::loaded() { pending(); }
base::Json LMSClient::server_status() const { pending(); }
base::Json LMSClient::wait_for_server(bool, ServerWaitOptions) const { pending(); }
base::Json LMSClient::start_server(ServerStartOptions) { pending(); }
base::Json LMSClient::stop_server() { pending(); }
base::Json LMSClient::import_capabilities() { pending(); }
base::Json LMSClient::import_model(const std::filesystem::path&, const std::string&,
                                   const std::string&, ImportOptions) {
  pending();
}
base::Json LMSClient::load(const std::string&, LoadOptions) { pending(); }
base::Json LMSClient::unload(const std::string&) { pending(); }
LMStudioRESTClient::LMStudioRESTClient(const std::optional<std::string>&, double) { pending(); }
base::Json LMStudioRESTClient::post(const std::string&, const base::Json&) const { pending(); }
std::string LMStudioRESTClient::response_text(const base::Json&) { pending(); }
base::Json LMStudioRESTClient::verify_inference(const std::string&, VerifyOptions) const {
  pending();
}

}  // namespace vellox::lmstudio
