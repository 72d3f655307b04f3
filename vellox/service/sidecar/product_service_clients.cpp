// The product-service clients of the installation and the admission poller that drives the
// application's admission manager.
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/stop_event.hpp"
#include "vellox/console/k2k_coverage/k2k_coverage.hpp"
#include "vellox/console/managed_model_admission/managed_model_admission.hpp"
#include "vellox/console/protected_storage/protected_storage.hpp"
#include "vellox/creation/planning/planning.hpp"
#include "vellox/service/sidecar/sidecar.hpp"

namespace sidecar {

namespace admission = vellox::console::managed_model_admission;
namespace k2k = vellox::console::k2k_coverage;
namespace custody = vellox::console::protected_storage;

ProductServiceClients build_product_service_clients(
    const std::optional<std::string>& installation_id,
    const std::optional<std::string>& device_signer) {
  // An absent or empty identifier, or an absent signer path, ends here with every client null.
  // Only the presence of the signer path is tested, not its content.
  if (!installation_id || installation_id->empty() || !device_signer) return {};
  // The identifier goes to the credentials as given; each normalises and checks it itself.
  const auto signer = std::make_shared<const vellox::planning::ExternalInstallationProofSigner>(
      std::filesystem::path(*device_signer));
  // The clients are gathered in a local struct, so when one credential refuses the identifier with
  // std::invalid_argument, those built before it are dropped and the caller gets no partial set.
  // Other exception types pass through to the caller.
  try {
    ProductServiceClients clients;
    clients.k2k_coverage = std::make_shared<const k2k::K2kCoverageClient>(
        k2k::K2kCoverageCredential(*installation_id, signer));
    clients.managed_model_admissions =
        std::make_shared<const admission::ManagedModelAdmissionClient>(
            admission::ManagedModelAdmissionCredential(*installation_id, signer));
    clients.protected_storage = custody::build_protected_storage_client(*installation_id, signer);
    return clients;
  } catch (const std::invalid_argument&) {
    return {};
  }
}

std::shared_ptr<custody::ProtectedStorageBinding> protected_storage_binding(
    const std::shared_ptr<const custody::ProtectedStorageStatusClient>& client,
    const std::filesystem::path& state) {
  // A null client is what a failed or skipped build leaves behind, so callers can pass that member
  // on without testing it first.
  if (client == nullptr) return nullptr;
  std::optional<std::string> configured;
  if (const char* value = std::getenv(std::string(custody::STORAGE_ACCOUNT_VARIABLE).c_str())) {
    configured = value;
  }
  // The environment's value is only a proposal: an account already kept in the state folder wins
  // over it. With neither there is no account and so no binding.
  std::optional<std::string> account = custody::installation_storage_account(state, configured);
  if (!account) return nullptr;
  return std::make_shared<custody::ProtectedStorageBinding>(custody::ProtectedStorageBinding{
      .client = client, .storage_account_id = *account, .public_keys = client->public_keys()});
}

void poll_managed_admissions(
    const std::function<std::shared_ptr<admission::ManagedModelAdmissionManager>()>& manager,
    const base::StopEvent& stop, std::chrono::milliseconds interval) {
  // Runs on the calling thread until the stop is set. The manager is asked for afresh in each
  // round, so a null one merely skips that round, and the shared pointer keeps the current one
  // alive during its poll.
  while (!stop.is_set()) {
    try {
      if (const auto current = manager()) {
        (void)current->poll_once([&stop] { return stop.is_set(); });
      }
    } catch (const std::exception&) {
      // The next round starts again from the stored records.
    }
    (void)stop.wait_for(interval);
  }
}

}  // namespace sidecar
