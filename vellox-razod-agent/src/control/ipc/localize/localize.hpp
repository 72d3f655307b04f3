// Localize runtime sessions: the quarn product's localize client switches one control connection
// to the private protocol "vellox-localize-v1". Admission checks the request head, the member, a
// streamed-exchange permit and 20 MiB of session memory, answers 101, and hands the connection to
// one session thread that runs exactly one localize operation over framed bytes while the
// connection's serving thread supervises it (deadlines, member permission, memory).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vellox-razod-agent/src/control/ipc/ipc.hpp"
#include "vellox-razod-agent/src/runtime/common_localize_io/common_localize_io.hpp"
#include "vellox-razod-agent/src/runtime/localize_runtime/localize_runtime.hpp"

namespace vellox_razod_agent::ipc::localize {

using localize_runtime::LocalizeProductServiceError;
using localize_runtime::LocalizeRuntimeTerminalOutcome;

inline constexpr std::string_view PROTOCOL = "vellox-localize-v1";
inline constexpr std::uint64_t SESSION_MEMORY_BYTES = 20971520;
inline constexpr std::size_t SESSION_STACK_BYTES = 2097152;
inline constexpr std::uint32_t MAX_REQUEST_FRAME = 6291456;
inline constexpr std::uint32_t MAX_RESULT_FRAME = 67108864;

struct Operation {
  enum class Kind : std::uint8_t {
    Bootstrap,
    Provision,
    Download,
    CancelDownload,
    Runtime,
    Recover
  };
  Kind kind = Kind::Bootstrap;
  LocalizeRuntimeTerminalOutcome outcome = LocalizeRuntimeTerminalOutcome::Fail;  // Recover only
  // "Bootstrap", ..., "Recover(Cancel)".
  std::string name() const;
};

// "/razod/v2/localize" and everything under "/razod/v2/localize/".
bool is_path(std::string_view path);
// The operation a valid upgrade request names; InvalidArguments otherwise.
std::variant<Operation, LocalizeProductServiceError> operation(const RequestHead& head);
// 400 for invalid arguments, invalid binding and unsafe path; 429 for a pipeline failure; 503
// otherwise.
IpcResponse error_response(const LocalizeProductServiceError& failure);
// Admits the session and answers 101 (the session runs once the head is out), or refuses.
IpcResponse dispatch(IpcState& state, const RequestHead& head, BodyReader& body);

// The session's revocable permission, shared by everything that acts for it.
class Gate {
 public:
  explicit Gate(std::function<bool()> predicate) : predicate_(std::move(predicate)) {}
  // Open, and the member still permitted.
  bool permitted() const { return open_.load(std::memory_order_acquire) && predicate_(); }
  // Closes the gate; true when it was open.
  bool close() { return open_.exchange(false); }
  void end() { open_.store(false, std::memory_order_seq_cst); }

 private:
  std::function<bool()> predicate_;
  std::atomic<bool> open_{true};
};

// The worker host handed to the localize service: every call first asks the gate.
class MemberHost final : public localize_runtime::LocalizeWorkerHost {
 public:
  MemberHost(std::shared_ptr<localize_runtime::LocalizeWorkerHost> inner,
             std::shared_ptr<Gate> gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}
  localize_runtime::HoldResult reserve_request_memory(std::uint64_t bytes) override;
  localize_runtime::HoldResult reserve_artifact_memory(std::uint64_t bytes) override;
  std::uint64_t spawn(localize_runtime::LocalizeLaunch launch) override;
  std::uint64_t verify_recovery(std::string_view worker_record) override;

 private:
  localize_runtime::HoldResult wrap(localize_runtime::HoldResult result) const;
  std::shared_ptr<localize_runtime::LocalizeWorkerHost> inner_;
  std::shared_ptr<Gate> gate_;
};

// ---- Session paths and operations --------------------------------------------------------------

struct Paths {
  std::filesystem::path bootstrap_release;
  std::filesystem::path service_program;
  std::filesystem::path state_dir;
};

// From the agent's program path and HOME; UnsafePath when either gives nothing safe.
std::variant<Paths, LocalizeProductServiceError> installed_paths(
    const std::filesystem::path& program);
// Absolute, no "." or ".." component, UTF-8, at most 4096 bytes, no control character.
bool normal_absolute(const std::filesystem::path& path);
// The parent of `path` and every directory above it are real directories (no symbolic link);
// the parent is the effective user's own and shut to group and others.
std::optional<LocalizeProductServiceError> private_state_parent(const std::filesystem::path& path);

using common_localize_io::ByteInput;
using common_localize_io::RuntimeWriter;

// One kind-0x00 frame's payload.
std::variant<std::string, LocalizeProductServiceError> begin(ByteInput& reader);
std::optional<LocalizeProductServiceError> write_document(RuntimeWriter& writer,
                                                          std::string_view payload);
std::optional<LocalizeProductServiceError> write_error(localize_runtime::LocalizeRuntime& runtime,
                                                       RuntimeWriter& writer,
                                                       const LocalizeProductServiceError& failure);

// What one session runs with.
struct SessionContext {
  Operation operation;
  Paths paths;
  std::shared_ptr<localize_runtime::LocalizeInstalledBootstrapRelease> release;
  std::shared_ptr<MemberHost> host;
  std::shared_ptr<localize_runtime::LocalizeRuntime> runtime;
  std::function<std::optional<std::uint64_t>()> clock;
};

// The operation over the session's reader and writer; sets `begun` once the request frame of an
// operation that reads one has arrived.
std::optional<LocalizeProductServiceError> run(const SessionContext& session, ByteInput& reader,
                                               RuntimeWriter& writer, std::atomic<bool>& begun);

}  // namespace vellox_razod_agent::ipc::localize
