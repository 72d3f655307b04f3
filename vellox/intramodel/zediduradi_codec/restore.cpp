// The restore driver: decodes every record of a payload file in order into a temporary beside the
// destination, checks each record and the whole file, then publishes it.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>

#include "base/fs.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/intramodel/zediduradi_codec/zediduradi_codec.hpp"

namespace vellox::zediduradi_codec {
namespace {

using errors::FormatError;
using errors::IntegrityError;
using errors::VelloxError;
namespace fs = std::filesystem;

// A field the index reader has already checked to be a non-negative 64-bit integer.
std::uint64_t checked_integer(const base::Json& object, std::string_view key) {
  const base::Json* value = object.find(key);
  if (value == nullptr) throw std::out_of_range("zediduradi record has no " + std::string(key));
  if (value->is_bool()) return value->as_bool() ? 1 : 0;
  return value->to_uint64().value();
}

const base::Json& member(const base::Json& object, std::string_view key) {
  const base::Json* value = object.find(key);
  if (value == nullptr) throw std::out_of_range("zediduradi record has no " + std::string(key));
  return *value;
}

}  // namespace

RestoreResult restore_archive(const fs::path& archive, const fs::path& destination,
                              RestoreOptions options) {
  const fs::path archive_path = as_path(archive);
  const fs::path destination_path = as_path(destination);
  const std::optional<base::FileStatus> archive_status = base::lstat_path(archive_path);
  if (!archive_status || !archive_status->is_regular()) {
    throw VelloxError("zediduradi archive must be a regular file");
  }
  std::error_code ignored;
  if (fs::exists(fs::status(destination_path, ignored)) && !options.overwrite) {
    throw VelloxError("zediduradi restore destination exists: " + destination_path.string());
  }
  if (archive_path == destination_path) {
    throw VelloxError("zediduradi restore cannot replace its archive");
  }
  base::make_directories(destination_path.parent_path());
  const fs::path temporary =
      destination_path.parent_path() / ("." + destination_path.filename().string() + "." +
                                        std::to_string(::getpid()) + ".restoring");
  const ZstdDecompressor decompressor;
  const auto started = std::chrono::steady_clock::now();

  bool created = false;
  std::string digest;
  try {
    base::UniqueFd archive_fd = base::open_file(archive_path, O_RDONLY);
    const std::uint64_t archive_size = base::stat_fd(archive_fd.get()).size;
    const base::FileRegionSource archive_bytes(archive_fd.get(), archive_path.string());
    const IndexRead index = read_zediduradi_index(archive_bytes, archive_size);
    const base::Json& source = *index.manifest.find("source");
    const std::uint64_t total_bytes = checked_integer(source, "bytes");
    if (options.progress) options.progress(0, total_bytes);

    base::UniqueFd out = base::open_file(temporary, O_RDWR | O_CREAT | O_EXCL, 0666);
    created = true;
    std::uint64_t written = 0;
    for (const base::Json& record : index.manifest.find("records")->as_array()) {
      if (options.cancel) options.cancel();
      const std::uint64_t size = checked_integer(record, "size");
      const base::Json& codec = member(record, "codec");
      Bytes restored;
      if (codec.is_string() && codec.as_string() == "reference-v1") {
        // Copied from output already restored, never from the archive.
        const std::uint64_t from = checked_integer(member(record, "details"), "source_offset");
        const std::uint64_t available = from < written ? written - from : 0;
        restored.resize(static_cast<std::size_t>(std::min(size, available)));
        const base::FileRegionSource output(out.get(), temporary.string());
        output.read_at(from, restored);
      } else {
        const std::uint64_t payload_size = checked_integer(record, "payload_size");
        Bytes payload(static_cast<std::size_t>(payload_size));
        try {
          archive_bytes.read_at(index.payload_start + checked_integer(record, "payload_offset"),
                                payload);
        } catch (const std::out_of_range&) {
          throw FormatError("zediduradi record payload is truncated");
        }
        restored = decode_zediduradi_record(payload, record, decompressor);
      }
      if (restored.size() != size) {
        throw IntegrityError("zediduradi record restored the wrong size");
      }
      const base::Json& expected = member(record, "sha256");
      if (!expected.is_string() || bytes_sha256(restored) != expected.as_string()) {
        throw IntegrityError("zediduradi record fails SHA-256 verification");
      }
      base::write_all(out.get(), restored);
      written += restored.size();
      if (options.progress) options.progress(written, total_bytes);
    }
    base::sync_fd(out.get());
    out.close();
    archive_fd.close();

    digest = detail::sha256(temporary);
    const base::Json& expected = *source.find("sha256");
    if (digest != expected.as_string()) {
      throw IntegrityError("zediduradi restored file fails source SHA-256");
    }
    publish_file(temporary, destination_path, options.overwrite);
  } catch (...) {
    if (created) {
      try {
        base::remove_file(temporary);
      } catch (...) {
      }
    }
    throw;
  }

  RestoreResult result;
  result.archive = archive_path.string();
  result.destination = destination_path.string();
  result.restore_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  result.restored_bytes = fs::file_size(destination_path);
  result.sha256 = digest;
  result.verified = true;
  return result;
}

}  // namespace vellox::zediduradi_codec
