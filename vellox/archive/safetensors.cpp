#include "vellox/archive/safetensors.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <unordered_set>

#include "base/bytes.hpp"
#include "base/fs.hpp"
#include "base/json_file.hpp"
#include "base/text.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"

namespace vellox::safetensors {
namespace {

using base::Json;
using errors::FormatError;

constexpr std::uint64_t PREFIX_BYTES = 8;
constexpr std::uint64_t MIN_FILE_SIZE = PREFIX_BYTES + 2;  // the prefix and "{}"
constexpr std::size_t MAX_INDEX_TENSORS = 1000000;

bool is_non_negative_integer(const Json& value) {
  if (!value.is_integer()) return false;
  if (const auto small = value.to_int64()) return *small >= 0;
  return value.integer_text().front() != '-';
}

// --- Reading the file ---------------------------------------------------------------------------

// Reads up to `size` bytes at `offset`; fewer only at the end of the file.
std::size_t read_at(int fd, char* out, std::size_t size, std::uint64_t offset) {
  return base::read_at(fd, std::span(reinterpret_cast<std::uint8_t*>(out), size), offset);
}

// --- Reading the header -------------------------------------------------------------------------

// Repeated keys are found as each object closes, in document order: an inner object is tested
// before the object that holds it, and a syntax fault met earlier wins. The reader checks the whole
// text as UTF-8 before it reads any JSON.
Json parse_header(std::string_view text) {
  base::JsonReadOptions options;
  options.duplicate_keys = base::JsonReadOptions::DuplicateKeys::Reject;
  options.allow_nonfinite = true;
  options.max_bytes = format::MAX_MANIFEST_SIZE;
  try {
    return base::parse_json(text, options);
  } catch (const base::JsonParseError& error) {
    if (error.reason() == base::JsonParseError::Reason::DuplicateKey) {
      throw FormatError("Safetensors header repeats key " + base::quoted(error.duplicate_key()));
    }
    std::throw_with_nested(FormatError("Safetensors header is not valid UTF-8 JSON"));
  }
}

std::map<std::string, std::string> take_metadata(base::JsonObject& header) {
  std::map<std::string, std::string> metadata;
  const Json* raw = header.find("__metadata__");
  if (raw == nullptr) return metadata;
  if (!raw->is_object()) throw FormatError("Safetensors __metadata__ must map strings to strings");
  for (const base::JsonMember& item : raw->as_object()) {
    if (!item.value.is_string()) {
      throw FormatError("Safetensors __metadata__ must map strings to strings");
    }
    metadata.emplace(item.key, item.value.as_string());
  }
  header.erase("__metadata__");
  return metadata;
}

// The byte count a tensor of `bits`-bit elements and this shape needs, or nullopt when it does not
// fit in 64 bits (larger than any file). Dimensions are non-negative integers of any size.
std::optional<std::uint64_t> required_bytes(const base::JsonArray& shape, std::uint32_t bits) {
  for (const Json& dimension : shape) {
    if (dimension.to_uint64() == std::uint64_t{0}) return 0;
  }
  std::uint64_t elements = 1;
  for (const Json& dimension : shape) {
    const auto value = dimension.to_uint64();
    if (!value || base::mul_overflows(elements, *value, elements)) return std::nullopt;
  }
  // ceil(elements * bits / 8) without forming elements * bits, which may not fit.
  std::uint64_t whole = 0;
  std::uint64_t result = 0;
  if (base::mul_overflows(elements / 8, bits, whole)) return std::nullopt;
  if (base::add_overflows(whole, ((elements % 8) * bits + 7) / 8, result)) return std::nullopt;
  return result;
}

TensorDescriptor read_tensor(std::string_view name, const Json& entry, std::uint64_t data_offset,
                             std::uint64_t file_size) {
  if (name.empty() || !entry.is_object()) {
    throw FormatError("Safetensors tensor metadata is malformed");
  }
  const Json& dtype = base::member_or_null(entry, "dtype");
  const Json& shape = base::member_or_null(entry, "shape");
  const Json& offsets = base::member_or_null(entry, "data_offsets");
  const auto q = [&name] { return base::quoted(name); };
  if (!dtype.is_string() || dtype.as_string().empty()) {
    throw FormatError("tensor " + q() + " has an invalid dtype");
  }
  if (!shape.is_array()) throw FormatError("tensor " + q() + " has an invalid shape");
  for (const Json& dimension : shape.as_array()) {
    if (!is_non_negative_integer(dimension)) {
      detail::non_negative_integer(dimension, "shape for " + q());
    }
  }
  if (!offsets.is_array() || offsets.size() != 2) {
    throw FormatError("tensor " + q() + " has invalid data offsets");
  }
  const Json& start_value = offsets.at(0);
  const Json& end_value = offsets.at(1);
  if (!is_non_negative_integer(start_value)) {
    detail::non_negative_integer(start_value, "start offset for " + q());
  }
  if (!is_non_negative_integer(end_value)) {
    detail::non_negative_integer(end_value, "end offset for " + q());
  }
  // Offsets beyond 64 bits always lie outside: either the end is that large, or the end is below
  // the start.
  const auto start = start_value.to_uint64();
  const auto end = end_value.to_uint64();
  std::uint64_t absolute_end = 0;
  if (!start || !end || *end < *start || base::add_overflows(data_offset, *end, absolute_end) ||
      absolute_end > file_size) {
    throw FormatError("tensor " + q() + " points outside the Safetensors file");
  }
  const std::uint64_t length = *end - *start;
  if (const auto bits = dtype_bits(dtype.as_string())) {
    const auto expected = required_bytes(shape.as_array(), *bits);
    if (expected != length) {
      const std::string required =
          expected ? std::to_string(*expected)
                   : "more than " + std::to_string(std::numeric_limits<std::uint64_t>::max());
      throw FormatError("tensor " + q() + " has " + std::to_string(length) +
                        " bytes; dtype/shape require " + required);
    }
  }
  TensorDescriptor tensor{.name = std::string(name),
                          .dtype = dtype.as_string(),
                          .shape = {},
                          .offset = data_offset + *start,
                          .length = length};
  tensor.shape.reserve(shape.size());
  for (const Json& dimension : shape.as_array()) {
    // A dimension beyond 64 bits can pass the checks above only beside a zero dimension or under a
    // dtype outside the table; such a shape cannot be held.
    const auto value = dimension.to_uint64();
    if (!value) throw FormatError("tensor " + q() + " has an invalid shape");
    tensor.shape.push_back(*value);
  }
  return tensor;
}

void check_contiguous(std::vector<const TensorDescriptor*> order, std::uint64_t data_offset,
                      std::uint64_t file_size) {
  std::sort(order.begin(), order.end(), [](const TensorDescriptor* a, const TensorDescriptor* b) {
    if (a->offset != b->offset) return a->offset < b->offset;
    if (a->length != b->length) return a->length < b->length;
    return a->name < b->name;
  });
  std::uint64_t cursor = data_offset;
  for (const TensorDescriptor* tensor : order) {
    if (tensor->offset != cursor) throw FormatError("Safetensors tensor data is not contiguous");
    cursor += tensor->length;  // stays within the file: every tensor ends inside it
  }
  if (cursor != file_size) throw FormatError("Safetensors data does not cover the complete file");
}

// --- Tensor index -------------------------------------------------------------------------------

struct Range {
  std::uint64_t start;
  std::uint64_t end;
  const std::string* name;
};

}  // namespace

std::optional<std::uint32_t> dtype_bits(std::string_view dtype) noexcept {
  for (const auto& [name, bits] : DTYPE_BITS) {
    if (name == dtype) return bits;
  }
  return std::nullopt;
}

namespace detail {

const base::Json& non_negative_integer(const base::Json& value, std::string_view field) {
  if (!is_non_negative_integer(value)) {
    throw FormatError("Safetensors " + std::string(field) + " must be a non-negative integer");
  }
  return value;
}

}  // namespace detail

SafetensorsIndex parse_safetensors(const std::filesystem::path& path) {
  // Links are followed (the files of a model cache are often links to its blobs) and the size is
  // the size of what they lead to; anything that is not a regular file is refused (a FIFO would
  // block, a device never end).
  return parse_opened_safetensors(base::open_regular_file(path, base::Links::Follow), path);
}

SafetensorsIndex parse_opened_safetensors(const base::ReadableFile& opened,
                                          const std::filesystem::path& path) {
  // The file is measured through the descriptor it is read from, so the size and the bytes belong
  // to the same file.
  if (!opened.status.is_regular()) {
    base::throw_system_error(EINVAL, "not a regular file:", path);
  }
  const base::UniqueFd& file = opened.fd;
  const std::uint64_t file_size = opened.status.size;
  if (file_size < MIN_FILE_SIZE) {
    throw FormatError("Safetensors file is too short: " + path.string());
  }

  std::array<char, PREFIX_BYTES> prefix{};
  const std::size_t prefix_read = read_at(file.get(), prefix.data(), prefix.size(), 0);
  std::uint64_t header_length = 0;
  for (std::size_t i = 0; i < prefix_read; ++i) {
    header_length |= static_cast<std::uint64_t>(static_cast<unsigned char>(prefix[i])) << (8 * i);
  }
  if (header_length < 2 || header_length > format::MAX_MANIFEST_SIZE) {
    throw FormatError("Safetensors header length violates format limits");
  }
  const std::uint64_t data_offset = PREFIX_BYTES + header_length;
  if (data_offset > file_size) throw FormatError("Safetensors header extends beyond the file");

  // Bounded by the limit and by the measured size before anything is allocated.
  std::string text(static_cast<std::size_t>(header_length), '\0');
  text.resize(read_at(file.get(), text.data(), text.size(), PREFIX_BYTES));

  Json header = parse_header(text);
  text = std::string();
  if (!header.is_object()) throw FormatError("Safetensors header must be a JSON object");
  base::JsonObject& members = header.as_object();
  std::map<std::string, std::string> metadata = take_metadata(members);

  std::vector<TensorDescriptor> tensors;
  tensors.reserve(members.size());
  for (const base::JsonMember& item : members) {
    tensors.push_back(read_tensor(item.key, item.value, data_offset, file_size));
  }

  std::vector<const TensorDescriptor*> order;
  order.reserve(tensors.size());
  for (const TensorDescriptor& tensor : tensors) order.push_back(&tensor);
  check_contiguous(std::move(order), data_offset, file_size);

  std::sort(tensors.begin(), tensors.end(),
            [](const TensorDescriptor& a, const TensorDescriptor& b) { return a.name < b.name; });
  return SafetensorsIndex{
      .data_offset = data_offset, .metadata = std::move(metadata), .tensors = std::move(tensors)};
}

std::vector<FileSpan> aligned_spans(const SafetensorsIndex& index, std::uint64_t file_size,
                                    std::int64_t chunk_size) {
  if (chunk_size == 0) throw std::invalid_argument("chunk size must not be 0");
  const auto fail = [] {
    throw FormatError("tensor-aligned span plan does not cover the Safetensors file");
  };

  std::vector<const TensorDescriptor*> order;
  order.reserve(index.tensors.size());
  for (const TensorDescriptor& tensor : index.tensors) order.push_back(&tensor);
  std::sort(order.begin(), order.end(), [](const TensorDescriptor* a, const TensorDescriptor* b) {
    if (a->offset != b->offset) return a->offset < b->offset;
    return a->name < b->name;
  });

  // A negative chunk size cuts no span at all. Otherwise the spans add up to the regions' lengths,
  // which are compared with the file size before the plan is built, so a wrong size costs nothing.
  std::uint64_t total = 0;
  std::uint64_t spans = 0;
  if (chunk_size > 0) {
    const auto step = static_cast<std::uint64_t>(chunk_size);
    const auto add_region = [&](std::uint64_t length) {
      if (base::add_overflows(total, length, total)) fail();
      spans += length / step + (length % step != 0 ? 1 : 0);
    };
    add_region(index.data_offset);
    for (const TensorDescriptor* tensor : order) add_region(tensor->length);
  }
  if (total != file_size) fail();

  std::vector<FileSpan> plan;
  plan.reserve(static_cast<std::size_t>(spans));
  const auto split = [&plan, chunk_size](std::uint64_t start, std::uint64_t length,
                                         const std::optional<std::string>& tensor) {
    const auto step = static_cast<std::uint64_t>(chunk_size);
    for (std::uint64_t done = 0; done < length; done += std::min(step, length - done)) {
      plan.push_back(FileSpan{
          .offset = start + done, .length = std::min(step, length - done), .tensor = tensor});
    }
  };
  if (chunk_size > 0) {
    split(0, index.data_offset, std::nullopt);
    for (const TensorDescriptor* tensor : order) {
      split(tensor->offset, tensor->length, tensor->name);
    }
  }
  return plan;
}

void validate_tensor_index(const base::Json& index, const base::Json& entry,
                           const base::Json& chunks) {
  const Json& format_name = base::member_or_null(index, "format");
  if (!index.is_object() || !format_name.is_string() || format_name.as_string() != "safetensors") {
    throw FormatError("entry contains an unsupported tensor index");
  }
  // The manifest validator has checked the entry's size; one beyond 64 bits saturates as there.
  const std::uint64_t size = base::member_or_null(entry, "size")
                                 .to_uint64()
                                 .value_or(std::numeric_limits<std::uint64_t>::max());

  // Integers beyond 64 bits hold no valid offset or length: their to_uint64() is nullopt, which
  // counts as larger than every size.
  const auto data_offset =
      detail::non_negative_integer(base::member_or_null(index, "data_offset"), "data_offset")
          .to_uint64();
  if (!data_offset || *data_offset > size) {
    throw FormatError("tensor index data offset exceeds its file");
  }

  const Json& metadata = base::member_or_null(index, "metadata");
  if (!metadata.is_object()) {
    throw FormatError("tensor index metadata must map strings to strings");
  }
  for (const base::JsonMember& item : metadata.as_object()) {
    if (!item.value.is_string()) {
      throw FormatError("tensor index metadata must map strings to strings");
    }
  }

  const Json& tensors = base::member_or_null(index, "tensors");
  if (!tensors.is_array() || tensors.size() > MAX_INDEX_TENSORS) {
    throw FormatError("tensor index is missing or exceeds the safety limit");
  }

  // The entry's own chunk list, for membership tests; built at the first chunk reference.
  std::unordered_set<std::string_view> entry_chunks;
  bool entry_chunks_built = false;
  const auto in_entry = [&](const std::string& digest) {
    if (!entry_chunks_built) {
      const Json& list = base::member_or_null(entry, "chunks");
      if (list.is_array()) {
        entry_chunks.reserve(list.size());
        for (const Json& item : list.as_array()) {
          if (item.is_string()) entry_chunks.insert(item.as_string());
        }
      }
      entry_chunks_built = true;
    }
    return entry_chunks.count(digest) != 0;
  };

  std::unordered_set<std::string_view> names;
  names.reserve(tensors.size());
  std::vector<Range> ranges;
  ranges.reserve(tensors.size());
  for (const Json& record : tensors.as_array()) {
    if (!record.is_object()) throw FormatError("tensor index item must be an object");
    const Json& name = base::member_or_null(record, "name");
    const Json& dtype = base::member_or_null(record, "dtype");
    const Json& shape = base::member_or_null(record, "shape");
    const Json& digest = base::member_or_null(record, "sha256");
    const Json& chunk_list = base::member_or_null(record, "chunks");
    const auto offset =
        detail::non_negative_integer(base::member_or_null(record, "offset"), "tensor offset")
            .to_uint64();
    const auto length =
        detail::non_negative_integer(base::member_or_null(record, "length"), "tensor length")
            .to_uint64();
    if (!name.is_string() || name.as_string().empty() || !names.insert(name.as_string()).second) {
      throw FormatError("tensor names must be non-empty and unique");
    }
    const std::string& text = name.as_string();
    const auto q = [&text] { return base::quoted(text); };
    if (!dtype.is_string() || dtype.as_string().empty() || !shape.is_array()) {
      throw FormatError("tensor " + q() + " dtype or shape is invalid");
    }
    for (const Json& dimension : shape.as_array()) {
      if (!is_non_negative_integer(dimension)) {
        detail::non_negative_integer(dimension, "shape for tensor " + q());
      }
    }
    std::uint64_t end = 0;
    if (!offset || !length || *offset < *data_offset ||
        base::add_overflows(*offset, *length, end) || end > size) {
      throw FormatError("tensor " + q() + " exceeds its file");
    }
    if (!format::is_digest(digest)) throw FormatError("tensor " + q() + " has an invalid digest");
    if (!chunk_list.is_array()) throw FormatError("tensor " + q() + " references unknown chunks");
    std::uint64_t total = 0;
    bool overflowed = false;
    for (const Json& chunk : chunk_list.as_array()) {
      const Json* record_of_chunk = chunk.is_string() ? chunks.find(chunk.as_string()) : nullptr;
      if (record_of_chunk == nullptr || !in_entry(chunk.as_string())) {
        throw FormatError("tensor " + q() + " references unknown chunks");
      }
      // The size test follows the whole list, so a size fault never hides an unknown chunk.
      const auto raw_size = base::member_or_null(*record_of_chunk, "raw_size").to_uint64();
      if (!raw_size || base::add_overflows(total, *raw_size, total)) overflowed = true;
    }
    if (overflowed || total != *length) {
      throw FormatError("tensor " + q() + " chunk sizes are inconsistent");
    }
    ranges.push_back(Range{.start = *offset, .end = end, .name = &text});
  }

  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) {
    if (a.start != b.start) return a.start < b.start;
    if (a.end != b.end) return a.end < b.end;
    return *a.name < *b.name;
  });
  std::uint64_t cursor = *data_offset;
  for (const Range& range : ranges) {
    if (range.start != cursor) {
      throw FormatError("tensor " + base::quoted(*range.name) +
                        " breaks contiguous Safetensors data");
    }
    cursor = range.end;
  }
  if (cursor != size) {
    throw FormatError("tensor index does not cover the Safetensors data region");
  }
}

}  // namespace vellox::safetensors
