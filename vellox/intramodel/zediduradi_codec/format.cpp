// Payload file helpers: the compact JSON form, paths, publication, digests, the index template
// and the index reader.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/intramodel/zediduradi_codec/zediduradi_codec.hpp"

namespace vellox::zediduradi_codec {
namespace {

using errors::FormatError;
using errors::VelloxError;

constexpr std::size_t DIGEST_BLOCK = 8388608;

// The result lies between 1 and 4: an unknown processor count gives 1, and 16 processors give 4.
std::size_t encoding_workers() {
  const unsigned processors = std::thread::hardware_concurrency();  // 0 when unknown
  return std::max<std::size_t>(1, std::min<std::size_t>(4, processors == 0 ? 1 : processors));
}

}  // namespace

// Both values are computed when the program starts, in the order written here, which the second
// relies on. A static initializer in another source file may run earlier and must not read them.
const std::size_t ENCODING_WORKERS = encoding_workers();
const std::size_t ENCODING_BLOCKS_IN_FLIGHT = ENCODING_WORKERS * 2;

// Sorted keys and ASCII output make the text depend on the value alone. split_manifest_template
// searches this text for an exact byte sequence, so added spacing would break it.
std::string compact_json_bytes(const base::Json& value) {
  return base::write_json(value, {.sort_keys = true, .ascii_only = true});
}

// Gives an absolute path without "." or ".." parts, working on the text alone: "/a/./b/../c"
// becomes "/a/c". Symbolic links are not resolved, so a ".." after a link drops the link's name
// and does not go to the parent of its target.
std::filesystem::path as_path(const std::filesystem::path& value) {
  std::optional<std::filesystem::path> expanded = base::expand_user(value);
  if (!expanded)
    throw VelloxError("zediduradi cannot find the home directory of " + value.string());
  std::filesystem::path absolute = *expanded;
  // A relative path is tied to the working directory at the time of the call; a later change of
  // directory does not affect the result.
  if (absolute.is_relative()) absolute = std::filesystem::current_path() / absolute;
  std::vector<std::string> parts;
  for (const std::filesystem::path& part : absolute.relative_path()) {
    const std::string text = part.string();
    if (text.empty() || text == ".") continue;
    if (text == "..") {
      // At the root there is nothing left to drop, so "/../x" becomes "/x".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(text);
  }
  // The loop above walked relative_path, which leaves out the root, so the root is put back here.
  // An empty path or one that cancels out ends as "/".
  std::filesystem::path normal = "/";
  for (const std::string& part : parts) normal /= part;
  return normal;
}

// With overwrite, one rename both places the file and takes away the temporary name. Without it
// the file gets a second name by a link, and the temporary name is removed afterwards. When the
// link fails, the exception leaves before that removal, so the temporary file is still there for
// the caller to deal with.
void publish_file(const std::filesystem::path& temporary, const std::filesystem::path& destination,
                  bool overwrite) {
  if (overwrite) {
    base::rename_path(temporary, destination);
    return;
  }
  // A link never replaces a name that exists, so a file that appeared since the caller's own
  // check survives.
  try {
    base::link_path(temporary, destination);
  } catch (const std::system_error& error) {
    if (error.code() == std::errc::file_exists) {
      // The system error stays attached as the nested exception. Other link failures are passed on
      // unchanged.
      std::throw_with_nested(VelloxError("zediduradi destination appeared during publication: " +
                                         destination.string()));
    }
    throw;
  }
  base::remove_file(temporary);
}

std::string bytes_sha256(ByteView value) { return base::sha256_hex(value); }

namespace detail {

std::string sha256(const std::filesystem::path& path) {
  return base::sha256_file_hex(path, DIGEST_BLOCK);
}

// Encodes the template with its empty record list and cuts it inside the brackets, so that encoded
// records can be written between the two pieces. With {"a":1,"records":[],"version":1} the prefix
// is {"a":1,"records":[ and the suffix is ],"version":1}.
IndexFrame split_manifest_template(const base::Json& manifest_template) {
  static constexpr std::string_view MARKER = "\"records\":[]";
  const std::string encoded = compact_json_bytes(manifest_template);
  const std::size_t at = encoded.find(MARKER);
  // The marker must occur exactly once. A nested object with an empty "records" list of its own
  // would make the cut ambiguous. Text inside a JSON string cannot match, because its quotes are
  // escaped.
  if (at == std::string::npos || encoded.find(MARKER, at + 1) != std::string::npos) {
    throw std::logic_error("canonical manifest template lost its records marker");
  }
  return {.prefix = encoded.substr(0, at) + "\"records\":[",
          .suffix = "]" + encoded.substr(at + MARKER.size())};
}

}  // namespace detail

// ---- The index reader ----

namespace {

// Integers of the index: a number without fraction or exponent, or true/false as 1/0. Values
// beyond 64 bits never come from a writer and are refused with the field.
std::optional<std::uint64_t> non_negative_integer(const base::Json* value) {
  // A missing field arrives as a null pointer and ends like one of the wrong type, so callers need
  // a single check.
  if (value == nullptr) return std::nullopt;
  if (value->is_bool()) return value->as_bool() ? 1 : 0;
  if (!value->is_integer()) return std::nullopt;
  return value->to_uint64();
}

// Numbers are compared with EXPERIMENT_VERSION, as an integer or as a float. A true is accepted
// without looking at that constant, so the two agree only while it is 1.
bool equals_one(const base::Json* value) {
  if (value == nullptr) return false;
  if (value->is_bool()) return value->as_bool();
  if (value->is_integer()) return value->to_int64() == EXPERIMENT_VERSION;
  if (value->is_float()) return value->as_float() == static_cast<double>(EXPERIMENT_VERSION);
  return false;
}

void read_exact_or(const base::ByteSource& handle, std::uint64_t offset, std::uint64_t length,
                   Bytes& out, const char* message) {
  // The offset is tested first so that the subtraction cannot wrap. Both tests come before the
  // resize, so a length taken from a damaged header cannot cause an allocation larger than the
  // source.
  if (offset > handle.size() || handle.size() - offset < length) throw FormatError(message);
  out.resize(length);
  try {
    handle.read_at(offset, out);
  } catch (const std::out_of_range&) {
    throw FormatError(message);
  }
}

}  // namespace

// Reads the header, then the index text, and checks the parsed manifest from the outside in:
// format and version, the top-level fields, each record, and last the totals. Each stage relies on
// the one before, so the order matters. Payload bytes are not read here; only their positions and
// sizes are checked.
IndexRead read_zediduradi_index(const base::ByteSource& handle, std::uint64_t archive_size) {
  Bytes header;
  read_exact_or(handle, 0, HEADER_SIZE, header, "zediduradi archive is truncated");
  const std::uint64_t index_bytes = base::load_le<std::uint64_t>(header, 8);
  // The index length is limited here, before it sizes the next read and enters the sum for
  // payload_start.
  if (base::as_chars(ByteView(header).first(8)) != MAGIC || index_bytes > MAX_INDEX_SIZE) {
    throw FormatError("zediduradi archive header is invalid");
  }
  Bytes text;
  read_exact_or(handle, HEADER_SIZE, index_bytes, text, "zediduradi archive index is truncated");

  IndexRead result;
  try {
    // When a key is repeated the last value counts, so {"version":2,"version":1} is read as
    // version 1.
    result.manifest = base::parse_json(
        base::as_chars(text), {.duplicate_keys = base::JsonReadOptions::DuplicateKeys::LastWins,
                               .max_bytes = MAX_INDEX_SIZE});
  } catch (const base::JsonParseError&) {
    std::throw_with_nested(FormatError("zediduradi archive index is invalid JSON"));
  }
  // Drops the raw text before the walk over the records; from here on only the parsed form is
  // used.
  text = Bytes();
  const base::Json& manifest = result.manifest;
  const base::Json* format = manifest.find("format");
  if (!manifest.is_object() || format == nullptr || !format->is_string() ||
      format->as_string() != EXPERIMENT_FORMAT || !equals_one(manifest.find("version"))) {
    throw FormatError("zediduradi archive format or version is unsupported");
  }

  const base::Json* records = manifest.find("records");
  const base::Json* source = manifest.find("source");
  const base::Json* source_bytes = source == nullptr ? nullptr : source->find("bytes");
  const base::Json* source_sha256 = source == nullptr ? nullptr : source->find("sha256");
  // The source size is validated here, which is what allows the final totals check to dereference
  // it without another test.
  if (records == nullptr || !records->is_array() || records->size() > MAX_RECORDS ||
      source == nullptr || !source->is_object() || !non_negative_integer(source_bytes) ||
      source_sha256 == nullptr || !source_sha256->is_string()) {
    throw FormatError("zediduradi archive manifest is malformed");
  }

  result.payload_start = HEADER_SIZE + index_bytes;
  // A running total past 64 bits can match no later offset and no file size: it stays marked.
  std::uint64_t cursor = 0;
  // The two cursors say where the next record must begin, in the source and in the payload. After
  // a first record with size 10 and payload size 4, the second must have offset 10 and
  // payload_offset 4. Payload offsets count from payload_start, not from the start of the archive.
  std::uint64_t payload_cursor = 0;
  bool overflowed = false;
  static constexpr std::string_view FIELDS[] = {"offset", "size", "payload_offset", "payload_size"};
  for (const base::Json& record : records->as_array()) {
    if (!record.is_object()) throw FormatError("zediduradi archive record is malformed");
    std::uint64_t values[4];
    for (std::size_t i = 0; i < 4; ++i) {
      const std::optional<std::uint64_t> value = non_negative_integer(record.find(FIELDS[i]));
      if (!value) {
        throw FormatError("zediduradi record " + std::string(FIELDS[i]) + " is malformed");
      }
      values[i] = *value;
    }
    const auto [offset, size, payload_offset, payload_size] =
        std::tuple{values[0], values[1], values[2], values[3]};
    // Demanding exact equality rules out gaps, overlaps and reordered records at once.
    if (overflowed || offset != cursor || payload_offset != payload_cursor) {
      throw FormatError("zediduradi records are not contiguous");
    }
    const base::Json* codec = record.find("codec");
    if (codec != nullptr && codec->is_string() && codec->as_string() == "reference-v1") {
      const base::Json* details = record.find("details");
      // Details of a wrong type raise invalid_argument. Missing details leave source_offset empty
      // and are refused below with FormatError.
      if (details != nullptr && !details->is_object()) {
        throw std::invalid_argument("zediduradi reference record details are not an object");
      }
      const std::optional<std::uint64_t> source_offset =
          non_negative_integer(details == nullptr ? nullptr : details->find("source_offset"));
      std::uint64_t end = 0;
      // A reference stores no payload and must point entirely at bytes before its own record. With
      // offset 100 and size 40, source_offset may be at most 60; 61 would end at 101.
      // add_overflows has to run before the comparison because it fills in end.
      if (payload_size != 0 || !source_offset || base::add_overflows(*source_offset, size, end) ||
          end > offset) {
        throw FormatError("zediduradi reference record is malformed");
      }
    }
    // An overflow is caught by the next record's contiguity check or, after the last record, by
    // the totals check below.
    overflowed = base::add_overflows(cursor, size, cursor) ||
                 base::add_overflows(payload_cursor, payload_size, payload_cursor);
  }
  std::uint64_t physical = 0;
  // The records must cover the source size exactly, and header, index and payloads together must
  // equal archive_size, so neither missing nor trailing bytes pass.
  if (overflowed || cursor != *non_negative_integer(source_bytes) ||
      base::add_overflows(result.payload_start, payload_cursor, physical) ||
      physical != archive_size) {
    throw FormatError("zediduradi archive physical totals are inconsistent");
  }
  return result;
}

}  // namespace vellox::zediduradi_codec
