/*
 * Turns observations of a policy exchange into JSON and writes them to standard error, one record
 * per call. The nested records convert themselves first, and the policy readback record gathers
 * their results under a single event, which the emit function then serializes and writes. Startup
 * failures bypass those types and build a small record of their own. Both writers share one
 * process-wide mutex, so records from different threads do not interleave.
 */
#include <unistd.h>

#include <mutex>
#include <system_error>

#include "vellox-razod-agent/src/resources/physical_resources/native_keeper/macos_policy/macos_policy.hpp"

namespace vellox_razod_agent::physical_resources::native_keeper::macos_policy {
namespace {

// A function-local static is built on first use, and C++ makes that initialization thread-safe, so
// no start-up order has to be arranged.
std::mutex& standard_error_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

base::Json FrameObservation::to_json() const {
  base::JsonArray values;
  // Stops at the smaller of the count and the buffer size, because the count may exceed what was
  // stored. With 4 stored bytes and a count of 6, 4 values are listed while "received" still
  // reports 6.
  for (std::size_t i = 0; i < received && i < bytes.size(); ++i) values.emplace_back(bytes[i]);
  return base::JsonObject{{"bytes", base::Json(std::move(values))}, {"received", received}};
}

base::Json RootIssuerObservation::to_json() const {
  base::JsonObject record{{"original_boot_sha256", original_boot_sha256},
                          {"original_process", original_process.to_json()}};
  // Absent observed values leave their keys out entirely, unlike the endpoint and readback
  // records, which write null.
  if (observed_boot_sha256) record.insert_or_assign("observed_boot_sha256", *observed_boot_sha256);
  if (observed_process) record.insert_or_assign("observed_process", observed_process->to_json());
  record.insert_or_assign("real_uid", real_uid);
  record.insert_or_assign("effective_uid", effective_uid);
  record.insert_or_assign("validation", native_identity::validation_word(status));
  return base::Json(std::move(record));
}

base::Json EndpointObservation::to_json() const {
  return base::JsonObject{
      {"member", member ? *member : base::Json(nullptr)},
      {"issuer", issuer ? *issuer : base::Json(nullptr)},
      {"socket_path", socket_path},
      {"root_issuer", root_issuer ? root_issuer->to_json() : base::Json(nullptr)},
      {"validation", native_identity::validation_word(status)},
  };
}

base::Json PolicyReadbackObservation::to_json() const {
  // Null in "matches_retained_policy" means no comparison result was set, which readers must keep
  // apart from false.
  base::JsonObject facts{
      {"format", "vellox-native-macos-policy-observation-v1"},
      {"side", side},
      {"stage", stage},
      {"before", before ? before->to_json() : base::Json(nullptr)},
      {"after", after ? after->to_json() : base::Json(nullptr)},
      {"frame", frame.to_json()},
      {"request_prefix", request_prefix.to_json()},
      {"frame_origin", frame_origin},
      {"transport_error", transport_error ? transport_error->to_json() : base::Json(nullptr)},
      {"native_call", native_call ? *native_call : base::Json(nullptr)},
      {"matches_retained_policy",
       matches_retained_policy ? base::Json(*matches_retained_policy) : base::Json(nullptr)},
      {"operation_error", operation_error},
      {"outcome", outcome},
      {"full_domain", "Unbounded"},
  };
  return base::JsonObject{{"event", "native_macos_policy_observation"},
                          {"facts", base::Json(std::move(facts))}};
}

Status emit_keeper_observation(const PolicyReadbackObservation& observation) {
  try {
    // Serializing before taking the lock keeps other writers waiting only for the write itself.
    const std::string text = base::write_json(observation.to_json());
    std::lock_guard lock(standard_error_lock());
    native_identity::write_bounded_line(STDERR_FILENO, text, OBSERVATION_ALLOWANCE);
    return SAME;
  } catch (const std::system_error&) {
    // Only std::system_error becomes status 1; other exceptions, such as std::bad_alloc, reach the
    // caller.
    return 1;
  }
}

// Returns nothing and swallows std::system_error, so a caller cannot tell whether the line was
// written.
void observe_startup_failure(std::string_view stage, std::string_view error) {
  try {
    const base::Json line = base::JsonObject{{"error", error},
                                             {"event", "native_macos_policy_startup_failure"},
                                             {"pid", ::getpid()},
                                             {"stage", stage}};
    std::lock_guard lock(standard_error_lock());
    native_identity::write_bounded_line(STDERR_FILENO, base::write_json(line),
                                        OBSERVATION_ALLOWANCE);
  } catch (const std::system_error&) {
  }
}

}  // namespace vellox_razod_agent::physical_resources::native_keeper::macos_policy
