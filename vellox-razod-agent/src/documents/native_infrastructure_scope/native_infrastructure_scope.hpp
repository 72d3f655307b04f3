// The identity of an infrastructure domain (the control-group directory that encloses a Linux
// process scope) and the error every infrastructure check reports. The agent never makes a domain
// identity; it reads, writes, compares and validates the ones stored with scopes. Plain data and
// pure functions: any thread may use them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace vellox_razod_agent::native_infrastructure_scope {

enum class InfrastructureScopeError : std::uint8_t {
  Unsupported = 0,
  Unavailable = 1,
  Unbounded = 2,
  Changed = 3,
};

// "unsupported", "unavailable", "unbounded", "changed".
std::string_view verdict(InfrastructureScopeError error);

struct NativeInfrastructureDomainIdentity {
  std::string path;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::string namespace_sha256;

  // Nothing when the domain is sound, else Unavailable: the path lies strictly below
  // "/sys/fs/cgroup" with plain names only, within 4096 bytes; inode is not 0; the namespace is
  // 64 lower-case hexadecimal digits.
  std::optional<InfrastructureScopeError> validate() const;

  // {"path":...,"device":...,"inode":...,"namespace":...} in that order. Throws
  // std::invalid_argument when the path is not valid UTF-8.
  base::Json to_json() const;
  // All four members and no other; nothing otherwise.
  static std::optional<NativeInfrastructureDomainIdentity> from_json(const base::Json& value);

  // Paths compare component by component: repeated separators, a trailing separator and "."
  // components do not count.
  friend bool operator==(const NativeInfrastructureDomainIdentity& a,
                         const NativeInfrastructureDomainIdentity& b);
};

}  // namespace vellox_razod_agent::native_infrastructure_scope
