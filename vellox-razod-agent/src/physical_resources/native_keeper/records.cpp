/*
 * Converts the keeper's ledger records to JSON and back, and wraps them in events that pair a kind
 * with a payload. Reading is all or nothing: a malformed member gives an empty optional, and a
 * nested record passes that failure up to the record holding it. Event::from_json chooses the
 * payload reader by the kind's text, while Event::encode refuses an event whose payload type does
 * not fit its kind. The numeric order of EventKind ties the text table, the payload index and the
 * migration test together, so these have to change together.
 */
#include "vellox-razod-agent/src/physical_resources/native_keeper/records.hpp"

#include <utility>

#include "base/json.hpp"
#include "vellox-razod-agent/src/common_compute_runtime/records.hpp"

namespace vellox_razod_agent::physical_resources::native_keeper {
namespace {

using common_compute_runtime::members_of;
using common_compute_runtime::optional_text;
using native_process_scope::NativeProcessScope;

std::optional<std::uint64_t> count_of(const base::Json* value) {
  // A null pointer is accepted, so callers may pass a member that was not found without testing it
  // first. SAFE_LIMIT itself is still a valid count; one more is refused.
  if (value == nullptr) return std::nullopt;
  const std::optional<std::uint64_t> count = value->to_uint64();
  if (!count || *count > SAFE_LIMIT) return std::nullopt;
  return count;
}

std::optional<std::string> text_of(const base::Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  // The text is copied, so the result does not depend on the parsed document staying alive.
  return std::string(value->as_string_view());
}

// A count that may be missing or null; `ok` is cleared for anything else.
std::optional<std::uint64_t> optional_count(const base::Json* value, bool& ok) {
  // Missing and null both mean no count and leave `ok` as it was. The flag is cleared but never
  // set here, so one flag can serve several calls and be tested once at the end.
  if (value == nullptr || value->is_null()) return std::nullopt;
  std::optional<std::uint64_t> count = count_of(value);
  if (!count) ok = false;
  return count;
}

base::Json optional_count_json(const std::optional<std::uint64_t>& count) {
  // Writes an explicit null for no count, which optional_count reads back as no count.
  return count ? base::Json(*count) : base::Json(nullptr);
}

std::optional<State6Document> optional_document(const base::Json* value, bool& ok) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_object()) {
    ok = false;
    return std::nullopt;
  }
  // The object is kept as it is, with no look at its members. The `ok` flag follows the same
  // convention as in optional_count.
  return State6Document{.document = *value};
}

// The position is the numeric value of the EventKind, so "claim" at index 5 must be the sixth
// enumerator. kind_text indexes this table and Event::from_json searches it for the reverse step.
// Changing a text makes events already written under the old one unreadable.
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

// Depends on the migration kinds being the last enumerators. Another kind placed after
// MigrationStandby would be taken for a migration.
bool is_migration(EventKind kind) { return kind >= EventKind::MigrationStandby; }

}  // namespace

std::string_view debug_name(KeeperError error) {
  // Without a default label, a compiler can warn when a new enumerator has no case. The return
  // after the switch serves values outside the enumeration.
  switch (error) {
    case KeeperError::Invalid:
      return "Invalid";
    case KeeperError::Io:
      return "Io";
    case KeeperError::Custody:
      return "Custody";
    case KeeperError::Inconsistent:
      return "Inconsistent";
    case KeeperError::JournalFull:
      return "JournalFull";
    case KeeperError::OwnerChanged:
      return "OwnerChanged";
    case KeeperError::CapacityStale:
      return "CapacityStale";
    case KeeperError::CapacityUnavailable:
      return "CapacityUnavailable";
    case KeeperError::Conflict:
      return "Conflict";
    case KeeperError::NotFound:
      return "NotFound";
    case KeeperError::InvalidTransition:
      return "InvalidTransition";
    case KeeperError::RecoveryRequired:
      return "RecoveryRequired";
  }
  return "Invalid";
}

ResourceError resource_error(KeeperError error) {
  switch (error) {
    case KeeperError::Invalid:
      return ResourceError::Invalid;
    case KeeperError::Io:
    // These four causes become one storage error, so a caller that needs to tell a full journal
    // from a failed read has to look at the KeeperError itself.
    case KeeperError::Custody:
    case KeeperError::Inconsistent:
    case KeeperError::JournalFull:
      return ResourceError::Storage;
    case KeeperError::OwnerChanged:
      return ResourceError::OwnerChanged;
    case KeeperError::CapacityStale:
      return ResourceError::CapacityStale;
    case KeeperError::CapacityUnavailable:
      return ResourceError::CapacityUnavailable;
    case KeeperError::Conflict:
      return ResourceError::Conflict;
    case KeeperError::NotFound:
      return ResourceError::NotFound;
    case KeeperError::InvalidTransition:
      return ResourceError::InvalidTransition;
    case KeeperError::RecoveryRequired:
      return ResourceError::RecoveryRequired;
  }
  // A value outside the enumeration counts as a storage error here, whereas debug_name calls it
  // "Invalid".
  return ResourceError::Storage;
}

base::Json CommonResourcePreferences::to_json() const {
  // Limits that are not set are written as null and not left out, because from_json refuses a
  // limits object that lacks either key.
  return base::JsonObject{
      {"format", PREFERENCES_FORMAT},
      {"generation", generation},
      {"limits",
       base::JsonObject{
           {"gpu_enabled", limits.gpu_enabled},
           {"maximum_cpu_threads", limits.maximum_cpu_threads
                                       ? base::Json(*limits.maximum_cpu_threads)
                                       : base::Json(nullptr)},
           {"maximum_ram_bytes", optional_count_json(limits.maximum_ram_bytes)},
       }},
      {"version", 1},
  };
}

std::optional<CommonResourcePreferences> CommonResourcePreferences::from_json(
    const base::Json& value) {
  const base::Json* format = nullptr;
  const base::Json* generation = nullptr;
  const base::Json* limits = nullptr;
  const base::Json* version = nullptr;
  // Success of members_of is not taken as proof that a member is present, so each pointer is
  // tested before it is dereferenced. An unreadable version is refused too, because an empty
  // optional compares unequal to 1.
  if (!members_of(value, {"format", "generation", "limits", "version"},
                  {&format, &generation, &limits, &version}) ||
      !format || !format->is_string() || format->as_string_view() != PREFERENCES_FORMAT ||
      !version || version->to_uint64() != 1u || !limits) {
    return std::nullopt;
  }
  const base::Json* gpu = nullptr;
  const base::Json* threads = nullptr;
  const base::Json* ram = nullptr;
  // Both maximum members must be present, though either may be null. A null means no limit, while
  // a missing key makes the whole record invalid.
  if (!members_of(*limits, {"gpu_enabled", "maximum_cpu_threads", "maximum_ram_bytes"},
                  {&gpu, &threads, &ram}) ||
      !gpu || !gpu->is_bool() || !threads || !ram) {
    return std::nullopt;
  }
  CommonResourcePreferences preferences;
  const std::optional<std::uint64_t> stored = count_of(generation);
  if (!stored) return std::nullopt;
  preferences.generation = *stored;
  preferences.limits.gpu_enabled = gpu->as_bool();
  bool ok = true;
  const std::optional<std::uint64_t> thread_limit = optional_count(threads, ok);
  preferences.limits.maximum_ram_bytes = optional_count(ram, ok);
  // One flag covers both optional counts. The thread limit is compared with its maximum while
  // still 64 bits wide, before the cast below narrows it to 32 bits.
  if (!ok || (thread_limit && *thread_limit > MAX_CPU_THREADS)) return std::nullopt;
  if (thread_limit)
    preferences.limits.maximum_cpu_threads = static_cast<std::uint32_t>(*thread_limit);
  return preferences;
}

base::Json Tip::to_json() const {
  base::JsonArray digest;
  // The digest is written as an array of numbers and not as hex text, so a byte of 0xff appears as
  // 255.
  for (const std::uint8_t byte : sha256) digest.push_back(base::Json(static_cast<unsigned>(byte)));
  return base::JsonObject{
      {"sequence", sequence},
      {"length", length},
      {"sha256", std::move(digest)},
  };
}

std::optional<Tip> Tip::from_json(const base::Json& value) {
  const base::Json* sequence = nullptr;
  const base::Json* length = nullptr;
  const base::Json* digest = nullptr;
  // The array must have exactly 32 elements, which also keeps the loop below within bounds. The
  // other two pointers need no test here, since count_of handles null.
  if (!members_of(value, {"sequence", "length", "sha256"}, {&sequence, &length, &digest}) ||
      !digest || !digest->is_array() || digest->as_array().size() != 32) {
    return std::nullopt;
  }
  Tip tip;
  const std::optional<std::uint64_t> number = count_of(sequence);
  const std::optional<std::uint64_t> size = count_of(length);
  if (!number || !size) return std::nullopt;
  tip.sequence = *number;
  tip.length = *size;
  for (std::size_t i = 0; i < 32; ++i) {
    const std::optional<std::uint64_t> byte = digest->as_array()[i].to_uint64();
    // The range is tested before the cast, because 256 would otherwise turn into 0 and be accepted
    // as a different digest.
    if (!byte || *byte > 255) return std::nullopt;
    tip.sha256[i] = static_cast<std::uint8_t>(*byte);
  }
  return tip;
}

bool operator==(const State6Document& a, const State6Document& b) {
  // Equality is that of the serialised texts, so both documents are written out in full for each
  // comparison.
  return base::write_json(a.document) == base::write_json(b.document);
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
  // Just the scope is tested for null, as it is dereferenced below; text_of deals with a missing
  // epoch or boot value.
  if (!members_of(value, {"epoch", "boot_sha256", "scope"}, {&epoch, &boot, &scope}) || !scope) {
    return std::nullopt;
  }
  std::optional<std::string> epoch_text = text_of(epoch);
  std::optional<std::string> boot_text = text_of(boot);
  std::optional<NativeProcessScope> owner_scope = NativeProcessScope::from_json(*scope);
  // Nothing is moved into the result until all the parts have passed, so a failure never yields a
  // half-filled owner.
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
  // The two optional documents are left out when unset, unlike the limits in the preferences,
  // which become null. from_json reads a missing member and a null one alike, as no document.
  if (state6_origin) object.insert_or_assign("state6_origin", state6_origin->document);
  if (installed_state6_projection) {
    object.insert_or_assign("installed_state6_projection", installed_state6_projection->document);
  }
  return object;
}

std::optional<LedgerHeader> LedgerHeader::from_json(const base::Json& value) {
  const base::Json* pool = nullptr;
  const base::Json* owner = nullptr;
  const base::Json* preferences = nullptr;
  const base::Json* origin = nullptr;
  const base::Json* projection = nullptr;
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
  // Members of a braced initialiser are evaluated in order, and either of the last two may clear
  // `ok`. The flag therefore has its final value only once the header is built, and it must be
  // tested after that.
  LedgerHeader header{.pool_sha256 = std::move(*pool_text),
                      .owner = std::move(*owner_record),
                      .preferences = *limits,
                      .state6_origin = optional_document(origin, ok),
                      .installed_state6_projection = optional_document(projection, ok)};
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
  // An empty pending text alone does not say whether the member was absent or malformed; `ok`
  // makes that difference. Absence is allowed, but a text that is present must be a digest, like
  // the prior journal's.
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
  const std::optional<std::uint64_t> generation = count_of(previous);
  std::optional<CommonResourcePreferences> next =
      CommonResourcePreferences::from_json(*preferences);
  // Both parts must be readable, but how the previous generation relates to the one inside the new
  // preferences is not judged here.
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
  // With no previous revision the result is empty and `ok` stays true; a count above SAFE_LIMIT
  // also gives an empty result but clears `ok`. Testing the flag below keeps the two apart.
  const std::optional<std::uint64_t> revision = optional_count(previous, ok);
  std::optional<ResourceClaim> record = ResourceClaim::from_json(*claim);
  if (!ok || !record) return std::nullopt;
  return ClaimChange{.previous_revision = revision, .claim = std::move(*record)};
}

// The table is indexed without a bounds check, so the kind must be a real enumerator.
// Event::from_json meets this because it takes its kinds from positions in the same table.
std::string_view kind_text(EventKind kind) { return KIND_TEXTS[static_cast<std::size_t>(kind)]; }

// These builders set the kind that belongs to each payload type, which is the pairing encode()
// checks. Building an event through them avoids a mismatch that would show up only on encoding.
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
// Five kinds share this payload type, so the caller has to name the kind. One that is not a
// migration kind is accepted here, but encode() then returns nothing.
Event Event::migration(EventKind kind, State6Document document) {
  return {kind, std::move(document)};
}

// The pointer refers to the claim inside this event, so it is valid only while the event lives and
// its payload is not replaced. A checkpoint claim is the payload itself, whereas a claim change
// holds it one level down. Other kinds, and a payload that does not fit the kind, give null.
const ResourceClaim* Event::recorded_claim() const {
  if (kind == EventKind::CheckpointClaim) return std::get_if<ResourceClaim>(&data);
  if (kind == EventKind::Claim) {
    const ClaimChange* change = std::get_if<ClaimChange>(&data);
    return change ? &change->claim : nullptr;
  }
  return nullptr;
}

namespace {

// The variant each kind carries.
std::size_t data_index(EventKind kind) {
  // The numbers are positions in the variant Event::data, so they must follow the order of its
  // alternatives. The default stands for the five migration kinds, which share position 6.
  switch (kind) {
    case EventKind::Genesis:
      return 0;
    case EventKind::Checkpoint:
      return 1;
    case EventKind::CheckpointClaim:
      return 2;
    case EventKind::Owner:
      return 3;
    case EventKind::Preferences:
      return 4;
    case EventKind::Claim:
      return 5;
    default:
      return 6;
  }
}

}  // namespace

base::Json Event::to_json() const {
  base::Json payload = std::visit(
      [](const auto& record) -> base::Json {
        using T = std::decay_t<decltype(record)>;
        // The choice is made at compile time because a State6Document already holds its JSON,
        // while the other payloads have to be converted.
        if constexpr (std::is_same_v<T, State6Document>) {
          return record.document;
        } else {
          return record.to_json();
        }
      },
      data);
  return base::JsonObject{{"kind", kind_text(kind)}, {"data", std::move(payload)}};
}

std::optional<std::string> Event::encode() const {
  // Kind and payload are separate members and can disagree. An Owner kind expects position 3, so
  // with a ClaimChange at position 5 nothing is written. to_json does not make this check itself.
  if (data.index() != data_index(kind)) return std::nullopt;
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
  for (std::size_t i = 0; i < KIND_TEXTS.size(); ++i) {
    // This is the reverse of kind_text. The texts in the table differ from one another, so at most
    // one position matches, and an unknown text ends the read below.
    if (kind->as_string_view() == KIND_TEXTS[i]) found = static_cast<EventKind>(i);
  }
  if (!found) return std::nullopt;
  // Turns a reader's result into an event and passes an empty result on, so a bad payload makes
  // the whole event unreadable. It dereferences `found`, which is known to be set by this point.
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
    default:
      break;
  }
  // Kinds without a reader of their own arrive here. The document must be an object but is
  // otherwise stored unread, so its contents have to be checked by whoever uses it.
  if (!is_migration(*found) || !data->is_object()) return std::nullopt;
  return Event{*found, State6Document{.document = *data}};
}

}  // namespace vellox_razod_agent::physical_resources::native_keeper
