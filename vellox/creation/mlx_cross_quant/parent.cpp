// The embedded parent archive: its bytes proven against the manifest's contract, then read in
// place by the archive runtime through a view of the outer file.
#include <fcntl.h>

#include "base/byte_source.hpp"
#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/creation/mlx_cross_quant/internal.hpp"
#include "vellox/restore/runtime_restore/runtime_restore.hpp"

namespace vellox::mlx_cross_quant::detail {
namespace {

using base::Json;
using errors::IntegrityError;
// A non-standard 128-bit type for the progress product in verify_parent_archive; the __extension__
// prefix keeps pedantic builds from warning about it.
__extension__ typedef unsigned __int128 Wide;

}  // namespace

// Reads the member straight from the outer file, feeding CRC-32 and SHA-256 in one pass, and
// returns where its data begins. Callers build their view at that offset, so no view exists until
// the bytes have matched the manifest.
std::uint64_t ArchiveReader::prove_parent(
    const std::function<void(std::uint64_t count)>& each) const {
  const Json& contract = manifest_.at("parent").at("archive");
  const std::uint64_t size = *contract.at("size").to_uint64();
  const base::ZipEntry* member = archive_->find(contract.at("path").as_string_view());
  // Method 0 means stored: only then are the bytes in the container the parent archive itself and
  // readable in place.
  if (member == nullptr || member->method != 0 || member->uncompressed_size != size) {
    throw IntegrityError("embedded MLX parent archive metadata changed");
  }
  const std::uint64_t offset = archive_->stored_data_offset(*member);
  base::Sha256 hash;
  std::uint64_t count = 0;
  std::uint32_t crc = 0;
  base::Bytes block;
  while (count < member->compressed_size) {
    block.resize(static_cast<std::size_t>(
        std::min<std::uint64_t>(STREAM_BLOCK_SIZE, member->compressed_size - count)));
    archive_->read_container_at(offset + count, block);
    crc = base::crc32(block, crc);
    count += block.size();
    // Receives the running total, not the block size, and may throw to stop the proof.
    if (each) each(count);
    hash.update(block);
  }
  if (crc != member->crc32) throw base::ZipError(member->name + ": CRC-32 mismatch");
  // The loop is driven by the compressed size, so the count is also compared with the size the
  // contract promises.
  if (count != size || hash.finish_hex() != contract.at("sha256").as_string_view()) {
    throw IntegrityError("embedded MLX parent archive fails verification");
  }
  return offset;
}

// The proof runs first, so a damaged parent fails before the runtime is given the destination.
// Cancellation is polled in both stages, progress only in the restore.
Json ArchiveReader::restore_parent_subtree(const std::filesystem::path& destination,
                                           const Progress& progress, const Cancel& cancel) const {
  const std::uint64_t offset = prove_parent([&](std::uint64_t) {
    if (cancel) cancel();
  });
  const Json& contract = manifest_.at("parent").at("archive");
  // A handle of the view's own: the runtime's reads never move the reader's.
  const base::ReadableFile file = base::open_read_only(path_, base::Links::Refuse);
  // The view works on the raw descriptor, so the file handle must stay open until the runtime
  // returns.
  const base::FileRegionSource view(file.fd.get(), offset, *contract.at("size").to_uint64(),
                                    path_.string());
  runtime_restore::StreamOptions options;
  options.archive_label = path_.string() + "!/" + contract.at("path").as_string();
  options.progress = progress;
  options.cancel = cancel;
  return runtime_restore::restore_archive_subtree_stream(
      view, destination, manifest_.at("parent").at("directory_name").as_string(), options);
}

Json ArchiveReader::verify_parent_archive(const Progress& progress, const Cancel& cancel) const {
  const Json& contract = manifest_.at("parent").at("archive");
  const std::uint64_t size = *contract.at("size").to_uint64();
  // Hashing takes the first half of the bar and the runtime's check the second; an empty archive
  // still gets a total of 1.
  const std::uint64_t work = std::max<std::uint64_t>(2 * size, 1);
  if (progress) progress(0, work);
  const std::uint64_t offset = prove_parent([&](std::uint64_t count) {
    if (cancel) cancel();
    if (progress) progress(count, work);
  });
  const base::ReadableFile file = base::open_read_only(path_, base::Links::Refuse);
  const base::FileRegionSource view(file.fd.get(), offset, size, path_.string());
  runtime_restore::StreamOptions options;
  options.archive_label = path_.string() + "!/" + contract.at("path").as_string();
  options.cancel = cancel;
  if (progress) {
    options.progress = [&](std::uint64_t current, std::uint64_t total) {
      const std::uint64_t t = std::max<std::uint64_t>(total, 1);
      const std::uint64_t c = std::min(current, t);
      // Multiplying first keeps precision but can pass 64 bits: 2^40 times 2^30 is 2^70. With size
      // 100 and 1 of 4 done, it gives 25, reported as 125 of 200.
      const Wide scaled = static_cast<Wide>(size) * c / t;
      progress(size + static_cast<std::uint64_t>(scaled), work);
    };
  }
  Json result = runtime_restore::verify_archive_stream(view, options);
  if (progress) progress(work, work);
  return result;
}

}  // namespace vellox::mlx_cross_quant::detail
