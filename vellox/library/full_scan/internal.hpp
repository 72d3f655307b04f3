// What the scan's files and tests share: path terms, the roots and traversals, the inspections.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "vellox/library/full_scan/full_scan.hpp"

namespace vellox::full_scan::detail {

namespace fs = std::filesystem;

// ---- Path terms ---------------------------------------------------------------------------------
// The suffix of a name: from its last dot, unless that dot is its first or last character.
std::string_view name_suffix(std::string_view name);
std::string_view name_stem(std::string_view name);
std::string fold(std::string_view text);  // full Unicode case folding
// `path` equals or lies inside one of `roots`, compared component by component without the disk.
bool is_excluded(const fs::path& path, const std::vector<fs::path>& roots);
// Whether a case-folded file name is one the traversals report.
bool is_candidate_name(std::string_view folded_name);
bool is_skipped_directory(std::string_view name);

// ---- Roots and the finder -----------------------------------------------------------------------
// The outermost usable folders of VELLOX_FULL_SCAN_ROOTS, or of the home folder and the mounted
// volumes, none inside `state_root`, sorted by text.
std::vector<fs::path> default_scan_roots(const fs::path& state_root);

// Traversal problems that do not fail a scan.
// Folders named in a scan document's "unreadable_folder_paths", at most; the count goes on.
inline constexpr std::size_t MAX_NAMED_UNREADABLE_FOLDERS = 20;

struct Warnings {
  std::int64_t unreadable_folders = 0;
  std::vector<std::string> unreadable_folder_paths = {};  // the first ones met, each once

  // Counts one folder the traversal could not read, naming it while there is room.
  void unreadable(const std::filesystem::path& folder) {
    ++unreadable_folders;
    if (unreadable_folder_paths.size() < MAX_NAMED_UNREADABLE_FOLDERS) {
      unreadable_folder_paths.push_back(folder.string());
    }
  }
};

// The finder's argument list for one root.
std::vector<std::string> finder_arguments(const fs::path& finder, const fs::path& root,
                                          const std::vector<fs::path>& excluded);
// Runs the finder, stopped with SIGSTOP while `control` runs between polls of 0.25 seconds, and
// returns the files it listed. A finder that exits 1 (it met folders it could not read) counts one
// warning and its list is kept.
std::vector<fs::path> scan_find_candidates(const fs::path& finder, const fs::path& root,
                                           const std::vector<fs::path>& excluded,
                                           const Control& control, Warnings& warnings);

// ---- The search index and the walk --------------------------------------------------------------
inline constexpr std::string_view INDEX_QUERY =
    "(kMDItemFSName == '*.safetensors'cd || kMDItemFSName == '*.gguf'cd || kMDItemFSName == "
    "'*.ckpt'cd || kMDItemFSName == '*.pt'cd || kMDItemFSName == '*.pth'cd || kMDItemFSName == "
    "'*.bin'cd || kMDItemFSName == '*safetensors.index.json'cd || kMDItemFSName == "
    "'model_index.json'cd || kMDItemFSName == 'config.json'cd || kMDItemFSName == "
    "'adapter_config.json'cd)";
// The index's paths under `root`, or none when it cannot be asked or did not answer cleanly.
std::optional<std::vector<fs::path>> spotlight_candidates(const fs::path& index,
                                                          const fs::path& root,
                                                          const Control& control);

// The candidate files under one root, one at a time: the finder's list when a finder is given,
// else a depth-first walk that follows no link, stays on the root's device and visits at most
// MAX_DIRECTORIES folders.
class CandidateWalk {
 public:
  // `on_folder` is told the number of files of every folder the walk lists.
  CandidateWalk(fs::path root, std::vector<fs::path> excluded, Control control,
                std::optional<fs::path> finder, Warnings& warnings,
                std::function<void(std::uint64_t files)> on_folder = {});
  ~CandidateWalk();
  CandidateWalk(const CandidateWalk&) = delete;
  CandidateWalk& operator=(const CandidateWalk&) = delete;
  std::optional<fs::path> next();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// ---- Inspection ---------------------------------------------------------------------------------
std::uint64_t allocated_bytes(const base::FileStatus& status);
std::string allocation_id(const base::FileStatus& status);
// The resolved path of an existing regular file or folder; none for a link as given, anything
// else, or any error.
std::optional<fs::path> resolve_scan_path(const fs::path& path);
std::string candidate_kind(const fs::path& path, std::string_view bundle = {});
bool looks_model_related(const fs::path& path);
std::string candidate_label(const fs::path& path);
std::string candidate_id(const fs::path& path, const base::FileStatus& status);
// A record for a loose weight file, or none. FormatError and std::system_error pass through.
std::optional<base::Json> inspect_weight_file(const fs::path& path);
// A record for a bundle folder of the given kind, or none.
std::optional<base::Json> inspect_bundle_directory(const fs::path& path, std::string_view bundle,
                                                   const Control& control = nullptr);

// ---- The document -------------------------------------------------------------------------------
// The scan document of sorted records, at most `limit` bytes in canonical form.
base::Json scan_document(const std::vector<fs::path>& roots, std::vector<base::Json> candidates,
                         const Warnings& warnings, std::uint64_t limit = MAX_SCAN_RECORD_BYTES);

}  // namespace vellox::full_scan::detail
