// Text capsules: the private file snapshots that bind a public model identity to model files on
// this machine, and the approved model roots those files must stay inside.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "vellox/archive/gguf.hpp"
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

inline constexpr std::size_t MAX_DIALOGUE_TEMPLATE_BYTES = 524288;
inline constexpr std::int64_t MAX_TRAINING_CONTEXT = 16777216;
inline constexpr std::string_view STOCK_DIALOGUE_PROFILE = "stock-gguf-v0";
inline constexpr std::string_view CHAT_TEMPLATE_KEYS[] = {"tokenizer.chat_template",
                                                          "tokenizer.chat_template.default"};

// The template itself when the stock dialogue profile can render prompts with it.
const std::string& validate_dialogue_template(const base::Json& value);

// What a GGUF bundle declares about itself, independent of file names, paths and times.
struct GgufCapsuleIdentity {
  std::string architecture;
  std::string quantization;  // the tensor type names, sorted, joined by "+"
  std::int64_t training_context = 0;
  std::string tensor_schema_sha256;
  std::string chat_template;
};

// One registered local GGUF model: the public capsule bound to its member files, their
// registration snapshots, the approved roots they must stay inside, the dialogue template and
// the origin's per-file digests. `private_fingerprint` binds all of it together.
struct RegisteredTextCapsule {
  contracts::TextCapsuleV0 capsule;
  std::vector<std::filesystem::path> private_files;
  std::string private_fingerprint;
  std::optional<std::string> dialogue_template = std::nullopt;
  std::optional<std::string> dialogue_template_sha256 = std::nullopt;
  std::vector<std::filesystem::path> approved_roots = {};
  std::vector<PrivateFileSnapshot> snapshots = {};
  std::vector<std::string> expected_sha256 = {};

  // The record's consistency and the present state of its roots and member paths.
  void validate() const;
  // Proves every member is still the very file registered and still inside its roots, and
  // returns its fresh index; CapsuleChangedError otherwise.
  std::vector<gguf::GGUFIndex> revalidate() const;
  // The capsule document with its dialogue identity, for the worker: no path, no snapshot.
  base::Json worker_capsule() const;

  friend bool operator==(const RegisteredTextCapsule&, const RegisteredTextCapsule&) = default;
};

// Registered capsules keyed by capsule id, fixed at construction.
class TextCapsuleRegistry {
 public:
  using Registrations = std::vector<std::pair<std::string, RegisteredTextCapsule>>;

  // Validates each registration and refuses a repeated capsule id.
  explicit TextCapsuleRegistry(std::vector<RegisteredTextCapsule> registrations);

  // Every complete GGUF bundle of LM Studio's models root. No program is ever started: the
  // inventory is taken from the walk of the root alone, so nothing planted in the root (such as a
  // file named ".vellox-no-lms-cli") can run. Bundles refused with CapsuleRegistryError are left
  // out; any other error fails the whole call.
  static TextCapsuleRegistry from_lmstudio(const std::filesystem::path& models_root);

  // A copy in registry order: the caller may change it freely.
  Registrations registrations() const { return entries_; }
  const RegisteredTextCapsule& resolve(const std::string& capsule_id) const;

 private:
  Registrations entries_;
};

struct BundleRegistration {
  std::filesystem::path approved_root;  // already approved
  std::string display_name;
  std::string source_class;
  std::string source_identity;
  std::vector<std::string> expected_sha256 = {};
};

namespace detail {

// One GGUF bundle (its members in shard order, inside the approved root) as a validated
// registration. Reads two snapshots and the GGUF header structures of each member, never a
// whole file.
RegisteredTextCapsule register_bundle(const std::vector<std::filesystem::path>& files,
                                      const BundleRegistration& bundle);

GgufCapsuleIdentity gguf_capsule_identity(const std::vector<gguf::GGUFIndex>& indexes);
std::string private_capsule_fingerprint(const contracts::TextCapsuleV0& capsule,
                                        const std::vector<PrivateFileSnapshot>& snapshots,
                                        const std::vector<std::string>& origin_sha256 = {});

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
