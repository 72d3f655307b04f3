/*
 * Keeps the Ed25519 seed of the node in a private file and turns it into a key pair that signs.
 * Loading reads an existing file through strict checks, or else creates one exclusively and falls
 * back to reading if another caller was faster. File and random source errors, like refused files,
 * end in the same State failure. Temporary seed buffers and the key object each wipe their own
 * copy.
 */
#include "vellox-razod-agent/src/stores/network_observability/network_observability.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include "base/crypto.hpp"
#include "base/fs.hpp"

namespace vellox_razod_agent::network_observability {
namespace {

[[noreturn]] void state_failure() {
  throw NetworkObservabilityFailure(NetworkObservabilityError::State);
}

// Wipes a secret buffer on every way out of the scope that holds it.
template <class Buffer>
struct Wiped {
  // Keeps a reference and takes the size only on destruction, so a buffer that is still empty here
  // and filled later is wiped in full. The buffer must be declared before its guard.
  explicit Wiped(Buffer& wiped) : buffer(wiped) {}
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { base::crypto::secure_zero(std::span(buffer.data(), buffer.size())); }

  Buffer& buffer;
};

// The mask 077 selects the group and other bits: 0600 and 0400 give 0 and pass, 0640 gives 040 and
// is refused.
bool private_key_file(const base::FileStatus& status) {
  return status.is_regular() && status.size == SIGNING_KEY_BYTES && (status.mode & 077) == 0 &&
         status.link_count == 1 && status.owner == ::geteuid();
}

// Looks at the entry itself, so a symbolic link shows up as a link and fails the regular file
// check. A missing entry and a failed lookup both give nullopt.
std::optional<base::FileStatus> inspect(const std::filesystem::path& path) {
  try {
    return base::lstat_path(path);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

}  // namespace

std::string_view code(NetworkObservabilityError error) noexcept {
  switch (error) {
    case NetworkObservabilityError::InvalidConfig:
      return "network_observability_invalid_config";
    case NetworkObservabilityError::State:
      return "network_observability_state";
    case NetworkObservabilityError::Thread:
      return "network_observability_thread";
  }
  return "network_observability_state";
}

NetworkObservabilityFailure::NetworkObservabilityFailure(NetworkObservabilityError error)
    : std::runtime_error(std::string(code(error))), error_(error) {}

NetworkSigningKey::NetworkSigningKey(base::ByteView seed) {
  if (seed.size() != seed_.size()) throw std::invalid_argument("an Ed25519 seed has 32 bytes");
  std::copy(seed.begin(), seed.end(), seed_.begin());
  public_key_ = base::crypto::ed25519_public_key(seed_);
}

// No move constructor exists beside this one, so moving a key copies it, and each object wipes its
// own seed.
NetworkSigningKey::NetworkSigningKey(const NetworkSigningKey& other)
    : seed_(other.seed_), public_key_(other.public_key_) {}

NetworkSigningKey::~NetworkSigningKey() { base::crypto::secure_zero(seed_); }

std::array<std::uint8_t, 64> NetworkSigningKey::sign(base::ByteView message) const {
  return base::crypto::ed25519_sign(seed_, message);
}

NetworkSigningKey read_signing_key(const std::filesystem::path& path) {
  const std::optional<base::FileStatus> entry = inspect(path);
  if (!entry || !private_key_file(*entry)) state_failure();
  std::array<std::uint8_t, SIGNING_KEY_BYTES> seed{};
  const Wiped wipe{seed};
  try {
    const base::ReadableFile file = base::open_read_only(path, base::Links::Refuse);
    // The file read must be the entry that was inspected.
    if (file.status.identity() != entry->identity() || !private_key_file(file.status) ||
        !base::read_exact_at(file.fd.get(), seed, 0)) {
      // This failure is not a std::system_error, so it passes the handler below unchanged.
      state_failure();
    }
  } catch (const std::system_error&) {
    state_failure();
  }
  return NetworkSigningKey(seed);
}

NetworkSigningKey load_or_create_network_signing_key(const std::filesystem::path& path) {
  std::error_code missing;
  // Status follows links, so a dangling link counts as not found. The exclusive open below then
  // reports that the file exists, and read_signing_key refuses the link. Any other status error
  // also goes on to that open.
  if (std::filesystem::status(path, missing).type() != std::filesystem::file_type::not_found &&
      !missing) {
    return read_signing_key(path);
  }
  base::Bytes seed;
  const Wiped wipe{seed};
  try {
    seed = base::crypto::random_bytes(SIGNING_KEY_BYTES);
  } catch (const std::exception&) {
    state_failure();
  }
  try {
    base::UniqueFd fd = base::open_file(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    base::write_all(fd.get(), seed);
    // Synchronised before the key is handed out, so the node does not start using an identity that
    // a crash could erase.
    base::sync_fd(fd.get());
    fd.close();
  } catch (const std::system_error& error) {
    // Another caller made the file first: its key wins.
    if (error.code() == std::errc::file_exists) return read_signing_key(path);
    state_failure();
  }
  const std::optional<base::FileStatus> made = inspect(path);
  if (!made || !private_key_file(*made)) state_failure();
  return NetworkSigningKey(seed);
}

}  // namespace vellox_razod_agent::network_observability
