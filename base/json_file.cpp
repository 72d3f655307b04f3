/*
 * Turns a path into a parsed value, and the members of a value into typed ones. The reader opens
 * the file, tests kind and size on the open descriptor, reads within the bound and parses; its
 * failures are sorted into the Problem values of JsonFileError. The member accessors share
 * find_member for the lookup and differ in what they make of a missing or mistyped member: some
 * throw through wrong_member, the others give a null value, nullopt or a fallback.
 */
#include "base/json_file.hpp"

#include <cerrno>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>

namespace base {

Json read_json_file(const std::filesystem::path& path, const JsonFileBounds& bounds) {
  using Problem = JsonFileError::Problem;
  const std::string shown = path.string();
  std::optional<Bytes> bytes;
  try {
    const ReadableFile file = open_read_only(path, bounds.links);
    // The two checks below throw JsonFileError, which is no std::system_error, so the handler
    // after them does not catch and reword it.
    if (!file.status.is_regular()) {
      throw JsonFileError(Problem::NotRegular, "not a regular JSON file: " + shown);
    }
    // Refuses an oversized file before any byte is read. read_fd_bounded applies the bound again,
    // as the file can grow in between, and `bytes` then stays empty.
    if (file.status.size > bounds.max_bytes) {
      throw JsonFileError(Problem::TooLarge, "JSON file exceeds its bound: " + shown);
    }
    bytes = read_fd_bounded(file.fd.get(), bounds.max_bytes);
  } catch (const std::system_error& error) {
    const int code = error.code().value();
    if (code == ENOENT) throw JsonFileError(Problem::Missing, "no JSON file: " + shown);
    // Under Links::Refuse this code stands for the link itself. Under Links::Follow it means a
    // cycle of links and falls through to Unreadable.
    if (code == ELOOP && bounds.links == Links::Refuse) {
      throw JsonFileError(Problem::NotRegular, "not a regular JSON file: " + shown);
    }
    std::throw_with_nested(JsonFileError(Problem::Unreadable, "unreadable JSON file: " + shown));
  }
  if (!bytes) throw JsonFileError(Problem::TooLarge, "JSON file exceeds its bound: " + shown);
  if (bytes->empty() && bounds.refuse_empty) {
    throw JsonFileError(Problem::Empty, "empty JSON file: " + shown);
  }
  JsonReadOptions options = bounds.options;
  // A smaller bound in the reader's own options stays in force.
  if (bounds.max_bytes < options.max_bytes) options.max_bytes = bounds.max_bytes;
  try {
    return parse_json(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()),
                      options);
  } catch (const JsonParseError& error) {
    // The parse error travels twice: nested, for throw_with_cause, and as a shared copy that
    // parse_error() returns without a rethrow.
    std::throw_with_nested(JsonFileError(Problem::Malformed, "malformed JSON file: " + shown,
                                         std::make_shared<const JsonParseError>(error)));
  }
}

namespace {

// Never returns, and the accessors rely on that: they use the value right after the call without
// another check.
[[noreturn]] void wrong_member(std::string_view what, std::string_view key, std::string_view kind) {
  std::string message;
  if (!what.empty()) {
    message += what;
    message += ' ';
  }
  message += key;
  message += " is not ";
  message += kind;
  throw JsonMemberError(message);
}

const Json* find_member(const Json& object, std::string_view key) noexcept {
  return object.is_object() ? object.find(key) : nullptr;
}

}  // namespace

// The reference points into `object` and is valid only as long as that value lives unchanged.
const std::string& text_member(const Json& object, std::string_view key, std::string_view what) {
  const Json* value = find_member(object, key);
  if (value == nullptr || !value->is_string()) wrong_member(what, key, "a text");
  return value->as_string();
}

std::int64_t integer_member(const Json& object, std::string_view key, std::string_view what) {
  const Json* value = find_member(object, key);
  const std::optional<std::int64_t> number =
      value != nullptr && value->is_integer() ? value->to_int64() : std::nullopt;
  if (!number) wrong_member(what, key, "an integer");
  return *number;
}

std::uint64_t unsigned_member(const Json& object, std::string_view key, std::string_view what) {
  const Json* value = find_member(object, key);
  const std::optional<std::uint64_t> number =
      value != nullptr && value->is_integer() ? value->to_uint64() : std::nullopt;
  if (!number) wrong_member(what, key, "a non-negative integer");
  return *number;
}

bool bool_member(const Json& object, std::string_view key, std::string_view what) {
  const Json* value = find_member(object, key);
  if (value == nullptr || !value->is_bool()) wrong_member(what, key, "a boolean");
  return value->as_bool();
}

const JsonArray& array_member(const Json& object, std::string_view key, std::string_view what) {
  const Json* value = find_member(object, key);
  if (value == nullptr || !value->is_array()) wrong_member(what, key, "a list");
  return value->as_array();
}

const Json& object_member(const Json& object, std::string_view key, std::string_view what) {
  const Json* value = find_member(object, key);
  if (value == nullptr || !value->is_object()) wrong_member(what, key, "an object");
  return *value;
}

const Json& member_or_null(const Json& object, std::string_view key) noexcept {
  static const Json null_value;
  const Json* value = find_member(object, key);
  return value != nullptr ? *value : null_value;
}

std::optional<std::string_view> optional_text_member(const Json& object,
                                                     std::string_view key) noexcept {
  const Json* value = find_member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->as_string_view();
}

// The two integer forms overlap from 0 to 2^63 - 1: -3 is given only here, 2^63 only by
// optional_unsigned_member.
std::optional<std::int64_t> optional_integer_member(const Json& object,
                                                    std::string_view key) noexcept {
  const Json* value = find_member(object, key);
  return value != nullptr && value->is_integer() ? value->to_int64() : std::nullopt;
}

std::optional<std::uint64_t> optional_unsigned_member(const Json& object,
                                                      std::string_view key) noexcept {
  const Json* value = find_member(object, key);
  return value != nullptr && value->is_integer() ? value->to_uint64() : std::nullopt;
}

std::string_view text_member_or(const Json& object, std::string_view key,
                                std::string_view fallback) {
  const Json* value = find_member(object, key);
  // An empty text is a text and does not bring in the fallback. The view may refer to the
  // fallback's characters, so these must outlive the result.
  return value != nullptr && value->is_string() ? value->as_string_view() : fallback;
}

}  // namespace base
