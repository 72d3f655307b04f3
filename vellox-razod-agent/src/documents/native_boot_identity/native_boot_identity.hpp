// The identity of the machine's current boot, by which process scopes and claims tell one boot
// from the next.
#pragma once

#include <optional>
#include <string>

namespace vellox_razod_agent::native_boot_identity {

struct NativeBootIdentity {
  std::string uuid;  // lower case
  std::string sha256;
  // The boot session's identity; none when it cannot be read or is not a UUID (8-4-4-4-12
  // hexadecimal digits, not all zero). The digest covers "vellox-native-boot-identity-v1", the
  // platform and the UUID, each followed by one zero byte.
  static std::optional<NativeBootIdentity> current();
};

}  // namespace vellox_razod_agent::native_boot_identity
