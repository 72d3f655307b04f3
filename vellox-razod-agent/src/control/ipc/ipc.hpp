// The agent's local control API: an HTTP/1.1 server on 127.0.0.1 whose every request passes a
// fixed gate (loopback peer, exact host, session token, no browser origin, origin-form target),
// then one body class, then the route table. Connections carry one request each.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/joined_threads.hpp"
#include "base/json.hpp"
#include "base/waiting_connections.hpp"
#include "vellox-razod-agent/src/compute/common_compute_requester_service/common_compute_requester_service.hpp"
#include "vellox-razod-agent/src/documents/state/state.hpp"
#include "vellox-razod-agent/src/runtime/inference_runtime/inference_runtime.hpp"
#include "vellox-razod-agent/src/runtime/localize_runtime/localize_runtime.hpp"
#include "vellox-razod-agent/src/runtime/network_runtime/network_runtime.hpp"

namespace vellox_razod_agent::ipc {

enum class IpcError : std::uint8_t { InvalidToken, BindFailed, ServerStopped, ServerPanicked };
std::string_view code(IpcError error) noexcept;

class IpcFailure : public std::runtime_error {
 public:
  explicit IpcFailure(IpcError error);
  IpcError error() const noexcept { return error_; }

 private:
  IpcError error_;
};

// ---- Requests and responses --------------------------------------------------------------------

using Headers = std::vector<std::pair<std::string, std::string>>;  // names in lower case

// The value of a header that occurs exactly once with tab or visible ASCII bytes only.
std::optional<std::string_view> single_header(const Headers& headers, std::string_view name);
bool has_header(const Headers& headers, std::string_view name);

// The head of a request as it arrived; the body is read only once a body class admitted it.
struct RequestHead {
  std::string method;
  std::string target;  // raw, as on the request line
  std::string path;    // the target before any "?", not decoded
  bool has_query = false;
  std::string version;
  Headers headers;
  sockaddr_storage peer{};
};

// Parses a head as it arrived (the request line and the header lines, without the blank line
// after them) into `head`: the method, target, path and version, and the fields with their names
// in lower case and their values trimmed. False when malformed.
bool parse_head(std::string_view text, RequestHead& head);

enum class BodyOutcome : std::uint8_t { Complete, TooLarge, Failed };

// Reads the body of the request on its connection.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Collects the whole body, at most `limit` bytes, before `deadline`. `still_admitted` is asked
  // before the first wait, after every chunk and at least every `interval`; a false answer ends
  // the collection as Failed.
  virtual BodyOutcome collect(std::size_t limit, std::chrono::steady_clock::time_point deadline,
                              std::chrono::milliseconds interval,
                              const std::function<bool()>& still_admitted, std::string& out) = 0;
  // True when the request announces no body at all (no transfer-encoding, no content-length or
  // exactly "0").
  virtual bool announces_no_body() const = 0;
};

// What a response hands over once its head is written: the raw connection (non-blocking), the
// bytes that arrived after the request head, and the server's write limit for that head. The
// connection stays open until the call returns.
struct UpgradedConnection {
  int fd = -1;
  std::string pending;
};

struct IpcResponse {
  int status = 200;
  Headers headers;
  std::string body;
  // Held until the last byte of the body was written or the connection failed.
  std::vector<std::shared_ptr<void>> retained;
  // A streamed body, written after `body`: chunks in order until none is left; a throw ends the
  // connection. The headers then carry the body's own framing ("content-length" when known).
  std::function<std::optional<std::string>()> stream;
  // A protocol switch: the head is written as given (no body, no "content-length") and the
  // connection is handed over on the serving thread.
  std::function<void(UpgradedConnection)> upgrade;

  // {"error": code} in the control canonical form, with the common headers.
  static IpcResponse error(int status, std::string_view code);
  // The document in the control canonical form, with the common headers; a document that cannot
  // be written (beyond the thread's document limit) answers 500 "internal_error".
  static IpcResponse document(int status, const base::Json& value);
  // Bytes already in the control canonical form, with the common headers.
  static IpcResponse canonical_bytes(int status, std::string body);
  // 503 with an empty body and no headers: nothing was admitted.
  static IpcResponse unadmitted();
};

// Compact JSON, members sorted by key bytes, one line feed at the end.
std::string control_canonical(const base::Json& value);

// The download list may be longer than one document: it is written record by record, each record
// one document under this thread's limit, into at most DOWNLOAD_LIST_BOUND bytes. Nothing when a
// record does not fit its limit or the list passes the bound; otherwise the same bytes as the
// list's control canonical form.
inline constexpr std::size_t DOWNLOAD_LIST_BOUND = 8388608;
std::optional<std::string> downloads_document(const state::DownloadList& list);

// ---- Per-thread document limit -----------------------------------------------------------------

// The bound of one document written or read on this thread; 0 means none.
std::size_t current_document_limit() noexcept;
// Puts a limit in force until it goes away, at the normal end or while unwinding, and then
// restores the one before.
class ScopedDocumentLimit {
 public:
  explicit ScopedDocumentLimit(std::size_t limit) noexcept;
  ~ScopedDocumentLimit();
  ScopedDocumentLimit(const ScopedDocumentLimit&) = delete;
  ScopedDocumentLimit& operator=(const ScopedDocumentLimit&) = delete;

 private:
  std::size_t previous_;
};
// Runs `job` under `limit` and returns its result.
template <class F>
decltype(auto) scoped_limit(std::size_t limit, F&& job) {
  ScopedDocumentLimit guard(limit);
  return std::forward<F>(job)();
}

// A byte sink that stores nothing and only counts what is written to it.
class DocumentSize {
 public:
  explicit DocumentSize(std::uint64_t count = 0) noexcept : count_(count) {}
  // The bytes taken (all of them), or the error "control document size" when the count would
  // pass 64 bits; the count is then unchanged.
  std::variant<std::size_t, std::string_view> write(std::string_view bytes) noexcept;
  // Writes everything; false on the first failed write or one that takes nothing.
  bool write_all(std::string_view bytes) noexcept;
  std::uint64_t count() const noexcept { return count_; }

 private:
  std::uint64_t count_;
};
// Writes `value` as compact JSON into `sink` a scalar or a bracket at a time, so the document's
// text is never held whole; false when a write fails.
bool write_compact(const base::Json& value, DocumentSize& sink);
// Whether `value` must be refused under this thread's limit: its compact JSON plus the final
// line feed is longer than the limit, or cannot be measured. Never measures without a limit.
bool check_single_document(const base::Json& value);

// ---- Admission ---------------------------------------------------------------------------------

// A gate of a fixed number of permits, taken without waiting.
class PermitGate {
 public:
  explicit PermitGate(std::size_t permits) : free_(permits) {}
  // Null when no permit is free; the permit returns when the last copy is released.
  std::shared_ptr<void> try_take();
  std::size_t available() const;

 private:
  mutable std::mutex mutex_;
  std::size_t free_;
};

// The response memory of control requests, accounted against the owner's control memory.
class ControlCustody {
 public:
  virtual ~ControlCustody() = default;
  // A reservation of `bytes`, released with its last copy; null when refused.
  virtual std::shared_ptr<void> allocate_response(std::size_t bytes) = 0;
  virtual bool currently_permitted(const std::shared_ptr<void>& reservation) = 0;
  virtual bool product_inference_permitted() = 0;
  // Whether an installed native control programme is in force, which makes the server serve in
  // its hardened mode; none when that cannot be told (the bind then fails).
  virtual std::optional<bool> installed_native_control() { return false; }
};

// A control custody over a fixed byte budget.
class ByteBudgetCustody final : public ControlCustody {
 public:
  explicit ByteBudgetCustody(std::size_t budget, bool product_inference = true,
                             std::optional<bool> installed = false)
      : state_(std::make_shared<State>(budget)),
        product_inference_(product_inference),
        installed_(installed) {}
  std::shared_ptr<void> allocate_response(std::size_t bytes) override;
  bool currently_permitted(const std::shared_ptr<void>& reservation) override;
  bool product_inference_permitted() override { return product_inference_; }
  std::optional<bool> installed_native_control() override { return installed_; }
  // Withdraws (or restores) the permission of every reservation.
  void withdraw(bool withdrawn);
  std::size_t reserved_bytes() const;

 private:
  struct State {
    explicit State(std::size_t budget_bytes) : budget(budget_bytes) {}
    mutable std::mutex mutex;
    std::size_t budget;
    std::size_t reserved = 0;
    bool withdrawn = false;
  };
  std::shared_ptr<State> state_;
  bool product_inference_;
  std::optional<bool> installed_;
};

// The native core's control custody as the server uses it: response memory from the metadata pool
// and the product inference permission.
class NativeControlCustody final : public ControlCustody {
 public:
  explicit NativeControlCustody(repository::ControlCustodyHandle custody)
      : custody_(std::move(custody)) {}
  std::shared_ptr<void> allocate_response(std::size_t bytes) override;
  bool currently_permitted(const std::shared_ptr<void>& reservation) override;
  bool product_inference_permitted() override;
  const repository::ControlCustodyHandle& custody() const { return custody_; }

 private:
  repository::ControlCustodyHandle custody_;
};

// ---- The shared agent behind its lock ----------------------------------------------------------

// An exception that escapes an operation while the lock is held poisons it: from then on every
// caller sees it as unavailable.
class SharedAgent {
 public:
  explicit SharedAgent(network_runtime::SharedNetworkAgent agent) : agent_(std::move(agent)) {}

  class Guard {
   public:
    Guard(std::unique_lock<std::mutex> lock, SharedAgent& owner)
        : lock_(std::move(lock)), owner_(&owner) {}
    network_runtime::SharedNetworkAgent* operator->() { return &owner_->agent_; }
    network_runtime::SharedNetworkAgent& operator*() { return owner_->agent_; }
    void poison() { owner_->poisoned_ = true; }

   private:
    std::unique_lock<std::mutex> lock_;
    SharedAgent* owner_;
  };
  // Empty when poisoned.
  std::optional<Guard> lock();
  // Without waiting: empty when the lock is held elsewhere or poisoned.
  std::optional<Guard> try_lock();
  bool poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  network_runtime::SharedNetworkAgent agent_;
};

// ---- The server --------------------------------------------------------------------------------

// Shared state of every request.
struct IpcState {
  std::shared_ptr<SharedAgent> agent;
  std::string authority;  // "127.0.0.1:<port>", the only accepted host
  std::array<std::uint8_t, 32> token{};
  std::shared_ptr<ControlCustody> custody;
  PermitGate request_class{2};  // the streamed exchanges: requester and inference bodies
  PermitGate authority_slots{2};
  PermitGate control_bodies{2};
  // The common-compute requester service the requester route runs commands on.
  std::shared_ptr<common_compute_requester_service::CommonComputeRequesterService> requester =
      std::make_shared<common_compute_requester_service::UnavailableRequesterService>();
  // The native inference service, started by the first admitted run, behind its own lock.
  std::mutex native_inference_mutex;
  std::shared_ptr<inference_runtime::NativeInferenceService> native_inference;
  inference_runtime::NativeInferenceStarter start_native_inference =
      inference_runtime::unavailable_service;
  // The localize execution service the localize sessions run against.
  std::shared_ptr<localize_runtime::LocalizeRuntime> localize =
      std::make_shared<localize_runtime::UnavailableLocalizeRuntime>();
  // Tests only: unix time source; empty means the system clock.
  std::function<std::optional<std::uint64_t>()> clock;
};

// 64 lower-case hex digits to 32 bytes; throws IpcFailure(InvalidToken).
std::array<std::uint8_t, 32> parse_session_token(std::string_view text);
// Constant time over the 32 bytes; false unless `presented` is 64 lower-case hex digits.
bool token_matches(const std::array<std::uint8_t, 32>& token, std::string_view presented) noexcept;

// Answers one admitted request: the gate, the body class, the route.
IpcResponse dispatch_request(IpcState& state, const RequestHead& head, BodyReader& body);
// The route table, for a request whose body has been collected.
IpcResponse dispatch(IpcState& state, const RequestHead& head, const std::string& body);
std::optional<std::uint64_t> unix_now(const IpcState& state);

// At `max_connections` the connection that has waited longest for its head gives way to a new one
// (closed unanswered); with none waiting so, the new one is closed.
struct ServerLimits {
  std::chrono::milliseconds head_timeout{5000};
  std::size_t max_head_bytes = 16384;
  std::size_t max_connections = 64;
  std::chrono::milliseconds write_timeout{10000};
};

// The hardened policy under an installed native control programme: 2 connections at once
// (refused, not queued, beyond; as in the standard mode, one still waiting for its head gives way
// to a new one), loopback peers only, one request per connection, 5 seconds for
// the head, at most 32 header fields in a 65536-byte read buffer, no upgrades, and the network
// reserve's pressure maintained every 100 milliseconds without waiting for the agent's lock.
struct InstalledControlLimits {
  std::size_t connections = 2;
  std::chrono::milliseconds head_timeout{5000};
  std::size_t read_buffer_bytes = 65536;
  std::size_t max_header_fields = 32;
  std::chrono::milliseconds maintenance_period{100};
  std::chrono::milliseconds write_timeout{10000};
  // Tests only: runs in place of the reserve maintenance step, under the agent's lock.
  std::function<void(network_runtime::SharedNetworkAgent&)> maintenance;
};

class LoopbackIpcServer {
 public:
  // Binds 127.0.0.1:`port` (0: any free port) and serves on the thread "vellox-razod-ipc";
  // returns once it serves. Throws IpcFailure.
  // Under a custody that reports an installed native control programme it serves in the
  // installed-control mode.
  static std::unique_ptr<LoopbackIpcServer> bind_shared_on_port(
      std::shared_ptr<SharedAgent> agent, std::string_view session_token, std::uint16_t port,
      std::shared_ptr<ControlCustody> custody = nullptr, ServerLimits limits = {},
      InstalledControlLimits installed_limits = {});
  ~LoopbackIpcServer();
  LoopbackIpcServer(const LoopbackIpcServer&) = delete;
  LoopbackIpcServer& operator=(const LoopbackIpcServer&) = delete;

  // "http://127.0.0.1:<port>".
  const std::string& endpoint() const noexcept { return endpoint_; }
  std::uint16_t port() const noexcept { return port_; }
  IpcState& state() noexcept { return *state_; }
  bool installed_control() const noexcept { return installed_; }
  // Stops serving, ends open connections and joins; throws IpcFailure(ServerPanicked) when the
  // server thread failed. Later calls do nothing.
  void close();

 private:
  LoopbackIpcServer() = default;
  void serve();
  // A connection as the cap admits it, with its place among those waiting for their heads.
  struct Admitted;
  std::shared_ptr<Admitted> admit(int fd, PermitGate& permits);
  void serve_connection(Admitted& admitted, sockaddr_storage peer);
  void serve_installed();
  void serve_installed_connection(Admitted& admitted, sockaddr_storage peer);

  std::shared_ptr<IpcState> state_;
  ServerLimits limits_;
  InstalledControlLimits installed_limits_;
  bool installed_ = false;
  std::string endpoint_;
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::atomic<bool> failed_{false};   // the serving ended by a failure: ServerPanicked
  std::atomic<bool> stopped_{false};  // the serving ended by an accept error: ServerStopped
  std::atomic<bool> connection_panicked_{false};
  bool closed_ = false;
  std::mutex connections_mutex_;
  std::condition_variable connections_done_;
  std::set<int> connections_;
  std::size_t connection_threads_ = 0;  // those not yet counted out
  base::WaitingConnections waiting_heads_;
  // The connection cap of the serving mode, made at the bind; outlives every connection thread.
  std::unique_ptr<PermitGate> connection_permits_;
  // Touched by the serving thread, then by close() once that is joined.
  base::JoinedThreads<> threads_;
};

}  // namespace vellox_razod_agent::ipc
