// Staging one asset: decide from the files on disk and the caller's durable offset, fetch the rest
// from the source into the partial file, verify it whole and publish it by rename.
#include <fcntl.h>
#include <unistd.h>

#include "base/fs.hpp"
#include "vellox-razod-agent/src/transfer/staging/internal.hpp"
#include "vellox-razod-agent/src/transfer/staging/staging.hpp"

namespace vellox_razod_agent::staging {

namespace fs = std::filesystem;
using detail::fail;
using K = StagingErrorKind;

namespace {

// Writes what the source delivers at the file's position.
class FileSink final : public source::ByteSink {
 public:
  // Borrows the descriptor: stage_asset keeps ownership and closes it, so the sink must not be
  // used after that.
  explicit FileSink(int fd) : fd_(fd) {}
  void write_all(base::ByteView bytes) override { base::write_all(fd_, bytes); }

 private:
  int fd_;
};

// Publishes a verified partial under its final name; a final file that appeared meanwhile wins.
void publish(const AssetPaths& paths) {
  try {
    base::rename_no_replace(paths.partial_path, paths.final_path);
  } catch (const std::system_error& error) {
    // Reports a state conflict instead of overwriting the file that took the name; the partial
    // then stays where it is.
    if (error.code() == std::errc::file_exists) fail(K::StateMismatch);
    fail(K::Io);
  }
  // The rename survives a crash only once the directory that holds the new name has been synced.
  sync_parent(paths.final_path);
}

// Syncs before measuring, so the length returned counts bytes that are already flushed. The
// descriptor is closed on success, and callers must go on by path.
std::uint64_t synced_length(base::UniqueFd& fd) {
  try {
    base::sync_fd(fd.get());
    const std::uint64_t length = base::stat_fd(fd.get()).size;
    fd.close();
    return length;
  } catch (const std::system_error&) {
    fail(K::Io);
  }
}

}  // namespace

// An intact final file ends the call without asking the source; otherwise the partial is brought
// to exactly offset bytes, extended, hashed from its first byte and renamed.
StagedAsset StagingStore::stage_asset(std::string_view session,
                                      const transport::TransportAsset& asset, std::uint64_t offset,
                                      source::Source& source, std::string_view request_id) const {
  if (!is_session_id(session) || !source::is_identifier(request_id) || !is_safe_path(asset.path) ||
      offset > asset.bytes) {
    fail(K::Invalid);
  }
  const AssetPaths paths = asset_paths(session, asset);
  const bool has_final = safe_regular_file_state(paths.final_path);
  const bool has_partial = safe_regular_file_state(paths.partial_path);
  StagedAsset result{.transport_id = asset.transport_id,
                     .path = asset.path,
                     .sha256 = asset.sha256,
                     .bytes = asset.bytes,
                     .resume_offset = offset};
  if (has_final && has_partial) fail(K::StateMismatch);
  bool fresh = false;
  if (has_final) {
    if (verified_file(paths.final_path, asset.bytes, asset.sha256)) {
      // With 100 bytes and an offset of 40, 60 count as reused; the first 40 are covered by
      // resume_offset.
      result.reused_bytes = asset.bytes - offset;
      return result;
    }
    quarantine(session, asset, paths.final_path);
    // A nonzero offset claims bytes in a partial, and there is none here, so only a start from
    // zero can go on.
    if (offset != 0) fail(K::StateMismatch);
    fresh = true;
  } else if (!has_partial) {
    if (offset != 0) fail(K::StateMismatch);
    fresh = true;
  } else {
    const std::optional<base::FileStatus> partial = detail::examine(paths.partial_path);
    if (!partial) fail(K::StateMismatch);
    if (partial->size < offset || partial->size > asset.bytes) fail(K::StateMismatch);
    // Bytes past the caller's offset are dropped and fetched again: a partial of 70 with an offset
    // of 40 is cut to 40. A partial shorter than the offset was refused above, as the claimed
    // bytes are not there.
    if (partial->size > offset) {
      try {
        base::UniqueFd fd = base::open_file(paths.partial_path, O_WRONLY);
        base::truncate_fd(fd.get(), offset);
        base::sync_fd(fd.get());
        fd.close();
      } catch (const std::system_error&) {
        fail(K::Io);
      }
    }
  }

  // Asked before a fresh partial is created, so a source that fails or describes another asset
  // leaves no empty file behind.
  source::SourceHead head;
  try {
    head = source.head(asset);
  } catch (const source::SourceFailure& failure) {
    fail(StagingError::source(failure.code()));
  }
  if (head.transport_id != asset.transport_id || head.bytes != asset.bytes ||
      head.sha256 != asset.sha256) {
    fail(K::Integrity);
  }

  base::UniqueFd fd;
  try {
    fd = fresh ? detail::create_private_file(paths.partial_path, O_RDWR)
               : base::open_file(paths.partial_path, O_RDWR);
  } catch (const std::system_error& error) {
    // A link put in the partial's place since it was examined.
    fail(error.code() == std::errc::too_many_symbolic_link_levels ? K::UnsafePath : K::Io);
  }
  // Confirms that the opened file is still the one the path names and holds exactly offset bytes,
  // which is 0 for a fresh one.
  validate_open_file(paths.partial_path, fd.get(), offset);
  if (::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) fail(K::Io);

  // Nothing is left to fetch, as after an interruption at the very end or for an asset of zero
  // bytes; the file is still hashed before it is published.
  if (offset == asset.bytes) {
    try {
      fd.close();
    } catch (const std::system_error&) {
      fail(K::Io);
    }
    if (!verified_file(paths.partial_path, asset.bytes, asset.sha256)) {
      quarantine(session, asset, paths.partial_path);
      fail(K::Integrity);
    }
    publish(paths);
    return result;
  }

  std::uint64_t written = 0;
  FileSink sink(fd.get());
  try {
    written = source.read_range(asset, offset, asset.bytes, request_id, sink);
  } catch (const source::SourceFailure& failure) {
    // The length on disk, not a count from the source, becomes the resume point: started at 40 and
    // stopped with 70 on disk, the error carries 70.
    const std::uint64_t length = synced_length(fd);
    if (length >= offset && length <= asset.bytes) {
      fail(StagingError::interrupted(failure.code(), length));
    }
    quarantine(session, asset, paths.partial_path);
    fail(K::Integrity);
  } catch (const std::system_error&) {
    fail(K::Io);
  }
  const std::uint64_t length = synced_length(fd);
  // The source's own count, the file's length and the hash must all agree; the cheap comparisons
  // run first and spare the hashing when they fail.
  if (written != asset.bytes - offset || length != asset.bytes ||
      !verified_file(paths.partial_path, asset.bytes, asset.sha256)) {
    quarantine(session, asset, paths.partial_path);
    fail(K::Integrity);
  }
  publish(paths);
  result.downloaded_bytes = asset.bytes - offset;
  return result;
}

}  // namespace vellox_razod_agent::staging
