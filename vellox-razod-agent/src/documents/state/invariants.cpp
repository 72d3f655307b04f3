// The error table, the byte accounting, pull-command validation and the record invariants.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/bytes.hpp"
#include "vellox-razod-agent/src/documents/state/state.hpp"

namespace vellox_razod_agent::state {
namespace {

// Pairs an error's wire-style code with its debug name. The two can differ by more than case:
// "repository_future_schema" goes with "FutureSchema".
struct ErrorName {
  std::string_view code;
  std::string_view name;
};
// Indexed directly by the numeric value of AgentError, so entry order must match the enum's
// declaration order. Inserting or moving an enumerator without the same change here makes code()
// and debug_name() report a different error.
constexpr std::array<ErrorName, 20> ERROR_NAMES{{
    {"invalid_command", "InvalidCommand"},
    {"invalid_idempotency_key", "InvalidIdempotencyKey"},
    {"idempotency_conflict", "IdempotencyConflict"},
    {"invalid_download_id", "InvalidDownloadId"},
    {"duplicate_download_id", "DuplicateDownloadId"},
    {"download_not_found", "DownloadNotFound"},
    {"capacity_exceeded", "CapacityExceeded"},
    {"invalid_timestamp", "InvalidTimestamp"},
    {"invalid_resolver_output", "InvalidResolverOutput"},
    {"invalid_transition", "InvalidTransition"},
    {"direct_source_violation", "DirectSourceViolation"},
    {"invalid_transfer", "InvalidTransfer"},
    {"invalid_asset", "InvalidAsset"},
    {"asset_verification_failed", "AssetVerificationFailed"},
    {"accounting_incomplete", "AccountingIncomplete"},
    {"counter_overflow", "CounterOverflow"},
    {"repository_storage", "RepositoryStorage"},
    {"state_corrupt", "StateCorrupt"},
    {"state_conflict", "StateConflict"},
    {"repository_future_schema", "FutureSchema"},
}};

// Plain range checks keep the result independent of the locale and well defined for negative char
// values, so every byte of a multi-byte UTF-8 character is rejected.
bool is_ascii_alnum(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Accepts exactly two segments joined by one slash, each 1 to 96 bytes and starting with an ASCII
// letter or digit. "a/b" passes; "a" ends with one segment, "a/" yields an empty second segment,
// and "a/b/c" stops at the third.
bool valid_repository(std::string_view repository) {
  std::size_t segments = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = repository.find('/', start);
    const std::string_view segment = repository.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    ++segments;
    // The empty test must come before segment[0], which would otherwise read past an empty view.
    // The leading alphanumeric rule also excludes "." and ".." as segments.
    if (segments > 2 || segment.empty() || segment.size() > 96 || !is_ascii_alnum(segment[0])) {
      return false;
    }
    for (const char c : segment) {
      if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != '_') return false;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return segments == 2;
}

// The limit here is 512 characters, not bytes, so a non-ASCII path may be longer in bytes. The
// path must be relative and use forward slashes only.
bool valid_selection_path(std::string_view path) {
  if (path.empty() || character_count(path) > 512 || path.front() == '/' ||
      path.find('\\') != std::string_view::npos) {
    return false;
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view segment = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Rejecting empty segments covers both "a//b" and a trailing slash: for "a/", start becomes 2,
    // which equals the size, and substr returns an empty view instead of throwing.
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

void corrupt_unless(bool holds) {
  if (!holds) fail(AgentError::StateCorrupt);
}

}  // namespace

// ---- Errors ----

std::string_view code(AgentError error) noexcept {
  // There is no bounds check, so the argument must be a declared enumerator. The returned view
  // points into the static table and stays valid for the whole run.
  return ERROR_NAMES[static_cast<std::size_t>(error)].code;
}
std::string_view debug_name(AgentError error) noexcept {
  return ERROR_NAMES[static_cast<std::size_t>(error)].name;
}
// what() carries the stable code text, while error_ keeps the enum value so that handlers need not
// parse the string.
AgentFailure::AgentFailure(AgentError error)
    : std::runtime_error(std::string(code(error))), error_(error) {}
void fail(AgentError error) { throw AgentFailure(error); }

// ---- Text rules ----

bool is_identifier(std::string_view text) noexcept {
  // Because only ASCII passes, the 200 limit is the same in bytes and characters. Checking for
  // empty first protects the read of text[0].
  if (text.empty() || text.size() > 200 || !is_ascii_alnum(text[0])) return false;
  for (const char c : text) {
    if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != ':' && c != '_') return false;
  }
  return true;
}

// Counts UTF-8 code points by skipping continuation bytes, whose top two bits are 10. For the
// bytes C3 A9, C3 is counted and A9 is not, giving 1. The encoding itself is not validated.
std::size_t character_count(std::string_view text) noexcept {
  std::size_t count = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

// Checks only the shape, not the calendar fields. A date and time to the second with a final Z
// takes 20 characters, which is the minimum; the rest of the 40 leaves room for fractions.
bool is_timestamp(std::string_view text) noexcept {
  const std::size_t characters = character_count(text);
  // The minimum length is tested first, so back() is never called on an empty view.
  return characters >= 20 && characters <= 40 && text.back() == 'Z' &&
         text.find('\0') == std::string_view::npos;
}

// Stricter than valid_selection_path: the 512 limit counts bytes, and control characters are
// refused as well as absolute paths, backslashes and dot segments.
bool is_safe_progress_path(std::string_view path) noexcept {
  if (path.empty() || path.size() > 512 || path.front() == '/') return false;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto c = static_cast<unsigned char>(path[i]);
    if (c == '\\' || c < 0x20 || c == 0x7F) return false;
    // U+0080 to U+009F are encoded as C2 80 to C2 9F.
    if (c == 0xC2 && i + 1 < path.size()) {
      // C2 also leads ordinary characters such as C2 A9, so the second byte decides; only 80 to 9F
      // makes it a control character.
      const auto next = static_cast<unsigned char>(path[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// ---- Quarn pulls ----

bool is_quarn_provider(std::string_view provider) noexcept {
  return provider == QUARN_MODULE_PROVIDER || provider == QUARN_RUNTIME_PROVIDER;
}

// Needs the prefix followed by an exact family name; a longer or empty remainder matches only if
// the table lists it. The result comes from the table entry, so it does not depend on the lifetime
// of the argument.
std::optional<std::string_view> module_family(std::string_view repository) {
  if (!repository.starts_with(MODULE_REPOSITORY_PREFIX)) return std::nullopt;
  const std::string_view family = repository.substr(MODULE_REPOSITORY_PREFIX.size());
  const auto found = std::find(MODULE_FAMILIES.begin(), MODULE_FAMILIES.end(), family);
  if (found == MODULE_FAMILIES.end()) return std::nullopt;
  return *found;
}

std::optional<std::string_view> runtime_family(std::string_view repository) {
  if (repository != RUNTIME_REPOSITORY) return std::nullopt;
  return RUNTIME_FAMILY;
}

// The revision must be a full 64-digit lowercase hex value, and a selection is not allowed. Mode
// is left unchecked here, whereas runtime_command insists on Direct.
bool module_command(const PullCommand& command) {
  const PullSource& source = command.source;
  return source.provider == QUARN_MODULE_PROVIDER && module_family(source.repository).has_value() &&
         is_lower_hex(source.requested_revision, 64) && !source.selection &&
         command.target == Target::Cache;
}

bool runtime_command(const PullCommand& command) {
  const PullSource& source = command.source;
  return source.provider == QUARN_RUNTIME_PROVIDER &&
         runtime_family(source.repository).has_value() &&
         is_lower_hex(source.requested_revision, 64) && !source.selection &&
         command.mode == Mode::Direct && command.target == Target::Cache;
}

// ---- Pull commands ----

bool PullCommand::validate() const {
  if (!valid_repository(source.repository)) return false;
  if (format != PULL_COMMAND_FORMAT || version != PULL_COMMAND_VERSION) return false;
  // A "huggingface" source needs no further provider checks; every other provider must satisfy one
  // of the two stricter command shapes in full.
  if (source.provider != "huggingface" && !module_command(*this) && !runtime_command(*this)) {
    return false;
  }
  const std::size_t revision_characters = character_count(source.requested_revision);
  if (revision_characters < 1 || revision_characters > 200) return false;
  // A path must be present exactly when the mode is File. A path alongside another mode is
  // rejected rather than ignored.
  if (source.selection) {
    const PullSelection& selection = *source.selection;
    if (selection.mode == PullSelectionMode::File) {
      if (!selection.path || !valid_selection_path(*selection.path)) return false;
    } else if (selection.path) {
      return false;
    }
  }
  return true;
}

// ---- Accounting ----

void SourceAccounting::add(SourceClass source, std::uint64_t bytes) {
  std::uint64_t* counter = nullptr;
  switch (source) {
    case SourceClass::Local:
      return;
    case SourceClass::Directory:
    case SourceClass::Registry:
    case SourceClass::Origin:
      counter = &origin_bytes;
      break;
    case SourceClass::Peer:
      counter = &peer_bytes;
      break;
    case SourceClass::Lan:
      counter = &lan_bytes;
      break;
    case SourceClass::OrganizationSeed:
      counter = &organization_seed_bytes;
      break;
    case SourceClass::ManagedSeed:
      counter = &managed_seed_bytes;
      break;
    case SourceClass::Relay:
      counter = &relay_bytes;
      break;
  }
  // The sum goes into a local first, so when the addition overflows and fail() throws, the counter
  // keeps its old value.
  std::uint64_t sum = 0;
  if (base::add_overflows(*counter, bytes, sum)) fail(AgentError::CounterOverflow);
  *counter = sum;
}

// Returns nullopt when the six counters together exceed 64 bits, which can happen even if each one
// fits. discarded_bytes is left out because it is a portion of this total, not an addition to it.
std::optional<std::uint64_t> SourceAccounting::downloaded() const noexcept {
  std::uint64_t sum = 0;
  for (const std::uint64_t part : {peer_bytes, lan_bytes, organization_seed_bytes,
                                   managed_seed_bytes, origin_bytes, relay_bytes}) {
    if (base::add_overflows(sum, part, sum)) return std::nullopt;
  }
  return sum;
}

// ---- Records ----

DownloadRecord DownloadRecord::queued(const PullCommand& command, std::string id,
                                      std::string created_at) {
  // Nothing is validated here. The start, finish, error and revision fields keep their defaults,
  // and stage is set from the status text because validate_observable() requires the two to agree.
  DownloadRecord record;
  record.format = std::string(DOWNLOAD_RECORD_FORMAT);
  record.version = DOWNLOAD_RECORD_VERSION;
  record.id = std::move(id);
  record.source = command.source;
  record.mode = command.mode;
  record.target = command.target;
  record.status = DownloadStatus::Queued;
  record.stage = std::string(json_text(DownloadStatus::Queued));
  record.created_at = std::move(created_at);
  return record;
}

// Checks run from general to state-specific, and the early returns matter: each later block relies
// on the record having started and then having resolved. A bad source throws InvalidCommand; every
// other broken rule throws StateCorrupt.
void DownloadRecord::validate_observable() const {
  // Rebuilding a command with the current format and version lets the stored source, mode and
  // target pass through the same rules as an incoming pull.
  const PullCommand command{.format = std::string(PULL_COMMAND_FORMAT),
                            .version = PULL_COMMAND_VERSION,
                            .source = source,
                            .mode = mode,
                            .target = target};
  if (!command.validate()) fail(AgentError::InvalidCommand);
  corrupt_unless(format == DOWNLOAD_RECORD_FORMAT && version == DOWNLOAD_RECORD_VERSION);
  corrupt_unless(is_lower_hex(id, 32));
  corrupt_unless(stage == json_text(status));
  corrupt_unless(is_timestamp(created_at));
  corrupt_unless(!started_at || is_timestamp(*started_at));
  corrupt_unless(!finished_at || is_timestamp(*finished_at));
  const std::optional<std::uint64_t> sum = sources.downloaded();
  // Proving discarded_bytes <= downloaded_bytes first keeps the unsigned subtraction below from
  // wrapping. With 60 peer and 40 origin bytes, downloaded_bytes must be 100; 10 discarded then
  // leave 90 useful.
  corrupt_unless(sum && *sum == downloaded_bytes && sources.discarded_bytes <= downloaded_bytes);
  const std::uint64_t useful = downloaded_bytes - sources.discarded_bytes;
  // Direct mode allows no uploads and no peer, LAN or relay traffic. Origin and both seed counters
  // may still be nonzero.
  if (mode == Mode::Direct) {
    corrupt_unless(uploaded_bytes == 0 && sources.peer_bytes == 0 && sources.lan_bytes == 0 &&
                   sources.relay_bytes == 0);
  }
  // These three are equivalences, so they work both ways: a terminal record needs a finish time,
  // and an unfinished one must not have it. The same holds for error with Failed and
  // cancel_requested with Cancelled.
  corrupt_unless(finished_at.has_value() == is_terminal(status));
  corrupt_unless(error.has_value() == (status == DownloadStatus::Failed));
  corrupt_unless(cancel_requested == (status == DownloadStatus::Cancelled));
  if (status == DownloadStatus::Queued) {
    corrupt_unless(!started_at && !resolved_revision);
    return;
  }
  // Beyond Queued, only a download cancelled before it began may lack a start time, and it must
  // show no work at all. A Failed record therefore always needs started_at.
  if (!started_at) {
    corrupt_unless(status == DownloadStatus::Cancelled && !resolved_revision &&
                   logical_bytes == 0 && required_transport_bytes == 0 && local_reused_bytes == 0 &&
                   downloaded_bytes == 0 && uploaded_bytes == 0 && rates == Rates{});
    return;
  }
  // A started record may lack a revision only while resolving, or if it failed or was cancelled. A
  // Completed one is rejected here.
  if (!resolved_revision) {
    corrupt_unless(status == DownloadStatus::Resolving || status == DownloadStatus::Failed ||
                   status == DownloadStatus::Cancelled);
    return;
  }
  // Quarn requests already name an exact 64-digit revision, so resolving must not change it. Other
  // sources may request any revision text, and it must resolve to 40 hex digits.
  if (is_quarn_provider(source.provider)) {
    corrupt_unless(*resolved_revision == source.requested_revision);
  } else {
    corrupt_unless(is_lower_hex(*resolved_revision, 40));
  }
  // Useful bytes must equal the required amount exactly. Continuing the example of 100 downloaded
  // and 10 discarded, required_transport_bytes has to be 90.
  if (status == DownloadStatus::Completed) corrupt_unless(useful == required_transport_bytes);
}

void ResolvedPull::validate() const {
  // Both revision lengths are accepted because the provider is not known here;
  // validate_observable() later ties the length to the provider. At least one asset is required,
  // and reused bytes cannot exceed the physical total.
  const bool holds = (is_lower_hex(resolved_revision, 40) || is_lower_hex(resolved_revision, 64)) &&
                     is_lower_hex(transport_revision, 64) && !policy_scope.empty() &&
                     character_count(policy_scope) <= 512 &&
                     policy_scope.find('\0') == std::string::npos && assets >= 1 &&
                     local_reused_bytes <= physical_bytes;
  if (!holds) fail(AgentError::InvalidResolverOutput);
}

std::optional<DownloadRecord> newest_completed_model(const std::vector<DownloadRecord>& records) {
  const DownloadRecord* newest = nullptr;
  for (const DownloadRecord& record : records) {
    if (record.status != DownloadStatus::Completed || record.target != Target::Model) continue;
    // Timestamps are compared as text, which follows time order when they share one layout. On
    // equal times the greater id wins, so the result does not depend on the order of the records.
    if (newest == nullptr ||
        std::tie(record.created_at, record.id) > std::tie(newest->created_at, newest->id)) {
      newest = &record;
    }
  }
  if (newest == nullptr) return std::nullopt;
  // Returns a copy, so the result outlives the vector that newest points into.
  return *newest;
}

}  // namespace vellox_razod_agent::state
