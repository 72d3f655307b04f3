// The AI inference authority: its packaged file staged into the private content-adapter tree under
// a memory admission of the common resource owner, and the staged file opened as a verified
// authority. The publisher program and the document are held as bound files whose identity is
// pinned at open and re-checked before every use; the document's bytes are admitted under the
// resource owner for as long as the authority lives. An opened authority never changes and is
// shared between threads.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs.hpp"
#include "vellox-razod-agent/src/resources/content_binding/staging.hpp"

namespace vellox_razod_agent::content_binding {

inline constexpr std::uint64_t MAX_AUTHORITY_BYTES = 4194304;
inline constexpr std::size_t MAX_AUTHORITY_DEPTH = 25;
inline constexpr std::string_view AUTHORITY_FILE = "inference-authority-v1.json";
inline constexpr std::string_view OPEN_DOMAIN =
    "vellox-ai-initial-authority-read-and-retained-bytes-v1";
inline constexpr std::string_view STAGING_DOMAIN = "vellox-ai-packaged-authority-staging-v1";
inline constexpr std::string_view RESPONSE_DOMAIN = "vellox-ai-authority-http-response-wrapper-v1";
inline constexpr std::uint64_t RESPONSE_MEMORY_BYTES = 65536;

using common_compute_resources::CommonComputeMemoryLease;
using common_compute_resources::CommonComputeResourceOwner;

// Absolute, no "." or ".." component, every ancestor a real directory (no link above the file).
Check direct_path(const std::filesystem::path& path);
// The staged authority document of the binding; Invalid without an authority digest.
Result<std::filesystem::path> authority_path(const std::filesystem::path& state_root,
                                             const VerifiedContentBinding& binding);
// Brackets and strings balance, at most 25 levels open, 1 to 4 MiB.
bool validate_structure(std::string_view bytes);
// A canonical "vellox-inference-authority" of version 1, 2 or 3 with the contents its version
// asks for; Invalid otherwise.
Check validate_document(std::string_view bytes);

// The memory an authority's bytes are admitted under, with the owner's identity.
class InitialAuthorityMemory {
 public:
  // 16 MiB plus 128 bytes per document byte, under a fresh reservation name of `domain`.
  static Result<std::shared_ptr<InitialAuthorityMemory>> reserve_for(
      const InitialAuthorityOwner& owner, const VerifiedContentBinding& binding, std::uint64_t size,
      std::string_view domain);
  bool permitted() const;
  // Storage, with the memory-permission line on standard error, once the claim is withdrawn.
  Check require() const;
  bool same_owner(const InitialAuthorityMemory& other) const;
  CommonComputeResourceOwner& owner() { return owner_; }

 private:
  InitialAuthorityMemory(CommonComputeResourceOwner owner, std::filesystem::path database,
                         std::string epoch, std::shared_ptr<CommonComputeMemoryLease> claim)
      : owner_(std::move(owner)),
        database_(std::move(database)),
        epoch_(std::move(epoch)),
        claim_(std::move(claim)) {}
  CommonComputeResourceOwner owner_;
  std::filesystem::path database_;
  std::string epoch_;
  std::shared_ptr<CommonComputeMemoryLease> claim_;
};

// One opened file whose identity is pinned at open.
class BoundFile {
 public:
  enum class Kind : std::uint8_t { StagingSource, AuthorityDocument, PublisherProgram };
  // UnsafeAdapter for a path or file that breaks its kind's rules.
  static Result<BoundFile> open(const std::filesystem::path& path, std::string_view sha256,
                                Kind kind);
  Check revalidate() const;
  // Reads the file to its end (once), proving size and digest; the bytes unless it is a program.
  Result<std::string> read_bytes(std::string_view sha256, const InitialAuthorityMemory* memory);
  const std::filesystem::path& path() const { return path_; }
  std::uint64_t size() const { return snapshot_.size; }

 private:
  BoundFile() = default;
  std::filesystem::path path_;
  base::FileStatus snapshot_;
  base::UniqueFd fd_;
  Kind kind_ = Kind::StagingSource;
};

// The verified authority of a binding: both bound files, both digests, the bytes and the memory.
class BoundInferenceAuthority final : public VerifiedInferenceAuthority {
 public:
  // Nothing for a binding without an authority digest; Storage without an owner.
  static Result<std::shared_ptr<const BoundInferenceAuthority>> open(
      const std::filesystem::path& state_root, const VerifiedContentBinding& binding,
      const std::optional<InitialAuthorityOwner>& owner);

  const std::string& sha256() const override { return authority_sha256_; }
  const std::string& document() const override { return bytes_; }
  bool revalidate() const override { return !check(); }
  std::shared_ptr<MemoryHold> reserve_http_response_memory() const override;

  // The re-check with its error: the memory, both files, the memory again.
  Check check() const;
  bool same_document(const BoundInferenceAuthority& other) const;
  bool matches_publisher(const std::filesystem::path& path, std::string_view sha256) const;
  bool memory_permitted() const { return memory_ && memory_->permitted(); }
  const std::string& publisher_sha256() const { return publisher_sha256_; }

 private:
  BoundInferenceAuthority(BoundFile publisher, BoundFile document, std::string publisher_sha256,
                          std::string authority_sha256, std::string bytes,
                          std::shared_ptr<InitialAuthorityMemory> memory)
      : publisher_(std::move(publisher)),
        document_(std::move(document)),
        publisher_sha256_(std::move(publisher_sha256)),
        authority_sha256_(std::move(authority_sha256)),
        bytes_(std::move(bytes)),
        memory_(std::move(memory)) {}
  BoundFile publisher_;
  BoundFile document_;
  std::string publisher_sha256_;
  std::string authority_sha256_;
  std::string bytes_;
  std::shared_ptr<InitialAuthorityMemory> memory_;
};

// The owner with its adopted identity; Storage (and the owner-identity line) when it has none.
Result<InitialAuthorityOwner> from_live_resource_owner(const CommonComputeResourceOwner& owner);

// Copies the packaged authority at `source` into the tree under the owner's memory admission and
// proves the copy; an existing target is only verified. The staged document's path.
Result<std::filesystem::path> stage(const std::filesystem::path& state_root,
                                    const std::filesystem::path& source,
                                    const VerifiedContentBinding& binding,
                                    const std::optional<InitialAuthorityOwner>& owner);
// At start-up before the owner's runtime is handed over: the owner read from the common agent state
// of the root.
Result<std::filesystem::path> stage_verified_ai_inference_authority(
    const std::filesystem::path& state_root, const std::filesystem::path& source,
    const VerifiedContentBinding& binding);
// Under the live owner, whose database must be the root's.
Result<std::filesystem::path> stage_verified_ai_inference_authority_with_owner(
    const std::filesystem::path& state_root, const std::filesystem::path& source,
    const VerifiedContentBinding& binding, const CommonComputeResourceOwner& owner);

}  // namespace vellox_razod_agent::content_binding
