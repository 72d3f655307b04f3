#include "base/json.hpp"

#include "base/json_internal.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <system_error>

#include <sys/random.h>
#include <unistd.h>

namespace base {
namespace {

// Objects up to this size are searched linearly; larger ones keep a hash index.
constexpr std::size_t LINEAR_LIMIT = 8;
// Index entries hold position + 1 in 32 bits, 0 marking an empty slot.
constexpr std::size_t MAX_MEMBERS = std::numeric_limits<std::uint32_t>::max() - 1;

[[noreturn]] void wrong_kind(const char* wanted, JsonKind actual) {
  throw std::invalid_argument(std::string("JSON ") + Json::kind_name(actual) + " is not " + wanted);
}

std::string int_text(std::int64_t value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// -?(0|[1-9][0-9]*)
bool is_integer_text(std::string_view text) noexcept {
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  if (i == text.size()) return false;
  if (text[i] == '0') return i + 1 == text.size();
  for (; i < text.size(); ++i) {
    if (!is_digit(text[i])) return false;
  }
  return true;
}

// ---- object index -------------------------------------------------------------------------------

// Keys come from documents, so the index hashes them with SipHash-1-3 under a key drawn at random
// once per process: a document cannot be built whose keys collide, whatever its author knows.
struct HashKey {
  std::uint64_t k0;
  std::uint64_t k1;
};

HashKey draw_hash_key() noexcept {
  HashKey key{0x736f6d6570736575ull, 0x646f72616e646f6dull};
  std::uint64_t words[2];
  std::size_t got = 0;
  while (got < sizeof words) {
    const ssize_t n = getrandom(reinterpret_cast<char*>(words) + got, sizeof words - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // No entropy source at all: fall back to the clock and the address space's layout, which
      // still differ from run to run.
      words[0] = static_cast<std::uint64_t>(
          std::chrono::high_resolution_clock::now().time_since_epoch().count());
      words[1] = reinterpret_cast<std::uintptr_t>(&key) ^ static_cast<std::uint64_t>(getpid());
      break;
    }
  }
  key.k0 ^= words[0];
  key.k1 ^= words[1];
  return key;
}

const HashKey& hash_key_of_process() noexcept {
  static const HashKey key = draw_hash_key();
  return key;
}

inline std::uint64_t rotl(std::uint64_t x, int b) noexcept { return std::rotl(x, b); }

std::size_t hash_key(std::string_view text) noexcept {
  const HashKey& key = hash_key_of_process();
  std::uint64_t v0 = key.k0 ^ 0x736f6d6570736575ull;
  std::uint64_t v1 = key.k1 ^ 0x646f72616e646f6dull;
  std::uint64_t v2 = key.k0 ^ 0x6c7967656e657261ull;
  std::uint64_t v3 = key.k1 ^ 0x7465646279746573ull;
  const auto round = [&]() noexcept {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  };
  const char* data = text.data();
  const std::size_t size = text.size();
  const std::size_t whole = size & ~std::size_t{7};
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m;
    std::memcpy(&m, data + i, 8);
    if constexpr (std::endian::native == std::endian::big) m = __builtin_bswap64(m);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  std::uint64_t last = static_cast<std::uint64_t>(size) << 56;
  for (std::size_t i = whole; i < size; ++i) {
    last |= static_cast<std::uint64_t>(static_cast<unsigned char>(data[i])) << (8 * (i - whole));
  }
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xff;
  round();
  round();
  round();
  return static_cast<std::size_t>(v0 ^ v1 ^ v2 ^ v3);
}

// Keeps the load at most one half so probe chains stay short and always end.
std::size_t table_size_for(std::size_t count) {
  return std::max<std::size_t>(16, std::bit_ceil(count * 2));
}

// ---- deep operations without recursion ----------------------------------------------------------
// Values parsed with a generous depth bound, or built by code, may nest far deeper than the stack
// allows; copying, comparing, writing and destroying therefore walk the tree with explicit stacks.

bool is_container(const Json& value) noexcept { return is_json_container(value); }

}  // namespace

// True for a container holding a non-empty container: one whose release could recurse. Reads
// the storage directly: it runs for every container that is released.
bool JsonInternals::holds_nested(const Json& value) noexcept {
  if (value.kind_ == JsonKind::Array) {
    return value.array_ != nullptr &&
           std::any_of(value.array_->begin(), value.array_->end(), has_storage);
  }
  const auto members = value.object_.members();
  return std::any_of(members.begin(), members.end(),
                     [](const JsonMember& m) { return has_storage(m.value); });
}

namespace {

// What every empty array and object gives to readers. Never destroyed, so that values read while
// the program exits still find them.
const JsonArray& empty_array() {
  static const JsonArray* const empty = new JsonArray();
  return *empty;
}

}  // namespace

// ---- Json ---------------------------------------------------------------------------------------

Json::Json() noexcept : int_(0) {}
Json::Json(std::nullptr_t) noexcept : int_(0) {}
Json::Json(bool value) noexcept : kind_(JsonKind::Bool), bool_(value) {}
Json::Json(int value) noexcept : kind_(JsonKind::Integer), int_(value) {}
Json::Json(long value) noexcept : kind_(JsonKind::Integer), int_(value) {}
Json::Json(long long value) noexcept : kind_(JsonKind::Integer), int_(value) {}
Json::Json(unsigned value) noexcept : kind_(JsonKind::Integer), int_(value) {}

Json::Json(unsigned long value) : Json(static_cast<unsigned long long>(value)) {}

Json::Json(unsigned long long value) : kind_(JsonKind::Integer), int_(0) {
  if (value <= static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max())) {
    int_ = static_cast<std::int64_t>(value);
    return;
  }
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  str_ = new std::string(buffer, result.ptr);
  form_ = BIG_INTEGER;
}

Json::Json(double value) noexcept : kind_(JsonKind::Float), float_(value) {}

Json::Json(const char* value) : int_(0) {
  if (value == nullptr) throw std::invalid_argument("JSON string from a null pointer");
  set_text(value);
}

Json::Json(std::string value) : int_(0) { set_text(value); }

Json::Json(std::string_view value) : int_(0) { set_text(value); }

// Empty containers hold no storage: documents of many empty values stay small.
Json::Json(JsonArray value)
    : kind_(JsonKind::Array), array_(value.empty() ? nullptr : new JsonArray(std::move(value))) {}
Json::Json(JsonObject value) : kind_(JsonKind::Object), object_(std::move(value)) {}

Json::Json(const Json& other) : int_(0) { copy_from(other); }

Json& Json::operator=(const Json& other) {
  if (this != &other) {
    // Copy first: `other` may live inside this value.
    Json copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// Called on a null value only.
void Json::set_text(std::string_view text) {
  if (text.size() <= SHORT_TEXT) {
    std::memcpy(short_, text.data(), text.size());
    form_ = static_cast<std::uint8_t>(1 + text.size());
    str_ = nullptr;
  } else {
    auto* block = static_cast<LongText*>(::operator new(sizeof(LongText) + text.size()));
    block->cache = nullptr;
    block->size_and_slab = text.size();
    std::memcpy(block->bytes(), text.data(), text.size());
    long_ = block;
    form_ = 0;
  }
  kind_ = JsonKind::String;
}

void Json::destroy() noexcept {
  switch (kind_) {
    case JsonKind::Integer:
      if (form_ == BIG_INTEGER) delete str_;
      break;
    case JsonKind::String:
      if (form_ == 0) {
        delete long_->cache;
        if ((long_->size_and_slab & LongText::IN_SLAB) != 0) {
          JsonSlabFiller::release(long_);
        } else {
          ::operator delete(long_);
        }
      } else {
        delete str_;  // the std::string of a short text, if one was made
      }
      break;
    case JsonKind::Array:
    case JsonKind::Object: {
      // Pieces of a reader's slabs are released together: neighbours in a document mostly
      // share a slab.
      JsonSlabFiller::Releaser pieces;
      const auto release_leaf = [&pieces](Json& leaf) noexcept {
        if (leaf.kind_ == JsonKind::String && leaf.form_ == 0 &&
            (leaf.long_->size_and_slab & LongText::IN_SLAB) != 0) {
          delete leaf.long_->cache;
          pieces.release(leaf.long_);
          leaf.kind_ = JsonKind::Null;
          leaf.int_ = 0;
        } else {
          leaf.release();
        }
      };
      // Frees a container whose elements are all leaves: scalars, texts and empty containers.
      const auto free_storage = [&](Json& container) noexcept {
        if (container.kind_ == JsonKind::Array) {
          if (JsonArray* array = container.array_) {
            for (Json& element : *array) release_leaf(element);
            if (container.form_ == ARRAY_IN_SLAB) {
              array->~JsonArray();
              pieces.release(array);
            } else {
              delete array;
            }
          }
        } else if (JsonObject::Block* block = container.object_.block_) {
          JsonMember* members = JsonInternals::members(block);
          for (std::size_t i = 0; i < block->size; ++i) release_leaf(members[i].value);
          std::destroy(members, members + block->size);
          container.object_.block_ = nullptr;
          if (block->in_slab != 0) {
            pieces.release(block);
          } else {
            ::operator delete(block);
          }
        }
        container.kind_ = JsonKind::Null;
        container.form_ = 0;
        container.int_ = 0;
      };
      // A container holding containers is taken apart from the bottom up, so that no destructor
      // recurses more than two levels deep: a child container with no non-empty container inside
      // is freed as soon as it is checked (while it is still in the cache), and the path down to
      // the others is kept on a stack of its own, which grows with the depth of the tree but not
      // with its width.
      if (JsonInternals::holds_nested(*this)) {
        struct Frame {
          Json* container;
          std::size_t next;
          std::size_t count;
        };
        try {
          std::vector<Frame> stack;
          stack.push_back({this, 0, size()});
          while (!stack.empty()) {
            Frame& frame = stack.back();
            Json& container = *frame.container;
            Json* nested = nullptr;
            while (nested == nullptr && frame.next < frame.count) {
              const std::size_t i = frame.next++;
              Json& child = container.kind_ == JsonKind::Array ? (*container.array_)[i]
                                                               : container.object_.data()[i].value;
              if (!JsonInternals::has_storage(child)) continue;
              if (JsonInternals::holds_nested(child)) {
                nested = &child;
              } else {
                free_storage(child);
              }
            }
            if (nested != nullptr) {
              stack.push_back({nested, 0, nested->size()});  // `frame` is not used after this
            } else {
              free_storage(container);
              stack.pop_back();
            }
          }
        } catch (...) {
          // Out of memory for the stack: what is left is released directly.
        }
        if (kind_ == JsonKind::Null) break;
      }
      free_storage(*this);
      break;
    }
    default:
      break;
  }
  kind_ = JsonKind::Null;
  form_ = 0;
  int_ = 0;
}

void Json::copy_from(const Json& other) {
  // Called on a null value only.
  switch (other.kind_) {
    case JsonKind::Null:
      return;
    case JsonKind::Bool:
      bool_ = other.bool_;
      kind_ = other.kind_;
      return;
    case JsonKind::Float:
      float_ = other.float_;
      kind_ = other.kind_;
      return;
    case JsonKind::Integer:
      if (other.form_ == BIG_INTEGER) {
        str_ = new std::string(*other.str_);
      } else {
        int_ = other.int_;
      }
      form_ = other.form_;
      kind_ = other.kind_;
      return;
    case JsonKind::String:
      set_text(JsonInternals::text(other));  // a short text's cached std::string is not copied
      return;
    case JsonKind::Array:
    case JsonKind::Object:
      break;
  }

  // Containers: build empty shells and fill them from an explicit stack of (source, target).
  struct Frame {
    const Json* source;
    Json* target;
    std::size_t next;
  };
  const auto make_shell = [](const Json& source, Json& target) {
    if (source.size() == 0) {
      if (source.kind_ == JsonKind::Array) {
        target.array_ = nullptr;
      } else {
        ::new (static_cast<void*>(&target.object_)) JsonObject();
      }
      target.kind_ = source.kind_;
      return;
    }
    if (source.kind_ == JsonKind::Array) {
      auto array = std::make_unique<JsonArray>();
      array->reserve(source.array_->size());
      target.array_ = array.release();
      target.kind_ = JsonKind::Array;
    } else {
      ::new (static_cast<void*>(&target.object_)) JsonObject();
      target.object_.block_ = JsonInternals::shell_of(source.object_);
      target.kind_ = JsonKind::Object;
    }
  };

  make_shell(other, *this);
  try {
    std::vector<Frame> stack;
    stack.push_back({&other, this, 0});
    while (!stack.empty()) {
      Frame& frame = stack.back();
      const std::size_t count = frame.source->size();
      if (frame.next == count) {
        stack.pop_back();
        continue;
      }
      const std::size_t i = frame.next++;
      const Json* source;
      Json* target;
      if (frame.source->kind_ == JsonKind::Array) {
        source = &(*frame.source->array_)[i];
        frame.target->array_->emplace_back();
        target = &frame.target->array_->back();
      } else {
        source = &frame.source->object_.data()[i].value;
        target = &frame.target->object_.data()[i].value;
      }
      if (is_container(*source)) {
        make_shell(*source, *target);
        if (source->size() != 0) stack.push_back({source, target, 0});
      } else {
        target->copy_from(*source);
      }
    }
  } catch (...) {
    // What was built so far is a well-formed value; release it, since no destructor will.
    destroy();
    throw;
  }
}

Json Json::integer_from_text(std::string_view decimal) {
  if (!is_integer_text(decimal)) {
    throw std::invalid_argument("not a JSON integer: " + std::string(decimal.substr(0, 64)));
  }
  std::int64_t value = 0;
  const auto result = std::from_chars(decimal.data(), decimal.data() + decimal.size(), value);
  if (result.ec == std::errc()) return Json(value);  // also "-0", which is 0
  Json big;
  big.str_ = new std::string(decimal);
  big.form_ = BIG_INTEGER;
  big.kind_ = JsonKind::Integer;
  return big;
}

Json Json::array() { return Json(JsonArray()); }
Json Json::object() { return Json(JsonObject()); }

std::string_view Json::as_string_view() const {
  if (kind_ != JsonKind::String) wrong_kind("a string", kind_);
  return JsonInternals::text(*this);
}

bool Json::as_bool() const {
  if (kind_ != JsonKind::Bool) wrong_kind("a boolean", kind_);
  return bool_;
}

const std::string& Json::as_string() const {
  if (kind_ != JsonKind::String) wrong_kind("a string", kind_);
  // Make the std::string once. Readers may share the value across threads, so the first one to
  // publish its copy wins and the others use it.
  std::atomic_ref<std::string*> cache(form_ == 0 ? long_->cache : str_);
  if (std::string* made = cache.load(std::memory_order_acquire)) return *made;
  auto made = std::make_unique<std::string>(JsonInternals::text(*this));
  std::string* expected = nullptr;
  if (cache.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel,
                                    std::memory_order_acquire)) {
    return *made.release();
  }
  return *expected;
}

const JsonArray& Json::as_array() const {
  if (kind_ != JsonKind::Array) wrong_kind("an array", kind_);
  return array_ != nullptr ? *array_ : empty_array();
}

JsonArray& Json::as_array() {
  if (kind_ != JsonKind::Array) wrong_kind("an array", kind_);
  if (array_ == nullptr) array_ = new JsonArray();  // the caller may be about to add elements
  return *array_;
}

const JsonObject& Json::as_object() const {
  if (kind_ != JsonKind::Object) wrong_kind("an object", kind_);
  return object_;
}

JsonObject& Json::as_object() {
  if (kind_ != JsonKind::Object) wrong_kind("an object", kind_);
  return object_;
}

double Json::as_float() const {
  if (kind_ != JsonKind::Float) wrong_kind("a float", kind_);
  return float_;
}

std::optional<std::int64_t> Json::to_int64() const noexcept {
  if (kind_ != JsonKind::Integer || form_ == BIG_INTEGER) return std::nullopt;
  return int_;
}

std::optional<std::uint64_t> Json::to_uint64() const noexcept {
  if (kind_ != JsonKind::Integer) return std::nullopt;
  if (form_ != BIG_INTEGER) {
    if (int_ < 0) return std::nullopt;
    return static_cast<std::uint64_t>(int_);
  }
  std::uint64_t value = 0;
  const std::string& text = *str_;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

bool Json::is_big_integer() const noexcept {
  return kind_ == JsonKind::Integer && form_ == BIG_INTEGER;
}

std::string Json::integer_text() const {
  if (kind_ != JsonKind::Integer) wrong_kind("an integer", kind_);
  return form_ == BIG_INTEGER ? *str_ : int_text(int_);
}

double Json::number_as_double() const {
  if (kind_ == JsonKind::Float) return float_;
  if (kind_ != JsonKind::Integer) wrong_kind("a number", kind_);
  if (form_ != BIG_INTEGER) return static_cast<double>(int_);
  double value = 0;
  const std::string& text = *str_;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  // An integer is never too small for a double, only too large.
  if (result.ec != std::errc()) throw std::overflow_error("int too large to convert to float");
  return value;
}

const Json* Json::find(std::string_view key) const noexcept {
  return kind_ == JsonKind::Object ? object_.find(key) : nullptr;
}

Json* Json::find(std::string_view key) noexcept {
  return kind_ == JsonKind::Object ? object_.find(key) : nullptr;
}

Json& Json::operator[](std::string_view key) {
  if (kind_ == JsonKind::Null) *this = Json::object();
  return as_object()[key];
}

const Json& Json::at(std::string_view key) const {
  if (const Json* value = as_object().find(key)) return *value;
  throw std::out_of_range("JSON object has no member " + quoted(key));
}

Json& Json::at(std::string_view key) {
  if (kind_ != JsonKind::Object) wrong_kind("an object", kind_);
  if (Json* value = find(key)) return *value;
  throw std::out_of_range("JSON object has no member " + quoted(key));
}

const Json& Json::at(std::size_t index) const {
  const JsonArray& array = as_array();
  if (index >= array.size()) throw std::out_of_range("JSON array index out of range");
  return array[index];
}

Json& Json::at(std::size_t index) {
  if (kind_ != JsonKind::Array) wrong_kind("an array", kind_);
  if (index >= size()) throw std::out_of_range("JSON array index out of range");
  return (*array_)[index];
}

std::size_t Json::size() const noexcept {
  if (kind_ == JsonKind::Array) return array_ != nullptr ? array_->size() : 0;
  if (kind_ == JsonKind::Object) return object_.size();
  return 0;
}

const char* Json::kind_name(JsonKind kind) noexcept {
  switch (kind) {
    case JsonKind::Null:
      return "null";
    case JsonKind::Bool:
      return "boolean";
    case JsonKind::Integer:
      return "integer";
    case JsonKind::Float:
      return "float";
    case JsonKind::String:
      return "string";
    case JsonKind::Array:
      return "array";
    case JsonKind::Object:
      return "object";
  }
  return "unknown";
}

// ---- equality -----------------------------------------------------------------------------------

namespace {

// An integer and a float are equal when the float is integral and has exactly the integer's value.
bool integer_equals_float(const Json& integer, double value) {
  if (!std::isfinite(value) || value != std::trunc(value)) return false;
  if (const auto small = integer.to_int64()) {
    // [-2^63, 2^63) holds every int64; outside it no int64 can match.
    if (value < -9223372036854775808.0 || value >= 9223372036854775808.0) return false;
    return static_cast<std::int64_t>(value) == *small;
  }
  // A big integer lies outside int64, so the float must too; compare exact decimal texts.
  char buffer[400];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 0);
  return std::string_view(buffer, result.ptr) == integer.integer_text();
}

bool scalars_equal(const Json& a, const Json& b) noexcept {
  switch (a.kind()) {
    case JsonKind::Null:
      return b.is_null();
    case JsonKind::Bool:
      return b.is_bool() && a.as_bool() == b.as_bool();
    case JsonKind::String:
      return b.is_string() && JsonInternals::text(a) == JsonInternals::text(b);
    case JsonKind::Integer:
      if (b.is_float()) return integer_equals_float(a, b.as_float());
      if (!b.is_integer() || a.is_big_integer() != b.is_big_integer()) return false;
      if (!a.is_big_integer()) return *a.to_int64() == *b.to_int64();
      return a.integer_text() == b.integer_text();
    case JsonKind::Float:
      if (b.is_integer()) return integer_equals_float(b, a.as_float());
      return b.is_float() && a.as_float() == b.as_float();
    default:
      return false;
  }
}

// Same kind and size; decides whether a pair of containers needs a look inside.
bool shells_match(const Json& a, const Json& b) noexcept {
  return a.kind() == b.kind() && a.size() == b.size();
}

// Compares two containers of the same kind and size, walking their trees side by side.
bool containers_equal(const Json& a, const Json& b) {
  struct Frame {
    const Json* a;
    const Json* b;
    std::size_t next;
  };
  std::vector<Frame> stack;
  stack.push_back({&a, &b, 0});
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.a->size()) {
      stack.pop_back();
      continue;
    }
    const std::size_t i = frame.next++;
    const Json* x;
    const Json* y;
    if (frame.a->is_array()) {
      x = &frame.a->as_array()[i];
      y = &frame.b->as_array()[i];
    } else {
      const JsonMember& member = frame.a->as_object().members()[i];
      x = &member.value;
      y = frame.b->as_object().find(member.key);
      if (y == nullptr) return false;
    }
    if (is_container(*x)) {
      if (!shells_match(*x, *y)) return false;
      if (x->size() != 0) stack.push_back({x, y, 0});
    } else if (!scalars_equal(*x, *y)) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool operator==(const Json& a, const Json& b) {
  if (!is_container(a)) return scalars_equal(a, b);
  if (!shells_match(a, b)) return false;
  return a.size() == 0 || containers_equal(a, b);
}

// ---- JsonObject ---------------------------------------------------------------------------------

namespace {

std::size_t index_size_for(std::size_t capacity) noexcept {
  return capacity > LINEAR_LIMIT ? table_size_for(capacity) : 0;
}

}  // namespace

JsonObject::Block* JsonInternals::new_block(std::size_t capacity, std::size_t key_room,
                                            JsonSlabFiller* slabs) {
  static_assert(sizeof(JsonObject::Block) % alignof(JsonMember) == 0);
  static_assert(sizeof(JsonMember) % alignof(std::uint32_t) == 0);
  if (capacity == 0 || capacity > MAX_MEMBERS) {
    throw std::length_error("JSON object has too many members");
  }
  const std::size_t index_size = index_size_for(capacity);
  if (index_size > std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("JSON object has too many members");
  }
  const std::size_t fixed = slots_offset(capacity) + index_size * sizeof(std::uint32_t);
  if (key_room > std::numeric_limits<std::size_t>::max() - fixed) throw std::bad_alloc();
  const std::size_t bytes = fixed + key_room;
  const bool in_slab = slabs != nullptr && bytes <= JsonSlabFiller::MAX_PIECE;
  auto* block =
      static_cast<JsonObject::Block*>(in_slab ? slabs->allocate(bytes) : ::operator new(bytes));
  block->in_slab = in_slab ? 1 : 0;
  block->size = 0;
  block->capacity = static_cast<std::uint32_t>(capacity);
  block->index_size = static_cast<std::uint32_t>(index_size);
  block->key_used = 0;
  block->key_room = key_room;
  if (index_size != 0) std::memset(slots(block), 0, index_size * sizeof(std::uint32_t));
  return block;
}

void JsonInternals::free_block(JsonObject::Block* block) noexcept {
  if (block->in_slab != 0) {
    JsonSlabFiller::release(block);
  } else {
    ::operator delete(block);
  }
}

Json JsonInternals::array_value(JsonArray* array, bool in_slab) noexcept {
  Json value;
  value.array_ = array;
  value.form_ = in_slab ? Json::ARRAY_IN_SLAB : 0;
  value.kind_ = JsonKind::Array;
  return value;
}

// Puts every member's position into the empty index of `block`.
void JsonInternals::index_members(JsonObject::Block* block) noexcept {
  std::uint32_t* index = slots(block);
  const std::size_t mask = block->index_size - 1;
  const JsonMember* all = members(block);
  for (std::size_t i = 0; i < block->size; ++i) {
    std::size_t slot = hash_key(all[i].key) & mask;
    while (index[slot] != 0) slot = (slot + 1) & mask;
    index[slot] = static_cast<std::uint32_t>(i + 1);
  }
}

JsonObject::Block* JsonInternals::shell_of(const JsonObject& source) {
  const JsonObject::Block* from = source.block_;
  std::size_t key_bytes = 0;
  for (const JsonMember& member : source.members()) key_bytes += member.key.size();
  JsonObject::Block* block = new_block(from->size, key_bytes);
  for (const JsonMember& member : source.members()) append(block, member.key, Json());
  if (block->index_size == 0) return block;
  // Same keys at the same positions: an index of the same size carries over unchanged.
  if (block->index_size == from->index_size) {
    std::memcpy(slots(block), slots(const_cast<JsonObject::Block*>(from)),
                block->index_size * sizeof(std::uint32_t));
  } else {
    index_members(block);
  }
  return block;
}

JsonObject::JsonObject(std::initializer_list<std::pair<std::string, Json>> members) {
  try {
    reserve(members.size());
    for (const auto& [key, value] : members) insert_or_assign(key, value);
  } catch (...) {
    clear();  // no destructor runs for an object whose constructor throws
    throw;
  }
}

JsonObject::JsonObject(const JsonObject& other) {
  if (other.empty()) return;
  block_ = JsonInternals::shell_of(other);
  try {
    JsonMember* target = data();
    for (const JsonMember& member : other.members()) (target++)->value = member.value;
  } catch (...) {
    clear();
    throw;
  }
}

JsonObject& JsonObject::operator=(const JsonObject& other) {
  if (this != &other) {
    // Copy first: `other` may live inside this object.
    JsonObject copy(other);
    *this = std::move(copy);
  }
  return *this;
}

JsonObject& JsonObject::operator=(JsonObject&& other) noexcept {
  if (this != &other) {
    // Take `other`'s block before releasing ours: `other` may live inside it.
    Block* old = block_;
    block_ = other.block_;
    other.block_ = nullptr;
    JsonObject released;
    released.block_ = old;
  }
  return *this;
}

void JsonObject::clear() noexcept {
  if (block_ == nullptr) return;
  Block* block = block_;
  block_ = nullptr;
  std::destroy(JsonInternals::members(block), JsonInternals::members(block) + block->size);
  JsonInternals::free_block(block);
}

std::ptrdiff_t JsonObject::index_of(std::string_view key) const noexcept {
  if (block_ == nullptr) return -1;
  const JsonMember* all = data();
  if (block_->index_size == 0) {
    for (std::size_t i = 0; i < block_->size; ++i) {
      if (all[i].key == key) return static_cast<std::ptrdiff_t>(i);
    }
    return -1;
  }
  const std::uint32_t* index = JsonInternals::slots(block_);
  const std::size_t mask = block_->index_size - 1;
  for (std::size_t slot = hash_key(key) & mask;; slot = (slot + 1) & mask) {
    const std::uint32_t entry = index[slot];
    if (entry == 0) return -1;
    if (all[entry - 1].key == key) return static_cast<std::ptrdiff_t>(entry - 1);
  }
}

// The block an object of this thread last grew out of, freed when one grows again (or the thread
// ends). In `j["a"] = j.at("b")` the reference to "b" is taken before the insert of "a" moves the
// members to a larger block, and the assignment reads "b" only afterwards: the old block must
// still hold it then. Its bytes still describe the value, whose storage the new block now owns,
// and no copy of a value grows an object, so the copy reads what it would have read before.
void JsonInternals::retire_block(JsonObject::Block* block) noexcept {
  struct Retired {
    JsonObject::Block* block = nullptr;
    ~Retired() {
      if (block != nullptr) free_block(block);
    }
  };
  thread_local Retired retired;
  JsonObject::Block* previous = std::exchange(retired.block, block);
  if (previous != nullptr) free_block(previous);
}

void JsonObject::regrow(std::size_t capacity, std::size_t key_room) {
  Block* block = JsonInternals::new_block(capacity, key_room);
  if (block_ != nullptr) {
    // The values move by their bytes (a value never points into itself); the keys are packed.
    JsonMember* from = data();
    JsonMember* to = JsonInternals::members(block);
    char* keys = JsonInternals::keys(block);
    for (std::size_t i = 0; i < block_->size; ++i) {
      const std::string_view key = from[i].key;
      if (!key.empty()) std::memcpy(keys + block->key_used, key.data(), key.size());
      to[i].key = std::string_view(keys + block->key_used, key.size());
      std::memcpy(static_cast<void*>(&to[i].value), static_cast<const void*>(&from[i].value),
                  sizeof(Json));
      block->key_used += key.size();
    }
    block->size = block_->size;
    if (block->index_size != 0) {
      if (block->index_size == block_->index_size) {
        std::memcpy(JsonInternals::slots(block), JsonInternals::slots(block_),
                    block->index_size * sizeof(std::uint32_t));
      } else {
        JsonInternals::index_members(block);
      }
    }
    JsonInternals::retire_block(block_);  // its values now live in the new block
  }
  block_ = block;
}

const Json* JsonObject::find(std::string_view key) const noexcept {
  const std::ptrdiff_t i = index_of(key);
  return i < 0 ? nullptr : &data()[i].value;
}

Json* JsonObject::find(std::string_view key) noexcept {
  const std::ptrdiff_t i = index_of(key);
  return i < 0 ? nullptr : &data()[i].value;
}

Json& JsonObject::insert_or_assign(std::string_view key, Json value) {
  if (Json* found = find(key)) {
    *found = std::move(value);
    return *found;
  }
  const std::size_t count = size();
  if (count >= MAX_MEMBERS) throw std::length_error("JSON object has too many members");
  if (block_ == nullptr || count == block_->capacity ||
      key.size() > block_->key_room - block_->key_used) {
    // Twice the room of what is live, so that the copies cost a constant per member and key byte
    // added, also when erasures left key bytes unused. `key` may view this object's own storage:
    // it is copied before the old block goes.
    std::size_t live = key.size();
    for (const JsonMember& member : members()) live += member.key.size();
    const std::size_t capacity =
        block_ == nullptr ? 1
        : count < block_->capacity
            ? block_->capacity
            : std::min<std::size_t>(MAX_MEMBERS, std::max<std::size_t>(4, 2 * count));
    const std::string held(key);
    regrow(capacity, std::max(2 * live, 8 * capacity));
    return JsonInternals::place(*this, held, std::move(value));
  }
  return JsonInternals::place(*this, key, std::move(value));
}

Json& JsonObject::operator[](std::string_view key) {
  if (Json* found = find(key)) return *found;
  return insert_or_assign(key, Json());
}

// Appends a member whose key is absent and for which the block has room, and indexes it.
Json& JsonInternals::place(JsonObject& object, std::string_view key, Json&& value) {
  JsonObject::Block* block = object.block_;
  const auto position = static_cast<std::uint32_t>(block->size + 1);
  JsonMember& member = append(block, key, std::move(value));
  if (block->index_size != 0) {
    std::uint32_t* index = slots(block);
    const std::size_t mask = block->index_size - 1;
    std::size_t slot = hash_key(key) & mask;
    while (index[slot] != 0) slot = (slot + 1) & mask;
    index[slot] = position;
  }
  return member.value;
}

bool JsonObject::erase(std::string_view key) {
  const std::ptrdiff_t found = index_of(key);
  if (found < 0) return false;
  const auto erased = static_cast<std::size_t>(found);
  JsonMember* all = data();
  if (block_->index_size != 0) {
    // Take the member's slot out of its probe chain (backward shift: a later entry of the chain
    // moves into the hole when its home slot does not lie between the hole and itself), then
    // renumber the members that move down by one. The cost follows the members that move.
    std::uint32_t* index = JsonInternals::slots(block_);
    const std::size_t mask = block_->index_size - 1;
    const auto entry = static_cast<std::uint32_t>(erased + 1);
    std::size_t hole = hash_key(key) & mask;
    while (index[hole] != entry) hole = (hole + 1) & mask;
    for (std::size_t next = (hole + 1) & mask; index[next] != 0; next = (next + 1) & mask) {
      const std::uint32_t moving = index[next];
      const std::size_t home = hash_key(all[moving - 1].key) & mask;
      // `next` may move into `hole` unless its home lies cyclically in (hole, next].
      const bool stays =
          hole <= next ? (home > hole && home <= next) : (home > hole || home <= next);
      if (!stays) {
        index[hole] = moving;
        hole = next;
      }
    }
    index[hole] = 0;
    // The members after the erased one move down: find each one's slot when they are few
    // (erasing near the end costs next to nothing), else renumber in one pass over the table.
    const std::size_t moving = block_->size - erased - 1;
    if (moving * 8 < block_->index_size) {
      for (std::size_t j = erased + 1; j < block_->size; ++j) {
        const auto old_entry = static_cast<std::uint32_t>(j + 1);
        std::size_t slot = hash_key(all[j].key) & mask;
        while (index[slot] != old_entry) slot = (slot + 1) & mask;
        index[slot] = old_entry - 1;
      }
    } else {
      for (std::size_t slot = 0; slot < block_->index_size; ++slot) {
        const std::uint32_t value = index[slot];
        index[slot] = value - (value > entry ? 1u : 0u);
      }
    }
  }
  // The key's bytes stay unused until the block is next rebuilt. The value is released after the
  // member is out of the object, so that nothing it owns sees a half-changed object.
  Json released(std::move(all[erased].value));
  std::destroy_at(all + erased);
  std::memmove(static_cast<void*>(all + erased), static_cast<const void*>(all + erased + 1),
               (block_->size - erased - 1) * sizeof(JsonMember));
  --block_->size;
  return true;
}

void JsonObject::reserve(std::size_t count) {
  const std::size_t capacity = block_ == nullptr ? 0 : block_->capacity;
  if (count <= capacity) return;
  if (count > MAX_MEMBERS) throw std::length_error("JSON object has too many members");
  regrow(count, std::max(block_ == nullptr ? std::size_t{0} : block_->key_room, 8 * count));
}

void JsonInternals::expect_members(JsonObject& object, std::size_t count, std::size_t key_bytes,
                                   JsonSlabFiller* slabs) {
  object.block_ = new_block(count, key_bytes, slabs);
}

Json* JsonInternals::add_member(JsonObject& object, std::string_view key, Json&& value) {
  JsonObject::Block* block = object.block_;
  JsonMember* all = members(block);
  if (block->index_size == 0) {
    for (std::size_t i = 0; i < block->size; ++i) {
      if (all[i].key == key) return &all[i].value;
    }
    append(block, key, std::move(value));
    return nullptr;
  }
  std::uint32_t* index = slots(block);
  const std::size_t mask = block->index_size - 1;
  std::size_t slot = hash_key(key) & mask;
  for (; index[slot] != 0; slot = (slot + 1) & mask) {
    JsonMember& earlier = all[index[slot] - 1];
    if (earlier.key == key) return &earlier.value;
  }
  index[slot] = static_cast<std::uint32_t>(block->size + 1);
  append(block, key, std::move(value));
  return nullptr;
}

std::size_t JsonInternals::linear_limit() noexcept { return LINEAR_LIMIT; }

std::uint64_t JsonInternals::key_hash(std::string_view key) noexcept { return hash_key(key); }

void JsonInternals::expect_members(JsonObject& object, std::size_t count, std::size_t key_bytes,
                                   JsonSlabFiller* slabs, ObjectFill& fill) {
  JsonObject::Block* block = new_block(count, key_bytes, slabs);
  object.block_ = block;
  fill.block = block;
  fill.slots = slots(block);
  fill.mask = block->index_size - 1;
  // Entries are position + 1, at most `count`.
  const int bits = std::bit_width(count);
  fill.positions = bits >= 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << bits) - 1;
}

Json* JsonInternals::add_member(ObjectFill& fill, std::string_view key, std::uint64_t hash,
                                Json&& value) {
  JsonMember* all = members(fill.block);
  const std::uint32_t tag = static_cast<std::uint32_t>(hash >> 32) & ~fill.positions;
  std::size_t slot = hash & fill.mask;
  for (;; slot = (slot + 1) & fill.mask) {
    const std::uint32_t entry = fill.slots[slot];
    if (entry == 0) break;
    if ((entry & ~fill.positions) != tag) continue;
    JsonMember& earlier = all[(entry & fill.positions) - 1];
    if (earlier.key == key) return &earlier.value;
  }
  fill.slots[slot] = tag | static_cast<std::uint32_t>(fill.block->size + 1);
  append(fill.block, key, std::move(value));
  return nullptr;
}

void JsonInternals::finish_members(ObjectFill& fill) noexcept {
  for (std::size_t slot = 0; slot <= fill.mask; ++slot) fill.slots[slot] &= fill.positions;
}

bool operator==(const JsonObject& a, const JsonObject& b) {
  if (a.size() != b.size()) return false;
  for (const JsonMember& member : a.members()) {
    const Json* other = b.find(member.key);
    if (other == nullptr || !(member.value == *other)) return false;
  }
  return true;
}

bool json_truthy(const Json& value) noexcept {
  switch (value.kind()) {
    case JsonKind::Null:
      return false;
    case JsonKind::Bool:
      return value.as_bool();
    case JsonKind::Integer:
      return value.to_int64().value_or(1) != 0;  // a big integer is never zero
    case JsonKind::Float:
      return value.as_float() != 0.0;
    case JsonKind::String:
      return !value.as_string_view().empty();
    case JsonKind::Array:
    case JsonKind::Object:
      return value.size() != 0;
  }
  return true;
}

}  // namespace base
