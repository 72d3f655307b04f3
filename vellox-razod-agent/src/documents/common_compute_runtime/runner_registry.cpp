/*
 * Keeps the identities of installed runners, keyed by runner id, and decides whether a spec may
 * run on one of them. Registration checks an identity once, so admission only compares it with the
 * spec and the platform. The first mismatch decides the failure code.
 */
#include "vellox-razod-agent/src/documents/common_compute_runtime/common_compute_runtime.hpp"

namespace vellox_razod_agent::common_compute_runtime {

void CommonComputeInstalledRunnerRegistry::register_runner(
    CommonComputeInstalledRunnerIdentity identity) {
  constexpr auto invalid = CommonComputeRuntimeError::InvalidRunnerIdentity;
  if (identity.runner_id != runner_id(identity.workload) ||
      identity.product != product_of(identity.workload) ||
      !is_digest_text(identity.revision_sha256) || !is_digest_text(identity.model_profile_sha256))
    fail(invalid);
  // A second registration under the same id is refused, even if it is identical.
  if (runners_.contains(identity.runner_id))
    fail(CommonComputeRuntimeError::RunnerIdentityConflict);
  // The key is a separate copy, because identity is moved into the map in the same call.
  std::string key = identity.runner_id;
  runners_.emplace(std::move(key), std::move(identity));
}

// The returned reference points into the registry, so it must not outlive it.
const CommonComputeInstalledRunnerIdentity&
CommonComputeInstalledRunnerRegistry::admit_spec_for_platform(
    const CommonComputeExecutionSpec& spec, CommonComputeRunnerPlatform platform) const {
  const auto found = runners_.find(spec.runner.id);
  if (found == runners_.end()) fail(CommonComputeRuntimeError::RunnerNotInstalled);
  const CommonComputeInstalledRunnerIdentity& identity = found->second;
  if (identity.product != spec.product_namespace || identity.workload != spec.workload_kind)
    fail(CommonComputeRuntimeError::InvalidRunnerIdentity);
  if (identity.revision_sha256 != spec.runner.revision_sha256)
    fail(CommonComputeRuntimeError::RunnerRevisionMismatch);
  if (identity.model_profile_sha256 != spec.model_profile_sha256)
    fail(CommonComputeRuntimeError::ModelProfileMismatch);
  if (identity.platform != platform) fail(CommonComputeRuntimeError::UnsupportedPlatform);
  return identity;
}

}  // namespace vellox_razod_agent::common_compute_runtime
