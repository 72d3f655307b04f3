// Text capsules: the private file snapshots that bind a public model identity to model files on
// this machine, and the approved model roots those files must stay inside.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "vellox/inference/contracts.hpp"

namespace vellox::inference::capsules {

// An approved root, a bundle or a capsule that cannot be registered or used.
class CapsuleRegistryError : public contracts::InferenceContractError {
 public:
  using contracts::InferenceContractError::InferenceContractError;
};
// A capsule member that is not the plain file it must be, cannot be sampled, or has changed.
class CapsuleChangedError : public CapsuleRegistryError {
 public:
  using CapsuleRegistryError::CapsuleRegistryError;
};

inline constexpr std::size_t FILE_SAMPLE_BYTES = 65536;

// A fixed-cost reading of one opened model file. Two snapshots of one file are equal only when
// nothing they observe changed in between.
struct PrivateFileSnapshot {
  std::filesystem::path path;  // the caller's path, not resolved
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t bytes = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  std::string sample_sha256;
  std::string fingerprint;  // "file-v1:" + 64 hexadecimal digits

  // Holds the private path: for the private capsule fingerprint only, never sent out.
  base::Json private_dict() const;
  friend bool operator==(const PrivateFileSnapshot&, const PrivateFileSnapshot&) = default;
};

namespace detail {

// Opened without following a final link and without blocking (a FIFO at the path cannot stall
// the caller); status, samples and size all come from the one descriptor.
PrivateFileSnapshot snapshot(const std::filesystem::path& path);
// Exactly `size` bytes at `offset`; CapsuleChangedError when they cannot be read.
base::Bytes read_exact_at(int fd, std::int64_t size, std::int64_t offset);
// The canonical absolute root; refused when it is not an existing directory written without
// links or ".." components.
std::filesystem::path approved_root(const std::filesystem::path& value);
// Whether the link-resolved `path` is one of `roots` or lies beneath one (whole components).
bool within_approved_roots(const std::filesystem::path& path,
                           const std::vector<std::filesystem::path>& roots) noexcept;

}  // namespace detail

}  // namespace vellox::inference::capsules
