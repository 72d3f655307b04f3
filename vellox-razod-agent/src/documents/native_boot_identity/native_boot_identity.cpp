/*
 * Reads the boot session from the platform, accepts it only with a well-formed UUID, and derives a
 * digest from the platform and the normalized UUID. No identity is returned when a step before the
 * digest fails.
 */
#include "vellox-razod-agent/src/documents/native_boot_identity/native_boot_identity.hpp"

#include <algorithm>
#include <string_view>

#include "base/sha256.hpp"
#include "platform/kernel_identity.hpp"

namespace vellox_razod_agent::native_boot_identity {
namespace {

bool is_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  bool nonzero = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
      continue;
    }
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
    // One digit other than 0 is enough; the hyphens are skipped above and do not count.
    nonzero = nonzero || c != '0';
  }
  return nonzero;
}

}  // namespace

std::optional<NativeBootIdentity> NativeBootIdentity::current() {
  const std::optional<platform::kernel_identity::BootSession> session =
      platform::kernel_identity::boot_session();
  if (!session || !is_uuid(session->uuid)) return std::nullopt;
  NativeBootIdentity identity;
  identity.uuid = session->uuid;
  // Lower-casing comes before hashing, so both spellings of a UUID give one digest.
  std::transform(identity.uuid.begin(), identity.uuid.end(), identity.uuid.begin(),
                 [](char c) { return (c >= 'A' && c <= 'F') ? static_cast<char>(c + 32) : c; });
  std::string message = "vellox-native-boot-identity-v1";
  // Appended as a character, since a "\0" literal would append nothing. The zero bytes keep
  // neighbouring fields apart.
  message += '\0';
  message += session->platform;
  message += '\0';
  message += identity.uuid;
  message += '\0';
  identity.sha256 = base::sha256_hex(
      base::ByteView(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
  return identity;
}

}  // namespace vellox_razod_agent::native_boot_identity
