/*
 * Checks the JSON reader, value type and writer against tables of expected results and against
 * each other: accepted texts are written back and compared, and some are read a second time.
 * Expected failures go through parse_error, which turns the thrown error into a value whose
 * reason, offset and repeated key can be compared. Small builders make the large documents whose
 * sizes straddle the reader's block boundaries. Several tests also rely on running under
 * sanitizers, since a leak or a read of freed memory need not upset an assertion. The tests share
 * no mutable state and can run in any order.
 */
#include "base/json.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace base {

// GoogleTest finds this by argument-dependent lookup when it reports a failed comparison, so it
// must stay in `base` itself: inside the unnamed namespace below it would not be found.
void PrintTo(const Json& value, std::ostream* out) {
  // The writer throws for texts that are not UTF-8. Catching that here keeps the report of the
  // original failure from being replaced by an exception.
  try {
    *out << write_json(value);
  } catch (const std::exception&) {
    *out << "<unwritable JSON>";
  }
}

namespace {

using Reason = JsonParseError::Reason;
using testing::HasSubstr;

// Lets a failed comparison show the reason's name instead of a bare number.
const char* reason_name(Reason reason) {
  switch (reason) {
    case Reason::Syntax:
      return "Syntax";
    case Reason::InvalidUtf8:
      return "InvalidUtf8";
    case Reason::LoneSurrogate:
      return "LoneSurrogate";
    case Reason::DuplicateKey:
      return "DuplicateKey";
    case Reason::TooLarge:
      return "TooLarge";
    case Reason::TooDeep:
      return "TooDeep";
  }
  // Reached only for a value that no case lists. Leaving out a `default` lets the compiler warn
  // when an enumerator is added without a name.
  return "?";
}

// Parses `text` expecting a failure; returns the error.
JsonParseError parse_error(std::string_view text, const JsonReadOptions& options = {}) {
  try {
    parse_json(text, options);
  } catch (const JsonParseError& error) {
    // Returned by value, because the caught exception object does not outlive its handler.
    return error;
  }
  // A non-fatal failure, since this function must return something. The placeholder error below
  // lets the caller go on; the test has already been marked as failed.
  ADD_FAILURE() << "parsed without error: " << text;
  return JsonParseError(Reason::Syntax, 0, "none");
}

// A depth of 2 gives "[[]]". A depth of 0 gives an empty text, which is not a valid document.
std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Each array element takes this much room, so a new field that makes Json larger is caught here.
TEST(Json, ValueIsCompact) { EXPECT_EQ(sizeof(Json), 16u); }

TEST(JsonParse, ValidDocumentsWriteBackCompactly) {
  // `written` is the compact form, which differs from `text` where white space, escapes or the
  // spelling of a number is not kept.
  struct Case {
    std::string text;
    std::string written;
  };
  // Numbers with a fraction or exponent become doubles, and the digits and the exponent must be
  // weighed together. 123456789 followed by 400 zeros and e-10 is about 1.2e398, beyond the range
  // of a double, hence Infinity; 400 zeros after the point and then 1e50 give 1e-351, which rounds
  // to 0.0. Integers beyond 64 bits keep all their digits instead.
  const std::vector<Case> cases = {
      {" \t\r\n{\"a\" : [1, 2.5, \"x\", true, false, null] , \"b\":{}}\n ",
       R"({"a":[1,2.5,"x",true,false,null],"b":{}})"},
      {"[]", "[]"},
      {"[[],{},[[]]]", "[[],{},[[]]]"},
      {R"({"":""})", R"({"":""})"},
      {R"("\"\\\/\b\f\n\r\t\u0001\u001F")", R"("\"\\/\b\f\n\r\t\u0001\u001f")"},
      {R"("\u00e9\u20AC\ud83d\ude00")", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"\"\xc3\xa9\xf0\x9f\x98\x80\"", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
      {R"("\u0000")", R"("\u0000")"},
      {R"("a\u007fb")",
       "\"a\x7f"
       "b\""},
      {"-0", "0"},
      {"-0.0", "-0.0"},
      {"0.5e1", "5.0"},
      {"1E+2", "100.0"},
      {"1e-7", "1e-07"},
      {"2.50", "2.5"},
      {"1e400", "Infinity"},
      {"-1e400", "-Infinity"},
      {"1e-400", "0.0"},
      {"-1e-400", "-0.0"},
      {"123456789" + std::string(400, '0') + "e-10", "Infinity"},
      {"0." + std::string(400, '0') + "1e50", "0.0"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775808", "9223372036854775808"},
      {"-9223372036854775809", "-9223372036854775809"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Json value = parse_json(c.text);
    EXPECT_EQ(write_json(value), c.written);
    // The option is needed because 1e400 is written as Infinity, a literal the default options
    // refuse to read back.
    EXPECT_EQ(parse_json(write_json(value), {.allow_nonfinite = true}), value);
  }
}

TEST(JsonParse, InvalidDocumentsReportReasonAndOffset) {
  struct Case {
    std::string text;
    Reason reason;
    std::size_t offset;
  };
  // The offset depends on the fault. A container cut short is reported at the end of the text, so
  // "[1,2" gives 4. A malformed number or literal, or an unclosed string, is reported where it
  // starts. A raw control character is reported at its own byte and a bad escape at its backslash.
  // Text left over after a complete value is reported where it begins: "0x10" reads 0 and stops at
  // 1. A repeated key is reported at its second opening quote.
  const std::vector<Case> cases = {
      {"", Reason::Syntax, 0},
      {"   ", Reason::Syntax, 3},
      {"[", Reason::Syntax, 1},
      {"[1,2", Reason::Syntax, 4},
      {"[1,]", Reason::Syntax, 3},
      {"[1 2]", Reason::Syntax, 3},
      {"{\"a\":1", Reason::Syntax, 6},
      {"{\"a\":1,}", Reason::Syntax, 7},
      {"{1:2}", Reason::Syntax, 1},
      {"{\"a\" 1}", Reason::Syntax, 5},
      {"[1] x", Reason::Syntax, 4},
      {"1 2", Reason::Syntax, 2},
      {"nulll", Reason::Syntax, 4},
      {"tru", Reason::Syntax, 0},
      {"True", Reason::Syntax, 0},
      {"01", Reason::Syntax, 0},
      {"-01", Reason::Syntax, 0},
      {"+1", Reason::Syntax, 0},
      {".5", Reason::Syntax, 0},
      {"1.", Reason::Syntax, 0},
      {"1.e5", Reason::Syntax, 0},
      {"1e", Reason::Syntax, 0},
      {"1e+", Reason::Syntax, 0},
      {"-", Reason::Syntax, 0},
      {"[-]", Reason::Syntax, 1},
      {"0x10", Reason::Syntax, 1},
      {"NaN", Reason::Syntax, 0},
      {"Infinity", Reason::Syntax, 0},
      {"-Infinity", Reason::Syntax, 0},
      {"\"abc", Reason::Syntax, 0},
      {"\"ab\\", Reason::Syntax, 0},
      {"\"a\x01\"", Reason::Syntax, 2},
      {"\"a\nb\"", Reason::Syntax, 2},
      {"\"\\x\"", Reason::Syntax, 1},
      {"\"\\u12G4\"", Reason::Syntax, 1},
      {"\"\\u12\"", Reason::Syntax, 1},
      {"'a'", Reason::Syntax, 0},
      {"\xef\xbb\xbf[]", Reason::Syntax, 0},  // a byte order mark is not white space
      {"\f[]", Reason::Syntax, 0},
      {std::string("[\0]", 3), Reason::Syntax, 1},
      {"\"\\ud800\"", Reason::LoneSurrogate, 1},
      {"\"\\udc00\"", Reason::LoneSurrogate, 1},
      {"\"x\\ud800\\u0041\"", Reason::LoneSurrogate, 2},
      {"\"\\ud800\\ud800\"", Reason::LoneSurrogate, 1},
      {"[\"\xc3\x28\"]", Reason::InvalidUtf8, 2},
      {"\xc0\xaf", Reason::InvalidUtf8, 0},              // overlong
      {"\"\xe0\x80\xaf\"", Reason::InvalidUtf8, 1},      // overlong
      {"\"\xed\xa0\x80\"", Reason::InvalidUtf8, 1},      // encoded surrogate
      {"\"\xf4\x90\x80\x80\"", Reason::InvalidUtf8, 1},  // beyond U+10FFFF
      {"\"\xe2\x82\"", Reason::InvalidUtf8, 1},          // truncated
      {"\"\x80\"", Reason::InvalidUtf8, 1},              // stray continuation byte
      {"[1] \xff", Reason::InvalidUtf8, 4},              // checked before the grammar
      {"{\"a\":1,\"a\":2}", Reason::DuplicateKey, 7},
  };
  for (const Case& c : cases) {
    // PrintToString escapes control characters and stray bytes, which many of these texts contain,
    // so the trace stays readable.
    SCOPED_TRACE(testing::PrintToString(c.text));
    const JsonParseError error = parse_error(c.text);
    EXPECT_STREQ(reason_name(error.reason()), reason_name(c.reason));
    EXPECT_EQ(error.offset(), c.offset);
    EXPECT_THAT(error.what(), HasSubstr("at byte " + std::to_string(c.offset)));
  }
}

TEST(JsonParse, NonFiniteLiteralsOnlyWhenAllowed) {
  const Json value = parse_json("[NaN, Infinity, -Infinity, -1]", {.allow_nonfinite = true});
  EXPECT_TRUE(std::isnan(value.at(0).as_float()));
  EXPECT_EQ(value.at(1).as_float(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(value.at(2).as_float(), -std::numeric_limits<double>::infinity());
  // A minus sign can start either -Infinity or a number, so allowing the literals must not disturb
  // ordinary negative numbers.
  EXPECT_EQ(value.at(3).to_int64(), -1);
  EXPECT_EQ(write_json(value), "[NaN,Infinity,-Infinity,-1]");
  // Allowing the literals admits only the exact spellings NaN, Infinity and -Infinity: other
  // letter case, short forms, trailing letters and a signed NaN remain syntax errors.
  for (const char* text : {"nan", "inf", "-inf", "Infinityx", "-NaN"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_error(text, {.allow_nonfinite = true}).reason(), Reason::Syntax);
  }
}

TEST(JsonParse, SizeBoundIsCheckedBeforeParsing) {
  // Malformed beyond the limit, yet the size is what is reported.
  const JsonParseError error = parse_error("[\xff\xff\xff]", {.max_bytes = 4});
  EXPECT_EQ(error.reason(), Reason::TooLarge);
  // The bound is inclusive: this document has exactly four bytes, while the one above has five.
  EXPECT_EQ(parse_json("[12]", {.max_bytes = 4}), Json(JsonArray{12}));
}

TEST(JsonParse, DuplicateKeysRejectedWithTheFirstRepeatedKey) {
  struct Case {
    std::string text;
    std::string key;
    std::size_t offset;
  };
  std::string many = "{";
  for (int i = 0; i < 40; ++i) many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // The text built so far ends in a comma, so its length is the offset at which the repeated key's
  // opening quote will stand.
  const std::size_t repeat_offset = many.size();
  many += "\"k2\":0}";
  // The repeat that comes first in the text is reported, not the repeat of the earliest key: in
  // the first case "y" returns at byte 13, before "x" does. The 40 members of `many` test the same
  // rule on a larger object.
  const std::vector<Case> cases = {
      {R"({"x":1,"y":2,"y":3,"x":4})", "y", 13},
      {R"({"x":1,"y":2,"x":3,"y":4})", "x", 13},
      // An inner object is complete, and checked, before its parent.
      {R"({"a":1,"a":{"b":1,"b":2}})", "b", 18},
      // The key is reported decoded.
      {R"({"\u00e9":1,"é":2})", "\xc3\xa9", 12},
      {many, "k2", repeat_offset},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const JsonParseError error = parse_error(c.text);
    EXPECT_EQ(error.reason(), Reason::DuplicateKey);
    EXPECT_EQ(error.duplicate_key(), c.key);
    EXPECT_EQ(error.offset(), c.offset);
  }
  // The object is checked once complete, so a fault later inside it comes first.
  EXPECT_EQ(parse_error(R"({"a":1,"a":2,})").reason(), Reason::Syntax);
  // Same keys in different objects are not repeats.
  EXPECT_NO_THROW(parse_json(R"([{"a":1},{"a":2,"b":{"a":3}}])"));
}

TEST(JsonParse, DuplicateKeysLastWinsAtTheFirstPosition) {
  const JsonReadOptions last_wins{.duplicate_keys = JsonReadOptions::DuplicateKeys::LastWins};
  const Json small = parse_json(R"({"a":1,"b":2,"a":3,"c":4,"b":5})", last_wins);
  // The later value takes the place of the earlier one: "a" becomes 3 and "b" becomes 5, yet both
  // stay ahead of "c", which was read before the second "b".
  EXPECT_EQ(write_json(small), R"({"a":3,"b":5,"c":4})");

  std::string text = "{";
  for (int i = 0; i < 100; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += R"("k3":"late","k99":null})";
  const Json large = parse_json(text, last_wins);
  // 102 members are read and two of them repeat earlier keys, so 100 remain. The positions checked
  // below show that "k3" and "k99" did not move to the end.
  ASSERT_EQ(large.size(), 100u);
  EXPECT_EQ(large.as_object().members()[3].key, "k3");
  EXPECT_EQ(*large.find("k3"), Json("late"));
  EXPECT_EQ(large.as_object().members()[99].value, Json());
  EXPECT_EQ(*large.find("k50"), Json(50));
}

TEST(JsonParse, NestingBoundFailsCleanly) {
  // A hostile document a million levels deep.
  const std::string hostile(1'000'000, '[');
  const JsonParseError error = parse_error(hostile);
  EXPECT_EQ(error.reason(), Reason::TooDeep);
  // Offsets count from zero, so this is the 513th bracket, the first one past the default depth of
  // 512. Reading stops there and never reaches the rest of the million.
  EXPECT_EQ(error.offset(), 512u);

  EXPECT_NO_THROW(parse_json(nested_arrays(512)));
  EXPECT_EQ(parse_error(nested_arrays(513)).reason(), Reason::TooDeep);
  // The outer object is level 1, the array at byte 5 is level 2, and the object at byte 6 would be
  // level 3.
  EXPECT_EQ(parse_error(R"({"a":[{"b":1}]})", {.max_depth = 2}).offset(), 6u);
  // Only containers count towards the depth, so a bare number passes even with a bound of zero.
  EXPECT_EQ(parse_json("7", {.max_depth = 0}), Json(7));
  EXPECT_EQ(parse_error("[]", {.max_depth = 0}).reason(), Reason::TooDeep);
}

TEST(JsonParse, VeryDeepValuesAreCopiedComparedWrittenAndFreedWithoutRecursion) {
  // Deep enough that any recursion of a few dozen bytes a level would exhaust an 8 MiB stack.
  const std::string arrays = nested_arrays(300'000);
  std::string objects;
  // Each round opens an object and an array, so this text is 200,000 levels deep and makes every
  // step switch between the two kinds of container.
  for (int i = 0; i < 100'000; ++i) objects += "{\"a\":[";
  objects += "1";
  for (int i = 0; i < 100'000; ++i) objects += "]}";
  for (const std::string* text : std::vector<const std::string*>{&arrays, &objects}) {
    const Json value = parse_json(*text, {.max_depth = 1'000'000});
    Json copy = value;
    EXPECT_TRUE(copy == value);
    EXPECT_EQ(write_json(copy), *text);
    Json moved = std::move(copy);
    moved = Json(1);  // releases the deep tree
    EXPECT_EQ(moved, Json(1));
  }
}

// The reader keeps pending elements in blocks of 256, 1024, 4096, 16384 and then 65536 values
// (members: 73, 292, 1170, 4681, then 18724); containers that start, end or repeat at those
// boundaries must come out whole and in order.
std::string numbers(std::size_t count, std::size_t first = 0) {
  // `first` shifts the values: numbers(3, 7) gives [7,8,9]. A count of zero gives [].
  std::string text = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    text += std::to_string(first + i);
  }
  return text + "]";
}

// `value` is JSON text placed as it is after every key, so it may be a whole container, and a
// string must bring its own quotes. members(2) gives {"k0":1,"k1":1}.
std::string members(std::size_t count, const std::string& value = "1") {
  std::string text = "{";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    text += "\"k" + std::to_string(i) + "\":" + value;
  }
  return text + "}";
}

// Large objects closing while the members of the objects around them are still pending, so that
// their members start part-way into the reader's blocks, and repeats among them.
TEST(JsonParse, LargeObjectsNestedInOpenObjectsKeepEveryMember) {
  std::string text = "{";
  // These 150 members are still pending when "inner" opens: they fill the first block of 73 and
  // part of the second.
  for (int i = 0; i < 150; ++i) text += "\"o" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"inner\":" + members(700, R"({"n":[1,"a long enough text"]})") + ",\"escaped\":{";
  for (int i = 0; i < 40; ++i) {
    // The source spells each key with an escape, so the stored key must be the decoded text; the
    // lookup further down uses the decoded bytes.
    text += (i > 0 ? ",\"" : "\"") + std::string("\\u00e9") + std::to_string(i) + "\":1";
  }
  text += "}}";
  const Json value = parse_json(text);
  ASSERT_EQ(value.size(), 152u);
  const Json& inner = value.at("inner");
  ASSERT_EQ(inner.size(), 700u);
  for (std::size_t i = 0; i < 700; ++i) {
    const std::string key = "k" + std::to_string(i);
    ASSERT_EQ(inner.as_object().members()[i].key, key);
    ASSERT_EQ(inner.find(key), &inner.as_object().members()[i].value);
  }
  EXPECT_EQ(value.at("escaped").size(), 40u);
  EXPECT_EQ(value.at("escaped").at(std::string("\xc3\xa9") + "39"), Json(1));
  EXPECT_EQ(value.at("o149"), Json(149));
  // A member of the inner object must not end up in the object around it.
  EXPECT_EQ(value.find("k0"), nullptr);

  // The same with a repeat in the inner object: reported at its place, or the later value wins.
  std::string repeated = text;
  // "k650" occurs once, and its replacement has the same length, so no later offset moves. The
  // inner object then holds "k649" twice in a row, the second time at `at`.
  const std::size_t at = repeated.find("\"k650\"");
  repeated.replace(at, 6, "\"k649\"");
  const JsonParseError error = parse_error(repeated);
  EXPECT_EQ(error.reason(), Reason::DuplicateKey);
  EXPECT_EQ(error.duplicate_key(), "k649");
  EXPECT_EQ(error.offset(), at);
  const Json last =
      parse_json(repeated, {.duplicate_keys = JsonReadOptions::DuplicateKeys::LastWins});
  // One of the 700 members is merged into its predecessor, which leaves 699, and "k650" no longer
  // exists as a key.
  EXPECT_EQ(last.at("inner").size(), 699u);
  EXPECT_EQ(last.at("inner").find("k650"), nullptr);
  EXPECT_EQ(last.at("inner").as_object().members()[649].key, "k649");
}

TEST(JsonParse, ContainersAcrossPendingBlocksComeOutWhole) {
  std::vector<std::string> texts;
  // The sizes follow the running totals of the blocks: 256, then 256 + 1024 = 1280, then 5376,
  // 21760 and 87296. Some are also taken one off the boundary, and 200000 needs further blocks of
  // the largest size.
  for (std::size_t size : {255u, 256u, 257u, 1280u, 1281u, 5376u, 21760u, 87296u, 200000u}) {
    texts.push_back(numbers(size));
  }
  // An inner array that starts just before, at or after a block boundary, and sibling arrays
  // opening and closing across the same boundary again and again.
  for (std::size_t before : {254u, 255u, 256u, 1279u, 1280u}) {
    std::string text = numbers(before);
    // Removes the closing bracket so that more elements can follow the first `before` numbers.
    text.pop_back();
    text += ",[1,2,3]," + numbers(2000, 7) + ",[],[[4],[5,6]]";
    for (int i = 0; i < 50; ++i) text += ",[8,9]";
    texts.push_back(text + "]");
  }
  // The same running totals for members: 73, then 73 + 292 = 365, then 1535, 6216 and 24940.
  for (std::size_t size : {72u, 73u, 74u, 365u, 366u, 1535u, 6216u, 24940u, 50000u}) {
    texts.push_back(members(size));
  }
  texts.push_back("[" + members(300, "[1,{\"a\":[]}]") + "," + members(80, members(3)) + "]");
  for (const std::string& text : texts) {
    // Only the start of the text goes into the trace, since the longest ones exceed a megabyte.
    SCOPED_TRACE(text.substr(0, 40) + "... of " + std::to_string(text.size()) + " bytes");
    const Json value = parse_json(text);
    // The builders already produce the writer's compact form, so a lost, repeated or misplaced
    // element shows up as a difference in the text.
    ASSERT_EQ(write_json(value), text);
  }
  const Json big = parse_json(numbers(200000));
  EXPECT_EQ(big.size(), 200000u);
  EXPECT_EQ(big.at(65535), Json(65535));
  EXPECT_EQ(big.at(199999), Json(199999));
  const Json wide = parse_json(members(50000));
  EXPECT_EQ(wide.find("k18723"), &wide.as_object().members()[18723].value);
}

TEST(JsonParse, FailuresWithManyPendingValuesReleaseThem) {
  // Unfinished containers holding values of every kind that owns storage: the sanitizer's leak
  // check tells whether everything read so far is released.
  const std::string element =
      R"(["a long enough text",{"k":[1,2]},{},[],"short",1e5,123456789012345678901234567890])";
  std::string open = "[";
  for (int i = 0; i < 3000; ++i) open += element + ",";
  // The text ends after a comma, so 3000 finished elements are pending in an array that never
  // closes. The next line adds an object that has one finished member and a key without a value.
  EXPECT_EQ(parse_error(open).reason(), Reason::Syntax);
  EXPECT_EQ(parse_error(open + "{\"a\":" + element + ",\"b\":").reason(), Reason::Syntax);

  // A repeat found while the members of a large object are being placed.
  std::string repeated = members(30000, element);
  // Turns the closing brace into a comma so that one more member can be added, a repeat of a key
  // read long before.
  repeated.back() = ',';
  repeated += "\"k20000\":" + element + "}";
  const JsonParseError error = parse_error("[" + element + "," + repeated + "]");
  EXPECT_EQ(error.reason(), Reason::DuplicateKey);
  EXPECT_EQ(error.duplicate_key(), "k20000");
  // rfind picks the second "k20000", the one reported. The 2 stands for the opening bracket and
  // the comma around the element in front of the object.
  EXPECT_EQ(error.offset(), element.size() + 2 + repeated.rfind("\"k20000\""));
}

TEST(JsonValue, EmptyContainersBehaveAsContainers) {
  // Empty arrays and objects, however made, read as empty, compare, copy and grow.
  std::vector<Json> arrays = {Json::array(), Json(JsonArray{}), parse_json("[]")};
  std::vector<Json> objects = {Json::object(), Json(JsonObject{}), parse_json("{}")};
  for (std::size_t i = 0; i < arrays.size(); ++i) {
    SCOPED_TRACE(i);
    Json& array = arrays[i];
    Json& object = objects[i];
    const Json& const_array = array;
    const Json& const_object = object;
    EXPECT_TRUE(const_array.as_array().empty());
    EXPECT_TRUE(const_object.as_object().empty());
    EXPECT_EQ(const_object.as_object().begin(), const_object.as_object().end());
    EXPECT_EQ(const_array.size(), 0u);
    EXPECT_EQ(const_object.find("a"), nullptr);
    EXPECT_EQ(object.find("a"), nullptr);
    EXPECT_THROW(const_array.at(0), std::out_of_range);
    EXPECT_EQ(write_json(array), "[]");
    EXPECT_EQ(write_json(object), "{}");
    EXPECT_EQ(array, parse_json("[]"));
    EXPECT_NE(array, object);

    // A copy made while empty stays apart from the original as either grows.
    Json array_copy = array;
    Json object_copy = const_object;
    array.as_array().push_back(1);
    object["a"] = 2;
    EXPECT_EQ(write_json(array), "[1]");
    EXPECT_EQ(write_json(object), R"({"a":2})");
    EXPECT_EQ(write_json(array_copy), "[]");
    EXPECT_EQ(write_json(object_copy), "{}");
    // The returned value is the member just stored, so it can be compared directly.
    EXPECT_TRUE(object_copy.as_object().insert_or_assign("b", 3) == Json(3));
    EXPECT_EQ(write_json(object_copy), R"({"b":3})");
    EXPECT_TRUE(object.as_object().erase("a"));
    EXPECT_EQ(object, Json::object());  // emptied again, still an object
    EXPECT_FALSE(Json::object().as_object().erase("a"));
  }
  // Empty containers inside values: copied, compared, written and released.
  const Json nested = parse_json(R"({"a":[],"b":{},"c":[[],{},[{}]],"d":{"e":[]}})");
  Json copy = nested;
  EXPECT_EQ(copy, nested);
  // Turns the empty object inside "c" into {"x":[]}. The next line appends a default value, which
  // is null. Both changes must stay out of `nested`, as the second comparison below shows.
  copy["c"].as_array()[1]["x"] = JsonArray{};
  copy["d"]["e"].as_array().emplace_back();
  EXPECT_EQ(write_json(copy), R"({"a":[],"b":{},"c":[[],{"x":[]},[{}]],"d":{"e":[null]}})");
  EXPECT_EQ(write_json(nested), R"({"a":[],"b":{},"c":[[],{},[{}]],"d":{"e":[]}})");
  Json moved = std::move(copy);
  // The source lies inside the value being replaced, so its contents must survive the release of
  // the rest.
  moved = moved["c"];
  EXPECT_EQ(write_json(moved), R"([[],{"x":[]},[{}]])");
}

TEST(JsonValue, ShortTextsAreHeldInPlace) {
  struct Case {
    const char* name;
    Json value;
    std::string text;
  };
  // Six bytes is the longest text held in place, so the cases lie on both sides of that limit. The
  // length counts bytes, not characters: the multibyte case has two characters and five bytes. A
  // NUL inside a text must not end it.
  const std::vector<Case> cases = {
      {"empty", Json(""), ""},
      {"one byte", Json(std::string("a")), "a"},
      {"NUL inside", parse_json(R"("a\u0000b")"), std::string("a\0b", 3)},
      {"longest in place", Json(std::string_view("abcdef")), "abcdef"},
      {"one byte more", parse_json(R"("abcdefg")"), "abcdefg"},
      {"multibyte", parse_json("\"\xc3\xa9\xe2\x82\xac\""), "\xc3\xa9\xe2\x82\xac"},
      {"long", Json(std::string(40, 'x')), std::string(40, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value, Json(c.text));
    EXPECT_NE(c.value, Json(c.text + "!"));
    EXPECT_EQ(write_json(c.value), write_json(Json(std::string(c.text))));
    // The text given out is the same object on every call, and lives as long as the value.
    const std::string& first = c.value.as_string();
    EXPECT_EQ(first, c.text);
    // Equal content is not enough: callers may keep the reference, so a second call must not build
    // another string.
    EXPECT_EQ(&c.value.as_string(), &first);
    Json copy = c.value;
    EXPECT_EQ(copy.as_string(), c.text);
    Json moved = std::move(copy);
    EXPECT_EQ(moved.as_string(), c.text);
    moved = Json(1);
    // Releasing the text taken over by `moved` must leave the value it was copied from intact.
    EXPECT_EQ(c.value.as_string(), c.text);
  }
  // A short text asked for while it is moved around keeps giving the same object.
  Json value("xyz");
  const std::string* address = &value.as_string();
  Json moved = std::move(value);
  // Moving the value hands over the string already given out instead of making a new one, so the
  // pointer taken before the move still holds.
  EXPECT_EQ(&moved.as_string(), address);
}

TEST(JsonValue, ShortTextsReadFromManyThreadsGiveOneText) {
  const Json values = parse_json(R"(["a","bb","","cccccc","dddddd",7,"eeeeeee"])");
  constexpr int THREADS = 8;
  std::vector<std::vector<const std::string*>> seen(THREADS);
  {
    // std::jthread joins in its destructor, so the end of this block waits for every reader before
    // the results are compared. Each thread writes only to its own entry of `seen`, which has its
    // full size from the start.
    std::vector<std::jthread> readers;
    for (int t = 0; t < THREADS; ++t) {
      readers.emplace_back([&, t] {
        for (const Json& value : values.as_array()) {
          // The number 7 gets a null pointer, which keeps the positions in all the lists aligned.
          seen[t].push_back(value.is_string() ? &value.as_string() : nullptr);
        }
      });
    }
  }
  // Compares addresses: even if several threads ask for a text for the first time at once, all
  // must be given the same string object.
  for (int t = 1; t < THREADS; ++t) EXPECT_EQ(seen[t], seen[0]);
  EXPECT_EQ(*seen[0][3], "cccccc");
}

TEST(JsonValue, BigIntegersAreExact) {
  const Json big = parse_json("[18446744073709551615, 18446744073709551616, -9223372036854775809]");
  EXPECT_TRUE(big.at(0).is_big_integer());
  // 2^64 - 1 fits an unsigned 64-bit integer but not a signed one, so it is held as a big integer
  // and still converts. The next element, 2^64, fits neither, and only its digits or a double can
  // be had.
  EXPECT_EQ(big.at(0).to_uint64(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(big.at(0).to_int64(), std::nullopt);
  EXPECT_EQ(big.at(1).to_uint64(), std::nullopt);
  EXPECT_EQ(big.at(1).integer_text(), "18446744073709551616");
  EXPECT_EQ(big.at(2).to_uint64(), std::nullopt);
  EXPECT_EQ(big.at(0), Json(std::numeric_limits<std::uint64_t>::max()));
  EXPECT_EQ(big.at(1).number_as_double(), 18446744073709551616.0);
  // A one followed by 400 zeros is beyond the range of a double. Converting it throws, whereas the
  // reader turns the float 1e400 into Infinity.
  EXPECT_THROW(Json::integer_from_text("1" + std::string(400, '0')).number_as_double(),
               std::overflow_error);

  // int64 values are never held as text, however they were made.
  EXPECT_FALSE(Json(std::uint64_t{9223372036854775807u}).is_big_integer());
  EXPECT_FALSE(Json::integer_from_text("-9223372036854775808").is_big_integer());
  // A negative zero exists only for floats, so as an integer it becomes plain 0.
  EXPECT_EQ(Json::integer_from_text("-0"), Json(0));
  EXPECT_EQ(Json::integer_from_text("42").to_int64(), 42);
  EXPECT_EQ(Json(-5).to_uint64(), std::nullopt);
  EXPECT_EQ(Json(-5).integer_text(), "-5");
  // Only the JSON spelling of an integer is taken: an optional minus and digits without a leading
  // zero. Spaces, a plus sign, a fraction, an exponent and other bases are refused.
  for (const char* text : {"", "-", "01", "+1", "1.0", "1e3", " 1", "0x1", "--1", "1a"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(Json::integer_from_text(text), std::invalid_argument);
  }
  EXPECT_EQ(Json(2.0).to_int64(), std::nullopt);  // a float is not an integer
}

TEST(JsonValue, EqualityRules) {
  const auto big = [](const char* text) { return Json::integer_from_text(text); };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    Json a;
    Json b;
    bool equal;
  };
  // Numbers are compared by exact value, not by converting the integer to a double. 2^53 + 1 would
  // round to 2^53 and the largest int64 to 2^63, and each pair would then wrongly compare equal.
  // Likewise an integer of 401 digits is finite and must differ from infinity.
  const std::vector<Case> cases = {
      {"integer and integral float", Json(1), Json(1.0), true},
      {"integer and fractional float", Json(1), Json(1.5), false},
      {"true is not 1", Json(true), Json(1), false},
      {"false is not 0", Json(false), Json(0.0), false},
      {"null is not false", Json(), Json(false), false},
      {"NaN is not NaN", Json(nan), Json(nan), false},
      {"zeros", Json(0.0), Json(-0.0), true},
      {"2^53+1 against 2^53 as float", Json(9007199254740993), Json(9007199254740992.0), false},
      {"2^53 exactly", Json(9007199254740992), Json(9007199254740992.0), true},
      {"int64 max against 2^63 float", Json(9223372036854775807), Json(9223372036854775808.0),
       false},
      {"int64 min against -2^63 float", Json(std::numeric_limits<std::int64_t>::min()),
       Json(-9223372036854775808.0), true},
      {"big integer and equal float", big("100000000000000000000"), Json(1e20), true},
      {"2^64", big("18446744073709551616"), Json(18446744073709551616.0), true},
      {"big integer off by one", big("18446744073709551617"), Json(18446744073709551616.0), false},
      {"huge integer and infinity", big(("1" + std::string(400, '0')).c_str()),
       Json(std::numeric_limits<double>::infinity()), false},
      {"big integers", big("123456789012345678901234567890"),
       parse_json("123456789012345678901234567890"), true},
      {"text is not a number", Json("1"), Json(1), false},
      {"empty object and array", Json::object(), Json::array(), false},
      {"member order ignored", parse_json(R"({"a":1,"b":[1,{"c":2,"d":3}]})"),
       parse_json(R"({"b":[1.0,{"d":3,"c":2}],"a":1})"), true},
      {"element order kept", parse_json("[1,2]"), parse_json("[2,1]"), false},
      {"missing member", parse_json(R"({"a":1,"b":2})"), parse_json(R"({"a":1,"c":2})"), false},
      {"nested difference", parse_json(R"([{"a":[1,2,3]}])"), parse_json(R"([{"a":[1,2,4]}])"),
       false},
      {"nested kinds", parse_json("[[]]"), parse_json("[{}]"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a == c.b, c.equal);
    // Checked both ways round, because the two sides can be held in different forms, such as an
    // integer and a float.
    EXPECT_EQ(c.b == c.a, c.equal);
    EXPECT_EQ(c.a != c.b, !c.equal);
  }
}

TEST(JsonValue, ObjectLookupInAMillionMembers) {
  constexpr int COUNT = 1'000'000;
  JsonObject object;
  for (int i = 0; i < COUNT; ++i) object.insert_or_assign("key-" + std::to_string(i), Json(i));
  ASSERT_EQ(object.size(), static_cast<std::size_t>(COUNT));
  for (int i = 0; i < COUNT; ++i) {
    const Json* found = object.find("key-" + std::to_string(i));
    ASSERT_NE(found, nullptr) << i;
    ASSERT_EQ(found->to_int64(), i);
  }
  EXPECT_EQ(object.find("key-1000000"), nullptr);
  EXPECT_EQ(object.find(""), nullptr);

  // Replacing keeps the position; erasing keeps the order of the rest and the lookup sound.
  object.insert_or_assign("key-10", Json("ten"));
  EXPECT_EQ(object.members()[10].value, Json("ten"));
  EXPECT_TRUE(object.erase("key-5"));
  EXPECT_FALSE(object.erase("key-5"));
  // The members behind the erased one move down by one, so position 5 now holds "key-6". The last
  // key is looked up below because its position has changed too.
  EXPECT_EQ(object.members()[5].key, "key-6");
  EXPECT_EQ(object.find("key-5"), nullptr);
  EXPECT_EQ(*object.find("key-999999"), Json(999999));
  EXPECT_EQ(object.size(), static_cast<std::size_t>(COUNT - 1));
}

TEST(JsonValue, ObjectIndexStaysSoundAcrossItsSizeThreshold) {
  JsonObject object;
  for (int i = 0; i < 20; ++i) {
    object["m" + std::to_string(i)] = Json(i);
    // Looking up every earlier key after each insertion catches an index that misses members
    // present before it was built.
    for (int k = 0; k <= i; ++k) ASSERT_EQ(*object.find("m" + std::to_string(k)), Json(k));
  }
  JsonObject copy = object;
  for (int i = 19; i >= 0; i -= 2) {
    ASSERT_TRUE(object.erase("m" + std::to_string(i)));
    for (int k = 0; k < 20; ++k) {
      // Odd members are erased from "m19" downwards and even ones stay. After the step with i =
      // 15, "m15", "m17" and "m19" are gone, while "m13" and all the even ones are found.
      const bool present = k % 2 == 0 || k < i;
      ASSERT_EQ(object.find("m" + std::to_string(k)) != nullptr, present) << i << " " << k;
    }
  }
  EXPECT_EQ(object.size(), 10u);
  EXPECT_EQ(object.members().front().key, "m0");
  EXPECT_EQ(object.members().back().key, "m18");
  // The copy was made before the erasures and must still find all 20 members.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(*copy.find("m" + std::to_string(i)), Json(i));
  // A repeated key in an initializer list follows the rule of assignment: the later value, 3,
  // lands at the first position.
  EXPECT_EQ(JsonObject({{"a", 1}, {"b", 2}, {"a", 3}}).members()[0].value, Json(3));

  // Copies made by assignment and through a value keep their own, sound index.
  JsonObject assigned = object;
  // The target already holds ten members, so its old index has to give way to one that fits the
  // twenty copied in.
  assigned = copy;
  Json holder = Json(copy);
  const Json holder_copy = holder;
  copy.insert_or_assign("m0", Json("changed"));
  for (int i = 0; i < 20; ++i) {
    const std::string key = "m" + std::to_string(i);
    EXPECT_EQ(*assigned.find(key), Json(i));
    EXPECT_EQ(*holder_copy.find(key), Json(i));
  }
  EXPECT_EQ(*copy.find("m0"), Json("changed"));
}

TEST(JsonValue, AccessorsAndBuilding) {
  Json value;
  // Indexing a null value with a key turns it into an object. The chained access to "nested" and
  // "deep" does so at two levels, since the first lookup inserts a null.
  value["name"] = "model";
  value["sizes"] = JsonArray{1, 2.5, nullptr};
  value["nested"]["deep"] = true;
  EXPECT_EQ(write_json(value), R"({"name":"model","sizes":[1,2.5,null],"nested":{"deep":true}})");
  EXPECT_EQ(value.size(), 3u);
  EXPECT_EQ(value.find("missing"), nullptr);
  // Looking for a member in something other than an object gives a null pointer, while indexing
  // such a value for writing throws, as the array further down shows.
  EXPECT_EQ(Json(3).find("x"), nullptr);
  EXPECT_EQ(value.find("sizes")->at(1).number_as_double(), 2.5);
  EXPECT_EQ(value.find("sizes")->at(0).number_as_double(), 1.0);
  EXPECT_THROW(value.find("sizes")->at(3), std::out_of_range);
  EXPECT_THROW(Json(1).as_string(), std::invalid_argument);
  EXPECT_THROW(Json(1).as_float(), std::invalid_argument);
  EXPECT_THROW(Json("x").number_as_double(), std::invalid_argument);
  EXPECT_THROW(Json(true).integer_text(), std::invalid_argument);
  EXPECT_THROW(Json::array()["x"], std::invalid_argument);
  // A null pointer of type `const char*` is refused, unlike the literal nullptr, which makes a
  // null value.
  EXPECT_THROW(Json(static_cast<const char*>(nullptr)), std::invalid_argument);
  EXPECT_STREQ(Json::kind_name(JsonKind::Bool), "boolean");
}

TEST(JsonValue, CopiesAreDeepAndAssignmentFromInsideIsSafe) {
  Json original = parse_json(R"({"a":[1,{"b":"x"}],"c":{"d":[2,3]}})");
  Json copy = original;
  copy["a"].as_array()[1]["b"] = "changed";
  EXPECT_EQ(write_json(original), R"({"a":[1,{"b":"x"}],"c":{"d":[2,3]}})");

  // Assigning a part of a value to the value itself.
  Json whole = original;
  // The source is owned by the target. Freeing the old contents before the part is taken out would
  // leave nothing to copy, and the move two lines down has the same constraint.
  whole = whole["c"];
  EXPECT_EQ(write_json(whole), R"({"d":[2,3]})");
  whole = std::move(whole["d"]);
  EXPECT_EQ(write_json(whole), "[2,3]");
  JsonObject object = original.as_object();
  // The same situation at the level of JsonObject, which has assignment operators of its own; the
  // move is checked below.
  object = object.find("c")->as_object();
  EXPECT_EQ(write_json(Json(object)), R"({"d":[2,3]})");
  JsonObject outer = parse_json(R"({"x":{"y":1}})").as_object();
  outer = std::move(outer.find("x")->as_object());
  EXPECT_EQ(write_json(Json(outer)), R"({"y":1})");
  Json self = original;
  const Json& alias = self;
  // Self-assignment through a reference must leave the value whole instead of releasing it first.
  self = alias;
  EXPECT_EQ(self, original);
}

// `j["a"] = j.at("b")` takes its reference to "b" before the insert of "a" moves the members: at
// every size some insert grows the object (linear search, then hashed index), and the address
// sanitizer reports a read of the block the members left.
TEST(JsonValue, MemberAssignedFromAMemberOfTheSameObjectWhileItGrows) {
  // A long text, a container and a big integer own storage outside the value, so a stale source
  // would show there; 7 covers a value without such storage.
  const Json values[] = {
      Json("a text too long to be held in place"),
      parse_json(R"({"inner":[1,"two",{"three":3}]})"),
      Json::integer_from_text("184467440737095516160"),
      Json(7),
  };
  for (const Json& value : values) {
    // The object holds `count` members when "a" is inserted. Trying each size from 1 to 40 makes
    // some of those inserts the ones that reallocate.
    for (std::size_t count = 1; count <= 40; ++count) {
      Json object = Json::object();
      object["b"] = value;
      for (std::size_t i = 1; i < count; ++i) object["m" + std::to_string(i)] = Json(i);
      object["a"] = object.at("b");
      ASSERT_EQ(object.at("a"), value) << write_json(value) << " with " << count << " members";
      ASSERT_EQ(object.at("b"), value);
      // A long new key outgrows the key storage rather than the member room.
      object[std::string(300, 'k')] = object.at("a");
      ASSERT_EQ(object.at(std::string(300, 'k')), value);
      // The `count` members made first, plus "a" and the long key.
      ASSERT_EQ(object.size(), count + 2);
    }
  }
}

TEST(JsonWrite, SortedKeysAndAsciiOnly) {
  const Json value = parse_json(
      "{\"b\":1,\"a\":{\"z\":1,\"y\":2},\"\xf0\x9f\x98\x80\":3,\"\xef\xbf\xbf\":4,"
      "\"\xc3\xa9\":5,\"A\":6}");
  // Keys are sorted by code point, which is also the byte order of UTF-8: U+FFFF comes before
  // U+1F600. Sorting by UTF-16 units would swap them, because the latter starts with the unit
  // D83D.
  EXPECT_EQ(write_json(value, {.sort_keys = true}),
            "{\"A\":6,\"a\":{\"y\":2,\"z\":1},\"b\":1,\"\xc3\xa9\":5,\"\xef\xbf\xbf\":4,"
            "\"\xf0\x9f\x98\x80\":3}");
  EXPECT_EQ(write_json(Json("\xc3\xa9\xf0\x9f\x98\x80\x01\x0b\x1f\x7f\"\\"), {.ascii_only = true}),
            "\"\\u00e9\\ud83d\\ude00\\u0001\\u000b\\u001f\\u007f\\\"\\\\\"");
  EXPECT_EQ(write_json(JsonArray{1, JsonObject{{"k", "v"}}}, {.spaced = true}),
            "[1, {\"k\": \"v\"}]");
  EXPECT_EQ(write_json(Json("\xe2\x80\xa8")), "\"\xe2\x80\xa8\"");
  // Empty containers stay on one line even when indenting, and sorting applies to the keys alone:
  // the array keeps its order.
  EXPECT_EQ(write_json(parse_json("{\"b\":[1,{},[]],\"a\":{\"c\":null}}"),
                       {.sort_keys = true, .spaced = true, .indent = 2}),
            "{\n  \"a\": {\n    \"c\": null\n  },\n  \"b\": [\n    1,\n    {},\n    []\n  ]\n}");

  // Texts that are not UTF-8 cannot be written as JSON.
  EXPECT_THROW(write_json(Json("\xff")), std::invalid_argument);
  // Keys are held to the same rule as texts, so one bad key makes the whole value unwritable.
  Json bad_key;
  bad_key["\xc3"] = 1;
  EXPECT_THROW(write_json(bad_key), std::invalid_argument);
}

TEST(JsonWrite, FloatsAsPythonRepr) {
  struct Case {
    double value;
    const char* text;
  };
  // The digits are the shortest that read back as the same double. Plain notation is used from
  // 0.0001 up to but not including 1e16, with ".0" added to whole numbers; outside that range the
  // exponent has a sign and at least two digits. So 1e15 is written out in full, while 1e16
  // becomes "1e+16" and 0.00001 becomes "1e-05".
  const std::vector<Case> cases = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {0.1, "0.1"},
      {-1.5, "-1.5"},
      {100.0, "100.0"},
      {123.456, "123.456"},
      {4.35, "4.35"},
      {123456789.0, "123456789.0"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {9007199254740992.0, "9007199254740992.0"},
      {1e16, "1e+16"},
      {1.25e16, "1.25e+16"},
      {12345678901234567890.0, "1.2345678901234567e+19"},
      {1e22, "1e+22"},
      {1e100, "1e+100"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {0.00001, "1e-05"},
      {-0.00001, "-1e-05"},
      {2.5e-5, "2.5e-05"},
      {1.5e-7, "1.5e-07"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {5e-324, "5e-324"},
      {1.0 / 3.0, "0.3333333333333333"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_float(c.value), c.text);
    // NaN and the infinities are left out because the reader refuses them by default.
    if (std::isfinite(c.value)) {
      const double back = parse_json(c.text).number_as_double();
      // The sign is checked separately because -0.0 == 0.0 holds, so the comparison below would
      // not notice a lost minus.
      EXPECT_EQ(std::signbit(back), std::signbit(c.value));
      EXPECT_EQ(back, c.value);
    }
  }
}

}  // namespace
}  // namespace base

namespace base {
namespace {

TEST(JsonTruthy, OnlyEmptyAndZeroValuesAreUnset) {
  for (const char* unset : {"null", "false", "0", "0.0", "-0.0", "\"\"", "[]", "{}"}) {
    SCOPED_TRACE(unset);
    EXPECT_FALSE(json_truthy(parse_json(unset)));
  }
  // Texts and containers count by whether they are empty, not by what they hold, so "0", "false"
  // and [0] are all set. The last two numbers lie outside int64 and check the integers held as
  // digits.
  for (const char* set : {"true", "1", "-1", "0.5", "\"0\"", "\"false\"", "[0]", "{\"a\":null}",
                          "18446744073709551616", "-18446744073709551616"}) {
    SCOPED_TRACE(set);
    EXPECT_TRUE(json_truthy(parse_json(set)));
  }
}

}  // namespace
}  // namespace base
