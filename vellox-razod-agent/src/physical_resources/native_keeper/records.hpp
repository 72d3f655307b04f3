// The records the native pool keeper keeps in its journal: the pool header, its owner, the
// resource preferences, claim revisions and the checkpoint header, wrapped in one `Event` per
// frame, and the failure codes of the keeper and its journal.
//
// Every record is written compactly with its members in the order of its fields (not sorted),
// absent optional members either left out or written as null as each record says. Readers refuse
// unknown, repeated and missing members; the journal additionally accepts a payload only when it
// writes back to the very same bytes, so this writer's form is the only one that can be stored.
// Plain values; nothing here throws but std::bad_alloc.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.hpp"
#include "vellox-razod-agent/src/native_process_scope/native_process_scope.hpp"
#include "vellox-razod-agent/src/physical_resources/physical_resources.hpp"

namespace vellox_razod_agent::physical_resources::native_keeper {

// One byte each; 3 is never produced.
enum class KeeperError : std::uint8_t {
  Invalid = 0,
  Io = 1,
  Custody = 2,
  Inconsistent = 4,
  JournalFull = 5,
  OwnerChanged = 6,
  CapacityStale = 7,
  CapacityUnavailable = 8,
  Conflict = 9,
  NotFound = 10,
  InvalidTransition = 11,
  RecoveryRequired = 12,
};
std::string_view debug_name(KeeperError error);  // the variant name
// What the resource owner reports for a keeper failure: file and format failures are Storage.
ResourceError resource_error(KeeperError error);

// The owner's limits on common compute work, as the common agent state keeps them.
struct CommonResourceLimits {
  bool gpu_enabled = false;
  std::optional<std::uint32_t> maximum_cpu_threads;  // 0 to 4096; null when unlimited
  std::optional<std::uint64_t> maximum_ram_bytes;    // up to the safe limit; null when unlimited
  friend bool operator==(const CommonResourceLimits&, const CommonResourceLimits&) = default;
};
inline constexpr std::string_view PREFERENCES_FORMAT = "vellox-common-resource-preferences";
struct CommonResourcePreferences {
  std::uint64_t generation = 0;
  CommonResourceLimits limits;
  // {"format":...,"generation":...,"limits":{...},"version":1}
  base::Json to_json() const;
  static std::optional<CommonResourcePreferences> from_json(const base::Json& value);
  friend bool operator==(const CommonResourcePreferences&,
                         const CommonResourcePreferences&) = default;
};

// A position in one bank: the last frame's sequence number, the bank's length through it and its
// seal (all zero for an empty bank).
struct Tip {
  std::uint64_t sequence = 0;
  std::uint64_t length = 0;
  std::array<std::uint8_t, 32> sha256{};
  base::Json to_json() const;  // "sha256" as 32 numbers
  static std::optional<Tip> from_json(const base::Json& value);
  friend bool operator==(const Tip&, const Tip&) = default;
};

// A state-6 migration document, carried as the object it was read as: the journal verifies that
// it is stored in the writer's exact form and passes it on unchanged.
struct State6Document {
  base::Json document = base::Json::object();
  friend bool operator==(const State6Document& a, const State6Document& b);
};

struct KeeperOwner {
  std::string epoch;  // 64 lower-case hexadecimal digits
  std::string boot_sha256;
  native_process_scope::NativeProcessScope scope;
  base::Json to_json() const;
  static std::optional<KeeperOwner> from_json(const base::Json& value);
  friend bool operator==(const KeeperOwner&, const KeeperOwner&) = default;
};

struct LedgerHeader {
  std::string pool_sha256;
  KeeperOwner owner;
  CommonResourcePreferences preferences;
  std::optional<State6Document> state6_origin;                // left out when absent
  std::optional<State6Document> installed_state6_projection;  // left out when absent
  base::Json to_json() const;
  static std::optional<LedgerHeader> from_json(const base::Json& value);
  friend bool operator==(const LedgerHeader&, const LedgerHeader&) = default;
};

struct CheckpointHeader {
  LedgerHeader header;
  std::uint64_t prior_revision = 0;
  std::string prior_journal_sha256;
  std::optional<std::string> pending_event_sha256;  // written as null when absent
  base::Json to_json() const;
  static std::optional<CheckpointHeader> from_json(const base::Json& value);
  friend bool operator==(const CheckpointHeader&, const CheckpointHeader&) = default;
};

struct PreferencesChange {
  std::uint64_t previous_generation = 0;
  CommonResourcePreferences preferences;
  base::Json to_json() const;
  static std::optional<PreferencesChange> from_json(const base::Json& value);
  friend bool operator==(const PreferencesChange&, const PreferencesChange&) = default;
};

struct ClaimChange {
  std::optional<std::uint64_t> previous_revision;  // written as null for a new claim
  ResourceClaim claim;
  base::Json to_json() const;
  static std::optional<ClaimChange> from_json(const base::Json& value);
  friend bool operator==(const ClaimChange&, const ClaimChange&) = default;
};

enum class EventKind : std::uint8_t {
  Genesis,
  Checkpoint,
  CheckpointClaim,
  Owner,
  Preferences,
  Claim,
  MigrationStandby,
  MigrationStandbyComplete,
  MigrationCommitted,
  MigrationPrelude,
  MigrationProjection,
};
// "genesis", "checkpoint", "checkpoint_claim", "owner", "preferences", "claim",
// "migration_standby", "migration_standby_complete", "migration_committed", "migration_prelude",
// "migration_projection".
std::string_view kind_text(EventKind kind);

struct Event {
  using Data = std::variant<LedgerHeader, CheckpointHeader, ResourceClaim, KeeperOwner,
                            PreferencesChange, ClaimChange, State6Document>;
  EventKind kind = EventKind::Genesis;
  Data data;

  static Event genesis(LedgerHeader header);
  static Event checkpoint(CheckpointHeader header);
  static Event checkpoint_claim(ResourceClaim claim);
  static Event owner(KeeperOwner owner);
  static Event preferences(PreferencesChange change);
  static Event claim(ClaimChange change);
  static Event migration(EventKind kind, State6Document document);  // one of the five kinds

  // The claim a "checkpoint_claim" or "claim" event records; none for other kinds.
  const ResourceClaim* recorded_claim() const;

  // {"kind":...,"data":...}
  base::Json to_json() const;
  // None when the kind and its data do not agree.
  std::optional<std::string> encode() const;
  static std::optional<Event> from_json(const base::Json& value);
  friend bool operator==(const Event&, const Event&) = default;
};

}  // namespace vellox_razod_agent::physical_resources::native_keeper
