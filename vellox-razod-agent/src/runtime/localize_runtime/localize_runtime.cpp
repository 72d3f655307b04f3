/*
 * Turns localize failure values into their stable text codes, adapts the agent's resource owner to
 * the worker host interface, finds the runtime directory beside the agent program, and supplies
 * the runtime that refuses every call. A memory request goes through `OwnerWorkerHost` to the
 * resource owner's pool, and the lease that comes back is wrapped in a `LeaseHold` the caller
 * keeps. The refusing runtime shares one constant failure value and touches neither its host
 * argument nor its streams, so its methods can be called in any order.
 */
#include "vellox-razod-agent/src/runtime/localize_runtime/localize_runtime.hpp"

#include <array>

#include "base/bytes.hpp"
#include "base/fs.hpp"
#include "base/sha256.hpp"

namespace vellox_razod_agent::localize_runtime {
namespace {

// Indexed by the numeric value of `Service`, so the order must match the enum exactly. An
// enumerator added without a name here would make `code()` read past the end, and a name dropped
// while the size stays 21 leaves an empty last entry that still compiles.
constexpr std::array<std::string_view, 21> SERVICE_NAMES = {
    "disabled",
    "invalid_arguments",
    "too_large",
    "invalid_json",
    "noncanonical",
    "invalid_schema",
    "unknown_key",
    "invalid_signature",
    "invalid_binding",
    "expired",
    "revoked",
    "replay",
    "collision",
    "already_open",
    "unsafe_path",
    "integrity",
    "unsupported_platform",
    "acquisition_unavailable",
    "cleanup_failed",
    "storage",
    "internal",
};
// Same rule for `Pipeline`. The two enums share many names at different positions, for example
// "expired" is 9 in the service table and 8 here, so the tables can't be swapped or merged.
constexpr std::array<std::string_view, 24> PIPELINE_NAMES = {
    "too_large",
    "invalid_json",
    "noncanonical",
    "invalid_schema",
    "unknown_key",
    "invalid_signature",
    "invalid_binding",
    "invalid_dag",
    "expired",
    "revoked",
    "acquisition_unavailable",
    "unsafe_path",
    "integrity",
    "unapproved_class",
    "unapproved_driver",
    "semantic_authority_required",
    "capacity",
    "budget",
    "replay",
    "collision",
    "store_already_open",
    "driver_failure",
    "storage",
    "corrupt",
};

// Holds the service kind, not the pipeline kind of the same name, so `pipeline()` is false for it.
// It converts implicitly into the error alternative of each result type returned below.
const LocalizeProductServiceError UNAVAILABLE = ServiceError::AcquisitionUnavailable;

// Shares ownership of the lease, which therefore lives at least as long as the last reference to
// the hold.
class LeaseHold final : public LocalizeMemoryHold {
 public:
  explicit LeaseHold(std::shared_ptr<common_compute_resources::CommonComputeMemoryLease> lease)
      : lease_(std::move(lease)) {}
  // Asks the lease on every call instead of caching the answer, so a permission that changes after
  // the reservation is seen. The lease must not be null; `reserve` checks that before building a
  // hold.
  bool currently_permitted() const override { return lease_->currently_permitted(); }

 private:
  std::shared_ptr<common_compute_resources::CommonComputeMemoryLease> lease_;
};

class OwnerWorkerHost final : public LocalizeWorkerHost {
 public:
  explicit OwnerWorkerHost(common_compute_resources::CommonComputeResourceOwner owner)
      : owner_(std::move(owner)) {}
  HoldResult reserve_request_memory(std::uint64_t bytes) override {
    return reserve("localize-request", bytes);
  }
  HoldResult reserve_artifact_memory(std::uint64_t bytes) override {
    return reserve("localize-artifact", bytes);
  }
  // Zero is the interface's refusal value: the launch is dropped and no process starts.
  std::uint64_t spawn(LocalizeLaunch) override { return 0; }
  std::uint64_t verify_recovery(std::string_view) override { return 0; }

 private:
  // Both public reservations end here and differ only in the label. The digest depends on the
  // label alone, so repeated requests of one kind present the same key, while request and artifact
  // memory present different ones.
  HoldResult reserve(std::string_view label, std::uint64_t bytes) {
    physical_resources::ResourceError error{};
    // The pool keys in-process memory by a digest of its purpose.
    auto lease =
        owner_.reserve_in_process_memory(physical_resources::CommonAgentProduct::Quarn,
                                         base::sha256_hex(base::as_bytes(label)), bytes, error);
    // A refusal becomes a null hold with failure 0, so callers must test `hold`; the pool's reason
    // in `error` is not passed on.
    if (!lease) return {};
    return {.hold = std::make_shared<LeaseHold>(std::move(lease))};
  }
  common_compute_resources::CommonComputeResourceOwner owner_;
};

}  // namespace

// For example, `Service::AcquisitionUnavailable` is 17 and gives
// "localize_product_service_acquisition_unavailable", while the pipeline kind of that name is 10
// and gives "localize_pipeline_acquisition_unavailable".
std::string LocalizeProductServiceError::code() const {
  if (const auto* service = std::get_if<Service>(&kind_)) {
    return "localize_product_service_" +
           std::string(SERVICE_NAMES[static_cast<std::size_t>(*service)]);
  }
  return "localize_pipeline_" +
         std::string(PIPELINE_NAMES[static_cast<std::size_t>(std::get<Pipeline>(kind_))]);
}

std::string_view name(LocalizeRuntimeTerminalOutcome outcome) noexcept {
  switch (outcome) {
    case LocalizeRuntimeTerminalOutcome::Success:
      return "Success";
    case LocalizeRuntimeTerminalOutcome::Cancel:
      return "Cancel";
    case LocalizeRuntimeTerminalOutcome::Fail:
      return "Fail";
    case LocalizeRuntimeTerminalOutcome::Timeout:
      return "Timeout";
    case LocalizeRuntimeTerminalOutcome::Expiry:
      return "Expiry";
  }
  // Reached only by a value outside the enumerators, which is then reported as a failure.
  return "Fail";
}

std::shared_ptr<LocalizeWorkerHost> localize_worker_host(
    common_compute_resources::CommonComputeResourceOwner owner) {
  return std::make_shared<OwnerWorkerHost>(std::move(owner));
}

std::optional<std::filesystem::path> installed_common_compute_runtime_root(
    const std::filesystem::path& program) {
  // A relative path would be resolved against the working directory, so it is refused rather than
  // searched.
  if (!program.is_absolute() || !program.has_parent_path()) return std::nullopt;
  const std::filesystem::path root = program.parent_path() / "runtime";
  try {
    // The entry itself is examined without following a link, so a symbolic link named "runtime"
    // gives none even when it points to a directory. For "/opt/a/agent" the path examined is
    // "/opt/a/runtime".
    const auto status = base::lstat_path(root);
    if (!status || !status->is_directory()) return std::nullopt;
  } catch (const std::system_error&) {
    // A file system error counts the same as an absent directory, so callers can't tell the two
    // apart.
    return std::nullopt;
  }
  return root;
}

Result<std::shared_ptr<LocalizeInstalledBootstrapRelease>>
UnavailableLocalizeRuntime::installed_quarn_localize_bootstrap_release(LocalizeWorkerHost&) {
  return UNAVAILABLE;
}
Result<std::shared_ptr<LocalizeInstalledAuthority>>
UnavailableLocalizeRuntime::select_localize_installed_authority(
    const std::filesystem::path&, const LocalizeInstalledBootstrapRelease&, const std::string&,
    const std::filesystem::path&, std::uint64_t, LocalizeWorkerHost&) {
  return UNAVAILABLE;
}
Result<std::shared_ptr<LocalizeInstalledAuthority>>
UnavailableLocalizeRuntime::select_localize_retained_cleanup_authority(
    const std::filesystem::path&, const LocalizeInstalledBootstrapRelease&, const std::string&,
    const std::filesystem::path&, const std::string&, LocalizeWorkerHost&) {
  return UNAVAILABLE;
}
Result<Owned> UnavailableLocalizeRuntime::bootstrap_localize_product_authority_with_worker_host(
    const LocalizeBindings&, const std::filesystem::path&, const std::filesystem::path&,
    std::uint64_t, LocalizeWorkerHost&) {
  return UNAVAILABLE;
}
Result<Owned> UnavailableLocalizeRuntime::provision_localize_runtime_job_with_worker_host(
    const LocalizeBindings&, const std::filesystem::path&, const std::filesystem::path&,
    const std::string&, std::uint64_t, LocalizeWorkerHost&) {
  return UNAVAILABLE;
}
Result<Owned> UnavailableLocalizeRuntime::recover_localize_runtime_job(
    const LocalizeBindings&, const std::filesystem::path&, const std::string&, LocalizeWorkerHost&,
    LocalizeRuntimeTerminalOutcome, std::uint64_t) {
  return UNAVAILABLE;
}
// The failure is the third alternative of the outcome, distinct from `DownloadCapacity`. Nothing
// is read from the input or written to the writer before it returns.
DownloadOutcome UnavailableLocalizeRuntime::serve_download(
    const LocalizeBindings&, const std::filesystem::path&, const std::filesystem::path&,
    std::uint64_t, ByteInput&, RuntimeWriter&, bool, LocalizeWorkerHost&) {
  return UNAVAILABLE;
}
Result<Owned> UnavailableLocalizeRuntime::admit_localize_document(const std::string&,
                                                                  LocalizeWorkerHost&) {
  return UNAVAILABLE;
}
Result<LocalizeProductClientConfig> UnavailableLocalizeRuntime::parse_client_config(
    const std::string&, std::size_t) {
  return UNAVAILABLE;
}
Result<std::shared_ptr<LocalizeProductService>>
UnavailableLocalizeRuntime::open_bound_with_host_for_platform(const std::filesystem::path&,
                                                              const std::string&,
                                                              LocalizeWorkerHost&, bool) {
  return UNAVAILABLE;
}
// The optional carries the error itself, so a filled result means the job was refused, unlike the
// variant results above.
std::optional<LocalizeProductServiceError> UnavailableLocalizeRuntime::serve_localize_runtime_job(
    LocalizeProductService&, ByteInput&, RuntimeWriter&) {
  return UNAVAILABLE;
}
Result<std::string> UnavailableLocalizeRuntime::canonical_document(const base::Json&) {
  return UNAVAILABLE;
}

}  // namespace vellox_razod_agent::localize_runtime
