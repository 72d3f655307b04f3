// A test-only protected archive kind for model folders: a JSON file listing members, each a tree
// of folders and files with their modes and bytes, so that the folder retirement tests control
// inspection, verification and restore exactly and cheaply. Its restore behaves as a careful
// restorer does: it builds the tree durably in a scratch folder beside the archive and renames it
// onto the destination whole, so a stop leaves the destination absent or complete.
#pragma once

#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/testing/files.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/library/protected_archives.hpp"

namespace vellox::testing {

// Models a folder archive as one JSON document holding labelled trees. The same FolderTree value
// can be laid out on disk by write_tree and stored by write_folder_vault, so a source folder and
// its archived member match by construction. The kind's callbacks keep no parsed state: each one
// reads the archive again, so a change to the file shows at the next call. A restore finds its
// member by label, fills a scratch folder, applies the final modes from the deepest folder up, and
// only then renames the result into place.
inline constexpr const char* FOLDER_VAULT_SUFFIX = ".testfolders";

struct TreeFile {
  std::string path;
  unsigned mode = 0644;
  std::string content;
};

// Paths are relative to the tree's root, with "/" between levels. The order of directories
// matters: creation walks it forwards and mode setting walks it backwards, so "a" must stand
// before "a/b".
struct FolderTree {
  std::vector<std::pair<std::string, unsigned>> directories;  // parents before children
  std::vector<TreeFile> files;
};

// Writes the tree below `root` (created with mode 0755), bypassing the fault table.
inline void write_tree(const std::filesystem::path& root, const FolderTree& tree) {
  base::testing::make_dir(root);
  for (const auto& [path, mode] : tree.directories) base::testing::make_dir(root / path, 0755);
  for (const TreeFile& file : tree.files) {
    base::testing::write_file(root / file.path, file.content, file.mode);
  }
  // Final folder modes come last and deepest first. A folder set to 0555 earlier could refuse its
  // own files, and a parent that lost its search permission would cut off the path to its
  // children.
  for (auto it = tree.directories.rbegin(); it != tree.directories.rend(); ++it) {
    std::filesystem::permissions(root / it->first, static_cast<std::filesystem::perms>(it->second));
  }
}

// Members keep the order given. Setting `damaged` only stores a flag and leaves the trees intact,
// so inspection and restore still work on such an archive. Modes are stored as plain numbers: 0755
// appears in the JSON as 493.
inline void write_folder_vault(const std::filesystem::path& path,
                               const std::vector<std::pair<std::string, FolderTree>>& members,
                               bool damaged = false) {
  base::Json list = base::Json::array();
  for (const auto& [label, tree] : members) {
    base::Json directories = base::Json::array();
    for (const auto& [dir, mode] : tree.directories) {
      directories.as_array().push_back(
          base::JsonObject{{"path", base::Json(dir)}, {"mode", base::Json(mode)}});
    }
    base::Json files = base::Json::array();
    for (const TreeFile& file : tree.files) {
      files.as_array().push_back(base::JsonObject{{"path", base::Json(file.path)},
                                                  {"mode", base::Json(file.mode)},
                                                  {"content", base::Json(file.content)}});
    }
    list.as_array().push_back(base::JsonObject{{"label", base::Json(label)},
                                               {"directories", std::move(directories)},
                                               {"files", std::move(files)}});
  }
  base::testing::write_file(
      path, base::write_json(
                base::JsonObject{{"members", std::move(list)}, {"damaged", base::Json(damaged)}}));
}

namespace detail {

// O_EXCL makes a path listed twice fail instead of overwriting the first file. The file starts as
// 0600 and gets its real mode through the descriptor after the write, so the umask does not alter
// it and 0444 works too. The sync follows the mode change so that it covers both bytes and mode.
inline void write_durable(const std::filesystem::path& path, const std::string& content,
                          unsigned mode) {
  base::UniqueFd fd = base::open_file(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
  base::write_all(fd.get(), base::ByteView(reinterpret_cast<const std::uint8_t*>(content.data()),
                                           content.size()));
  base::set_permissions_fd(fd.get(), mode);
  base::sync_fd(fd.get());
  fd.close();
}

}  // namespace detail

// The kind; a non-empty `restore_content` replaces the bytes of the first file a restore writes
// (a faulty restorer), and "damaged" in the file makes verification answer "valid" false.
inline protected_archives::ArchiveKind folder_vault_kind(std::string restore_content = {}) {
  // Captures nothing and is copied into the callbacks, so they stay valid after this function
  // returns.
  const auto read = [](const std::filesystem::path& archive) {
    return base::parse_json(base::testing::read_file(archive));
  };
  return {
      .name = "folder-vault",
      .suffix = FOLDER_VAULT_SUFFIX,
      .inspect = read,
      .verify =
          [read](const std::filesystem::path& archive) {
            const bool damaged = read(archive).at("damaged").as_bool();
            return base::Json(base::JsonObject{{"valid", base::Json(!damaged)}});
          },
      .restore =
          [read, restore_content](const std::filesystem::path& archive, const std::string& label,
                                  const std::filesystem::path& destination,
                                  const std::filesystem::path&,
                                  const protected_archives::RestoreOptions&) {
            const base::Json vault = read(archive);
            for (const base::Json& member : vault.at("members").as_array()) {
              if (member.at("label").as_string() != label) continue;
              // Checked before the scratch folder is made, so a refusal leaves nothing behind. An
              // lstat also sees a dangling symlink as an existing destination. The later
              // no-replace rename covers a destination that appears after this check.
              if (base::lstat_path(destination)) {
                base::throw_system_error(EEXIST, "restore destination exists", destination);
              }
              // A rename works only within one filesystem, so the archive and the destination must
              // share one. The random name keeps a scratch folder left by a stopped restore from
              // colliding with the next.
              const std::filesystem::path scratch =
                  archive.parent_path() / (".scratch-" + base::random_hex(8));
              base::make_directory(scratch, 0755);
              bool first = true;
              for (const base::Json& dir : member.at("directories").as_array()) {
                // Folders are private but writable while being filled; their recorded modes may
                // not permit creating files.
                base::make_directory(scratch / dir.at("path").as_string(), 0700);
              }
              for (const base::Json& file : member.at("files").as_array()) {
                // Only the first file in member order is replaced. An empty `restore_content`
                // means no replacement, so this cannot imitate a restorer that writes an empty
                // file, and it has no effect on a member without files.
                const std::string content = first && !restore_content.empty()
                                                ? restore_content
                                                : file.at("content").as_string();
                first = false;
                detail::write_durable(scratch / file.at("path").as_string(), content,
                                      static_cast<unsigned>(*file.at("mode").to_int64()));
              }
              const auto& dirs = member.at("directories").as_array();
              // Children come before parents, and each folder is synced before its mode changes,
              // because the final mode may forbid opening it or reaching what lies below.
              for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
                const std::filesystem::path folder = scratch / it->at("path").as_string();
                base::sync_directory(folder);
                base::set_directory_permissions(folder,
                                                static_cast<unsigned>(*it->at("mode").to_int64()));
              }
              // The scratch root is synced before the rename, so the tree's entries are durable
              // before it becomes visible. Afterwards both parents are synced, since the rename
              // adds an entry to one and removes it from the other.
              base::sync_directory(scratch);
              base::rename_no_replace(scratch, destination);
              base::sync_directory(destination.parent_path());
              base::sync_directory(archive.parent_path());
              return base::Json::object();
            }
            throw errors::VelloxError("folder vault has no member " + label);
          },
  };
}

inline protected_archives::ArchiveKinds folder_vault_kinds(std::string restore_content = {}) {
  protected_archives::ArchiveKinds kinds;
  kinds.add(folder_vault_kind(std::move(restore_content)));
  return kinds;
}

}  // namespace vellox::testing
