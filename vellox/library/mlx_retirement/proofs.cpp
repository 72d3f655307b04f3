// Digests bound to one file state, the approved roots and the two proofs that an archive gives a
// folder back: verification by its kind, and a restore beside the source compared by tree digest.
#include <algorithm>
#include <system_error>
#include <utility>

#include "base/fs.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/library/mlx_retirement/internal.hpp"
#include "vellox/models/mlx_runtime.hpp"

namespace vellox::mlx_retirement::detail {
namespace {

using errors::IntegrityError;
using errors::VelloxError;

bool valid(const base::Json& result) {
  const base::Json* flag = result.find("valid");
  return flag != nullptr && flag->is_bool() && flag->as_bool();
}

const base::Json& tree_of(const base::Json& document) {
  static const base::Json none;
  const base::Json* tree = document.is_object() ? document.find("tree_sha256") : nullptr;
  return tree != nullptr ? *tree : none;
}

}  // namespace

fs::path expand(const fs::path& path) { return base::expand_user(path).value_or(path); }

std::pair<std::string, Signature> stable_file_sha256(const fs::path& path) {
  const Signature before = retirement::signature_of(path);
  std::string digest = mlx_runtime::file_sha256(path);
  const Signature after = retirement::signature_of(path);
  if (before != after) {
    throw IntegrityError("protected MLX family changed while it was being verified");
  }
  return {std::move(digest), after};
}

std::vector<fs::path> approved_roots(const std::vector<fs::path>& values) {
  std::vector<fs::path> roots;
  for (const fs::path& value : values) {
    const fs::path path = expand(value);
    const std::optional<base::FileStatus> own = base::lstat_path(path);
    if (own && own->is_symlink()) {
      throw VelloxError("approved LM Studio root cannot be a symbolic link");
    }
    const fs::path resolved = base::real_path(path);
    std::error_code error;
    if (!fs::is_directory(resolved, error)) {
      throw VelloxError("approved LM Studio root is unavailable");
    }
    roots.push_back(resolved);
  }
  if (roots.empty()) throw VelloxError("MLX retirement requires an approved models root");
  return roots;
}

void flush_directory(const fs::path& path) {
  try {
    retirement::fsync_directory(path);
  } catch (const std::system_error&) {
    // Missing or not accessible: nothing to flush that this call could reach.
  }
}

base::Json verify_protected_archive(const protected_archives::ArchiveKinds& kinds,
                                    const fs::path& archive) {
  return kinds.kind_for(archive).verify(archive);
}

void restore_protected_member(const protected_archives::ArchiveKinds& kinds,
                              const fs::path& archive, const std::string& label,
                              const fs::path& output) {
  kinds.kind_for(archive).restore(archive, label, output, output.parent_path(), {});
}

void verify_protected_restore(const protected_archives::ArchiveKinds& kinds,
                              const base::Json& source_manifest, const fs::path& archive,
                              const std::string& label, const fs::path& parent,
                              const std::optional<fs::path>& cross_quant_parent_source) {
  static constexpr const char* not_original =
      "protected MLX member does not restore the original tree";
  const protected_archives::ArchiveKind& kind = kinds.kind_for(archive);
  const base::Json& wanted = tree_of(source_manifest);
  if (cross_quant_parent_source && kind.verify_against_parent) {
    if (label != kind.external_parent_member(archive)) {
      throw IntegrityError("external MLX parent proof is only valid for the child");
    }
    const base::Json result = kind.verify_against_parent(archive, *cross_quant_parent_source);
    const base::Json* child = result.find("child");
    if (!valid(result) || child == nullptr || tree_of(*child) != wanted || wanted.is_null()) {
      throw IntegrityError(not_original);
    }
    return;
  }
  // A child stored against its parent is proven by its own restore below.
  if (!kind.restore_proves_archive && !valid(verify_protected_archive(kinds, archive))) {
    throw IntegrityError("protected MLX family fails verification");
  }
  // Held while the scratch copy exists, so that a sweep for copies a stopped process left never
  // takes this live one; proofs beside each other share it.
  const base::UniqueFd in_use = base::open_directory(parent, false);
  base::lock_shared(in_use.get());
  // A fresh unique name, freed again so that the restore can create its destination itself.
  const fs::path temporary =
      parent / (std::string(VERIFICATION_PREFIX) + base::random_hex(VERIFICATION_RANDOM_BYTES));
  base::make_directory(temporary, base::PRIVATE_DIRECTORY_MODE);
  base::remove_empty_directory(temporary);
  const auto discard = [&] {
    try {
      base::remove_tree(temporary);
    } catch (const std::exception&) {
      // A scratch copy that cannot be removed is no reason to fail the proof's answer.
    }
  };
  try {
    restore_protected_member(kinds, archive, label, temporary);
    if (tree_of(mlx_runtime::directory_manifest(temporary)) != wanted || wanted.is_null()) {
      throw IntegrityError(not_original);
    }
  } catch (...) {
    discard();
    throw;
  }
  discard();
}

bool is_verification_copy_name(std::string_view name) {
  if (name.size() != VERIFICATION_PREFIX.size() + 2 * VERIFICATION_RANDOM_BYTES ||
      !name.starts_with(VERIFICATION_PREFIX)) {
    return false;
  }
  const std::string_view random = name.substr(VERIFICATION_PREFIX.size());
  return std::all_of(random.begin(), random.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::vector<std::string> remove_verification_copies(const fs::path& folder) {
  std::vector<std::string> subfolders;
  base::UniqueFd fd;
  std::vector<std::string> names;
  try {
    fd = base::open_directory(folder, false);
    names = base::list_directory_fd(fd.get());
  } catch (const std::system_error&) {
    return subfolders;  // gone, a link or unreadable: nothing of ours can be reached there
  }
  bool locked = false;
  bool busy = false;
  for (const std::string& name : names) {
    const fs::path path = folder / name;
    std::optional<base::FileStatus> status;
    try {
      status = base::lstat_path(path);
    } catch (const std::system_error&) {
      continue;
    }
    // A link is never followed nor removed: only a real folder can be a scratch copy.
    if (!status || !status->is_directory()) continue;
    if (!is_verification_copy_name(name)) {
      subfolders.push_back(name);
      continue;
    }
    if (!locked && !busy) {
      try {
        base::lock_exclusive_nonblocking(fd.get());
        locked = true;
      } catch (const std::system_error&) {
        busy = true;  // a proof runs beside it now; its copy goes with its own call
      }
    }
    if (busy) continue;
    try {
      base::remove_tree(path);
    } catch (const std::exception&) {
      // Left for the next sweep: a copy that cannot be removed now must not fail the caller.
    }
  }
  if (locked) flush_directory(folder);
  return subfolders;
}

void remove_verification_copies_below(const fs::path& root) {
  std::vector<std::pair<fs::path, std::size_t>> pending{{root, 0}};
  while (!pending.empty()) {
    const auto [folder, depth] = std::move(pending.back());
    pending.pop_back();
    const std::vector<std::string> subfolders = remove_verification_copies(folder);
    if (depth == VERIFICATION_SWEEP_DEPTH) continue;
    for (const std::string& name : subfolders) pending.emplace_back(folder / name, depth + 1);
  }
}

}  // namespace vellox::mlx_retirement::detail
