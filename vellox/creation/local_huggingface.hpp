// Hugging Face repositories as verified archives: a snapshot folder on disk, or a repository on
// the hub pinned to one commit, staged without unsafe content, classified, summarised by a tree
// digest and archived with its provenance.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "vellox/creation/local_executor/local_executor.hpp"
#include "vellox/tools/huggingface_download/huggingface_download.hpp"

namespace vellox::local_huggingface {

// Directories that are neither staged nor descended into, at any depth.
inline const std::set<std::string, std::less<>> IGNORED_DIRECTORIES = {".git", ".cache",
                                                                       "__pycache__"};

struct HuggingfaceOptions {
  std::optional<std::string> revision = std::nullopt;  // required for the hub, refused for a folder
  std::optional<std::string> identifier = std::nullopt;
  std::optional<std::string> archive_root = std::nullopt;
  bool offline = false;
  std::string profile = "balanced";
  std::uint64_t chunk_size = local_executor::DEFAULT_CHUNK_SIZE;
  std::string kind = "auto";  // "auto", "checkpoint" or "adapter"
  bool overwrite = false;
  huggingface_download::Token token = nullptr;  // used by the download only, never recorded
  std::function<void(std::uint64_t)> progress_callback = {};
  std::function<void()> check_cancelled = {};
  // How a hub snapshot is fetched in this process when no cancellation hook asks for the isolated
  // child: the built-in hub client unless a test gives another.
  huggingface_download::HubClientFactory hub_client = {};
};

// Archives the repository `source` (an existing folder, "~" expanded, or a hub id "owner/name")
// at `output` with the "huggingface" provenance extension, then verifies the archive. The
// repository is staged in a temporary folder beside `output` (refused with StorageSpaceError when
// that file system lacks the room), which is gone when the call returns or fails; a finished
// archive stays even when its verification then fails. Returns the creation summary followed by
// "huggingface", "symlinks_dereferenced" and "verified" (true). Throws VelloxError with fixed
// messages; file-system errors, the download's, creation's and verification's errors and what
// `check_cancelled` throws pass unchanged.
base::Json create_huggingface_archive(const std::string& source,
                                      const std::filesystem::path& output,
                                      const local_executor::ArchivePlanner& planner,
                                      HuggingfaceOptions options = {});

namespace detail {

// Copies the repository folder `source` to the new folder `destination`: ignored directories left
// out, file links that stay inside the repository replaced by their targets' bytes, every file
// mode 0644. Returns how many links were replaced.
std::uint64_t stage_huggingface_repository(const std::filesystem::path& source,
                                           const std::filesystem::path& destination,
                                           const std::function<void()>& cancel = {});

// "checkpoint" or "adapter" from the names of the regular files below `root`.
std::string detect_huggingface_kind(const std::filesystem::path& root, std::string_view requested);

// {"files", "raw_bytes", "tree_sha256"} of the staged tree.
base::Json hash_repository_tree(const std::filesystem::path& root,
                                const std::function<void()>& cancel = {});

}  // namespace detail

}  // namespace vellox::local_huggingface
