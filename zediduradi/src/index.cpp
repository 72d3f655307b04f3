/*
 * Turns the header and JSON index of an archive into checked records, or throws ToolError with one
 * message. read_zediduradi_index fetches a 16-byte header and then the index text with
 * read_exact_at, passes the text to parse_manifest and judges the result against the size limits
 * and the archive size. parse_manifest drives one Reader, whose cursor is shared by reference
 * among the functions for the nested types; they consume their own value and leave the cursor just
 * behind it. Parsing settles only form, field names and integer range, so a Manifest straight from
 * parse_manifest has not yet been held to any limit.
 */
#include "zediduradi/src/index.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "base/fs.hpp"
#include "base/json_escape.hpp"
#include "base/text.hpp"

namespace zediduradi {

void fail(const std::string& message) { throw ToolError(message); }

// The code's value is read as an errno number: on Linux, 2 gives "I/O error: No such file or
// directory (os error 2)".
std::string io_message(std::error_code code) {
  return "I/O error: " + std::string(std::strerror(code.value())) + " (os error " +
         std::to_string(code.value()) + ")";
}

void fail_io(std::error_code code) { fail(io_message(code)); }

void fail_short_read() { fail("I/O error: failed to fill whole buffer"); }

// The builtin reports whether the exact sum fits in 64 bits, so no wrapped value is returned. A
// start of U64_MAX with length 1 fails, with length 0 it gives U64_MAX.
std::uint64_t add_extent(std::uint64_t start, std::uint64_t length, std::string_view name) {
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(start, length, &sum)) fail(std::string(name) + " overflows");
  return sum;
}

std::uint64_t mul_extent(std::uint64_t a, std::uint64_t b, std::string_view name) {
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) fail(std::string(name) + " overflows");
  return product;
}

// The buffer is allocated at full length before anything is read, so a length taken from a file
// must be bounded first, as read_zediduradi_index does with the index length.
Bytes read_exact_at(int fd, std::uint64_t offset, std::uint64_t length) {
  Bytes data(length);
  bool complete = false;
  try {
    // Two kinds of failure come back: a thrown system_error keeps its error number in the message,
    // while a false result means the data ended early. Both leave as ToolError, so callers have
    // one type to catch.
    complete = base::read_exact_at(fd, data, offset);
  } catch (const std::system_error& error) {
    fail_io(error.code());
  }
  if (!complete) fail_short_read();
  return data;
}

namespace {

// A pull reader that parses straight into the index types, so that the message of every fault
// carries the position where it was found and no generic tree of a large index is built.
class Reader {
 public:
  // Only a view is held, so the text must outlive the reader.
  explicit Reader(std::string_view text) : text_(text) {}

  [[noreturn]] void error(const std::string& what) const { error_at(what, pos_); }
  [[noreturn]] void error_at(const std::string& what, std::size_t at) const {
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < at && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    fail("JSON error: " + what + " at line " + std::to_string(line) + " column " +
         std::to_string(column));
  }

  void skip_ws() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r'))
      ++pos_;
  }
  // Leaves the cursor on the returned character, so a fault raised right after it points at the
  // offending character and the caller must advance by itself.
  char peek() {
    skip_ws();
    if (pos_ >= text_.size()) error("EOF while parsing a value");
    return text_[pos_];
  }
  void expect(char c, const char* what) {
    if (peek() != c) error(std::string("expected ") + what);
    ++pos_;
  }
  bool null_next() {
    if (peek() != 'n') return false;
    // No other JSON value begins with n, so a mismatch is a fault here rather than a false result.
    // substr shortens itself at the end of the text, so a cut-off "nul" simply compares unequal.
    if (text_.substr(pos_, 4) != "null") error("expected value");
    pos_ += 4;
    return true;
  }

  // Calls on_member for every key; the callback reads the value. Repeated keys are faults.
  void object(const std::function<void(const std::string&, std::size_t)>& on_member) {
    if (peek() != '{') error("invalid type: expected an object");
    ++pos_;
    std::vector<std::string> seen;
    if (peek() == '}') {
      ++pos_;
      return;
    }
    while (true) {
      if (peek() != '"') error("key must be a string");
      // peek has already skipped the whitespace, so this is the opening quote; callbacks get it to
      // place an unknown-field fault at the key instead of behind it.
      const std::size_t key_at = pos_;
      std::string key = string();
      if (std::find(seen.begin(), seen.end(), key) != seen.end())
        error_at("duplicate field `" + key + "`", key_at);
      seen.push_back(key);
      expect(':', "`:`");
      on_member(key, key_at);
      const char next = peek();
      ++pos_;
      if (next == '}') return;
      // After a comma the loop goes back to demanding a quote, so a trailing comma before the
      // closing brace is a fault.
      if (next != ',') error("expected `,` or `}`");
    }
  }

  // The callback must consume exactly one value, since the next character is then taken as the
  // separator. In `[1,]` it is called once more, meets the bracket and reports the fault itself.
  template <typename F>
  void array(F on_item) {
    if (peek() != '[') error("invalid type: expected a sequence");
    ++pos_;
    if (peek() == ']') {
      ++pos_;
      return;
    }
    while (true) {
      on_item();
      const char next = peek();
      ++pos_;
      if (next == ']') return;
      if (next != ',') error("expected `,` or `]`");
    }
  }

  std::uint64_t u64() {
    const char c = peek();
    const std::size_t start = pos_;
    if (c == '-') error("invalid value: negative integer, expected u64");
    if (c < '0' || c > '9') error("invalid type: expected u64");
    std::uint64_t value = 0;
    // Digits are still consumed after an overflow, so the check for a fraction or exponent sees
    // the true end of the number: 99999999999999999999.5 is reported as floating point, not as out
    // of range. The wrapped value is discarded.
    bool overflow = false;
    // A leading zero stands alone. For 07 this returns 0 and leaves the 7 for the caller, which
    // then misses its comma or closing bracket.
    if (c == '0') {
      ++pos_;
    } else {
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
        if (__builtin_mul_overflow(value, 10u, &value) ||
            __builtin_add_overflow(value, static_cast<unsigned>(text_[pos_] - '0'), &value))
          overflow = true;
        ++pos_;
      }
    }
    // Refused even when the value is whole, as in 1.0 or 1e3. The position given is the start of
    // the number.
    if (pos_ < text_.size() && (text_[pos_] == '.' || text_[pos_] == 'e' || text_[pos_] == 'E'))
      error_at("invalid type: floating point, expected u64", start);
    if (overflow) error_at("invalid value: integer out of range, expected u64", start);
    return value;
  }

  // Returns the decoded text, with escapes resolved and raw multi-byte sequences validated before
  // they are copied.
  std::string string() {
    if (peek() != '"') error("invalid type: expected a string");
    ++pos_;
    std::string out;
    while (true) {
      if (pos_ >= text_.size()) error("EOF while parsing a string");
      // Unsigned, because bytes from 0x80 up would be negative where char is signed and would pass
      // for control characters.
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) error("control character found while parsing a string");
      if (c == '\\') {
        ++pos_;
        if (pos_ >= text_.size()) error("EOF while parsing a string");
        const char e = text_[pos_++];
        switch (e) {
          case 'u': {
            std::uint32_t cp = hex4();
            if (cp >= 0xD800 && cp < 0xDC00) {
              if (text_.substr(pos_, 2) != "\\u") error("unexpected end of hex escape");
              pos_ += 2;
              const std::uint32_t low = hex4();
              if (low < 0xDC00 || low >= 0xE000) error("lone leading surrogate in hex escape");
              // Each half gives ten bits. For D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 =
              // 0x1F600.
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else if (cp >= 0xDC00 && cp < 0xE000) {
              error("lone trailing surrogate in hex escape");
            }
            base::append_utf8(out, cp);
            break;
          }
          default:
            if (const char plain = base::json_short_escape(e)) {
              out += plain;
              break;
            }
            error("invalid escape");
        }
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      const std::size_t length = utf8_length(pos_);
      if (length == 0) error("invalid unicode code point");
      out.append(text_.substr(pos_, length));
      pos_ += length;
    }
  }

  // To be called after the top-level value: whitespace may follow it, anything else is a fault.
  void finish() {
    skip_ws();
    if (pos_ != text_.size()) error("trailing characters");
  }

  std::size_t pos() const { return pos_; }

 private:
  // Expects the cursor on the first digit and leaves it behind the fourth. The length is checked
  // once up front, so the loop may index freely; 00e9 and 00E9 both give 0xE9.
  std::uint32_t hex4() {
    if (pos_ + 4 > text_.size()) error("EOF while parsing a string");
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = text_[pos_++];
      v <<= 4;
      if (h >= '0' && h <= '9')
        v |= static_cast<std::uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f')
        v |= static_cast<std::uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F')
        v |= static_cast<std::uint32_t>(h - 'A' + 10);
      else
        error("invalid escape");
    }
    return v;
  }
  // Length of the well-formed UTF-8 sequence at `at`, or 0.
  std::size_t utf8_length(std::size_t at) const {
    // Positions beyond the text read as 0, which is no continuation byte, so a sequence cut off by
    // the end fails like any malformed one.
    const auto b = [&](std::size_t i) -> unsigned {
      return at + i < text_.size() ? static_cast<unsigned char>(text_[at + i]) : 0u;
    };
    const unsigned c = b(0);
    const auto cont = [&](std::size_t i) { return (b(i) & 0xC0) == 0x80; };
    // C0 and C1 are left out because they could only start overlong forms of ASCII characters.
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
      if (!cont(1) || !cont(2)) return 0;
      // After E0 a second byte below A0 would be an overlong form; after ED one from A0 up would
      // encode a surrogate. Neither is well-formed UTF-8.
      if (c == 0xE0 && b(1) < 0xA0) return 0;
      if (c == 0xED && b(1) >= 0xA0) return 0;
      return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
      if (!cont(1) || !cont(2) || !cont(3)) return 0;
      // After F0 a second byte below 90 would be overlong, and after F4 one from 90 up would pass
      // U+10FFFF.
      if (c == 0xF0 && b(1) < 0x90) return 0;
      if (c == 0xF4 && b(1) >= 0x90) return 0;
      return 4;
    }
    return 0;
  }

  std::string_view text_;
  // Stays at or below the text size; the substr calls above rely on this, since a larger start
  // would throw std::out_of_range instead of ToolError.
  std::size_t pos_ = 0;
};

std::string expected_list(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "`" + std::string(names[i]) + "`";
  }
  return out;
}

[[noreturn]] void unknown_field(Reader& reader, const std::string& key, std::size_t at,
                                const std::vector<std::string_view>& names) {
  reader.error_at("unknown field `" + key + "`, expected one of " + expected_list(names), at);
}

// Runs once the object is closed, so the position reported is just behind its closing brace, and
// the first absent name in the order of the list is the one named. Presence is tracked by key
// because a parsed 0 or empty string looks like a default.
void require(Reader& reader, const std::vector<std::string>& seen,
             const std::vector<std::string_view>& required) {
  for (const auto name : required)
    if (std::find(seen.begin(), seen.end(), name) == seen.end())
      reader.error("missing field `" + std::string(name) + "`");
}

Codebook codebook(Reader& reader) {
  Codebook out;
  reader.array([&] {
    std::uint64_t values[2] = {0, 0};
    int count = 0;
    reader.array([&] {
      // Tested before the store, as the array has two slots. The check after the inner array
      // catches pairs that are too short.
      if (count == 2) reader.error("invalid length, expected a (symbol, count) pair");
      values[count++] = reader.u64();
    });
    if (count != 2) reader.error("invalid length, expected a (symbol, count) pair");
    out.emplace_back(values[0], values[1]);
  });
  return out;
}

// An explicit null and an absent key both end as an empty optional, so later code cannot tell them
// apart.
std::optional<std::uint64_t> optional_u64(Reader& reader) {
  if (reader.null_next()) return std::nullopt;
  return reader.u64();
}

std::optional<std::string> optional_string(Reader& reader) {
  if (reader.null_next()) return std::nullopt;
  return reader.string();
}

// Integer members are found by name in AUX_INT_NAMES and stored at the same index, so that array
// and the AuxInt enum must keep the same order. The list here only feeds the unknown-field
// message. No member is required, so code that uses one has to check that it is there.
AuxiliaryDetails auxiliary_details(Reader& reader) {
  static const std::vector<std::string_view> names = {"base_bytes",
                                                      "base_codec",
                                                      "base_raw_bytes",
                                                      "base_width",
                                                      "blocks",
                                                      "dtype",
                                                      "position_alphabet",
                                                      "position_bytes",
                                                      "position_codebook",
                                                      "positions",
                                                      "residual_alphabet",
                                                      "residual_codebook",
                                                      "residual_symbols"};
  AuxiliaryDetails out;
  reader.object([&](const std::string& key, std::size_t at) {
    for (std::size_t i = 0; i < AUX_INT_COUNT; ++i)
      if (key == AUX_INT_NAMES[i]) {
        out.ints[i] = optional_u64(reader);
        return;
      }
    if (key == "base_codec")
      out.base_codec = optional_string(reader);
    else if (key == "dtype")
      out.dtype = optional_string(reader);
    else if (key == "position_codebook")
      out.position_codebook = codebook(reader);
    else if (key == "residual_codebook")
      out.residual_codebook = codebook(reader);
    else
      unknown_field(reader, key, at, names);
  });
  return out;
}

Details details(Reader& reader) {
  static const std::vector<std::string_view> names = {
      "alphabet",           "anchor_alphabet",   "anchor_bytes",
      "anchor_codebook",    "anchor_sign_bytes", "anchor_sign_codebook",
      "anchors_per_block",  "anchors_per_group", "auxiliary_bytes",
      "auxiliary_codec",    "auxiliary_details", "auxiliary_raw_bytes",
      "auxiliary_width",    "block_bytes",       "blocks",
      "codebook",           "element_size",      "elements",
      "exponent_bytes",     "residual_bits",     "residual_codec",
      "residual_raw_bytes", "source_offset",     "symbols"};
  Details out;
  reader.object([&](const std::string& key, std::size_t at) {
    for (std::size_t i = 0; i < DETAIL_INT_COUNT; ++i)
      if (key == DETAIL_INT_NAMES[i]) {
        out.ints[i] = optional_u64(reader);
        return;
      }
    if (key == "auxiliary_codec")
      out.auxiliary_codec = optional_string(reader);
    else if (key == "residual_codec")
      out.residual_codec = optional_string(reader);
    else if (key == "auxiliary_details") {
      // Null is accepted for this object as for the integers and strings, but the codebooks must
      // be arrays when their key is given.
      if (reader.null_next())
        out.auxiliary_details.reset();
      else
        out.auxiliary_details = auxiliary_details(reader);
    } else if (key == "anchor_codebook")
      out.anchor_codebook = codebook(reader);
    else if (key == "anchor_sign_codebook")
      out.anchor_sign_codebook = codebook(reader);
    else if (key == "codebook")
      out.codebook = codebook(reader);
    else
      unknown_field(reader, key, at, names);
  });
  return out;
}

Record record(Reader& reader) {
  static const std::vector<std::string_view> names = {"tensor", "dtype",          "offset",
                                                      "size",   "payload_offset", "payload_size",
                                                      "codec",  "sha256",         "details"};
  Record out;
  std::vector<std::string> seen;
  reader.object([&](const std::string& key, std::size_t at) {
    seen.push_back(key);
    if (key == "tensor")
      out.tensor = optional_string(reader);
    else if (key == "dtype")
      out.dtype = reader.string();
    else if (key == "offset")
      out.offset = reader.u64();
    else if (key == "size")
      out.size = reader.u64();
    else if (key == "payload_offset")
      out.payload_offset = reader.u64();
    else if (key == "payload_size")
      out.payload_size = reader.u64();
    else if (key == "codec")
      out.codec = reader.string();
    else if (key == "sha256")
      out.sha256 = reader.string();
    else if (key == "details")
      out.details = details(reader);
    else
      unknown_field(reader, key, at, names);
  });
  // tensor is missing from this list: it may be null or left out. details has to be present but
  // may be an empty object.
  require(
      reader, seen,
      {"dtype", "offset", "size", "payload_offset", "payload_size", "codec", "sha256", "details"});
  return out;
}

Source source(Reader& reader) {
  static const std::vector<std::string_view> names = {"name", "bytes", "sha256", "container"};
  Source out;
  std::vector<std::string> seen;
  reader.object([&](const std::string& key, std::size_t at) {
    seen.push_back(key);
    if (key == "name")
      out.name = reader.string();
    else if (key == "bytes")
      out.bytes = reader.u64();
    else if (key == "sha256")
      out.sha256 = reader.string();
    else if (key == "container")
      out.container = reader.string();
    else
      unknown_field(reader, key, at, names);
  });
  require(reader, seen, names);
  return out;
}

// Upper-case digits are refused; 64 digits are the 32 bytes of a SHA-256 digest.
bool lower_hex_digest(const std::string& text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

Manifest parse_manifest(std::string_view text) {
  static const std::vector<std::string_view> names = {"format",     "version", "block_size",
                                                      "zstd_level", "source",  "records"};
  Reader reader(text);
  Manifest out;
  std::vector<std::string> seen;
  reader.object([&](const std::string& key, std::size_t at) {
    seen.push_back(key);
    if (key == "format")
      out.format = reader.string();
    else if (key == "version")
      out.version = reader.u64();
    else if (key == "block_size")
      out.block_size = reader.u64();
    else if (key == "zstd_level")
      out.zstd_level = reader.u64();
    else if (key == "source")
      out.source = source(reader);
    else if (key == "records") {
      out.records.clear();
      reader.array([&] { out.records.push_back(record(reader)); });
    } else {
      unknown_field(reader, key, at, names);
    }
  });
  // Missing fields are reported before trailing characters, and both only after the whole object
  // has parsed.
  require(reader, seen, names);
  reader.finish();
  return out;
}

ZediduradiIndex read_zediduradi_index(int fd, std::uint64_t archive_size) {
  const Bytes header = read_exact_at(fd, 0, 16);
  if (std::memcmp(header.data(), "VXINTRA1", 8) != 0) fail("invalid VXINTRA magic");
  std::uint64_t length = 0;
  // The length is little-endian, so the loop starts at the last byte: header bytes 8 and 9 holding
  // 0 and 1, with zeros after them, give 256.
  for (int i = 7; i >= 0; --i) length = (length << 8) | header[8 + static_cast<std::size_t>(i)];
  // This limit comes first so that 16 + length cannot wrap in the next check, and both come before
  // the index buffer is allocated.
  if (length > INDEX_LIMIT) fail("VXINTRA index exceeds the safety limit");
  if (16 + length > archive_size) fail("VXINTRA index exceeds the archive");
  const Bytes text = read_exact_at(fd, 16, length);
  ZediduradiIndex index;
  index.manifest =
      parse_manifest(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
  // Payload offsets in the records start from 0 at this point of the archive.
  index.payload_base = 16 + length;
  const Manifest& m = index.manifest;
  if (m.format != "vellox-intramodel-experiment" || m.version != 1)
    fail("unsupported VXINTRA format or version");
  if (m.block_size < 65'536 || m.block_size > RECORD_LIMIT)
    fail("manifest block size is outside the safety limits");
  if (m.zstd_level < 1 || m.zstd_level > 22) fail("manifest zstd level is invalid");
  if (m.records.size() > MAX_RECORDS) fail("manifest contains too many records");
  if (m.source.bytes < 1 || m.source.bytes > MAX_SOURCE_BYTES || m.source.name.empty() ||
      m.source.container.empty() || !lower_hex_digest(m.source.sha256))
    fail("manifest source identity is malformed");
  // The two cursors hold where the next record must start, in the restored output and in the
  // payload area.
  std::uint64_t raw = 0, payload = 0;
  for (const Record& r : m.records) {
    // Gaps, overlaps and reordering all fail here. With sizes 100 and 50 and payload sizes 30 and
    // 0, the second record must say offset 100 and payload_offset 30.
    if (r.offset != raw || r.payload_offset != payload)
      fail("manifest record layout is not contiguous");
    if (r.size < 1 || r.size > RECORD_LIMIT)
      fail("manifest record size is outside the safety limit");
    if (r.payload_size > RECORD_LIMIT || !lower_hex_digest(r.sha256))
      fail("manifest record payload or digest is malformed");
    if (r.codec.empty() || r.dtype.empty()) fail("manifest record identity is malformed");
    if (r.codec == "reference-v1") {
      const auto& source_offset = r.details.ints[SOURCE_OFFSET];
      if (!source_offset) fail("reference source offset is malformed");
      if (r.payload_size != 0) fail("reference points outside prior output");
      // The cursor has not moved past this record yet, so a reference may reach only finished
      // output. With raw at 100 and a size of 40, source offset 60 is the last one accepted.
      if (add_extent(*source_offset, r.size, "reference extent") > raw)
        fail("reference points outside prior output");
    }
    raw = add_extent(raw, r.size, "raw cursor");
    payload = add_extent(payload, r.payload_size, "payload cursor");
  }
  // Equality on both sides means the records cover the whole source and no bytes are left behind
  // the last payload.
  if (raw != m.source.bytes || add_extent(16 + length, payload, "archive extent") != archive_size)
    fail("manifest physical totals are inconsistent");
  return index;
}

}  // namespace zediduradi
