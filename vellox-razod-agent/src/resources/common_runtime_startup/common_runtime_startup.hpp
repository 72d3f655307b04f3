// The owner agent's opening of the common compute runtime: it proves the shared root it won is
// still held, pins the current boot and the agent process, takes over resource ownership of the
// common agent state with a fresh owner epoch, recovers what an earlier owner left unfinished and
// hands out the resource owner. The resource owner re-checks the pinned custody before each of its
// operations, so nothing acts on the state after a reboot, from another process, or once the
// shared root was replaced.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vellox-razod-agent/src/resources/common_compute_resources/common_state_activation.hpp"
#include "vellox-razod-agent/src/resources/native_process_scope/native_process_scope.hpp"
#include "vellox-razod-agent/src/resources/shared_runtime_owner/shared_runtime_owner.hpp"

namespace vellox_razod_agent::common_runtime_startup {

enum class CommonRuntimeStartupError : std::uint8_t { NativeIdentity, State, Recovery };
// "common_runtime_startup_native_identity_unavailable", "..._state_unavailable",
// "..._recovery_unconfirmed".
std::string_view display_text(CommonRuntimeStartupError error);
std::string_view debug_name(CommonRuntimeStartupError error);

// Made once at open and never changed. Holding it keeps the shared root's owner (and its lock)
// alive.
class CommonRuntimeCustody {
 public:
  CommonRuntimeCustody(native_process_scope::NativeProcessScope process_scope,
                       std::string boot_identity,
                       std::shared_ptr<shared_runtime_owner::SharedRuntimeOwner> owner);

  // The shared root's custody holds, the boot read now is the recorded one and the process scope
  // captured now equals the recorded one. Re-reads the system's facts at every call; takes no
  // lock; a failure to read counts as a difference.
  bool revalidate() const;

  const std::string& boot_identity() const noexcept { return boot_identity_; }
  const std::shared_ptr<shared_runtime_owner::SharedRuntimeOwner>& owner() const noexcept {
    return owner_;
  }

 private:
  native_process_scope::NativeProcessScope process_scope_;
  std::string boot_identity_;
  std::shared_ptr<shared_runtime_owner::SharedRuntimeOwner> owner_;
};

// What the machine is asked at open; replaceable in tests.
struct StartupSeams {
  common_compute_resources::OwnerSeams owner = common_compute_resources::OwnerSeams::host();
};

class CommonRuntimeStartup {
 public:
  // `now` is the caller's reading of the clock in whole Unix seconds.
  static std::variant<CommonRuntimeStartup, CommonRuntimeStartupError> open(
      std::shared_ptr<shared_runtime_owner::SharedRuntimeOwner> owner, std::uint64_t now,
      StartupSeams seams = {});

  // A new handle on the same owner, custody included.
  common_compute_resources::CommonComputeResourceOwner resource_owner() const { return owner_; }
  common_compute_resources::CommonAgentStateStore& store() const { return *store_; }
  const std::string& owner_epoch() const noexcept { return owner_.owner_id(); }
  const std::shared_ptr<const CommonRuntimeCustody>& custody() const noexcept { return custody_; }
  std::uint64_t recovered_claims() const noexcept { return recovered_claims_; }
  std::uint64_t recovered_mutations() const noexcept { return recovered_mutations_; }

 private:
  CommonRuntimeStartup(common_compute_resources::ActivatedCommonState state,
                       std::shared_ptr<const CommonRuntimeCustody> custody);

  std::unique_ptr<common_compute_resources::CommonAgentStateStore> store_;
  common_compute_resources::CommonComputeResourceOwner owner_;
  std::shared_ptr<const CommonRuntimeCustody> custody_;
  std::uint64_t recovered_claims_ = 0;
  std::uint64_t recovered_mutations_ = 0;
};

}  // namespace vellox_razod_agent::common_runtime_startup
