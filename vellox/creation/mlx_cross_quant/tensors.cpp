// The read side every cross-quant operation stands on: the quantization settings of a folder, its
// tensor directory and the positional reader of tensor bytes.
#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"
#include "vellox/creation/mlx_cross_quant/internal.hpp"

namespace vellox::mlx_cross_quant::detail {
namespace {

using base::Json;
using errors::IntegrityError;
using errors::VelloxError;

// An absent key and a value of another type both give nullopt, so the caller refuses `4.0` or
// `true` just as it refuses a missing setting.
std::optional<std::int64_t> integer(const Json* value) {
  if (value == nullptr || !value->is_integer()) return std::nullopt;
  return value->to_int64();
}

}  // namespace

Json Quantization::record() const {
  return base::JsonObject{{"bits", bits},
                          {"group_size", group_size},
                          {"mode", "affine"},
                          {"mode_inferred", mode_inferred}};
}

// Failures fall into three groups: a file that cannot be read or parsed, a config that declares no
// quantization, and settings outside the supported range. Each has its own message.
Quantization read_quantization(const std::filesystem::path& root) {
  const std::filesystem::path path = root / "config.json";
  Json config;
  try {
    base::ReadableFile file = base::open_read_only(path, base::Links::Follow);
    // The same bound as every JSON file of a model folder: a hostile config cannot exhaust memory.
    const std::optional<base::Bytes> bytes =
        base::read_fd_bounded(file.fd.get(), format::MAX_MANIFEST_SIZE);
    // Raising a system error sends an oversized file through the same handler as a failed open, so
    // both get the same outer message with the cause nested inside.
    if (!bytes) throw std::system_error(EFBIG, std::generic_category(), "config.json too large");
    config = parse_json_strict(base::as_chars(*bytes));
  } catch (const errors::FormatError&) {
    // Strict parsing reports a repeated key as a FormatError. It leaves unwrapped, so callers see
    // that message and type rather than the general read failure.
    throw;
  } catch (const std::system_error&) {
    std::throw_with_nested(VelloxError("cannot read MLX quantization config: " + path.string()));
  } catch (const base::JsonParseError&) {
    std::throw_with_nested(VelloxError("cannot read MLX quantization config: " + path.string()));
  }
  if (!config.is_object()) throw VelloxError("MLX model does not declare quantization");
  const Json* settings = config.find("quantization");
  // A falsy value such as `{}` falls back to the second key. A truthy value of the wrong type,
  // such as 4, does not, and is refused below even if the second key is valid.
  if (settings == nullptr || !base::json_truthy(*settings)) {
    settings = config.find("quantization_config");
  }
  if (settings == nullptr || !settings->is_object()) {
    throw VelloxError("MLX model does not declare quantization");
  }
  const std::optional<std::int64_t> bits = integer(settings->find("bits"));
  const std::optional<std::int64_t> group_size = integer(settings->find("group_size"));
  const Json* mode = settings->find("mode");
  // A missing or null mode counts as affine, and the record keeps the fact that it was assumed.
  const bool inferred = mode == nullptr || mode->is_null();
  const bool affine = inferred || (mode->is_string() && mode->as_string() == "affine");
  // The range check must come before the casts below, which would turn a negative number into a
  // huge unsigned one. Sixteen bits is also the most that the 16-bit code type can hold.
  if (!bits || *bits < 1 || *bits > 16 || !group_size || *group_size <= 0 || !affine) {
    throw VelloxError("MLX cross-quant requires affine quantization");
  }
  return {.bits = static_cast<unsigned>(*bits),
          .group_size = static_cast<std::uint64_t>(*group_size),
          .mode_inferred = inferred};
}

}  // namespace vellox::mlx_cross_quant::detail

namespace vellox::mlx_cross_quant {

using base::Json;
using errors::IntegrityError;
using errors::VelloxError;

// Shape {4096, 512} has 4096 rows, while {7} and {} have one. A zero dimension, as in {0, 5}, also
// gives 1, which keeps the division in row_bytes() defined.
std::uint64_t TensorRecord::rows() const {
  std::uint64_t product = 1;
  // Writing the bound as `i + 1 < size` keeps an empty shape from wrapping around, as `size - 1`
  // would.
  for (std::size_t i = 0; i + 1 < shape.size(); ++i) {
    // A shape the parser accepted has a product that fits its byte length; saturate otherwise.
    if (base::mul_overflows(product, shape[i], product)) return UINT64_MAX;
  }
  return std::max<std::uint64_t>(product, 1);
}

// The row size comes from the byte length, not from the dtype, so packed types need no special
// case: 8388608 bytes over 4096 rows is 2048. Eight bytes over 3 rows leave a remainder and throw.
std::uint64_t TensorRecord::row_bytes() const {
  const std::uint64_t count = rows();
  if (length % count != 0) {
    throw IntegrityError("tensor " + base::quoted(name) + " has a partial logical row");
  }
  return length / count;
}

TensorRecord tensor_record(const std::filesystem::path& shard,
                           const safetensors::TensorDescriptor& tensor) {
  return {.name = tensor.name,
          .dtype = tensor.dtype,
          .shape = tensor.shape,
          .start = tensor.offset,
          .length = tensor.length,
          .shard = shard};
}

TensorDirectory::TensorDirectory(const std::filesystem::path& root) {
  const std::filesystem::path requested = base::expand_user(root).value_or(root);
  // The link check has to precede real_path, which would resolve the link and hide it. Only the
  // last path component is checked; links higher up are resolved.
  const std::optional<base::FileStatus> own = base::lstat_path(requested);
  if (own && own->is_symlink()) throw VelloxError("MLX source directory cannot be a symbolic link");
  root_ = base::real_path(requested);
  const std::optional<base::FileStatus> resolved = base::lstat_path(root_);
  if (!resolved || !resolved->is_directory()) {
    throw VelloxError("MLX source directory is unavailable: " + root_.string());
  }
  std::vector<std::string> names;
  try {
    names = base::list_directory(root_);
  } catch (const std::system_error& error) {
    // A folder that may not be listed leaves the names empty and ends in the "no Safetensors
    // tensors" error below. Other listing errors propagate.
    if (error.code() != std::errc::permission_denied) throw;
  }
  std::erase_if(names, [](const std::string& name) { return !name.ends_with(".safetensors"); });
  // Sorting makes the tensor order independent of the order in which the file system lists names.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::filesystem::path shard = root_ / name;
    const std::optional<base::FileStatus> status = base::lstat_path(shard);
    if (!status || status->is_symlink() || !status->is_regular()) {
      throw VelloxError("unsafe Safetensors shard: " + shard.string());
    }
    for (const safetensors::TensorDescriptor& tensor :
         safetensors::parse_safetensors(shard).tensors) {
      // Names must be unique across all shards, not just within one, because lookups go by name
      // alone.
      if (by_name_.contains(tensor.name)) throw VelloxError("duplicate MLX tensor: " + tensor.name);
      // The index is taken before the push, so it is the slot the record is about to fill. An
      // index stays valid when the vector reallocates; a pointer would not.
      by_name_.emplace(tensor.name, tensors_.size());
      tensors_.push_back(tensor_record(shard, tensor));
    }
  }
  if (tensors_.empty()) throw VelloxError("MLX model contains no Safetensors tensors");
}

// The result points into the directory's own vector, so it must not outlive the directory.
const TensorRecord* TensorDirectory::find(std::string_view name) const {
  const auto found = by_name_.find(std::string(name));
  return found == by_name_.end() ? nullptr : &tensors_[found->second];
}

// Opens a shard on first use and keeps it open. The descriptor returned still belongs to the
// reader and is valid until close().
int RecordReader::handle(const std::filesystem::path& shard) {
  for (const auto& [path, fd] : handles_) {
    if (path == shard) return fd.get();
  }
  base::ReadableFile file = base::open_read_only(shard, base::Links::Refuse);
  handles_.emplace_back(shard, std::move(file.fd));
  return handles_.back().second.get();
}

void RecordReader::read_into(const TensorRecord& record, std::uint64_t offset,
                             std::span<std::uint8_t> out) {
  // Subtracting from the length avoids the overflow that `offset + size` could hit: offset
  // UINT64_MAX with 2 bytes would wrap to 1 and look valid.
  if (offset > record.length || out.size() > record.length - offset) {
    throw IntegrityError("tensor read exceeds " + base::quoted(record.name));
  }
  const std::size_t got = base::read_at(handle(record.shard), out, record.start + offset);
  // The range was valid against the indexed length, so a short read means the shard no longer
  // holds those bytes.
  if (got != out.size()) {
    throw IntegrityError("tensor " + base::quoted(record.name) + " changed during read");
  }
}

base::Bytes RecordReader::read(const TensorRecord& record, std::uint64_t offset,
                               std::uint64_t length) {
  // The range is checked before the buffer is allocated, so an absurd length fails without
  // claiming memory.
  if (offset > record.length || length > record.length - offset) {
    throw IntegrityError("tensor read exceeds " + base::quoted(record.name));
  }
  base::Bytes out(length);
  read_into(record, offset, out);
  return out;
}

base::Bytes RecordReader::row(const TensorRecord& record, std::uint64_t index) {
  if (index >= record.rows())
    throw IntegrityError("tensor row exceeds " + base::quoted(record.name));
  const std::uint64_t size = record.row_bytes();
  return read(record, index * size, size);
}

// The handles move to a local first, so the reader is already empty should a close throw. A later
// read simply reopens its shard.
void RecordReader::close() {
  std::vector<std::pair<std::filesystem::path, base::UniqueFd>> handles = std::move(handles_);
  handles_.clear();
  for (auto& [path, fd] : handles) fd.close();
}

// The record is copied into the stream but the reader is held by reference and must outlive it.
// The block size must be above zero, or the position would not advance.
Pieces record_pieces(RecordReader& reader, const TensorRecord& record, std::uint64_t offset,
                     std::uint64_t block_size) {
  return [&reader, record, position = offset, block_size]() mutable -> std::optional<base::Bytes> {
    if (position >= record.length) return std::nullopt;
    const std::uint64_t size = std::min(block_size, record.length - position);
    base::Bytes piece = reader.read(record, position, size);
    position += size;
    return piece;
  };
}

// Hashes only the tensor's own bytes, not the shard header, with one block in memory at a time.
std::string record_sha256(RecordReader& reader, const TensorRecord& record) {
  base::Sha256 hash;
  const Pieces pieces = record_pieces(reader, record);
  while (std::optional<base::Bytes> piece = pieces()) hash.update(*piece);
  return hash.finish_hex();
}

}  // namespace vellox::mlx_cross_quant
