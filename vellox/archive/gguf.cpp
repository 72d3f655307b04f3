/*
 * Reads the header of a GGUF file through one open descriptor and turns it into an index of
 * metadata fields and tensor byte ranges, leaving the tensor data itself unread. A bounded cursor,
 * which is told the file size and byte order, supplies the values in file order: counts, metadata,
 * then tensor descriptors. Only after that are the alignment and the start of the data known, so
 * absolute offsets, file bounds and overlaps are checked in a second pass. The finished index then
 * drives span planning, which splits the whole file at tensor borders, and the hashing of single
 * tensors. A separate validator applies the same layout rules to an index stored as JSON, without
 * opening the source file.
 */
#include "vellox/archive/gguf.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/archive/format.hpp"

namespace vellox::gguf {
namespace {

namespace fs = std::filesystem;
using base::Json;
using errors::FormatError;
using errors::IntegrityError;
using safetensors::FileSpan;

// Keys and tensor names are bounded well below the general string bound.
constexpr std::uint64_t MAX_NAME_BYTES = 1048576;
// Boolean arrays are checked in blocks of this many bytes, so memory stays flat whatever the count.
constexpr std::uint64_t BOOL_BLOCK_BYTES = 1048576;
// The fixed start of a file: 4 bytes of magic, 4 of version, 8 of tensor count and 8 of metadata
// count.
constexpr std::uint64_t HEADER_BYTES = 24;
// Requests shorter than this are served from a buffer of this size, so the many 4- and 8-byte
// fields do not cost a system call each.
constexpr std::size_t READ_AHEAD = 64 * 1024;

[[noreturn]] void fail(const std::string& message) { throw FormatError(message); }

// Throws FormatError(message) with `cause` nested in it.
template <typename Cause>
[[noreturn]] void fail_with_cause(const std::string& message, const Cause& cause) {
  // std::throw_with_nested captures the exception being handled, so the cause has to be thrown and
  // caught first for there to be one to nest.
  try {
    throw cause;
  } catch (...) {
    std::throw_with_nested(FormatError(message));
  }
}

std::string label_text(std::string_view label, std::string_view suffix) {
  std::string text(label);
  text += suffix;
  return text;
}

// Builds the common error form: "tensor count" with " is truncated" becomes "GGUF tensor count is
// truncated". Callers pass the leading space in the ending.
std::string message(std::string_view label, std::string_view ending) {
  std::string text = "GGUF ";
  text += label;
  text += ending;
  return text;
}

// Reads up to `length` bytes at `offset`: fewer only at the end of the file.
std::size_t read_at(int fd, std::uint8_t* out, std::size_t length, std::uint64_t offset) {
  return base::read_at(fd, std::span<std::uint8_t>(out, length), offset);
}

// Gives the stored size in bytes of a fixed-width field. A code outside the list, including the 0
// that marks strings and arrays, throws, so callers have to rule those types out before asking.
std::size_t code_width(char code) {
  switch (code) {
    case 'B':
    case 'b':
      return 1;
    case 'H':
    case 'h':
      return 2;
    case 'I':
    case 'i':
    case 'f':
      return 4;
    case 'Q':
    case 'q':
    case 'd':
      return 8;
    default:
      throw std::invalid_argument("unknown GGUF field code");
  }
}

// Never returns null: an unknown id ends in a FormatError, so callers may use the result without a
// test.
const ValueType* lookup_value_type(std::uint64_t type_id, std::string_view label) {
  const ValueType* type = find_value_type(type_id);
  if (type == nullptr) {
    fail_with_cause(message(label, " uses unknown value type " + std::to_string(type_id)),
                    std::out_of_range("no value type " + std::to_string(type_id)));
  }
  return type;
}

// The layout rule on the low 64 bits of each dimension; `beyond_64` says some dimension is larger.
// Block sizes are powers of two, so the low 64 bits of the product decide divisibility exactly.
TensorLayout layout_of(std::string_view name, std::uint64_t type_id,
                       std::span<const std::uint64_t> low_words, bool beyond_64) {
  const GGMLType* type = find_ggml_type(type_id);
  if (type == nullptr) {
    fail_with_cause(
        "GGUF tensor " + base::quoted(name) + " uses unknown GGML type " + std::to_string(type_id),
        std::out_of_range("no GGML type " + std::to_string(type_id)));
  }
  std::uint64_t wrapped = 1;
  std::uint64_t exact = 1;
  bool overflow = beyond_64;
  for (const std::uint64_t dimension : low_words) {
    // Unsigned multiplication keeps the product modulo 2^64, which still decides divisibility
    // after the exact product has overflowed. Dimensions of 2^63 and 2 wrap to 0, which passes for
    // a block of 32, and the overflow flag then marks the layout as too large.
    wrapped *= dimension;
    if (!overflow && base::mul_overflows(exact, dimension, exact)) overflow = true;
  }
  // This test comes before the overflow result is used, so a misaligned count is reported as
  // misaligned even when it is also too large.
  if (wrapped % type->block_elements != 0) {
    fail("GGUF tensor " + base::quoted(name) +
         " element count is not aligned to its quantization block");
  }
  TensorLayout layout{.dtype = std::string(type->name)};
  if (!overflow) {
    layout.elements = exact;
    // Dividing first loses nothing, because the count was just shown to be a multiple of the
    // block, and it keeps the product small. With blocks of 32 elements and 18 bytes, 64 elements
    // give 2 * 18 = 36 bytes.
    overflow = base::mul_overflows(exact / type->block_elements, type->block_bytes, layout.length);
  }
  if (overflow) {
    // Saturated, so a caller that compares without looking at the flag still refuses it.
    layout.elements = UINT64_MAX;
    layout.length = UINT64_MAX;
    layout.overflow = true;
  }
  return layout;
}

}  // namespace

// ---- Records ----

MetadataMap::MetadataMap(std::vector<GGUFMetadata> fields) : fields_(std::move(fields)) {
  // The fields stay in the order they were given, and by_key_ holds their positions sorted by key.
  // Lookups search the positions, so fields_ must not be reordered or have its keys changed
  // afterwards.
  by_key_.resize(fields_.size());
  for (std::size_t i = 0; i < by_key_.size(); ++i) by_key_[i] = i;
  std::sort(by_key_.begin(), by_key_.end(),
            [&](std::size_t a, std::size_t b) { return fields_[a].key < fields_[b].key; });
  // Sorting has brought equal keys together, so comparing neighbours finds any repeat.
  for (std::size_t i = 1; i < by_key_.size(); ++i) {
    if (fields_[by_key_[i - 1]].key == fields_[by_key_[i]].key) {
      throw std::invalid_argument("repeated GGUF metadata key");
    }
  }
}

// Binary search over the sorted positions. lower_bound yields the first key not less than the
// wanted one, so the key still has to be compared before it counts as a match. The pointer refers
// into this map and lasts no longer than it does.
const GGUFMetadata* MetadataMap::find(std::string_view key) const noexcept {
  const auto it = std::lower_bound(by_key_.begin(), by_key_.end(), key,
                                   [&](std::size_t position, std::string_view wanted) {
                                     return fields_[position].key < wanted;
                                   });
  if (it == by_key_.end() || fields_[*it].key != key) return nullptr;
  return &fields_[*it];
}

const GGUFMetadata& MetadataMap::at(std::string_view key) const {
  const GGUFMetadata* field = find(key);
  if (field == nullptr) throw std::out_of_range("no GGUF metadata field " + base::quoted(key));
  return *field;
}

// Pairs the fields by sorted key instead of by stored position, so the same fields listed in
// another order are still matched with each other.
bool operator==(const MetadataMap& a, const MetadataMap& b) {
  if (a.fields_.size() != b.fields_.size()) return false;
  for (std::size_t i = 0; i < a.by_key_.size(); ++i) {
    if (a.fields_[a.by_key_[i]] != b.fields_[b.by_key_[i]]) return false;
  }
  return true;
}

// An array field holds monostate, because its elements are not kept, so asking for one gives the
// fallback just as a missing key does.
MetadataValue GGUFIndex::metadata_value(std::string_view key, MetadataValue fallback) const {
  const GGUFMetadata* field = metadata.find(key);
  if (field == nullptr || std::holds_alternative<std::monostate>(field->value)) return fallback;
  return field->value;
}

// ---- Bounded cursor ----

namespace detail {

Cursor::Cursor(int fd, std::uint64_t file_size, Endian endian, std::uint64_t position)
    : fd_(fd), file_size_(file_size), endian_(endian), position_(position) {}

// Written as a subtraction because position_ + length could wrap for a huge length. The first test
// keeps the subtraction itself from going below zero.
bool Cursor::fits(std::uint64_t length) const noexcept {
  return position_ <= file_size_ && length <= file_size_ - position_;
}

void Cursor::check_range(std::uint64_t length, std::string_view label) const {
  if (!fits(length)) fail(message(label, " extends beyond the file"));
}

// Fills `out` completely or returns false, taking what the buffer holds and refilling it as
// needed. With 3 bytes left in the buffer, an 8-byte request copies 3, refills, and copies 5 more
// on the next round. Callers check the range first, so running out of data here means that the
// file no longer has its measured size.
bool Cursor::copy_out(std::uint8_t* out, std::size_t length) {
  while (length > 0) {
    if (position_ >= buffer_start_ && position_ - buffer_start_ < buffer_.size()) {
      const std::size_t at = static_cast<std::size_t>(position_ - buffer_start_);
      const std::size_t count = std::min(length, buffer_.size() - at);
      std::memcpy(out, buffer_.data() + at, count);
      out += count;
      length -= count;
      position_ += count;
      continue;
    }
    std::size_t got = 0;
    if (length >= READ_AHEAD) {
      // Large reads go straight to the caller's memory.
      got = read_at(fd_, out, length, position_);
      out += got;
      length -= got;
      position_ += got;
    } else {
      // The buffer is grown for the read and then cut to what arrived, so its size always tells
      // how many bytes are valid. Nothing is copied here: the next round of the loop finds
      // position_ at the start of the buffer.
      buffer_.resize(READ_AHEAD);
      got = read_at(fd_, buffer_.data(), READ_AHEAD, position_);
      buffer_.resize(got);
      buffer_start_ = position_;
    }
    if (got == 0) return false;  // the file shrank after it was measured
  }
  return true;
}

void Cursor::copy_exact(std::uint8_t* out, std::size_t length, std::string_view label) {
  if (!copy_out(out, length)) fail(message(label, " is truncated"));
}

// Takes the most significant byte first: the last one for little-endian data, the first for
// big-endian. The bytes 01 02 give 0x0201 in the first case and 0x0102 in the second, whatever the
// byte order of the host.
std::uint64_t Cursor::decode(const std::uint8_t* bytes, std::size_t width) const noexcept {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    const std::size_t index = endian_ == Endian::little ? width - 1 - i : i;
    value = (value << 8) | bytes[index];
  }
  return value;
}

// The range is checked before the buffer is allocated, so a declared length larger than the rest
// of the file costs no memory.
base::Bytes Cursor::read(std::uint64_t length, std::string_view label) {
  check_range(length, label);
  base::Bytes out(static_cast<std::size_t>(length));
  copy_exact(out.data(), out.size(), label);
  return out;
}

// Moves the position without reading anything. The buffer can stay as it is, since copy_out
// compares the position with the buffer's range on each round.
void Cursor::skip(std::uint64_t length, std::string_view label) {
  check_range(length, label);
  position_ += length;
}

// Reads one fixed-width value and widens it: integers to 64 bits, floats to double. Booleans have
// no code of their own here and come back as integers, which read_scalar_value converts.
MetadataValue Cursor::unpack(char code, std::string_view label) {
  const std::size_t width = code_width(code);
  std::uint8_t bytes[8];
  check_range(width, label);
  copy_exact(bytes, width, label);
  const std::uint64_t raw = decode(bytes, width);
  switch (code) {
    case 'B':
    case 'H':
    case 'I':
      return static_cast<std::int64_t>(raw);
    // The cast to the narrow signed type has to come before the widening, or the sign would be
    // lost: the byte FF becomes -1 here, but 255 under 'B'.
    case 'b':
      return static_cast<std::int64_t>(static_cast<std::int8_t>(raw));
    case 'h':
      return static_cast<std::int64_t>(static_cast<std::int16_t>(raw));
    case 'i':
      return static_cast<std::int64_t>(static_cast<std::int32_t>(raw));
    case 'q':
      return static_cast<std::int64_t>(raw);
    case 'Q':
      // Only values above INT64_MAX use the unsigned alternative, so code that reads an integer
      // has to accept both alternatives, as validate_alignment does.
      if (raw <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(raw);
      return raw;
    case 'f':
      return static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(raw)));
    default:  // 'd'
      return std::bit_cast<double>(raw);
  }
}

std::uint32_t Cursor::read_u32(std::string_view label) {
  std::uint8_t bytes[4];
  check_range(4, label);
  copy_exact(bytes, 4, label);
  return static_cast<std::uint32_t>(decode(bytes, 4));
}

std::uint64_t Cursor::read_u64(std::string_view label) {
  std::uint8_t bytes[8];
  check_range(8, label);
  copy_exact(bytes, 8, label);
  return decode(bytes, 8);
}

// `label` is a callable that is invoked only when something fails. This spares skip_strings from
// building a text such as "metadata x[3]" for each element of a long array.
template <typename Label>
std::string Cursor::read_string(const Label& label, std::uint64_t maximum) {
  std::uint8_t field[8];
  if (!fits(8)) fail(message(label(), " length extends beyond the file"));
  if (!copy_out(field, 8)) fail(message(label(), " length is truncated"));
  const std::uint64_t length = decode(field, 8);
  // Both limits are tested before the string is allocated: first the caller's maximum, then the
  // bytes left in the file. The length is a free 64-bit number until then.
  if (length > maximum) fail(message(label(), " exceeds the string safety limit"));
  if (!fits(length)) fail(message(label(), " extends beyond the file"));
  std::string text(static_cast<std::size_t>(length), '\0');
  if (!copy_out(reinterpret_cast<std::uint8_t*>(text.data()), text.size())) {
    fail(message(label(), " is truncated"));
  }
  if (!base::is_valid_utf8(text)) {
    fail_with_cause(message(label(), " is not valid UTF-8"),
                    std::invalid_argument("malformed UTF-8 sequence"));
  }
  return text;
}

std::string Cursor::string(std::string_view label, std::uint64_t maximum) {
  return read_string([label] { return label; }, maximum);
}

// The elements are read and checked like any other string, including for UTF-8, and then dropped.
// Skipping without reading is not possible, because each length is known only once the cursor
// reaches it.
void Cursor::skip_strings(std::uint64_t count, std::string_view label) {
  // Each element costs at least its 8-byte length field, so the loop cannot outrun the file.
  for (std::uint64_t index = 0; index < count; ++index) {
    read_string(
        [&] {
          std::string item(label);
          item += '[';
          item += std::to_string(index);
          item += ']';
          return item;
        },
        MAX_STRING_BYTES);
  }
}

}  // namespace detail

// ---- Metadata values ----

MetadataValue read_scalar_value(detail::Cursor& cursor, std::uint64_t type_id,
                                std::string_view label) {
  const ValueType* type = lookup_value_type(type_id, label);
  // A code of 0 marks a type without a fixed width, such as a string or an array, which unpack
  // cannot read.
  if (type->code == 0) fail(message(label, " is not a scalar"));
  MetadataValue value = cursor.unpack(type->code, label);
  if (type->name == "BOOL") {
    const std::int64_t byte = std::get<std::int64_t>(value);
    // The byte 1 becomes true and 0 becomes false. A larger value is refused instead of being
    // taken as true.
    if (byte > 1) fail(message(label, " contains an invalid boolean"));
    return byte == 1;
  }
  return value;
}

MetadataRead read_metadata_value(detail::Cursor& cursor, std::uint64_t type_id,
                                 std::string_view label) {
  const ValueType* type = lookup_value_type(type_id, label);
  // A scalar leaves the array type and the count empty. This is the same distinction that
  // check_metadata enforces on a stored index.
  if (type->code != 0) {
    return {std::string(type->name), std::nullopt, std::nullopt,
            read_scalar_value(cursor, type_id, label)};
  }
  if (type->name == "STRING") {
    return {"STRING", std::nullopt, std::nullopt, cursor.string(label)};
  }
  if (type->name != "ARRAY") fail(message(label, " has an unsupported value type"));

  // An array starts with a 4-byte element type and an 8-byte count, and the elements follow
  // without padding.
  const std::uint32_t element_id = cursor.read_u32(label_text(label, " array type"));
  const ValueType* element = find_value_type(element_id);
  // Arrays of arrays are refused, so reading a value never recurses and one element type and one
  // count describe the whole array.
  if (element == nullptr || element->name == "ARRAY") {
    fail(message(label, " has an invalid array element type"));
  }
  const std::uint64_t count = cursor.read_u64(label_text(label, " array length"));
  // The count has to be bounded before it is multiplied by the element width below, or the product
  // could wrap and slip past the file size check.
  if (count > MAX_ARRAY_ITEMS) fail(message(label, " exceeds the array safety limit"));

  if (element->name == "STRING") {
    cursor.skip_strings(count, label);
  } else {
    const std::uint64_t total = count * code_width(element->code);  // at most 128000000
    // Checks the whole array at once, so a truncated boolean array is refused before its first
    // block is read.
    if (cursor.offset() > cursor.file_size() || total > cursor.file_size() - cursor.offset()) {
      fail(message(label, " array extends beyond the file"));
    }
    if (element->name == "BOOL") {
      // The cursor moves on with each block, so after the last one it stands behind the array,
      // just where skip would have left it.
      for (std::uint64_t remaining = total; remaining > 0;) {
        const std::uint64_t block = std::min(remaining, BOOL_BLOCK_BYTES);
        const base::Bytes bytes = cursor.read(block, label);
        if (std::any_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b > 1; })) {
          fail(message(label, " contains an invalid boolean"));
        }
        remaining -= block;
      }
    } else {
      // Any bit pattern is a valid number of its type, so these elements need no look at their
      // contents and are stepped over.
      cursor.skip(total, label);
    }
  }
  // Monostate stands for the elements, which are not kept: an array is described by its element
  // type and count alone.
  return {"ARRAY", std::string(element->name), count, std::monostate{}};
}

// ---- Alignment and layout ----

namespace {

std::uint64_t checked_alignment(std::optional<std::uint64_t> value) {
  // A power of two has a single bit set, so clearing its lowest bit leaves 0: 32 & 31 is 0, while
  // 48 & 47 is 32. Zero would pass this test and later be used as a divisor, hence the separate
  // lower bound.
  if (!value || *value < 1 || *value > MAX_ALIGNMENT || (*value & (*value - 1)) != 0) {
    fail("GGUF general.alignment must be a supported power of two");
  }
  return *value;
}

}  // namespace

// Negative numbers and values that are not integers leave `number` empty, which checked_alignment
// refuses. A boolean true is therefore not taken as an alignment of 1.
std::uint64_t validate_alignment(const MetadataValue& value) {
  std::optional<std::uint64_t> number;
  if (const auto* signed_value = std::get_if<std::int64_t>(&value); signed_value != nullptr) {
    if (*signed_value >= 0) number = static_cast<std::uint64_t>(*signed_value);
  } else if (const auto* unsigned_value = std::get_if<std::uint64_t>(&value)) {
    number = *unsigned_value;
  }
  return checked_alignment(number);
}

// A null value, which validate_tensor_index passes when the field is missing, is not an integer
// and is refused, so a stored index gets no default alignment.
std::uint64_t validate_alignment(const Json& value) {
  return checked_alignment(value.is_integer() ? value.to_uint64() : std::nullopt);
}

TensorLayout tensor_layout(std::string_view name, std::uint64_t type_id,
                           std::span<const std::uint64_t> shape) {
  // Dimensions given as 64-bit integers are exact, so none is beyond 64 bits. A stored index,
  // whose JSON numbers can be larger, calls layout_of directly.
  return layout_of(name, type_id, shape, false);
}

// ---- Index parser ----

namespace {

// The path as written, normalised the way a path object prints it: repeated slashes, "."
// components and a trailing slash dropped, so "link/" is examined as the link itself.
fs::path normalised(const fs::path& path) {
  const std::string& text = path.native();
  std::string root;
  // Exactly two leading slashes are kept, since POSIX lets a system give them a meaning of their
  // own. One slash, or three and more, become a single one: "///a" turns into "/a".
  if (text.rfind("//", 0) == 0 && text.rfind("///", 0) != 0) {
    root = "//";
  } else if (!text.empty() && text[0] == '/') {
    root = "/";
  }
  std::string out;
  std::size_t start = 0;
  // Each round takes the text up to the next slash, so "a//./b/" yields "a", "", ".", "b" and "",
  // of which "a/b" remains. A ".." is kept, because removing it by text alone would be wrong where
  // the component before it is a link.
  while (start <= text.size()) {
    std::size_t slash = text.find('/', start);
    if (slash == std::string::npos) slash = text.size();
    const std::string_view part(text.data() + start, slash - start);
    if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out += part;
    }
    start = slash + 1;
  }
  if (root.empty() && out.empty()) return ".";
  return root + out;
}

// Missing paths, non-directory components and link loops answer "no"; other errors are raised.
bool is_negative_stat_error(int error) {
  return error == ENOENT || error == ENOTDIR || error == ELOOP;
}

// lstat looks at the link itself and not at its target. Only the last component is examined: links
// among the parent directories are followed as usual. A missing path answers false here, and
// names_regular_file reports it later.
bool last_component_is_link(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    if (is_negative_stat_error(errno)) return false;
    base::throw_errno("lstat", path);
  }
  return S_ISLNK(status.st_mode);
}

// stat follows links, so for a path that was not resolved this would describe the target.
bool names_regular_file(const fs::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    if (is_negative_stat_error(errno)) return false;
    base::throw_errno("stat", path);
  }
  return S_ISREG(status.st_mode);
}

// Absolute, with every link and ".." resolved as far as the path exists.
fs::path resolve(const fs::path& requested) {
  const fs::path absolute = fs::absolute(requested);
  std::error_code error;
  fs::path resolved = base::real_path(absolute, error);
  if (!error) return resolved;
  // A path that does not exist cannot be resolved, so it is only tidied as text. The regular-file
  // check in parse_gguf then refuses it with a message that names the full path.
  if (is_negative_stat_error(error.value())) return absolute.lexically_normal();
  throw fs::filesystem_error("cannot resolve GGUF source", requested, error);
}

// Positions in a vector of records, hashed and compared by one text field, so that each name is
// held once however many records there are. The vector may grow: positions stay valid.
template <typename Record, std::string Record::*Field>
class NameSet {
 public:
  // Stores the address of the vector and not of its elements, which is why growth does no harm.
  // The vector itself must stay where it is, and names already inserted must not change or move to
  // other positions while the set is in use.
  explicit NameSet(const std::vector<Record>& records)
      : set_(16, Hash{&records}, Equal{&records}) {}
  // False when the record at `position` repeats the name of an earlier one.
  bool insert(std::size_t position) { return set_.insert(position).second; }

 private:
  // Looks the text up through the position on each call, so the record has to be in the vector
  // with its name filled in before its position is inserted.
  struct Hash {
    const std::vector<Record>* records;
    std::size_t operator()(std::size_t i) const noexcept {
      return std::hash<std::string_view>{}((*records)[i].*Field);
    }
  };
  struct Equal {
    const std::vector<Record>* records;
    bool operator()(std::size_t a, std::size_t b) const noexcept {
      return (*records)[a].*Field == (*records)[b].*Field;
    }
  };
  std::unordered_set<std::size_t, Hash, Equal> set_;
};

// Takes over the open file and works through its descriptor from here on; `source` serves only for
// messages and for the path in the index. Errors from system calls leave as std::system_error,
// which both callers wrap in a FormatError.
GGUFIndex parse_open_file(base::ReadableFile file, const fs::path& source) {
  const std::string source_text = source.string();
  base::UniqueFd& fd = file.fd;
  const base::FileStatus& initial = file.status;
  if (!initial.is_regular()) fail("GGUF source is missing or not a regular file: " + source_text);
  const std::uint64_t file_size = initial.size;
  if (file_size < HEADER_BYTES) fail("GGUF file is too short: " + source_text);

  std::uint8_t head[8];
  std::size_t have = 0;
  // A read may return fewer bytes than asked for, so the loop goes on until all 8 are there. A
  // return of 0 means the end of the file.
  while (have < sizeof head) {
    const std::size_t got = read_at(fd.get(), head + have, sizeof head - have, have);
    if (got == 0) fail("GGUF file is too short: " + source_text);  // shrank since it was measured
    have += got;
  }
  if (std::memcmp(head, GGUF_MAGIC.data(), 4) != 0) fail("GGUF magic is invalid: " + source_text);
  // The file does not state its byte order, so the version is read both ways and the reading that
  // gives a supported number decides. The bytes 00 00 00 03 are 50331648 as little-endian and 3 as
  // big-endian. The little-endian reading is tried first.
  const std::uint32_t little =
      static_cast<std::uint32_t>(head[4]) | static_cast<std::uint32_t>(head[5]) << 8 |
      static_cast<std::uint32_t>(head[6]) << 16 | static_cast<std::uint32_t>(head[7]) << 24;
  const std::uint32_t big =
      static_cast<std::uint32_t>(head[4]) << 24 | static_cast<std::uint32_t>(head[5]) << 16 |
      static_cast<std::uint32_t>(head[6]) << 8 | static_cast<std::uint32_t>(head[7]);
  const auto supported = [](std::uint32_t version) {
    return std::find(SUPPORTED_VERSIONS.begin(), SUPPORTED_VERSIONS.end(), version) !=
           SUPPORTED_VERSIONS.end();
  };
  detail::Endian endian = detail::Endian::little;
  std::uint32_t version = little;
  if (!supported(little)) {
    if (!supported(big)) {
      fail("unsupported GGUF version " + std::to_string(little) + "/" + std::to_string(big) + ": " +
           source_text);
    }
    endian = detail::Endian::big;
    version = big;
  }

  // Starts at 8, behind the magic and the version, which were read without the cursor because it
  // needs the byte order that they reveal.
  detail::Cursor cursor(fd.get(), file_size, endian, 8);
  const std::uint64_t tensor_count = cursor.read_u64("tensor count");
  const std::uint64_t metadata_count = cursor.read_u64("metadata count");
  if (tensor_count > MAX_TENSORS) fail("GGUF tensor count exceeds the safety limit");
  if (metadata_count > MAX_METADATA_FIELDS) fail("GGUF metadata count exceeds the safety limit");

  // Nothing is reserved from the declared counts: memory grows only with what the file holds.
  std::vector<GGUFMetadata> fields;
  NameSet<GGUFMetadata, &GGUFMetadata::key> keys(fields);
  std::optional<std::size_t> alignment_field;
  for (std::uint64_t ordinal = 0; ordinal < metadata_count; ++ordinal) {
    // The record is added before its key is read, because the name set finds keys by position in
    // this vector. The reference holds only until the next emplace_back, so it is not kept past
    // this round.
    GGUFMetadata& field = fields.emplace_back();
    field.offset = cursor.offset();
    field.key = cursor.string("metadata key " + std::to_string(ordinal), MAX_NAME_BYTES);
    // An empty key stops the condition before the insert. A repeated key makes the insert return
    // false.
    if (field.key.empty() || !keys.insert(fields.size() - 1)) {
      fail("GGUF metadata key is empty or duplicated: " + base::quoted(field.key));
    }
    const std::string label = "metadata " + base::quoted(field.key);
    const std::uint32_t type_id = cursor.read_u32(label + " type");
    MetadataRead read = read_metadata_value(cursor, type_id, label);
    field.value_type = std::move(read.value_type);
    field.array_type = std::move(read.array_type);
    field.count = read.count;
    field.value = std::move(read.value);
    // Covers the whole field, from the length of its key to the end of its value, array elements
    // included.
    field.length = cursor.offset() - field.offset;
    // A position is kept instead of a pointer, since the vector may still move its elements as it
    // grows.
    if (field.key == "general.alignment") alignment_field = fields.size() - 1;
  }

  // Descriptors become records at once; their absolute offsets follow once the data offset is
  // known.
  std::vector<GGUFTensor> tensors;
  std::vector<bool> oversized;  // the exact length needs more than 64 bits
  NameSet<GGUFTensor, &GGUFTensor::name> names(tensors);
  for (std::uint64_t ordinal = 0; ordinal < tensor_count; ++ordinal) {
    GGUFTensor& record = tensors.emplace_back();
    record.descriptor_offset = cursor.offset();
    record.name = cursor.string("tensor name " + std::to_string(ordinal), MAX_NAME_BYTES);
    if (record.name.empty() || !names.insert(tensors.size() - 1)) {
      fail("GGUF tensor name is empty or duplicated: " + base::quoted(record.name));
    }
    const std::string tensor = "tensor " + base::quoted(record.name);
    const std::uint32_t dimensions = cursor.read_u32(tensor + " dimension count");
    // Bounding the count first limits how many dimensions the loop below will read and store.
    if (dimensions == 0 || dimensions > MAX_DIMENSIONS) {
      fail("GGUF " + tensor + " has an invalid dimension count");
    }
    const std::string dimension_label = tensor + " dimension";
    for (std::uint32_t i = 0; i < dimensions; ++i) {
      record.shape.push_back(cursor.read_u64(dimension_label));
    }
    // A zero dimension would make the element count 0, which is a multiple of any block, and the
    // tensor would pass the layout check with a length of 0. It is therefore refused before that
    // check.
    if (std::find(record.shape.begin(), record.shape.end(), 0) != record.shape.end()) {
      fail("GGUF " + tensor + " has an empty dimension");
    }
    record.type_id = cursor.read_u32(tensor + " type");
    record.relative_offset = cursor.read_u64(tensor + " offset");
    TensorLayout layout = tensor_layout(record.name, record.type_id, record.shape);
    record.dtype = std::move(layout.dtype);
    record.elements = layout.elements;
    record.length = layout.length;
    // Kept in step with `tensors`, one flag for each record. The tensor is refused in the bounds
    // pass below and not here, so the remaining descriptors are still read first.
    oversized.push_back(layout.overflow);
    record.descriptor_length = cursor.offset() - record.descriptor_offset;
  }

  // The alignment can be read only after all metadata, as its field may come anywhere. A field
  // that is present but invalid is an error and does not fall back to the default.
  const std::uint64_t alignment =
      alignment_field ? validate_alignment(fields[*alignment_field].value)
                      : validate_alignment(MetadataValue{std::int64_t{DEFAULT_ALIGNMENT}});
  // The header lies within a file whose size fits off_t, so rounding up cannot wrap.
  const std::uint64_t header_end = cursor.offset();
  // Rounds up to the next multiple: a header ending at 1000 with an alignment of 32 gives 1031 /
  // 32 * 32 = 1024. An end that is already a multiple stays as it is.
  const std::uint64_t data_offset = (header_end + alignment - 1) / alignment * alignment;
  if (data_offset > file_size) fail("GGUF aligned tensor data starts beyond the file");

  for (std::size_t i = 0; i < tensors.size(); ++i) {
    GGUFTensor& record = tensors[i];
    const std::string tensor = "GGUF tensor " + base::quoted(record.name);
    // The data offset is itself a multiple of the alignment, so checking the relative offset is
    // enough to align the absolute one.
    if (record.relative_offset % alignment != 0) fail(tensor + " offset violates alignment");
    // Compared before adding, so neither the offset nor the end can wrap.
    const std::uint64_t room = file_size - data_offset;
    if (oversized[i] || record.relative_offset > room ||
        record.length > room - record.relative_offset) {
      fail(tensor + " extends beyond the file");
    }
    record.offset = data_offset + record.relative_offset;
  }

  // The pointers refer into `tensors`, which must not grow or be sorted while they are in use; the
  // sort by name therefore comes after the overlap check. Ordering equal offsets by name makes the
  // reported tensor the same whatever the descriptor order.
  std::vector<const GGUFTensor*> by_offset;
  by_offset.reserve(tensors.size());
  for (const GGUFTensor& tensor : tensors) by_offset.push_back(&tensor);
  std::sort(by_offset.begin(), by_offset.end(), [](const GGUFTensor* a, const GGUFTensor* b) {
    return std::tie(a->offset, a->name) < std::tie(b->offset, b->name);
  });
  std::uint64_t running_end = data_offset;
  for (const GGUFTensor* tensor : by_offset) {
    // Tensors may touch, and gaps between them are allowed. After one at 1024 with 100 bytes the
    // end is 1124, so a start of 1120 is refused and one of 1152 leaves 28 bytes of padding.
    if (tensor->offset < running_end) {
      fail("GGUF tensor " + base::quoted(tensor->name) + " overlaps another tensor");
    }
    running_end = tensor->offset + tensor->length;
  }

  // Compares the size and modification time with those taken at the start, because the header was
  // read in several steps and a write in between could have mixed two states of the file.
  const base::FileStatus final_status = base::stat_fd(fd.get());
  if (final_status.size != initial.size ||
      final_status.modification_ns != initial.modification_ns) {
    throw IntegrityError("GGUF source changed while parsing: " + source_text);
  }
  fd.close();

  // From here on the records are in name order, which lets belongs find one by binary search. The
  // positions in `names` no longer match, so that set must not be used after this.
  std::sort(tensors.begin(), tensors.end(),
            [](const GGUFTensor& a, const GGUFTensor& b) { return a.name < b.name; });
  GGUFIndex index;
  index.path = source;
  index.file_size = file_size;
  index.version = version;
  index.endian = endian == detail::Endian::little ? "little" : "big";
  index.alignment = alignment;
  index.data_offset = data_offset;
  index.metadata = MetadataMap(std::move(fields));
  index.tensors = std::move(tensors);
  return index;
}

}  // namespace

GGUFIndex parse_gguf(const fs::path& path, ParseOptions options) {
  // Normalising comes before the link test, since lstat on "link/" would follow the link. If
  // expand_user returns nothing, the normalised path is used unchanged.
  const fs::path requested = base::expand_user(normalised(path)).value_or(normalised(path));
  // A NUL cannot be part of a file name; the system calls would see a shorter path.
  const bool has_nul = requested.native().find('\0') != std::string::npos;
  // The path has to be tested before resolve, which replaces a link by its target and would leave
  // nothing to detect.
  if (!has_nul && !options.allow_symlink && last_component_is_link(requested)) {
    fail("symbolic-link GGUF sources require explicit approval: " + requested.string());
  }
  const fs::path source = has_nul ? requested : resolve(requested);
  if (has_nul || !names_regular_file(source)) {
    fail("GGUF source is missing or not a regular file: " + source.string());
  }
  try {
    // No link is followed here: the path was resolved above, so a link now means a swap. A FIFO
    // swapped in must not block the open.
    return parse_open_file(base::open_read_only(source, base::Links::Refuse), source);
  } catch (const std::system_error&) {
    std::throw_with_nested(FormatError("cannot read GGUF source: " + source.string()));
  }
}

// For a file the caller has already opened: no path is resolved and links are not tested. The path
// is stored in the index, and tensor_sha256 opens it again later, so it should name the same file.
GGUFIndex parse_opened_gguf(base::ReadableFile file, const fs::path& path) {
  try {
    return parse_open_file(std::move(file), path);
  } catch (const std::system_error&) {
    std::throw_with_nested(FormatError("cannot read GGUF source: " + path.string()));
  }
}

// ---- Tensor-aligned spans ----

std::vector<FileSpan> aligned_spans(const GGUFIndex& index, std::int64_t chunk_size) {
  if (chunk_size <= 0) throw std::invalid_argument("chunk_size must be positive");
  const std::uint64_t most = static_cast<std::uint64_t>(chunk_size);

  // The index lists tensors by name, while the walk below needs them in file order.
  std::vector<const GGUFTensor*> order;
  order.reserve(index.tensors.size());
  for (const GGUFTensor& tensor : index.tensors) order.push_back(&tensor);
  std::sort(order.begin(), order.end(), [](const GGUFTensor* a, const GGUFTensor* b) {
    return std::tie(a->offset, a->name) < std::tie(b->offset, b->name);
  });

  // Regions first and spans last, so a plan that fails its checks is never cut up: an
  // index of tensors far beyond its file must not cost memory in proportion to their lengths.
  struct Region {
    std::uint64_t start;
    std::uint64_t length;
    // Null for bytes that belong to no tensor, such as the header, padding and anything after the
    // last tensor.
    const std::string* tensor;
  };
  std::vector<Region> regions;
  std::uint64_t covered = 0;
  bool overflow = false;
  // Drops empty regions, so no empty span can result, and keeps a running total that is compared
  // with the file size at the end.
  const auto add = [&](std::uint64_t start, std::uint64_t length, const std::string* tensor) {
    if (length == 0) return;
    regions.push_back({start, length, tensor});
    if (base::add_overflows(covered, length, covered)) overflow = true;
  };
  // Holds the end of what has been planned so far. For a file of 1200 bytes with tensors at 1024
  // (100 bytes) and 1152 (48 bytes), the regions are 0-1024, 1024-1124, 1124-1152 and 1152-1200,
  // and their lengths add up to 1200.
  std::uint64_t cursor = 0;
  for (const GGUFTensor* tensor : order) {
    // A tensor that starts before the cursor overlaps the one before it. No gap is added then, and
    // the checks below refuse the plan.
    if (tensor->offset > cursor) add(cursor, tensor->offset - cursor, nullptr);
    add(tensor->offset, tensor->length, &tensor->name);
    if (base::add_overflows(tensor->offset, tensor->length, cursor)) overflow = true;
  }
  if (cursor < index.file_size) add(cursor, index.file_size - cursor, nullptr);

  if (overflow || covered != index.file_size) {
    fail("GGUF span plan does not cover the complete file");
  }
  for (std::size_t i = 1; i < regions.size(); ++i) {
    // The total says only that the regions hold as many bytes as the file; this shows that each
    // begins where the one before it ended. The sums cannot wrap, because an overflow was refused
    // above.
    if (regions[i - 1].start + regions[i - 1].length != regions[i].start) {
      fail("GGUF span plan is not contiguous");
    }
  }

  std::vector<FileSpan> spans;
  for (const Region& region : regions) {
    // Each region is cut on its own, so no span crosses a tensor border. A region of 100 bytes
    // with a chunk size of 40 gives spans of 40, 40 and 20, and the next region starts a new span.
    for (std::uint64_t done = 0; done < region.length;
         done += std::min(most, region.length - done)) {
      std::optional<std::string> name;
      if (region.tensor != nullptr) name = *region.tensor;
      spans.push_back({region.start + done, std::min(most, region.length - done), std::move(name)});
    }
  }
  return spans;
}

// ---- Tensor digest ----

namespace {

bool belongs(const GGUFIndex& index, const GGUFTensor& tensor) {
  // The parser keeps tensors in name order; a hand-built index falls back to a scan.
  const auto it = std::lower_bound(
      index.tensors.begin(), index.tensors.end(), tensor.name,
      [](const GGUFTensor& candidate, const std::string& name) { return candidate.name < name; });
  // The whole record is compared and not just the name, so a tensor from another index with the
  // same name but a different place or type is not accepted on its name.
  if (it != index.tensors.end() && *it == tensor) return true;
  return std::find(index.tensors.begin(), index.tensors.end(), tensor) != index.tensors.end();
}

}  // namespace

// Hashes the tensor's bytes as they are stored in the file, without decoding them. The membership
// test ties the offset and length to this index before the file is opened.
std::string tensor_sha256(const GGUFIndex& index, const GGUFTensor& tensor,
                          TensorHashOptions options) {
  if (!belongs(index, tensor)) {
    throw std::invalid_argument("tensor does not belong to this GGUF index");
  }
  const std::string name = base::quoted(tensor.name);
  base::Sha256 digest;
  try {
    const base::ReadableFile file = base::open_read_only(index.path, base::Links::Refuse);
    const base::UniqueFd& fd = file.fd;
    // A tensor smaller than the chunk size gets a buffer of its own length, so a large chunk size
    // costs nothing for small tensors.
    base::Bytes block(static_cast<std::size_t>(std::min(options.chunk_size, tensor.length)));
    std::uint64_t position = tensor.offset;
    for (std::uint64_t remaining = tensor.length; remaining > 0;) {
      const std::size_t wanted = static_cast<std::size_t>(std::min(remaining, options.chunk_size));
      const std::size_t got = read_at(fd.get(), block.data(), wanted, position);
      // The file ended before the tensor did, although the range lay within the file when it was
      // indexed. A shorter read than asked for is normal, and the loop continues behind it.
      if (got == 0) throw IntegrityError("GGUF tensor " + name + " changed while hashing");
      digest.update(base::ByteView(block.data(), got));
      remaining -= got;
      position += got;
    }
  } catch (const std::system_error&) {
    std::throw_with_nested(FormatError("cannot hash GGUF tensor " + name));
  }
  return digest.finish_hex();
}

// ---- Stored tensor index ----

namespace {

// A non-negative JSON integer; `big` marks one of 2^64 or more, of which `value` keeps the low 64
// bits (enough to decide divisibility by a power of two).
struct Natural {
  std::uint64_t value = 0;
  bool big = false;
};

// Expects digits only. The unsigned arithmetic wraps modulo 2^64 at each step, which gives the
// same low bits as the full number: "18446744073709551617", which is 2^64 + 1, yields 1.
std::uint64_t low_64_bits(std::string_view decimal) {
  std::uint64_t value = 0;
  for (const char digit : decimal) value = value * 10 + static_cast<std::uint64_t>(digit - '0');
  return value;
}

// Only JSON integers count: never booleans, never numbers written with a fraction or exponent.
std::optional<Natural> natural(const Json* value, std::uint64_t minimum) {
  if (value == nullptr || !value->is_integer()) return std::nullopt;
  if (const std::optional<std::uint64_t> exact = value->to_uint64()) {
    if (*exact < minimum) return std::nullopt;
    return Natural{*exact, false};
  }
  // No 64-bit value was available, so the number is either negative or at least 2^64. The larger
  // kind needs no comparison with `minimum`, which is itself a 64-bit number.
  if (!value->is_big_integer()) return std::nullopt;  // negative
  const std::string text = value->integer_text();
  if (text.empty() || text[0] == '-') return std::nullopt;
  return Natural{low_64_bits(text), true};
}

// The form for required fields: a missing value, a wrong type and a number that is too small all
// fail with one message. The caller still has to look at `big`, as the value then holds only the
// low bits.
Natural integer(const Json* value, std::string_view label, std::uint64_t minimum = 0) {
  const std::optional<Natural> result = natural(value, minimum);
  if (!result) {
    fail("GGUF tensor index " + std::string(label) + " must be >= " + std::to_string(minimum));
  }
  return *result;
}

// Sizes the manifest check already accepted; anything beyond 64 bits saturates.
std::optional<std::uint64_t> accepted_size(const Json* value) {
  const std::optional<Natural> size = natural(value, 0);
  if (!size) return std::nullopt;
  // The low bits alone could look like a small size, so a big number becomes the largest one
  // instead.
  return size->big ? UINT64_MAX : size->value;
}

// Arrays are excluded when the name describes an element, in line with the parser, which refuses
// nested arrays.
bool is_value_type_name(const Json* value, bool allow_array) {
  if (value == nullptr || !value->is_string()) return false;
  const std::string& name = value->as_string();
  return std::any_of(VALUE_TYPES.begin(), VALUE_TYPES.end(), [&](const ValueType& type) {
    return type.name == name && (allow_array || type.name != "ARRAY");
  });
}

bool is_absent(const Json* value) { return value == nullptr || value->is_null(); }

// Checks the declared types of each field: an array needs an element type and a count, and a
// scalar must have neither. The stored values themselves are not looked at.
void check_metadata(const Json* metadata) {
  if (metadata == nullptr || !metadata->is_object() || metadata->size() > MAX_METADATA_FIELDS) {
    fail("GGUF tensor index metadata is malformed");
  }
  for (const base::JsonMember& member : metadata->as_object()) {
    const Json& field = member.value;
    const Json* value_type = field.find("value_type");
    if (member.key.empty() || !field.is_object() || !is_value_type_name(value_type, true)) {
      fail("GGUF tensor index metadata field is malformed");
    }
    if (value_type->as_string() == "ARRAY") {
      if (!is_value_type_name(field.find("array_type"), false)) {
        fail("GGUF tensor index array type is malformed");
      }
      integer(field.find("count"), "metadata array count");
    } else if (!is_absent(field.find("array_type")) || !is_absent(field.find("count"))) {
      fail("GGUF scalar metadata unexpectedly declares an array");
    }
  }
}

// The end is exclusive. The name is a view into the JSON index, which must outlive the range.
struct Range {
  std::uint64_t start;
  std::uint64_t end;
  std::string_view name;
};

}  // namespace

// Checks a stored index against its manifest entry and the table of chunks, and throws at the
// first mismatch. Offsets here are absolute positions in the file, unlike the relative ones in a
// tensor descriptor.
void validate_tensor_index(const Json& index, const Json& entry, const Json& chunks) {
  const Json* format = index.find("format");
  if (format == nullptr || !format->is_string() || format->as_string() != "gguf") {
    fail("entry contains an unsupported GGUF tensor index");
  }
  const Natural version = integer(index.find("version"), "version", 2);
  if (version.big || std::find(SUPPORTED_VERSIONS.begin(), SUPPORTED_VERSIONS.end(),
                               version.value) == SUPPORTED_VERSIONS.end()) {
    fail("GGUF tensor index has an unsupported version");
  }
  const Json* endian = index.find("endian");
  if (endian == nullptr || !endian->is_string() ||
      (endian->as_string() != "little" && endian->as_string() != "big")) {
    fail("GGUF tensor index has an invalid byte order");
  }
  const Json* alignment_value = index.find("alignment");
  const std::uint64_t alignment = validate_alignment(alignment_value ? *alignment_value : Json());
  // An entry without a usable size counts as 0 bytes long, so any data offset above 0 is then
  // refused.
  const std::uint64_t size = accepted_size(entry.find("size")).value_or(0);
  const Natural data_offset = integer(index.find("data_offset"), "data_offset");
  if (data_offset.big || data_offset.value > size || data_offset.value % alignment != 0) {
    fail("GGUF tensor index data offset is invalid");
  }
  check_metadata(index.find("metadata"));

  const Json* tensors = index.find("tensors");
  if (tensors == nullptr || !tensors->is_array() || tensors->size() > MAX_TENSORS) {
    fail("GGUF tensor index is missing or exceeds the safety limit");
  }
  // The views refer to strings inside `entry`, so nothing is copied. An item that is not a string
  // is left out, and a tensor that names it then fails the lookup below.
  std::unordered_set<std::string_view> entry_chunks;
  if (const Json* listed = entry.find("chunks"); listed != nullptr && listed->is_array()) {
    for (const Json& digest : listed->as_array()) {
      if (digest.is_string()) entry_chunks.insert(digest.as_string());
    }
  }
  std::unordered_set<std::string_view> names;
  std::vector<Range> ranges;
  for (const Json& item : tensors->as_array()) {
    if (!item.is_object()) fail("GGUF tensor index item must be an object");
    const Natural type_id = integer(item.find("type_id"), "tensor type");
    const Natural offset = integer(item.find("offset"), "tensor offset");
    const Natural length = integer(item.find("length"), "tensor length");
    const Json* name_value = item.find("name");
    if (name_value == nullptr || !name_value->is_string() || name_value->as_string().empty() ||
        !names.insert(name_value->as_string()).second) {
      fail("GGUF tensor names must be non-empty and unique");
    }
    const std::string& name = name_value->as_string();
    const std::string tensor = "GGUF tensor " + base::quoted(name);

    // A big number keeps only its low bits, so a type id of 2^64 + 1 would otherwise pass for type
    // 1.
    const GGMLType* type = type_id.big ? nullptr : find_ggml_type(type_id.value);
    const Json* dtype = item.find("dtype");
    const Json* shape = item.find("shape");
    // The order of the tests matters: each pointer is tested before it is used, and the loop below
    // touches `shape` only while `valid` holds.
    bool valid = type != nullptr && dtype != nullptr && dtype->is_string() &&
                 dtype->as_string() == type->name && shape != nullptr && shape->is_array() &&
                 shape->size() >= 1 && shape->size() <= MAX_DIMENSIONS;
    std::vector<std::uint64_t> dimensions;
    bool beyond_64 = false;
    for (std::size_t i = 0; valid && i < shape->size(); ++i) {
      // The minimum of 1 matches the parser, which refuses empty dimensions.
      const std::optional<Natural> dimension = natural(&shape->at(i), 1);
      if (!dimension) valid = false;
      if (valid) {
        dimensions.push_back(dimension->value);
        beyond_64 = beyond_64 || dimension->big;
      }
    }
    if (!valid) fail(tensor + " type or shape is invalid");

    // The length is worked out again from type and shape, so the stored length has to agree with
    // them. A dimension of 2^64 or more sets the overflow flag and is refused just below.
    const TensorLayout layout = layout_of(name, type_id.value, dimensions, beyond_64);
    if (layout.overflow || length.big || length.value != layout.length) {
      fail(tensor + " length is inconsistent");
    }
    // The offset is compared with the size before the subtraction, which would otherwise wrap. A
    // big length has already been refused, so its value is exact here.
    if (offset.big || offset.value < data_offset.value || offset.value % alignment != 0 ||
        offset.value > size || length.value > size - offset.value) {
      fail(tensor + " exceeds its file");
    }
    // Only the form of the digest is tested. Whether it matches the tensor's bytes cannot be told
    // here, since no data is read.
    if (!format::is_digest(item.find("sha256") ? *item.find("sha256") : Json())) {
      fail(tensor + " has an invalid digest");
    }

    const Json* tensor_chunks = item.find("chunks");
    if (tensor_chunks == nullptr || !tensor_chunks->is_array()) {
      fail(tensor + " references unknown chunks");
    }
    std::vector<std::uint64_t> raw_sizes;
    for (const Json& digest : tensor_chunks->as_array()) {
      const Json* record = digest.is_string() ? chunks.find(digest.as_string()) : nullptr;
      const std::optional<std::uint64_t> raw_size =
          record != nullptr ? accepted_size(record->find("raw_size")) : std::nullopt;
      // A chunk has to be known to the table and also be listed by this entry. The first condition
      // is false for a digest that is not a string, so as_string is reached only for strings.
      if (!raw_size || !entry_chunks.contains(digest.as_string())) {
        fail(tensor + " references unknown chunks");
      }
      raw_sizes.push_back(*raw_size);
    }
    std::uint64_t total = 0;
    bool overflow = false;
    for (const std::uint64_t raw_size : raw_sizes) {
      // Once the flag is set the short circuit stops further additions, so a wrapped total is
      // never carried on.
      overflow = overflow || base::add_overflows(total, raw_size, total);
    }
    // The chunks have to make up exactly this tensor: a length of 100 fits chunks of 64 and 36,
    // but not 64 and 64. A digest that is listed twice counts twice.
    if (overflow || total != length.value) fail(tensor + " chunk sizes are inconsistent");

    // The end cannot wrap, because offset and length were shown above to lie within the entry's
    // size.
    ranges.push_back({offset.value, offset.value + length.value, name});
  }

  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) {
    return std::tie(a.start, a.end, a.name) < std::tie(b.start, b.end, b.name);
  });
  std::uint64_t running_end = data_offset.value;
  for (const Range& range : ranges) {
    // The same rule as in the parser: ranges may touch or leave gaps, but none may start before
    // the previous one ends.
    if (range.start < running_end) {
      fail("GGUF tensor " + base::quoted(range.name) + " overlaps another tensor");
    }
    running_end = range.end;
  }
}

}  // namespace vellox::gguf
