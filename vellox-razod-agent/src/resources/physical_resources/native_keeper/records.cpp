/*
 * Turns the keeper's journal records into JSON and back and ties each one to its event kind.
 * Writing starts from an Event factory, which sets kind and payload together; encode then confirms
 * that they agree and serializes them. Reading goes the other way: Event::from_json resolves the
 * kind text first, then hands the data member to that kind's reader, which calls the readers of
 * its nested records. A failure at any depth makes the whole event nullopt. KeeperOwner::current
 * stands apart, as it builds its record from the running process instead of from JSON.
 */
#include "vellox-razod-agent/src/resources/physical_resources/native_keeper/records.hpp"

#include <utility>

#include "base/json.hpp"
#include "vellox-razod-agent/src/documents/native_boot_identity/native_boot_identity.hpp"
#include "vellox-razod-agent/src/resources/physical_resources/native_keeper/record_reading.hpp"

namespace vellox_razod_agent::physical_resources::native_keeper {
namespace {

using native_process_scope::NativeProcessScope;
using reading::count_of;
using reading::members_of;
using reading::optional_count;
using reading::optional_count_json;
using reading::optional_record;
using reading::optional_text;
using reading::text_of;

// Indexed by the numeric value of EventKind, with Event::Data listing its alternatives in the same
// order. For example, "owner" sits at 3, EventKind::Owner is 3 and KeeperOwner is alternative 3. A
// new kind needs the same position in all three, plus a factory and a case in Event::from_json.
// Moving an entry in just one of them would mislabel payloads or make encode refuse them.
constexpr std::array<std::string_view, 11> KIND_TEXTS = {
    "genesis",
    "checkpoint",
    "checkpoint_claim",
    "owner",
    "preferences",
    "claim",
    "migration_standby",
    "migration_standby_complete",
    "migration_committed",
    "migration_prelude",
    "migration_projection",
};

}  // namespace

// `error` is written only on failure, so callers must go by the returned optional and not by the
// value left in `error`.
std::optional<KeeperOwner> KeeperOwner::current(std::string_view epoch, KeeperError& error) {
  if (!common_compute_runtime::is_digest_text(epoch)) {
    error = KeeperError::Invalid;
    return std::nullopt;
  }
  // The boot identity is read on both sides of the scope capture. Equal digests tie the captured
  // scope to the boot digest stored with it; a single reading could not show that the identity had
  // changed in between.
  const auto before = native_boot_identity::NativeBootIdentity::current();
  native_process_scope::NativeScopeError scope_error{};
  std::optional<NativeProcessScope> scope =
      NativeProcessScope::capture_current_process(scope_error);
  const auto after = native_boot_identity::NativeBootIdentity::current();
  // The presence tests must come before the digest comparison, which dereferences both readings.
  // The detail in scope_error goes no further: each of these failures reaches the caller as
  // RecoveryRequired.
  if (!before || !scope || !after || before->sha256 != after->sha256) {
    error = KeeperError::RecoveryRequired;
    return std::nullopt;
  }
  return KeeperOwner{
      .epoch = std::string(epoch), .boot_sha256 = before->sha256, .scope = std::move(*scope)};
}

base::Json KeeperOwner::to_json() const {
  return base::JsonObject{
      {"epoch", epoch},
      {"boot_sha256", boot_sha256},
      {"scope", scope.to_json()},
  };
}

std::optional<KeeperOwner> KeeperOwner::from_json(const base::Json& value) {
  const base::Json* epoch = nullptr;
  const base::Json* boot = nullptr;
  const base::Json* scope = nullptr;
  if (!members_of(value, {"epoch", "boot_sha256", "scope"}, {&epoch, &boot, &scope}) || !scope) {
    return std::nullopt;
  }
  std::optional<std::string> epoch_text = text_of(epoch);
  std::optional<std::string> boot_text = text_of(boot);
  std::optional<NativeProcessScope> owner_scope = NativeProcessScope::from_json(*scope);
  // The epoch has to pass the same digest test as in current, so an epoch refused there is refused
  // when read back too.
  if (!epoch_text || !common_compute_runtime::is_digest_text(*epoch_text) || !boot_text ||
      !owner_scope) {
    return std::nullopt;
  }
  return KeeperOwner{.epoch = std::move(*epoch_text),
                     .boot_sha256 = std::move(*boot_text),
                     .scope = std::move(*owner_scope)};
}

base::Json LedgerHeader::to_json() const {
  base::JsonObject object{
      {"pool_sha256", pool_sha256},
      {"owner", owner.to_json()},
      {"preferences", preferences.to_json()},
  };
  // These two follow the fixed members in field order, because the order of members is part of the
  // stored form.
  if (state6_origin) object.insert_or_assign("state6_origin", state6_origin->to_json());
  if (installed_state6_projection) {
    object.insert_or_assign("installed_state6_projection", installed_state6_projection->to_json());
  }
  return object;
}

std::optional<LedgerHeader> LedgerHeader::from_json(const base::Json& value) {
  const base::Json* pool = nullptr;
  const base::Json* owner = nullptr;
  const base::Json* preferences = nullptr;
  const base::Json* origin = nullptr;
  const base::Json* projection = nullptr;
  // Only owner and preferences are tested for null, as both are dereferenced below. The last two
  // pointers may stay null: optional_record takes that as an absent record.
  if (!members_of(
          value,
          {"pool_sha256", "owner", "preferences", "state6_origin", "installed_state6_projection"},
          {&pool, &owner, &preferences, &origin, &projection}) ||
      !owner || !preferences) {
    return std::nullopt;
  }
  std::optional<std::string> pool_text = text_of(pool);
  std::optional<KeeperOwner> owner_record = KeeperOwner::from_json(*owner);
  std::optional<CommonResourcePreferences> limits =
      CommonResourcePreferences::from_json(*preferences);
  if (!pool_text || !owner_record || !limits) return std::nullopt;
  bool ok = true;
  // Both optional readers clear the same `ok`, so it is judged once the header is built. A
  // state6_origin given as null reads as absent, yet to_json then leaves the member out, so such
  // input does not write back to the same bytes.
  LedgerHeader header{
      .pool_sha256 = std::move(*pool_text),
      .owner = std::move(*owner_record),
      .preferences = *limits,
      .state6_origin = optional_record<standby_state6::CommittedState6Origin>(origin, ok),
      .installed_state6_projection =
          optional_record<migration_admission::InstalledState6Projection>(projection, ok)};
  if (!ok) return std::nullopt;
  return header;
}

base::Json CheckpointHeader::to_json() const {
  return base::JsonObject{
      {"header", header.to_json()},
      {"prior_revision", prior_revision},
      {"prior_journal_sha256", prior_journal_sha256},
      {"pending_event_sha256",
       pending_event_sha256 ? base::Json(*pending_event_sha256) : base::Json(nullptr)},
  };
}

std::optional<CheckpointHeader> CheckpointHeader::from_json(const base::Json& value) {
  const base::Json* header = nullptr;
  const base::Json* revision = nullptr;
  const base::Json* prior = nullptr;
  const base::Json* pending = nullptr;
  if (!members_of(value,
                  {"header", "prior_revision", "prior_journal_sha256", "pending_event_sha256"},
                  {&header, &revision, &prior, &pending}) ||
      !header) {
    return std::nullopt;
  }
  std::optional<LedgerHeader> ledger = LedgerHeader::from_json(*header);
  const std::optional<std::uint64_t> generation = count_of(revision);
  std::optional<std::string> prior_text = text_of(prior);
  bool ok = true;
  std::optional<std::string> pending_text = optional_text(pending, ok);
  // An absent pending digest is fine, but one that is present must be a digest. `ok` separates a
  // pending value that could not be read from one that is simply absent, since both give an empty
  // optional.
  if (!ledger || !generation || !prior_text ||
      !common_compute_runtime::is_digest_text(*prior_text) || !ok ||
      (pending_text && !common_compute_runtime::is_digest_text(*pending_text))) {
    return std::nullopt;
  }
  return CheckpointHeader{.header = std::move(*ledger),
                          .prior_revision = *generation,
                          .prior_journal_sha256 = std::move(*prior_text),
                          .pending_event_sha256 = std::move(pending_text)};
}

base::Json PreferencesChange::to_json() const {
  return base::JsonObject{
      {"previous_generation", previous_generation},
      {"preferences", preferences.to_json()},
  };
}

std::optional<PreferencesChange> PreferencesChange::from_json(const base::Json& value) {
  const base::Json* previous = nullptr;
  const base::Json* preferences = nullptr;
  if (!members_of(value, {"previous_generation", "preferences"}, {&previous, &preferences}) ||
      !preferences) {
    return std::nullopt;
  }
  // The previous generation is required: null is refused here, unlike previous_revision in
  // ClaimChange.
  const std::optional<std::uint64_t> generation = count_of(previous);
  std::optional<CommonResourcePreferences> next =
      CommonResourcePreferences::from_json(*preferences);
  if (!generation || !next) return std::nullopt;
  return PreferencesChange{.previous_generation = *generation, .preferences = *next};
}

base::Json ClaimChange::to_json() const {
  return base::JsonObject{
      {"previous_revision", optional_count_json(previous_revision)},
      {"claim", claim.to_json()},
  };
}

std::optional<ClaimChange> ClaimChange::from_json(const base::Json& value) {
  const base::Json* previous = nullptr;
  const base::Json* claim = nullptr;
  if (!members_of(value, {"previous_revision", "claim"}, {&previous, &claim}) || !claim) {
    return std::nullopt;
  }
  bool ok = true;
  // Null gives an empty revision with `ok` still true, meaning a new claim. The number 0 gives a
  // present revision of 0, which is not the same thing, and a string such as "7" clears `ok`. That
  // is why the check below tests `ok` and not the revision.
  const std::optional<std::uint64_t> revision = optional_count(previous, ok);
  std::optional<ResourceClaim> record = ResourceClaim::from_json(*claim);
  if (!ok || !record) return std::nullopt;
  return ClaimChange{.previous_revision = revision, .claim = std::move(*record)};
}

// The lookup has no bounds check, so `kind` must be one of the declared enumerators.
std::string_view kind_text(EventKind kind) { return KIND_TEXTS[static_cast<std::size_t>(kind)]; }

// Each factory names the kind, while the parameter's type selects the variant alternative, so the
// two agree by construction. This relies on every alternative being a distinct type; listing one
// type twice would make the conversion into Data ill-formed.
Event Event::genesis(LedgerHeader header) { return {EventKind::Genesis, std::move(header)}; }
Event Event::checkpoint(CheckpointHeader header) {
  return {EventKind::Checkpoint, std::move(header)};
}
Event Event::checkpoint_claim(ResourceClaim claim) {
  return {EventKind::CheckpointClaim, std::move(claim)};
}
Event Event::owner(KeeperOwner owner) { return {EventKind::Owner, std::move(owner)}; }
Event Event::preferences(PreferencesChange change) {
  return {EventKind::Preferences, std::move(change)};
}
Event Event::claim(ClaimChange change) { return {EventKind::Claim, std::move(change)}; }
Event Event::migration_standby(standby_state6::StandbyHeader header) {
  return {EventKind::MigrationStandby, std::move(header)};
}
Event Event::migration_standby_complete(prepared_state6::Complete complete) {
  return {EventKind::MigrationStandbyComplete, std::move(complete)};
}
Event Event::migration_committed(standby_state6::CommittedState6 committed) {
  return {EventKind::MigrationCommitted, std::move(committed)};
}
Event Event::migration_prelude(migration_admission::AdmissionRecord record) {
  return {EventKind::MigrationPrelude, std::move(record)};
}
Event Event::migration_projection(migration_admission::InstalledState6Projection projection) {
  return {EventKind::MigrationProjection, std::move(projection)};
}

// The pointer refers into this event's own data, so it is valid only while the event lives and its
// data is not replaced. A kind that disagrees with the stored alternative yields null, because
// get_if checks the alternative.
const ResourceClaim* Event::recorded_claim() const {
  if (kind == EventKind::CheckpointClaim) return std::get_if<ResourceClaim>(&data);
  if (kind == EventKind::Claim) {
    const ClaimChange* change = std::get_if<ClaimChange>(&data);
    return change ? &change->claim : nullptr;
  }
  return nullptr;
}

// Defined beside LedgerHeader because the record holds one by value and delegates both directions
// to it.
base::Json standby_state6::CommittedState6::to_json() const {
  return base::JsonObject{{"header", header.to_json()}};
}

std::optional<standby_state6::CommittedState6> standby_state6::CommittedState6::from_json(
    const base::Json& value) {
  const base::Json* header = nullptr;
  if (!members_of(value, {"header"}, {&header}) || !header) return std::nullopt;
  std::optional<LedgerHeader> ledger = LedgerHeader::from_json(*header);
  if (!ledger) return std::nullopt;
  return CommittedState6{.header = std::move(*ledger)};
}

// The payload follows the stored alternative and the text follows `kind`; nothing here compares
// the two, so encode makes that check before calling this.
base::Json Event::to_json() const {
  base::Json payload = std::visit([](const auto& record) { return record.to_json(); }, data);
  return base::JsonObject{{"kind", kind_text(kind)}, {"data", std::move(payload)}};
}

std::optional<std::string> Event::encode() const {
  // A kind of Claim (5) holding a bare ResourceClaim (alternative 2) stops here. So does a variant
  // left without a value, whose index matches no kind, before std::visit could throw on it.
  if (data.index() != static_cast<std::size_t>(kind)) return std::nullopt;
  return base::write_json(to_json());
}

std::optional<Event> Event::from_json(const base::Json& value) {
  const base::Json* kind = nullptr;
  const base::Json* data = nullptr;
  if (!members_of(value, {"kind", "data"}, {&kind, &data}) || !kind || !kind->is_string() ||
      !data) {
    return std::nullopt;
  }
  std::optional<EventKind> found;
  // The index found becomes the kind, which depends on the table's order. The texts are all
  // different, so at most one entry matches and the loop needs no early exit.
  for (std::size_t i = 0; i < KIND_TEXTS.size(); ++i) {
    if (kind->as_string_view() == KIND_TEXTS[i]) found = static_cast<EventKind>(i);
  }
  if (!found) return std::nullopt;
  // Passes a reader's failure on, or wraps the record under the kind already found. The record's
  // type picks the alternative, so each case below must call the reader of its own kind's type;
  // otherwise the event would parse but encode would refuse it.
  const auto wrap = [&](auto record) -> std::optional<Event> {
    if (!record) return std::nullopt;
    return Event{*found, std::move(*record)};
  };
  switch (*found) {
    case EventKind::Genesis:
      return wrap(LedgerHeader::from_json(*data));
    case EventKind::Checkpoint:
      return wrap(CheckpointHeader::from_json(*data));
    case EventKind::CheckpointClaim:
      return wrap(ResourceClaim::from_json(*data));
    case EventKind::Owner:
      return wrap(KeeperOwner::from_json(*data));
    case EventKind::Preferences:
      return wrap(PreferencesChange::from_json(*data));
    case EventKind::Claim:
      return wrap(ClaimChange::from_json(*data));
    case EventKind::MigrationStandby:
      return wrap(standby_state6::StandbyHeader::from_json(*data));
    case EventKind::MigrationStandbyComplete:
      return wrap(prepared_state6::Complete::from_json(*data));
    case EventKind::MigrationCommitted:
      return wrap(standby_state6::CommittedState6::from_json(*data));
    case EventKind::MigrationPrelude:
      return wrap(migration_admission::AdmissionRecord::from_json(*data));
    case EventKind::MigrationProjection:
      return wrap(migration_admission::InstalledState6Projection::from_json(*data));
  }
  // Not reached for the kinds in the table, since each has a case that returns.
  return std::nullopt;
}

}  // namespace vellox_razod_agent::physical_resources::native_keeper
