// One agent at a time owns the per-user shared root: it holds the exclusive lock on "owner.lock",
// keeps the shared session token in "ipc-token" and, once its control API is bound, publishes
// where it listens in "owner.json". Every other agent started for the same root is a member that
// reads and checks the rendezvous and the token. Every file of the root is a private file
// (regular, mode 0600, owned by the effective user) that appears only by an atomic rename.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/bytes.hpp"
#include "base/fs.hpp"
#include "vellox-razod-agent/src/resources/platform_state_rollout/platform_state_rollout.hpp"
#include "vellox-razod-agent/src/resources/shared_runtime_owner/retained_directory.hpp"

namespace vellox_razod_agent::shared_runtime_owner {

enum class SharedRuntimeOwnerError : std::uint8_t {
  UnsafeRoot,
  UnsafeFile,
  InvalidToken,
  OwnerNotReady,
  InvalidRendezvous,
  Io,
};
std::string_view display_text(SharedRuntimeOwnerError error);  // "shared_runtime_unsafe_root", ...
std::string_view debug_name(SharedRuntimeOwnerError error);    // "UnsafeRoot", ...

template <class T>
using OwnerResult = std::variant<T, SharedRuntimeOwnerError>;
using OwnerOutcome = std::optional<SharedRuntimeOwnerError>;  // none is success

inline constexpr std::string_view OWNER_LOCK = "owner.lock";
inline constexpr std::string_view IPC_TOKEN = "ipc-token";
inline constexpr std::string_view OWNER_RENDEZVOUS = "owner.json";
inline constexpr std::string_view TELEMETRY_PREFERENCE = "telemetry-preference.json";
inline constexpr std::uint64_t MAX_RENDEZVOUS_BYTES = 2048;
inline constexpr std::uint64_t TOKEN_FILE_BYTES = 65;
inline constexpr std::string_view DISABLED_TELEMETRY_PREFERENCE =
    "{\"schema\":1,\"enabled\":false}\n";
inline constexpr std::uint64_t SHARED_RUNTIME_PROTOCOL = 2;
inline constexpr auto ELECTION_WAIT = std::chrono::seconds(3);
inline constexpr auto ELECTION_RETRY = std::chrono::milliseconds(25);

// The content of "owner.json", members in written (ascending key) order.
struct SharedRuntimeRendezvous {
  std::string agent_capability = "vellox-common-k2k-agent-v1";
  std::string agent_sha256;
  std::string contract = "vellox-common-k2k-runtime-v1";
  std::string format = "vellox-common-k2k-owner";
  std::string host = "127.0.0.1";
  std::uint32_t owner_pid = 0;
  std::uint16_t port = 0;
  std::uint64_t protocol = 0;
  std::string token_sha256;
  std::uint64_t version = 1;

  // Compact JSON followed by a newline.
  std::string serialize() const;
  // Exactly the ten members with their types, and nothing but white space after the object.
  static std::optional<SharedRuntimeRendezvous> parse(std::string_view text);
  bool validate(std::string_view token, std::uint64_t protocol,
                std::string_view agent_sha256) const;
  friend bool operator==(const SharedRuntimeRendezvous&, const SharedRuntimeRendezvous&) = default;
};

// The owner handle. Dropping it removes its own "owner.json" (only when that file is still the
// one it wrote) and releases the lock; the token, the lock file and the preference stay. A new
// owner writes its own launch token to "ipc-token".
class SharedRuntimeOwner {
 public:
  SharedRuntimeOwner(std::filesystem::path root,
                     retained_directory::RetainedDirectoryCustody custody, std::string token,
                     std::string agent_sha256, std::optional<std::uint16_t> previous_port,
                     base::UniqueFd lock);
  ~SharedRuntimeOwner();
  SharedRuntimeOwner(const SharedRuntimeOwner&) = delete;
  SharedRuntimeOwner& operator=(const SharedRuntimeOwner&) = delete;

  const std::filesystem::path& root() const noexcept { return root_; }
  const std::string& token() const noexcept { return token_; }
  const std::string& agent_sha256() const noexcept { return agent_sha256_; }
  std::optional<std::uint16_t> previous_port() const noexcept { return previous_port_; }

  // The directory chain, the root's mode and owner, and the held lock file are still what the
  // election found. Only reads status; safe from any thread.
  bool verify_retained_custody() const;
  OwnerResult<SharedRuntimeRendezvous> publish(std::uint16_t port, std::uint64_t protocol);
  // Removes "owner.json" when it is still the one this owner published, so that members stop
  // finding it before its control server closes. Never fails; the next election removes a file
  // left behind.
  void withdraw_rendezvous() noexcept;
  OwnerOutcome bootstrap_disabled_observability();

  // The platform state's schema-6 rollout, run before the common agent state is opened and before
  // `publish`. The guard: custody held, the root still private, no rendezvous published.
  platform_state_rollout::Outcome require_offline_platform_state() const;
  // Records once what the state was before schema 6 (keeping a byte copy of an older database)
  // and re-proves that record at every later start.
  std::variant<platform_state_rollout::PlatformStateRolloutReceipt,
               platform_state_rollout::PlatformStateRolloutError>
  prepare_platform_state_rollout();
  // Puts the preserved backup back in place of the schema-6 database, keeping the discarded one;
  // `current` and `backup` are the digests the operator confirms.
  std::variant<platform_state_rollout::PlatformStateRollbackReceipt,
               platform_state_rollout::PlatformStateRolloutError>
  rollback_platform_state(std::string_view current, std::string_view backup, bool discard);

 private:
  std::filesystem::path root_;
  retained_directory::RetainedDirectoryCustody custody_;
  std::string token_;
  std::string agent_sha256_;
  std::optional<std::uint16_t> previous_port_;
  base::UniqueFd lock_;
};

struct SharedRuntimeMember {
  SharedRuntimeRendezvous rendezvous;
  std::string token;
};

// Owner or member.
using SharedRuntimeElection =
    std::variant<std::shared_ptr<SharedRuntimeOwner>, SharedRuntimeMember>;

using ElectionWait = std::function<void(std::chrono::milliseconds)>;

// Called once per process, before any other file of the root is written. A member that finds the
// lock held but the owner's files not yet written retries every 25 ms for about 3 seconds.
OwnerResult<SharedRuntimeElection> elect_shared_runtime(const std::filesystem::path& root,
                                                        std::string_view token,
                                                        std::uint64_t protocol);
OwnerResult<SharedRuntimeElection> elect_shared_runtime_with_wait(const std::filesystem::path& root,
                                                                  std::string_view token,
                                                                  std::uint64_t protocol,
                                                                  const ElectionWait& wait);

// The routines every file of the root goes through.
std::string sha256_hex(base::ByteView bytes);
bool valid_token(std::string_view token);  // 64 characters of 0-9 and a-f
OwnerOutcome ensure_private_root(const std::filesystem::path& root);
OwnerResult<base::Bytes> read_private_file(const std::filesystem::path& path, std::uint64_t limit);
OwnerResult<std::string> read_private_token(const std::filesystem::path& path);
OwnerOutcome write_private_atomic(const std::filesystem::path& root, std::string_view name,
                                  std::string_view bytes);
// The SHA-256 of this process's executable, read in 64 KiB blocks.
OwnerResult<std::string> agent_executable_sha256();

}  // namespace vellox_razod_agent::shared_runtime_owner
