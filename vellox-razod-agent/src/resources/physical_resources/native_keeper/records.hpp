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
#include "vellox-razod-agent/src/resources/native_process_scope/native_process_scope.hpp"
#include "vellox-razod-agent/src/resources/physical_resources/native_keeper/base_records.hpp"
#include "vellox-razod-agent/src/resources/physical_resources/native_keeper/migration_admission.hpp"
#include "vellox-razod-agent/src/resources/physical_resources/native_keeper/prepared_state6.hpp"
#include "vellox-razod-agent/src/resources/physical_resources/native_keeper/standby_state6.hpp"
#include "vellox-razod-agent/src/resources/physical_resources/physical_resources.hpp"

namespace vellox_razod_agent::physical_resources::native_keeper {

struct KeeperOwner {
  std::string epoch;  // 64 lower-case hexadecimal digits
  std::string boot_sha256;
  native_process_scope::NativeProcessScope scope;

  // The calling process as a pool owner under `epoch`: Invalid for an epoch that is no digest;
  // RecoveryRequired when the boot or the process scope cannot be read or the boot reads
  // differently twice.
  static std::optional<KeeperOwner> current(std::string_view epoch, KeeperError& error);
  base::Json to_json() const;
  static std::optional<KeeperOwner> from_json(const base::Json& value);
  friend bool operator==(const KeeperOwner&, const KeeperOwner&) = default;
};

struct LedgerHeader {
  std::string pool_sha256;
  KeeperOwner owner;
  CommonResourcePreferences preferences;
  std::optional<standby_state6::CommittedState6Origin> state6_origin;  // left out when absent
  std::optional<migration_admission::InstalledState6Projection>
      installed_state6_projection;  // left out when absent
  base::Json to_json() const;
  static std::optional<LedgerHeader> from_json(const base::Json& value);
  friend bool operator==(const LedgerHeader&, const LedgerHeader&) = default;
};

}  // namespace vellox_razod_agent::physical_resources::native_keeper

namespace vellox_razod_agent::physical_resources::native_keeper::standby_state6 {

// The commit of a state-6 move: the ledger header the pool starts with.
struct CommittedState6 {
  LedgerHeader header;
  base::Json to_json() const;
  static std::optional<CommittedState6> from_json(const base::Json& value);
  friend bool operator==(const CommittedState6&, const CommittedState6&) = default;
};

}  // namespace vellox_razod_agent::physical_resources::native_keeper::standby_state6

namespace vellox_razod_agent::physical_resources::native_keeper {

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
  // One alternative per kind, in the order of the kinds.
  using Data =
      std::variant<LedgerHeader, CheckpointHeader, ResourceClaim, KeeperOwner, PreferencesChange,
                   ClaimChange, standby_state6::StandbyHeader, prepared_state6::Complete,
                   standby_state6::CommittedState6, migration_admission::AdmissionRecord,
                   migration_admission::InstalledState6Projection>;
  EventKind kind = EventKind::Genesis;
  Data data;

  static Event genesis(LedgerHeader header);
  static Event checkpoint(CheckpointHeader header);
  static Event checkpoint_claim(ResourceClaim claim);
  static Event owner(KeeperOwner owner);
  static Event preferences(PreferencesChange change);
  static Event claim(ClaimChange change);
  static Event migration_standby(standby_state6::StandbyHeader header);
  static Event migration_standby_complete(prepared_state6::Complete complete);
  static Event migration_committed(standby_state6::CommittedState6 committed);
  static Event migration_prelude(migration_admission::AdmissionRecord record);
  static Event migration_projection(migration_admission::InstalledState6Projection projection);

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
