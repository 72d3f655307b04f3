// What the worker's own job files share and nothing else includes: the working state of one LM
// Studio protection, the steps it runs through, and small readers of sources and job documents.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "vellox/console/storage_budget.hpp"
#include "vellox/console/worker/worker.hpp"
#include "vellox/library/lmstudio_service/lmstudio_service.hpp"

namespace vellox::console::worker::detail {

// round(clamp(processed / total, 0, 1) * span), halves to even; 0 for a span of 0 or no total.
std::int64_t scaled_share(std::int64_t processed, std::int64_t total, std::int64_t span);

// The job record with its "parameters" replaced, every other field kept.
base::Json with_parameters(const base::Json& job, base::Json parameters);

// The integer reading of a JSON value as the jobs take it (a boolean is 0 or 1); throws
// std::invalid_argument for anything else.
std::int64_t integer_of(const base::Json& value);

// The files of a source path: for a folder every regular file below it that is no symbolic link,
// sorted by path; for anything else the path itself.
std::vector<std::filesystem::path> source_files(const std::filesystem::path& path);

// Whether `path` is a regular file and not a symbolic link.
bool is_regular_file_no_link(const std::filesystem::path& path);
// A JSON text of 64 lower-case hexadecimal digits; false for none.
bool is_digest(const base::Json* value);

// `text` with a leading "~" expanded.
std::filesystem::path expanded(const std::string& text);

// Custody evidence of a file the job created: {"identity": [dev, ino, size, mtime_ns, ctime_ns],
// "sha256"}. VelloxError "rollback archive is not a regular owned file", IntegrityError "rollback
// archive changed while checking custody".
base::Json archive_ownership(const std::filesystem::path& path);
// SHA-256 of a regular file in blocks of 1 MiB, a final link refused.
std::string file_sha256(const std::filesystem::path& path);

// Allocated bytes of a file: blocks times 512, or its size when that is 0.
std::int64_t allocated_bytes(const std::filesystem::path& path);

// One run of the LM Studio protection, shared by its four steps.
struct ProtectionRun {
  base::Json job;
  std::string name;
  std::string parent;
  std::string model_format;
  std::string requested_codec;
  std::string codec;
  bool allow_codec_fallback = false;
  std::optional<std::string> fallback_reason;
  lmstudio_service::LMStudioRoots roots;
  std::vector<std::pair<std::string, std::vector<std::string>>> declared_members;
  std::filesystem::path output;
  bool output_exists = false;
  std::vector<std::pair<std::string, std::vector<std::filesystem::path>>> members;
  std::set<std::string> recovered_member_labels;
  std::map<std::string, std::int64_t> recovered_member_bytes;
  base::JsonArray recovered_retirements;
  // GGUF sources an interrupted attempt retired: the archive's record stands in for their bytes.
  std::set<std::filesystem::path> recovered_sources;
  std::map<std::filesystem::path, std::int64_t> recovered_source_bytes;
  std::int64_t family_bytes = 0;
  LMStudioCallbacks callbacks;
};

// Resolves the members (proving sources an earlier run retired) and checks the family's shape.
void resolve_protection_members(JobWorker& worker, ProtectionRun& run);
// The family's size in bytes, the span of the protection's progress.
std::int64_t protection_family_bytes(const ProtectionRun& run);
// Proves the existing archive against the sources; the recovered result.
JobOutcome resume_protection(JobWorker& worker, ProtectionRun& run);
// Packs a new archive with the effective codec, falling back where allowed.
JobOutcome pack_protection(JobWorker& worker, ProtectionRun& run);

// The inspection of a family archive by its codec and format.
base::Json inspect_family_archive(const std::filesystem::path& archive, const std::string& codec,
                                  const std::string& model_format);

// The running totals of one reclaim run that its phases share, and its storage-budget gate.
struct ReclaimState {
  base::JsonArray family_results;
  std::int64_t protected_bytes = 0;
  std::int64_t logical_released = 0;
  std::int64_t physical_released = 0;
  std::int64_t archive_bytes_added_for_compaction = 0;
  base::JsonArray interrupted_workspaces;
  std::set<std::filesystem::path> retired_lmstudio_sources;
  base::JsonArray deferred_families;
  std::vector<storage_budget::StorageBudget> deferred_budgets;
  base::Json recovery = base::JsonObject{{"verified", true}, {"skipped", true}};
  // False when the family does not fit: it is deferred and skipped.
  std::function<bool(const std::string& runtime, const std::string& name,
                     const std::filesystem::path& output_parent,
                     std::int64_t estimated_archive_bytes, bool output_already_exists,
                     std::int64_t verification_workspace_bytes)>
      can_process_family;
};

// The LM Studio phase over the validated, ordered families.
void reclaim_lmstudio_families(JobWorker& worker, const base::Json& job,
                               std::vector<base::Json>& families, ReclaimState& state);
// The ComfyUI phase over the validated, ordered items; it runs first.
void reclaim_comfyui_items(JobWorker& worker, const base::Json& job,
                           const std::vector<base::Json>& items, ReclaimState& state);

// The Ollama phase over the validated, ordered families; `base_url` is the reclaim's endpoint.
void reclaim_ollama_families(JobWorker& worker, const base::Json& job,
                             std::vector<base::Json>& families, const std::string& base_url,
                             ReclaimState& state);

// One run of the local-model rollback: the reclaim job it undoes, the job running it (the same id
// in the automatic run after a failed reclaim) and the folders its undo procedures trust.
struct RollbackRun {
  std::string source_job_id;
  std::string job_id;
  lmstudio_service::LMStudioRoots lmstudio;
  std::filesystem::path model_families;
};

// Undoes one recorded action by its "type" and returns its result. `progress` is the action's
// progress document, already recorded; the procedure changes it and records it again before each
// step a later run must know about. std::invalid_argument "automatic local model rollback action
// is unsupported" for a type no procedure undoes.
base::Json undo_rollback_action(JobWorker& worker, const base::Json& action, base::Json& progress,
                                const RollbackRun& run);

}  // namespace vellox::console::worker::detail
