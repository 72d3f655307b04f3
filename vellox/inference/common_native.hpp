// Text inference on the shared network through the local razod agent: the approved call and its
// preparation, the capacity fallback rule, the validated event stream of one execution, and the
// admission that opens it. Every record validates completely at construction; derived values are
// computed at each access.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_connection.hpp"
#include "base/json.hpp"
#include "base/sha256.hpp"
#include "vellox/archive/agent_errors.hpp"
#include "vellox/inference/authority.hpp"
#include "vellox/inference/selection.hpp"

namespace vellox::inference::common_native {

using agent_errors::RazodAgentAuthorizationError;
using agent_errors::RazodAgentError;
using agent_errors::RazodAgentProtocolError;
using agent_errors::RazodAgentUnavailableError;
using authority::InferenceAuthorityV1;
using selection::ExecutionProfileV1;

inline constexpr std::size_t MAX_EVENT_BYTES = 131072;
inline constexpr double NATIVE_ADMISSION_RESPONSE_SECONDS = 31;
inline constexpr std::int64_t MIN_ACQUISITION_SECONDS = 1800;
inline constexpr std::int64_t MAX_ACQUISITION_SECONDS = 86400;
inline constexpr std::int64_t ACQUISITION_CLEANUP_SECONDS = 120;
inline constexpr std::size_t MAX_ACQUISITION_EVENT_BYTES = 256;
inline constexpr std::size_t MAX_CAPACITY_PROFILES = 16;
inline constexpr std::size_t MAX_NATIVE_REQUEST_BYTES = 1048576;
inline constexpr std::size_t MAX_NATIVE_INPUT_BYTES = 196608;
inline const std::vector<std::string_view> ERROR_CODES = {
    "cancelled",           "execution_failed",
    "cleanup_unconfirmed", "accelerator_resource_exhausted",
    "execution_timeout",   "resources_unavailable"};

// The agent answered a native admission with HTTP 409.
class NativeInferenceConflict : public RazodAgentError {
 public:
  using RazodAgentError::RazodAgentError;
};

// Whether `candidate` may stand in for `previous` when capacity is short: the same execution
// identity (the recipe may differ), the same fixed resources, fewer output tokens, at least one
// memory strictly smaller and no limit larger.
bool capacity_profile_narrows(const ExecutionProfileV1& previous,
                              const ExecutionProfileV1& candidate);

// One concrete run of an approved profile for one job and one input text.
class NativeInferenceCall {
 public:
  // Runs every call check in order; InferenceContractError at the first failure (a text that is
  // not UTF-8 throws std::invalid_argument of its own).
  NativeInferenceCall(std::optional<InferenceAuthorityV1> authority,
                      std::optional<ExecutionProfileV1> profile,
                      std::optional<std::string> download_id, std::string job_id, std::string text,
                      std::vector<ExecutionProfileV1> capacity_profiles = {});

  const InferenceAuthorityV1& authority() const noexcept { return *authority_; }
  const ExecutionProfileV1& profile() const noexcept { return *profile_; }
  const std::optional<std::string>& download_id() const noexcept { return download_id_; }
  const std::string& job_id() const noexcept { return job_id_; }
  const std::string& text() const noexcept { return text_; }
  const std::vector<ExecutionProfileV1>& capacity_profiles() const noexcept {
    return capacity_profiles_;
  }

  // 300 s plus one per started 128 KiB of the model artifact, clamped to 1800..86400.
  std::int64_t acquisition_seconds() const;
  // The job id in the hyphenated form of a UUID.
  std::string request_id() const;
  // The "vellox-native-inference-request" document.
  base::Json document() const;

 private:
  std::optional<InferenceAuthorityV1> authority_;
  std::optional<ExecutionProfileV1> profile_;
  std::optional<std::string> download_id_;
  std::string job_id_;
  std::string text_;
  std::vector<ExecutionProfileV1> capacity_profiles_;
};

// Answers whether the authority and selection behind a preparation are still current.
using Revalidate = std::function<bool()>;

// The approved plan for running one task on the network; it exists only when a one-character
// trial call passes every call check.
class NativeInferencePreparation {
 public:
  NativeInferencePreparation(std::optional<InferenceAuthorityV1> authority,
                             std::optional<ExecutionProfileV1> profile,
                             std::optional<std::string> download_id, Revalidate revalidate,
                             std::vector<ExecutionProfileV1> capacity_profiles = {});

  const InferenceAuthorityV1& authority() const noexcept { return *authority_; }
  const ExecutionProfileV1& profile() const noexcept { return *profile_; }
  const std::optional<std::string>& download_id() const noexcept { return download_id_; }
  const std::vector<ExecutionProfileV1>& capacity_profiles() const noexcept {
    return capacity_profiles_;
  }

  // Asks `revalidate` first (RazodAgentAuthorizationError "native candidate authority changed"
  // unless it answers true), then builds the call.
  NativeInferenceCall call(const std::string& job_id, const std::string& text) const;
  // The repository of the model binding of the profile's artifact and revision;
  // std::out_of_range when the authority binds none.
  std::string model_name() const;
  // SHA-256 of the "vellox-native-demand-metadata-v1" document.
  std::string metadata_fingerprint() const;

 private:
  std::optional<InferenceAuthorityV1> authority_;
  std::optional<ExecutionProfileV1> profile_;
  std::optional<std::string> download_id_;
  Revalidate revalidate_;
  std::vector<ExecutionProfileV1> capacity_profiles_;
};

// One accepted line of a native stream.
struct NativeInferenceEvent {
  std::string job_id;
  std::int64_t sequence = 0;
  std::string kind;
  std::shared_ptr<const base::Json> payload;  // the line's "payload" object, read-only
};

namespace detail {
// True for an integer proper (not a boolean, not a float) within [low, high].
bool integer(const base::Json& value, std::int64_t low, std::int64_t high);
// Refuses any number with a fraction or exponent and the non-finite constants: always throws
// std::invalid_argument "native events require exact integers".
[[noreturn]] void reject_inexact_number(std::string_view literal);
}  // namespace detail

// What the events of one execution are held to: the call's job and request ids, whether the
// model is acquired on demand, the candidate profiles and the acquisition bound.
struct NativeStreamTerms {
  std::string job_id;
  std::string request_id;
  bool acquires_model = false;  // no download named: the stream begins with acquisition
  ExecutionProfileV1 profile;
  std::vector<ExecutionProfileV1> capacity_profiles;
  std::int64_t acquisition_seconds = MIN_ACQUISITION_SECONDS;

  static NativeStreamTerms of(const NativeInferenceCall& call);
};

// The reader of one admitted native execution. It owns the agent's connection from admission to
// its end: one consumer thread pulls events; any thread may cancel or close.
class NativeInferenceStream {
 public:
  using Cancel = std::function<bool()>;
  using Clock = std::function<double()>;  // monotonic seconds

  // Stores the open exchange (head already read and checked) and the call; no I/O.
  NativeInferenceStream(std::unique_ptr<base::http_connection::Connection> connection,
                        const NativeInferenceCall& call, Cancel cancel);
  NativeInferenceStream(std::unique_ptr<base::http_connection::Connection> connection,
                        NativeStreamTerms terms, Cancel cancel, Clock clock = {});
  NativeInferenceStream(const NativeInferenceStream&) = delete;
  NativeInferenceStream& operator=(const NativeInferenceStream&) = delete;
  ~NativeInferenceStream();

  // One pass over the events. Destroying it before its end closes the stream.
  class Events {
   public:
    Events(Events&& other) noexcept : stream_(other.stream_), pulled_(other.pulled_) {
      other.stream_ = nullptr;
    }
    Events(const Events&) = delete;
    Events& operator=(const Events&) = delete;
    Events& operator=(Events&&) = delete;
    ~Events();
    // The next validated event; nullopt after the terminal event was handed out. The first pull
    // of a second pass fails with "native stream can only be consumed once".
    std::optional<NativeInferenceEvent> next();

   private:
    friend class NativeInferenceStream;
    explicit Events(NativeInferenceStream* stream) : stream_(stream) {}
    NativeInferenceStream* stream_;
    bool pulled_ = false;
    bool finished_ = false;
  };
  Events events() { return Events(this); }

  // True once the agent accepted the cancellation; false when finished, closed or refused.
  bool cancel();
  // Idempotent and safe from any thread: shuts the socket down, then closes under the response
  // lock, so a blocked read wakes before anything it reads is freed.
  void close() noexcept;
  bool closed() const noexcept { return closed_.load(); }

 private:
  void begin();
  std::optional<NativeInferenceEvent> pull();
  NativeInferenceEvent validate(const std::string& line, std::int64_t sequence);
  void complete(const base::Json& payload);
  std::string read(bool one_byte);

  std::unique_ptr<base::http_connection::Connection> connection_;
  NativeStreamTerms call_;
  Cancel cancel_;
  Clock clock_;
  std::atomic<bool> closed_ = false;
  std::mutex iteration_lock_;
  std::mutex cancel_lock_;
  bool cancel_accepted_ = false;
  std::recursive_mutex response_lock_;
  bool started_ = false;
  std::atomic<bool> done_ = false;
  bool ended_ = false;
  double started_at_;
  std::int64_t maximum_acquisition_seconds_;
  std::optional<std::int64_t> announced_acquisition_seconds_;
  double deadline_;
  bool preparing_;
  ExecutionProfileV1 selected_profile_;
  bool capacity_selected_ = false;
  bool execution_started_ = false;
  std::int64_t acquisition_events_ = 0;
  int phase_ = 0;
  std::int64_t tokens_ = 0;
  std::int64_t output_bytes_ = 0;
  base::Sha256 digest_;
  std::uint64_t wire_bytes_ = 0;
  std::uint64_t wire_limit_ = 0;
  std::int64_t sequence_ = 0;
};

// What the opener needs of the agent client: its address and session, its request lock, the AI
// member session it holds, and one control request for the cancellation.
class NativeAdmissionClient {
 public:
  virtual ~NativeAdmissionClient() = default;
  virtual const std::string& host() const = 0;
  virtual std::uint16_t port() const = 0;
  virtual const std::string& session_token() const = 0;
  virtual std::recursive_mutex& request_lock() const = 0;
  // The member session when the client holds an "ai" registration and a member session (read
  // under the request lock), else nullopt.
  virtual std::optional<std::string> ai_member_session() const = 0;
  // POST of `body` to "/razod/v2/inference/cancel" as a canonical native control request; the
  // parsed reply.
  virtual base::Json native_cancel_request(const base::Json& body) = 0;
};

// What the network path needs of the agent client: its current inference authority (nullopt when
// the answer is no authority), its download list document, and the opening of a native inference.
// Failures of the client itself are the RazodAgentError family.
class NativeAgent {
 public:
  virtual ~NativeAgent() = default;
  virtual std::optional<InferenceAuthorityV1> inference_authority() = 0;
  virtual base::Json downloads() = 0;
  virtual std::shared_ptr<NativeInferenceStream> open_native_inference(
      const NativeInferenceCall& call) = 0;
};

// Admits `call` at the agent and returns its open stream. `client` must outlive the stream.
std::shared_ptr<NativeInferenceStream> open_native_inference(
    const std::shared_ptr<NativeAdmissionClient>& client, const NativeInferenceCall& call);

}  // namespace vellox::inference::common_native
