// The owner's compute substitution and compute-provider enrollment stores.
#include "base/base64.hpp"
#include "vellox-razod-agent/src/program/run.hpp"
#include "vellox-razod-agent/src/stores/compute_provider_enrollment/compute_provider_enrollment.hpp"
#include "vellox-razod-agent/src/stores/compute_substitution/compute_substitution.hpp"

namespace vellox_razod_agent {

namespace nr = network_runtime;
namespace cs = compute_substitution;
namespace cpe = compute_provider_enrollment;

// Opens the compute substitution and compute provider enrollment stores under the shared root and
// hands both to the network agent. The substitution store is opened with the authority key taken
// from the resolution keyring, so that keyring must be ready first. An error from either open ends
// start-up with a StartupError that carries the store's own code. The agent is passed in by value
// and returned with both stores attached.
nr::SharedNetworkAgent attach_compute_stores(nr::SharedNetworkAgent shared,
                                             const std::filesystem::path& shared_root,
                                             const resolution::ResolutionKeyring& resolution,
                                             store_health::BackgroundVerifier& verifier,
                                             std::FILE* events) {
  const BuiltInKeyring authority = compute_authority_keyring(resolution);
  std::optional<cs::ComputeAuthorityKeyring> keyring;
  try {
    // The raw key is encoded again because this constructor takes base64 text.
    keyring.emplace(cs::ComputeAuthorityKeyring::from_base64(authority.key_id,
                                                             base::base64_encode(authority.key)));
  } catch (const cs::ComputeSubstitutionFailure& failure) {
    throw StartupError(std::string(cs::code(failure.error())));
  }
  auto substitution = store_health::open_or_refusing(
      "compute_substitution",
      cs::ComputeSubstitutionStore::open(shared_root / cs::STORE_DIRECTORY, std::move(*keyring)),
      events);
  if (const auto* error = std::get_if<cs::ComputeSubstitutionError>(&substitution)) {
    throw StartupError(std::string(cs::code(*error)));
  }
  auto store = std::make_unique<cs::ComputeSubstitutionStore>(
      std::get<cs::ComputeSubstitutionStore>(std::move(substitution)));
  // The store can be open and yet carry a fault in its health; such a store is attached but gets
  // no background verification. This must come before the store is moved into the agent below.
  if (!store->health()->fault()) {
    verifier.add("compute_substitution", store->health(), store->full_verification());
  }
  auto enrollment = store_health::open_or_refusing(
      "compute_provider_enrollment",
      cpe::ComputeProviderEnrollmentStore::open(shared_root / cpe::STORE_DIRECTORY), events);
  if (const auto* error = std::get_if<cpe::ComputeProviderEnrollmentError>(&enrollment)) {
    throw StartupError(std::string(cpe::code(*error)));
  }
  return std::move(shared)
      .with_compute_substitution_store(std::move(store))
      .with_compute_provider_enrollment_store(std::make_unique<cpe::ComputeProviderEnrollmentStore>(
          std::get<cpe::ComputeProviderEnrollmentStore>(std::move(enrollment))));
}

}  // namespace vellox_razod_agent
