// Space checks before each phase of a pack or restore, and child files taken up again at the
// length their journal vouches for.
#include <fcntl.h>

#include "base/fs.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/creation/mlx_cross_quant/internal.hpp"

namespace vellox::mlx_cross_quant::detail {
namespace {

// The sum stops at UINT64_MAX, so an overflowing requirement still compares as too large. A
// wrapped sum would come out small and pass the checks below.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

}  // namespace

// Nothing is set aside on disk: this compares sizes, throws when they do not fit and otherwise
// returns the free bytes it measured.
std::uint64_t reserve_restore_space(const std::filesystem::path& workspace,
                                    std::uint64_t remaining_bytes,
                                    std::optional<std::uint64_t> budget_bytes,
                                    const AvailableBytes& available_bytes) {
  const std::uint64_t used = tree_bytes(workspace);
  const std::uint64_t needed = saturating_add(remaining_bytes, SCRATCH_ALLOWANCE);
  // The budget covers what the workspace already holds plus what is still to come. With 10 used
  // and 5 needed, a budget of 15 passes and 14 is refused with 15 reported as required.
  if (budget_bytes && saturating_add(used, needed) > *budget_bytes) {
    throw errors::StorageSpaceError({.required_bytes = saturating_add(used, needed),
                                     .available_bytes = *budget_bytes,
                                     .reason = "configured-budget"});
  }
  const std::filesystem::path folder = workspace.parent_path();
  const std::uint64_t free = available_bytes ? available_bytes(folder) : base::free_space(folder);
  // Bytes already in the workspace are left out here because the free figure is already lower by
  // them. The reserve applies to the disk only, not to the budget.
  const std::uint64_t required = saturating_add(needed, DISK_SAFETY_RESERVE);
  if (free < required) {
    throw errors::StorageSpaceError({.required_bytes = required, .available_bytes = free});
  }
  return free;
}

base::UniqueFd open_partial_target(const std::filesystem::path& target,
                                   std::uint64_t expected_bytes) {
  base::make_directories(target.parent_path());
  const std::optional<base::FileStatus> status = base::lstat_path(target);
  if (status && status->is_symlink()) {
    throw errors::IntegrityError("MLX cross-quant partial target is a symbolic link");
  }
  if (status && !status->is_regular()) {
    throw errors::IntegrityError("MLX cross-quant partial target is unsafe");
  }
  // O_EXCL makes creation fail if something took the name after the lstat above, instead of
  // opening it.
  base::UniqueFd fd = status ? base::open_file(target, O_RDWR)
                             : base::open_file(target, O_RDWR | O_CREAT | O_EXCL, 0600);
  const std::uint64_t actual = base::stat_fd(fd.get()).size;
  // A missing target was just created with size 0, so it also fails here whenever the journal
  // expects bytes.
  if (actual < expected_bytes) {
    fd.reset();
    throw errors::IntegrityError("MLX cross-quant partial file is shorter than its journal");
  }
  if (actual > expected_bytes) {
    // Bytes after the last checkpoint: the journal does not vouch for them.
    base::truncate_fd(fd.get(), expected_bytes);
    base::sync_fd(fd.get());
  }
  return fd;
}

// Source and output positions both start at the offset and advance together, so the output must
// already hold the first `offset` bytes of the same file.
std::uint64_t copy_file_from(const std::filesystem::path& source, int output, std::uint64_t offset,
                             const Checkpoint& checkpoint, const Cancel& cancel) {
  std::uint64_t written = offset;
  base::ReadableFile file = base::open_read_only(source, base::Links::Refuse);
  base::Bytes block(STREAM_BLOCK_SIZE);
  std::uint64_t at = offset;
  while (true) {
    const std::size_t n = base::read_at(file.fd.get(), block, at);
    if (n == 0) break;
    at += n;
    // The callback's result is ignored, so it can stop the copy only by throwing, here before the
    // block is written.
    if (cancel) cancel();
    base::write_all_at(output, base::ByteView(block).first(n), written);
    written += n;
    // The checkpoint follows the write and receives the total length, not the block size: resuming
    // at 100 with a 50-byte block reports 150.
    checkpoint(written);
  }
  return written;
}

// The reader does the skipping: its pieces start at the offset, and they are written from that
// same position.
std::uint64_t copy_payload_from(const PayloadReader& reader, const std::string& identifier,
                                int output, std::uint64_t offset, const Checkpoint& checkpoint,
                                const Cancel& cancel) {
  std::uint64_t written = offset;
  const Pieces pieces = reader.payload_pieces(identifier, offset);
  while (std::optional<base::Bytes> piece = pieces()) {
    if (cancel) cancel();
    base::write_all_at(output, *piece, written);
    written += piece->size();
    checkpoint(written);
  }
  return written;
}

}  // namespace vellox::mlx_cross_quant::detail
