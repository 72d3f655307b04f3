// Protected archives by kind: the file-name ending of an archive chooses the reader that inspects
// it, the verifier that proves it whole and the restorer that writes a member back. Retirement,
// recovery and restore reach archives only through this table, so a kind added to the build is
// added here once and every caller sees it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/progress.hpp"

namespace vellox::protected_archives {

// What a caller may hand a restorer beyond the member and its destination; each kind passes on
// what its restorer takes and ignores the rest.
struct RestoreOptions {
  base::Progress progress{};
  base::Cancel cancel{};
  // The bytes the restore may hold in its workspace (kinds whose restorer keeps a budget).
  std::optional<std::uint64_t> budget_bytes{};
  // A folder holding the parent model, used in place of the embedded one (cross-quant archives).
  std::optional<std::filesystem::path> parent_source{};
  // The member is a folder of files (a GGUF family of the bundle format): restored as a folder.
  bool bundle = false;
  // Kinds whose restorer can replace an existing destination may do so (GGUF family archives);
  // the others refuse one whatever this says.
  bool overwrite = false;
};

struct ArchiveKind {
  std::string name;    // for messages and tests
  std::string suffix;  // case-sensitive file-name ending
  // Members are MLX model folders.
  bool mlx = false;
  // Every member is a folder described file by file ("file_details") by the inspection.
  bool directory = false;
  // Members are single files, or folders from the family format version 2 on.
  bool versioned_bundles = false;
  // The inspection carries "archive_sha256", the digest of the whole archive file.
  bool inspection_hashes_archive = false;
  // The restorer holds its workspace within RestoreOptions::budget_bytes.
  bool budgeted = false;
  std::function<base::Json(const std::filesystem::path& archive)> inspect = {};
  std::function<base::Json(const std::filesystem::path& archive)> verify = {};
  // Writes the member `label` as the new `destination` (which must not exist), strictly inside
  // `trusted_root`. Returns the restorer's own result; callbacks run on the caller's thread.
  std::function<base::Json(const std::filesystem::path& archive, const std::string& label,
                           const std::filesystem::path& destination,
                           const std::filesystem::path& trusted_root,
                           const RestoreOptions& options)>
      restore = {};
};

// A table of kinds. The longest matching suffix wins; an archive that matches none is read by the
// fallback kind, and without one `kind_for` throws VelloxError "protected archive kind is not
// available: " + path.
class ArchiveKinds {
 public:
  void add(ArchiveKind kind);
  void set_fallback(ArchiveKind kind);
  const ArchiveKind& kind_for(const std::filesystem::path& archive) const;
  bool has_suffix_kind(const std::filesystem::path& archive) const;
  const std::vector<ArchiveKind>& kinds() const noexcept { return kinds_; }

 private:
  std::vector<ArchiveKind> kinds_;
  std::vector<ArchiveKind> fallback_;  // zero or one
};

// The kinds that hold single model files in this build: the single-file intramodel envelope
// (".zediduradi.vellox") and, for every other ending, the GGUF family archive.
ArchiveKinds single_file_kinds();

// Every kind of this build: the single-file kinds and the folder kinds (MLX and SafeTensors
// intramodel envelopes, MLX family and MLX cross-quant archives).
ArchiveKinds model_kinds();

}  // namespace vellox::protected_archives
