// The localize execution service as the control API's localize sessions call it: the installed
// bootstrap release, the product authorities, bootstrap, provisioning and recovery of runtime
// jobs, the download and runtime-job exchanges, and the worker host through which the service
// reserves memory and launches workers. The service itself is not part of this build: the
// product runs `UnavailableLocalizeRuntime`, whose installed release is never usable, so every
// session is refused at admission with "localize_product_service_acquisition_unavailable".
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "vellox-razod-agent/src/resources/common_compute_resources/common_compute_resources.hpp"
#include "vellox-razod-agent/src/runtime/common_localize_io/common_localize_io.hpp"

namespace vellox_razod_agent::localize_runtime {

// A failure of the localize product service, or of its pipeline.
class LocalizeProductServiceError {
 public:
  enum class Service : std::uint8_t {
    Disabled,
    InvalidArguments,
    TooLarge,
    InvalidJson,
    Noncanonical,
    InvalidSchema,
    UnknownKey,
    InvalidSignature,
    InvalidBinding,
    Expired,
    Revoked,
    Replay,
    Collision,
    AlreadyOpen,
    UnsafePath,
    Integrity,
    UnsupportedPlatform,
    AcquisitionUnavailable,
    CleanupFailed,
    Storage,
    Internal,
  };
  enum class Pipeline : std::uint8_t {
    TooLarge,
    InvalidJson,
    Noncanonical,
    InvalidSchema,
    UnknownKey,
    InvalidSignature,
    InvalidBinding,
    InvalidDag,
    Expired,
    Revoked,
    AcquisitionUnavailable,
    UnsafePath,
    Integrity,
    UnapprovedClass,
    UnapprovedDriver,
    SemanticAuthorityRequired,
    Capacity,
    Budget,
    Replay,
    Collision,
    StoreAlreadyOpen,
    DriverFailure,
    Storage,
    Corrupt,
  };
  LocalizeProductServiceError(Service kind) : kind_(kind) {}   // NOLINT: a failure value
  LocalizeProductServiceError(Pipeline kind) : kind_(kind) {}  // NOLINT: a failure value
  bool pipeline() const noexcept { return std::holds_alternative<Pipeline>(kind_); }
  // "localize_product_service_<kind>" or "localize_pipeline_<kind>".
  std::string code() const;
  friend bool operator==(const LocalizeProductServiceError&,
                         const LocalizeProductServiceError&) = default;

 private:
  std::variant<Service, Pipeline> kind_;
};
using ServiceError = LocalizeProductServiceError::Service;
using PipelineError = LocalizeProductServiceError::Pipeline;

template <class T>
using Result = std::variant<T, LocalizeProductServiceError>;

enum class LocalizeRuntimeTerminalOutcome : std::uint8_t { Success, Cancel, Fail, Timeout, Expiry };
std::string_view name(LocalizeRuntimeTerminalOutcome outcome) noexcept;

// ---- The worker host the service is given ------------------------------------------------------

class LocalizeMemoryHold {
 public:
  virtual ~LocalizeMemoryHold() = default;
  virtual bool currently_permitted() const = 0;
};

// A worker the service asks the host to start.
struct LocalizeLaunch {
  std::filesystem::path program;
  std::vector<std::string> arguments;
};

// A reservation: the hold, or the host's failure value (0 when it refuses).
struct HoldResult {
  std::shared_ptr<LocalizeMemoryHold> hold;
  std::uint32_t failure = 0;
};

class LocalizeWorkerHost {
 public:
  virtual ~LocalizeWorkerHost() = default;
  virtual HoldResult reserve_request_memory(std::uint64_t bytes) = 0;
  virtual HoldResult reserve_artifact_memory(std::uint64_t bytes) = 0;
  // A non-zero worker handle, or the failure value; 0 when refused.
  virtual std::uint64_t spawn(LocalizeLaunch launch) = 0;
  // Non-zero when the recorded worker is proved ended; 0 when refused.
  virtual std::uint64_t verify_recovery(std::string_view worker_record) = 0;
};

// The agent's own worker host for the quarn product: memory comes from the resource owner's pool;
// no installed runner exists in this build, so launches and recoveries are refused.
std::shared_ptr<LocalizeWorkerHost> localize_worker_host(
    common_compute_resources::CommonComputeResourceOwner owner);

// ---- What the service hands back --------------------------------------------------------------

class LocalizeInstalledBootstrapRelease {
 public:
  virtual ~LocalizeInstalledBootstrapRelease() = default;
  virtual Result<std::string> release_sha256() const = 0;
};

struct LocalizeBindings {
  std::filesystem::path state_dir;
  std::vector<std::string> digests;
};

class LocalizeInstalledAuthority {
 public:
  virtual ~LocalizeInstalledAuthority() = default;
  virtual Result<LocalizeBindings> bindings() const = 0;
};

// Bytes held under a memory scope of the service.
class LocalizeOwnedBytes {
 public:
  virtual ~LocalizeOwnedBytes() = default;
  virtual const std::string& bytes() const = 0;
  // Fails with the pipeline capacity failure once the scope is no longer permitted.
  virtual std::optional<LocalizeProductServiceError> ensure_permitted() const = 0;
};

struct LocalizeProductClientConfig {
  std::filesystem::path common_service_config_path;
  std::string common_service_config_sha256;
};

class LocalizeProductService {
 public:
  virtual ~LocalizeProductService() = default;
};

struct DownloadServed {};
struct DownloadCapacity {};
using DownloadOutcome = std::variant<DownloadServed, DownloadCapacity, LocalizeProductServiceError>;

using common_localize_io::ByteInput;
using common_localize_io::RuntimeWriter;
using Owned = std::shared_ptr<LocalizeOwnedBytes>;

class LocalizeRuntime {
 public:
  virtual ~LocalizeRuntime() = default;
  virtual Result<std::shared_ptr<LocalizeInstalledBootstrapRelease>>
  installed_quarn_localize_bootstrap_release(LocalizeWorkerHost& host) = 0;
  virtual Result<std::shared_ptr<LocalizeInstalledAuthority>> select_localize_installed_authority(
      const std::filesystem::path& bootstrap_release,
      const LocalizeInstalledBootstrapRelease& release, const std::string& release_sha256,
      const std::filesystem::path& state_dir, std::uint64_t now, LocalizeWorkerHost& host) = 0;
  virtual Result<std::shared_ptr<LocalizeInstalledAuthority>>
  select_localize_retained_cleanup_authority(const std::filesystem::path& bootstrap_release,
                                             const LocalizeInstalledBootstrapRelease& release,
                                             const std::string& release_sha256,
                                             const std::filesystem::path& state_dir,
                                             const std::string& request,
                                             LocalizeWorkerHost& host) = 0;
  virtual Result<Owned> bootstrap_localize_product_authority_with_worker_host(
      const LocalizeBindings& bindings, const std::filesystem::path& state_dir,
      const std::filesystem::path& service_program, std::uint64_t now,
      LocalizeWorkerHost& host) = 0;
  virtual Result<Owned> provision_localize_runtime_job_with_worker_host(
      const LocalizeBindings& bindings, const std::filesystem::path& service_config,
      const std::filesystem::path& service_program, const std::string& request, std::uint64_t now,
      LocalizeWorkerHost& host) = 0;
  virtual Result<Owned> recover_localize_runtime_job(const LocalizeBindings& bindings,
                                                     const std::filesystem::path& service_config,
                                                     const std::string& request,
                                                     LocalizeWorkerHost& host,
                                                     LocalizeRuntimeTerminalOutcome outcome,
                                                     std::uint64_t now) = 0;
  virtual DownloadOutcome serve_download(const LocalizeBindings& bindings,
                                         const std::filesystem::path& service_config,
                                         const std::filesystem::path& service_program,
                                         std::uint64_t now, ByteInput& input, RuntimeWriter& writer,
                                         bool cancel, LocalizeWorkerHost& host) = 0;
  virtual Result<Owned> admit_localize_document(const std::string& bytes,
                                                LocalizeWorkerHost& host) = 0;
  virtual Result<LocalizeProductClientConfig> parse_client_config(const std::string& bytes,
                                                                  std::size_t bound) = 0;
  virtual Result<std::shared_ptr<LocalizeProductService>> open_bound_with_host_for_platform(
      const std::filesystem::path& service_config, const std::string& sha256,
      LocalizeWorkerHost& host, bool platform) = 0;
  virtual std::optional<LocalizeProductServiceError> serve_localize_runtime_job(
      LocalizeProductService& service, ByteInput& reader, RuntimeWriter& writer) = 0;
  // The service's canonical form of a document.
  virtual Result<std::string> canonical_document(const base::Json& value) = 0;
};

// A build without the localize service: no installed release is usable, so nothing else is ever
// reached; every call fails with AcquisitionUnavailable.
class UnavailableLocalizeRuntime final : public LocalizeRuntime {
 public:
  Result<std::shared_ptr<LocalizeInstalledBootstrapRelease>>
  installed_quarn_localize_bootstrap_release(LocalizeWorkerHost&) override;
  Result<std::shared_ptr<LocalizeInstalledAuthority>> select_localize_installed_authority(
      const std::filesystem::path&, const LocalizeInstalledBootstrapRelease&, const std::string&,
      const std::filesystem::path&, std::uint64_t, LocalizeWorkerHost&) override;
  Result<std::shared_ptr<LocalizeInstalledAuthority>> select_localize_retained_cleanup_authority(
      const std::filesystem::path&, const LocalizeInstalledBootstrapRelease&, const std::string&,
      const std::filesystem::path&, const std::string&, LocalizeWorkerHost&) override;
  Result<Owned> bootstrap_localize_product_authority_with_worker_host(const LocalizeBindings&,
                                                                      const std::filesystem::path&,
                                                                      const std::filesystem::path&,
                                                                      std::uint64_t,
                                                                      LocalizeWorkerHost&) override;
  Result<Owned> provision_localize_runtime_job_with_worker_host(const LocalizeBindings&,
                                                                const std::filesystem::path&,
                                                                const std::filesystem::path&,
                                                                const std::string&, std::uint64_t,
                                                                LocalizeWorkerHost&) override;
  Result<Owned> recover_localize_runtime_job(const LocalizeBindings&, const std::filesystem::path&,
                                             const std::string&, LocalizeWorkerHost&,
                                             LocalizeRuntimeTerminalOutcome,
                                             std::uint64_t) override;
  DownloadOutcome serve_download(const LocalizeBindings&, const std::filesystem::path&,
                                 const std::filesystem::path&, std::uint64_t, ByteInput&,
                                 RuntimeWriter&, bool, LocalizeWorkerHost&) override;
  Result<Owned> admit_localize_document(const std::string&, LocalizeWorkerHost&) override;
  Result<LocalizeProductClientConfig> parse_client_config(const std::string&, std::size_t) override;
  Result<std::shared_ptr<LocalizeProductService>> open_bound_with_host_for_platform(
      const std::filesystem::path&, const std::string&, LocalizeWorkerHost&, bool) override;
  std::optional<LocalizeProductServiceError> serve_localize_runtime_job(LocalizeProductService&,
                                                                        ByteInput&,
                                                                        RuntimeWriter&) override;
  Result<std::string> canonical_document(const base::Json&) override;
};

// The installed runtime root of the agent at `program`: the "runtime" directory beside it. None
// when the program has no parent or no such directory exists.
std::optional<std::filesystem::path> installed_common_compute_runtime_root(
    const std::filesystem::path& program);

}  // namespace vellox_razod_agent::localize_runtime
