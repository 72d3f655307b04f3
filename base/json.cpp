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

template <class Index>
void fill_index(Index& index, const std::vector<JsonMember>& members) noexcept {
  for (std::size_t slot = 0; slot < index.size(); ++slot) index[slot] = 0;
  const std::size_t mask = index.size() - 1;
  for (std::size_t i = 0; i < members.size(); ++i) {
    std::size_t slot = hash_key(members[i].key) & mask;
    while (index[slot] != 0) slot = (slot + 1) & mask;
    index[slot] = static_cast<std::uint32_t>(i + 1);
  }
}

// ---- deep operations without recursion ----------------------------------------------------------
// Values parsed with a generous depth bound, or built by code, may nest far deeper than the stack
// allows; copying, comparing, writing and destroying therefore walk the tree with explicit stacks.

bool is_container(const Json& value) noexcept { return is_json_container(value); }

}  // namespace

// True for a container holding a non-empty container: one whose release could recurse. Reads
// the storage directly: it runs for every container that is released.
bool JsonInternals::holds_nested(const Json& value) noexcept {
  const auto nested = [](const Json& child) noexcept {
    return child.kind_ >= JsonKind::Array && child.array_ != nullptr;  // also object_
  };
  if (value.array_ == nullptr) return false;  // also object_: an empty container
  if (value.kind_ == JsonKind::Array) {
    return std::any_of(value.array_->begin(), value.array_->end(), nested);
  }
  const auto& members = value.object_->members_;
  return std::any_of(members.begin(), members.end(),
                     [&](const JsonMember& m) { return nested(m.value); });
}

namespace {

// What every empty array and object gives to readers. Never destroyed, so that values read while
// the program exits still find them.
const JsonArray& empty_array() {
  static const JsonArray* const empty = new JsonArray();
  return *empty;
}

const JsonObject& empty_object() {
  static const JsonObject* const empty = new JsonObject();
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
Json::Json(JsonObject value)
    : kind_(JsonKind::Object),
      object_(value.empty() ? nullptr : new JsonObject(std::move(value))) {}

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
    block->size = text.size();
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
        ::operator delete(long_);
      } else {
        delete str_;  // the std::string of a short text, if one was made
      }
      break;
    case JsonKind::Array:
    case JsonKind::Object: {
      const auto free_storage = [](Json& container) noexcept {
        if (container.kind_ == JsonKind::Array) {
          delete container.array_;
        } else {
          delete container.object_;
        }
        container.kind_ = JsonKind::Null;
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
              Json& child = container.kind_ == JsonKind::Array
                                ? (*container.array_)[i]
                                : container.object_->members_[i].value;
              if (child.kind_ < JsonKind::Array || child.array_ == nullptr) continue;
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
      target.array_ = nullptr;  // also object_: an empty container owns nothing
      target.kind_ = source.kind_;
      return;
    }
    if (source.kind_ == JsonKind::Array) {
      auto array = std::make_unique<JsonArray>();
      array->reserve(source.array_->size());
      target.array_ = array.release();
      target.kind_ = JsonKind::Array;
    } else {
      auto object = std::make_unique<JsonObject>();
      object->members_.reserve(source.object_->members_.size());
      for (const JsonMember& member : source.object_->members_) {
        object->members_.push_back(JsonMember{member.key, Json()});
      }
      // Same keys at the same positions: the index carries over unchanged.
      object->index_ = source.object_->index_;
      target.object_ = object.release();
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
        source = &frame.source->object_->members_[i].value;
        target = &frame.target->object_->members_[i].value;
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
  return object_ != nullptr ? *object_ : empty_object();
}

JsonObject& Json::as_object() {
  if (kind_ != JsonKind::Object) wrong_kind("an object", kind_);
  if (object_ == nullptr) object_ = new JsonObject();  // the caller may be about to add members
  return *object_;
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
  return kind_ == JsonKind::Object && object_ != nullptr ? object_->find(key) : nullptr;
}

Json* Json::find(std::string_view key) noexcept {
  return kind_ == JsonKind::Object && object_ != nullptr ? object_->find(key) : nullptr;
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
  if (kind_ == JsonKind::Object) return object_ != nullptr ? object_->size() : 0;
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

JsonObject::JsonObject() = default;

JsonObject::JsonObject(std::initializer_list<std::pair<std::string, Json>> members) {
  reserve(members.size());
  for (const auto& [key, value] : members) insert_or_assign(key, value);
}

JsonObject::JsonObject(const JsonObject& other) = default;
JsonObject::JsonObject(JsonObject&& other) noexcept = default;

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
    // Keep our old members alive until `other`'s are taken: `other` may live inside them.
    std::vector<JsonMember> old = std::move(members_);
    members_ = std::move(other.members_);
    index_ = std::move(other.index_);
    other.members_.clear();
    other.index_.clear();
  }
  return *this;
}

JsonObject::~JsonObject() = default;

JsonObject::Index::Index(std::size_t size) : slots_(new std::uint32_t[size]()), size_(size) {}

JsonObject::Index::Index(const Index& other)
    : slots_(other.size_ == 0 ? nullptr : new std::uint32_t[other.size_]), size_(other.size_) {
  std::copy(other.slots_.get(), other.slots_.get() + size_, slots_.get());
}

JsonObject::Index& JsonObject::Index::operator=(const Index& other) {
  if (this != &other) *this = Index(other);
  return *this;
}

void JsonObject::Index::clear() noexcept {
  slots_.reset();
  size_ = 0;
}

std::ptrdiff_t JsonObject::index_of(std::string_view key) const noexcept {
  if (index_.empty()) {
    for (std::size_t i = 0; i < members_.size(); ++i) {
      if (members_[i].key == key) return static_cast<std::ptrdiff_t>(i);
    }
    return -1;
  }
  const std::size_t mask = index_.size() - 1;
  for (std::size_t slot = hash_key(key) & mask;; slot = (slot + 1) & mask) {
    const std::uint32_t entry = index_[slot];
    if (entry == 0) return -1;
    if (members_[entry - 1].key == key) return static_cast<std::ptrdiff_t>(entry - 1);
  }
}

void JsonObject::rebuild_index() {
  if (members_.size() <= LINEAR_LIMIT) {
    index_.clear();
    return;
  }
  const std::size_t wanted = table_size_for(members_.size());
  if (index_.size() < wanted) {
    // Lookups fall back to a linear search while the index is empty, so failing to allocate a
    // larger one leaves the object correct, only slower.
    index_.clear();
    index_ = Index(wanted);
  }
  fill_index(index_, members_);
}

const Json* JsonObject::find(std::string_view key) const noexcept {
  const std::ptrdiff_t i = index_of(key);
  return i < 0 ? nullptr : &members_[static_cast<std::size_t>(i)].value;
}

Json* JsonObject::find(std::string_view key) noexcept {
  const std::ptrdiff_t i = index_of(key);
  return i < 0 ? nullptr : &members_[static_cast<std::size_t>(i)].value;
}

Json& JsonObject::insert_or_assign(std::string key, Json value) {
  // One probe finds either the member or the free slot that the new member will take.
  std::size_t free_slot = 0;
  if (index_.empty()) {
    if (const std::ptrdiff_t i = index_of(key); i >= 0) {
      Json& slot = members_[static_cast<std::size_t>(i)].value;
      slot = std::move(value);
      return slot;
    }
  } else {
    const std::size_t mask = index_.size() - 1;
    for (free_slot = hash_key(key) & mask; index_[free_slot] != 0;
         free_slot = (free_slot + 1) & mask) {
      JsonMember& member = members_[index_[free_slot] - 1];
      if (member.key == key) {
        member.value = std::move(value);
        return member.value;
      }
    }
  }
  if (members_.size() >= MAX_MEMBERS) throw std::length_error("JSON object has too many members");
  members_.push_back(JsonMember{std::move(key), std::move(value)});
  const std::size_t count = members_.size();
  if (count > LINEAR_LIMIT || !index_.empty()) {
    if (index_.size() < count * 2) {
      try {
        rebuild_index();
      } catch (...) {
        members_.pop_back();  // not inserted after all; the empty index means linear lookups
        throw;
      }
    } else {
      index_[free_slot] = static_cast<std::uint32_t>(count);
    }
  }
  return members_.back().value;
}

Json& JsonObject::operator[](std::string_view key) {
  if (Json* found = find(key)) return *found;
  return insert_or_assign(std::string(key), Json());
}

bool JsonObject::erase(std::string_view key) {
  const std::ptrdiff_t i = index_of(key);
  if (i < 0) return false;
  members_.erase(members_.begin() + i);
  if (index_.empty()) return true;
  if (members_.size() <= LINEAR_LIMIT) {
    index_.clear();
    return true;
  }
  // Take the member's slot out of its probe chain (backward shift: a later entry of the chain
  // moves into the hole when its home slot does not lie between the hole and itself), then
  // renumber the members that moved down by one. The cost follows the members that move.
  const std::size_t mask = index_.size() - 1;
  const auto erased = static_cast<std::size_t>(i);
  const auto entry = static_cast<std::uint32_t>(erased + 1);
  std::size_t hole = hash_key(key) & mask;
  while (index_[hole] != entry) hole = (hole + 1) & mask;
  for (std::size_t next = (hole + 1) & mask; index_[next] != 0; next = (next + 1) & mask) {
    const std::uint32_t moving = index_[next];
    const std::size_t old = moving - 1u;
    const std::size_t home = hash_key(members_[old > erased ? old - 1 : old].key) & mask;
    // `next` may move into `hole` unless its home lies cyclically in (hole, next].
    const bool stays = hole <= next ? (home > hole && home <= next) : (home > hole || home <= next);
    if (!stays) {
      index_[hole] = moving;
      hole = next;
    }
  }
  index_[hole] = 0;
  // The members after the erased one moved down: find each one's slot when they are few (erasing
  // near the end costs next to nothing), else renumber in one pass over the table.
  const std::size_t moved = members_.size() - erased;
  if (moved * 8 < index_.size()) {
    for (std::size_t j = erased; j < members_.size(); ++j) {
      const auto old_entry = static_cast<std::uint32_t>(j + 2);
      std::size_t slot = hash_key(members_[j].key) & mask;
      while (index_[slot] != old_entry) slot = (slot + 1) & mask;
      index_[slot] = old_entry - 1;
    }
  } else {
    const std::size_t slots = index_.size();
    for (std::size_t slot = 0; slot < slots; ++slot) {
      const std::uint32_t value = index_[slot];
      index_[slot] = value - (value > entry ? 1u : 0u);
    }
  }
  return true;
}

void JsonObject::reserve(std::size_t count) {
  members_.reserve(count);
  if (count > LINEAR_LIMIT && index_.size() < table_size_for(count)) {
    Index larger(table_size_for(count));
    fill_index(larger, members_);
    index_ = std::move(larger);
  }
}

namespace {

// Most keys that differ do so in their size or first byte; both are checked before a full
// comparison (an empty std::string still holds its terminating zero).
bool same_key(const std::string& a, std::string_view b) noexcept {
  return a.size() == b.size() && (b.empty() || a[0] == b[0]) && a == b;
}

}  // namespace

void JsonInternals::expect_members(JsonObject& object, std::size_t count) {
  if (count > MAX_MEMBERS) throw std::length_error("JSON object has too many members");
  object.members_.reserve(count);
  if (count > LINEAR_LIMIT) object.index_ = JsonObject::Index(table_size_for(count));
}

Json* JsonInternals::add_member(JsonObject& object, std::string_view key, Json&& value) {
  std::vector<JsonMember>& members = object.members_;
  if (object.index_.empty()) {
    for (JsonMember& earlier : members) {
      if (same_key(earlier.key, key)) return &earlier.value;
    }
  } else {
    JsonObject::Index& index = object.index_;
    const std::size_t mask = index.size() - 1;
    std::size_t slot = hash_key(key) & mask;
    for (; index[slot] != 0; slot = (slot + 1) & mask) {
      JsonMember& earlier = members[index[slot] - 1];
      if (same_key(earlier.key, key)) return &earlier.value;
    }
    index[slot] = static_cast<std::uint32_t>(members.size() + 1);
  }
  // Room was reserved: no reallocation.
  members.push_back(JsonMember{std::string(key), std::move(value)});
  return nullptr;
}

std::size_t JsonInternals::linear_limit() noexcept { return LINEAR_LIMIT; }

std::uint64_t JsonInternals::key_hash(std::string_view key) noexcept { return hash_key(key); }

void JsonInternals::expect_members(JsonObject& object, std::size_t count, ObjectFill& fill) {
  if (count > MAX_MEMBERS) throw std::length_error("JSON object has too many members");
  object.members_.reserve(count);
  object.index_ = JsonObject::Index(table_size_for(count));
  fill.object = &object;
  fill.slots = &object.index_[0];
  fill.mask = object.index_.size() - 1;
  // Entries are position + 1, at most `count`.
  const int bits = std::bit_width(count);
  fill.positions = bits >= 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << bits) - 1;
}

Json* JsonInternals::add_member(ObjectFill& fill, std::string_view key, std::uint64_t hash,
                                Json&& value) {
  std::vector<JsonMember>& members = fill.object->members_;
  const std::uint32_t tag = static_cast<std::uint32_t>(hash >> 32) & ~fill.positions;
  std::size_t slot = hash & fill.mask;
  for (;; slot = (slot + 1) & fill.mask) {
    const std::uint32_t entry = fill.slots[slot];
    if (entry == 0) break;
    if ((entry & ~fill.positions) != tag) continue;
    JsonMember& earlier = members[(entry & fill.positions) - 1];
    if (same_key(earlier.key, key)) return &earlier.value;
  }
  fill.slots[slot] = tag | static_cast<std::uint32_t>(members.size() + 1);
  members.push_back(JsonMember{std::string(key), std::move(value)});
  return nullptr;
}

void JsonInternals::finish_members(ObjectFill& fill) noexcept {
  for (std::size_t slot = 0; slot <= fill.mask; ++slot) fill.slots[slot] &= fill.positions;
}

bool operator==(const JsonObject& a, const JsonObject& b) {
  if (a.size() != b.size()) return false;
  for (const JsonMember& member : a.members_) {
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
