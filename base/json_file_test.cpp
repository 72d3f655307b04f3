/*
 * Runs the reader on real files in a temporary folder, then the member accessors on values parsed
 * from text. problem_of turns a read into an optional Problem, so that success and failure fit one
 * table of cases. The rest of the first test looks inside the errors, at the parse error they
 * carry and at the cause that throw_with_cause passes on.
 */
#include "base/json_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"

namespace base {
namespace {

namespace fs = std::filesystem;
using Problem = JsonFileError::Problem;

// nullopt stands for success. An exception of another type is not caught here and fails the test.
std::optional<Problem> problem_of(const fs::path& path, const JsonFileBounds& bounds) {
  try {
    read_json_file(path, bounds);
  } catch (const JsonFileError& error) {
    return error.problem();
  }
  return std::nullopt;
}

TEST(JsonFile, ReadsWithinItsBoundsAndNamesWhatWentWrong) {
  const testing::TempDir dir;
  testing::write_file(dir / "good.json", R"({"a": 1})");
  testing::write_file(dir / "twice.json", R"({"a": 1, "a": 2})");
  testing::write_file(dir / "broken.json", R"({"a": )");
  testing::write_file(dir / "empty.json", "");
  // The link points to a good document, so a refusal can come only from the link.
  fs::create_symlink(dir / "good.json", dir / "link.json");
  fs::create_directory(dir / "folder.json");
  struct Case {
    const char* name;
    fs::path path;
    JsonFileBounds bounds;
    std::optional<Problem> problem;
  };
  // The bound cases rest on good.json being 8 bytes long: it exceeds a bound of 7 by one and meets
  // a bound of 8 exactly, so a change to its text means a change to them. The empty file appears
  // twice: by default it goes to the parser and is malformed, with refuse_empty it stops before
  // that.
  for (const Case& c : std::vector<Case>{
           {"a plain document", dir / "good.json", {}, std::nullopt},
           {"nothing there", dir / "absent.json", {}, Problem::Missing},
           {"a link refused", dir / "link.json", {}, Problem::NotRegular},
           {"a link followed", dir / "link.json", {.links = Links::Follow}, std::nullopt},
           {"a folder", dir / "folder.json", {}, Problem::NotRegular},
           {"one byte over the bound", dir / "good.json", {.max_bytes = 7}, Problem::TooLarge},
           {"exactly the bound", dir / "good.json", {.max_bytes = 8}, std::nullopt},
           {"cut short", dir / "broken.json", {}, Problem::Malformed},
           {"empty", dir / "empty.json", {}, Problem::Malformed},
           {"empty where that is refused",
            dir / "empty.json",
            {.refuse_empty = true},
            Problem::Empty},
           {"repeated keys refused", dir / "twice.json", {}, Problem::Malformed},
           {"repeated keys under the lenient reader",
            dir / "twice.json",
            {.options = JsonReadOptions::lenient()},
            std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(problem_of(c.path, c.bounds), c.problem);
  }
  // Under the lenient options the last of the repeated keys wins.
  EXPECT_EQ(read_json_file(dir / "twice.json", {.options = JsonReadOptions::lenient()}).at("a"),
            Json(2));

  // A malformed document carries the reader's own failure, so callers can name a repeated key.
  try {
    read_json_file(dir / "twice.json", {});
    // Without this the test would pass when nothing is thrown, since the checks stand in the
    // handler.
    ADD_FAILURE() << "no error";
  } catch (const JsonFileError& error) {
    ASSERT_NE(error.parse_error(), nullptr);
    EXPECT_EQ(error.parse_error()->reason(), JsonParseError::Reason::DuplicateKey);
    EXPECT_EQ(error.parse_error()->duplicate_key(), "a");
  }
  try {
    read_json_file(dir / "absent.json", {});
    ADD_FAILURE() << "no error";
  } catch (const JsonFileError& error) {
    EXPECT_EQ(error.parse_error(), nullptr);
  }

  // A caller's own failure carries what lies beneath the file error as its cause.
  struct Outer : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  // Plays the caller: it turns the file error into its own Outer and hands the exception out as a
  // pointer, which keeps it alive after the handlers end. A null pointer means that the file was
  // read.
  const auto outer_of = [](const fs::path& path) -> std::exception_ptr {
    try {
      try {
        read_json_file(path, {});
      } catch (const JsonFileError& error) {
        throw_with_cause(error, Outer("refused"));
      }
    } catch (const Outer&) {
      // std::throw_with_nested throws a type derived from both Outer and std::nested_exception, so
      // this handler catches the failure with or without a cause.
      return std::current_exception();
    }
    return nullptr;
  };
  const std::exception_ptr malformed = outer_of(dir / "broken.json");
  ASSERT_TRUE(malformed);
  try {
    std::rethrow_exception(malformed);
  } catch (const Outer& outer) {
    // The cause is the JsonParseError itself; the JsonFileError between the two is gone from the
    // chain.
    EXPECT_THROW(std::rethrow_if_nested(outer), JsonParseError);
  }
  // The reader throws Problem::Missing with no nested error, so throw_with_cause throws Outer
  // alone.
  const std::exception_ptr missing = outer_of(dir / "absent.json");
  ASSERT_TRUE(missing);
  try {
    std::rethrow_exception(missing);
  } catch (const Outer& outer) {
    EXPECT_EQ(dynamic_cast<const std::nested_exception*>(&outer), nullptr);  // nothing beneath
  }
}

TEST(JsonMembers, GiveTheTypedValueOrOneMessageForm) {
  const Json object = parse_json(R"({"t": "x", "i": -3, "u": 5, "b": true, "l": [1], "o": {}})");
  EXPECT_EQ(text_member(object, "t"), "x");
  EXPECT_EQ(integer_member(object, "i"), -3);
  EXPECT_EQ(unsigned_member(object, "u"), 5u);
  EXPECT_TRUE(bool_member(object, "b"));
  EXPECT_EQ(array_member(object, "l").size(), 1u);
  EXPECT_TRUE(object_member(object, "o").is_object());
  // The member is present but of another kind; the fallback covers that as well as absence.
  EXPECT_EQ(text_member_or(object, "i", "none"), "none");
  EXPECT_EQ(text_member_or(object, "t"), "x");
  // Key `i` exists, so this message comes from its kind and the next one from its sign.
  EXPECT_THAT([&] { text_member(object, "i", "job"); },
              ::testing::ThrowsMessage<JsonMemberError>(::testing::StrEq("job i is not a text")));
  EXPECT_THAT([&] { unsigned_member(object, "i"); },
              ::testing::ThrowsMessage<JsonMemberError>(
                  ::testing::StrEq("i is not a non-negative integer")));
  EXPECT_THAT(
      [&] { bool_member(object, "missing"); },
      ::testing::ThrowsMessage<JsonMemberError>(::testing::StrEq("missing is not a boolean")));
  EXPECT_THROW(text_member(Json(1), "t"), JsonMemberError);  // not an object at all
}

TEST(JsonMembers, LenientReadsCountMissingOrMistypedMembersAsAbsent) {
  // `big` is 2^64, one above the largest uint64: an integer by kind that neither integer accessor
  // can give.
  const Json object =
      parse_json(R"({"t": "x", "i": -3, "u": 5, "big": 18446744073709551616, "n": null})");
  EXPECT_EQ(optional_text_member(object, "t"), "x");
  EXPECT_EQ(optional_integer_member(object, "i"), -3);
  EXPECT_EQ(optional_unsigned_member(object, "u"), 5u);
  EXPECT_EQ(member_or_null(object, "i"), Json(-3));
  struct Case {
    const char* name;
    Json object;
    const char* key;
  };
  for (const Case& c : std::vector<Case>{
           {"absent", object, "missing"},
           {"null", object, "n"},
           {"beyond 64 bits", object, "big"},
           {"not an object", Json(JsonArray{Json(1)}), "t"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(optional_integer_member(c.object, c.key), std::nullopt);
    EXPECT_EQ(optional_unsigned_member(c.object, c.key), std::nullopt);
    EXPECT_EQ(optional_text_member(c.object, c.key), std::nullopt);
  }
  EXPECT_EQ(optional_unsigned_member(object, "i"), std::nullopt);  // negative
  EXPECT_EQ(optional_text_member(object, "i"), std::nullopt);      // another kind
  EXPECT_EQ(optional_integer_member(object, "t"), std::nullopt);
  EXPECT_TRUE(member_or_null(object, "missing").is_null());
  // A text has no members, so the lookup gives null instead of failing.
  EXPECT_TRUE(member_or_null(Json("text"), "t").is_null());
}

}  // namespace
}  // namespace base
