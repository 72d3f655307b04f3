/*
 * Turns a model repository, found on disk or fetched from the hub, into one archive whose manifest
 * says where the content came from. create_huggingface_archive settles the source and the root
 * name, then stages a copy in a temporary Workspace beside the output, classifies it, hashes it
 * and hands it to the archive creation. Kind and digest are taken from the staged copy, so staging
 * has to come first. The Workspace lives for one block, and verification reads the finished
 * archive after that block has ended.
 */
#include "vellox/creation/local_huggingface.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/archive/huggingface_contract.hpp"
#include "vellox/restore/runtime_restore/runtime_restore.hpp"

namespace vellox::local_huggingface {
namespace {

namespace fs = std::filesystem;
using base::Json;
using errors::VelloxError;

constexpr std::size_t BLOCK = 1048576;

void call(const std::function<void()>& cancel) {
  if (cancel) cancel();
}

// Whether `path` is `root` or lies below it, compared component by component.
bool inside(const fs::path& path, const fs::path& root) {
  // For root /a/repo and path /a/repo2/f the components repo2 and repo differ, so the answer is
  // false where a string prefix test would say true. Links are not resolved here, so both paths
  // must come in resolved.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// The top folder is the empty string and must not yield a leading slash: joined("", "sub") is
// "sub". With "/sub", root / relative in the staging would drop root, since an absolute right side
// replaces the left.
std::string joined(const std::string& relative, const std::string& name) {
  return relative.empty() ? name : relative + "/" + name;
}

// Copies `from` to `to` (created or truncated, mode 0644) in blocks, asking `cancel` before each.
void copy_blocks(const fs::path& from, const fs::path& to, const std::function<void()>& cancel) {
  const base::ReadableFile source = base::open_regular_file(from, base::Links::Follow);
  const base::UniqueFd target = base::open_file(to, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  base::Bytes block(BLOCK);
  for (;;) {
    call(cancel);
    const std::size_t got = base::read_some(source.fd.get(), block);
    if (got == 0) break;
    base::write_all(target.get(), base::ByteView(block.data(), got));
  }
  // The mode given at creation is cut by the umask and has no effect on an existing file, so it is
  // set again here; under umask 077 a new file would otherwise stay 0600.
  base::set_permissions_fd(target.get(), 0644);
}

// Every entry below `root` (no link followed) as ("/"-separated relative path, its path).
std::vector<std::pair<std::string, fs::path>> entries_below(const fs::path& root) {
  std::vector<std::pair<std::string, fs::path>> found;
  std::vector<std::pair<std::string, fs::path>> folders{{"", root}};
  while (!folders.empty()) {
    auto [relative, folder] = std::move(folders.back());
    folders.pop_back();
    const std::optional<base::FolderListing> listing = base::list_folder_split(folder, false);
    if (!listing) continue;
    for (const std::string& name : listing->directories) {
      const fs::path child = folder / name;
      // lstat_path looks at the entry itself, so a link to a directory is recorded but not
      // descended into, and a link cycle cannot keep the walk going.
      const std::optional<base::FileStatus> status = base::lstat_path(child);
      found.emplace_back(joined(relative, name), child);
      if (status && status->is_directory()) folders.emplace_back(joined(relative, name), child);
    }
    for (const std::string& name : listing->files) {
      found.emplace_back(joined(relative, name), folder / name);
    }
  }
  // The walk takes folders in stack order, so the final order is made here. The tree digest
  // depends on it: '.' (0x2E) sorts before '/' (0x2F), which puts "a.json" ahead of "a/b".
  std::sort(found.begin(), found.end());  // whole paths, byte order (code point order in UTF-8)
  return found;
}

// Bytes of the regular files below `root`, ignored folders left out: the room staging needs.
std::uint64_t repository_bytes(const fs::path& root) {
  std::uint64_t total = 0;
  std::vector<fs::path> folders{root};
  while (!folders.empty()) {
    const fs::path folder = std::move(folders.back());
    folders.pop_back();
    const std::optional<base::FolderListing> listing = base::list_folder_split(folder, false);
    if (!listing) continue;
    for (const std::string& name : listing->directories) {
      // The same ignore list as in stage_huggingface_repository, so folders that will not be
      // copied do not raise the space asked for.
      if (IGNORED_DIRECTORIES.contains(name)) continue;
      const std::optional<base::FileStatus> status = base::lstat_path(folder / name);
      if (status && status->is_directory()) folders.push_back(folder / name);
    }
    for (const std::string& name : listing->files) {
      const std::optional<base::FileStatus> status = base::lstat_path(folder / name);
      if (status && status->is_regular()) total += status->size;
    }
  }
  return total;
}

// The temporary folder of one call, beside the output so that staging never fills a memory-backed
// system folder and lands on the volume the archive is written to; removed with its content.
class Workspace {
 public:
  // Draws names until one is newly created, so two calls that share an output folder get separate
  // workspaces. Mode 0700 keeps other users out of the staged content. If this constructor throws,
  // the destructor does not run.
  explicit Workspace(const fs::path& folder) {
    for (;;) {
      path_ = folder / ("vellox-hf-" + base::random_hex(8));
      if (base::make_directory_if_missing(path_, 0700)) return;
    }
  }
  ~Workspace() {
    try {
      base::remove_tree(path_);
    } catch (...) {
      // The call's own outcome is what the caller needs; a leftover folder is only clutter.
    }
  }
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;
  const fs::path& path() const noexcept { return path_; }

 private:
  fs::path path_;
};

fs::path download_huggingface_snapshot(const std::string& repo_id, const std::string& revision,
                                       const fs::path& destination,
                                       const HuggingfaceOptions& options) {
  if (!huggingface_contract::is_commit(revision)) {
    throw VelloxError(
        "remote Hugging Face imports require an immutable 40-character commit revision");
  }
  // The client's snapshot_download takes no cancellation hook, so a caller with one is routed to
  // the isolated download, and options.hub_client is then not consulted. Errors of that route are
  // not wrapped here.
  if (options.check_cancelled) {
    return huggingface_download::snapshot_download_isolated(
        repo_id, revision, destination, options.offline, options.token, options.check_cancelled);
  }
  try {
    std::unique_ptr<huggingface_download::HubClient> client =
        options.hub_client ? options.hub_client() : huggingface_download::make_hub_client();
    return base::real_path(
        client->snapshot_download(repo_id, revision, destination, options.offline, options.token));
  } catch (...) {
    std::throw_with_nested(VelloxError("cannot resolve Hugging Face snapshot '" + repo_id + "'"));
  }
}

}  // namespace

namespace detail {

// Walks the repository with an explicit stack of relative paths, applying each to source and
// destination alike. It throws at the first entry it refuses and leaves what was copied so far for
// the caller to remove, which Workspace does.
std::uint64_t stage_huggingface_repository(const fs::path& source, const fs::path& destination,
                                           const std::function<void()>& cancel) {
  const std::optional<base::FileStatus> status = base::lstat_path(source);
  // This must come before real_path, which would resolve a linked source and hide the link.
  if (!status || status->is_symlink() || !status->is_directory()) {
    throw VelloxError("Hugging Face source is not a safe directory: " + source.string());
  }
  // Link targets are compared with this path after their own resolution, so the root must be
  // resolved as well: if /data is a link to /mnt/d, targets start with /mnt/d and would not match
  // /data/repo.
  const fs::path root = base::real_path(source);
  std::uint64_t dereferenced = 0;
  base::make_directories(destination.parent_path());
  base::make_directory(destination, 0755);

  std::vector<std::string> pending{""};
  while (!pending.empty()) {
    const std::string relative = std::move(pending.back());
    pending.pop_back();
    call(cancel);
    const fs::path folder = relative.empty() ? root : root / relative;
    const fs::path target_folder = relative.empty() ? destination : destination / relative;
    const std::optional<base::FolderListing> listing = base::list_folder_split(folder, false);
    if (!listing) continue;  // an unreadable folder stages as an empty one
    std::vector<std::string> retained;
    for (const std::string& name : listing->directories) {
      // Tested before the link check below, so an ignored name that is a link is passed over
      // without an error.
      if (IGNORED_DIRECTORIES.contains(name)) continue;
      const fs::path entry = folder / name;
      const std::optional<base::FileStatus> entry_status = base::lstat_path(entry);
      if (entry_status && entry_status->is_symlink()) {
        throw VelloxError("Hugging Face repository contains a directory symlink: " +
                          entry.string());
      }
      base::make_directory_if_missing(target_folder / name, 0755);
      retained.push_back(joined(relative, name));
    }
    // Pushed in reverse because the last one pushed is popped first: with a and b retained, b goes
    // on before a, and a is visited first.
    for (auto it = retained.rbegin(); it != retained.rend(); ++it) pending.push_back(*it);
    for (const std::string& name : listing->files) {
      const fs::path entry = folder / name;
      fs::path to_copy = entry;
      const std::optional<base::FileStatus> entry_status = base::lstat_path(entry);
      if (entry_status && entry_status->is_symlink()) {
        // Strict: every link of the chain must lead somewhere (a dangling one is the file
        // system's not-found error).
        const fs::path resolved = base::real_path_strict(entry);
        // Only the end of the chain is compared with the root. A link from sub/weights.bin to
        // sub/.cache/blob is therefore accepted and staged with the blob's bytes, although .cache
        // itself is left out.
        if (!inside(resolved, root)) {
          throw VelloxError("Hugging Face repository contains a file symlink outside its root: " +
                            entry.string());
        }
        const std::optional<base::FileStatus> target = base::lstat_path(resolved);
        if (!target || !target->is_regular()) {
          throw VelloxError("Hugging Face symlink is not a file: " + entry.string());
        }
        to_copy = resolved;
        ++dereferenced;
      }
      // Plain entries get their kind check here, so a socket, a named pipe or a device is refused
      // before anything tries to open it.
      const std::optional<base::FileStatus> copied = base::lstat_path(to_copy);
      if (!copied || !copied->is_regular()) {
        throw VelloxError("unsupported repository entry: " + to_copy.string());
      }
      copy_blocks(to_copy, target_folder / name, cancel);
    }
  }
  return dereferenced;
}

// Works on lower-cased file names without their folders, so a match counts at any depth:
// deep/Adapter_Model.safetensors serves as adapter weights.
std::string detect_huggingface_kind(const fs::path& root, std::string_view requested) {
  if (requested != "auto" && requested != "checkpoint" && requested != "adapter") {
    throw VelloxError("Hugging Face kind must be auto, checkpoint or adapter");
  }
  std::set<std::string> names;
  for (const auto& [relative, path] : entries_below(root)) {
    const std::optional<base::FileStatus> status = base::lstat_path(path);
    if (status && status->is_regular()) names.insert(base::unicode_lower(path.filename().string()));
  }
  // adapter_config.json decides alone: a repository that also holds config.json is an adapter.
  const std::string detected = names.contains("adapter_config.json") ? "adapter" : "checkpoint";
  if (detected == "checkpoint" && !names.contains("config.json")) {
    throw VelloxError("Hugging Face checkpoint is missing config.json; pass a complete snapshot");
  }
  if (detected == "adapter" &&
      std::none_of(names.begin(), names.end(),
                   [](const std::string& name) { return name.starts_with("adapter_model"); })) {
    throw VelloxError("PEFT adapter is missing adapter_model weights");
  }
  if (requested != "auto" && requested != detected) {
    throw VelloxError("repository looks like " + detected + ", not requested kind " +
                      std::string(requested));
  }
  return detected;
}

// Hashes each regular file, then the canonical JSON of the list of paths, sizes and digests.
// Renaming a file therefore changes tree_sha256 even when its bytes stay, while empty folders
// leave no trace in it.
Json hash_repository_tree(const fs::path& root, const std::function<void()>& cancel) {
  base::JsonArray files;
  std::int64_t raw_bytes = 0;
  for (const auto& [relative, path] : entries_below(root)) {
    call(cancel);
    const std::optional<base::FileStatus> status = base::lstat_path(path);
    if (status && status->is_symlink()) {
      throw VelloxError("staged repository contains a symlink: " + path.string());
    }
    if (!status || !status->is_regular()) continue;
    // Taken from the hashing's progress count instead of the file status, so size and digest
    // describe the same read. It stays 0 if no progress is reported.
    std::int64_t size = 0;
    const std::string digest = base::sha256_file(
        path, base::Links::Refuse, BLOCK,
        [&](std::uint64_t done, std::uint64_t) { size = static_cast<std::int64_t>(done); }, cancel);
    Json entry = Json::object();
    entry["path"] = relative;
    entry["bytes"] = size;
    entry["sha256"] = digest;
    files.push_back(std::move(entry));
    raw_bytes += size;
  }
  // After detect_huggingface_kind has passed the same tree this cannot trigger, since each kind
  // needs a regular file.
  if (files.empty()) throw VelloxError("Hugging Face repository contains no files");
  const auto count = static_cast<std::int64_t>(files.size());
  Json listing = Json::object();
  listing["files"] = Json(std::move(files));
  Json summary = Json::object();
  summary["files"] = count;
  summary["raw_bytes"] = raw_bytes;
  summary["tree_sha256"] = format::sha256_bytes(format::canonical_json(listing));
  return summary;
}

}  // namespace detail

Json create_huggingface_archive(const std::string& source, const fs::path& output,
                                const local_executor::ArchivePlanner& planner,
                                HuggingfaceOptions options) {
  call(options.check_cancelled);
  const fs::path candidate = base::expand_user(source).value_or(fs::path(source));
  const std::optional<fs::path> expanded_output = base::expand_user(output);
  // Resolved before the parent is taken: a bare "x.vellox" has an empty parent path, while its
  // absolute form names the folder to work in.
  const fs::path folder = base::real_path(expanded_output.value_or(output)).parent_path();
  base::make_directories(folder);

  Json summary;
  Json extension = Json::object();
  std::uint64_t dereferenced = 0;
  {
    Workspace workspace(folder);
    std::string source_type;
    std::string source_identifier;
    fs::path snapshot;
    Json recorded_revision;
    // An existing path wins over a hub id, so "owner/model" means the folder if one lies below the
    // working directory.
    if (base::lstat_path(candidate)) {
      if (options.revision)
        throw VelloxError("revision is only valid for remote Hugging Face imports");
      source_type = "local";
      // Resolving here lets a linked folder be given as the source, which the staging would
      // refuse, and turns "." into a path that ends in a real name.
      snapshot = base::real_path(candidate);
      source_identifier = options.identifier && !options.identifier->empty()
                              ? *options.identifier
                              : snapshot.filename().string();
    } else if (!source.empty() && source.find('/') != std::string::npos) {
      if (!options.revision) throw VelloxError("remote Hugging Face import requires --revision");
      source_type = "hub";
      source_identifier =
          options.identifier && !options.identifier->empty() ? *options.identifier : source;
      snapshot = download_huggingface_snapshot(source, *options.revision,
                                               workspace.path() / "download", options);
      recorded_revision = *options.revision;
    } else {
      throw VelloxError("local repository does not exist: " + candidate.string());
    }
    std::string root_name;
    if (options.archive_root && !options.archive_root->empty()) {
      root_name = *options.archive_root;
    } else {
      // "owner/model" has its slash at index 5 and gives "model"; "owner/" gives an empty name,
      // which the check below refuses.
      const std::size_t slash = source_identifier.rfind('/');
      root_name =
          slash == std::string::npos ? source_identifier : source_identifier.substr(slash + 1);
    }
    if (!huggingface_contract::is_archive_root(root_name)) {
      throw VelloxError("Hugging Face archive root must be one safe path segment");
    }
    // A hub snapshot was downloaded into the workspace before this point, so the free space
    // measured next is already smaller by it, and needed stands for the staged copy alone.
    const std::uint64_t needed = repository_bytes(snapshot);
    const std::uint64_t available = base::free_space(folder);
    if (available < needed) {
      throw errors::StorageSpaceError({.required_bytes = needed, .available_bytes = available});
    }
    const fs::path staged = workspace.path() / "staging" / root_name;
    dereferenced = detail::stage_huggingface_repository(snapshot, staged, options.check_cancelled);
    const std::string kind = detail::detect_huggingface_kind(staged, options.kind);
    const Json tree = detail::hash_repository_tree(staged, options.check_cancelled);

    extension["format"] = std::string(huggingface_contract::HUGGINGFACE_FORMAT);
    extension["version"] = huggingface_contract::HUGGINGFACE_VERSION;
    Json source_record = Json::object();
    source_record["type"] = source_type;
    source_record["identifier"] = source_identifier;
    source_record["revision"] = recorded_revision;
    extension["source"] = std::move(source_record);
    extension["root"] = root_name;
    extension["kind"] = kind;
    extension["files"] = tree.at("files");
    extension["raw_bytes"] = tree.at("raw_bytes");
    extension["tree_sha256"] = tree.at("tree_sha256");
    Json extensions = Json::object();
    extensions["huggingface"] = extension;
    summary = local_executor::create_local_archive(std::vector<fs::path>{staged}, output, planner,
                                                   {.profile = options.profile,
                                                    .chunk_size = options.chunk_size,
                                                    .kind = kind,
                                                    .overwrite = options.overwrite,
                                                    .manifest_extensions = std::move(extensions),
                                                    .progress_callback = options.progress_callback,
                                                    .check_cancelled = options.check_cancelled});
  }
  // By now the staged copy is gone, so the check rests on the archive file alone. A cancellation
  // here still leaves the finished archive in place.
  const Json verified =
      runtime_restore::verify_archive(output, {.progress = {}, .cancel = options.check_cancelled});
  summary["huggingface"] = extension;
  summary["symlinks_dereferenced"] = static_cast<std::int64_t>(dereferenced);
  summary["verified"] = verified.at("valid");
  return summary;
}

}  // namespace vellox::local_huggingface
