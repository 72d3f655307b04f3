// The catalog publishers: the agent never writes into the service's model catalog itself. It runs
// the service executable in its one-shot child modes, "--razod-catalog-publish" to hand over a
// staged, verified download and "--razod-catalog-relay-read" to read the exact bytes of one "ai"
// catalog object, and checks every answer. Each run is one child process in its own process group
// and one output reader thread; no child outlives its operation.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "vellox-razod-agent/src/documents/transport/transport.hpp"
#include "vellox-razod-agent/src/documents/transport_publication/transport_publication.hpp"

namespace vellox_razod_agent::catalog_publisher {

using transport_publication::PublishedTransport;
using transport_publication::StagedSessions;
using transport_publication::TransportPublicationError;
using transport_publication::TransportPublicationFailure;

inline constexpr std::string_view PUBLISH_FLAG = "--razod-catalog-publish";
inline constexpr std::string_view RELAY_READ_FLAG = "--razod-catalog-relay-read";
inline constexpr std::string_view PUBLICATION_REQUEST_FORMAT = "vellox-catalog-publication-request";
inline constexpr std::string_view PUBLICATION_RESPONSE_FORMAT =
    "vellox-catalog-publication-response";
inline constexpr std::string_view RELAY_READ_REQUEST_FORMAT = "vellox-catalog-relay-read-request";
inline constexpr std::string_view AI_CATALOG_ROOT = "ai-default-v1";
inline constexpr std::uint64_t MAX_PUBLICATION_ANSWER_BYTES = 4194304;
inline constexpr std::uint64_t MAX_RELAY_OBJECT_BYTES = 67108864;
inline constexpr std::chrono::seconds RELAY_READ_DEADLINE{30};
inline constexpr std::chrono::milliseconds CHILD_POLL_INTERVAL{10};
// A publication child gets this long plus its bytes at PUBLICATION_BYTES_PER_SECOND: a hung
// service child must not stop every later download.
inline constexpr std::chrono::minutes PUBLICATION_BASE_DEADLINE{10};
inline constexpr std::uint64_t PUBLICATION_BYTES_PER_SECOND = 50000000;

// The error of a relay read of the coverage relay ("k2k_relay_invalid", ...).
enum class CoverageRelayError : std::uint8_t {
  Invalid,
  CrossIdentity,
  SizeMismatch,
  DigestMismatch,
  Unavailable
};
std::string_view code(CoverageRelayError error) noexcept;

class CoverageRelayFailure : public std::runtime_error {
 public:
  explicit CoverageRelayFailure(CoverageRelayError error);
  CoverageRelayError code() const noexcept { return code_; }

 private:
  CoverageRelayError code_;
};

// The failure of an authority query ("content_binding_storage", or a bound file's own error
// passed through unchanged as its code).
class ContentBindingFailure : public std::runtime_error {
 public:
  explicit ContentBindingFailure(std::string code);
  const std::string& code() const noexcept { return code_; }

 private:
  std::string code_;
};
inline constexpr std::string_view CONTENT_BINDING_STORAGE = "content_binding_storage";

// The bound inference authority, as this module uses it; the content-binding authority owns it.
class InferenceAuthority {
 public:
  virtual ~InferenceAuthority() = default;
  // Whether the authority was issued for this publisher program and digest.
  virtual bool matches_publisher(const std::filesystem::path& program,
                                 std::string_view sha256) const = 0;
  virtual bool same_document(const InferenceAuthority& other) const = 0;
  virtual bool has_initial_memory_admission() const = 0;
  virtual bool memory_currently_permitted() const = 0;
  // Re-checks the two bound files (the program and the authority document); throws
  // ContentBindingFailure with their own code.
  virtual void revalidate_bound_files() const = 0;
};

// The answer of the publish mode, as read from its parsed JSON.
struct PublicationResponse {
  std::string format;
  std::uint64_t version = 0;
  std::string revision_id;
  std::vector<std::string> artifact_ids;
  std::uint64_t physical_bytes = 0;
  base::Json publication;
};

// Reads the object form only: exactly the six members, each of its type. Throws
// std::invalid_argument naming the fault ("struct PublicationResponse" for a non-object).
PublicationResponse read_publication_response(const base::Json& value);

// The output reader: reads `fd` to its end, but at most `limit` bytes, then closes it. Throws
// std::system_error when a read fails (what was read is dropped).
base::Bytes read_output(base::UniqueFd fd, std::uint64_t limit);

// The canonical document form: keys in byte order, no whitespace, only the escapes JSON needs,
// one trailing line feed. Throws std::invalid_argument for a value that has no such form.
std::string canonical_document(const base::Json& value);
std::string sha256_bytes(base::ByteView bytes);
// Refuse a path whose own entry is a symbolic link or of the wrong type; the fully resolved path.
// Throw std::invalid_argument.
std::filesystem::path canonical_directory(const std::filesystem::path& path);
std::filesystem::path canonical_regular_file(const std::filesystem::path& path);

// A reference to one catalog object of the coverage relay: only asset_id, revision_id, sha256 and
// bytes travel to the child; the two further identifiers must only be well formed.
struct RelayObjectReference {
  std::string product_namespace;
  std::string asset_id;
  std::string revision_id;
  std::string sha256;
  std::string placement_id;
  std::string lease_id;
  std::uint64_t bytes = 0;
};

// What the program was when it was verified: a run starts only while the file at the path is still
// that very file with those bytes. Its status-change time moves with every change of content and
// cannot be set back, so while it and the rest stand the digest need not be taken again.
struct ProgramIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modification_ns = 0;
  std::int64_t status_change_ns = 0;
  std::string sha256;

  friend bool operator==(const ProgramIdentity&, const ProgramIdentity&) = default;
};

class CatalogReceivePublisher : public transport_publication::TransportPublisher {
 public:
  struct CatalogDirectory {
    std::filesystem::path path;
  };
  struct NamedRoot {
    std::string name;
  };
  using Target = std::variant<CatalogDirectory, NamedRoot>;

  // A fixed program and catalog directory; throws TransportPublicationFailure(Invalid) when the
  // program is not a regular non-link file or the catalog not a non-link directory.
  static CatalogReceivePublisher open_with_arguments(const std::filesystem::path& program,
                                                     std::vector<std::string> arguments,
                                                     const std::filesystem::path& catalog);
  // The publisher that binding makes: a verified program, the named root, an optional authority.
  CatalogReceivePublisher(std::filesystem::path program, ProgramIdentity identity, Target target,
                          std::shared_ptr<const InferenceAuthority> authority);

  // Runs the publish mode for a verified staging session and checks its answer. A publication
  // the child completed (its staging taken over, the catalog holding every manifest of the plan
  // byte for byte) is reported published even when the child then failed to answer.
  PublishedTransport publish(std::string_view download_id, const transport::TransportPlan& plan,
                             const StagedSessions& staging,
                             const std::atomic<bool>& cancelled) override;

  // Runs the relay-read mode; throws CoverageRelayFailure.
  base::Bytes read_exact_coverage_objects(const RelayObjectReference& reference) const;

  const std::filesystem::path& program() const noexcept { return program_; }
  const Target& target() const noexcept { return target_; }
  const std::shared_ptr<const InferenceAuthority>& authority() const noexcept { return authority_; }
  // Test seam: the deadline of a publication child of `physical_bytes`.
  static std::chrono::milliseconds publication_deadline(std::uint64_t physical_bytes) noexcept;
  // Test seam: overrides the publication deadline and the relay deadline for this publisher.
  void set_deadlines_for_testing(std::chrono::milliseconds publication,
                                 std::chrono::milliseconds relay);

 private:
  std::filesystem::path program_;
  ProgramIdentity identity_;
  std::vector<std::string> arguments_;
  Target target_;
  std::shared_ptr<const InferenceAuthority> authority_;
  std::optional<std::chrono::milliseconds> publication_deadline_;
  std::chrono::milliseconds relay_deadline_ = RELAY_READ_DEADLINE;
};

// The shared slot of the "ai" namespace: empty until the content-binding authority binds the
// allow-listed publisher program. Clones share the slot.
class NamespaceCatalogPublisher : public transport_publication::TransportPublisher {
 public:
  NamespaceCatalogPublisher();

  PublishedTransport publish(std::string_view download_id, const transport::TransportPlan& plan,
                             const StagedSessions& staging,
                             const std::atomic<bool>& cancelled) override;
  // Throws TransportPublicationFailure (Invalid, Integrity, Storage).
  void bind_allowlisted_ai(const std::filesystem::path& program, std::string_view expected_sha256,
                           std::shared_ptr<const InferenceAuthority> authority);
  bool ai_is_bound() const;
  // Throws ContentBindingFailure.
  std::shared_ptr<const InferenceAuthority> inference_authority() const;
  bool inference_authority_is_current(
      const std::shared_ptr<const InferenceAuthority>& authority) const;
  // Throws CoverageRelayFailure.
  base::Bytes read_exact_ai_coverage_object(const RelayObjectReference& reference) const;

 private:
  struct Slot {
    mutable std::shared_mutex lock;
    std::optional<CatalogReceivePublisher> publisher;
  };
  std::shared_ptr<Slot> slot_;
};

}  // namespace vellox_razod_agent::catalog_publisher
