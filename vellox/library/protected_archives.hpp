// Protected archives by kind: the file-name ending of an archive chooses the reader that inspects
// it, the verifier that proves it whole and the restorer that writes a member back. Retirement,
// recovery and restore reach archives only through this table, so a kind added to the build is
// added here once and every caller sees it.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace vellox::protected_archives {

struct ArchiveKind {
  std::string name;    // for messages and tests
  std::string suffix;  // case-sensitive file-name ending
  std::function<base::Json(const std::filesystem::path& archive)> inspect = {};
  std::function<base::Json(const std::filesystem::path& archive)> verify = {};
  // Writes the member `label` as the new `destination` (which must not exist), strictly inside
  // `trusted_root`. Returns the restorer's own result.
  std::function<base::Json(const std::filesystem::path& archive, const std::string& label,
                           const std::filesystem::path& destination,
                           const std::filesystem::path& trusted_root)>
      restore = {};
  // A kind whose member restore is itself the proof of the whole archive (a child rebuilt against
  // the parent the archive embeds): a proof by restore skips the whole-archive verification.
  bool restore_proves_archive = false;
  // Kinds that can rebuild one member against a parent model folder installed outside the
  // archive: the label of that member, and the verification against such a folder, whose result
  // holds the rebuilt member's own under "child". Empty for the other kinds.
  std::function<std::string(const std::filesystem::path& archive)> external_parent_member = {};
  std::function<base::Json(const std::filesystem::path& archive,
                           const std::filesystem::path& parent_source)>
      verify_against_parent = {};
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

// The kinds that hold model folders in this build: the MLX cross-quant archive
// (".mlxcrossquant.vellox"), the intramodel MLX and SafeTensors folder envelopes
// (".zediduradi-mlx.vellox", ".zediduradi-safetensors.vellox") and, for every other ending, the
// MLX family archive.
ArchiveKinds mlx_directory_kinds();

}  // namespace vellox::protected_archives
