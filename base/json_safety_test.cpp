// What base::Json must withstand from hostile documents and careless callers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "base/json.hpp"

namespace base {
namespace {

// Indexed by a value masked to four bits, so each half byte picks one lower-case hex digit.
constexpr char HEX[] = "0123456789abcdef";

// Fills the key from both ends and leaves the 32 characters between as '0'. `high` goes in from
// the front with its lowest digit first, and `low` ends at the last character. With high = 0x12
// and low = 0x34 the key starts with "21" and ends with "34", so different pairs give different
// keys.
std::string hex_key(std::uint64_t high, std::uint64_t low) {
  std::string key(64, '0');
  for (int i = 0; i < 16; ++i) key[static_cast<std::size_t>(i)] = HEX[(high >> (4 * i)) & 15];
  for (int i = 0; i < 16; ++i) key[static_cast<std::size_t>(63 - i)] = HEX[(low >> (4 * i)) & 15];
  return key;
}

// Gives each key its position as the value: {"a", "b"} becomes {"a":0,"b":1}. Keys are copied in
// unescaped, so they must hold no quote, backslash or control character; hex keys meet that.
std::string object_of_keys(const std::vector<std::string>& keys) {
  std::string text = "{";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) text += ',';
    text += '"' + keys[i] + "\":" + std::to_string(i);
  }
  return text + '}';
}

// Best of three: parse the document and look every key up.
double seconds_to_read_and_look_up(const std::string& text, const std::vector<std::string>& keys) {
  double best = 1e9;
  for (int round = 0; round < 3; ++round) {
    const auto start = std::chrono::steady_clock::now();
    const Json value = parse_json(text);
    for (const std::string& key : keys) {
      // ADD_FAILURE records the loss without returning, which a function that returns a double
      // needs: the fatal ASSERT macros work only in functions returning void.
      if (value.find(key) == nullptr) ADD_FAILURE() << "lost " << key;
    }
    // The clock is read while `value` is still alive, so releasing the document is not part of the
    // measured time.
    best = std::min(
        best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

TEST(JsonHashing, KeysChosenToCollideCostNoMoreThanRandomOnes) {
  // 64-hex keys whose unkeyed std::hash lands in the first 256 slots of the table that an object
  // of this many members gets: one probe chain for all of them under an unkeyed index.
  constexpr std::size_t COUNT = 16384;
  // 2 * 16384 = 32768 is a power of two, so SLOTS - 1 works as a bit mask that keeps the low 15
  // bits of a hash.
  constexpr std::size_t SLOTS = 2 * COUNT;
  std::mt19937_64 random(7);
  std::vector<std::string> colliding;
  std::vector<std::string> scattered;
  const std::uint64_t prefix = random();
  // 256 of 32768 slots are accepted, so about one draw in 128 passes and the loop needs some two
  // million draws. Counting `draw` upwards keeps the keys distinct; a repeated key would make the
  // document fail to parse.
  for (std::uint64_t draw = 0; colliding.size() < COUNT; ++draw) {
    std::string key = hex_key(prefix, draw);
    if ((std::hash<std::string_view>{}(key) & (SLOTS - 1)) < 256) colliding.push_back(key);
  }
  while (scattered.size() < COUNT) scattered.push_back(hex_key(random(), random()));

  const double random_keys = seconds_to_read_and_look_up(object_of_keys(scattered), scattered);
  const double chosen_keys = seconds_to_read_and_look_up(object_of_keys(colliding), colliding);
  // The factor allows for ordinary variation and the 0.05 s for noise when both times are tiny: if
  // the random keys take 0.01 s, the chosen ones may take up to 0.10 s.
  EXPECT_LT(chosen_keys, 5 * random_keys + 0.05) << chosen_keys << " s against " << random_keys;
}

TEST(JsonValue, PointersOtherThanTextsDoNotConvert) {
  // A pointer converts implicitly to bool in C++, so a value type that can be made from a bool
  // could silently turn a stray pointer into `true`. These checks fail at compile time if such a
  // conversion becomes possible.
  static_assert(!std::is_constructible_v<Json, const Json*>);
  static_assert(!std::is_constructible_v<Json, Json*>);
  static_assert(!std::is_convertible_v<const Json*, Json>);
  static_assert(!std::is_constructible_v<Json, const int*>);
  static_assert(!std::is_constructible_v<Json, void*>);
  static_assert(std::is_constructible_v<Json, const char*>);
  char text[] = "abc";
  char* mutable_text = text;
  // A `char*` must be taken as text just like a `const char*`, although the types differ.
  EXPECT_EQ(Json(mutable_text), Json("abc"));
  EXPECT_EQ(Json(nullptr), Json());
}

TEST(JsonValue, IteratedKeysAreConstAndValuesWritable) {
  using Key = decltype(std::declval<JsonObject&>().begin()->key);
  // The reference is stripped first because std::is_const_v is false for every reference type,
  // even a reference to const.
  static_assert(std::is_const_v<std::remove_reference_t<Key>>);
  using Value = decltype(std::declval<JsonObject&>().begin()->value);
  static_assert(!std::is_const_v<std::remove_reference_t<Value>>);

  for (const int count : {3, 40}) {  // linear lookups and an index
    Json value = Json::object();
    for (int i = 0; i < count; ++i) value["k" + std::to_string(i)] = i;
    // `auto&&` binds whether iteration yields a reference or a temporary that refers to the
    // member. Rewriting values in place must leave the keys findable: "k0" then holds "k0!".
    for (auto&& member : value.as_object()) member.value = Json(std::string(member.key) + "!");
    for (int i = 0; i < count; ++i) {
      ASSERT_EQ(value.at("k" + std::to_string(i)), Json("k" + std::to_string(i) + "!"));
    }
    JsonObject& object = value.as_object();
    EXPECT_EQ(object.end() - object.begin(), count);
    JsonObject::const_iterator first = object.begin();
    EXPECT_EQ(first->key, "k0");
  }
}

TEST(JsonValue, TextViewsNeedNoCopy) {
  for (const std::string& text :
       std::vector<std::string>{"", "zstd", "sixsix", "seven!!", std::string(300, 'x')}) {
    const Json value(text);
    EXPECT_EQ(value.as_string_view(), text);
    if (text.size() <= 6) {
      // A short text is read where it lies, inside the value.
      const auto* inside = reinterpret_cast<const char*>(&value);
      EXPECT_GE(value.as_string_view().data(), inside);
      EXPECT_LE(value.as_string_view().data() + text.size(), inside + sizeof(Json));
    }
  }
  // A value of another kind throws instead of giving an empty view, which could be mistaken for an
  // empty text.
  EXPECT_THROW(Json(1).as_string_view(), std::invalid_argument);
  // The escaped quote is decoded, so the view holds three characters. The parsed temporary lives
  // until the end of the whole expression, which keeps the view valid during the comparison.
  EXPECT_EQ(parse_json(R"(["a\"b"])").at(0).as_string_view(), "a\"b");
}

TEST(JsonValue, MemberAccessThatChecks) {
  Json value = parse_json(R"({"size":3,"name":"x","nested":{"deep":[1]}})");
  // A const view of the same object: reads through it use the const overloads and must see what is
  // written through `value`.
  const Json& read = value;
  EXPECT_EQ(read.at("size"), Json(3));
  EXPECT_EQ(read.at("nested").at("deep").at(0), Json(1));
  value.at("name") = "y";
  EXPECT_EQ(read.at("name"), Json("y"));
  value.at("nested").at("deep").at(0) = 2;
  EXPECT_EQ(read.at("nested").at("deep").at(0), Json(2));

  // Separates the two failures: a container of the right kind that lacks the key or index, and a
  // value that cannot be accessed that way at all, such as an array asked for a key.
  struct Case {
    const char* text;
    std::function<void(const Json&)> access;
    bool missing;  // std::out_of_range, else std::invalid_argument
  };
  const Case cases[] = {
      {R"({"a":1})", [](const Json& v) { v.at("b"); }, true},
      {R"({})", [](const Json& v) { v.at(""); }, true},
      {R"([1])", [](const Json& v) { v.at(1); }, true},
      {R"([1])", [](const Json& v) { v.at("a"); }, false},
      {R"(null)", [](const Json& v) { v.at("a"); }, false},
      {R"({"a":1})", [](const Json& v) { v.at(0); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Json parsed = parse_json(c.text);
    if (c.missing) {
      EXPECT_THROW(c.access(parsed), std::out_of_range);
    } else {
      EXPECT_THROW(c.access(parsed), std::invalid_argument);
    }
  }
  // The message is compared as well as the type: the newline in the key must appear as a backslash
  // and an n. FAIL covers the case where nothing is thrown.
  try {
    read.at("absent\n");
    FAIL();
  } catch (const std::out_of_range& error) {
    EXPECT_STREQ(error.what(), "JSON object has no member 'absent\\n'");
  }
}

TEST(JsonValue, EraseKeepsOrderAndLookupsAgainstAModel) {
  // Random erasures and insertions, with the order and every lookup checked after each step, in
  // objects that go below and above the size at which they keep an index.
  std::mt19937 random(11);
  for (const int start : {6, 9, 30, 700}) {
    SCOPED_TRACE(start);
    JsonObject object;
    std::vector<std::string> model;
    int next = 0;
    for (; next < start; ++next) {
      model.push_back("m" + std::to_string(next));
      object[model.back()] = next;
    }
    for (int step = 0; step < 3 * start; ++step) {
      // About two steps in three erase and one inserts, so over 3 * start steps the object shrinks
      // by roughly `start` members and passes down through the index threshold towards empty.
      if (!model.empty() && random() % 3 != 0) {
        const std::size_t at = random() % model.size();
        ASSERT_TRUE(object.erase(model[at]));
        ASSERT_FALSE(object.erase(model[at]));
        model.erase(model.begin() + static_cast<std::ptrdiff_t>(at));
      } else {
        model.push_back("m" + std::to_string(next));
        object[model.back()] = next++;
      }
      ASSERT_EQ(object.size(), model.size());
      for (std::size_t i = 0; i < model.size(); ++i) {
        ASSERT_EQ(object.members()[i].key, model[i]);
        const Json* found = object.find(model[i]);
        ASSERT_NE(found, nullptr) << model[i];
        // Comparing addresses shows that the lookup leads to this very member, which an equal
        // value elsewhere would not prove.
        ASSERT_EQ(found, &object.members()[i].value);
      }
    }
  }
}

TEST(JsonValue, ErasingNearTheEndCostsNextToNothing) {
  // Erasing the last thousand members of an object of 64k, one by one from the end, costs less
  // than reading the object once: an erasure never re-hashes the members that stay in place.
  constexpr int COUNT = 65536;
  std::string text = "{";
  for (int i = 0; i < COUNT; ++i) text += (i ? ",\"" : "\"") + std::to_string(i) + "\":1";
  text += '}';
  const auto start = std::chrono::steady_clock::now();
  Json value = parse_json(text);
  const auto read = std::chrono::steady_clock::now() - start;
  JsonObject& object = value.as_object();
  const auto erasing = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; ++i) {
    // Removes "65535" first and "64536" last, so each erased member is the final one at that
    // moment.
    ASSERT_TRUE(object.erase(std::to_string(COUNT - 1 - i))) << i;
  }
  const auto erased = std::chrono::steady_clock::now() - erasing;
  EXPECT_LT(erased, read);
  EXPECT_EQ(object.size(), static_cast<std::size_t>(COUNT - 1000));
  // Covers the last 1000 survivors and all 1000 erased keys: "63536" to "64535" must be found,
  // "64536" to "65535" must not.
  for (int i = COUNT - 2000; i < COUNT; ++i) {
    ASSERT_EQ(object.find(std::to_string(i)) != nullptr, i < COUNT - 1000) << i;
  }
  EXPECT_EQ(object.members().back().key, std::to_string(COUNT - 1001));
}

TEST(JsonReadOptions, LenientReadingTakesWhatPythonTakes) {
  constexpr JsonReadOptions lenient = JsonReadOptions::lenient();
  const Json value = parse_json(R"({"a":1,"b":[NaN,-Infinity],"a":Infinity})", lenient);
  // The repeated "a" is merged instead of refused: two members remain, and "a" holds the later
  // value, Infinity.
  EXPECT_EQ(value.size(), 2u);
  EXPECT_TRUE(std::isinf(value.at("a").as_float()));
  EXPECT_TRUE(std::isnan(value.at("b").at(0).as_float()));
  EXPECT_EQ(lenient.max_bytes, std::size_t{64} << 20);
  EXPECT_EQ(lenient.max_depth, 512u);
  // The default options refuse both liberties, so leniency has to be asked for.
  EXPECT_THROW(parse_json(R"({"a":1,"a":2})"), JsonParseError);
  EXPECT_THROW(parse_json("NaN"), JsonParseError);
}

}  // namespace
}  // namespace base
