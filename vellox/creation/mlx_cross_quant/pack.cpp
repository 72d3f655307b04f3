// The pack driver: the parent archived whole, the child encoded against it, one stored ZIP of
// both assembled in a hidden work folder, proven by a trial restore and renamed into place.
#include <fcntl.h>

#include <chrono>

#include "base/fs.hpp"
#include "base/zip.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/creation/mlx_cross_quant/internal.hpp"

namespace vellox::mlx_cross_quant {
namespace {

using base::Json;
using base::JsonObject;

// Tries home expansion first and keeps the path as given when that yields nothing. The existence
// checks, the work folder and the final rename then all act on one resolved spelling.
std::filesystem::path resolved(const std::filesystem::path& path) {
  return base::real_path(base::expand_user(path).value_or(path));
}

// Recurses by lstat, so a symbolic link counts as neither a file nor a folder here. A root that is
// absent or not a directory gives 0, and an entry that vanishes between listing and lstat is
// skipped. Files of 5 and 9 bytes at different depths give 9.
std::uint64_t largest_file(const std::filesystem::path& folder) {
  std::uint64_t largest = 0;
  const std::optional<base::FileStatus> root = base::lstat_path(folder);
  if (!root || !root->is_directory()) return 0;
  for (const std::string& name : base::list_directory(folder)) {
    const std::optional<base::FileStatus> status = base::lstat_path(folder / name);
    if (!status) continue;
    if (status->is_regular()) largest = std::max(largest, status->size);
    if (status->is_directory()) largest = std::max(largest, largest_file(folder / name));
  }
  return largest;
}

// Streams one file into the open ZIP as a stored member.
void add_member(base::ZipWriter& zip, const std::string& name, unsigned mode,
                const std::filesystem::path& source, const Cancel& cancel,
                const std::function<void(std::uint64_t)>& copied) {
  base::ReadableFile file = base::open_read_only(source, base::Links::Refuse);
  // The upper half of a ZIP entry's external attributes holds the Unix mode, and 0100000 marks a
  // regular file. Mode 0600 thus becomes 0x8180 shifted up to 0x81800000. The size is declared
  // before any data, from the status of the file just opened.
  zip.begin({.name = name, .external_attr = (0100000u | mode) << 16}, file.status.size);
  base::Bytes block(STREAM_BLOCK_SIZE);
  while (true) {
    const std::size_t n = base::read_some(file.fd.get(), block);
    if (n == 0) break;
    // Cancellation works by throwing from the callback, so it unwinds out of the half-written
    // member and leaves the cleanup to the caller.
    if (cancel) cancel();
    zip.write(base::ByteView(block).first(n));
    copied(n);
  }
  zip.end();
}

}  // namespace

// Disk use is bounded by the order of work: each intermediate file is deleted as soon as the ZIP
// holds its copy. Until the rename everything lives under one temporary root, so a failure only
// has that folder to remove. Progress is reported as a fraction whose scale changes from phase to
// phase, with the ranges meeting at 1/2, 11/20, 3/4 and 9/10.
Json pack_mlx_cross_quant(const std::filesystem::path& child, const std::filesystem::path& parent,
                          const std::filesystem::path& output, const std::string& child_label,
                          const std::string& parent_label, PackOptions options) {
  const std::filesystem::path child_root = resolved(child);
  const std::filesystem::path parent_root = resolved(parent);
  const std::filesystem::path destination = resolved(output);
  if (!destination.filename().string().ends_with(ARCHIVE_EXTENSION)) {
    throw errors::VelloxError("MLX cross-quant output must end with " +
                              std::string(ARCHIVE_EXTENSION));
  }
  if (base::lstat_path(destination)) {
    throw errors::VelloxError("MLX cross-quant output already exists: " + destination.string());
  }
  base::make_directories(destination.parent_path());
  // The work folder is a sibling of the destination, so the final rename stays within one
  // directory tree and needs no second copy of the archive.
  const std::filesystem::path temporary_root = base::create_temp_directory(
      destination.parent_path(), destination.filename().string(), ".packing");
  const std::filesystem::path temporary_archive = temporary_root / "result.tmp";
  const auto started = std::chrono::steady_clock::now();
  const Progress& progress = options.progress;
  const Cancel& cancel = options.cancel;
  // Tells the failure handler whether the file at the destination is this run's own and may be
  // deleted.
  bool published = false;
  try {
    if (cancel) cancel();
    const std::uint64_t parent_bytes = detail::tree_bytes(parent_root);
    const std::uint64_t child_bytes = detail::tree_bytes(child_root);
    const std::uint64_t child_largest = largest_file(child_root);
    const std::uint64_t a = parent_bytes + SCRATCH_ALLOWANCE;
    const std::uint64_t r = child_bytes + SCRATCH_ALLOWANCE;
    // The first term covers the parent archive lying beside its copy in the ZIP; the others add
    // child-sized data to the parent's share. Leaving out the allowances, a parent of 100, a child
    // of 60 and a largest file of 20 give 200, 220 and 180, so 220 is reserved.
    const std::uint64_t peak = std::max({2 * a, a + 2 * r, a + r + child_largest});
    detail::reserve_restore_space(temporary_root, peak, std::nullopt, options.available_bytes);
    // Must come before the archive call below, which dereferences the planner.
    if (options.planner == nullptr) throw errors::VelloxError("VX-PROTECTED-PLANNER-REQUIRED");

    const std::filesystem::path parent_archive = temporary_root / PARENT_ARCHIVE_NAME;
    local_executor::CreateOptions create;
    create.profile = options.profile;
    create.chunk_size = options.chunk_size;
    create.kind = "checkpoint";
    if (progress) {
      // Archiving the parent fills the first half of the bar: 30 of 100 bytes is reported as
      // 30/200. The total is at least 1, so an empty parent does not give a zero denominator.
      create.progress_callback = [&](std::uint64_t done) {
        progress(std::min(done, parent_bytes), std::max<std::uint64_t>(2 * parent_bytes, 1));
      };
    }
    create.check_cancelled = cancel;
    const Json parent_result =
        local_executor::create_local_archive(std::vector<std::filesystem::path>{parent_root},
                                             parent_archive, *options.planner, std::move(create));
    if (progress) progress(1, 2);

    const std::uint64_t parent_size = base::lstat_path(parent_archive)->size;
    // Taken from the finished file, because the manifest built from this contract is what
    // prove_parent later holds the embedded bytes against.
    const Json contract = JsonObject{{"path", PARENT_ARCHIVE_NAME},
                                     {"size", parent_size},
                                     {"sha256", detail::file_sha256(parent_archive)}};
    // The ZIP is about to receive a second copy of the parent archive while the first still
    // exists.
    detail::reserve_restore_space(temporary_root, parent_size, std::nullopt,
                                  options.available_bytes);
    base::ZipWriter zip(temporary_archive, {.force_zip64 = true});
    std::uint64_t copied = 0;
    add_member(
        zip, std::string(PARENT_ARCHIVE_NAME), 0600, parent_archive, cancel, [&](std::uint64_t n) {
          copied += n;
          if (progress) {
            // Moves from 10/20 to 11/20: with a size of 100 and 50 bytes copied, this is
            // 1050/2000.
            progress(10 * parent_size + copied, std::max<std::uint64_t>(20 * parent_size, 1));
          }
        });
    // The ZIP now has these bytes and the contract their size and hash, so the space is freed
    // before the child is encoded.
    base::remove_file(parent_archive);
    if (progress) progress(11, 20);

    const std::filesystem::path bundle = temporary_root / "bundle";
    const Json manifest =
        build_cross_quant_child(child_root, parent_root, contract, bundle,
                                {.child_label = child_label,
                                 .parent_label = parent_label,
                                 .cancel = cancel,
                                 .progress = [&](std::uint64_t p, std::uint64_t t) {
                                   if (!progress) return;
                                   const std::uint64_t total = std::max<std::uint64_t>(t, 1);
                                   // Child encoding covers 11/20 to 15/20: half done with a total
                                   // of 100 gives 1300/2000.
                                   progress(11 * total + 4 * std::min(p, total), 20 * total);
                                 }});
    if (progress) progress(3, 4);
    std::vector<std::string> members = expected_archive_entries(manifest);
    // The parent archive is already the first member of the ZIP and is not in the bundle, so it
    // must leave the list before the loops below look up each name there. The erase relies on the
    // list containing it.
    members.erase(std::find(members.begin(), members.end(), PARENT_ARCHIVE_NAME));
    std::uint64_t staged = 0;
    // Summed up front, since the loop below deletes each file once it is copied.
    for (const std::string& member : members) staged += base::lstat_path(bundle / member)->size;
    std::uint64_t processed = 0;
    const std::uint64_t scale = std::max<std::uint64_t>(20 * staged, 1);
    if (progress) progress(15 * staged, scale);
    for (const std::string& member : members) {
      if (cancel) cancel();
      const std::filesystem::path source = bundle / member;
      // Only one member at a time exists twice, because its source is removed right after the
      // copy.
      detail::reserve_restore_space(temporary_root, base::lstat_path(source)->size, std::nullopt,
                                    options.available_bytes);
      add_member(zip, member, member == MANIFEST_NAME ? 0644 : 0600, source, cancel,
                 [&](std::uint64_t n) {
                   processed += n;
                   if (progress) progress(15 * staged + 3 * processed, scale);
                 });
      base::remove_file(source);
    }
    // The ZIP has to be complete before the trial restore below opens it.
    zip.finish();
    base::remove_tree(bundle);

    VerifyOptions verify;
    verify.parent_source = parent_root;
    verify.available_bytes = options.available_bytes;
    verify.cancel = cancel;
    verify.progress = [&](std::uint64_t c, std::uint64_t t) {
      if (!progress) return;
      const std::uint64_t total = std::max<std::uint64_t>(t, 1);
      progress(9 * total + std::min(c, total), 10 * total);
    };
    const Json verification = verify_mlx_cross_quant(temporary_archive, std::move(verify));
    if (progress) progress(1, 1);

    {
      // Durable before it is published, and its name durable after.
      base::UniqueFd fd = base::open_file(temporary_archive, O_RDONLY);
      base::sync_fd(fd.get());
    }
    // Checked again because the first look was taken before all the encoding and verification,
    // during which another file may have appeared there.
    if (base::lstat_path(destination)) {
      throw errors::VelloxError("MLX cross-quant output already exists: " + destination.string());
    }
    base::rename_path(temporary_archive, destination);
    // Set before the directory sync, so a failure in the sync, the hashing or the result below
    // also withdraws the published file.
    published = true;
    base::sync_directory(destination.parent_path());
    const std::uint64_t archive_bytes = base::lstat_path(destination)->size;
    const std::string archive_sha256 = detail::file_sha256(destination);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    Json result =
        JsonObject{{"archive", destination.string()},
                   {"format", FORMAT},
                   {"version", VERSION},
                   {"parent", parent_label},
                   {"child", child_label},
                   {"archive_bytes", archive_bytes},
                   {"archive_sha256", archive_sha256},
                   {"contract_sha256", manifest.at("contract_sha256")},
                   {"recipe_sha256", manifest.at("recipe_sha256")},
                   {"parent_archive_bytes", parent_result.at("archive_bytes")},
                   {"raw_family_bytes",
                    *manifest.at("parent").at("source").at("logical_bytes").to_uint64() +
                        *manifest.at("child").at("source").at("logical_bytes").to_uint64()},
                   {"verified", verification.at("valid")},
                   {"seconds", seconds}};
    // An exception escaping from here would reach the outer handler, which would delete the
    // archive just published.
    try {
      base::remove_tree(temporary_root);
    } catch (...) {
      // Only scratch is left.
    }
    return result;
  } catch (...) {
    try {
      // A destination found occupied by the second check belongs to someone else; the flag is
      // still false then and the file stays.
      if (published) base::remove_file(destination);
    } catch (...) {
    }
    try {
      base::remove_tree(temporary_root);
    } catch (...) {
      // The failure that ended the pack is the one to report.
    }
    throw;
  }
}

}  // namespace vellox::mlx_cross_quant
