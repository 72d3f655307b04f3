// The agent's resolution source: one POST of the canonical pull command to the coordination
// server's resolve endpoint, answered by the raw bytes of a signed resolution envelope (read later
// by the resolver, never here). The source owns its runtime and HTTP client, runs the exchange to
// completion on the calling thread, and lets any other thread cancel the fetch in flight. Under a
// native transport custody every fetch runs on a short-lived per-request source that carries a
// memory reservation for that pull and stops as soon as the custody stops permitting network I/O.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vellox-razod-agent/src/documents/state/state.hpp"
#include "vellox-razod-agent/src/models/common_compute_resources/core_transport/core_transport.hpp"
#include "vellox-razod-agent/src/resources/common_compute_resources/common_compute_resources.hpp"
#include "vellox-razod-agent/src/resources/development_reach/development_reach.hpp"
#include "vellox-razod-agent/src/stores/runtime_resolution/runtime_resolution.hpp"

namespace vellox_razod_agent::resolution_http {

using runtime_resolution::ResolutionBytes;
using runtime_resolution::ResolutionSourceError;
using runtime_resolution::ResolutionSourceFailure;

inline constexpr std::string_view RESOLVE_PATH = "/v1/razod/resolve";
inline constexpr std::string_view REQUEST_CONTENT_TYPE = "application/vnd.vellox.razod-pull+json";
inline constexpr std::string_view RESOLUTION_CONTENT_TYPE =
    "application/vnd.vellox.razod-resolution+json";
inline constexpr std::string_view USER_AGENT = "vellox-razod-agent/0.0.0";
inline constexpr std::uint64_t MAX_RESOLUTION_BYTES = 16777216;
inline constexpr std::chrono::milliseconds CONNECT_TIMEOUT{10000};
inline constexpr std::chrono::milliseconds OVERALL_TIMEOUT{30000};
inline constexpr std::chrono::milliseconds CANCEL_POLL{25};
// What admit_resolution_buffers reserves for one pull.
inline constexpr std::uint64_t RESOLUTION_WORK_BYTES = 2222981120;
inline constexpr const char* DROP_THREAD_NAME = "vellox-resolution-runtime-drop";

// The built-in resolve endpoint: "https://" + the coordination host of the build + the path.
std::string_view built_in_endpoint() noexcept;

// The parts of an endpoint URL the checks look at, and its serialised text.
struct EndpointUrl {
  std::string serialized;
  std::string scheme;
  bool hierarchical = false;
  std::string user;
  std::optional<std::string> password;
  std::string host;                   // an IPv6 literal keeps its brackets
  std::optional<std::uint16_t> port;  // only when written
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};
// Throws ResolutionSourceFailure(InvalidResponse) for text that is not an absolute URL.
EndpointUrl parse_endpoint(std::string_view text);

// Both throw ResolutionSourceFailure(InvalidResponse).
void validate_endpoint(const EndpointUrl& endpoint, bool allow_loopback);
void validate_loopback_endpoint(const EndpointUrl& endpoint);
// The canonical JSON of the command and one newline; throws InvalidResponse.
std::string canonical_request_body(const state::PullCommand& command);
// Nothing for 200, otherwise the error the status stands for.
std::optional<ResolutionSourceError> map_status(std::uint16_t status) noexcept;

// The fetch in flight's registration: a single boolean watch that starts false. The sender stays
// in the source's slot; sending true, or dropping the sender, stops the exchange that watches the
// receiver.
struct RegistrationState;
class RegistrationReceiver {
 public:
  explicit RegistrationReceiver(std::shared_ptr<RegistrationState> state);
  RegistrationReceiver(RegistrationReceiver&& other) noexcept;
  RegistrationReceiver& operator=(RegistrationReceiver&&) = delete;
  RegistrationReceiver(const RegistrationReceiver&) = delete;
  ~RegistrationReceiver();
  // True once true was sent or the sender has gone.
  bool changed() const;

 private:
  std::shared_ptr<RegistrationState> state_;
};
class RegistrationSender {
 public:
  explicit RegistrationSender(std::shared_ptr<RegistrationState> state);
  RegistrationSender(RegistrationSender&& other) noexcept;
  RegistrationSender& operator=(RegistrationSender&&) = delete;
  RegistrationSender(const RegistrationSender&) = delete;
  ~RegistrationSender();  // closes the channel for every receiver
  // Sends true when a receiver is still watching; reports whether one was.
  bool signal();

 private:
  std::shared_ptr<RegistrationState> state_;
};
std::pair<RegistrationSender, RegistrationReceiver> make_registration();

class HttpsResolutionSource final : public runtime_resolution::ResolutionSource {
 public:
  using Custody = common_compute_resources::core_transport::NativeCoreTransportCustody;

  // A plain source on the built-in endpoint.
  static std::unique_ptr<HttpsResolutionSource> create();
  // A source under `custody` (released on error): the custody's private loopback endpoint when
  // it names one, else the built-in endpoint.
  static std::unique_ptr<HttpsResolutionSource> new_native(std::unique_ptr<Custody> custody);
  static std::unique_ptr<HttpsResolutionSource> build(std::string endpoint, bool loopback,
                                                      std::unique_ptr<Custody> custody);
  ~HttpsResolutionSource() override;
  HttpsResolutionSource(const HttpsResolutionSource&) = delete;
  HttpsResolutionSource& operator=(const HttpsResolutionSource&) = delete;

  RegistrationReceiver register_fetch();
  void clear();
  std::string fetch_registered(const state::PullCommand& command,
                               const std::atomic<bool>* cancelled,
                               std::optional<RegistrationReceiver> receiver);

  std::string fetch(const state::PullCommand& command) override;
  ResolutionBytes fetch_native_job_with_cancel(
      const state::PullCommand& command, const std::atomic<bool>& cancelled,
      const std::shared_ptr<common_compute_resources::NativeResolutionJobMemory>& job_memory)
      override;
  ResolutionBytes fetch_owned_with_cancel(const state::PullCommand& command,
                                          const std::atomic<bool>& cancelled) override;
  std::string fetch_with_cancel(const state::PullCommand& command,
                                const std::atomic<bool>& cancelled) override;
  void cancel() override;

  // Where the endpoint's host is really reached and whom it trusts (a development build's
  // override); kept by the per-request sources of a custody.
  void set_reach(development_reach::Reach reach) { reach_ = std::move(reach); }

  const EndpointUrl& endpoint() const noexcept { return endpoint_; }
  bool loopback() const noexcept { return loopback_; }
  bool has_custody() const noexcept { return custody_ != nullptr; }

 private:
  // The exchange is driven to its end on the fetching thread; a source holds its runtime from
  // construction until it is dropped, and no fetch runs without it.
  struct Runtime {};
  struct Client {
    bool no_proxy = false;
  };
  HttpsResolutionSource(EndpointUrl endpoint, bool loopback, std::unique_ptr<Custody> custody);
  // `job`: the native job whose reserved memory the fetch claims; none reserves its own.
  ResolutionBytes fetch_under_custody(const state::PullCommand& command,
                                      const std::atomic<bool>& cancelled,
                                      common_compute_resources::NativeResolutionJobMemory* job);

  std::optional<Runtime> runtime_;
  EndpointUrl endpoint_;
  std::optional<Client> client_;
  std::unique_ptr<Custody> custody_;
  development_reach::Reach reach_;
  std::mutex slot_mutex_;
  std::optional<RegistrationSender> slot_;
  bool loopback_ = false;
};

// The agent's resolution source for an owner: under native custody a source with a resolution
// custody retained from the owner, otherwise a plain one on the built-in endpoint. Throws
// ResolutionSourceFailure(Unavailable) when the owner cannot say which.
std::unique_ptr<HttpsResolutionSource> open_core_resolution_source(
    common_compute_resources::CommonComputeResourceOwner& owner,
    development_reach::Reach reach = {});

}  // namespace vellox_razod_agent::resolution_http
