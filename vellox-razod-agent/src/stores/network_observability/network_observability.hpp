// The node's network identity: its Ed25519 network signing key, kept as the 32 raw secret bytes in
// "network-observability-ed25519" beside the agent's state database. The file is created once,
// exclusively and owner-only, and is accepted afterwards only while it is still a private, single
// link, 32-byte regular file of this user. The key signs what the node tells the coordination
// server and its peers; its public key's SHA-256 is the node's peer id.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string_view>

#include "base/bytes.hpp"

namespace vellox_razod_agent::network_observability {

inline constexpr std::string_view SIGNING_KEY_FILE = "network-observability-ed25519";
inline constexpr std::size_t SIGNING_KEY_BYTES = 32;

enum class NetworkObservabilityError : std::uint8_t { InvalidConfig, State, Thread };
// "network_observability_invalid_config", "network_observability_state",
// "network_observability_thread".
std::string_view code(NetworkObservabilityError error) noexcept;

class NetworkObservabilityFailure : public std::runtime_error {
 public:
  explicit NetworkObservabilityFailure(NetworkObservabilityError error);
  NetworkObservabilityError error() const noexcept { return error_; }

 private:
  NetworkObservabilityError error_;
};

// An Ed25519 key pair built from its 32-byte seed. The seed is wiped when the key is dropped.
class NetworkSigningKey {
 public:
  // Throws std::invalid_argument unless `seed` is 32 bytes.
  explicit NetworkSigningKey(base::ByteView seed);
  NetworkSigningKey(const NetworkSigningKey& other);
  NetworkSigningKey& operator=(const NetworkSigningKey&) = delete;
  ~NetworkSigningKey();

  const std::array<std::uint8_t, 32>& public_key() const noexcept { return public_key_; }
  std::array<std::uint8_t, 64> sign(base::ByteView message) const;

 private:
  std::array<std::uint8_t, 32> seed_{};
  std::array<std::uint8_t, 32> public_key_{};
};

// The key of an existing key file: the entry itself (a final link is not followed) must be a
// regular file of exactly 32 bytes with one link, no group or other permission bit, owned by the
// effective user. Throws NetworkObservabilityFailure(State).
NetworkSigningKey read_signing_key(const std::filesystem::path& path);

// The key of the file at `path`, made first when nothing is there: 32 bytes of the system's
// random source written into a file created exclusively with mode 0600 and synchronised. A file
// another process created meanwhile is read instead. Throws NetworkObservabilityFailure(State);
// a file left incomplete by a failed write is refused until it is removed.
NetworkSigningKey load_or_create_network_signing_key(const std::filesystem::path& path);

}  // namespace vellox_razod_agent::network_observability
