// What the JSON value, its reader and its writer share and no caller needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/json_slab.hpp"

namespace base {

// What the reader, writer and comparisons reach inside values for.
struct JsonInternals {
  static std::string_view text(const Json& value) noexcept {
    if (value.form_ == 0) return std::string_view(value.long_->bytes(), value.long_->size());
    return std::string_view(value.short_, value.form_ - 1u);
  }

  // Readies the empty `object` for `count` members, whose keys take `key_bytes` bytes in all,
  // added with add_member.
  static void expect_members(JsonObject& object, std::size_t count, std::size_t key_bytes,
                             JsonSlabFiller* slabs);
  // Appends a member to an object readied by expect_members; `value` is moved from only then.
  // When an earlier member has the same key, nothing is appended and that member's value is
  // returned (else null): the caller decides whether the repeat is an error or the later value
  // wins.
  static Json* add_member(JsonObject& object, std::string_view key, Json&& value);

  // Filling a large object (more than `linear_limit()` members) with keys hashed ahead, so that
  // the reader can prefetch the slot of a key a few members before adding it. While filling,
  // the bits of each slot that positions do not need hold part of its key's hash, so that
  // probing past other keys touches no member and no key text; finish_members clears them.
  struct ObjectFill {
    JsonObject::Block* block = nullptr;
    std::uint32_t* slots = nullptr;
    std::size_t mask = 0;
    std::uint32_t positions = 0;  // the bits of a slot that hold a position
  };
  static std::size_t linear_limit() noexcept;
  static std::uint64_t key_hash(std::string_view key) noexcept;
  // Readies the empty `object` for `count` (more than linear_limit()) members.
  static void expect_members(JsonObject& object, std::size_t count, std::size_t key_bytes,
                             JsonSlabFiller* slabs, ObjectFill& fill);
  static void prefetch_slot(const ObjectFill& fill, std::uint64_t hash) noexcept {
    __builtin_prefetch(fill.slots + (hash & fill.mask));
  }
  // As add_member, with the key's hash from key_hash.
  static Json* add_member(ObjectFill& fill, std::string_view key, std::uint64_t hash, Json&& value);
  static void finish_members(ObjectFill& fill) noexcept;

  // An object's block: room for `capacity` members (at least one) and `key_room` key bytes, with
  // an empty index when the capacity calls for one.
  // The block is a piece of `slabs` when one is given and the block is small enough.
  static JsonObject::Block* new_block(std::size_t capacity, std::size_t key_room,
                                      JsonSlabFiller* slabs = nullptr);
  static void free_block(JsonObject::Block* block) noexcept;
  // Frees the block an object of this thread grew out of before, and keeps `block` (one an object
  // has just grown out of) until the next call or the thread's end: see json.cpp.
  static void retire_block(JsonObject::Block* block) noexcept;
  // A text value, its storage taken from `slabs` when one is given.
  static Json text_value(std::string_view text, JsonSlabFiller* slabs) {
    const std::size_t bytes = sizeof(Json::LongText) + text.size();
    if (slabs == nullptr || text.size() <= Json::SHORT_TEXT || bytes > JsonSlabFiller::MAX_PIECE) {
      return Json(text);
    }
    auto* block = static_cast<Json::LongText*>(slabs->allocate(bytes));
    block->cache = nullptr;
    block->size_and_slab = text.size() | Json::LongText::IN_SLAB;
    std::memcpy(block->bytes(), text.data(), text.size());
    Json value;
    value.long_ = block;
    value.form_ = 0;
    value.kind_ = JsonKind::String;
    return value;
  }

  // An array value owning `array`, which is a piece of a slab when `in_slab`.
  static Json array_value(JsonArray* array, bool in_slab) noexcept;
  // Byte offsets inside a block: the header, the members, the index slots, the key bytes.
  static std::size_t slots_offset(std::size_t capacity) noexcept {
    return sizeof(JsonObject::Block) + capacity * sizeof(JsonMember);
  }
  static JsonMember* members(JsonObject::Block* block) noexcept {
    return reinterpret_cast<JsonMember*>(block + 1);
  }
  static std::uint32_t* slots(JsonObject::Block* block) noexcept {
    return reinterpret_cast<std::uint32_t*>(reinterpret_cast<char*>(block) +
                                            slots_offset(block->capacity));
  }
  static char* keys(JsonObject::Block* block) noexcept {
    return reinterpret_cast<char*>(slots(block) + block->index_size);
  }
  // Appends a member without looking for its key; the block has room for it and its key.
  static JsonMember& append(JsonObject::Block* block, std::string_view key, Json&& value) {
    char* copy = keys(block) + block->key_used;
    if (!key.empty()) std::memcpy(copy, key.data(), key.size());
    block->key_used += key.size();
    auto* member = ::new (static_cast<void*>(members(block) + block->size))
        JsonMember{std::string_view(copy, key.size()), std::move(value)};
    ++block->size;
    return *member;
  }
  static void index_members(JsonObject::Block* block) noexcept;
  // A block with the keys of the non-empty `source`, in order, and null values.
  static JsonObject::Block* shell_of(const JsonObject& source);
  static Json& place(JsonObject& object, std::string_view key, Json&& value);

  // True for a non-empty array or object.
  static bool has_storage(const Json& value) noexcept {
    return value.kind_ == JsonKind::Array    ? value.array_ != nullptr
           : value.kind_ == JsonKind::Object ? value.object_.block_ != nullptr
                                             : false;
  }

  // True for a container holding a non-empty container: one whose release could recurse.
  static bool holds_nested(const Json& value) noexcept;
};

inline bool is_json_container(const Json& value) noexcept {
  return value.is_array() || value.is_object();
}

}  // namespace base
