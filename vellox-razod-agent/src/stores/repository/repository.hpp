// The agent's state database: one SQLite file holding every download with its pull command,
// record, resolution, plans and signed resolution, each stored as canonical JSON beside its
// SHA-256, and the progress rows of its transport assets and origin files. Every write is one
// immediate transaction guarded by the row's generation; every read checks every stored byte and
// repairs nothing. One connection, used by one thread at a time: the owner serializes calls.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sqlite.hpp"
#include "vellox-razod-agent/src/documents/origin/origin.hpp"
#include "vellox-razod-agent/src/documents/resolution/resolution.hpp"
#include "vellox-razod-agent/src/documents/state/state.hpp"
#include "vellox-razod-agent/src/documents/transport/transport.hpp"
#include "vellox-razod-agent/src/stores/repository/native_custody.hpp"

namespace vellox_razod_agent::repository {

// The rule of the progress tables' paths; the origin plan's check shares it from the documents.
using state::is_safe_progress_path;

enum class RepositoryError : std::uint8_t { Storage, Corrupt, Conflict, FutureSchema, UnsafePath };
// "repository_storage", "repository_corrupt", "repository_conflict", "repository_future_schema",
// "repository_unsafe_path".
std::string_view code(RepositoryError error) noexcept;
std::string_view debug_name(RepositoryError error) noexcept;

// What the repository throws; what() is the code.
class RepositoryFailure : public std::runtime_error {
 public:
  explicit RepositoryFailure(RepositoryError error);
  RepositoryError error() const noexcept { return error_; }

 private:
  RepositoryError error_;
};
[[noreturn]] void fail(RepositoryError error);

// The one mapping of repository errors onto the state machine's.
state::AgentError agent_error(RepositoryError error) noexcept;

inline constexpr std::int64_t SCHEMA_VERSION = 4;
// Longest canonical document before its line feed; a stored one may be one byte longer.
inline constexpr std::size_t MAX_DOCUMENT_BYTES = 16777215;
inline constexpr std::size_t MAX_STORED_DOCUMENT_BYTES = 16777216;

enum class DownloadClosure : std::uint8_t { Transport, Origin };
std::string_view closure_text(DownloadClosure closure) noexcept;  // "transport", "origin"

// The decoded download row.
struct StoredDownload {
  std::string idempotency_key;
  state::PullCommand command;
  state::DownloadRecord record;
  std::optional<state::ResolvedPull> resolution;
  std::optional<transport::TransportPlan> transport_plan;
  std::optional<origin::OriginPlan> origin_plan;
  std::optional<resolution::ResolutionEnvelope> signed_resolution;
  std::uint64_t generation = 0;
  DownloadClosure active_closure = DownloadClosure::Transport;

  friend bool operator==(const StoredDownload&, const StoredDownload&) = default;
};

// One stored row as start-up reads it: fully decoded (its command and record then copied out), or,
// when any check fails, what of it still reads on its own (the command and record each checked
// alone; either may be missing).
struct LoadedRow {
  std::string id;
  std::string idempotency_key;
  std::string created_at;  // the column, unchecked
  std::optional<StoredDownload> stored;
  std::optional<state::PullCommand> command;
  std::optional<state::DownloadRecord> record;
};

// The byte lengths of a row's six documents in row order (command, record, resolution, transport
// plan, origin plan, signed resolution), 0 for an absent one, and what each may hold.
using DocumentSizes = std::array<std::uint64_t, 6>;
inline constexpr DocumentSizes DOCUMENT_SIZE_CAPS{16777216,  16777216, 16777216,
                                                  268435456, 33554432, 16777216};
// Decides, from a row's document sizes, whether it may be read; an error refuses it.
using Admission = std::function<std::optional<RepositoryError>(const DocumentSizes&)>;

enum class AssetProgressState : std::uint8_t {
  Pending,
  Partial,
  CompleteUnverified,
  Verified,
  Quarantined,
};
// "pending", "partial", "complete_unverified", "verified", "quarantined".
std::string_view json_text(AssetProgressState state) noexcept;

struct AssetProgress {
  std::string download_id;
  std::uint64_t ordinal = 0;
  transport::AssetKind kind = transport::AssetKind::ArtifactManifest;
  std::string transport_id;
  std::string path;
  std::uint64_t expected_bytes = 0;
  std::string expected_sha256;
  std::uint64_t completed_bytes = 0;
  AssetProgressState state = AssetProgressState::Pending;
  std::optional<std::string> selected_source;
  std::uint64_t attempts = 0;
  std::optional<std::string> verified_at;
  std::uint64_t generation = 0;

  friend bool operator==(const AssetProgress&, const AssetProgress&) = default;
  // Where a transfer of this asset resumes.
  std::uint64_t resume_offset() const noexcept;
};

struct OriginFileProgress {
  std::string download_id;
  std::uint64_t ordinal = 0;
  std::string artifact_id;
  std::string path;
  std::string origin_path;
  std::uint64_t expected_bytes = 0;
  std::string expected_sha256;
  std::optional<std::string> xet_file_id;
  std::uint64_t completed_bytes = 0;
  AssetProgressState state = AssetProgressState::Pending;
  std::optional<std::string> selected_adapter;
  std::uint64_t attempts = 0;
  std::optional<std::string> verified_at;
  std::uint64_t generation = 0;

  friend bool operator==(const OriginFileProgress&, const OriginFileProgress&) = default;
  std::uint64_t resume_offset() const noexcept;
};

// Row checks (an origin file's paths by state::is_safe_progress_path); throw Corrupt.
void validate_asset_progress(const AssetProgress& row);
void validate_origin_file_progress(const OriginFileProgress& row);

// The rows a download starts with, one per plan asset or file in plan order; Corrupt when one
// fails its checks.
std::vector<AssetProgress> initial_asset_progress(
    std::string_view download_id, const std::vector<transport::TransportAsset>& assets);
std::vector<OriginFileProgress> initial_origin_file_progress(
    std::string_view download_id, const std::vector<origin::OriginFile>& files);

// The canonical document (compact, members in name order, one final line feed) and its digest.
struct EncodedDocument {
  std::string bytes;
  std::string sha256;
};
EncodedDocument encode_document(const base::Json& value);
// Checks size, digest, canonical form and that the typed value writes back to the same bytes.
state::PullCommand decode_command(std::string_view bytes, std::string_view sha256);
state::DownloadRecord decode_record(std::string_view bytes, std::string_view sha256);
state::ResolvedPull decode_resolution(std::string_view bytes, std::string_view sha256);
resolution::ResolutionEnvelope decode_envelope(std::string_view bytes, std::string_view sha256);

// The consistency rules of a stored row (Conflict or Corrupt as each says).
void validate_plan_binding(const StoredDownload& stored, const transport::TransportPlan& plan);
void validate_origin_plan_binding(const StoredDownload& stored, const origin::OriginPlan& plan);
void validate_active_closure(const StoredDownload& stored);
void validate_signed_resolution_binding(const StoredDownload& stored,
                                        const state::ResolvedPull& resolution,
                                        const resolution::ResolutionEnvelope& envelope);
void validate_immutable_record(const state::DownloadRecord& stored,
                               const state::DownloadRecord& record);
void validate_new_record(std::string_view idempotency_key, const state::PullCommand& command,
                         const state::DownloadRecord& record);

// Checks the path before SQLite sees it and prepares its directory and a private empty file;
// returns the canonical path. UnsafePath or Storage.
std::filesystem::path prepare_database_path(const std::filesystem::path& path);

// A row without its resolution, plans and envelope: what the control listing holds of every
// download under native custody.
struct RepositoryControlRecord {
  std::string idempotency_key;
  state::PullCommand command;
  state::DownloadRecord record;
  DownloadClosure active_closure = DownloadClosure::Transport;
  std::uint64_t generation = 0;

  friend bool operator==(const RepositoryControlRecord&, const RepositoryControlRecord&) = default;
};

namespace native_memory {
class NativeRepositoryMemory;
}  // namespace native_memory

using ControlCustodyHandle =
    std::shared_ptr<common_compute_resources::core_control::NativeCoreControlCustody>;

class SqliteStateRepository {
 public:
  // Opens (creating the file with mode 0600 when missing) and migrates to the current schema.
  // With a custody every operation afterwards rechecks it, and reads admit their memory first.
  static SqliteStateRepository open_selected(const std::filesystem::path& path,
                                             std::shared_ptr<const RepositoryCustody> custody);
  static SqliteStateRepository open_selected(const std::filesystem::path& path, std::nullopt_t) {
    return open_selected(path, std::shared_ptr<const RepositoryCustody>());
  }
  // The opening under the native core's factory custody: asked before the file is opened and
  // again once it is. UnsafePath on a refusal.
  static SqliteStateRepository open_native(const std::filesystem::path& path,
                                           std::shared_ptr<const RepositoryCustody> custody);

  SqliteStateRepository(SqliteStateRepository&&) noexcept = default;
  SqliteStateRepository& operator=(SqliteStateRepository&&) noexcept = default;

  const std::filesystem::path& path() const noexcept { return path_; }
  bool native_custody() const noexcept { return custody_ != nullptr; }

  // Reads; every row fully checked. Under native custody each row's memory is admitted first.
  std::optional<StoredDownload> get(std::string_view id);
  std::vector<StoredDownload> list();
  // Every row, a damaged one included rather than failing the read; Storage only.
  std::vector<LoadedRow> list_rows();
  // `get` with the row's document sizes screened and given to `admit` before anything is parsed
  // and once more after: the admission's error is thrown as it is, a malformed column is Corrupt.
  std::optional<StoredDownload> get_admitted(std::string_view id, const Admission& admit);
  // The control records under native custody, in creation order; none in plain mode.
  std::optional<std::vector<RepositoryControlRecord>> control_records();
  // The owner's control custody under native custody; none in plain mode. Storage when the
  // custody has none to give.
  std::optional<ControlCustodyHandle> control_custody();

  // The native reads. Each throws Storage when not under native custody.
  // Makes sure the control reservation is held and still permitted.
  void require_native_control_memory();
  std::vector<RepositoryControlRecord> native_control_records();
  // One full row, measured, admitted and read in one snapshot.
  std::optional<StoredDownload> native_work_record(std::string_view id);
  // Memory for download `id` with these document sizes: only what was not admitted before is
  // asked for.
  void admit_native_document_geometry(std::string_view id, const DocumentSizes& sizes);

  // Writes.
  void insert(std::string_view idempotency_key, const state::PullCommand& command,
              const state::DownloadRecord& record);
  // The insert of a full store: the terminal download `pruned` (still at `pruned_generation`)
  // goes, with its progress rows, in the same transaction. Conflict when it changed meanwhile.
  void insert_pruning(std::string_view idempotency_key, const state::PullCommand& command,
                      const state::DownloadRecord& record, std::string_view pruned,
                      std::uint64_t pruned_generation);
  void replace(const state::DownloadRecord& record,
               const std::optional<state::ResolvedPull>& resolution);
  void replace_record_and_closure(const state::DownloadRecord& record, DownloadClosure closure);
  void commit_signed_resolution(const state::DownloadRecord& record,
                                const state::ResolvedPull& resolution,
                                const resolution::ResolutionEnvelope& envelope);

  // Progress rows.
  std::optional<AssetProgress> asset(std::string_view download_id, std::uint64_t ordinal);
  std::vector<AssetProgress> assets(std::string_view download_id);
  std::optional<OriginFileProgress> origin_file(std::string_view download_id,
                                                std::uint64_t ordinal);
  std::vector<OriginFileProgress> origin_files(std::string_view download_id);
  void replace_asset(const AssetProgress& row);
  void replace_assets(const std::vector<AssetProgress>& rows);
  void replace_origin_file(const OriginFileProgress& row);
  void replace_record_and_asset(const state::DownloadRecord& record, const AssetProgress& row);
  void replace_record_and_assets(const state::DownloadRecord& record,
                                 const std::vector<AssetProgress>& rows);
  void replace_record_and_origin_file(const state::DownloadRecord& record,
                                      const OriginFileProgress& row);

  base::sqlite::Connection& connection() noexcept { return connection_; }

 private:
  SqliteStateRepository(std::filesystem::path path, base::sqlite::Connection connection,
                        std::shared_ptr<const RepositoryCustody> custody);
  void revalidate_or(RepositoryError error);
  // The control budget with a new row's light columns added; `added_rows` is 0 when another row
  // goes in the same transaction.
  void admit_new_control_row(std::string_view idempotency_key, const state::PullCommand& command,
                             const state::DownloadRecord& record, std::uint64_t added_rows);
  void replace_control(const state::DownloadRecord& record);
  // Under native custody: the light columns of one row, read inside the control budget.
  std::optional<RepositoryControlRecord> native_control_row(std::string_view id);
  // The control budget with these rows, bytes and largest document added to what is stored.
  void check_control_budget(std::uint64_t added_rows, std::uint64_t added_bytes,
                            std::uint64_t largest_added);

  StoredDownload load(std::string_view id);  // Conflict when missing
  void insert_in(std::string_view idempotency_key, const state::DownloadRecord& record,
                 const EncodedDocument& command_document, const EncodedDocument& record_document);
  void update_record_in(const state::DownloadRecord& record, const StoredDownload& stored);
  void update_asset_in(const AssetProgress& row, std::uint64_t stored_generation);

  std::filesystem::path path_;
  base::sqlite::Connection connection_;
  std::shared_ptr<const RepositoryCustody> custody_;
  std::shared_ptr<native_memory::NativeRepositoryMemory> memory_;
};

}  // namespace vellox_razod_agent::repository
