// What the control API's native inference routes use of the native inference service: the request
// and request-id forms, the verified inference authority, the execution context a run is admitted
// under, and the service itself. The service and the content binding authority that verifies the
// authority are not part of this build: the product answers through the stand-ins below, which
// refuse every run and hold no authority.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "vellox-razod-agent/src/compute/common_compute_requester_service/common_compute_requester_service.hpp"
#include "vellox-razod-agent/src/resources/content_binding/content_binding.hpp"

namespace vellox_razod_agent::network_runtime::native_inference_permission {
class NativeInferencePermission;
}  // namespace vellox_razod_agent::network_runtime::native_inference_permission

namespace vellox_razod_agent::inference_runtime {

using common_compute_requester_service::CommonComputeRequesterContext;

// 36 characters: lower-case hex digits with "-" at positions 8, 13, 18 and 23 and nowhere else.
bool request_id(std::string_view text) noexcept;

inline constexpr std::string_view REQUEST_FORMAT = "vellox-native-inference-request";
inline constexpr std::size_t MAX_REQUEST_TEXT_BYTES = 196608;

// The run request. Its text is wiped when the request is dropped.
struct NativeInferenceRequest {
  std::string format;
  std::uint64_t version = 0;
  std::string request_id;
  std::string authority_sha256;
  std::string profile_sha256;
  std::vector<std::string> capacity_profile_sha256s;
  std::optional<std::string> download_id;
  std::string text;

  NativeInferenceRequest() = default;
  NativeInferenceRequest(const NativeInferenceRequest&) = default;
  NativeInferenceRequest(NativeInferenceRequest&&) = default;
  NativeInferenceRequest& operator=(const NativeInferenceRequest&) = default;
  NativeInferenceRequest& operator=(NativeInferenceRequest&&) = default;
  ~NativeInferenceRequest();

  // The members by name: unknown, repeated or missing required ones and wrong kinds give none.
  static std::optional<NativeInferenceRequest> read(const base::Json& value);
  // The written form: the list only when not empty, the download only when present.
  base::Json to_json() const;
  // The format, the version that goes with the download's presence, the id and digest forms, at
  // most 16 distinct candidates other than the profile, and 1 to 196608 bytes of text without NUL.
  bool validate() const;
};

using content_binding::VerifiedInferenceAuthority;

enum class NativeInferenceAdmissionError : std::uint8_t {
  Unauthorized,
  Unavailable,
  ModelUnavailable,
  State,
};
std::string_view debug_name(NativeInferenceAdmissionError error) noexcept;

// What one admitted run executes under.
struct NativeInferenceContext {
  CommonComputeRequesterContext requester;
  network_runtime::CommonComputeProductAuthorization authorization;
  std::shared_ptr<const VerifiedInferenceAuthority> authority;
  std::shared_ptr<network_runtime::native_inference_permission::NativeInferencePermission>
      permission;
  // The finished download the run reads its model from; none for a model acquired on demand.
  std::optional<std::string> download_id;
};

// The refusals of a submission, as the installed runners name them.
enum class SubmitRefusal : std::uint8_t { Resources, Other };

// The run's budget, as the service sees it.
class RunBudget {
 public:
  virtual ~RunBudget() = default;
  virtual bool currently_permitted() const = 0;
  virtual bool for_owner(const NativeInferenceContext& context) const = 0;
  // The chunk held together with a reference to the budget.
  virtual std::shared_ptr<const std::string> wrap_bytes(std::string chunk) const = 0;
};

// The event lines of one run, as the service produces them.
class EventStream {
 public:
  virtual ~EventStream() = default;
  // The next chunk of event lines; none at the end. Throws when the run fails mid-stream.
  virtual std::optional<std::shared_ptr<const std::string>> next() = 0;
};

class NativeInferenceService {
 public:
  virtual ~NativeInferenceService() = default;
  virtual bool has_active_request() = 0;
  virtual bool is_finished() = 0;
  // Cancels the active request `request_id` when `context` owns it; false when nothing was
  // cancelled, none on a service failure.
  virtual std::optional<bool> cancel_owned(const CommonComputeRequesterContext& context,
                                           std::string_view request_id) = 0;
  virtual std::variant<std::unique_ptr<EventStream>, SubmitRefusal> submit_admitted(
      const NativeInferenceContext& context, std::string_view member_session,
      NativeInferenceRequest request, std::shared_ptr<RunBudget> budget) = 0;
};

// Starts a service for the first admitted run; null when it cannot start.
using NativeInferenceStarter = std::function<std::shared_ptr<NativeInferenceService>(
    const NativeInferenceContext& context, std::shared_ptr<RunBudget> budget)>;

// The product's: the native inference service is not part of this build.
std::shared_ptr<NativeInferenceService> unavailable_service(const NativeInferenceContext&,
                                                            std::shared_ptr<RunBudget>);

}  // namespace vellox_razod_agent::inference_runtime
