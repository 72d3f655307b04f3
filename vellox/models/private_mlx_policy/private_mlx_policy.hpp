// The policy that gates the private MLX readers, and the only ways those readers touch the file
// system: opening an input below a read root, approving a restore's destination below a write
// root, and checking a restore's planned sizes against the policy's budgets.
//
// Private reading is off unless the caller builds an enabled policy with explicit roots; the
// default policy refuses every operation. Roots are resolved once, at construction; every file
// operation resolves its own path again and compares the result with them.
//
// Errors: std::invalid_argument for a policy built with a bad setting; errors::VelloxError for
// refusals (a disabled policy, unavailable or linked paths, paths outside the roots, files that
// cannot be opened without following links or are not regular files); errors::FormatError for
// sizes over their limits. Where an operating-system failure is the reason, it stays nested.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fs.hpp"

namespace vellox::private_mlx_policy {

inline constexpr std::int64_t COMPILED_MAX_ARCHIVE_BYTES = std::int64_t{1} << 44;
inline constexpr std::int64_t COMPILED_MAX_MANIFEST_BYTES = std::int64_t{1} << 25;
inline constexpr std::int64_t COMPILED_MAX_OUTPUT_BYTES = std::int64_t{1} << 44;
inline constexpr std::int64_t COMPILED_MAX_WORKING_BYTES = std::int64_t{1} << 44;
inline constexpr std::int64_t COMPILED_MAX_MEMORY_BYTES = std::int64_t{1} << 29;
inline constexpr std::int64_t MIN_MEMORY_BYTES = std::int64_t{1} << 27;
inline constexpr std::int64_t DEFAULT_DISK_RESERVE_BYTES = std::int64_t{1} << 26;

// The limits and the legacy switch, each defaulting to its most permissive allowed value.
struct PrivateMlxLimits {
  std::int64_t max_archive_bytes = COMPILED_MAX_ARCHIVE_BYTES;
  std::int64_t max_manifest_bytes = COMPILED_MAX_MANIFEST_BYTES;
  std::int64_t max_output_bytes = COMPILED_MAX_OUTPUT_BYTES;
  std::int64_t max_working_bytes = COMPILED_MAX_WORKING_BYTES;
  std::int64_t max_memory_bytes = COMPILED_MAX_MEMORY_BYTES;
  std::int64_t disk_reserve_bytes = DEFAULT_DISK_RESERVE_BYTES;
  bool allow_legacy_readers = true;
};

// An immutable, validated policy. Roots are stored resolved (absolute, free of links, "." and
// ".."), in the caller's order, duplicates kept.
class PrivateMlxReadPolicy {
 public:
  struct Fields {
    bool enabled = false;
    std::vector<std::filesystem::path> read_roots;
    std::vector<std::filesystem::path> write_roots;
    PrivateMlxLimits limits;
  };

  // The disabled policy: no roots, every limit at its default.
  PrivateMlxReadPolicy() : PrivateMlxReadPolicy(Fields{}) {}
  // Validates every limit, then normalises the read roots and the write roots in order; throws
  // std::invalid_argument with the first failing check's message.
  explicit PrivateMlxReadPolicy(Fields fields);

  // An enabled policy over the given roots and limits, validated like any other.
  static PrivateMlxReadPolicy enabled_for(std::vector<std::filesystem::path> read_roots,
                                          std::vector<std::filesystem::path> write_roots,
                                          PrivateMlxLimits limits = {});

  bool enabled() const noexcept { return fields_.enabled; }
  const std::vector<std::filesystem::path>& read_roots() const noexcept {
    return fields_.read_roots;
  }
  const std::vector<std::filesystem::path>& write_roots() const noexcept {
    return fields_.write_roots;
  }
  std::uint64_t max_archive_bytes() const noexcept { return u(fields_.limits.max_archive_bytes); }
  std::uint64_t max_manifest_bytes() const noexcept { return u(fields_.limits.max_manifest_bytes); }
  std::uint64_t max_output_bytes() const noexcept { return u(fields_.limits.max_output_bytes); }
  std::uint64_t max_working_bytes() const noexcept { return u(fields_.limits.max_working_bytes); }
  std::uint64_t max_memory_bytes() const noexcept { return u(fields_.limits.max_memory_bytes); }
  std::uint64_t disk_reserve_bytes() const noexcept { return u(fields_.limits.disk_reserve_bytes); }
  bool allow_legacy_readers() const noexcept { return fields_.limits.allow_legacy_readers; }
  const Fields& fields() const noexcept { return fields_; }

 private:
  static std::uint64_t u(std::int64_t value) noexcept { return static_cast<std::uint64_t>(value); }
  Fields fields_;
};

bool operator==(const PrivateMlxReadPolicy& a, const PrivateMlxReadPolicy& b);

// The default argument of every private reader's entry point: it refuses them all.
const PrivateMlxReadPolicy& disabled_private_mlx_policy();

// Returns when `policy` is enabled; otherwise errors::VelloxError "private MLX readers are
// disabled; an explicit app-owned policy is required". Looks at nothing else.
void require_private_policy(const PrivateMlxReadPolicy& policy);

// A root as the policy stores it: home prefix expanded, not a link itself, strictly resolved, a
// directory. Throws std::invalid_argument.
std::filesystem::path normalize_private_root(const std::filesystem::path& value);

// The strictly resolved `path` once it lies inside one of `roots` (normalised roots); throws
// errors::VelloxError naming the file by `label`.
std::filesystem::path require_inside_roots(const std::filesystem::path& path,
                                           const std::vector<std::filesystem::path>& roots,
                                           std::string_view label);

// Opens an input file for reading at offset 0: enabled policy, last component no link, resolved
// location inside a read root, opened beneath that root with no link in any component, a regular
// file no larger than `maximum_bytes` (the policy's max_archive_bytes when absent). The caller
// owns the descriptor; a failed call leaves nothing open.
base::ReadableFile open_private_regular(const std::filesystem::path& path,
                                        const PrivateMlxReadPolicy& policy, std::string_view label,
                                        std::optional<std::uint64_t> maximum_bytes = {});

// Approves the path at which a restore is about to create its output and returns it spelled
// through the resolved parent. The path must not exist and must not be a link; its parent must
// exist, not be a link, have no link in the part of its chain that does not exist yet nor at the
// first level that does, and resolve inside a write root. Creates and reserves nothing.
std::filesystem::path validate_private_destination(const std::filesystem::path& path,
                                                   const PrivateMlxReadPolicy& policy,
                                                   std::string_view label);

// Compares planned sizes with max_output_bytes and max_working_bytes, output first; throws
// errors::FormatError. Does not look at `enabled`: its callers have passed the gate.
void check_working_budget(const PrivateMlxReadPolicy& policy, std::int64_t output_bytes,
                          std::int64_t working_bytes);

// ---- Memory of a restore ------------------------------------------------------------------------

// The working buffers of one restore that are alive at once, counted against max_memory_bytes.
// Throws errors::FormatError with `exceeded_message` when a reservation would pass the limit.
class MemoryMeter {
 public:
  MemoryMeter(std::uint64_t limit, std::string exceeded_message)
      : limit_(limit), exceeded_message_(std::move(exceeded_message)) {}
  void acquire(std::uint64_t bytes);
  void release(std::uint64_t bytes) noexcept { live_ -= bytes < live_ ? bytes : live_; }
  std::uint64_t live() const noexcept { return live_; }
  std::uint64_t peak() const noexcept { return peak_; }
  std::uint64_t limit() const noexcept { return limit_; }

 private:
  std::uint64_t limit_;
  std::string exceeded_message_;
  std::uint64_t live_ = 0;
  std::uint64_t peak_ = 0;
};

// A reservation on a meter, released when it goes (a null meter counts nothing).
class MemoryLease {
 public:
  MemoryLease(MemoryMeter* meter, std::uint64_t bytes) : meter_(meter) { resize(bytes); }
  ~MemoryLease() { resize_down(0); }
  MemoryLease(const MemoryLease&) = delete;
  MemoryLease& operator=(const MemoryLease&) = delete;
  void resize(std::uint64_t bytes);

 private:
  void resize_down(std::uint64_t bytes) noexcept;
  MemoryMeter* meter_;
  std::uint64_t bytes_ = 0;
};

}  // namespace vellox::private_mlx_policy
