// JSON documents kept in files, and typed access to the members of a JSON object: one bounded
// reader and one message form for what every store of documents needs.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "base/fs.hpp"
#include "base/json.hpp"

namespace base {

struct JsonFileBounds {
  Links links = Links::Refuse;         // a link in the last component: refused or followed
  std::uint64_t max_bytes = 1u << 20;  // the file's bound; the reader's own is lowered to it
  bool refuse_empty = false;           // an empty file is Problem::Empty, not a malformed one
  JsonReadOptions options = {};        // duplicate keys, non-finite literals, depth
};

class JsonFileError : public std::runtime_error {
 public:
  enum class Problem {
    Missing,     // nothing at the path (ENOENT)
    NotRegular,  // a folder, a special file, or a link that was to be refused
    TooLarge,    // more than the bound, also when it grew while it was read
    Empty,       // no bytes at all, where the bounds refuse an empty file
    Unreadable,  // another failure of the file system (nested)
    Malformed,   // not one JSON value under the reader's options (the JsonParseError nested)
  };
  JsonFileError(Problem problem, const std::string& message,
                std::shared_ptr<const JsonParseError> parse_error = {})
      : std::runtime_error(message), problem_(problem), parse_error_(std::move(parse_error)) {}
  Problem problem() const noexcept { return problem_; }
  // The reader's own failure when problem() is Malformed (a repeated key and its name, the
  // offset), else null.
  const JsonParseError* parse_error() const noexcept { return parse_error_.get(); }

 private:
  Problem problem_;
  std::shared_ptr<const JsonParseError> parse_error_;
};

// Reads the regular file at `path` within `bounds` and parses it. The size is measured through
// the open descriptor, so the bound and the bytes belong to the same file. Throws JsonFileError
// (the message names the path); each caller words its own failure from problem().
Json read_json_file(const std::filesystem::path& path, const JsonFileBounds& bounds);

// Throws `outer` with the failure beneath `error` as its cause (the file system's error, the
// reader's JsonParseError), or alone where there is none: callers word the failure, the cause stays
// what it was before the file was read through here.
template <class Error>
[[noreturn]] void throw_with_cause(const JsonFileError& error, Error outer) {
  try {
    std::rethrow_if_nested(error);
  } catch (...) {
    std::throw_with_nested(std::move(outer));
  }
  throw std::move(outer);
}

// ---- Typed members ------------------------------------------------------------------------------

// A member of the wrong type or a missing one: "<what> <key> is not <kind>" ("job id is not a
// text"), or "<key> is not <kind>" without `what`.
class JsonMemberError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

const std::string& text_member(const Json& object, std::string_view key,
                               std::string_view what = {});
std::int64_t integer_member(const Json& object, std::string_view key, std::string_view what = {});
std::uint64_t unsigned_member(const Json& object, std::string_view key, std::string_view what = {});
bool bool_member(const Json& object, std::string_view key, std::string_view what = {});
const JsonArray& array_member(const Json& object, std::string_view key, std::string_view what = {});
const Json& object_member(const Json& object, std::string_view key, std::string_view what = {});

// The lenient reading of documents whose missing or mistyped members count as absent. None of
// these allocates or writes to `object` (safe on values shared between threads); `object` may be
// of any kind (a non-object has no members).

// The member, or a null value (one shared constant) when it is absent.
const Json& member_or_null(const Json& object, std::string_view key) noexcept;
// The text, or `fallback`.
std::string_view text_member_or(const Json& object, std::string_view key,
                                std::string_view fallback = {});
// The text, the integer in range: nullopt when absent or of another kind, so that the caller can
// word its own failure.
std::optional<std::string_view> optional_text_member(const Json& object,
                                                     std::string_view key) noexcept;
std::optional<std::int64_t> optional_integer_member(const Json& object,
                                                    std::string_view key) noexcept;
std::optional<std::uint64_t> optional_unsigned_member(const Json& object,
                                                      std::string_view key) noexcept;

}  // namespace base
