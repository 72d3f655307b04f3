/*
 * Reserves in-process memory for three native transport uses, origin transfers, coverage fetches
 * and pull resolutions, and returns it tied to a new custody. Each admission runs its entry checks
 * first, then looks at its input and the owner's preferences, and only then computes a size and a
 * name for the shared reservation step. The order of the checks decides which error a caller sees
 * when several apply. An origin custody can also be bound to a background job, and that binding is
 * what later lets it ask for the job's public transport.
 */
#include <algorithm>
#include <exception>

#include "base/sha256.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/records.hpp"
#include "vellox-razod-agent/src/documents/origin/origin.hpp"
#include "vellox-razod-agent/src/documents/state/state.hpp"
#include "vellox-razod-agent/src/models/common_compute_resources/core_background/core_background.hpp"
#include "vellox-razod-agent/src/models/common_compute_resources/core_transport/core_transport.hpp"

namespace vellox_razod_agent::common_compute_resources::core_transport {
namespace {

using platform_contract::native_core::inside_async_runtime;

constexpr std::uint64_t MIB = 1048576;

// Accepts exactly 64 lowercase hexadecimal digits, the form of a SHA-256 digest in text. Uppercase
// digits are refused.
bool id_text(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// A preference that leaves no thread or no byte of RAM forbids all work.
std::optional<ResourceError> preferences_forbid(CommonComputeResourceOwner& owner,
                                                ResourceError unreadable) {
  resource_preferences::CommonResourcePreferencesError error{};
  const auto preferences = owner.resource_preferences(error);
  // The read's own error is dropped in favour of the caller's code: coverage passes Storage, while
  // origin and resolution pass RecoveryRequired.
  if (!preferences) return unreadable;
  // Only an exact zero forbids here; a small limit above zero passes on to the reservation.
  if (preferences->limits.maximum_cpu_threads == std::uint32_t{0} ||
      preferences->limits.maximum_ram_bytes == std::uint64_t{0}) {
    return ResourceError::CapacityUnavailable;
  }
  return std::nullopt;
}

// Feeds a command's compact text into a hash piece by piece, so the text need not be held whole.
// It keeps a reference, so the hash must outlive the sink.
class HashSink final : public state::CompactSink {
 public:
  explicit HashSink(base::Sha256& hash) : hash_(hash) {}
  void write(std::string_view bytes) override { hash_.update(base::as_bytes(bytes)); }

 private:
  base::Sha256& hash_;
};

}  // namespace

// The size follows the largest file, not the sum or the number of files: four buffers of it, held
// between 1 byte and 16 MiB, plus 8 MiB. A largest file of 3 MiB gives 20 MiB, and anything from
// 16 MiB up gives 72 MiB.
std::uint64_t origin_buffer_bytes(const origin::OriginPlan& plan) {
  std::uint64_t largest = 0;
  for (const auto& file : plan.files) largest = std::max(largest, file.bytes);
  return 4 * std::clamp<std::uint64_t>(largest, 1, 16 * MIB) + 8 * MIB;
}

// Four times the fetch plus a fixed part of 24.25 MiB, so a 1 MiB fetch needs 29622272 bytes. The
// admission bounds the fetch size before calling this.
std::uint64_t coverage_buffer_bytes(std::uint64_t fetch_bytes) {
  return 4 * fetch_bytes + 25427968;
}

// The same owner and plan give the same name each time. The label on the first line keeps it apart
// from the names of the other uses, and newlines separate the parts.
std::string origin_transfer_name(std::string_view owner_id, std::string_view origin_plan_id) {
  return common_compute_runtime::sha256_hex("native-origin-transfer-v1\n" + std::string(owner_id) +
                                            "\n" + std::string(origin_plan_id));
}

std::string coverage_phase_name(std::string_view owner_id, std::string_view phase_id) {
  return common_compute_runtime::sha256_hex("native-coverage-fetch-phase-v1\n" +
                                            std::string(owner_id) + "\n" + std::string(phase_id));
}

// The command's text follows the owner id directly, with no newline between them as the other
// names have. Adding one would change every name.
std::string resolution_phase_name(std::string_view owner_id, const state::PullCommand& command) {
  base::Sha256 hash;
  hash.update(base::as_bytes(std::string_view("native-resolution-phase-v1\n")));
  hash.update(base::as_bytes(owner_id));
  HashSink sink(hash);
  command.write_compact(sink);
  return hash.finish_hex();
}

// The steps run in order: product, lease, custody, then the two joined. The name is built only
// once the product is known. Any failure returns empty with the error set by the failing call, and
// what was already acquired is released as the locals go.
std::optional<ResolutionAdmission> NativeCoreTransportCustody::reserve_buffers(
    std::uint8_t purpose, const std::function<std::string()>& name, std::uint64_t bytes,
    ResourceError& error) {
  const std::optional<CommonAgentProduct> product = owner_.native_infrastructure_product(error);
  if (!product) return std::nullopt;
  Lease lease = owner_.reserve_in_process_memory(*product, name(), bytes, error);
  if (!lease) return std::nullopt;
  std::unique_ptr<NativeCoreTransportCustody> custody =
      retain_native_transport(owner_, purpose, error);
  if (!custody) return std::nullopt;  // the lease goes with this frame
  custody = with_work_memory(std::move(custody), lease, error);
  if (!custody) return std::nullopt;
  return ResolutionAdmission{std::move(custody), std::move(lease)};
}

std::unique_ptr<NativeCoreTransportCustody> NativeCoreTransportCustody::admit_origin_buffers(
    const origin::OriginPlan& plan, ResourceError& error) {
  if (const Result refusal = entry_checks(ORIGIN_ADAPTERS)) {
    error = *refusal;
    return nullptr;
  }
  if (const auto refusal = preferences_forbid(owner_, ResourceError::RecoveryRequired)) {
    error = *refusal;
    return nullptr;
  }
  // Checked after the preferences, so a zero limit is reported even when the plan is malformed
  // too.
  if (!id_text(plan.origin_plan_id) || plan.files.empty()) {
    error = ResourceError::Invalid;
    return nullptr;
  }
  auto admitted = reserve_buffers(
      ORIGIN_ADAPTERS, [&] { return origin_transfer_name(owner_.owner_id(), plan.origin_plan_id); },
      origin_buffer_bytes(plan), error);
  if (!admitted) return nullptr;
  return std::move(admitted->custody);  // the lease stays only in the custody
}

// Like the plain origin admission, but the job's origin claim must succeed first. The entry checks
// run ahead of that claim, so a custody that fails them never touches the job.
std::unique_ptr<NativeCoreTransportCustody> NativeCoreTransportCustody::admit_origin_job_buffers(
    const origin::OriginPlan& plan, core_background::NativeResolutionJobMemory& job,
    ResourceError& error) {
  if (const Result refusal = entry_checks(ORIGIN_ADAPTERS)) {
    error = *refusal;
    return nullptr;
  }
  if (const Result refusal = job.claim_origin(owner_, plan)) {
    error = *refusal;
    return nullptr;
  }
  std::unique_ptr<NativeCoreTransportCustody> custody = admit_origin_buffers(plan, error);
  if (!custody) return nullptr;
  // These three fields bind the custody to the job: it shares the job's shutdown flag and holds
  // its retained claim, which the public transport admission later compares to recognise the job.
  custody->job_bound_ = true;
  custody->close_flag_ = job.shutdown_flag();
  custody->job_lease_ = job.retained_claim();
  return custody;
}

std::optional<CoverageAdmission> NativeCoreTransportCustody::admit_coverage_buffers(
    std::uint64_t fetch_bytes, std::string_view phase_id, ResourceError& error) {
  if (const Result refusal = entry_checks(COVERAGE_FETCHER)) {
    error = *refusal;
    return std::nullopt;
  }
  if (!id_text(phase_id)) {
    error = ResourceError::Invalid;
    return std::nullopt;
  }
  if (const auto refusal = preferences_forbid(owner_, ResourceError::Storage)) {
    error = *refusal;
    return std::nullopt;
  }
  // The accepted range runs from 1 to the maximum, both included. This stands before the size is
  // computed, so the multiplication only sees bounded values.
  if (fetch_bytes == 0 || fetch_bytes > MAX_COVERAGE_FETCH_BYTES) {
    error = ResourceError::Invalid;
    return std::nullopt;
  }
  auto admitted = reserve_buffers(
      COVERAGE_FETCHER, [&] { return coverage_phase_name(owner_.owner_id(), phase_id); },
      coverage_buffer_bytes(fetch_bytes), error);
  if (!admitted) return std::nullopt;
  // The lease is handed out beside the custody here, unlike for origin buffers, so the caller has
  // a hold on the reservation of its own.
  return CoverageAdmission{std::move(admitted->custody), std::move(admitted->lease), fetch_bytes};
}

std::optional<ResolutionAdmission> NativeCoreTransportCustody::admit_resolution_buffers(
    const state::PullCommand& command, ResourceError& error) {
  if (const Result refusal = entry_checks(RESOLUTION_SOURCE)) {
    error = *refusal;
    return std::nullopt;
  }
  if (!command.validate()) {
    error = ResourceError::Invalid;
    return std::nullopt;
  }
  if (const auto refusal = preferences_forbid(owner_, ResourceError::RecoveryRequired)) {
    error = *refusal;
    return std::nullopt;
  }
  std::string name;
  // Writing the command out may throw, so the name is made here ahead of the reservation, and the
  // callback below only returns the finished text.
  try {
    name = resolution_phase_name(owner_.owner_id(), command);
  } catch (const std::exception&) {
    error = ResourceError::Invalid;  // a command that cannot be written is refused before any lock
    return std::nullopt;
  }
  return reserve_buffers(
      RESOLUTION_SOURCE, [&] { return name; }, RESOLUTION_PHASE_BYTES, error);
}

// Passes the request on to the job once the custody proves that it is bound to it. The lease is
// tested for null as well as for equality, because two empty leases would compare equal.
std::shared_ptr<core_background::NativePublicTransportMemory>
NativeCoreTransportCustody::admit_public_transport(core_background::NativeResolutionJobMemory& job,
                                                   const state::PullCommand& command,
                                                   const transport::TransportPlan& transport_plan,
                                                   const origin::OriginPlan& origin_plan,
                                                   const state::ResolvedPull& resolved,
                                                   ResourceError& error) {
  if (const Result refusal = entry_checks(ORIGIN_ADAPTERS)) {
    error = *refusal;
    return nullptr;
  }
  // Only a custody bound to this very job may speak for it.
  if (!job_bound_ || !job_lease_ || job_lease_ != job.retained_claim()) {
    error = ResourceError::Invalid;
    return nullptr;
  }
  return job.admit_public_transport(owner_, command, transport_plan, origin_plan, resolved, error);
}

}  // namespace vellox_razod_agent::common_compute_resources::core_transport
