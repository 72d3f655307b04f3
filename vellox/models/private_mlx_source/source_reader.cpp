/*
 * Turns a ZIP closure and its base file back into complete SafeTensors files, or lists what the
 * closure holds. A restore reads the manifest, settles labels and budgets before it writes
 * anything, stages a hashed copy of the base in a temporary directory, and hands each chosen child
 * to rebuild_child. That function writes a child front to back, taking records from the staged
 * base, from a payload, or from a payload XOR-ed with a base tensor or a prediction. Working owns
 * the temporary directory until a rename publishes it, and one MemoryMeter serves all children of
 * a restore.
 */
#include "vellox/models/private_mlx_source/source_reader.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <map>
#include <memory>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/byte_source.hpp"
#include "base/compress.hpp"
#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "base/zip.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/safetensors.hpp"
#include "vellox/models/private_mlx_source/container.hpp"
#include "vellox/models/private_mlx_source/manifest.hpp"
#include "vellox/models/private_mlx_source/streams.hpp"

namespace vellox::private_mlx_source_reader {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::JsonArray;
using base::JsonObject;
using errors::FormatError;
using errors::IntegrityError;
using errors::VelloxError;
using private_mlx_policy::PrivateMlxReadPolicy;

// 2^29 bytes, or 512 MiB. The comparison against it is strict, so a budget of exactly this size is
// accepted.
constexpr std::uint64_t MEMORY_FLOOR = std::uint64_t{1} << 29;
constexpr std::string_view STAGED_BASE = "authoritative-base.safetensors";

// The key must be present and hold an unsigned integer: neither the lookup nor the conversion is
// tested here.
std::uint64_t u64(const Json& object, std::string_view key) {
  return *object.find(key)->to_uint64();
}
// Returns a view rather than a copy, so the result is good only while the JSON it was taken from
// lives unchanged.
std::string_view text(const Json& object, std::string_view key) {
  return object.find(key)->as_string_view();
}

// The closure file and its ZIP reader, open together.
struct OpenClosure {
  // Declared before `zip` so that it is destroyed after it: the reader works on this file's raw
  // descriptor and does not own it.
  base::ReadableFile file;
  std::unique_ptr<base::ZipReader> zip;
  Json manifest;
};

// The manifest and the payloads are read through the one descriptor opened here, so the path is
// not resolved a second time. A ZipError passes through, and each caller gives it its own wording.
OpenClosure open_closure(const fs::path& archive_path, const PrivateMlxReadPolicy& policy) {
  OpenClosure closure;
  closure.file = private_mlx_policy::open_private_regular(archive_path, policy, "source closure");
  closure.zip = std::make_unique<base::ZipReader>(std::shared_ptr<const base::ByteSource>(
      std::make_shared<base::FileRegionSource>(closure.file.fd.get())));
  closure.manifest = read_source_manifest(*closure.zip, closure.file.fd.get(), policy);
  return closure;
}

// The first zstd frame of the prefix member, never more than `length` bytes of it.
base::Bytes decode_prefix(base::ByteView member, std::uint64_t length) {
  try {
    // The size the frame states is compared before any output is produced. With a length of 300, a
    // frame stating 100300 bytes is refused here, while one stating 299 decodes and is refused by
    // the size check in rebuild_child.
    const std::optional<std::uint64_t> stated = base::zstd_frame_content_size(member);
    if (stated && *stated > length) {
      throw IntegrityError("private MLX child prefix has the wrong size");
    }
    if (stated == std::uint64_t{0}) return {};
    base::ZstdStreamDecompressor decoder;
    base::Bytes prefix;
    // A frame that states no size is given the manifest's length as its output limit.
    const std::size_t used =
        decoder.decompress(member, static_cast<std::size_t>(stated.value_or(length)), prefix);
    if (!decoder.ended()) {
      // Either the frame needs more output than allowed or its bytes were cut short.
      base::Bytes more;
      // Asking for one more byte tells the two cases apart: if a byte comes out, the frame was too
      // long, and if none does, its input ran out.
      decoder.decompress(member.subspan(used), 1, more);
      throw base::CompressionError(more.empty() ? "zstd frame is truncated"
                                                : "zstd frame exceeds the prefix length");
    }
    return prefix;
  } catch (const base::CompressionError&) {
    std::throw_with_nested(IntegrityError("private MLX child prefix is corrupt"));
  }
}

// Cuts at the last dot, so "l.weight", "l.scales" and "l.biases" all give "l" and share one
// prediction. A name without a dot is its own stem.
std::string stem_of(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return std::string(dot == std::string_view::npos ? name : name.substr(0, dot));
}

// The numbers select a stream of the prediction spool and must agree with the order in which the
// spool is filled. Whatever is neither "weight" nor "scales" counts as the third component.
std::size_t component_index(std::string_view component) {
  if (component == "weight") return 0;
  if (component == "scales") return 1;
  return 2;
}

std::vector<std::uint64_t> shape_of(const Json& record) {
  std::vector<std::uint64_t> shape;
  for (const Json& dimension : record.find("shape")->as_array()) {
    shape.push_back(*dimension.to_uint64());
  }
  return shape;
}

// The restore's working state that the cleanup undoes.
struct Working {
  // Empty until the temporary directory exists and emptied again once it has been renamed, so the
  // destructor removes only unpublished work.
  std::optional<fs::path> directory;
  std::vector<std::unique_ptr<PredictionSpool>> predictions;

  // Spools are closed before the tree is removed, since they are built inside that directory. An
  // exception leaving a destructor would end the process, hence the catch around the removal.
  ~Working() {
    for (auto& spool : predictions) {
      if (spool) spool->close();
    }
    predictions.clear();
    if (directory) {
      try {
        base::remove_tree(*directory);
      } catch (...) {
        // A cleanup failure must not hide the restore's own outcome.
      }
    }
  }
};

// Writes one child as a gapless sequence of prefix and records, then reads the finished file back
// to check it. Any mismatch throws and leaves the partial file in the working directory, which
// must already be set.
void rebuild_child(const OpenClosure& closure, const Json& child, const fs::path& output,
                   const fs::path& staged_base,
                   const std::unordered_map<std::string, safetensors::TensorDescriptor>& base,
                   int group_size, Working& working, MemoryMeter& meter) {
  const Json& prefix_record = *child.find("prefix");
  const std::uint64_t prefix_length = u64(prefix_record, "length");
  base::Bytes prefix;
  {
    const base::ZipEntry* entry = closure.zip->find(text(prefix_record, "payload"));
    // Counts the compressed member and the decoded prefix together because both are held during
    // the decode: a 400-byte frame and a 900-byte prefix lease 1300 bytes. The block ends the
    // lease as soon as the frame is gone.
    const MemoryLease lease(&meter, entry->uncompressed_size + prefix_length);
    prefix = decode_prefix(closure.zip->read(*entry, entry->uncompressed_size), prefix_length);
  }
  if (prefix.size() != prefix_length) {
    throw IntegrityError("private MLX child prefix has the wrong size");
  }
  const int bits = static_cast<int>(u64(child, "bits"));
  const JsonArray& records = child.find("records")->as_array();
  std::map<std::string, PredictionSpool*> predicted;
  // Quantized records still to be written for each stem. They are counted up front because the
  // components may come in any order, and the last one has to be recognized to release the spool.
  std::map<std::string, std::uint64_t> remaining_components;
  for (const Json& record : records) {
    if (text(record, "codec") == "quantized-predict-xor") {
      ++remaining_components[stem_of(text(record, "name"))];
    }
  }
  std::uint64_t cursor = prefix.size();
  base::UniqueFd out = base::open_file(output, O_WRONLY | O_CREAT | O_EXCL);
  {
    const MemoryLease lease(&meter, prefix.size());
    base::write_all(out.get(), prefix);
    // Swapping with an empty buffer gives the memory back while the lease still covers it; clear()
    // could keep the capacity.
    base::Bytes().swap(prefix);
  }
  for (const Json& record : records) {
    // Output is written without seeking, so a gap or overlap in the declared offsets would put
    // bytes in the wrong place. After a 400-byte prefix and a 32-byte record, the next offset must
    // be 432.
    if (u64(record, "offset") != cursor) throw IntegrityError("private MLX child layout changed");
    const std::string_view codec = text(record, "codec");
    const std::string_view name = text(record, "name");
    const std::uint64_t length = u64(record, "length");
    std::optional<std::string> stem;
    std::uint64_t streamed = 0;
    if (codec == "exact-base" || codec == "base-xor") {
      // Both codecs need equal length and shape, but only exact-base compares the dtype, since its
      // bytes are taken over unchanged under the declared type.
      const auto found = base.find(std::string(name));
      if (found == base.end() || found->second.length != length ||
          found->second.shape != shape_of(record) ||
          (codec == "exact-base" && found->second.dtype != text(record, "dtype"))) {
        throw FormatError("private MLX base tensor is unavailable");
      }
      if (codec == "exact-base") {
        // Copied in bounded pieces rather than held whole: the bytes are the same.
        streamed = copy_base_tensor(staged_base, found->second, out.get(), &meter);
        if (streamed != length) throw IntegrityError("private MLX exact-base size changed");
      } else {
        BaseTensorStream prediction(staged_base, found->second);
        streamed = stream_payload(*closure.zip, text(record, "payload"), out.get(), length,
                                  &prediction, &meter);
      }
    } else if (codec == "independent") {
      streamed =
          stream_payload(*closure.zip, text(record, "payload"), out.get(), length, nullptr, &meter);
    } else if (codec == "quantized-predict-xor") {
      stem = stem_of(name);
      const auto found = base.find(std::string(text(record, "base_name")));
      if (found == base.end() || found->second.dtype != "BF16") {
        throw FormatError("private MLX predictor base is unavailable");
      }
      auto spool = predicted.find(*stem);
      if (spool == predicted.end()) {
        // Built when the first component of a stem arrives; the others reuse it, so the base
        // tensor is quantized once per stem and child.
        working.predictions.push_back(build_prediction_spool(staged_base, found->second, group_size,
                                                             bits, *working.directory, &meter));
        // The raw pointer stays valid when the vector grows, because growth moves the unique_ptr
        // and not the spool it owns.
        spool = predicted.emplace(*stem, working.predictions.back().get()).first;
      }
      streamed = stream_payload(
          *closure.zip, text(record, "payload"), out.get(), length,
          &spool->second->component(component_index(text(record, "component"))), &meter);
    } else {
      throw FormatError("private MLX source codec is unsupported");
    }
    // Releases the spool after its last component instead of at the end of the child. The map
    // entry goes first, then the spool is closed, and only then is its owner erased, as that
    // destroys it.
    if (stem && --remaining_components[*stem] == 0) {
      PredictionSpool* spool = predicted.at(*stem);
      predicted.erase(*stem);
      spool->close();
      std::erase_if(working.predictions, [&](const auto& owned) { return owned.get() == spool; });
    }
    // Advances by what was really written, so a record that came out short shows up at the next
    // offset check or in the final size check.
    cursor += streamed;
  }
  base::sync_fd(out.get());
  out.close();
  (void)safetensors::parse_safetensors(output);
  // The digest covers the whole file as read back from disk, including the header that came from
  // the prefix.
  const std::optional<base::FileStatus> status = base::lstat_path(output);
  if (!status || status->size != u64(child, "bytes") ||
      file_sha256(output) != text(child, "sha256")) {
    throw IntegrityError("private MLX source restore is not byte-exact");
  }
}

}  // namespace

// Hashes the very bytes it writes, in one pass, so what is later read from the copy does not
// depend on the source file staying unchanged. A failure leaves the partial copy for the caller to
// remove.
void stage_authoritative_base(const fs::path& base_path, const fs::path& destination,
                              const Json& contract, const PrivateMlxReadPolicy& policy) {
  base::Sha256 digest;
  std::uint64_t written = 0;
  const std::uint64_t expected = u64(contract, "bytes");
  const base::ReadableFile base = private_mlx_policy::open_private_regular(
      base_path, policy, "authoritative base", policy.max_output_bytes());
  base::UniqueFd staged = base::open_file(destination, O_WRONLY | O_CREAT | O_EXCL);
  base::Bytes block(static_cast<std::size_t>(IO_CHUNK));
  while (true) {
    const std::size_t got = base::read_some(base.fd.get(), block);
    if (got == 0) break;
    written += got;
    // Tested before the block is written, which keeps the copy within the contract: with 1000
    // bytes expected, a total of 1001 throws and that block is dropped.
    if (written > expected)
      throw IntegrityError("private MLX authoritative base exceeds its contract");
    const base::ByteView piece(block.data(), got);
    base::write_all(staged.get(), piece);
    digest.update(piece);
  }
  base::sync_fd(staged.get());
  staged.close();
  // A source that is too short ends the loop normally and is caught here by its size.
  if (written != expected || digest.finish_hex() != text(contract, "sha256")) {
    throw IntegrityError("private MLX authoritative base does not match");
  }
}

Json inspect_private_mlx_source(const fs::path& archive_path, const PrivateMlxReadPolicy& policy) {
  private_mlx_policy::require_private_policy(policy);
  Json manifest;
  try {
    // The archive is closed at the end of this statement; only the manifest is kept for the
    // summary.
    manifest = open_closure(archive_path, policy).manifest;
  } catch (const base::ZipError&) {
    std::throw_with_nested(FormatError("private MLX source archive is not a valid ZIP"));
  }
  JsonArray children;
  for (const Json& child : manifest.find("children")->as_array()) {
    children.push_back(JsonObject{{"bits", *child.find("bits")},
                                  {"bytes", *child.find("bytes")},
                                  {"label", *child.find("label")},
                                  {"sha256", *child.find("sha256")}});
  }
  return JsonObject{{"format", *manifest.find("format")},
                    {"version", *manifest.find("version")},
                    {"base", *manifest.find("base")},
                    {"children", std::move(children)},
                    {"private", true},
                    {"reader_only", true}};
}

Json restore_private_mlx_source(const fs::path& base_path, const fs::path& archive_path,
                                const fs::path& destination,
                                const std::optional<std::set<std::string>>& labels,
                                const PrivateMlxReadPolicy& policy) {
  private_mlx_policy::require_private_policy(policy);
  const fs::path output_root =
      private_mlx_policy::validate_private_destination(destination, policy, "source restore");
  try {
    Working working;
    const OpenClosure closure = open_closure(archive_path, policy);
    const std::uint64_t archive_bytes = closure.file.status.size;
    const Json& manifest = closure.manifest;
    const JsonArray& children = manifest.find("children")->as_array();

    std::set<std::string> available;
    for (const Json& child : children) available.emplace(text(child, "label"));
    // An absent set means all children, whereas a set that is present but empty is refused below.
    const std::set<std::string> requested = labels.value_or(available);
    // std::includes needs sorted ranges, which std::set provides. Asking for q3 and q5 when q3 and
    // q4 exist fails as a whole.
    if (requested.empty() ||
        !std::includes(available.begin(), available.end(), requested.begin(), requested.end())) {
      throw FormatError("private MLX requested child label is unavailable");
    }
    // Kept in manifest order, not label order. The pointers lead into the closure's manifest and
    // need it to stay alive.
    std::vector<const Json*> selected;
    for (const Json& child : children) {
      if (requested.contains(std::string(text(child, "label")))) selected.push_back(&child);
    }

    if (policy.max_memory_bytes() < MEMORY_FLOOR) {
      throw FormatError("private MLX source restore requires a 512 MiB memory budget");
    }
    const Json& contract = *manifest.find("base");
    std::uint64_t output_bytes = 0;
    std::uint64_t largest_bits = 0;
    for (const Json* child : selected) {
      output_bytes += u64(*child, "bytes");
      largest_bits = std::max(largest_bits, u64(*child, "bits"));
    }
    const std::uint64_t base_bytes = u64(contract, "bytes");
    // An upper bound made before the base is parsed, as if all of it were one tensor: 16-bit
    // values shrink to `largest_bits` each, and a sixteenth is added for scales and biases. A base
    // of 1,600,000 bytes at 4 bits gives 400,000 + 100,000.
    const std::uint64_t spool_ceiling = base_bytes * largest_bits / 16 + base_bytes / 16;
    const std::uint64_t working_bytes = base_bytes + output_bytes + spool_ceiling;
    private_mlx_policy::check_working_budget(policy, static_cast<std::int64_t>(output_bytes),
                                             static_cast<std::int64_t>(working_bytes));
    const std::uint64_t required_disk = working_bytes + policy.disk_reserve_bytes();
    if (base::free_space(output_root.parent_path()) < required_disk) {
      throw VelloxError("private MLX source restore has insufficient disk");
    }

    // Created beside the destination so that the final rename stays within one parent directory.
    working.directory = base::create_temp_directory(
        output_root.parent_path(), output_root.filename().string(), ".private-mlx", 0700);
    const fs::path staged_base = *working.directory / STAGED_BASE;
    stage_authoritative_base(base_path, staged_base, contract, policy);
    const safetensors::SafetensorsIndex index = safetensors::parse_safetensors(staged_base);
    if (index.tensors.size() != u64(contract, "tensors")) {
      throw IntegrityError("private MLX authoritative base tensor count changed");
    }
    std::unordered_map<std::string, safetensors::TensorDescriptor> base_descriptors;
    std::uint64_t largest_base = 0;
    for (const auto& tensor : index.tensors) {
      base_descriptors.emplace(tensor.name, tensor);
      // Other dtypes are left out because rebuild_child accepts only BF16 as a predictor base.
      if (tensor.dtype == "BF16") largest_base = std::max(largest_base, tensor.length);
    }
    const int group_size = static_cast<int>(u64(*manifest.find("predictor"), "group_size"));
    // The bound for one spool of the largest BF16 tensor. A group of 64 values takes 128 bytes and
    // yields a 2-byte scale and a 2-byte bias, which is 128 * 2 / 64 = 4.
    const std::uint64_t actual_spool = largest_base * largest_bits / 16 +
                                       largest_base * 2 / static_cast<std::uint64_t>(group_size);
    private_mlx_policy::check_working_budget(
        policy, static_cast<std::int64_t>(output_bytes),
        static_cast<std::int64_t>(base_bytes + output_bytes + actual_spool));

    MemoryMeter meter(policy.max_memory_bytes(),
                      "private MLX source restore exceeds its memory budget");
    JsonArray restored;
    for (const Json* child : selected) {
      const std::string label(text(*child, "label"));
      rebuild_child(closure, *child, *working.directory / (label + ".safetensors"), staged_base,
                    base_descriptors, group_size, working, meter);
      restored.emplace_back(label);
    }

    // The working directory itself becomes the destination, so the staged base has to be gone
    // before the rename.
    base::remove_file(staged_base);
    base::sync_directory(*working.directory);
    try {
      // Refuses an existing target at the moment of the rename, which also covers one that
      // appeared after the destination was validated.
      base::rename_no_replace(*working.directory, output_root);
    } catch (const std::system_error& error) {
      if (error.code() == std::errc::file_exists ||
          error.code() == std::errc::directory_not_empty) {
        throw VelloxError("private MLX source restore already exists or is a symbolic link");
      }
      throw;
    }
    // The directory now belongs to the caller; clearing the path stops the destructor from acting
    // on it.
    working.directory.reset();
    base::sync_directory(output_root.parent_path());

    std::uint64_t verified_bytes = 0;
    for (const std::string& name : base::list_directory(output_root)) {
      if (const auto status = base::lstat_path(output_root / name)) verified_bytes += status->size;
    }
    // Braced initializers are evaluated left to right, so the count is read from `restored` before
    // the labels are moved out of it.
    return JsonObject{{"archive_bytes", archive_bytes},
                      {"children", static_cast<std::uint64_t>(restored.size())},
                      {"exact", true},
                      {"labels", std::move(restored)},
                      {"private", true},
                      {"verified_bytes", verified_bytes}};
  } catch (const base::ZipError&) {
    // Working lives inside the try block, so its cleanup has already run when this handler starts.
    std::throw_with_nested(FormatError("private MLX source archive is unreadable"));
  } catch (const base::CompressionError&) {
    std::throw_with_nested(IntegrityError("private MLX source Zstandard stream is invalid"));
  }
}

}  // namespace vellox::private_mlx_source_reader
