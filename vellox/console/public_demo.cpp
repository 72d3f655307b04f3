/*
 * Rebuilds the demo family's folder tree from pinned hub files. build_public_demo_sources settles
 * the destination to a real path and clears it, then calls copy_public_files once per repository
 * and folder; that fetches file by file through download_public_file and copies the local result
 * into the tree. The old folder goes before the first download, so a failed fetch leaves a partial
 * new tree, not the previous one. The source list is returned once the last folder is complete.
 */
#include "vellox/console/public_demo.hpp"

#include <cerrno>

#include "base/file_copy.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/tools/huggingface_download/huggingface_download.hpp"

namespace vellox::console::public_demo {
namespace {

namespace fs = std::filesystem;
namespace hub = huggingface_download;

fs::path resolve_destination(const fs::path& destination) {
  // When "~" cannot be expanded, the path is used as it was given.
  const fs::path expanded = base::expand_user(destination).value_or(destination);
  // The folder found here is removed whole: a link in its place would take its target instead.
  const fs::path given = fs::absolute(expanded).lexically_normal();
  // A trailing slash would make lstat follow the link, so it is cut first: "/tmp/link/" has no
  // filename and becomes "/tmp/link".
  const fs::path named = given.has_filename() ? given : given.parent_path();
  if (const auto status = base::lstat_path(named); status && status->is_symlink()) {
    base::throw_system_error(ELOOP, "cannot replace a symbolic link", named);
  }
  // Links in parent folders are accepted and resolved here; the check above refuses a link in the
  // last component alone.
  fs::path resolved = base::real_path(expanded);
  // "out/" names the folder out itself.
  if (!resolved.has_filename() && resolved.has_relative_path()) resolved = resolved.parent_path();
  return resolved;
}

}  // namespace

// The hash covers the version and the base repository, not the revisions or the adapters, so
// changing a pin keeps the id unless PUBLIC_DEMO_VERSION changes too. It is set during static
// initialization; initializers in other translation units must not rely on it.
const std::string PUBLIC_DEMO_SUBJECT_ID =
    "sample:" + format::sha256_bytes(format::canonical_json(base::Json(base::JsonObject{
                    {"format", "vellox-public-model-family"},
                    {"version", PUBLIC_DEMO_VERSION},
                    {"base", BASE_REPOSITORY},
                })));

fs::path download_public_file(std::string_view repository, std::string_view revision,
                              std::string_view file) {
  const auto client = hub::make_hub_client();
  // false: no credential at all, not even one the user stored for the hub.
  const fs::path local = client->download_file(std::string(repository), std::string(file),
                                               std::string(revision), hub::Token(false));
  return base::real_path_strict(local);  // throws when the copy does not exist
}

void copy_public_files(std::string_view repository, std::string_view revision,
                       const std::vector<std::string_view>& files, const fs::path& folder) {
  base::make_directories(folder);
  for (const std::string_view file : files) {
    // The download comes before the target is touched, so a failed fetch leaves nothing of this
    // file in the folder.
    const fs::path source = download_public_file(repository, revision, file);
    const fs::path target = folder / file;
    // Lets a listed name contain subfolders; for a flat name such as "vocab.txt" the parent is the
    // folder itself.
    base::make_directories(target.parent_path());
    base::copy_file(source, target, {.mode = 0644});
  }
}

std::vector<PublicDemoSource> build_public_demo_sources(const fs::path& destination) {
  const fs::path root = resolve_destination(destination);
  if (const auto status = base::lstat_path(root)) {
    // A plain file at the destination is refused and kept, not deleted.
    if (!status->is_directory()) base::throw_system_error(ENOTDIR, "cannot replace", root);
    base::remove_tree(root);
  }
  base::make_directories(root.parent_path());
  base::make_directory(root, 0777);
  const std::vector<std::string_view> base_files(std::begin(BASE_FILES), std::end(BASE_FILES));
  const std::vector<std::string_view> adapter_files(std::begin(ADAPTER_FILES),
                                                    std::end(ADAPTER_FILES));
  copy_public_files(BASE_REPOSITORY, BASE_REVISION, base_files, root / "base");
  std::vector<PublicDemoSource> sources = {{std::string(PUBLIC_DEMO_BASE_NAME), "checkpoint",
                                            root / "base", std::string(PUBLIC_DEMO_REFERENCE),
                                            std::string(BASE_REPOSITORY),
                                            std::string(BASE_REVISION), std::string(BASE_LICENSE)}};
  for (const PublicAdapter& adapter : ADAPTERS) {
    const fs::path folder = root / adapter.slug;
    // An adapter folder stands on its own: 3 checkpoint files plus 2 adapter files. The two lists
    // share no name, so the second copy overwrites nothing. In total 3 + 3 * 5 = 18 downloads.
    copy_public_files(BASE_REPOSITORY, BASE_REVISION, base_files, folder);
    copy_public_files(adapter.repository, adapter.revision, adapter_files, folder);
    // The name takes the label and the reference the slug: "bert-tiny-public-family-Payments" goes
    // with "samples/public-bert-tiny-v1/payments".
    sources.push_back({std::string(PUBLIC_DEMO_BASE_NAME) + "-" + std::string(adapter.label),
                       "adapter", folder,
                       std::string(PUBLIC_DEMO_REFERENCE) + "/" + std::string(adapter.slug),
                       std::string(adapter.repository), std::string(adapter.revision),
                       std::string(adapter.license)});
  }
  return sources;
}

}  // namespace vellox::console::public_demo
