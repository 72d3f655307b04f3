// The documents of the download state machine: pull commands, download records, the resolved pull
// a download keeps, the status and list documents, the error of every state operation, and the
// checks that decide whether a record may be stored or shown. Everything here is a plain value: no
// input or output, no clock, no shared state.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.hpp"
#include "base/json.hpp"

namespace vellox_razod_agent::state {

// ---- Errors ------------------------------------------------------------------------------------

// The error of every operation of the download state machine; the code is the only text a caller
// receives.
enum class AgentError : std::uint8_t {
  InvalidCommand,
  InvalidIdempotencyKey,
  IdempotencyConflict,
  InvalidDownloadId,
  DuplicateDownloadId,
  DownloadNotFound,
  CapacityExceeded,
  InvalidTimestamp,
  InvalidResolverOutput,
  InvalidTransition,
  DirectSourceViolation,
  InvalidTransfer,
  InvalidAsset,
  AssetVerificationFailed,
  AccountingIncomplete,
  CounterOverflow,
  RepositoryStorage,
  StateCorrupt,
  StateConflict,
  FutureSchema,
};
// "invalid_command", ..., "repository_future_schema".
std::string_view code(AgentError error) noexcept;
// The variant's name ("InvalidCommand").
std::string_view debug_name(AgentError error) noexcept;

// What the state operations throw; what() is the code.
class AgentFailure : public std::runtime_error {
 public:
  explicit AgentFailure(AgentError error);
  AgentError error() const noexcept { return error_; }

 private:
  AgentError error_;
};
[[noreturn]] void fail(AgentError error);

// ---- Enumerations ------------------------------------------------------------------------------

enum class PullSelectionMode : std::uint8_t { Auto, File, Repository };
enum class Mode : std::uint8_t { Auto, Direct };
enum class Target : std::uint8_t { Cache, Model };
enum class DownloadStatus : std::uint8_t {
  Queued,
  Resolving,
  Downloading,
  Verifying,
  Materializing,
  Completed,
  Failed,
  Cancelled,
};
enum class PublicError : std::uint8_t {
  OriginUnavailable,
  PolicyDenied,
  VerificationFailed,
  StorageUnavailable,
  OperationFailed,
  // A stored download that failed its checks at start-up: kept as it is, never used.
  StateCorrupt,
};
enum class SourceClass : std::uint8_t {
  Local,
  Directory,
  Registry,
  Origin,
  Peer,
  Lan,
  OrganizationSeed,
  ManagedSeed,
  Relay,
};
enum class AgentState : std::uint8_t { Starting, Ready, Degraded, Unavailable };

// The JSON text of each value ("auto", "downloading", "organization_seed", ...).
std::string_view json_text(PullSelectionMode value) noexcept;
std::string_view json_text(Mode value) noexcept;
std::string_view json_text(Target value) noexcept;
std::string_view json_text(DownloadStatus value) noexcept;
std::string_view json_text(PublicError value) noexcept;
std::string_view json_text(SourceClass value) noexcept;
std::string_view json_text(AgentState value) noexcept;
// The diagnostic name of a source class ("OrganizationSeed").
std::string_view debug_name(SourceClass value) noexcept;

// Completed, failed and cancelled; every other status is active.
constexpr bool is_terminal(DownloadStatus status) noexcept {
  return static_cast<std::uint8_t>(status) >
         static_cast<std::uint8_t>(DownloadStatus::Materializing);
}

// Readers of one enumeration value: its JSON text, or an object whose only member is that text
// with the value null. Texts compare exactly, case included.
std::optional<PullSelectionMode> read_pull_selection_mode(const base::Json& value);
std::optional<Mode> read_mode(const base::Json& value);
std::optional<Target> read_target(const base::Json& value);
std::optional<DownloadStatus> read_download_status(const base::Json& value);
std::optional<PublicError> read_public_error(const base::Json& value);
std::optional<SourceClass> read_source_class(const base::Json& value);

// ---- Compact writers ---------------------------------------------------------------------------

// Where the compact declaration-order text of a document goes: a counter or a hash that never
// keeps the text. An exception thrown by `write` (a limit reached) ends the writing and reaches
// the caller unchanged.
class CompactSink {
 public:
  virtual ~CompactSink() = default;
  virtual void write(std::string_view bytes) = 0;
};

// ---- Pull commands -----------------------------------------------------------------------------

inline constexpr std::string_view PULL_COMMAND_FORMAT = "vellox-razod-pull-request";
inline constexpr std::uint64_t PULL_COMMAND_VERSION = 2;

struct PullSelection {
  PullSelectionMode mode = PullSelectionMode::Auto;
  std::optional<std::string> path;

  friend bool operator==(const PullSelection&, const PullSelection&) = default;
  base::Json to_json() const;
  void write_compact(CompactSink& sink) const;
  static std::optional<PullSelection> read(const base::Json& value);
};

struct PullSource {
  std::string provider;
  std::string repository;
  std::string requested_revision;
  std::optional<PullSelection> selection;

  friend bool operator==(const PullSource&, const PullSource&) = default;
  base::Json to_json() const;
  void write_compact(CompactSink& sink) const;
  static std::optional<PullSource> read(const base::Json& value);
};

struct PullCommand {
  std::string format;
  std::uint64_t version = 0;
  PullSource source;
  Mode mode = Mode::Auto;
  Target target = Target::Cache;

  friend bool operator==(const PullCommand&, const PullCommand&) = default;

  // A hub command with no selection; nothing is checked.
  static PullCommand huggingface(std::string repository, std::string requested_revision, Mode mode,
                                 Target target);
  // Whether the command may be used.
  bool validate() const;

  // The JSON value (an object, printed in name order by the canonical writers).
  base::Json to_json() const;
  // The compact text in declaration order, absent members left out.
  void write_compact(CompactSink& sink) const;
  std::string compact_json() const;
  // Reads the object or declaration-order array form; no semantic check.
  static std::optional<PullCommand> read(const base::Json& value);
};

// The quarn providers: their resolved revision is the artifact digest they asked for.
inline constexpr std::string_view QUARN_MODULE_PROVIDER = "vellox-quarn-module";
inline constexpr std::string_view QUARN_RUNTIME_PROVIDER = "vellox-quarn-runtime";
bool is_quarn_provider(std::string_view provider) noexcept;

// The allow-listed quarn pulls. A command whose provider is not the hub's is valid only through
// one of these two rules, so the allow-lists live beside the command they admit.
inline constexpr std::array<std::string_view, 3> MODULE_FAMILIES = {
    "harbor-lantern-1", "meadow-gate-input-r3", "willow-shim-layer-a2"};
inline constexpr std::string_view MODULE_REPOSITORY_PREFIX = "quarn/";
inline constexpr std::string_view RUNTIME_FAMILY = "granite-frames-5307-kx42";
inline constexpr std::string_view RUNTIME_REPOSITORY = "runtimes/granite-frames-5307-kx42";
// The family an allow-listed module repository ("quarn/" + family) names.
std::optional<std::string_view> module_family(std::string_view repository);
// The family an allow-listed runtime repository ("runtimes/" + family) names.
std::optional<std::string_view> runtime_family(std::string_view repository);
// A cache pull of an allow-listed module at a 64-digit digest, without a selection, either mode.
bool module_command(const PullCommand& command);
// A direct cache pull of the allow-listed runtime at a 64-digit digest, without a selection.
bool runtime_command(const PullCommand& command);

// ---- Download records --------------------------------------------------------------------------

inline constexpr std::string_view DOWNLOAD_RECORD_FORMAT = "vellox-razod-download";
inline constexpr std::uint64_t DOWNLOAD_RECORD_VERSION = 2;
inline constexpr std::string_view DOWNLOAD_LIST_FORMAT = "vellox-razod-download-list";
inline constexpr std::string_view AGENT_STATUS_FORMAT = "vellox-razod-agent-status";

struct SourceAccounting {
  std::uint64_t peer_bytes = 0;
  std::uint64_t lan_bytes = 0;
  std::uint64_t organization_seed_bytes = 0;
  std::uint64_t managed_seed_bytes = 0;
  std::uint64_t origin_bytes = 0;
  std::uint64_t relay_bytes = 0;
  std::uint64_t discarded_bytes = 0;

  friend bool operator==(const SourceAccounting&, const SourceAccounting&) = default;
  // Credits `bytes` to the class's counter (local: none). Throws CounterOverflow and changes
  // nothing when the counter would pass 2^64 - 1.
  void add(SourceClass source, std::uint64_t bytes);
  // Every counter but discarded_bytes, summed; nothing on overflow.
  std::optional<std::uint64_t> downloaded() const noexcept;

  base::Json to_json() const;
  void write_compact(CompactSink& sink) const;
  static std::optional<SourceAccounting> read(const base::Json& value);
};

struct Rates {
  std::uint64_t download_bytes_per_second = 0;
  std::uint64_t upload_bytes_per_second = 0;

  friend bool operator==(const Rates&, const Rates&) = default;
  base::Json to_json() const;
  void write_compact(CompactSink& sink) const;
  static std::optional<Rates> read(const base::Json& value);
};

struct DownloadRecord {
  std::string format;
  std::uint64_t version = 0;
  std::string id;
  PullSource source;
  std::optional<std::string> resolved_revision;
  Mode mode = Mode::Auto;
  Target target = Target::Cache;
  DownloadStatus status = DownloadStatus::Queued;
  std::string stage;
  std::uint64_t logical_bytes = 0;
  std::uint64_t required_transport_bytes = 0;
  std::uint64_t local_reused_bytes = 0;
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t uploaded_bytes = 0;
  SourceAccounting sources;
  Rates rates;
  bool cancel_requested = false;
  std::string created_at;
  std::optional<std::string> started_at;
  std::optional<std::string> finished_at;
  std::optional<PublicError> error;

  friend bool operator==(const DownloadRecord&, const DownloadRecord&) = default;

  // A queued record of `command` (every counter 0, nothing started).
  static DownloadRecord queued(const PullCommand& command, std::string id, std::string created_at);

  // Throws InvalidCommand when the record's source, mode and target make no valid command, and
  // StateCorrupt for every other broken invariant.
  void validate_observable() const;

  base::Json to_json() const;
  void write_compact(CompactSink& sink) const;
  std::string compact_json() const;
  static std::optional<DownloadRecord> read(const base::Json& value);
};

// What a verified resolution fixed for one download.
struct ResolvedPull {
  std::string resolved_revision;
  std::string transport_revision;
  std::string policy_scope;
  std::uint64_t assets = 0;
  std::uint64_t logical_bytes = 0;
  std::uint64_t physical_bytes = 0;
  std::uint64_t local_reused_bytes = 0;

  friend bool operator==(const ResolvedPull&, const ResolvedPull&) = default;
  // Throws InvalidResolverOutput.
  void validate() const;

  base::Json to_json() const;
  void write_compact(CompactSink& sink) const;
  static std::optional<ResolvedPull> read(const base::Json& value);
};

struct DownloadList {
  std::vector<DownloadRecord> downloads;  // format and version are fixed
  base::Json to_json() const;
  void write_compact(CompactSink& sink) const;
};

struct CacheStatus {
  std::uint64_t verified_bytes = 0;
  std::uint64_t limit_bytes = 0;
  base::Json to_json() const;
  void write_compact(CompactSink& sink) const;
};

struct AgentStatus {
  bool available = false;
  AgentState state = AgentState::Unavailable;
  Mode mode = Mode::Auto;
  bool peer_listener = false;
  std::uint64_t active_downloads = 0;
  Rates rates;
  CacheStatus cache;

  // What the background worker answers when the agent cannot be consulted.
  static AgentStatus unavailable();
  base::Json to_json() const;
  void write_compact(CompactSink& sink) const;
};

// The newest completed download of target model, by (created_at, id); nothing when none is.
std::optional<DownloadRecord> newest_completed_model(const std::vector<DownloadRecord>& records);

// ---- Text rules --------------------------------------------------------------------------------

// Exactly n characters of 0-9 and a-f.
using base::is_lower_hex;
// 1 to 200 bytes, the first an ASCII letter or digit, the rest letters, digits, "-", ".", ":", "_".
bool is_identifier(std::string_view text) noexcept;
// 20 to 40 characters, the last "Z", no NUL.
bool is_timestamp(std::string_view text) noexcept;
// Unicode scalar values in UTF-8 text (a byte that starts no character is not counted).
std::size_t character_count(std::string_view text) noexcept;
// The paths a download's progress rows record (an origin file's path and origin path): 1 to 512
// bytes, no leading "/", no "\", no control character, no empty, "." or ".." part.
bool is_safe_progress_path(std::string_view path) noexcept;

}  // namespace vellox_razod_agent::state
