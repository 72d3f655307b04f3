// Retiring a model folder (an MLX model in LM Studio's models folder, a downloaded model folder
// that network model protection archived) once its protected archive is proven to rebuild it byte
// for byte, and bringing it back. Every retirement is one transaction with one journal in the
// caller's receipts folder ("mlx-retirement-<id>.json", beside the single-file journals): the
// folder is renamed to a hidden sibling ("." + name + ".vellox-retiring-" + id), hashed again
// there and removed only once the journal says "committing". `recover_mlx_retirements` settles
// journals a stopped process left; a committed journal is the receipt through which the folder is
// found and restored.
//
// Every operation runs on the caller's thread: the service calls them from its one job worker
// thread. The one lock is a shared flock(2) on the source's parent folder during a proof by
// restore, which keeps the sweep for stopped proofs' copies away from a running one. Refused inputs
// are errors::VelloxError, failed proofs errors::IntegrityError, both with fixed messages;
// operating-system errors pass as std::system_error, and the archive readers' own errors pass
// unchanged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "vellox/library/retirement/retirement.hpp"

namespace vellox::mlx_retirement {

inline constexpr std::string_view JOURNAL_FORMAT = "vellox-mlx-directory-retirement";
inline constexpr std::int64_t JOURNAL_VERSION = 1;
inline constexpr std::string_view JOURNAL_STATES[] = {"prepared",  "staged",      "committing",
                                                      "committed", "rolled_back", "restoring",
                                                      "restored",  "recovered"};

struct RetireOptions {
  std::string expected_tree_sha256;
  std::string confirmation_sha256;  // must be the same text as expected_tree_sha256
  std::vector<std::filesystem::path> approved_roots;
  std::filesystem::path receipts_directory;
  bool loaded = false;
  // An installed parent model folder that a cross-quant child is proven against.
  std::optional<std::filesystem::path> cross_quant_parent_source = std::nullopt;
  // The runtime proof of a caller that already restored the archive and ran the model through
  // cold runtime cycles: all three or none. The cycles are a JSON integer (a boolean is refused).
  std::optional<std::string> verified_archive_sha256 = std::nullopt;
  std::optional<std::string> verified_restore_tree_sha256 = std::nullopt;
  std::optional<base::Json> verified_restore_cycles = std::nullopt;
  // Told {"transaction_id", "receipt"} once the "prepared" journal is written, before the folder
  // moves. Throwing ends the call with the folder in place.
  std::function<void(const base::Json& notice)> on_prepared = {};
  // Held exactly around the rename of the folder into staging; throwing refuses the move.
  retirement::RetirementGuard retirement_guard = {};
};

// Retires the folder `source`, held by `archive` under `label`. Scratch copies that an earlier
// stopped proof left beside `source` are removed first (as by recovery). Returns {"transaction_id",
// "source", "archive", "label", "tree_sha256", "freed_bytes", "freed_allocated_bytes", "receipt",
// "retired", "protected", "model_format"}. Refusals before the journal leave nothing but the
// receipts folder. A failure after the move puts the folder back when its path is free (journal
// "rolled_back", with "original_verified" when its tree still matches, else "original_changed":
// the user changed it while it was staged, and it is theirs as it is now); a failure after the
// removal leaves "committing" for recovery.
base::Json retire_mlx_directory(const std::filesystem::path& source,
                                const std::filesystem::path& archive, const std::string& label,
                                const RetireOptions& options);

// Brings every "mlx-retirement-*.json" journal of the folder to a final state, rebuilding the
// original from its archive where no intact copy is left, and deleting only leftovers proven to be
// unchanged parts of the original. Returns {"receipts_directory", "recovered": [{"transaction_id",
// "action", "source"}], "unchanged": [ids]}; a missing folder gives two empty lists and creates
// nothing. A journal that cannot be settled stays as it is and is reported under "failed" while
// the others are settled (`retirement::settle_each`).
// First it removes, in the approved roots and the folders below them, the scratch copies that a
// process stopped inside a proof by restore left beside a source (real folders named exactly
// ".vellox-mlx-retirement-verification-" + 24 lower-case hex characters; links are left alone,
// and so is a folder where a proof is running).
base::Json recover_mlx_retirements(const std::filesystem::path& receipts_directory,
                                   const std::vector<std::filesystem::path>& approved_roots);

// The committed retirement of exactly this folder (source, archive, label, tree digest), its
// archive proven unchanged again: the retirement's result plus "recovered" true; none when no
// committed journal matches. Writes nothing and looks at no folder. A journal that cannot be read
// before the match fails the call.
std::optional<base::Json> find_completed_mlx_retirement(
    const std::filesystem::path& receipts_directory, const std::filesystem::path& source,
    const std::filesystem::path& archive, const std::string& label, const std::string& tree_sha256,
    const std::vector<std::filesystem::path>& approved_roots);

// For each member label, the latest (in name order) committed retirement of `archive` whose
// source lies strictly below one of `approved_roots`: {"source", "tree_sha256", "logical_bytes",
// "receipt"}. An absent receipts folder gives an empty mapping; a journal that cannot be read or
// is no valid MLX journal fails the call. Reads journals only.
base::Json completed_mlx_retirement_hints(const std::filesystem::path& receipts_directory,
                                          const std::filesystem::path& archive,
                                          const std::vector<std::filesystem::path>& approved_roots);

// Puts the folder of the journal `receipt` back at its path, byte-exact: reused when it is there
// already, else rebuilt from the archive (its missing parent folders made again); marks the
// journal "restored" with "rollback_action".
// Returns {"transaction_id", "source", "tree_sha256", "bytes", "restored", "reused", "receipt",
// "model_format"}. A failure leaves the journal and folders as the rollback left them, for
// recovery or another call.
base::Json restore_committed_mlx_retirement(
    const std::filesystem::path& receipt, const std::vector<std::filesystem::path>& approved_roots);

}  // namespace vellox::mlx_retirement
