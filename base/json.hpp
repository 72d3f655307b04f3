// The one JSON value type of the code base, its strict reader and a compact writer.
//
// Objects keep their members in document (or insertion) order and look keys up in constant time,
// also when they hold a million members. Integers, floating-point numbers and booleans are distinct
// kinds; integers of any size are kept exactly (those beyond 64 bits as their decimal text);
// NaN and the infinities can be held. Equality ignores member order and compares numbers by
// value (1 == 1.0), never a boolean with a number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

class Json;
struct JsonMember;
class JsonMemberRef;
using JsonArray = std::vector<Json>;

enum class JsonKind : std::uint8_t { Null, Bool, Integer, Float, String, Array, Object };

// Members in insertion order with hashed lookup; keys are unique. An object is one block of
// memory holding its members, the index of a large object and the bytes of every key, so that
// reading a document costs one allocation per object; an empty object holds none.
class JsonObject {
 public:
  using const_iterator = const JsonMember*;
  class iterator;

  JsonObject() noexcept = default;
  JsonObject(std::initializer_list<std::pair<std::string, Json>> members);
  JsonObject(const JsonObject& other);
  JsonObject(JsonObject&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
  JsonObject& operator=(const JsonObject& other);
  JsonObject& operator=(JsonObject&& other) noexcept;
  ~JsonObject() { clear(); }

  std::size_t size() const noexcept;
  bool empty() const noexcept { return size() == 0; }
  bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }
  const Json* find(std::string_view key) const noexcept;
  Json* find(std::string_view key) noexcept;
  // Inserts at the end, or replaces the value of an existing key in place (its position is kept).
  Json& insert_or_assign(std::string_view key, Json value);
  // Inserts the key with null when absent.
  Json& operator[](std::string_view key);
  // Removes a member, keeping the order of the others; returns whether it was present. Costs in
  // proportion to the members after it, which move down (and never more than one pass over the
  // index): erasing near the end is cheap.
  bool erase(std::string_view key);
  void reserve(std::size_t count);
  void clear() noexcept;  // no members, no storage

  const_iterator begin() const noexcept;
  const_iterator end() const noexcept;
  iterator begin() noexcept;
  iterator end() noexcept;
  // The members in order. Keys are views of the object's own storage: they stay valid until a
  // member is added or the object is cleared or destroyed.
  std::span<const JsonMember> members() const noexcept;

  friend bool operator==(const JsonObject& a, const JsonObject& b);

 private:
  friend class Json;
  friend struct JsonInternals;
  struct Block;

  JsonMember* data() const noexcept;
  std::ptrdiff_t index_of(std::string_view key) const noexcept;
  // Moves the members into a new block with room for `capacity` members and `key_room` bytes of
  // keys; the keys of erased members are left behind.
  void regrow(std::size_t capacity, std::size_t key_room);

  Block* block_ = nullptr;
};

class Json {
 public:
  Json() noexcept;  // null
  Json(std::nullptr_t) noexcept;
  Json(bool value) noexcept;
  Json(int value) noexcept;
  Json(long value) noexcept;
  Json(long long value) noexcept;
  Json(unsigned value) noexcept;
  Json(unsigned long value);       // beyond INT64_MAX becomes a big integer
  Json(unsigned long long value);  // beyond INT64_MAX becomes a big integer
  Json(double value) noexcept;
  Json(const char* value);
  Json(char* value) : Json(static_cast<const char*>(value)) {}
  // Any other pointer would silently become a boolean (`Json v = doc.find("size")`).
  template <class T>
  Json(T*) = delete;
  Json(std::string value);
  Json(std::string_view value);
  Json(JsonArray value);
  Json(JsonObject value);
  Json(const Json& other);
  Json(Json&& other) noexcept { steal(other); }
  Json& operator=(const Json& other);
  Json& operator=(Json&& other) noexcept {
    if (this != &other) {
      // Take the payload before releasing ours: `other` may live inside this value.
      Json taken(std::move(other));
      release();
      steal(taken);
    }
    return *this;
  }
  ~Json() { release(); }

  // An integer given by its decimal text ("-123", "184467440737095516160"); throws
  // std::invalid_argument when the text is not a JSON integer. Values that fit in int64 are stored
  // as such, so equal integers compare equal whichever way they were made.
  static Json integer_from_text(std::string_view decimal);
  static Json array();
  static Json object();

  JsonKind kind() const noexcept { return kind_; }
  bool is_null() const noexcept { return kind_ == JsonKind::Null; }
  bool is_bool() const noexcept { return kind_ == JsonKind::Bool; }
  bool is_integer() const noexcept { return kind_ == JsonKind::Integer; }
  bool is_float() const noexcept { return kind_ == JsonKind::Float; }
  bool is_number() const noexcept { return is_integer() || is_float(); }
  bool is_string() const noexcept { return kind_ == JsonKind::String; }
  bool is_array() const noexcept { return kind_ == JsonKind::Array; }
  bool is_object() const noexcept { return kind_ == JsonKind::Object; }

  // Accessors throw std::invalid_argument on a value of another kind. An empty array or object
  // holds no storage of its own: the const accessors then give a shared empty container, and the
  // non-const ones allocate the value's own container first (so they count as writes when
  // threads share the value).
  bool as_bool() const;
  // A short text has no std::string of its own: as_string() makes one on first use and keeps it
  // with the value. as_string_view() never allocates; prefer it for reading.
  const std::string& as_string() const;
  std::string_view as_string_view() const;
  const JsonArray& as_array() const;
  JsonArray& as_array();
  const JsonObject& as_object() const;
  JsonObject& as_object();
  double as_float() const;  // a Float only

  // Integers. `to_int64`/`to_uint64` give the value when it is an integer in range, else nullopt
  // (also for floats and other kinds). `is_big_integer` is true for an integer outside int64.
  std::optional<std::int64_t> to_int64() const noexcept;
  std::optional<std::uint64_t> to_uint64() const noexcept;
  bool is_big_integer() const noexcept;
  // Decimal text of any integer; throws std::invalid_argument for other kinds.
  std::string integer_text() const;
  // An integer or float as a double (big integers rounded; std::overflow_error beyond the double
  // range); throws std::invalid_argument for other kinds.
  double number_as_double() const;

  // Object member lookup: nullptr when this is not an object or the key is absent.
  const Json* find(std::string_view key) const noexcept;
  Json* find(std::string_view key) noexcept;
  // Object member access for building values: turns a null into an empty object, inserts the key
  // with null when absent; throws std::invalid_argument for other kinds.
  Json& operator[](std::string_view key);
  // Object member access; throws std::out_of_range when the key is absent and
  // std::invalid_argument when this is not an object.
  const Json& at(std::string_view key) const;
  Json& at(std::string_view key);
  // Array element access; throws std::out_of_range.
  const Json& at(std::size_t index) const;
  Json& at(std::size_t index);
  // Number of elements of an array or members of an object; 0 for other kinds.
  std::size_t size() const noexcept;

  friend bool operator==(const Json& a, const Json& b);
  friend bool operator!=(const Json& a, const Json& b) { return !(a == b); }

  // Name of the kind as in messages: "null", "boolean", "integer", "float", "string", "array",
  // "object".
  static const char* kind_name(JsonKind kind) noexcept;

 private:
  friend struct JsonInternals;

  // Texts up to this size live in the value itself, so that documents of many short texts stay
  // small.
  static constexpr std::size_t SHORT_TEXT = 6;
  // A longer text: one allocation holding this header and then the bytes; the std::string that
  // as_string() gives is made on its first call, as for a short text.
  struct LongText {
    static constexpr std::size_t IN_SLAB = std::size_t{1} << 63;  // flag in size_and_slab
    mutable std::string* cache;
    std::size_t size_and_slab;
    std::size_t size() const noexcept { return size_and_slab & ~IN_SLAB; }
    char* bytes() noexcept { return reinterpret_cast<char*>(this + 1); }
    const char* bytes() const noexcept { return reinterpret_cast<const char*>(this + 1); }
  };
  static constexpr std::uint8_t BIG_INTEGER = 1;
  // The form_ of an array whose JsonArray lives in a reader's slab.
  static constexpr std::uint8_t ARRAY_IN_SLAB = 1;

  void set_text(std::string_view text);
  void copy_from(const Json& other);
  void destroy() noexcept;  // frees what the value owns and leaves it null

  // Moves are the reader's most frequent operation: they stay inline, and only values that own
  // storage (texts, containers, big integers: the kinds from String on, or a nonzero form_) call
  // out to be released.
  void release() noexcept {
    if (kind_ >= JsonKind::String || form_ != 0) destroy();
  }
  // Called on a value that owns nothing; leaves `other` null.
  void steal(Json& other) noexcept {
    std::memcpy(static_cast<void*>(this), static_cast<const void*>(&other), sizeof(Json));
    other.kind_ = JsonKind::Null;
    other.form_ = 0;
    other.int_ = 0;
  }

  JsonKind kind_ = JsonKind::Null;
  // An Integer is BIG_INTEGER when held as decimal text in str_. A String is 0 when held in
  // long_, else 1 + the size of a short text held in short_ (str_ then caches its std::string,
  // null until asked for). An Array is ARRAY_IN_SLAB or 0.
  std::uint8_t form_ = 0;
  char short_[SHORT_TEXT] = {};
  union {
    bool bool_;
    std::int64_t int_;
    double float_;
    mutable std::string* str_;
    LongText* long_;
    JsonArray* array_;   // null while the array is empty
    JsonObject object_;  // holds no block while the object is empty
  };
};

struct JsonMember {
  std::string_view key;  // the object's own copy of the key
  Json value;
};

// What iterating a mutable object gives: the value can change, the key cannot (the index finds
// members by key).
class JsonMemberRef {
 public:
  const std::string_view key;
  Json& value;

  // Reads the member as a whole, as iterating a const object gives it.
  operator const JsonMember&() const noexcept { return whole_; }

 private:
  friend class JsonObject;
  explicit JsonMemberRef(JsonMember& member) noexcept
      : key(member.key), value(member.value), whole_(member) {}
  const JsonMember& whole_;
};

class JsonObject::iterator {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = JsonMemberRef;
  using difference_type = std::ptrdiff_t;
  using reference = JsonMemberRef;
  struct pointer {
    JsonMemberRef ref;
    const JsonMemberRef* operator->() const noexcept { return &ref; }
  };

  iterator() = default;
  explicit iterator(JsonMember* at) noexcept : at_(at) {}
  JsonMemberRef operator*() const noexcept { return JsonMemberRef(*at_); }
  pointer operator->() const noexcept { return {JsonMemberRef(*at_)}; }
  JsonMemberRef operator[](difference_type n) const noexcept { return *(*this + n); }
  iterator& operator++() noexcept { return ++at_, *this; }
  iterator operator++(int) noexcept { return iterator(at_++); }
  iterator& operator--() noexcept { return --at_, *this; }
  iterator operator--(int) noexcept { return iterator(at_--); }
  iterator& operator+=(difference_type n) noexcept { return at_ += n, *this; }
  iterator& operator-=(difference_type n) noexcept { return at_ -= n, *this; }
  friend iterator operator+(iterator it, difference_type n) noexcept { return it += n; }
  friend iterator operator+(difference_type n, iterator it) noexcept { return it += n; }
  friend iterator operator-(iterator it, difference_type n) noexcept { return it -= n; }
  friend difference_type operator-(iterator a, iterator b) noexcept { return a.at_ - b.at_; }
  friend auto operator<=>(iterator a, iterator b) noexcept = default;
  operator const_iterator() const noexcept { return at_; }

 private:
  JsonMember* at_ = nullptr;
};

// The block's header; the members follow it, then the index slots, then the key bytes.
struct JsonObject::Block {
  std::uint32_t size;        // members in use
  std::uint32_t capacity;    // room for members
  std::uint32_t index_size;  // slots of the index; 0 while members are searched in order
  std::uint32_t in_slab;     // 1 when the block is a piece of a reader's slab
  std::size_t key_used;      // bytes of key storage taken, by live keys and by erased ones
  std::size_t key_room;      // bytes of key storage
};

inline JsonMember* JsonObject::data() const noexcept {
  return reinterpret_cast<JsonMember*>(block_ + 1);
}
inline std::size_t JsonObject::size() const noexcept {
  return block_ == nullptr ? 0 : block_->size;
}
inline JsonObject::const_iterator JsonObject::begin() const noexcept {
  return block_ == nullptr ? nullptr : data();
}
inline JsonObject::const_iterator JsonObject::end() const noexcept {
  return block_ == nullptr ? nullptr : data() + block_->size;
}
inline JsonObject::iterator JsonObject::begin() noexcept {
  return iterator(block_ == nullptr ? nullptr : data());
}
inline JsonObject::iterator JsonObject::end() noexcept {
  return iterator(block_ == nullptr ? nullptr : data() + block_->size);
}
inline std::span<const JsonMember> JsonObject::members() const noexcept {
  return {begin(), size()};
}
struct JsonReadOptions {
  enum class DuplicateKeys { Reject, LastWins };
  DuplicateKeys duplicate_keys = DuplicateKeys::Reject;
  bool allow_nonfinite = false;  // accept the bare literals NaN, Infinity and -Infinity
  std::size_t max_bytes = 64u << 20;
  std::size_t max_depth = 512;  // nesting of arrays and objects

  // What Python's json.loads takes: the last of repeated keys wins and the non-finite literals
  // are read; the default byte and depth bounds.
  static constexpr JsonReadOptions lenient() noexcept {
    return {.duplicate_keys = DuplicateKeys::LastWins, .allow_nonfinite = true};
  }
};

class JsonParseError : public std::runtime_error {
 public:
  enum class Reason { Syntax, InvalidUtf8, LoneSurrogate, DuplicateKey, TooLarge, TooDeep };
  JsonParseError(Reason reason, std::size_t offset, std::string message,
                 std::string duplicate_key = {});
  Reason reason() const noexcept { return reason_; }
  std::size_t offset() const noexcept { return offset_; }
  // The repeated key when reason() is DuplicateKey.
  const std::string& duplicate_key() const noexcept { return duplicate_key_; }

 private:
  Reason reason_;
  std::size_t offset_;
  std::string duplicate_key_;
};

// Parses exactly one JSON value (RFC 8259) with white space around it and nothing else. The text
// must be valid UTF-8; \u escapes of lone surrogates are refused. A number with a fraction or an
// exponent is a Float (one beyond the double range becomes an infinity, as strtod gives); any other
// number is an Integer of any size. Throws JsonParseError.
// Whether a stored value counts as set, as the documents' writers judge it: null, false, zero,
// and empty texts, lists and objects do not; every other value (a big integer included) does.
bool json_truthy(const Json& value) noexcept;

Json parse_json(std::string_view text, const JsonReadOptions& options = {});

struct JsonWriteOptions {
  bool sort_keys = false;   // by code point (the byte order of UTF-8)
  bool ascii_only = false;  // write U+007F and non-ASCII as \u escapes (surrogate pairs beyond BMP)
  bool spaced = false;      // ", " and ": " as separators instead of "," and ":"
  // Pretty-printed when not 0: every member and element on a line of its own, indented by this
  // many spaces per level, "," ending the line and ": " after a key (`spaced` is then unused).
  std::size_t indent = 0;
};

// Compact form: no white space, "," and ":" separators. Texts escape \" \\ \b \f \n \r \t and
// other characters below U+0020 as \u00xx (lower-case hex); everything else is written as itself.
// Floats are written in their shortest round-trip form (see format_float); NaN and the infinities
// as the bare words NaN, Infinity and -Infinity. No trailing newline.
std::string write_json(const Json& value, const JsonWriteOptions& options = {});

// The shortest decimal text that reads back to `value`: positional with at least one digit after
// the point when the decimal exponent of the first significant digit is in [-4, 16), else
// scientific with a sign and at least two exponent digits ("1e+16", "1.5e-07", "5e-324");
// "-0.0" for negative zero; "NaN", "Infinity", "-Infinity".
std::string format_float(double value);

}  // namespace base
