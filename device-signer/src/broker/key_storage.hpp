// Where the broker's keys live and how they are found, created, checked and moved into the shared
// common-compute access group: the installation key (found only), the common-compute P-256
// signing key (created on first use) and the X25519 transport secret (a generic-password item).
// Also the identity lock that serialises broker runs of one user.
//
// Nothing here keeps state between calls; every creation and move is followed by a fresh read, so
// the answer is always what is stored, even beside a writer that does not take the lock.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/fs.hpp"
#include "device-signer/src/common.hpp"
#include "platform/keychain.hpp"

namespace device_signer::broker {

inline constexpr std::string_view SHARED_ACCESS_GROUP = "QJ4WMR7KZN.vellox.common-compute.v1";
inline constexpr std::string_view SIGNER_ACCESS_GROUP = "QJ4WMR7KZN.ai.vellox.local.device-signer";
// Tags under which the common-compute signing key may be stored; new keys get the first.
inline constexpr std::array<std::string_view, 2> SIGNING_TAGS{
    "vellox.common-compute.signing-key.p256.v1", "vellox.common-compute-device-key.v1"};
inline constexpr std::string_view SIGNING_KEY_LABEL = "Vellox Common Compute signing key";
inline constexpr std::string_view SECRET_SERVICE = "vellox.common-compute.v1";
inline constexpr std::string_view SECRET_LABEL = "Vellox Common Compute secret";
inline constexpr std::string_view TRANSPORT_ACCOUNT = "transport-x25519-private-v1";
inline constexpr std::string_view IDENTITY_LOCK_NAME = "vellox-common-compute-v1.lock";

// The broker's own failures. The kind never reaches the broker's caller.
class CommonComputeBrokerError : public std::runtime_error {
 public:
  enum class Code : std::uint8_t { invalid_arguments, key_unavailable, signature_failed };
  explicit CommonComputeBrokerError(Code code);
  Code code() const noexcept { return code_; }

 private:
  Code code_;
};

// Finding keys: a look-up failed, two different keys answer, or a key is not a valid P-256 key.
class ExistingIdentityFailure : public std::runtime_error {
 public:
  enum class Code : std::uint8_t { unavailable, conflict, invalid_key };
  explicit ExistingIdentityFailure(Code code);
  Code code() const noexcept { return code_; }

 private:
  Code code_;
};

// Moving items into the shared group: copies differ, or a move left no shared copy.
class GroupMigrationFailure : public std::runtime_error {
 public:
  enum class Code : std::uint8_t { unavailable, conflict };
  explicit GroupMigrationFailure(Code code);
  Code code() const noexcept { return code_; }

 private:
  Code code_;
};

// The transport secret: missing, malformed, or not the one just stored.
class SecretStoreFailure : public std::runtime_error {
 public:
  enum class Code : std::uint8_t { unavailable, conflict };
  explicit SecretStoreFailure(Code code);
  Code code() const noexcept { return code_; }

 private:
  Code code_;
};

// A private key held by the keychain and where it is kept: "secure-enclave" or "keychain".
struct NativeKey {
  platform::keychain::Key key;
  std::string assurance;
};

// The X25519 transport private key. Its raw bytes are wiped when it goes away.
class TransportKey {
 public:
  // `raw` must be a valid 32-byte X25519 private key (checked by the caller).
  explicit TransportKey(base::Bytes raw);
  TransportKey(TransportKey&& other) noexcept;
  TransportKey& operator=(TransportKey&&) = delete;
  TransportKey(const TransportKey&) = delete;
  ~TransportKey();

  std::array<std::uint8_t, 32> public_key() const;
  // The raw shared secret with a peer's 32-byte public key; throws std::runtime_error when the
  // agreement fails.
  base::Bytes shared_secret(base::ByteView peer_public_key) const;

 private:
  base::Bytes raw_;
};

// The key operations the broker uses.
class Backend {
 public:
  virtual ~Backend() = default;
  // The installation key of `installation_id`; never created here. Throws
  // CommonComputeBrokerError(key_unavailable) when it is missing.
  virtual NativeKey installation_key(std::string_view installation_id) = 0;
  // The common-compute signing key, created when missing and `allow_create`.
  virtual NativeKey signing_key(bool allow_create) = 0;
  // The transport key, created when missing and `allow_create`.
  virtual TransportKey transport_key(bool allow_create) = 0;
};

// The backend over `keychain` for one installation tag prefix (only INSTALLATION_TAG_PREFIX is
// known; any other throws CommonComputeBrokerError(key_unavailable)). The keychain must outlive
// the backend.
std::unique_ptr<Backend> keychain_backend(std::string_view installation_tag_prefix,
                                          platform::keychain::Keychain& keychain);

// The signing key in the shared group: found, moved there from the private group when only a
// private copy exists, or created (Secure Enclave first, then software) when allowed.
NativeKey signing(platform::keychain::Keychain& keychain, bool allow_create,
                  std::string_view private_group);
// The transport key from the secret item, created and stored when missing and allowed.
TransportKey transport(platform::keychain::Keychain& keychain, bool allow_create,
                       std::string_view private_group);
// A secret's bytes from the shared group (moved there from the private group first when only a
// private copy exists), or nullopt.
std::optional<base::Bytes> read_secret(platform::keychain::Keychain& keychain,
                                       std::string_view account, std::string_view private_group);
// NativeKey of a key with its assurance word.
NativeKey identity(const platform::keychain::Key& key);
// The 65-byte public point of a valid P-256 signing key; throws
// ExistingIdentityFailure(invalid_key) otherwise.
base::Bytes public_bytes(const platform::keychain::Key& key);

// Takes the identity lock: IDENTITY_LOCK_NAME (mode 0600, empty, never removed) in the user's
// private temporary folder, which must be a folder of the effective user without group or other
// permission bits. Waits for a holder. Throws ExistingIdentityFailure(unavailable) on any failure.
base::UniqueFd acquire_identity_lock(const std::optional<std::string>& temporary_directory);
// Unlocks (flock LOCK_UN) and closes the lock's descriptor.
void release_identity_lock(base::UniqueFd& lock) noexcept;

}  // namespace device_signer::broker
