// Inspect and restore: the order of the steps, the working folder and its publication.
#include <fcntl.h>

#include <exception>
#include <map>
#include <system_error>

#include "base/compress.hpp"
#include "base/fs.hpp"
#include "vellox/archive/safetensors.hpp"
#include "vellox/intramodel/private_mlx_context_reader/internal.hpp"
#include "vellox/intramodel/private_zediduradi_reader/private_zediduradi_reader.hpp"

namespace vellox::private_mlx_context_reader {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonObject;
using detail::format_error;
using detail::integrity_error;
using private_mlx_policy::MemoryLease;
using private_mlx_policy::PrivateMlxReadPolicy;

// Precondition: `key` exists in `object` and holds an unsigned integer, because neither lookup
// result is tested before it is dereferenced.
std::uint64_t u64(const Json& object, std::string_view key) {
  return *object.find(key)->to_uint64();
}

// The restore's working folder, removed with everything in it unless it was published.
struct Working {
  // Empty means there is nothing to remove. The restore empties it once the folder has been
  // renamed to its destination.
  std::optional<fs::path> directory;
  ~Working() {
    if (!directory) return;
    try {
      base::remove_tree(*directory);
    } catch (...) {
      // A cleanup failure must not hide the restore's own outcome.
    }
  }
};

// The child prefix: one zstd frame of exactly `length` bytes, never decoded past that.
base::Bytes decode_prefix(base::ByteView member, std::uint64_t length) {
  base::Bytes prefix;
  try {
    base::ZstdStreamDecompressor decoder;
    // `length` caps the output, so a frame that would expand further stops there without reaching
    // its end, and the next check rejects it.
    const std::size_t used = decoder.decompress(member, static_cast<std::size_t>(length), prefix);
    if (!decoder.ended())
      throw base::CompressionError("zstd frame exceeds the prefix or is cut short");
    if (used != member.size()) throw base::CompressionError("bytes follow the zstd frame");
  } catch (const base::CompressionError&) {
    // Decoder failures and the two checks above all surface as one integrity error, with the
    // original kept nested as the cause.
    std::throw_with_nested(integrity_error("child prefix is corrupt"));
  }
  // A complete frame that decodes to less than `length` passes the checks above and is caught only
  // here.
  if (prefix.size() != length) throw integrity_error("child prefix has the wrong size");
  return prefix;
}

std::string quantized_name(int bits) { return "q" + std::to_string(bits) + ".safetensors"; }

}  // namespace

// Builds its answer from the manifest alone and decodes no tensor data. The looked-up keys are
// dereferenced directly, so the manifest must contain each of them.
Json inspect_private_mlx_context(const fs::path& archive_path, const PrivateMlxReadPolicy& policy) {
  private_mlx_policy::require_private_policy(policy);
  Json manifest;
  try {
    const Archive archive = open_archive(archive_path, policy);
    manifest = read_context_manifest(archive, policy);
  } catch (const base::ZipError&) {
    std::throw_with_nested(format_error("archive is not a valid ZIP"));
  }
  return JsonObject{{"child", *manifest.find("child")},
                    {"format", *manifest.find("format")},
                    {"parent", *manifest.find("parent")},
                    {"private", true},
                    {"quantization", *manifest.find("_private_quantization")},
                    {"reader_only", true},
                    {"version", *manifest.find("version")}};
}

// Rebuilds the parent first, then the child from its prefix and the records, which are given the
// parent's tensors to work from. Both files are checked by size and SHA-256 inside a temporary
// folder, and a single rename publishes them, so a failure before the rename leaves nothing at the
// destination.
Json restore_private_mlx_context(const fs::path& archive_path, const fs::path& destination,
                                 const PrivateMlxReadPolicy& policy) {
  private_mlx_policy::require_private_policy(policy);
  const fs::path output_root =
      private_mlx_policy::validate_private_destination(destination, policy, "contextual restore");
  // The entropy coder and zstd are linked into every build: there is nothing to load.
  try {
    const Archive archive = open_archive(archive_path, policy);
    const std::uint64_t archive_bytes = archive.file.status.size;
    const Json manifest = read_context_manifest(archive, policy);
    const detail::MemberTable members = detail::member_table(archive, policy);
    const Json& child = *manifest.find("child");
    const Json& parent = *manifest.find("parent");
    const Json& prefix = *manifest.find("prefix");
    const Json& contract = *manifest.find("_private_quantization");
    const int child_bits = static_cast<int>(u64(contract, "child_bits"));
    const int parent_bits = static_cast<int>(u64(contract, "parent_bits"));

    const fs::path folder = output_root.parent_path();
    // The extracted parent archive, the parent and the child lie on disk together until the parent
    // archive is deleted near the end, so their sizes are added. With sizes 3, 5 and 2 and a
    // reserve of 1, 11 must be free.
    const std::uint64_t required = u64(parent, "archive_bytes") + u64(parent, "bytes") +
                                   u64(child, "bytes") + policy.disk_reserve_bytes();
    if (base::free_space(folder) < required) {
      throw errors::VelloxError("private contextual MLX restore has insufficient disk");
    }

    // Declared before the objects that use files in the folder, so during unwinding those are
    // destroyed first and the tree is removed last.
    Working working;
    // Created beside the destination, which keeps the final rename within one directory.
    working.directory =
        base::create_temp_directory(folder, output_root.filename().string(), ".private-mlx", 0700);
    const fs::path& work = *working.directory;
    const fs::path parent_stream = work / "parent.vxintra";
    detail::extract_parent_archive(archive, members, parent_stream, parent);
    Json restored;
    {
      base::UniqueFd stream = base::open_file(parent_stream, O_RDONLY | O_NOFOLLOW);
      restored = private_zediduradi_reader::restore_private_zediduradi_stream(
          stream.get(), base::stat_fd(stream.get()).size, work / quantized_name(parent_bits),
          policy);
    }
    // An absent or non-integer size compares unequal too. This must pass before the parent serves
    // as the reference for the child.
    if (restored.find("bytes")->to_uint64() != u64(parent, "bytes") ||
        restored.find("sha256")->as_string_view() != parent.find("sha256")->as_string_view()) {
      throw integrity_error("parent is not byte-exact");
    }
    const mlx_cross_quant::TensorDirectory directory(work);

    private_mlx_policy::MemoryMeter meter(
        policy.max_memory_bytes(), "private contextual MLX restore exceeds its memory budget");
    base::Bytes prefix_bytes;
    {
      const std::uint64_t payload_bytes = u64(prefix, "payload_bytes");
      // Covers the compressed member and the decoded prefix, which are in memory together: a
      // payload of 300 bytes and a prefix of 1000 reserve 1300.
      const MemoryLease lease(&meter, payload_bytes + u64(prefix, "bytes"));
      const base::Bytes member = detail::read_member_exact(
          archive, members, prefix.find("payload")->as_string_view(), payload_bytes);
      prefix_bytes = decode_prefix(member, u64(prefix, "bytes"));
    }
    // The values point into `manifest`, which must stay alive and unmodified while the map is
    // used. For a repeated name, `emplace` keeps the first record.
    std::map<std::string, const Json*> records;
    for (const Json& record : manifest.find("records")->as_array()) {
      records.emplace(std::string(record.find("name")->as_string_view()), &record);
    }

    const fs::path child_path = work / quantized_name(child_bits);
    {
      // `O_EXCL` refuses an existing file. If both bit widths were 4, the two names would be
      // `q4.safetensors` and this open would fail instead of overwriting the parent.
      base::UniqueFd output =
          base::open_file(child_path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC);
      mlx_cross_quant::RecordReader reader;
      // Gives the file its final size up front, so later writes can go to their own offsets; bytes
      // that nobody writes read as zero.
      base::truncate_fd(output.get(), u64(child, "bytes"));
      {
        const MemoryLease lease(&meter, prefix_bytes.size());
        base::write_all_at(output.get(), prefix_bytes, 0);
        // Swapping with an empty buffer gives the memory back before the lease ends, whereas
        // `clear()` could keep the capacity.
        base::Bytes().swap(prefix_bytes);
      }
      // Holds pointers to locals of this function, so it must not outlive this block.
      const detail::RestoreContext context{.output = output.get(),
                                           .archive = &archive,
                                           .members = &members,
                                           .manifest = &manifest,
                                           .records = &records,
                                           .parent = &directory,
                                           .parent_reader = &reader,
                                           .child_bits = child_bits,
                                           .parent_bits = parent_bits,
                                           .meter = &meter};
      detail::write_plain_records(context);
      detail::restore_context_scales(context);
      detail::restore_context_weights(context);
      // Flushes the contents before the folder is published, so the new name does not appear ahead
      // of its data.
      base::sync_fd(output.get());
      reader.close();
      output.close();
    }
    (void)safetensors::parse_safetensors(child_path);
    const std::optional<base::FileStatus> status = base::lstat_path(child_path);
    // The size is compared first, so a file of the wrong length is rejected without being hashed.
    if (!status || status->size != u64(child, "bytes") ||
        base::sha256_file_hex(child_path, IO_CHUNK) != child.find("sha256")->as_string_view()) {
      throw integrity_error("child is not byte-exact");
    }

    // Only an intermediate: the published folder keeps the restored parent and child.
    base::remove_file(parent_stream);
    base::sync_directory(work);
    try {
      // Never onto anything: a destination that appeared meanwhile stays as it is.
      base::rename_no_replace(work, output_root);
    } catch (const std::system_error& error) {
      // An occupied destination can be reported by either code; other errors are rethrown
      // unchanged.
      if (error.code() == std::errc::file_exists ||
          error.code() == std::errc::directory_not_empty) {
        throw errors::VelloxError(
            "private MLX contextual restore already exists or is a symbolic link");
      }
      throw;
    }
    // The folder now belongs to the caller, so cleanup is switched off before the next call that
    // could throw.
    working.directory.reset();
    // The rename changed the containing directory, which needs its own sync for the new name to
    // survive a crash.
    base::sync_directory(folder);
    return JsonObject{{"archive_bytes", archive_bytes},
                      {"child_bytes", u64(child, "bytes")},
                      {"exact", true},
                      {"parent_bytes", u64(parent, "bytes")},
                      {"private", true},
                      {"verified_bytes", u64(child, "bytes") + u64(parent, "bytes")},
                      {"version", *manifest.find("version")}};
  } catch (const base::ZipError&) {
    std::throw_with_nested(format_error("archive is unreadable"));
  }
}

}  // namespace vellox::private_mlx_context_reader
