// The strict reader.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <system_error>

#include <sys/mman.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/json.hpp"
#include "base/json_escape.hpp"
#include "base/json_internal.hpp"
#include "base/text.hpp"

namespace base {

JsonParseError::JsonParseError(Reason reason, std::size_t offset, std::string message,
                               std::string duplicate_key)
    : std::runtime_error(std::move(message)),
      reason_(reason),
      offset_(offset),
      duplicate_key_(std::move(duplicate_key)) {}

namespace {

using Reason = JsonParseError::Reason;

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decimal exponent of the leading significant digit of a valid JSON number that is not zero,
// saturated far beyond any double; tells an overflow from an underflow.
std::int64_t decimal_magnitude(std::string_view number) noexcept {
  constexpr std::int64_t SATURATE = std::int64_t{1} << 50;
  std::size_t i = number[0] == '-' ? 1 : 0;
  std::int64_t magnitude = 0;
  bool seen = false;
  std::int64_t integer_digits = 0;
  for (; i < number.size() && is_digit(number[i]); ++i) {
    if (seen || number[i] != '0') {
      seen = true;
      integer_digits = std::min(integer_digits + 1, SATURATE);
    }
  }
  if (seen) {
    magnitude = integer_digits - 1;
  }
  if (i < number.size() && number[i] == '.') {
    ++i;
    std::int64_t zeros = 0;
    for (; i < number.size() && is_digit(number[i]); ++i) {
      if (!seen) {
        if (number[i] == '0') {
          zeros = std::min(zeros + 1, SATURATE);
        } else {
          seen = true;
          magnitude = -zeros - 1;
        }
      }
    }
  }
  if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
    ++i;
    bool negative = false;
    if (number[i] == '+' || number[i] == '-') negative = number[i++] == '-';
    std::int64_t exponent = 0;
    for (; i < number.size(); ++i) exponent = std::min(exponent * 10 + (number[i] - '0'), SATURATE);
    magnitude += negative ? -exponent : exponent;
  }
  return magnitude;
}

// ---- values read but not yet placed ------------------------------------------------------------

constexpr std::size_t FIRST_BLOCK_BYTES = 4096;
constexpr std::size_t LARGE_BLOCK_BYTES = 1 << 20;

// Large blocks come straight from the system, so that releasing one returns its memory at once
// whatever the allocator's thresholds are at the time.
void* allocate_block(std::size_t bytes) {
  if (bytes < LARGE_BLOCK_BYTES) return ::operator new(bytes);
  // Filled from its start, so its pages are mapped at once rather than one fault at a time.
  void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (block == MAP_FAILED) throw std::bad_alloc();
  return block;
}

// Maps the pages of a large container's storage, about to be filled from its start, in one call
// rather than one fault at a time. Where the system cannot, they are mapped as they are written.
void populate(const void* start, std::size_t bytes) noexcept {
#if defined(MADV_POPULATE_WRITE)
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto first = (reinterpret_cast<std::uintptr_t>(start) + page - 1) & ~(page - 1);
  const auto last = (reinterpret_cast<std::uintptr_t>(start) + bytes) & ~(page - 1);
  if (first < last) madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
#else
  (void)start;
  (void)bytes;
#endif
}

void release_block(void* block, std::size_t bytes) noexcept {
  if (bytes < LARGE_BLOCK_BYTES) {
    ::operator delete(block);
  } else {
    munmap(block, bytes);
  }
}

// The parser's stack of elements (or members) of the containers still open, in blocks that never
// move. It grows without copying and without a doubled reservation, and it hands a closing
// container its elements in order while releasing the blocks they came from, so that a large
// container is never held twice: once pending and once in place.
template <class T>
class PendingStack {
 public:
  PendingStack() = default;
  PendingStack(const PendingStack&) = delete;
  PendingStack& operator=(const PendingStack&) = delete;
  ~PendingStack() {
    for (Block& block : blocks_) release(block);
    release(spare_);
  }

  std::size_t size() const noexcept { return size_; }

  T& back() noexcept {
    Block& block = blocks_.back();
    return block.data[block.used - 1];
  }

  void push(T&& value) {
    if (blocks_.empty() || blocks_.back().used == blocks_.back().capacity) add_block();
    Block& block = blocks_.back();
    ::new (static_cast<void*>(block.data + block.used)) T(std::move(value));
    ++block.used;
    ++size_;
  }

  // A place among the values, for reading ahead of take_from: the values it passes stay
  // readable until take_from has taken them.
  struct Cursor {
    std::size_t block = 0;
    std::size_t index = 0;
  };

  Cursor cursor_at(std::size_t position) const noexcept {
    Cursor cursor;
    for (; cursor.block < blocks_.size(); ++cursor.block) {
      if (position < blocks_[cursor.block].used) break;
      position -= blocks_[cursor.block].used;
    }
    cursor.index = position;
    return cursor;
  }

  // The value at `cursor`, which then moves to the next one; null past the top.
  const T* next(Cursor& cursor) const noexcept {
    // A block that take_from has emptied shows no values.
    while (cursor.block < blocks_.size() && cursor.index >= blocks_[cursor.block].used) {
      ++cursor.block;
      cursor.index = 0;
    }
    if (cursor.block == blocks_.size()) return nullptr;
    return &blocks_[cursor.block].data[cursor.index++];
  }

  // Hands the values from position `start` up to the top to `take`, oldest first, and removes
  // them. When `take` throws, what it has not taken stays on the stack until its release.
  template <class Take>
  void take_from(std::size_t start, Take&& take) {
    if (start >= size_) return;
    std::size_t first = blocks_.size();
    std::size_t first_start = size_;
    do {
      --first;
      first_start -= blocks_[first].used;
    } while (first_start > start);
    const std::size_t offset = start - first_start;
    for (std::size_t i = first; i < blocks_.size(); ++i) {
      Block& block = blocks_[i];
      for (std::size_t k = i == first ? offset : 0; k < block.used; ++k) {
        take(std::move(block.data[k]));
      }
      if (i != first) {
        size_ -= block.used;
        retire(block);
      }
    }
    Block& kept = blocks_[first];
    std::destroy(kept.data + offset, kept.data + kept.used);
    size_ -= kept.used - offset;
    kept.used = offset;
    if (offset == 0) retire(kept);  // only the top block may have room, and none is empty
    blocks_.resize(offset == 0 ? first : first + 1);  // drops the records of retired blocks
  }

 private:
  struct Block {
    T* data = nullptr;
    std::size_t capacity = 0;  // values
    std::size_t used = 0;
    std::size_t bytes = 0;  // as allocated
  };

  void add_block() {
    // Room for the record first, so that nothing is lost if that allocation fails.
    if (blocks_.size() == blocks_.capacity()) {
      blocks_.reserve(std::max<std::size_t>(8, 2 * blocks_.size()));
    }
    if (spare_.data != nullptr) {
      blocks_.push_back(spare_);
      spare_ = Block{};
      return;
    }
    // Small first, so that small documents stay cheap; then of one large size.
    const std::size_t bytes =
        blocks_.size() >= 4 ? LARGE_BLOCK_BYTES : FIRST_BLOCK_BYTES << (2 * blocks_.size());
    blocks_.push_back(Block{static_cast<T*>(allocate_block(bytes)), bytes / sizeof(T), 0, bytes});
  }

  // Drops a block's values; one emptied block is kept for reuse, so that containers opening and
  // closing across a block boundary do not map and unmap memory each time.
  void retire(Block& block) noexcept {
    std::destroy(block.data, block.data + block.used);
    block.used = 0;
    if (spare_.data == nullptr) {
      spare_ = block;
    } else {
      release_block(block.data, block.bytes);
    }
    block = Block{};
  }

  void release(Block& block) noexcept {
    if (block.data == nullptr) return;
    std::destroy(block.data, block.data + block.used);
    release_block(block.data, block.bytes);
    block = Block{};
  }

  std::vector<Block> blocks_;
  Block spare_;
  std::size_t size_ = 0;
};

constexpr std::size_t NOT_ESCAPED = static_cast<std::size_t>(-1);

// True when all eight bytes of `word` are ASCII digits: each high nibble is 3, and adding 6 keeps
// it so.
bool eight_digits(std::uint64_t word) noexcept {
  return ((word & 0xF0F0F0F0F0F0F0F0ull) |
          (((word + 0x0606060606060606ull) & 0xF0F0F0F0F0F0F0F0ull) >> 4)) == 0x3333333333333333ull;
}

// The value of eight ASCII digits loaded little-endian (the first digit in the lowest byte), by
// combining neighbours into pairs, fours and then all eight.
std::uint64_t eight_digits_value(std::uint64_t word) noexcept {
  word -= 0x3030303030303030ull;
  word = word * 10 + (word >> 8);
  return (((word & 0x000000FF000000FFull) * (100 + (1000000ull << 32))) +
          (((word >> 16) & 0x000000FF000000FFull) * (1 + (10000ull << 32)))) >>
         32;
}

class Parser {
 public:
  Parser(std::string_view text, const JsonReadOptions& options)
      : text_(text),
        options_(options),
        slabs_(JsonSlabFiller::worth_it(text.size()) ? &slab_filler_ : nullptr) {}

  Json run() {
    if (text_.size() > options_.max_bytes) {
      throw JsonParseError(
          Reason::TooLarge, options_.max_bytes,
          "JSON text exceeds the limit of " + std::to_string(options_.max_bytes) + " bytes");
    }
    if (const std::size_t bad = utf8_error_offset(text_); bad != text_.size()) {
      fail(Reason::InvalidUtf8, bad, "invalid UTF-8");
    }
    for (;;) {
      Json value;
      if (!begin_value(value)) continue;  // a container opened; its first value comes next
      // Hand the finished value to the container around it, closing containers as they end.
      for (;;) {
        skip_space();
        if (frames_.empty()) {
          if (pos_ != text_.size()) fail(Reason::Syntax, pos_, "unexpected data after the value");
          return value;
        }
        if (frames_.back().object) {
          members_.back().value = std::move(value);
          if (consume(',')) {
            skip_space();
            begin_member();
            break;
          }
          if (!consume('}')) fail(Reason::Syntax, pos_, "expected ',' or '}'");
          value = close_object();
        } else {
          values_.push(std::move(value));
          if (consume(',')) break;
          if (!consume(']')) fail(Reason::Syntax, pos_, "expected ',' or ']'");
          value = close_array();
        }
      }
    }
  }

 private:
  struct Frame {
    bool object;
    std::size_t start;          // first element or member of this container in values_ or members_
    std::size_t keys;           // size of escaped_keys_ when it opened
    std::size_t key_bytes = 0;  // of the members read so far: an object keeps its keys' bytes
  };

  // A member whose key is not yet copied: it is copied once, into its object's block. A key
  // without escapes is read from the text; one with escapes from escaped_keys_.
  struct PendingMember {
    std::size_t key_offset;  // of its opening quote in the text
    std::size_t key_start;   // in escaped_keys_, or NOT_ESCAPED
    std::size_t key_size;
    Json value;
  };

  [[noreturn]] void fail(Reason reason, std::size_t offset, const std::string& what,
                         std::string key = {}) {
    throw JsonParseError(reason, offset, what + " at byte " + std::to_string(offset),
                         std::move(key));
  }

  bool at_end() const noexcept { return pos_ == text_.size(); }

  void skip_space() noexcept {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') break;
      ++pos_;
    }
  }

  bool consume(char c) noexcept {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  bool consume_word(std::string_view word) noexcept {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // Reads a value at the current position. Returns true with a complete value in `out`, or false
  // after opening a non-empty container whose first value is to be read next.
  bool begin_value(Json& out) {
    skip_space();
    if (at_end()) fail(Reason::Syntax, pos_, "expected a value");
    const char c = text_[pos_];
    if (c == '{' || c == '[') {
      if (frames_.size() >= options_.max_depth) {
        fail(Reason::TooDeep, pos_,
             "nesting deeper than " + std::to_string(options_.max_depth) + " levels");
      }
      ++pos_;
      const bool object = c == '{';
      frames_.push_back({object, object ? members_.size() : values_.size(), escaped_keys_.size()});
      skip_space();
      if (object) {
        if (consume('}')) {
          out = close_object();
          return true;
        }
        begin_member();
      } else if (consume(']')) {
        out = close_array();
        return true;
      }
      return false;
    }
    out = scalar();
    return true;
  }

  // A member's key and its colon; the value follows.
  void begin_member() {
    if (at_end() || text_[pos_] != '"') fail(Reason::Syntax, pos_, "expected a string key");
    const std::size_t offset = pos_;
    const std::string_view key = string();
    frames_.back().key_bytes += key.size();
    if (key.data() == text_.data() + offset + 1) {
      members_.push(PendingMember{offset, NOT_ESCAPED, key.size(), Json()});
    } else {
      members_.push(PendingMember{offset, escaped_keys_.size(), key.size(), Json()});
      escaped_keys_.append(key);
    }
    skip_space();
    if (!consume(':')) fail(Reason::Syntax, pos_, "expected ':'");
  }

  Json close_array() {
    const std::size_t start = frames_.back().start;
    frames_.pop_back();
    const std::size_t count = values_.size() - start;
    if (count == 0) return Json::array();
    // The elements go to the array's own buffer; the JsonArray itself can be a slab's piece.
    JsonArray* array = slabs_ != nullptr ? ::new (slabs_->allocate(sizeof(JsonArray))) JsonArray()
                                         : new JsonArray();
    Json value = JsonInternals::array_value(array, slabs_ != nullptr);
    array->reserve(count);
    // A large array's pages are mapped a stretch ahead of the elements moving in, while the
    // pending blocks they leave are released: the elements are never held twice.
    constexpr std::size_t STRETCH = LARGE_BLOCK_BYTES / sizeof(Json);
    std::size_t moved = 0;
    values_.take_from(start, [&](Json&& element) {
      if (moved % STRETCH == 0 && count >= STRETCH) {
        populate(array->data() + moved, std::min(STRETCH, count - moved) * sizeof(Json));
      }
      ++moved;
      array->push_back(std::move(element));
    });
    return value;
  }

  // Members are checked for repeats once the object is complete, in document order, so the first
  // key that occurs a second time is the one reported.
  Json close_object() {
    const std::size_t start = frames_.back().start;
    const std::size_t keys = frames_.back().keys;
    const std::size_t key_bytes = frames_.back().key_bytes;
    frames_.pop_back();
    const std::size_t count = members_.size() - start;
    if (count == 0) return Json::object();
    const bool reject = options_.duplicate_keys == JsonReadOptions::DuplicateKeys::Reject;
    JsonObject object;
    const auto added = [&](PendingMember& pending, std::string_view key, Json* earlier) {
      if (earlier == nullptr) return;
      if (reject) {
        fail(Reason::DuplicateKey, pending.key_offset, "duplicate object key", std::string(key));
      }
      *earlier = std::move(pending.value);  // the first position, the later value
    };
    if (count <= JsonInternals::linear_limit()) {
      JsonInternals::expect_members(object, count, key_bytes, slabs_);
      members_.take_from(start, [&](PendingMember&& pending) {
        const std::string_view key = key_of(pending);
        added(pending, key, JsonInternals::add_member(object, key, std::move(pending.value)));
      });
    } else {
      // Each key is hashed a few members ahead of its turn, so that its index slot can be
      // fetched from memory meanwhile: a large object's slots are spread over more memory than
      // the caches hold.
      JsonInternals::ObjectFill fill;
      JsonInternals::expect_members(object, count, key_bytes, slabs_, fill);
      constexpr std::size_t AHEAD = 8;
      std::uint64_t ahead_hashes[AHEAD] = {};
      auto ahead = members_.cursor_at(start);
      const auto hash_ahead = [&](std::uint64_t& hash) noexcept {
        if (const PendingMember* later = members_.next(ahead)) {
          hash = JsonInternals::key_hash(key_of(*later));
          JsonInternals::prefetch_slot(fill, hash);
        }
      };
      for (std::uint64_t& hash : ahead_hashes) hash_ahead(hash);
      std::size_t i = 0;
      members_.take_from(start, [&](PendingMember&& pending) {
        std::uint64_t& hash = ahead_hashes[i++ % AHEAD];
        const std::uint64_t own = hash;
        hash_ahead(hash);
        const std::string_view key = key_of(pending);
        added(pending, key, JsonInternals::add_member(fill, key, own, std::move(pending.value)));
      });
      JsonInternals::finish_members(fill);
    }
    escaped_keys_.resize(keys);  // the keys of open objects come before this one's
    return Json(std::move(object));
  }

  std::string_view key_of(const PendingMember& pending) const noexcept {
    return pending.key_start == NOT_ESCAPED
               ? text_.substr(pending.key_offset + 1, pending.key_size)
               : std::string_view(escaped_keys_).substr(pending.key_start, pending.key_size);
  }

  Json scalar() {
    const char c = text_[pos_];
    switch (c) {
      case '"':
        return JsonInternals::text_value(string(), slabs_);
      case 't':
        if (consume_word("true")) return Json(true);
        break;
      case 'f':
        if (consume_word("false")) return Json(false);
        break;
      case 'n':
        if (consume_word("null")) return Json();
        break;
      case 'N':
        if (options_.allow_nonfinite && consume_word("NaN")) {
          return Json(std::numeric_limits<double>::quiet_NaN());
        }
        break;
      case 'I':
        if (options_.allow_nonfinite && consume_word("Infinity")) {
          return Json(std::numeric_limits<double>::infinity());
        }
        break;
      case '-':
        if (options_.allow_nonfinite && consume_word("-Infinity")) {
          return Json(-std::numeric_limits<double>::infinity());
        }
        return number();
      default:
        if (is_digit(c)) return number();
        break;
    }
    fail(Reason::Syntax, pos_, "expected a value");
  }

  Json number() {
    const char* const data = text_.data();
    const std::size_t size = text_.size();
    const std::size_t start = pos_;
    std::size_t p = pos_;
    const bool minus = data[p] == '-';
    if (minus) ++p;
    if (p == size || !is_digit(data[p])) fail(Reason::Syntax, start, "invalid number");
    const std::size_t first_digit = p;
    std::uint64_t magnitude = 0;  // exact while there are at most 18 digits
    if (data[p] == '0') {
      ++p;
      if (p < size && is_digit(data[p])) {
        fail(Reason::Syntax, start, "invalid number: leading zero");
      }
    } else {
      if constexpr (std::endian::native == std::endian::little) {
        // Eight digits at a time while they last.
        while (size - p >= 8) {
          std::uint64_t word;
          std::memcpy(&word, data + p, 8);
          if (!eight_digits(word)) break;
          magnitude = magnitude * 100'000'000 + eight_digits_value(word);
          p += 8;
        }
      }
      while (p < size && is_digit(data[p])) {
        magnitude = magnitude * 10 + static_cast<std::uint64_t>(data[p] - '0');
        ++p;
      }
    }
    if (p == size || (data[p] != '.' && data[p] != 'e' && data[p] != 'E')) {
      pos_ = p;
      if (p - first_digit <= 18) {
        const auto value = static_cast<std::int64_t>(magnitude);
        return Json(minus ? -value : value);
      }
      const std::string_view digits = text_.substr(start, p - start);
      std::int64_t value = 0;
      if (std::from_chars(digits.data(), digits.data() + digits.size(), value).ec == std::errc()) {
        return Json(value);
      }
      return Json::integer_from_text(digits);
    }
    pos_ = p;
    bool is_float = false;
    if (consume('.')) {
      is_float = true;
      if (at_end() || !is_digit(text_[pos_])) fail(Reason::Syntax, start, "invalid number");
      while (!at_end() && is_digit(text_[pos_])) ++pos_;
    }
    if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      is_float = true;
      ++pos_;
      if (!consume('+')) consume('-');
      if (at_end() || !is_digit(text_[pos_])) fail(Reason::Syntax, start, "invalid number");
      while (!at_end() && is_digit(text_[pos_])) ++pos_;
    }
    const std::string_view text = text_.substr(start, pos_ - start);
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (!is_float) {
      std::int64_t value = 0;
      if (std::from_chars(first, last, value).ec == std::errc()) return Json(value);
      return Json::integer_from_text(text);
    }
    double value = 0;
    if (std::from_chars(first, last, value, std::chars_format::general).ec == std::errc()) {
      return Json(value);
    }
    // Out of range: beyond the largest double is an infinity, below the smallest is zero.
    const bool negative = text[0] == '-';
    if (decimal_magnitude(text) > 0) {
      value = std::numeric_limits<double>::infinity();
    } else {
      value = 0.0;
    }
    return Json(negative ? -value : value);
  }

  // A string at the current position (on its opening quote); leaves the position after it. The
  // text is a view of the document, or of scratch_ when it held escapes: valid until the next
  // string is read.
  std::string_view string() {
    const std::size_t open = pos_++;
    const std::size_t run = pos_;
    // Fast path: no escape, the text is the document's bytes as they are.
    skip_plain_bytes();
    if (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') return text_.substr(run, pos_++ - run);
      if (c != '\\') fail(Reason::Syntax, pos_, "unescaped control character in string");
    }
    if (at_end()) fail(Reason::Syntax, open, "unterminated string");

    scratch_.assign(text_.substr(run, pos_ - run));
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return scratch_;
      }
      if (c < 0x20) fail(Reason::Syntax, pos_, "unescaped control character in string");
      if (c != '\\') {
        scratch_.push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      const std::size_t escape = pos_;
      if (pos_ + 1 >= text_.size()) break;
      const char kind = text_[pos_ + 1];
      pos_ += 2;
      switch (kind) {
        case 'u': {
          std::uint32_t cp = hex4(escape);
          if (cp >= 0xDC00 && cp <= 0xDFFF) {
            fail(Reason::LoneSurrogate, escape, "lone surrogate in \\u escape");
          }
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (text_.substr(pos_, 2) != "\\u") {
              fail(Reason::LoneSurrogate, escape, "lone surrogate in \\u escape");
            }
            pos_ += 2;
            const std::uint32_t low = hex4(pos_ - 2);
            if (low < 0xDC00 || low > 0xDFFF) {
              fail(Reason::LoneSurrogate, escape, "lone surrogate in \\u escape");
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(scratch_, static_cast<char32_t>(cp));
          break;
        }
        default:
          if (const char plain = base::json_short_escape(kind)) {
            scratch_.push_back(plain);
            break;
          }
          fail(Reason::Syntax, escape, "invalid escape in string");
      }
    }
    fail(Reason::Syntax, open, "unterminated string");
  }

  // Moves to the first byte of a string that needs attention ('"', '\\' or a control character,
  // a byte below 0x20), or to the end of the text; sixteen or eight bytes at a time.
  void skip_plain_bytes() noexcept {
    const char* const text = text_.data();
    const std::size_t size = text_.size();
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
    const __m128i below = _mm_set1_epi8(static_cast<char>(0x20 ^ 0x80));
    while (size - pos_ >= 16) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + pos_));
      // Unsigned "below 0x20" as a signed comparison of the bytes with their top bit flipped.
      const __m128i special =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash)),
                       _mm_cmplt_epi8(_mm_xor_si128(block, flip), below));
      const int mask = _mm_movemask_epi8(special);
      if (mask != 0) {
        pos_ += static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
        return;
      }
      pos_ += 16;
    }
#endif
    constexpr std::uint64_t ONES = 0x0101010101010101ull;
    constexpr std::uint64_t HIGHS = 0x8080808080808080ull;
    while (size - pos_ >= 8) {
      std::uint64_t word;
      std::memcpy(&word, text + pos_, 8);
      if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
      // A byte is flagged when it is zero after the xor, or below 0x20. Borrows only run towards
      // higher bytes, so the lowest flagged byte is exact.
      const std::uint64_t q = word ^ (ONES * '"');
      const std::uint64_t b = word ^ (ONES * '\\');
      const std::uint64_t special =
          (((q - ONES) & ~q) | ((b - ONES) & ~b) | ((word - ONES * 0x20) & ~word)) & HIGHS;
      if (special != 0) {
        pos_ += static_cast<std::size_t>(std::countr_zero(special)) / 8;
        return;
      }
      pos_ += 8;
    }
    while (pos_ < size) {
      const auto c = static_cast<unsigned char>(text[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) return;
      ++pos_;
    }
  }

  // Four hex digits at the current position, of the escape that starts at `escape`.
  std::uint32_t hex4(std::size_t escape) {
    if (text_.size() - pos_ < 4) fail(Reason::Syntax, escape, "invalid \\u escape");
    std::uint32_t value = 0;
    for (int k = 0; k < 4; ++k) {
      const int digit = hex_value(text_[pos_ + static_cast<std::size_t>(k)]);
      if (digit < 0) fail(Reason::Syntax, escape, "invalid \\u escape");
      value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    pos_ += 4;
    return value;
  }

  std::string_view text_;
  const JsonReadOptions& options_;
  // The pieces it hands out outlive it: each slab goes with its last piece.
  JsonSlabFiller slab_filler_;
  JsonSlabFiller* slabs_;  // null for documents too small to fill slabs
  std::size_t pos_ = 0;
  // Open containers, innermost last, and the elements and members read so far for all of them:
  // each container is built at its close with exactly the room it needs.
  std::vector<Frame> frames_;
  PendingStack<Json> values_;
  PendingStack<PendingMember> members_;
  std::string scratch_;
  std::string escaped_keys_;  // the keys with escapes of the members pending, in their order
};

}  // namespace

Json parse_json(std::string_view text, const JsonReadOptions& options) {
  return Parser(text, options).run();
}

}  // namespace base
