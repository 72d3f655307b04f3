// Archive creation from local files and folders: the inputs an archive is made of, the kind its
// manifest records, the byte spans each file is cut into, and the opaque identifiers and coarse
// buckets that are all the pack planner ever learns about a chunk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "vellox/archive/safetensors.hpp"
#include "vellox/creation/planning/planning.hpp"

namespace vellox::local_executor {

// The creation profiles archive creation accepts ("store", which a manifest may record, is not
// one).
inline const std::set<std::string, std::less<>> LOCAL_PROFILES = {"balanced", "fast", "max"};
// The pending batch is flushed once it holds this many targets or this many raw bytes.
inline constexpr std::size_t MAX_BATCH_TARGETS = 64;
inline constexpr std::uint64_t MAX_BATCH_RAW_BYTES = 67108864;
// Upper bound on the threads of each recipe pool (a pool never gets more threads than targets).
inline constexpr std::size_t MAX_RECIPE_WORKERS = 8;
// Size of the family candidate cache file at which the pending family page is flushed.
inline constexpr std::uint64_t MAX_FAMILY_CANDIDATE_CACHE_BYTES = 268435456;

// One archive entry, as collected.
struct LocalSource {
  std::filesystem::path source;  // absolute, links resolved
  std::string archive_path;      // relative, slash-separated, a valid member path, unique
  std::string entry_type;        // "file" or "directory"
  std::uint32_t mode = 0;        // the entry's mode & 07777

  friend bool operator==(const LocalSource&, const LocalSource&) = default;
};

// The entries an archive of `inputs` holds, sorted by archive path (byte order). Each input is made
// absolute ("~" expanded) with its links resolved, so an input that names a link is collected
// under its target's name; every input must exist (the first missing one is reported before
// anything else is looked at). A folder input is walked without ever passing a link: a link to a
// folder inside it is refused, and so is any name that is not a regular file or a folder. A
// folder whose listing cannot be read contributes nothing. With `output`, a folder input that
// holds the output is refused. Throws VelloxError with fixed messages, the member-path check's
// UnsafePathError, and std::system_error for a failed status read or resolution. Writes nothing.
std::vector<LocalSource> collect_local_sources(
    std::span<const std::filesystem::path> inputs,
    const std::optional<std::filesystem::path>& output = std::nullopt);

// The spans of one file in file order, from offset 0 to its size without gap or overlap: for a
// file whose name ends in ".safetensors" (any case) its tensor-aligned plan and its parsed header,
// otherwise spans of `chunk_size` bytes (the last one shorter) and no header. Reads only the
// file's status and, for SafeTensors, its header; the header's errors pass unchanged.
std::pair<std::vector<safetensors::FileSpan>, std::optional<safetensors::SafetensorsIndex>>
plan_source_spans(const std::filesystem::path& source, std::uint64_t chunk_size);

// ---- What the planner may learn --------------------------------------------------------------

// The size of the per-archive secret that keys every opaque identifier; it lives in memory only.
inline constexpr std::size_t ARCHIVE_SECRET_BYTES = 32;

// `prefix` + "_" + the first 24 characters of the unpadded URL-safe base64 of
// HMAC-SHA-256(secret, label). The prefix is not part of the MAC: the same label gives the same
// token behind any prefix.
std::string opaque_identifier(base::ByteView secret, std::string_view prefix,
                              std::string_view label);

// The smallest power of two that is not below `value`. Throws IntegrityError "privacy bucket
// input must be positive" for 0 or less.
std::uint64_t privacy_bucket(std::int64_t value);

// "float16" (F16, BF16), "float32", "float64", "boolean", "integer" (any text beginning with "I"
// or "U") or "opaque" (anything else, no dtype included).
std::string dtype_privacy_bucket(std::optional<std::string_view> dtype);
// "none" without a shape, else "scalar", "1", "2", "3-4", "5-8" or "9+" by the number of
// dimensions.
std::string rank_privacy_bucket(const std::optional<std::vector<std::uint64_t>>& shape);
// 0 without a shape, else the privacy bucket of the product of the dimensions, each counted as at
// least 1. A product beyond 2^63 counts as 2^63, the largest power of two the planner's documents
// carry.
std::uint64_t element_count_privacy_bucket(const std::optional<std::vector<std::uint64_t>>& shape);

// ---- Targets, bases and candidates -----------------------------------------------------------

// An earlier chunk of the same archive that a difference recipe may encode a target against. It
// holds no bytes: they are read back from `source` and proven against `digest` when needed.
struct LocalBase {
  std::filesystem::path source;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::string digest;      // SHA-256 of the chunk's raw bytes; its key in the manifest
  std::string target_id;   // the opaque identifier of the target that produced it
  std::int64_t depth = 0;  // its own delta depth, 0 when it is not stored as a delta

  friend bool operator==(const LocalBase&, const LocalBase&) = default;
};

// A new chunk waiting for the planner.
struct PendingTarget {
  std::string identifier;
  std::string digest;  // SHA-256 of `raw`
  std::uint64_t raw_size = 0;
  base::Bytes raw;
  std::string dtype_bucket;  // "opaque", "none" and 0 for a span of no tensor
  std::string rank_bucket;
  std::uint64_t element_count_bucket = 0;
  std::vector<LocalBase> bases;  // at most 4, most recent first
  std::filesystem::path source;
  std::uint64_t offset = 0;

  friend bool operator==(const PendingTarget&, const PendingTarget&) = default;
};

// One target encoded with one recipe: what would be stored, and the chunk record the manifest
// would get, if the planner selects it.
struct LocalCandidate {
  std::string identifier;  // the recipe's id
  base::Json metadata;     // the chunk record
  base::Bytes payload;     // the chunk member's bytes
  std::int64_t restore_work = 1;

  friend bool operator==(const LocalCandidate&, const LocalCandidate&) = default;
};

// A measured candidate of a family page target whose payload waits in the candidate cache file.
struct CachedFamilyCandidate {
  std::string identifier;
  base::Json metadata;
  std::optional<std::uint64_t> offset;  // in the cache file; none for a raw candidate
  std::uint64_t size = 0;
  std::string sha256;  // of the payload; the target's own digest for a raw candidate
  std::int64_t restore_work = 1;

  friend bool operator==(const CachedFamilyCandidate&, const CachedFamilyCandidate&) = default;
};

// A measured target waiting for its page commit; `target.raw` is empty.
struct FamilyPendingTarget {
  PendingTarget target;
  planning::DiscoveryTarget discovery;
  planning::TargetMeasurement measurement;
  std::vector<CachedFamilyCandidate> candidates;  // one per measured recipe, in recipe order
};

// The `length` bytes of `base` read back from its source file. Throws IntegrityError "related
// local span changed during protected creation" when fewer arrive or their digest differs;
// open and read errors pass as std::system_error. Safe on any thread: each call opens its own
// handle.
base::Bytes read_local_base(const LocalBase& base);

// `target` encoded with `recipe` ("store", "deflate", "xz", or a difference against the target's
// first base of the recipe's `base_target_id`: "xor-deflate", "xor-bitplane-deflate",
// "subtract-deflate"). The checks of a difference recipe run in this order: relation and length,
// the base's bytes, opcode, level. Throws IntegrityError with the fixed messages of each refusal;
// the delta primitives' and compressors' errors pass unchanged. Pure apart from reading a base.
LocalCandidate encode_recipe_candidate(const PendingTarget& target,
                                       const planning::ChallengeRecipe& recipe);

// ---- The planner and the creation --------------------------------------------------------------

// What archive creation asks of the pack planner. A planner offers family sessions exactly when
// `supports_family` is true; then every creation through it runs in one.
class ArchivePlanner {
 public:
  virtual ~ArchivePlanner() = default;
  virtual std::pair<base::Json, planning::VerifiedChallenge> discover(
      const std::vector<planning::DiscoveryTarget>& targets, std::string_view profile,
      const std::string& session_id) const = 0;
  virtual planning::VerifiedCommit commit(
      const base::Json& discovery, const planning::VerifiedChallenge& challenge,
      const std::vector<planning::TargetMeasurement>& measurements) const = 0;
  virtual bool supports_family() const { return false; }
  virtual planning::VerifiedFamilyCapability open_family(std::string_view profile,
                                                         const std::string& session_id,
                                                         const std::string& family_id) const;
  virtual planning::VerifiedFamilyPageCommit commit_family_page(
      const planning::VerifiedFamilyCapability& capability,
      const std::vector<planning::FamilyMeasuredTarget>& targets, std::int64_t page_index,
      const std::optional<std::string>& previous_commit_sha256) const;
  virtual planning::VerifiedFamilyReceipt close_family(
      const planning::VerifiedFamilyCapability& capability, std::int64_t page_count,
      const std::optional<std::string>& last_commit_sha256, std::int64_t target_count,
      std::int64_t recipe_measurement_count) const;
};

// The planner client as an ArchivePlanner: it offers family sessions. Keeps a reference.
class PlannerClientPlanner final : public ArchivePlanner {
 public:
  explicit PlannerClientPlanner(const planning::PlannerClient& client) : client_(client) {}
  std::pair<base::Json, planning::VerifiedChallenge> discover(
      const std::vector<planning::DiscoveryTarget>& targets, std::string_view profile,
      const std::string& session_id) const override;
  planning::VerifiedCommit commit(
      const base::Json& discovery, const planning::VerifiedChallenge& challenge,
      const std::vector<planning::TargetMeasurement>& measurements) const override;
  bool supports_family() const override { return true; }
  planning::VerifiedFamilyCapability open_family(std::string_view profile,
                                                 const std::string& session_id,
                                                 const std::string& family_id) const override;
  planning::VerifiedFamilyPageCommit commit_family_page(
      const planning::VerifiedFamilyCapability& capability,
      const std::vector<planning::FamilyMeasuredTarget>& targets, std::int64_t page_index,
      const std::optional<std::string>& previous_commit_sha256) const override;
  planning::VerifiedFamilyReceipt close_family(
      const planning::VerifiedFamilyCapability& capability, std::int64_t page_count,
      const std::optional<std::string>& last_commit_sha256, std::int64_t target_count,
      std::int64_t recipe_measurement_count) const override;

 private:
  const planning::PlannerClient& client_;
};

inline constexpr std::uint64_t DEFAULT_CHUNK_SIZE = 4194304;

struct CreateOptions {
  std::string profile = "balanced";
  std::uint64_t chunk_size = DEFAULT_CHUNK_SIZE;
  std::string kind = "auto";
  bool overwrite = false;
  std::optional<base::Json> manifest_extensions = std::nullopt;         // extra top-level fields
  std::function<void(std::uint64_t processed)> progress_callback = {};  // creating thread only
  std::function<void()> check_cancelled = {};  // cancels by throwing; called from any thread
};

// Writes an ordinary archive of `inputs` at `output`: every file cut into spans, spans
// de-duplicated by SHA-256, each new chunk encoded with the recipe the planner's signed commit
// selects, then the validated manifest, then one rename onto `output` (the archive, owner-only,
// synced before the rename and its folder after). Returns the summary. Nothing appears at
// `output` unless the whole archive is complete; on failure the temporary file is gone and an
// existing `output` is untouched (missing parent folders created at the start stay). Runs on the
// caller's thread with short-lived recipe pools of at most MAX_RECIPE_WORKERS threads, which take
// each (target, recipe) pair as a task of its own, and, while a batch encodes, one more thread
// that reads and hashes the spans of the next; the errors of every step (VelloxError and its kinds,
// PlannerError, std::system_error, what `check_cancelled` throws) pass unchanged.
base::Json create_local_archive(std::span<const std::filesystem::path> inputs,
                                const std::filesystem::path& output, const ArchivePlanner& planner,
                                CreateOptions options = {});

}  // namespace vellox::local_executor
