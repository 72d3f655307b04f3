/*
 * Checks, stores and compares the identity of a cgroup domain: its path, device, inode and
 * namespace digest. Paths are handled as lists of components, so different spellings of one path
 * are treated alike. Parsing checks only the JSON's shape, so a parsed identity still has to go
 * through validate(). No function here touches the file system.
 */
#include "vellox-razod-agent/src/documents/native_infrastructure_scope/native_infrastructure_scope.hpp"

#include <stdexcept>
#include <vector>

#include "base/text.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/records.hpp"

namespace vellox_razod_agent::native_infrastructure_scope {
namespace {

// The components of an absolute or relative path: "/" first for an absolute one, then the names,
// empty and "." components dropped.
std::vector<std::string_view> components(std::string_view path) {
  // "/sys//fs/./cgroup/" gives "/", "sys", "fs", "cgroup". A ".." is kept for the caller to judge.
  // The parts are views into the path, which must outlive them.
  std::vector<std::string_view> parts;
  if (path.starts_with('/')) parts.emplace_back("/");
  std::size_t at = 0;
  // After the last component, at becomes size + 1, which ends the loop. An at equal to the size
  // yields one empty part, which is dropped.
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(at, end - at);
    if (!part.empty() && part != ".") parts.push_back(part);
    at = end + 1;
  }
  return parts;
}

}  // namespace

std::string_view verdict(InfrastructureScopeError error) {
  switch (error) {
    case InfrastructureScopeError::Unsupported:
      return "unsupported";
    case InfrastructureScopeError::Unavailable:
      return "unavailable";
    case InfrastructureScopeError::Unbounded:
      return "unbounded";
    case InfrastructureScopeError::Changed:
      break;
  }
  // Changed arrives here through its break, and so would a value outside the enumeration.
  return "changed";
}

std::optional<InfrastructureScopeError> NativeInfrastructureDomainIdentity::validate() const {
  constexpr auto bad = InfrastructureScopeError::Unavailable;
  static const std::vector<std::string_view> root = {"/", "sys", "fs", "cgroup"};
  const std::vector<std::string_view> parts = components(path);
  // The domain must lie below the root: "/sys/fs/cgroup" itself has four parts and is refused.
  if (parts.size() <= root.size()) return bad;
  for (std::size_t i = 0; i < root.size(); ++i) {
    if (parts[i] != root[i]) return bad;
  }
  if (path.size() > 4096) return bad;
  if (inode == 0) return bad;
  for (const std::string_view part : parts) {
    // The prefix check is purely textual, so "/sys/fs/cgroup/../x" would pass it while pointing
    // outside the root.
    if (part == "..") return bad;
  }
  if (!common_compute_runtime::is_digest_text(namespace_sha256)) return bad;
  return std::nullopt;
}

base::Json NativeInfrastructureDomainIdentity::to_json() const {
  // A path may hold arbitrary bytes, but JSON text must be UTF-8, so such a path throws instead of
  // being altered.
  if (!base::is_valid_utf8(path)) throw std::invalid_argument("domain path is not UTF-8");
  return base::JsonObject{
      {"path", path}, {"device", device}, {"inode", inode}, {"namespace", namespace_sha256}};
}

std::optional<NativeInfrastructureDomainIdentity> NativeInfrastructureDomainIdentity::from_json(
    const base::Json& value) {
  // Exactly four members are required, so an unknown extra one is refused and not ignored.
  if (!value.is_object() || value.as_object().size() != 4) return std::nullopt;
  const base::JsonObject& object = value.as_object();
  const base::Json* path = object.find("path");
  const base::Json* device = object.find("device");
  const base::Json* inode = object.find("inode");
  const base::Json* space = object.find("namespace");
  if (!path || !device || !inode || !space || !path->is_string() || !space->is_string()) {
    return std::nullopt;
  }
  const std::optional<std::uint64_t> device_number = device->to_uint64();
  const std::optional<std::uint64_t> inode_number = inode->to_uint64();
  if (!device_number || !inode_number) return std::nullopt;
  return NativeInfrastructureDomainIdentity{.path = path->as_string(),
                                            .device = *device_number,
                                            .inode = *inode_number,
                                            .namespace_sha256 = space->as_string()};
}

bool operator==(const NativeInfrastructureDomainIdentity& a,
                const NativeInfrastructureDomainIdentity& b) {
  return a.device == b.device && a.inode == b.inode && a.namespace_sha256 == b.namespace_sha256 &&
         components(a.path) == components(b.path);
}

}  // namespace vellox_razod_agent::native_infrastructure_scope
