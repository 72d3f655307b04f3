#include "base/json.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <system_error>

#include <sys/mman.h>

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

std::size_t hash_key(std::string_view key) noexcept { return std::hash<std::string_view>{}(key); }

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

bool is_container(const Json& value) noexcept { return value.is_array() || value.is_object(); }

// True for a container holding a non-empty container: one whose release could recurse.
bool holds_nested(const Json& value) noexcept {
  const auto nested = [](const Json& child) { return is_container(child) && child.size() != 0; };
  if (value.size() == 0) return false;
  if (value.is_array()) {
    return std::any_of(value.as_array().begin(), value.as_array().end(), nested);
  }
  const auto& members = value.as_object().members();
  return std::any_of(members.begin(), members.end(),
                     [&](const JsonMember& m) { return nested(m.value); });
}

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

// What the reader, writer and comparisons use without making a short text's std::string.
struct JsonInternals {
  static std::string_view text(const Json& value) noexcept {
    if (value.form_ == 0) return *value.str_;
    return std::string_view(value.short_, value.form_ - 1u);
  }
};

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

Json::Json(std::string value) : int_(0) {
  if (value.size() <= SHORT_TEXT) {
    set_text(value);
  } else {
    str_ = new std::string(std::move(value));
    kind_ = JsonKind::String;
  }
}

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
    str_ = new std::string(text);
  }
  kind_ = JsonKind::String;
}

void Json::destroy() noexcept {
  switch (kind_) {
    case JsonKind::Integer:
      if (form_ == BIG_INTEGER) delete str_;
      break;
    case JsonKind::String:
      delete str_;  // for a short text, its std::string if one was made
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
      // recurses more than two levels deep: a child with no non-empty container inside is freed
      // along with its parent, and the path down to the others is kept on a stack of its own,
      // which grows with the depth of the tree but not with its width.
      if (holds_nested(*this)) {
        struct Frame {
          Json* container;
          std::size_t next;
        };
        try {
          std::vector<Frame> stack;
          stack.push_back({this, 0});
          while (!stack.empty()) {
            Frame& frame = stack.back();
            Json& container = *frame.container;
            Json* nested = nullptr;
            while (nested == nullptr && frame.next < container.size()) {
              const std::size_t i = frame.next++;
              Json& child = container.kind_ == JsonKind::Array
                                ? (*container.array_)[i]
                                : container.object_->begin()[i].value;
              if (holds_nested(child)) nested = &child;
            }
            if (nested != nullptr) {
              stack.push_back({nested, 0});  // `frame` is not used after this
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

bool Json::as_bool() const {
  if (kind_ != JsonKind::Bool) wrong_kind("a boolean", kind_);
  return bool_;
}

const std::string& Json::as_string() const {
  if (kind_ != JsonKind::String) wrong_kind("a string", kind_);
  if (form_ == 0) return *str_;
  // A short text: make its std::string once. Readers may share the value across threads, so the
  // first one to publish its copy wins and the others use it.
  std::atomic_ref<std::string*> cache(str_);
  if (std::string* made = cache.load(std::memory_order_acquire)) return *made;
  auto made = std::make_unique<std::string>(short_, form_ - 1u);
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

const Json& Json::at(std::size_t index) const {
  const JsonArray& array = as_array();
  if (index >= array.size()) throw std::out_of_range("JSON array index out of range");
  return array[index];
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
  // Positions after the erased member moved; the table is refilled in place.
  if (!index_.empty()) {
    if (members_.size() <= LINEAR_LIMIT) {
      index_.clear();
    } else {
      fill_index(index_, members_);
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

bool operator==(const JsonObject& a, const JsonObject& b) {
  if (a.size() != b.size()) return false;
  for (const JsonMember& member : a.members_) {
    const Json* other = b.find(member.key);
    if (other == nullptr || !(member.value == *other)) return false;
  }
  return true;
}

// ---- reader -------------------------------------------------------------------------------------

JsonParseError::JsonParseError(Reason reason, std::size_t offset, std::string message,
                               std::string duplicate_key)
    : std::runtime_error(std::move(message)),
      reason_(reason),
      offset_(offset),
      duplicate_key_(std::move(duplicate_key)) {}

namespace {

using Reason = JsonParseError::Reason;

// Offset of the first byte that breaks strict UTF-8 (no overlong forms, no surrogates, nothing
// above U+10FFFF), or the size of the text when it is well-formed.
std::size_t utf8_error_offset(std::string_view text) noexcept {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    // Eight ASCII bytes at a time.
    if (size - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, bytes + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned char lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // overlong
      if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;   // overlong
      if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
      return i;
    }
    if (size - i < length) return i;
    if (bytes[i + 1] < low || bytes[i + 1] > high) return i;
    for (std::size_t k = 2; k < length; ++k) {
      if (bytes[i + k] < 0x80 || bytes[i + k] > 0xBF) return i;
    }
    i += length;
  }
  return size;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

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
  void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) throw std::bad_alloc();
  return block;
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

class Parser {
 public:
  Parser(std::string_view text, const JsonReadOptions& options) : text_(text), options_(options) {}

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
          members_.back().member.value = std::move(value);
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
    std::size_t start;  // first element or member of this container in values_ or members_
  };

  struct PendingMember {
    JsonMember member;
    std::size_t key_offset;  // where the key starts in the text, to report it when repeated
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
      frames_.push_back({object, object ? members_.size() : values_.size()});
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
    members_.push(PendingMember{JsonMember{string(), Json()}, offset});
    skip_space();
    if (!consume(':')) fail(Reason::Syntax, pos_, "expected ':'");
  }

  Json close_array() {
    const std::size_t start = frames_.back().start;
    frames_.pop_back();
    const std::size_t count = values_.size() - start;
    if (count == 0) return Json::array();
    JsonArray array;
    array.reserve(count);
    values_.take_from(start, [&](Json&& value) { array.push_back(std::move(value)); });
    return Json(std::move(array));
  }

  // Members are checked for repeats once the object is complete, in document order, so the first
  // key that occurs a second time is the one reported.
  Json close_object() {
    const std::size_t start = frames_.back().start;
    frames_.pop_back();
    const std::size_t count = members_.size() - start;
    if (count == 0) return Json::object();
    const bool reject = options_.duplicate_keys == JsonReadOptions::DuplicateKeys::Reject;
    JsonObject object;
    object.reserve(count);
    members_.take_from(start, [&](PendingMember&& pending) {
      const std::size_t before = object.size();
      // A repeated key keeps its first position and takes the later value.
      object.insert_or_assign(std::move(pending.member.key), std::move(pending.member.value));
      if (reject && object.size() == before) {
        // The key text was handed over; read it again from the document for the report.
        pos_ = pending.key_offset;
        std::string key = string();
        fail(Reason::DuplicateKey, pending.key_offset, "duplicate object key", std::move(key));
      }
    });
    return Json(std::move(object));
  }

  Json scalar() {
    const char c = text_[pos_];
    switch (c) {
      case '"':
        return Json(string());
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
    const std::size_t start = pos_;
    consume('-');
    if (at_end() || !is_digit(text_[pos_])) fail(Reason::Syntax, start, "invalid number");
    if (consume('0')) {
      if (!at_end() && is_digit(text_[pos_])) {
        fail(Reason::Syntax, start, "invalid number: leading zero");
      }
    } else {
      while (!at_end() && is_digit(text_[pos_])) ++pos_;
    }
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

  // A string at the current position (on its opening quote); leaves the position after it.
  std::string string() {
    const std::size_t open = pos_++;
    const std::size_t run = pos_;
    skip_plain_bytes();
    // Fast path: no escape, the text is the document's bytes as they are.
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        std::string result(text_.substr(run, pos_ - run));
        ++pos_;
        return result;
      }
      if (c == '\\') break;
      if (c < 0x20) fail(Reason::Syntax, pos_, "unescaped control character in string");
      ++pos_;
    }
    if (at_end()) fail(Reason::Syntax, open, "unterminated string");

    scratch_.assign(text_.substr(run, pos_ - run));
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return std::string(scratch_);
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
        case '"':
          scratch_.push_back('"');
          break;
        case '\\':
          scratch_.push_back('\\');
          break;
        case '/':
          scratch_.push_back('/');
          break;
        case 'b':
          scratch_.push_back('\b');
          break;
        case 'f':
          scratch_.push_back('\f');
          break;
        case 'n':
          scratch_.push_back('\n');
          break;
        case 'r':
          scratch_.push_back('\r');
          break;
        case 't':
          scratch_.push_back('\t');
          break;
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
          append_utf8(scratch_, cp);
          break;
        }
        default:
          fail(Reason::Syntax, escape, "invalid escape in string");
      }
    }
    fail(Reason::Syntax, open, "unterminated string");
  }

  // Skips string bytes that need no attention, eight at a time: none of '"', '\\' or a control
  // character (a byte below 0x20).
  void skip_plain_bytes() noexcept {
    constexpr std::uint64_t ONES = 0x0101010101010101ull;
    constexpr std::uint64_t HIGHS = 0x8080808080808080ull;
    while (text_.size() - pos_ >= 8) {
      std::uint64_t word;
      std::memcpy(&word, text_.data() + pos_, 8);
      // A byte is flagged when it is zero after the xor, or below 0x20 (ASCII bytes only, which
      // is exact here: bytes of 0x80 and above are never special).
      const std::uint64_t quote = word ^ (ONES * '"');
      const std::uint64_t backslash = word ^ (ONES * '\\');
      const std::uint64_t special = ((quote - ONES) & ~quote) | ((backslash - ONES) & ~backslash) |
                                    ((word - ONES * 0x20) & ~word);
      if ((special & HIGHS) != 0) return;
      pos_ += 8;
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
  std::size_t pos_ = 0;
  // Open containers, innermost last, and the elements and members read so far for all of them:
  // each container is built at its close with exactly the room it needs.
  std::vector<Frame> frames_;
  PendingStack<Json> values_;
  PendingStack<PendingMember> members_;
  std::string scratch_;
};

}  // namespace

Json parse_json(std::string_view text, const JsonReadOptions& options) {
  return Parser(text, options).run();
}

// ---- writer -------------------------------------------------------------------------------------

namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

void append_u_escape(std::string& out, std::uint32_t unit) {
  out += "\\u";
  out.push_back(HEX_DIGITS[(unit >> 12) & 0xF]);
  out.push_back(HEX_DIGITS[(unit >> 8) & 0xF]);
  out.push_back(HEX_DIGITS[(unit >> 4) & 0xF]);
  out.push_back(HEX_DIGITS[unit & 0xF]);
}

void write_string(std::string& out, std::string_view text, bool ascii_only) {
  // A text that is not UTF-8 would make a document that no strict reader takes back.
  if (utf8_error_offset(text) != text.size()) {
    throw std::invalid_argument("JSON text to write is not valid UTF-8");
  }
  out.push_back('"');
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool plain = c >= 0x20 && c != '"' && c != '\\' && (c < 0x7F || !ascii_only);
    if (plain) {
      ++i;
      continue;
    }
    out.append(text.substr(run, i - run));
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          append_u_escape(out, c);
        } else {
          // Non-ASCII in ascii_only mode; the text is known to be well-formed.
          std::uint32_t cp;
          std::size_t length;
          if (c < 0xE0) {
            cp = c & 0x1F;
            length = 2;
          } else if (c < 0xF0) {
            cp = c & 0x0F;
            length = 3;
          } else {
            cp = c & 0x07;
            length = 4;
          }
          for (std::size_t k = 1; k < length; ++k) {
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
          }
          if (cp >= 0x10000) {
            cp -= 0x10000;
            append_u_escape(out, 0xD800 + (cp >> 10));
            append_u_escape(out, 0xDC00 + (cp & 0x3FF));
          } else {
            append_u_escape(out, cp);
          }
          i += length;
          run = i;
          continue;
        }
    }
    ++i;
    run = i;
  }
  out.append(text.substr(run));
  out.push_back('"');
}

void write_scalar(std::string& out, const Json& value, bool ascii_only) {
  switch (value.kind()) {
    case JsonKind::Null:
      out += "null";
      break;
    case JsonKind::Bool:
      out += value.as_bool() ? "true" : "false";
      break;
    case JsonKind::Integer:
      if (const auto small = value.to_int64()) {
        char buffer[24];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, *small);
        out.append(buffer, result.ptr);
      } else {
        out += value.integer_text();
      }
      break;
    case JsonKind::Float:
      out += format_float(value.as_float());
      break;
    case JsonKind::String:
      write_string(out, JsonInternals::text(value), ascii_only);
      break;
    default:
      break;
  }
}

}  // namespace

std::string write_json(const Json& value, const JsonWriteOptions& options) {
  struct Frame {
    const Json* container;
    std::size_t next;
    std::vector<const JsonMember*> sorted;  // member order when keys are sorted
  };
  std::string out;
  std::vector<Frame> stack;

  // Writes a scalar, an empty container, or opens a container onto the stack.
  const auto start = [&](const Json& node) {
    if (!is_container(node)) {
      write_scalar(out, node, options.ascii_only);
      return;
    }
    const bool object = node.is_object();
    if (node.size() == 0) {
      out += object ? "{}" : "[]";
      return;
    }
    out.push_back(object ? '{' : '[');
    Frame frame{&node, 0, {}};
    if (object && options.sort_keys) {
      const auto& members = node.as_object().members();
      frame.sorted.reserve(members.size());
      for (const JsonMember& member : members) frame.sorted.push_back(&member);
      std::sort(frame.sorted.begin(), frame.sorted.end(),
                [](const JsonMember* a, const JsonMember* b) { return a->key < b->key; });
    }
    stack.push_back(std::move(frame));
  };

  start(value);
  while (!stack.empty()) {
    Frame& frame = stack.back();
    const Json& container = *frame.container;
    if (frame.next == container.size()) {
      out.push_back(container.is_object() ? '}' : ']');
      stack.pop_back();
      continue;
    }
    if (frame.next > 0) out += options.spaced ? ", " : ",";
    const std::size_t i = frame.next++;
    if (container.is_array()) {
      start(container.as_array()[i]);
    } else {
      const JsonMember& member =
          frame.sorted.empty() ? container.as_object().members()[i] : *frame.sorted[i];
      write_string(out, member.key, options.ascii_only);
      out += options.spaced ? ": " : ":";
      start(member.value);  // may grow the stack; `frame` is not used after this
    }
  }
  return out;
}

std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";

  // The shortest round-trip digits and the decimal exponent, from the scientific form.
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const std::size_t e = scientific.find('e');
  const bool negative = scientific[0] == '-';
  std::string digits;
  for (char c : scientific.substr(negative ? 1 : 0, e - (negative ? 1 : 0))) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  const std::string_view exponent_text = scientific.substr(e + 1);
  const std::size_t skip = exponent_text[0] == '+' ? 1 : 0;
  std::from_chars(exponent_text.data() + skip, exponent_text.data() + exponent_text.size(),
                  exponent);

  std::string out = negative ? "-" : "";
  const int count = static_cast<int>(digits.size());
  if (exponent >= -4 && exponent < 16) {
    if (exponent >= 0) {
      if (count > exponent + 1) {
        out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(exponent + 1));
      } else {
        out += digits;
        out.append(static_cast<std::size_t>(exponent + 1 - count), '0');
        out += ".0";
      }
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    }
    return out;
  }
  out.push_back(digits[0]);
  if (count > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back('e');
  out.push_back(exponent < 0 ? '-' : '+');
  const int magnitude = exponent < 0 ? -exponent : exponent;
  if (magnitude < 10) out.push_back('0');
  out += std::to_string(magnitude);
  return out;
}

}  // namespace base
